// JWS compact tokens: HMAC-SHA-2 and Ed25519 signing and verification,
// the header and claim checks.
#include "internal/token/jws.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cmath>
#include <memory>

#include "internal/base/json.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/encoding.h"

namespace token {

const base::Error ErrTokenExpired("token: expired");

namespace {

using crypto::Base64;

// EdDSA has no digest name here and gives nullptr. keyedHMAC hands the result to OpenSSL as a C
// string, so it must be called with an HS kind.
const char* digestName(Alg alg) {
  switch (alg) {
    case Alg::HS256: return "SHA256";
    case Alg::HS384: return "SHA384";
    case Alg::HS512: return "SHA512";
    case Alg::EdDSA: break;
  }
  return nullptr;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

// The HMAC implementation, fetched once for the process.
EVP_MAC* hmacImpl() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// An HMAC context keyed with key; null on failure.
EVP_MAC_CTX* keyedHMAC(Alg alg, std::string_view key) {
  EVP_MAC* mac = hmacImpl();
  if (mac == nullptr) return nullptr;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return nullptr;
  // Length 0 makes OpenSSL measure the digest name with strlen. The const_cast is there because
  // the constructor takes a char*; EVP_MAC_init only reads the name.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName(alg)), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
    return nullptr;
  }
  return ctx.release();
}

}  // namespace

// The MAC of data under key: a copy of the key's prepared context when it
// has one, else a context keyed now.
base::Result<std::string> hmac(const Key& key, std::string_view data) {
  // Updating and finalising use up a context, so the work is done on a duplicate. The stored one
  // stays as it was just after keying and can serve the next token and the other copies of the Key
  // that share it.
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(key.mac_ ? EVP_MAC_CTX_dup(key.mac_.get())
                                                        : keyedHMAC(key.alg(), key.bytes_));
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1) {
    return base::Fail(crypto::OpenSSLError("hmac"));
  }
  std::string r(reinterpret_cast<const char*>(out), len);
  OPENSSL_cleanse(out, sizeof out);
  return r;
}

namespace {

base::Error malformed(std::string_view what) { return base::Error(fmt::format("token is malformed: {}", what)); }
base::Error invalidClaims(std::string_view what) { return base::Error(fmt::format("token has invalid claims: {}", what)); }

// Seconds since the epoch (a JSON number, possibly with a fraction) as an
// instant; values beyond any sensible range are clamped.
base::Time timeFromSeconds(double s) {
  // The clamp has to come before the casts, since converting a double outside the int64 range is
  // undefined; 1e15 is far below the limit of about 9.2e18.
  constexpr double kLimit = 1e15;
  if (s > kLimit) s = kLimit;
  if (s < -kLimit) s = -kLimit;
  // floor, not truncation, keeps the fraction non-negative before the epoch: -1.5 gives whole -2
  // and nanos 500000000.
  const double whole = std::floor(s);
  const auto nanos = static_cast<std::int64_t>(std::llround((s - whole) * 1e9));
  return base::Time::Unix(static_cast<std::int64_t>(whole), nanos);
}

// Reads a time claim: absent is fine, present must be a number.
base::Result<std::optional<base::Time>> timeClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::optional<base::Time>();
  if (!it->is_number()) return base::Fail(invalidClaims(fmt::format("{} is invalid", name)));
  return std::optional<base::Time>(timeFromSeconds(it->get<double>()));
}

}  // namespace

std::string_view AlgName(Alg alg) {
  switch (alg) {
    case Alg::HS256: return "HS256";
    case Alg::HS384: return "HS384";
    case Alg::HS512: return "HS512";
    case Alg::EdDSA: return "EdDSA";
  }
  return "";
}

std::optional<Alg> ParseAlg(std::string_view name) {
  if (name == "HS256") return Alg::HS256;
  if (name == "HS384") return Alg::HS384;
  if (name == "HS512") return Alg::HS512;
  if (name == "EdDSA") return Alg::EdDSA;
  return std::nullopt;
}

// Sign and VerifySignature send whatever this rejects down the Ed25519 path, so a new Alg has to
// be placed here or given a branch in both.
bool IsHMAC(Alg alg) { return alg == Alg::HS256 || alg == Alg::HS384 || alg == Alg::HS512; }

