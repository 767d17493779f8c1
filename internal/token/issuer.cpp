// The HMAC token issuer: its pool of secrets, swapping them at run time,
// and signing and verifying claims.
#include "internal/token/issuer.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

namespace token {

Issuer::Issuer(Pool secrets, base::Duration ttl, Clock clock)
    : secrets_(std::move(secrets)), ttl_(ttl), clock_(std::move(clock)) {}

base::Result<Issuer::Pool> Issuer::makePool(std::vector<std::string> secrets) {
  if (secrets.empty()) return base::Fail(base::Error("token: at least one secret required"));
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    if (secrets[i].size() < kMinSecretLength) {
      return base::Fail(base::Error(fmt::format("token: secret[{}] must be at least {} bytes (got {})", i,
                                                kMinSecretLength, secrets[i].size())));
    }
  }
  auto pool = std::make_shared<PoolData>();
  // The keys are built before the strings are moved out on the next line. Both vectors keep the
  // same order, which verifyWithPool relies on when it uses one index for hs256 and secrets.
  for (const auto& sec : secrets) pool->hs256.push_back(Key::HMAC(Alg::HS256, sec));
  pool->secrets = std::move(secrets);
  return Pool(std::move(pool));
}

std::unique_ptr<Issuer> Issuer::NewIssuerWithSecrets(std::vector<std::string> secrets, base::Duration ttl,
                                                     Clock clock) {
  auto pool = makePool(std::move(secrets));
  if (!pool) base::Fatal(pool.error().Text());
  // An empty std::function throws when called, so the default has to be in place before now() can
  // run.
  if (!clock) clock = [] { return base::Time::Now(); };
  return std::unique_ptr<Issuer>(new Issuer(std::move(*pool), ttl, std::move(clock)));
}

base::Result<void> Issuer::SetSecrets(std::vector<std::string> secrets) {
  TRY_ASSIGN(pool, makePool(std::move(secrets)));
  // The new pool is checked and its keys prepared before the lock is taken, so readers wait only
  // for a pointer swap. After the swap the local holds the old pool; being declared before the
  // lock, it is released after the mutex is.
  std::unique_lock lock(mu_);
  secrets_.swap(pool);
  // A verification still holding the old pool keeps its own reference.
  return {};
}

Issuer::Pool Issuer::pool() const {
  std::shared_lock lock(mu_);
  return secrets_;
}

base::Time Issuer::now() const { return clock_(); }

base::Result<std::string> Issuer::signHS256(const Claims& claims) const {
  TRY_ASSIGN(payload, EncodeClaims(claims));
  // The local copy keeps the pool alive while Sign uses a reference into it, even if SetSecrets
  // swaps meanwhile. front() is valid because makePool refuses an empty list.
  const Pool p = pool();
  return Sign(p->hs256.front(), "", payload);
}

base::Result<IssuedToken> Issuer::IssueWithSrc(std::string_view account_id, std::string_view src,
                                               const AccessBinding& binding) const {
  // The clock is read once, so the claim and the returned Expiry stem from one instant:
  // 1700086400.25 is returned exactly but written as exp 1700086400.
  const base::Time expiry = now().Add(ttl_);
  Claims claims{{"sub", std::string(account_id)}, {"exp", expiry.Unix()}};
  if (!src.empty()) claims.emplace("src", std::string(src));
  if (!binding.DeviceID.empty()) claims.emplace("dev", std::string(binding.DeviceID));
  // Presence is tested, not the value, so generation 0 is still written as "gen":0.
  if (binding.Generation) claims.emplace("gen", *binding.Generation);
  auto tok = signHS256(claims);
  if (!tok) return base::Fail(base::Wrap(tok.error(), "token sign"));
  return IssuedToken{std::move(*tok), expiry};
}

base::Result<IssuedToken> Issuer::Issue(std::string_view account_id) const { return IssueWithSrc(account_id, ""); }

