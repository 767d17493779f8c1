// SHA-256 hex digests and HMAC-SHA-256 over OpenSSL.
#include "internal/crypto/sha256.h"

#include <openssl/evp.h>

#include "internal/base/error.h"
#include "internal/crypto/encoding.h"

namespace crypto {

std::string SHA256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // One-shot digest of a fixed algorithm: fails only when the library
  // itself is broken, which no caller could recover from.
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    base::Fatal(OpenSSLError("sha256").Text());
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char md[32];
  std::size_t len = 0;
  // As above: a fixed algorithm fails only when the library is broken.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, sizeof md, &len) == nullptr ||
      len != sizeof md) {
    base::Fatal(OpenSSLError("hmac-sha256").Text());
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace crypto
