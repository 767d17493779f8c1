// Text encodings of byte strings: hex and the four Base64 variants of
// RFC 4648, plus a constant-time comparison and OpenSSL error text.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace crypto {

// Lower-case hexadecimal.
std::string HexEncode(std::string_view data);

enum class Base64 {
  Std,     // "+/" alphabet, "=" padding (RFC 4648 section 4)
  RawStd,  // "+/" alphabet, no padding
  URL,     // "-_" alphabet, "=" padding (RFC 4648 section 5)
  RawURL,  // "-_" alphabet, no padding
};

std::string Base64Encode(std::string_view data, Base64 variant);

// Strict decoding: only the variant's alphabet, padding exactly as the
// variant demands, no whitespace, and the unused trailing bits must be zero
// (so every byte string has exactly one accepted text).
base::Result<std::string> Base64Decode(std::string_view text, Base64 variant);

// Whether a and b are equal, in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// `context` followed by the text of the oldest queued OpenSSL error, if
// any; the thread's OpenSSL error queue is cleared.
base::Error OpenSSLError(std::string_view context);

}  // namespace crypto
