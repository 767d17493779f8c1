// SHA-256 digests as text.
#pragma once

#include <string>
#include <string_view>

namespace crypto {

// The lower-case hexadecimal SHA-256 of the bytes of text (64 characters).
std::string SHA256Hex(std::string_view text);

}  // namespace crypto
