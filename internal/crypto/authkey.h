// Auth keys: the credential with which an agent enrols a device into an
// account. Text form: AuthKeyPrefix, a 12-character key id, "-", and a
// 43-character secret (32 random bytes, unpadded URL-safe base64).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace crypto {

inline constexpr std::string_view AuthKeyPrefix = "vpnkey-";
inline constexpr std::size_t kAuthKeyIDLength = 12;
inline constexpr std::size_t kAuthKeySecretBytes = 32;

extern const base::Error ErrAuthKeyBadFormat;  // "auth key: bad format"

struct GeneratedAuthKey {
  std::string FullKey;  // shown to its creator once
  std::string KeyID;    // public identifier, stored in clear
  std::string Hash;     // bcrypt hash of the secret part
};

base::Result<GeneratedAuthKey> GenerateAuthKey();

struct ParsedAuthKey {
  std::string KeyID;
  std::string Secret;
};

// Every malformed text gives ErrAuthKeyBadFormat, whatever rule it broke.
base::Result<ParsedAuthKey> ParseAuthKey(std::string_view key);

// Whether secret matches the stored bcrypt hash of an auth key's secret.
bool VerifyAuthKeySecret(std::string_view hash, std::string_view secret);

}  // namespace crypto
