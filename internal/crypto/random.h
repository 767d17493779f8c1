// Secure randomness from the OpenSSL DRBG.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace crypto {

// n bytes from the cryptographic random source.
base::Result<std::string> RandomBytes(std::size_t n);

// n random bytes as 2n lower-case hex digits.
base::Result<std::string> RandomHex(std::size_t n);

}  // namespace crypto
