// App gateway sign-on tokens: the cookie bound to a service host and the
// one-time callback token with its replay guard.
#include "internal/token/gateway.h"

#include "internal/crypto/random.h"

namespace token {

namespace {

// claims[key] when it is a non-empty string, else empty.
std::string nonEmptyString(const ClaimSet& claims, std::string_view key) {
  auto it = claims.find(key);
  if (it == claims.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

base::Result<IssuedToken> Issuer::IssueGatewayCookie(std::string_view account_id, std::string_view audience,
                                                     base::Duration lifetime, std::string_view session) const {
  const base::Time expiry = now().Add(lifetime);
  Claims claims{
      {"sub", std::string(account_id)},
      {"aud", std::string(audience)},
      {"exp", expiry.Unix()},
  };
  if (!session.empty()) claims["ses"] = std::string(session);
  auto tok = signHS256(claims);
  if (!tok) return base::Fail(base::Wrap(tok.error(), "gw cookie sign"));
  return IssuedToken{std::move(*tok), expiry};
}

base::Result<GatewayCookieClaims> Issuer::VerifyGatewayCookieClaims(std::string_view token,
                                                                    std::string_view audience) const {
  TRY_ASSIGN(claims, verifyClaims(token));
  auto aud = claims.find("aud");
  if (aud == claims.end() || !aud->is_string() || aud->get_ref<const std::string&>() != audience) {
    return base::Fail(std::string("gw cookie aud mismatch"));
  }
  std::string sub = nonEmptyString(claims, "sub");
  if (sub.empty()) return base::Fail(std::string("gw cookie: missing sub"));
  return GatewayCookieClaims{std::move(sub), nonEmptyString(claims, "ses")};
}

base::Result<std::string> Issuer::VerifyGatewayCookie(std::string_view token, std::string_view audience) const {
  TRY_ASSIGN(claims, VerifyGatewayCookieClaims(token, audience));
  return std::move(claims.AccountID);
}

base::Result<std::string> Issuer::IssueGatewayOneTime(std::string_view account_id, std::string_view dst,
                                                      std::string_view nonce, std::string_view session) const {
  auto jti = crypto::RandomHex(16);
  if (!jti) return base::Fail(base::Wrap(jti.error(), "gw onetime jti"));
  const std::int64_t iat = now().Unix();
  Claims claims{
      {"jti", std::move(*jti)},
      {"sub", std::string(account_id)},
      {"aud", std::string(GatewayCallbackAud)},
      {"dst", std::string(dst)},
      {"nonce", std::string(nonce)},
      {"iat", iat},
      {"exp", iat + std::chrono::duration_cast<std::chrono::seconds>(kGatewayOneTimeLifetime).count()},
  };
  if (!session.empty()) claims["ses"] = std::string(session);
  return signHS256(claims);
}

OneTimeConsumer::OneTimeConsumer(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return base::Time::Now(); })) {}

std::unique_ptr<OneTimeConsumer> NewOneTimeConsumer(OneTimeConsumer::Clock clock) {
  return std::make_unique<OneTimeConsumer>(std::move(clock));
}

base::Result<GatewayOneTimeClaims> OneTimeConsumer::Consume(const Issuer& issuer, std::string_view token) {
  // Signature and claims are checked before the lock is taken.
  TRY_ASSIGN(claims, issuer.verifyClaims(token));
  auto aud = claims.find("aud");
  if (aud == claims.end() || !aud->is_string() || aud->get_ref<const std::string&>() != GatewayCallbackAud) {
    return base::Fail(std::string("gw onetime: wrong aud"));
  }
  std::string jti = nonEmptyString(claims, "jti");
  GatewayOneTimeClaims out{nonEmptyString(claims, "sub"), nonEmptyString(claims, "dst"),
                           nonEmptyString(claims, "nonce"), nonEmptyString(claims, "ses")};
  if (jti.empty() || out.AccountID.empty() || out.Dst.empty() || out.Nonce.empty()) {
    return base::Fail(std::string("gw onetime: missing claim"));
  }

  std::lock_guard lock(mu_);
  const base::Time now = clock_();
  std::erase_if(seen_, [&](const auto& entry) { return entry.second < now; });
  if (seen_.contains(jti)) return base::Fail(std::string("gw onetime: already consumed"));
  seen_.emplace(std::move(jti), now.Add(kGatewayOneTimeMemory));
  return out;
}

}  // namespace token
