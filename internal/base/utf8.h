// Reading UTF-8 one character at a time, with Go's rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t RuneError = 0xFFFD;

// Go's utf8.DecodeRuneInString at s[i] (i < s.size()): the character and
// its width in bytes. An invalid byte (a stray continuation byte, a lead
// byte 0xC0, 0xC1 or 0xF5 to 0xFF, a cut or overlong sequence, a surrogate
// or a value past U+10FFFF) reads as U+FFFD of width 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& width);

// Appends r in UTF-8; a surrogate or a value past U+10FFFF is written as
// U+FFFD, as Go's utf8.AppendRune does.
void AppendUTF8(std::string& out, char32_t r);

}  // namespace base
