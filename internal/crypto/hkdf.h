// HKDF with SHA-256 (RFC 5869).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace crypto {

// `length` bytes of HKDF-SHA256 output (extract then expand) for the input
// keying material `secret`. An empty salt means none (the RFC's string of
// hash-length zero bytes).
base::Result<std::string> HKDFSHA256(std::string_view secret, std::string_view salt, std::string_view info,
                                     std::size_t length);

}  // namespace crypto
