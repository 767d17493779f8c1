// HKDF-SHA-256 over OpenSSL's KDF interface.
#include "internal/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "internal/crypto/encoding.h"

namespace crypto {

// Hands secret, salt and info to OpenSSL's HKDF as a parameter list and derives straight into the
// returned string. No mode is set, so OpenSSL runs its default, extract then expand. The
// parameters only point at the caller's buffers, which must stay alive until the derivation
// returns.
base::Result<std::string> HKDFSHA256(std::string_view secret, std::string_view salt, std::string_view info,
                                     std::size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return base::Fail(OpenSSLError("hkdf: fetch"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return base::Fail(OpenSSLError("hkdf: context"));
  // OpenSSL takes the buffers as non-const but only reads them.
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker; without a salt only four are filled.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  // HKDF can give at most 255 blocks of 32 bytes, so a length above 8160 ends in this error.
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    return base::Fail(OpenSSLError("hkdf: derive"));
  }
  return out;
}

}  // namespace crypto
