// bcrypt password hashing and comparison through libxcrypt, with the
// length check of the secret.
#include "internal/crypto/password.h"

#include <crypt.h>
#include <cerrno>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "internal/crypto/encoding.h"

namespace crypto {

const base::Error ErrPasswordTooShort("password too short");

namespace {

// crypt_data holds copies of the secret while hashing; wipe it afterwards.
struct CryptData {
  CryptData() : data(std::make_unique<crypt_data>()) { std::memset(data.get(), 0, sizeof(crypt_data)); }
  ~CryptData() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

base::Result<void> checkSecret(std::string_view secret) {
  if (secret.size() > kBcryptMaxPassword) return base::Fail(base::Error("bcrypt: password length exceeds 72 bytes"));
  // crypt takes a C string: a NUL would silently cut the secret short.
  if (secret.find('\0') != std::string_view::npos) return base::Fail(base::Error("bcrypt: password contains a NUL byte"));
  return {};
}

// A stored bcrypt hash: "$2a$", "$2b$" or "$2y$", two cost digits, "$",
// 53 characters of salt and digest. Anything else is not ours to check
// (crypt would happily run DES or yescrypt on it).
bool looksLikeBcrypt(std::string_view h) {
  if (h.size() != 60) return false;
  if (h[0] != '$' || h[1] != '2' || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') || h[3] != '$') return false;
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9' || h[6] != '$') return false;
  return true;
}

}  // namespace

base::Result<std::string> BcryptHash(std::string_view secret) {
  TRY(checkSecret(secret));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return base::Fail(fmt::format("bcrypt: gensalt: {}", std::strerror(errno)));
  }
  const std::string pw(secret);
  CryptData cd;
  const char* out = crypt_rn(pw.c_str(), salt, cd.data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return base::Fail(base::Error("bcrypt: hashing failed"));
  return std::string(out);
}

bool BcryptCompare(std::string_view hash, std::string_view secret) {
  if (!looksLikeBcrypt(hash) || !checkSecret(secret)) return false;
  const std::string pw(secret);
  const std::string setting(hash);
  CryptData cd;
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), cd.data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

base::Result<std::string> HashPassword(std::string_view password) {
  if (password.size() < kMinPasswordLength) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: minimum {} characters", ErrPasswordTooShort.Text(), kMinPasswordLength), ErrPasswordTooShort));
  }
  auto h = BcryptHash(password);
  if (!h) return base::Fail(base::Wrap(h.error(), "bcrypt hash"));
  return h;
}

bool VerifyPassword(std::string_view hash, std::string_view password) { return BcryptCompare(hash, password); }

}  // namespace crypto
