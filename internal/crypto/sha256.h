// SHA-256 digests as text, and HMAC-SHA-256.
#pragma once

#include <string>
#include <string_view>

namespace crypto {

// The lower-case hexadecimal SHA-256 of the bytes of text (64 characters).
std::string SHA256Hex(std::string_view text);

// The raw 32-byte HMAC-SHA-256 of data under key.
std::string HMACSHA256(std::string_view key, std::string_view data);

}  // namespace crypto
