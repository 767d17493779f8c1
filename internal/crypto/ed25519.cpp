// Ed25519 signing, verification and public keys from seeds, over OpenSSL
// EVP.
#include "internal/crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "internal/crypto/encoding.h"

namespace crypto {
namespace {

// Each operation checks its input sizes, loads a raw key into a fresh EVP object, uses it once and
// lets the unique_ptr deleters free it on every return path. Calls therefore share no keys or
// contexts, only the thread's OpenSSL error queue. Signing and deriving report that queue's text
// through OpenSSLError, while verifying answers only true or false and empties it.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

bool Ed25519Verify(std::string_view public_key, std::string_view msg, std::string_view sig) {
  if (public_key.size() != kEd25519PublicKeySize || sig.size() != kEd25519SignatureSize) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The null digest is required, as Ed25519 does its own hashing and takes the whole message in
  // one call. The && chain stops at the first failure, so a null key or context never reaches the
  // init call.
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), bytes(sig), sig.size(), bytes(msg), msg.size()) == 1;
  // A rejected signature can leave errors queued; left there, a later OpenSSLError on this thread
  // would report them as its own.
  ERR_clear_error();
  return ok;
}

base::Result<std::string> Ed25519Sign(std::string_view seed, std::string_view msg) {
  if (seed.size() != kEd25519SeedSize) return base::Fail(base::Error("ed25519: bad seed length"));
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!pkey) return base::Fail(OpenSSLError("ed25519: load key"));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::string sig(kEd25519SignatureSize, '\0');
  // Goes in as the room in sig and comes back as the bytes written, which is why it is compared
  // with 64 afterwards.
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(msg), msg.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return base::Fail(OpenSSLError("ed25519: sign"));
  }
  return sig;
}

base::Result<std::string> Ed25519PublicFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return base::Fail(base::Error("ed25519: bad seed length"));
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!pkey) return base::Fail(OpenSSLError("ed25519: load key"));
  std::string pub(kEd25519PublicKeySize, '\0');
  std::size_t len = pub.size();
  // Here too len is capacity first and written size after; any size but 32 counts as a failure.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return base::Fail(OpenSSLError("ed25519: public key"));
  }
  return pub;
}

}  // namespace crypto