Key Key::HMAC(Alg alg, std::string_view secret) {
  if (!IsHMAC(alg)) base::Fatal("token: Key::HMAC with a non-HMAC algorithm");
  Key k(alg, std::string(secret), true);
  // Without a prepared context the Key is still usable: mac_ stays null and hmac keys a new
  // context from bytes_ on each call.
  if (EVP_MAC_CTX* ctx = keyedHMAC(alg, secret)) {
    k.mac_ = std::shared_ptr<const EVP_MAC_CTX>(ctx, [](const EVP_MAC_CTX* c) { EVP_MAC_CTX_free(const_cast<EVP_MAC_CTX*>(c)); });
  } else {
    // Entries left on this thread's OpenSSL error queue could later be taken for the cause of an
    // unrelated failure.
    ERR_clear_error();  // the slow path reports the failure when the key is used
  }
  return k;
}

base::Result<Key> Key::Ed25519Private(std::string_view seed) {
  TRY_ASSIGN(pub, crypto::Ed25519PublicFromSeed(seed));
  Key k(Alg::EdDSA, std::string(seed), true);
  k.public_ = std::move(pub);
  return k;
}

base::Result<Key> Key::Ed25519Public(std::string_view public_key) {
  if (public_key.size() != crypto::kEd25519PublicKeySize) {
    return base::Fail(base::Error("token: ed25519 public key must be 32 bytes"));
  }
  // private_ is false, which makes Sign refuse the key. The same bytes also go into public_, so
  // VerifySignature reads one field for both kinds of Ed25519 key.
  Key k(Alg::EdDSA, std::string(public_key), false);
  k.public_ = std::string(public_key);
  return k;
}

base::Result<std::string> EncodeClaims(const Claims& claims) {
  base::json::Writer j;
  j.Object([&] {
    // std::map iterates in ascending key order, which is the order compactClaims needs to take its
    // short path.
    for (const auto& [name, value] : claims) {
      j.Key(name);
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              j.String(v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              j.Int(v);
            } else if constexpr (std::is_same_v<T, bool>) {
              j.Bool(v);
            } else {
              j.Array([&] {
                for (const auto& s : v) j.String(s);
              });
            }
          },
          value);
    }
  });
  return j.Finish();
}

namespace {

// The header segment Sign writes: {"alg", "kid" (when not empty), "typ"}.
std::string headerSegment(Alg alg, std::string_view kid) {
  // Doubled braces are fmt's escape for one brace; the object is left open for the parts that
  // follow. For HS256 without a kid the result is {"alg":"HS256","typ":"JWT"}, whose encoding
  // Decode compares against.
  std::string header = fmt::format(R"({{"alg":"{}")", AlgName(alg));
  if (!kid.empty()) header += R"(,"kid":)" + base::json::Quote(kid);
  header += R"(,"typ":"JWT"})";
  return crypto::Base64Encode(header, Base64::RawURL);
}

}  // namespace

base::Result<std::string> Sign(const Key& key, std::string_view kid, std::string_view payload_json) {
  if (!key.private_) return base::Fail(base::Error("token: key cannot sign"));
  std::string out = headerSegment(key.alg(), kid);
  out.push_back('.');
  out += crypto::Base64Encode(payload_json, Base64::RawURL);
  std::string sig;
  if (IsHMAC(key.alg())) {
    TRY_ASSIGN(mac, hmac(key, out));
    sig = std::move(mac);
  } else {
    TRY_ASSIGN(s, crypto::Ed25519Sign(key.bytes_, out));
    sig = std::move(s);
  }
  // The second dot comes after signing because the signature covers only what stands before it.
  out.push_back('.');
  out += crypto::Base64Encode(sig, Base64::RawURL);
  return out;
}

