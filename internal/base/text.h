// Text helpers with Go's standard-library behaviour: %q quoting, %v of a
// string list, white-space trimming, boolean parsing, UTF-8 validation and
// Unicode lower-casing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base {

// Go's strconv.Quote (the %q verb of a string): double quotes; \a \b \f \n
// \r \t \v \\ \" escaped; printable Unicode kept as is; other runes as
// \xHH (below U+0020 and U+007F), \uHHHH or \UHHHHHHHH; each byte of
// invalid UTF-8 as \xHH.
std::string Quote(std::string_view s);

// Go's %v of a []string: "[a b]", "[]".
std::string FormatList(const std::vector<std::string>& items);

// Go's strings.TrimSpace: drops leading and trailing white space as
// unicode.IsSpace defines it (ASCII \t \n \v \f \r and space, U+0085,
// U+00A0 and the other Unicode White_Space characters).
std::string_view TrimSpace(std::string_view s);
// Go's unicode.IsSpace.
bool IsSpace(char32_t r);

// Go's strconv.ParseBool: "1", "t", "T", "true", "TRUE", "True" are true;
// "0", "f", "F", "false", "FALSE", "False" are false; anything else fails
// with `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseBool(std::string_view s);

// Go's utf8.ValidString: no invalid bytes, overlong forms, surrogates or
// values past U+10FFFF.
bool ValidUTF8(std::string_view s);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrint(char32_t r);

// Go's unicode.ToLower of one rune (the simple lower-case mapping).
char32_t ToLower(char32_t r);

// Go's strings.ToLower: every rune through ToLower; each invalid UTF-8 byte
// becomes U+FFFD.
std::string ToLowerUnicode(std::string_view s);

}  // namespace base
