// JSON Web Tokens in the JWS compact form (RFC 7515/7519), signed with
// HMAC-SHA-2 (HS256/384/512) or Ed25519 (EdDSA, RFC 8037).
//
// Verification is strict: exactly three segments of unpadded, canonical
// base64url; a header object whose "alg" is a string naming a supported
// algorithm that equals the algorithm of the key handed out for it ("none"
// never verifies); no "crit" header; the signature is checked before the
// payload is even decoded, and only then are the time claims looked at.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/types.h>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace token {

// "token: expired": the one value every verifier reports for an authentic
// but expired token.
extern const base::Error ErrTokenExpired;

enum class Alg { HS256, HS384, HS512, EdDSA };

class Decoded;
struct VerifyOptions;

std::string_view AlgName(Alg alg);
// The algorithm of a header "alg" value; nullopt for anything unsupported
// (including "none").
std::optional<Alg> ParseAlg(std::string_view name);
bool IsHMAC(Alg alg);

// A signing or verification key bound to one algorithm.
class Key {
 public:
  // An HMAC key; alg must be one of the HS kinds. The keyed MAC state is
  // computed once here, so a key kept for many verifications is cheaper
  // than one made per token.
  static Key HMAC(Alg alg, std::string_view secret);
  // An Ed25519 key from its 32-byte seed: signs and verifies.
  static base::Result<Key> Ed25519Private(std::string_view seed);
  // An Ed25519 public key (32 bytes): verifies only.
  static base::Result<Key> Ed25519Public(std::string_view public_key);

  Alg alg() const { return alg_; }

 private:
  Key(Alg alg, std::string bytes, bool is_private) : alg_(alg), bytes_(std::move(bytes)), private_(is_private) {}
  Alg alg_;
  std::string bytes_;  // HMAC secret, Ed25519 seed or Ed25519 public key
  bool private_;
  std::string public_;  // Ed25519 public half of a private key
  std::shared_ptr<const EVP_MAC_CTX> mac_;  // HMAC keyed with bytes_, never updated itself
  friend base::Result<std::string> hmac(const Key&, std::string_view);
  friend base::Result<std::string> Sign(const Key&, std::string_view, std::string_view);
  friend base::Result<void> VerifySignature(Decoded&, const Key&);
};

// The JSON claims of a token being written. Keys are written in ascending
// byte order, as every peer expects.
using ClaimValue = std::variant<std::string, std::int64_t, bool, std::vector<std::string>>;
using Claims = std::map<std::string, ClaimValue>;

// The claims as JSON text.
base::Result<std::string> EncodeClaims(const Claims& claims);

// A signed token: header {"alg", "kid" (when not empty), "typ":"JWT"},
// the payload given as JSON text, and the signature under key.
base::Result<std::string> Sign(const Key& key, std::string_view kid, std::string_view payload_json);

// What a verifier's key lookup sees of the (still untrusted) header.
struct Header {
  std::string Alg;                  // the "alg" text as written
  std::optional<std::string> Kid;   // "kid" when present as a string
};

// A token split into its segments with the header decoded. Nothing in it
// is trusted until VerifySignature has succeeded.
class Decoded {
 public:
  const Header& header() const { return header_; }
  bool verified() const { return verified_; }

 private:
  Decoded() = default;
  std::string token_;
  std::size_t payload_begin_ = 0;  // index of the payload segment
  std::size_t signing_end_ = 0;    // index of the second "."
  std::string signature_;
  Header header_;
  bool verified_ = false;
  friend base::Result<Decoded> Decode(std::string_view token);
  friend base::Result<void> VerifySignature(Decoded&, const Key&);
  friend base::Result<nlohmann::json> CheckClaims(const Decoded&, const VerifyOptions&);
};

base::Result<Decoded> Decode(std::string_view token);

// Checks the signature with key; key.alg() must equal the header's alg.
base::Result<void> VerifySignature(Decoded& token, const Key& key);

struct VerifyOptions {
  base::Time Now;                 // the clock
  base::Duration Leeway{};        // allowance on exp, nbf and iat
  bool RequireExp = false;        // a token without exp fails
  bool CheckIat = false;          // iat, when present, must not lie after Now + Leeway
};

// The JSON value of a payload's text, as nlohmann::json::parse gives it
// (discarded when the text is not JSON). Compact claims such as our own
// tokens carry are read without the general parser.
nlohmann::json ParseClaims(std::string_view text);

// Decodes the payload of a verified token and checks its time claims:
// exp (when present) must lie after Now - Leeway, and its failure is
// ErrTokenExpired itself; nbf (when present) must not lie after
// Now + Leeway; iat as VerifyOptions says. Time claims must be numbers.
base::Result<nlohmann::json> CheckClaims(const Decoded& token, const VerifyOptions& opts);

// The key lookup of a verifier: sees the header and hands out the key or
// refuses.
using KeyFunc = std::function<base::Result<Key>(const Header&)>;

// Decode, look the key up, verify the signature, check the claims.
// Lookup failures are wrapped as "token is unverifiable: <cause>" (the
// cause stays recognizable).
base::Result<nlohmann::json> Verify(std::string_view token, const KeyFunc& key_func, const VerifyOptions& opts);

}  // namespace token
