// Auth keys: generating a key with its id and secret, parsing the text
// form, and checking a secret against its stored hash.
#include "internal/crypto/authkey.h"

#include "internal/crypto/encoding.h"
#include "internal/crypto/password.h"
#include "internal/crypto/random.h"

namespace crypto {

// A new key draws its id and its secret from separate random bytes, and the result carries a
// bcrypt hash of the secret's text beside the full key. Parsing judges shape alone, so a parsed
// key proves nothing until VerifyAuthKeySecret has compared its secret with the stored hash.
const base::Error ErrAuthKeyBadFormat("auth key: bad format");

namespace {

constexpr std::string_view kIDAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// 32 bytes encode as ten groups of 3 (40 characters) and 2 left over (3 more), which gives 43
// without padding.
constexpr std::size_t kSecretLength = 43;

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

base::Result<GeneratedAuthKey> GenerateAuthKey() {
  TRY_ASSIGN(raw_id, RandomBytes(kAuthKeyIDLength));
  std::string id;
  id.reserve(kAuthKeyIDLength);
  // The remainder keeps the index inside the 62 characters: byte 200 gives 14, which is E.
  for (unsigned char b : raw_id) id.push_back(kIDAlphabet[b % kIDAlphabet.size()]);
  TRY_ASSIGN(raw_secret, RandomBytes(kAuthKeySecretBytes));
  std::string secret = Base64Encode(raw_secret, Base64::RawURL);
  TRY_ASSIGN(hash, HashPassword(secret));
  GeneratedAuthKey out;
  out.FullKey = std::string(AuthKeyPrefix) + id + "-" + secret;
  // The id is moved only now, because FullKey above still reads it.
  out.KeyID = std::move(id);
  out.Hash = std::move(hash);
  return out;
}

base::Result<ParsedAuthKey> ParseAuthKey(std::string_view key) {
  if (!key.starts_with(AuthKeyPrefix)) return base::Fail(ErrAuthKeyBadFormat);
  std::string_view rest = key.substr(AuthKeyPrefix.size());
  // The first dash ends the id, since ids hold none; later dashes belong to the secret, whose
  // alphabet includes them.
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return base::Fail(ErrAuthKeyBadFormat);
  std::string_view id = rest.substr(0, dash);
  std::string_view secret = rest.substr(dash + 1);
  if (id.size() != kAuthKeyIDLength || secret.size() != kSecretLength) return base::Fail(ErrAuthKeyBadFormat);
  for (char c : id) {
    if (!isAlnum(c)) return base::Fail(ErrAuthKeyBadFormat);
  }
  for (char c : secret) {
    if (!isAlnum(c) && c != '-' && c != '_') return base::Fail(ErrAuthKeyBadFormat);
  }
  return ParsedAuthKey{std::string(id), std::string(secret)};
}

bool VerifyAuthKeySecret(std::string_view hash, std::string_view secret) { return BcryptCompare(hash, secret); }

}  // namespace crypto
