// Password hashing with bcrypt (version 2a, cost 12) through libxcrypt.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace crypto {

extern const base::Error ErrPasswordTooShort;  // "password too short"

inline constexpr std::size_t kMinPasswordLength = 12;  // bytes of the UTF-8 text
inline constexpr int kBcryptCost = 12;
// bcrypt reads at most this many bytes; longer input is refused rather
// than silently truncated.
inline constexpr std::size_t kBcryptMaxPassword = 72;

// The bcrypt hash of a password of at least kMinPasswordLength bytes.
// A short password gives an error wrapping ErrPasswordTooShort; a hasher
// failure (including a password over 72 bytes) "bcrypt hash: ...".
base::Result<std::string> HashPassword(std::string_view password);

// Whether password matches the stored bcrypt hash. A malformed or empty
// hash, or a password bcrypt cannot take, gives false.
bool VerifyPassword(std::string_view hash, std::string_view password);

// The bcrypt hash of secret with no minimum length (auth-key secrets and
// passwords share it).
base::Result<std::string> BcryptHash(std::string_view secret);
// The bcrypt comparison behind VerifyPassword.
bool BcryptCompare(std::string_view hash, std::string_view secret);

}  // namespace crypto
