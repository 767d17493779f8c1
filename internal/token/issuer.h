// The issuer of every HMAC-signed token: a pool of secrets of which the
// first signs and every one verifies, swappable at run time.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/token/jws.h"

namespace token {

inline constexpr std::size_t kMinSecretLength = 16;

// The claim set of a verified token: a JSON object.
using ClaimSet = nlohmann::json;

struct IssuedToken {
  std::string Token;
  base::Time Expiry;  // exact instant; the exp claim holds it in whole seconds
};

struct TermgwClaims;          // termgw.h
struct GatewayCookieClaims;   // gateway.h

struct AccessClaims {
  std::string AccountID;  // sub
  base::Time Expiry;      // exp, whole seconds
  std::string Src;        // src, empty when absent
  // dev: the device the token was minted for (enrolment, refresh,
  // re-bootstrap); empty for an account's own sign-in.
  std::string DeviceID;
  // gen: the account's session generation when a sign-in granted the
  // token; none when no sign-in did.
  std::optional<std::int64_t> Generation;
};

// What an access token is bound to beyond its account: the claims dev and
// gen, each written only when set.
struct AccessBinding {
  std::string_view DeviceID;
  std::optional<std::int64_t> Generation;
};

class Issuer {
 public:
  using Clock = std::function<base::Time()>;

  // Builds an issuer over copies of the secrets; access tokens live ttl.
  // Secrets that break the pool rules end the process (callers validate
  // them beforehand). clock defaults to the system clock.
  static std::unique_ptr<Issuer> NewIssuerWithSecrets(std::vector<std::string> secrets, base::Duration ttl,
                                                      Clock clock = {});

  Issuer(const Issuer&) = delete;
  Issuer& operator=(const Issuer&) = delete;

  // Replaces the whole pool; on a rule violation the old pool stays.
  base::Result<void> SetSecrets(std::vector<std::string> secrets);

  // An access token for the account, with the source tag as "src" when
  // the tag is not empty.
  base::Result<IssuedToken> IssueWithSrc(std::string_view account_id, std::string_view src,
                                         const AccessBinding& binding = {}) const;
  base::Result<IssuedToken> Issue(std::string_view account_id) const;

  // Verifies an access token (a bearer token or the console session).
  base::Result<AccessClaims> VerifyWithSrc(std::string_view token) const;
  // As VerifyWithSrc; Src is left empty.
  base::Result<AccessClaims> Verify(std::string_view token) const;

  // The verification shared by the audience-scoped HS256 kinds: the token
  // under every secret in turn, exp and nbf checked without leeway. The
  // caller checks aud and the kind's own claims.
  base::Result<ClaimSet> verifyClaims(std::string_view token) const;

  // Terminal-gateway tokens, called on the issuer of the host concerned,
  // and coordinator peer notes, on the server issuer (termgw.cpp).
  base::Result<std::string> IssueTermgwOpen(std::string_view account_id, std::string_view host_id,
                                            const std::vector<std::string>& args) const;
  base::Result<IssuedToken> IssueTermgwSession(std::string_view account_id, std::string_view host_id,
                                               const std::vector<std::string>& args) const;
  base::Result<std::string> IssueTermgwInternal(std::string_view host_id) const;
  base::Result<TermgwClaims> VerifyTermgwOpen(std::string_view token, std::string_view host_id) const;
  base::Result<TermgwClaims> VerifyTermgwSession(std::string_view token, std::string_view host_id) const;
  base::Result<void> VerifyTermgwInternal(std::string_view token, std::string_view host_id) const;
  base::Result<ClaimSet> verifyTermgwClaims(std::string_view token, std::string_view audience,
                                            std::string_view host_id) const;
  base::Result<std::string> IssueCoordPeerNote(std::string_view box_id) const;
  base::Result<std::string> VerifyCoordPeerNote(std::string_view token) const;

  // The app gateway's cookie and one-time callback tokens (gateway.cpp).
  // A non-empty session names the console session the sign-on came from
  // (the claim "ses"), and a non-zero session expiry is that session's
  // expiry (the claim "sxp"). No gateway credential outlives its console
  // session: a cookie expires after its lifetime or with its session,
  // whichever comes first, and a verification after the session's expiry
  // fails with "gw cookie: session expired".
  base::Result<IssuedToken> IssueGatewayCookie(std::string_view account_id, std::string_view audience,
                                               base::Duration lifetime, std::string_view session = {},
                                               base::Time session_expiry = {}) const;
  base::Result<std::string> VerifyGatewayCookie(std::string_view token, std::string_view audience) const;
  base::Result<GatewayCookieClaims> VerifyGatewayCookieClaims(std::string_view token,
                                                              std::string_view audience) const;
  base::Result<std::string> IssueGatewayOneTime(std::string_view account_id, std::string_view dst,
                                                std::string_view nonce, std::string_view session = {},
                                                base::Time session_expiry = {}) const;

 private:
  struct PoolData {
    std::vector<std::string> secrets;
    std::vector<Key> hs256;  // secrets[i] prepared as an HS256 key
  };
  using Pool = std::shared_ptr<const PoolData>;

  Issuer(Pool secrets, base::Duration ttl, Clock clock);

  static base::Result<Pool> makePool(std::vector<std::string> secrets);
  Pool pool() const;
  base::Time now() const;

  // Signs claims with HS256 under entry 0 of the pool (prepared), the
  // signing key of every HS256 kind.
  base::Result<std::string> signHS256(const Claims& claims) const;
  // The loop behind verifyClaims and VerifyWithSrc; bad_alg is the text
  // for a header naming a non-HMAC algorithm.
  base::Result<ClaimSet> verifyWithPool(std::string_view token, std::string_view bad_alg) const;

  mutable std::shared_mutex mu_;
  Pool secrets_;  // guarded by mu_; a pool is never changed once built
  const base::Duration ttl_;
  const Clock clock_;
};

}  // namespace token
