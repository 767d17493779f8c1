// AES-256 in GCM mode with the standard 12-byte nonce and 16-byte tag.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace crypto {

class AES256GCM {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // A cipher over a 32-byte key; any other length is refused.
  static base::Result<AES256GCM> New(std::string_view key);

  // The ciphertext of plaintext followed by the tag, under the 12-byte nonce
  // with `aad` authenticated alongside.
  base::Result<std::string> Seal(std::string_view nonce, std::string_view plaintext, std::string_view aad) const;

  // The plaintext of `sealed` (ciphertext then tag); an error when it does
  // not authenticate. Nothing of an unauthenticated plaintext is returned.
  base::Result<std::string> Open(std::string_view nonce, std::string_view sealed, std::string_view aad) const;

 private:
  explicit AES256GCM(std::string_view key) : key_(key) {}
  std::string key_;
};

}  // namespace crypto
