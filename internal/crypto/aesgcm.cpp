// AES-256-GCM sealing and opening over OpenSSL EVP.
#include "internal/crypto/aesgcm.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "internal/crypto/encoding.h"

namespace crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A context set up for one operation under key and nonce, with aad fed in.
base::Result<CipherCtx> start(bool encrypt, std::string_view key, std::string_view nonce, std::string_view aad) {
  // The nonce length is never passed to OpenSSL, which reads GCM's default of 12 bytes from the
  // pointer, so a shorter one would be read past its end.
  if (nonce.size() != AES256GCM::kNonceSize) {
    return base::Fail(fmt::format("aes-gcm: nonce is {} bytes, need {}", nonce.size(), AES256GCM::kNonceSize));
  }
  // EVP takes lengths as int, so a larger size would be mangled by the cast below.
  if (aad.size() > static_cast<std::size_t>(INT_MAX))
    return base::Fail(std::string("aes-gcm: associated data too large"));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return base::Fail(OpenSSLError("aes-gcm: context"));
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The first call picks the cipher, the second supplies key and nonce and keeps that cipher. The
  // key must already be 32 bytes, which New ensures, since its length is not passed either.
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1) {
    return base::Fail(OpenSSLError("aes-gcm: init"));
  }
  int len = 0;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // A null output pointer marks the input as associated data, which has to go in before any text.
  if (!aad.empty() && update(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return base::Fail(OpenSSLError("aes-gcm: associated data"));
  }
  return ctx;
}

}  // namespace

base::Result<AES256GCM> AES256GCM::New(std::string_view key) {
  if (key.size() != kKeySize) return base::Fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  return AES256GCM(key);
}

base::Result<std::string> AES256GCM::Seal(std::string_view nonce, std::string_view plaintext,
                                          std::string_view aad) const {
  // Leaves room for the tag, so that whatever Seal produces also fits the INT_MAX limit in Open.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kTagSize) {
    return base::Fail(std::string("aes-gcm: plaintext too large"));
  }
  TRY_ASSIGN(ctx, start(true, key_, nonce, aad));
  // One buffer holds both parts: a 14-byte plaintext gives 30 bytes, with the tag starting at
  // offset 14.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), dst, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return base::Fail(OpenSSLError("aes-gcm: encrypt"));
  }
  int tail = 0;
  // The tag can be read only after the final step. GCM has no padding, so that step writes no
  // bytes and the tag directly follows the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + plaintext.size()) != 1) {
    return base::Fail(OpenSSLError("aes-gcm: finish"));
  }
  return out;
}

base::Result<std::string> AES256GCM::Open(std::string_view nonce, std::string_view sealed, std::string_view aad) const {
  // Also keeps the subtraction of the tag size below from wrapping around. The text is the same as
  // for a tag that does not match.
  if (sealed.size() < kTagSize) return base::Fail(std::string("aes-gcm: message authentication failed"));
  if (sealed.size() > static_cast<std::size_t>(INT_MAX))
    return base::Fail(std::string("aes-gcm: ciphertext too large"));
  TRY_ASSIGN(ctx, start(false, key_, nonce, aad));
  auto body = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), dst, &len, bytes(body), static_cast<int>(body.size())) != 1) {
    return base::Fail(OpenSSLError("aes-gcm: decrypt"));
  }
  int tail = 0;
  // The expected tag must be set before the final step, which compares it. Until that succeeds,
  // out holds unverified plaintext, which the error return discards.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail) != 1) {
    // A mismatch is an ordinary outcome; entries left in this thread's OpenSSL error queue could
    // be mistaken for a later call's failure.
    ERR_clear_error();
    return base::Fail(std::string("aes-gcm: message authentication failed"));
  }
  return out;
}

}  // namespace crypto
