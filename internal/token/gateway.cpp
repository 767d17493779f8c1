// App gateway sign-on tokens: the cookie bound to a service host and the
// one-time callback token with its replay guard.
#include "internal/token/gateway.h"

#include "internal/crypto/random.h"

namespace token {

namespace {

// claims[key] when it is a non-empty string, else empty.
std::string nonEmptyString(const ClaimSet& claims, std::string_view key) {
  // A claim of the wrong type reads the same as a missing one, so callers test only for empty:
  // "jti" given as a list yields "".
  auto it = claims.find(key);
  if (it == claims.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The claim "sxp" as a time when it is an integer, else zero.
base::Time sessionExpiryOf(const ClaimSet& claims) {
  auto it = claims.find("sxp");
  if (it == claims.end() || !it->is_number_integer()) return {};
  return base::Time::Unix(it->get<std::int64_t>());
}

// "ses" and "sxp" of the console session a sign-on came from.
void putSession(Claims& claims, std::string_view session, base::Time session_expiry) {
  if (session.empty()) return;
  claims["ses"] = std::string(session);
  // The expiry is written only next to a session, and in whole seconds, so a fraction of a second
  // is dropped.
  if (!session_expiry.IsZero()) claims["sxp"] = session_expiry.Unix();
}

// Whether a console session of that expiry has ended at now (the rule of
// the session token's own exp).
bool sessionEnded(base::Time session_expiry, base::Time now) {
  // The expiry instant itself counts as ended: with an expiry of 1700000030 the session is live at
  // 1700000029.999 and over at 1700000030. A zero expiry sets no limit.
  return !session_expiry.IsZero() && !now.Before(session_expiry);
}

}  // namespace

base::Result<IssuedToken> Issuer::IssueGatewayCookie(std::string_view account_id, std::string_view audience,
                                                     base::Duration lifetime, std::string_view session,
                                                     base::Time session_expiry) const {
  // With a lifetime of 12 h and a session ending in 1 h, the session's end is taken. The returned
  // expiry keeps its sub-second part, while the "exp" claim holds whole seconds.
  base::Time expiry = now().Add(lifetime);
  // A cookie never outlives the console session it was made from.
  if (!session.empty() && !session_expiry.IsZero() && session_expiry.Before(expiry)) expiry = session_expiry;
  Claims claims{
      {"sub", std::string(account_id)},
      {"aud", std::string(audience)},
      {"exp", expiry.Unix()},
  };
  putSession(claims, session, session_expiry);
  auto tok = signHS256(claims);
  if (!tok) return base::Fail(base::Wrap(tok.error(), "gw cookie sign"));
  return IssuedToken{std::move(*tok), expiry};
}

base::Result<GatewayCookieClaims> Issuer::VerifyGatewayCookieClaims(std::string_view token,
                                                                    std::string_view audience) const {
  TRY_ASSIGN(claims, verifyClaims(token));
  auto aud = claims.find("aud");
  // The match is exact and takes a single string only, so a list that contains the host is
  // refused. One-time tokens stop here too, as their audience is the callback constant.
  if (aud == claims.end() || !aud->is_string() || aud->get_ref<const std::string&>() != audience) {
    return base::Fail(std::string("gw cookie aud mismatch"));
  }
  std::string sub = nonEmptyString(claims, "sub");
  if (sub.empty()) return base::Fail(std::string("gw cookie: missing sub"));
  GatewayCookieClaims out{std::move(sub), nonEmptyString(claims, "ses"), sessionExpiryOf(claims)};
  // Judged by "sxp" alone, so a token whose "exp" lies beyond its session's end is still refused.
  if (sessionEnded(out.SessionExpiry, now())) return base::Fail(std::string("gw cookie: session expired"));
  return out;
}

base::Result<std::string> Issuer::VerifyGatewayCookie(std::string_view token, std::string_view audience) const {
  TRY_ASSIGN(claims, VerifyGatewayCookieClaims(token, audience));
  return std::move(claims.AccountID);
}

base::Result<std::string> Issuer::IssueGatewayOneTime(std::string_view account_id, std::string_view dst,
                                                      std::string_view nonce, std::string_view session,
                                                      base::Time session_expiry) const {
  auto jti = crypto::RandomHex(16);
  if (!jti) return base::Fail(base::Wrap(jti.error(), "gw onetime jti"));
  // The clock is read once so that "exp" is exactly 60 s after "iat": 1700000000 gives 1700000060.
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
  // A session expiry does not shorten "exp" here; Consume compares "sxp" with its own clock
  // instead.
  putSession(claims, session, session_expiry);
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
                           nonEmptyString(claims, "nonce"), nonEmptyString(claims, "ses"), sessionExpiryOf(claims)};
  // These four claims are required, while "ses" and "sxp" may be absent. Returning here leaves the
  // id unrecorded.
  if (jti.empty() || out.AccountID.empty() || out.Dst.empty() || out.Nonce.empty()) {
    return base::Fail(std::string("gw onetime: missing claim"));
  }

  if (sessionEnded(out.SessionExpiry, clock_())) return base::Fail(std::string("gw onetime: session expired"));

  // The sweep, the lookup and the insertion share one hold of the lock; otherwise two threads
  // could both find the id absent and both succeed.
  std::lock_guard lock(mu_);
  const base::Time now = clock_();
  // The comparison is strict, so an id is still remembered at exactly 90 s after its consumption.
  // Sweeping on each call that gets this far keeps old ids from piling up.
  std::erase_if(seen_, [&](const auto& entry) { return entry.second < now; });
  if (seen_.contains(jti)) return base::Fail(std::string("gw onetime: already consumed"));
  // Recording comes last, after each check has passed, so a refused token does not use up its id.
  seen_.emplace(std::move(jti), now.Add(kGatewayOneTimeMemory));
  return out;
}

}  // namespace token