base::Result<ClaimSet> Issuer::verifyWithPool(std::string_view token, std::string_view bad_alg) const {
  // One snapshot serves the whole loop, so a concurrent SetSecrets cannot change the length or
  // order between two attempts.
  const Pool secrets = pool();
  if (secrets->secrets.empty()) return base::Fail(base::Error("token: no matching secret"));
  // The structure and header are the same under every secret: decode once.
  TRY_ASSIGN(decoded, Decode(token));
  const auto alg = ParseAlg(decoded.header().Alg);
  // The algorithm comes from the token itself, and Key::HMAC ends the process on a non-HMAC one,
  // so it must be refused before the loop.
  if (!alg || !IsHMAC(*alg)) {
    return base::Fail(base::Error(fmt::format("token is unverifiable: {}: {}", bad_alg, decoded.header().Alg)));
  }
  const VerifyOptions opts{.Now = now()};
  std::optional<base::Error> last;
  for (std::size_t i = 0; i < secrets->secrets.size(); ++i) {
    // Only HS256 keys are prepared in the pool; for HS384 and HS512 a key is built for each
    // attempt.
    auto sig = *alg == Alg::HS256 ? VerifySignature(decoded, secrets->hs256[i])
                                  : VerifySignature(decoded, Key::HMAC(*alg, secrets->secrets[i]));
    if (!sig) {
      last = sig.error();
      continue;
    }
    auto claims = CheckClaims(decoded, opts);
    if (claims) return claims;
    // Reaching this point means the signature matched, so an expired token is final. Other claim
    // errors are only remembered, and a later secret's signature error replaces them.
    if (claims.error().SameAs(ErrTokenExpired)) return base::Fail(ErrTokenExpired);
    last = claims.error();
  }
  // last is set here: the pool is not empty, and each pass either returns or stores an error.
  return base::Fail(*last);
}

base::Result<ClaimSet> Issuer::verifyClaims(std::string_view token) const {
  return verifyWithPool(token, "unexpected alg");
}

base::Result<AccessClaims> Issuer::VerifyWithSrc(std::string_view token) const {
  auto verified = verifyWithPool(token, "unexpected signing method");
  if (!verified) {
    // Expiry is handed on without the "token parse" prefix that the other failures get, so callers
    // can still compare it with ErrTokenExpired.
    if (verified.error().SameAs(ErrTokenExpired)) return base::Fail(ErrTokenExpired);
    return base::Fail(base::Wrap(verified.error(), "token parse"));
  }
  const ClaimSet& c = *verified;
  if (!c.is_object()) return base::Fail(base::Error("token: unexpected claims type"));
  // Presence alone refuses the token, even with a null aud. Audience-scoped tokens are signed
  // under the same pool, so the signature cannot tell them from bearer tokens.
  if (c.contains("aud")) return base::Fail(base::Error("token: audience-scoped ticket not valid as bearer"));
  auto sub = c.find("sub");
  if (sub == c.end() || !sub->is_string() || sub->get_ref<const std::string&>().empty()) {
    return base::Fail(base::Error("token: missing sub"));
  }
  auto exp = c.find("exp");
  // CheckClaims accepts a token without exp unless RequireExp is set, so the claim is demanded
  // here.
  if (exp == c.end() || !exp->is_number()) return base::Fail(base::Error("token: missing exp"));
  AccessClaims out;
  out.AccountID = sub->get<std::string>();
  // Whole seconds, the fraction dropped; CheckClaims has already placed
  // exp after now, so the value is in range.
  double secs = std::trunc(exp->get<double>());
  if (secs > 1e15) secs = 1e15;
  out.Expiry = base::Time::Unix(static_cast<std::int64_t>(secs));
  // A src of another type is ignored, unlike an unreadable dev or gen.
  if (auto src = c.find("src"); src != c.end() && src->is_string()) out.Src = src->get<std::string>();
  // A binding that cannot be read binds to nothing known: the token is
  // refused rather than taken for an unbound one.
  if (auto dev = c.find("dev"); dev != c.end()) {
    if (!dev->is_string() || dev->get_ref<const std::string&>().empty()) {
      return base::Fail(base::Error("token: bad dev"));
    }
    out.DeviceID = dev->get<std::string>();
  }
  if (auto gen = c.find("gen"); gen != c.end()) {
    // Read as every claim number is, as a double: a whole count.
    const double g = gen->is_number() ? gen->get<double>() : -1;
    // A non-number arrives as -1 and fails the first test. The upper limit lies below 2^53, where
    // doubles still hold each whole number exactly, and it keeps the cast in range. So 3.0 passes
    // as 3, while 1.5 and 1e300 are refused.
    if (g < 0 || g > 9e15 || g != std::trunc(g)) return base::Fail(base::Error("token: bad gen"));
    out.Generation = static_cast<std::int64_t>(g);
  }
  return out;
}

base::Result<AccessClaims> Issuer::Verify(std::string_view token) const {
  TRY_ASSIGN(c, VerifyWithSrc(token));
  c.Src.clear();
  return c;
}

}  // namespace token