base::Result<Decoded> Decode(std::string_view token) {
  const auto dot1 = token.find('.');
  // npos is passed along rather than used in dot1 + 1, which would wrap to 0. "a.b.c" gives 1 and
  // 3; "a.b" has no dot2, and "a.b.c.d" is caught by the third find.
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return base::Fail(malformed("token contains an invalid number of segments"));
  }
  // The header every HS256 token of ours carries (Sign without a kid)
  // decodes to alg HS256 and nothing else: it is taken as it stands
  // instead of decoded and parsed on every request.
  static const std::string kPlainHS256 = headerSegment(Alg::HS256, "");
  const std::string_view header = token.substr(0, dot1);
  const bool plain = header == kPlainHS256;
  std::string header_bytes;
  if (!plain) {
    auto decoded = crypto::Base64Decode(header, Base64::RawURL);
    if (!decoded) return base::Fail(malformed("could not base64 decode header"));
    header_bytes = std::move(*decoded);
  }
  auto sig = crypto::Base64Decode(token.substr(dot2 + 1), Base64::RawURL);
  if (!sig) return base::Fail(malformed("could not base64 decode signature"));
  Decoded d;
  if (plain) {
    d.header_.Alg = "HS256";
  } else {
    auto h = nlohmann::json::parse(header_bytes, nullptr, /*allow_exceptions=*/false);
    if (h.is_discarded() || !h.is_object()) return base::Fail(malformed("could not JSON decode header"));
    // Extensions the verifier must understand are refused: we understand none.
    if (h.contains("crit")) return base::Fail(base::Error("token is unverifiable: crit header parameter not supported"));
    auto alg = h.find("alg");
    if (alg == h.end() || !alg->is_string()) return base::Fail(malformed("header alg missing or not a string"));
    d.header_.Alg = alg->get<std::string>();
    if (auto kid = h.find("kid"); kid != h.end() && kid->is_string()) d.header_.Kid = kid->get<std::string>();
  }
  d.token_ = std::string(token);
  // Offsets are kept rather than views, which could dangle when the Decoded is moved. For
  // "aa.bbb.cc" they are 3 and 6: the payload is the 3 characters from index 3, the signing input
  // the first 6, "aa.bbb".
  d.payload_begin_ = dot1 + 1;
  d.signing_end_ = dot2;
  d.signature_ = std::move(*sig);
  return d;
}

base::Result<void> VerifySignature(Decoded& token, const Key& key) {
  // Cleared first, so a token that verified before does not stay verified when a later check with
  // another key fails.
  token.verified_ = false;
  auto alg = ParseAlg(token.header_.Alg);
  // The key, not the header, decides how the signature is checked. An HS256 token whose secret is
  // the bytes of an Ed25519 public key stops here when the lookup hands out that Ed25519 key.
  if (!alg || *alg != key.alg()) {
    return base::Fail(base::Error(fmt::format("token is unverifiable: header alg {} does not match the key's {}",
                                              token.header_.Alg, AlgName(key.alg()))));
  }
  const std::string_view signing_input = std::string_view(token.token_).substr(0, token.signing_end_);
  bool ok = false;
  if (IsHMAC(key.alg())) {
    TRY_ASSIGN(mac, hmac(key, signing_input));
    // A plain == may stop at the first differing byte, and its timing would tell how much of a
    // guess was right.
    ok = crypto::ConstantTimeEqual(mac, token.signature_);
  } else {
    ok = crypto::Ed25519Verify(key.public_, signing_input, token.signature_);
  }
  if (!ok) return base::Fail(base::Error("token signature is invalid: signature is invalid"));
  token.verified_ = true;
  return {};
}

