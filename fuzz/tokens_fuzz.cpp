// Token verification over random token text with fixed keys: the HS256
// access and audience tokens of the issuer, EdDSA tokens through the JWS
// layer, and the device-terminal renew credential. The first input byte
// picks the verifier. A token that verifies must carry a signature that
// an independent check under the verifier's key accepts.
#include <array>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "fuzz/ed25519_check.h"
#include "fuzz/fuzz.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/encoding.h"
#include "internal/devtermproto/ids.h"
#include "internal/token/devterm.h"
#include "internal/token/issuer.h"
#include "internal/token/jws.h"
#include "internal/token/termgw.h"

namespace {

// Fixed test keys; the seed corpus holds tokens signed with them.
constexpr std::string_view kSecretA = "fuzz-hs256-secret-aaaaaaaaaaaaaaaa";
constexpr std::string_view kSecretB = "fuzz-hs256-secret-bbbbbbbbbbbbbbbb";
constexpr std::string_view kSeed = "fuzz-ed25519-seed-0123456789abcd";  // 32 bytes
constexpr std::string_view kHost = "host-1";
constexpr base::Time kNow = base::Time::Unix(1767225600);  // 2026-01-01T00:00:00Z

struct Keys {
  std::unique_ptr<token::Issuer> issuer;
  std::string pub;
  token::DevtermKeySet devterm;
};

const Keys& keys() {
  static const Keys k = [] {
    Keys k;
    k.issuer = token::Issuer::NewIssuerWithSecrets({std::string(kSecretA), std::string(kSecretB)},
                                                   std::chrono::hours(1), [] { return kNow; });
    k.pub = *crypto::Ed25519PublicFromSeed(kSeed);
    k.devterm = token::NewDevtermKeySet({{devtermproto::KeyID(k.pub), k.pub}});
    return k;
  }();
  return k;
}

// The signing input and the raw signature of a compact token.
struct Parts {
  std::string_view signing_input;
  std::string signature;
};
std::optional<Parts> split(std::string_view tok) {
  auto a = tok.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = tok.find('.', a + 1);
  if (b == std::string_view::npos || tok.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  auto sig = crypto::Base64Decode(tok.substr(b + 1), crypto::Base64::RawURL);
  if (!sig) return std::nullopt;
  return Parts{tok.substr(0, b), *sig};
}

bool hmacSigned(std::string_view tok, std::string_view secret) {
  auto p = split(tok);
  if (!p) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(p->signing_input.data()), p->signing_input.size(), mac, &len);
  return p->signature == std::string_view(reinterpret_cast<const char*>(mac), len);
}

bool issuerSigned(std::string_view tok) { return hmacSigned(tok, kSecretA) || hmacSigned(tok, kSecretB); }

bool ed25519Signed(std::string_view tok) {
  auto p = split(tok);
  return p && fuzz::Ed25519Verified(keys().pub, p->signing_input, p->signature);
}

void accessToken(std::string_view tok) {
  if (auto c = keys().issuer->VerifyWithSrc(tok)) {
    FUZZ_CHECK(issuerSigned(tok), tok);
    FUZZ_CHECK(c->Expiry > kNow, tok);
  }
}

void audienceTokens(std::string_view tok) {
  const auto& iss = *keys().issuer;
  if (iss.VerifyTermgwOpen(tok, kHost)) FUZZ_CHECK(issuerSigned(tok), tok);
  if (iss.VerifyTermgwSession(tok, kHost)) FUZZ_CHECK(issuerSigned(tok), tok);
  if (iss.VerifyTermgwInternal(tok, kHost)) FUZZ_CHECK(issuerSigned(tok), tok);
  if (iss.VerifyCoordPeerNote(tok)) FUZZ_CHECK(issuerSigned(tok), tok);
  if (iss.VerifyGatewayCookie(tok, "app.example")) FUZZ_CHECK(issuerSigned(tok), tok);
}

// The JWS layer itself with a lookup handing out an HS256 or an EdDSA key.
void jws(std::string_view tok) {
  const token::KeyFunc lookup = [](const token::Header& h) -> base::Result<token::Key> {
    if (h.Alg == "HS256") return token::Key::HMAC(token::Alg::HS256, kSecretA);
    return token::Key::Ed25519Public(keys().pub);
  };
  auto claims = token::Verify(tok, lookup, {.Now = kNow, .Leeway = std::chrono::seconds(5), .CheckIat = true});
  if (claims) {
    FUZZ_CHECK(hmacSigned(tok, kSecretA) || ed25519Signed(tok), tok);
    FUZZ_CHECK(claims->is_object(), tok);
  }
  if (auto d = token::Decode(tok)) {
    // A key of the wrong algorithm never verifies.
    auto key = d->header().Alg == "HS256" ? token::Key::Ed25519Public(keys().pub)
                                          : base::Result<token::Key>(token::Key::HMAC(token::Alg::HS256, kSecretA));
    FUZZ_CHECK(!token::VerifySignature(*d, *key), tok);
  }
}

void devtermRenew(std::string_view tok) {
  if (auto c = keys().devterm.VerifyDevtermRenew(tok, kNow)) {
    FUZZ_CHECK(ed25519Signed(tok), tok);
    FUZZ_CHECK(c->RoleShapeOK(), tok);
  }
}

constexpr std::array kVerifiers = {&accessToken, &audienceTokens, &jws, &devtermRenew};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kVerifiers[data[0] % kVerifiers.size()](fuzz::text(data + 1, size - 1));
  return 0;
}
