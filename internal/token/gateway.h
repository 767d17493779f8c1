// The app gateway's sign-on tokens: the cookie token bound to one service
// host, and the one-time callback token with its replay guard. Issuing and
// cookie verification are members of the server Issuer (issuer.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/token/issuer.h"

namespace token {

inline constexpr std::string_view GatewayCallbackAud = "gw-callback";
inline constexpr base::Duration kGatewayOneTimeLifetime = std::chrono::seconds(60);
// How long a consumed callback token's id is remembered: past the token's
// own lifetime, so any replay while it is still unexpired is caught.
inline constexpr base::Duration kGatewayOneTimeMemory = std::chrono::seconds(90);

// What a consumed callback token carries.
struct GatewayOneTimeClaims {
  std::string AccountID;  // sub
  std::string Dst;        // dst: the destination host
  std::string Nonce;      // nonce: the sign-on state
  std::string Session;    // ses: the console session signed on from; empty when absent
  base::Time SessionExpiry;  // sxp: that session's expiry; zero when absent

  friend bool operator==(const GatewayOneTimeClaims&, const GatewayOneTimeClaims&) = default;
};

// What a verified gateway cookie carries.
struct GatewayCookieClaims {
  std::string AccountID;     // sub
  std::string Session;       // ses: the console session signed on from; empty when absent
  base::Time SessionExpiry;  // sxp: that session's expiry; zero when absent
};

// Accepts each callback token once. The consumed ids live in this process
// only; a restart forgets them.
class OneTimeConsumer {
 public:
  using Clock = Issuer::Clock;

  // clock defaults to the system clock.
  explicit OneTimeConsumer(Clock clock = {});
  OneTimeConsumer(const OneTimeConsumer&) = delete;
  OneTimeConsumer& operator=(const OneTimeConsumer&) = delete;

  // Verifies the token with issuer and records its id. A token whose id was
  // consumed within the last 90 s fails with "gw onetime: already
  // consumed"; expiry is ErrTokenExpired, and a token whose console session
  // has expired fails with "gw onetime: session expired". Of concurrent
  // consumptions of one token exactly one succeeds.
  base::Result<GatewayOneTimeClaims> Consume(const Issuer& issuer, std::string_view token);

 private:
  const Clock clock_;
  std::mutex mu_;
  std::map<std::string, base::Time, std::less<>> seen_;  // guarded by mu_: id -> forget after
};

std::unique_ptr<OneTimeConsumer> NewOneTimeConsumer(OneTimeConsumer::Clock clock = {});

}  // namespace token