namespace {

bool keyChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
// Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
// unsigned they fail c < 0x7f.
bool plainChar(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// The claims as EncodeClaims writes the usual ones: no white space, keys of
// [a-z0-9_] in ascending order, and values that are strings of printable
// ASCII without quote or backslash, whole numbers of at most 18 digits,
// true or false. Nothing else: nullopt, and the parser reads the text.
std::optional<nlohmann::json> compactClaims(std::string_view s) {
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  nlohmann::json out = nlohmann::json::object();
  const std::size_t end = s.size() - 1;
  std::size_t i = 1;
  if (i == end) return out;
  std::string_view prev;
  for (;;) {
    if (s[i] != '"') return std::nullopt;
    const std::size_t k = ++i;
    while (i < end && keyChar(s[i])) ++i;
    // i + 1 < end leaves i at most at end after the step of 2, so the read of s[i] below stays
    // inside the text; for {"sub":} it finds the brace and gives up.
    if (i == k || i + 1 >= end || s[i] != '"' || s[i + 1] != ':') return std::nullopt;
    const std::string_view key = s.substr(k, i - k);
    // Strict order also shuts out duplicates: for {"sub":"a","sub":"b"} the parser keeps "b",
    // while emplace below would keep "a".
    if (!prev.empty() && !(prev < key)) return std::nullopt;
    prev = key;
    i += 2;
    nlohmann::json value;
    if (s[i] == '"') {
      const std::size_t v = ++i;
      while (i < end && plainChar(s[i])) ++i;
      if (i >= end || s[i] != '"') return std::nullopt;
      value = std::string(s.substr(v, i - v));
      ++i;
    } else if (s[i] >= '0' && s[i] <= '9') {
      const std::size_t v = i;
      std::uint64_t n = 0;
      for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) n = n * 10 + static_cast<std::uint64_t>(s[i] - '0');
      // n may wrap on a long run of digits, but the count discards it here. 18 digits fit easily:
      // the largest, 999999999999999999, is below 2^63. A leading zero is not JSON, so 01 goes to
      // the parser, while a lone 0 is taken.
      if (i - v > 18 || (s[v] == '0' && i - v > 1)) return std::nullopt;
      value = n;
    } else if (s.substr(i, 4) == "true") {
      value = true;
      i += 4;
    } else if (s.substr(i, 5) == "false") {
      value = false;
      i += 5;
    } else {
      return std::nullopt;
    }
    out.emplace(std::string(key), std::move(value));
    if (i == end) return out;
    // ++i steps past the comma, and reaching end there means a trailing comma, as in {"a":1,}. A
    // number such as 1.5 stops at the dot and leaves through the first test.
    if (s[i] != ',' || ++i >= end) return std::nullopt;
  }
}

}  // namespace

nlohmann::json ParseClaims(std::string_view text) {
  if (auto compact = compactClaims(text)) return std::move(*compact);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

base::Result<nlohmann::json> CheckClaims(const Decoded& token, const VerifyOptions& opts) {
  if (!token.verified_) return base::Fail(base::Error("token is unverifiable: signature not verified"));
  const std::string_view seg =
      std::string_view(token.token_).substr(token.payload_begin_, token.signing_end_ - token.payload_begin_);
  auto payload = crypto::Base64Decode(seg, Base64::RawURL);
  if (!payload) return base::Fail(malformed("could not base64 decode claims"));
  auto claims = ParseClaims(*payload);
  if (claims.is_discarded()) return base::Fail(malformed("could not JSON decode claims"));
  if (!claims.is_object()) return base::Fail(malformed("claims are not a JSON object"));

  // All three are type-checked before any comparison: a token that is expired and has a string iat
  // is reported for the iat, even when CheckIat is off.
  TRY_ASSIGN(exp, timeClaim(claims, "exp"));
  TRY_ASSIGN(nbf, timeClaim(claims, "nbf"));
  TRY_ASSIGN(iat, timeClaim(claims, "iat"));
  if (!exp && opts.RequireExp) return base::Fail(invalidClaims("token is missing required claim: exp"));
  // Expired from exp + leeway on.
  if (exp && !(opts.Now < exp->Add(opts.Leeway))) return base::Fail(ErrTokenExpired);
  // With Now 100 and a leeway of 15, late is 115: an nbf of 115 passes and 116 is refused. For
  // exp, the same leeway admits an exp of 86 and refuses 85.
  const base::Time late = opts.Now.Add(opts.Leeway);
  if (nbf && late < *nbf) return base::Fail(invalidClaims("token is not valid yet"));
  if (opts.CheckIat && iat && late < *iat) return base::Fail(invalidClaims("token used before issued"));
  return claims;
}

base::Result<nlohmann::json> Verify(std::string_view token, const KeyFunc& key_func, const VerifyOptions& opts) {
  TRY_ASSIGN(d, Decode(token));
  auto key = key_func(d.header());
  if (!key) return base::Fail(base::Wrap(key.error(), "token is unverifiable"));
  TRY(VerifySignature(d, *key));
  return CheckClaims(d, opts);
}

}  // namespace token
