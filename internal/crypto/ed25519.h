// Plain Ed25519 (RFC 8032: no pre-hashing, no context) over OpenSSL EVP.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// Whether sig is a valid signature of msg under the 32-byte public key.
// Wrong sizes give false.
bool Ed25519Verify(std::string_view public_key, std::string_view msg, std::string_view sig);

// The 64-byte signature of msg under the key with this 32-byte seed.
base::Result<std::string> Ed25519Sign(std::string_view seed, std::string_view msg);

// The 32-byte public key of the key with this 32-byte seed.
base::Result<std::string> Ed25519PublicFromSeed(std::string_view seed);

}  // namespace crypto
