// Terminal relays and relay hosts as the API sees them: the per-key rate
// limiter of relay enrolment and relay-host reports, and the service the
// four relay routes hand their work to.
//
// The relay registry, join tokens, relay certificates, relay peer lists and
// relay-host plans belong to the device-terminal service. The API reaches
// it through two services that start-up installs apart: TermRelayService
// for the three routes relays call (Server::TermRelays) and
// TermRelayHostService for the relay hosts' exchange
// (Server::TermRelayHosts). Until one is installed, its routes are not
// registered at all and answer as unknown paths.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/protocol/termrelay.h"

namespace coordapi {

// Token buckets by key: each key may spend burst requests at once and
// regains one every refill. At most kMaxKeys buckets are held. A new key
// beyond them takes the place of the least recently used bucket that can
// still pass a request (one back at full credit holds nothing at all);
// a bucket that cannot is never dropped, so no key regains a spent budget
// by being pushed out. When every held bucket is spent, a new key is
// refused until one has refilled (at most one refill): under a flood of
// new keys the limiter fails closed and its memory stays at kMaxKeys.
class ipRateLimiter {
 public:
  // A refill of zero or less means 12 s, a burst of zero or less 5.
  ipRateLimiter() = default;
  ipRateLimiter(base::Duration refill, int burst) : refill(refill), burst(burst) {}
  ipRateLimiter(const ipRateLimiter&) = delete;
  ipRateLimiter& operator=(const ipRateLimiter&) = delete;

  // Takes one token of key's bucket at now when one is there; never waits.
  bool allow(std::string_view key, base::Time now);

  static constexpr std::size_t kMaxKeys = 4096;

 private:
  struct bucket {
    std::int64_t credit = 0;  // nanoseconds of refill time banked, up to burst*refill
    base::Time last;
    std::list<std::string>::iterator used;  // its place in recency
  };
  struct hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // The bucket's credit at now (its refill since it was last touched).
  static std::int64_t creditAt(const bucket& b, base::Time now, std::int64_t cap);
  // Drops the least recently used bucket that could pass a request at now;
  // false when every bucket is spent.
  bool evictOne(base::Time now, std::int64_t step, std::int64_t cap);

  std::mutex mu;
  std::unordered_map<std::string, bucket, hash, std::equal_to<>> m;
  std::list<std::string> recency;  // keys, most recently used first
  base::Duration refill{0};
  int burst = 0;
};

// The key of a client address in an address-keyed limiter: an IPv6 client
// by its /64 (one host holds a whole /64 and may cycle through it), any
// other address as it stands.
std::string clientAddrKey(std::string_view addr);

// The relay's new client certificate.
struct RelayCert {
  std::string CertPEM;
  std::string KeyPEM;
  std::string CAPEM;
  base::Time NotAfter;
};

// An enrolment's answer together with its outcome: a committed enrolment
// whose follow-up work failed carries both the answer and a side-effect
// error, and the relay must still receive its certificate.
struct EnrollRelayResult {
  protocol::TermRelayEnrollResponse Response;
  base::Result<void> Err;
};

// What the routes relays call need of the device-terminal service. Errors
// are service errors, answered through the code table.
class TermRelayService {
 public:
  virtual ~TermRelayService() = default;

  virtual EnrollRelayResult EnrollRelay(const base::Context& ctx, std::string_view clientAddr,
                                        std::string_view joinToken, std::string_view wgPublicKey,
                                        std::string_view staticEndpoint, std::string_view homeRegionID) = 0;
  virtual base::Result<RelayCert> RenewRelayCert(const base::Context& ctx, std::string_view relayID) = 0;
  // The relay's peer list without its version.
  virtual base::Result<protocol::TermRelayPeerList> RelayPeers(const base::Context& ctx,
                                                               std::string_view relayID) = 0;
};

// What the relay hosts' report-and-plan route needs of the device-terminal
// service; errors as above.
class TermRelayHostService {
 public:
  virtual ~TermRelayHostService() = default;

  // The host's report (a JSON object, or null, as sent) in; the host's plan
  // (one JSON value, answered as it is) out.
  virtual base::Result<base::json::RawValue> RelayHostPlan(const base::Context& ctx, std::string_view deviceID,
                                                           std::string_view clientAddr,
                                                           const base::json::RawValue& report) = 0;
};

}  // namespace coordapi
