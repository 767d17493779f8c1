// The terminal-relay routes (enrolment, certificate renewal, the relays'
// long-poll peer list) and the relay hosts' report-and-plan exchange. Each
// handler authenticates through its gate, limits the rate where it must,
// decodes the body and hands over to the relay service, which does the
// work and writes the audit lines.
#include "internal/coordapi/bodylimits.h"
#include "internal/coordapi/termrelay.h"

#include <algorithm>
#include <chrono>

#include "internal/base/netip.h"
#include "internal/coordapi/longpoll.h"
#include "internal/coordapi/peers.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/topology/notifier.h"

namespace coordapi {

namespace {

// With both fallbacks in force the cap is 12 s * 5, so a full bucket banks 60 s of credit, counted
// in nanoseconds.
constexpr auto kDefaultRefill = std::chrono::seconds(12);
constexpr int kDefaultBurst = 5;

// Encodes a raw JSON value byte for byte.
struct rawAnswer {
  const base::json::RawValue* V;
};
void writeJSON(base::json::Writer& j, const rawAnswer& a) { j.Raw(*a.V); }

}  // namespace

std::int64_t ipRateLimiter::creditAt(const bucket& b, base::Time now, std::int64_t cap) {
  // A clock that steps back neither gives nor takes tokens; the bucket
  // counts on from the earlier time once it is touched.
  const std::int64_t elapsed = now < b.last ? 0 : now.Sub(b.last).count();
  // The elapsed time is compared with the room left before anything is added, so a long idle spell
  // cannot overflow the sum. With a cap of 60 s and 10 s banked, 20 s gives 30 s, while 50 s or an
  // hour gives 60 s.
  return elapsed >= cap - b.credit ? cap : b.credit + elapsed;
}

// Walks recency from its tail and passes over spent buckets, so the cost is linear in the table
// size when many are spent. It takes no lock itself: allow already holds mu.
bool ipRateLimiter::evictOne(base::Time now, std::int64_t step, std::int64_t cap) {
  for (auto it = recency.end(); it != recency.begin();) {
    --it;
    auto held = m.find(*it);
    if (creditAt(held->second, now, cap) < step) continue;
    // The map entry and the list node go together. A key left in recency without its bucket would
    // make the find above return end() on a later walk.
    m.erase(held);
    recency.erase(it);
    return true;
  }
  return false;
}

// Credit is refilled lazily from the time since the last call, so no timer runs. One request costs
// step, and a bucket holds at most burst steps.
bool ipRateLimiter::allow(std::string_view key, base::Time now) {
  const std::int64_t step = (refill > base::Duration::zero() ? refill : base::Duration(kDefaultRefill)).count();
  const std::int64_t size = burst > 0 ? burst : kDefaultBurst;
  const std::int64_t cap = step * size;

  std::lock_guard lock(mu);
  auto it = m.find(key);
  if (it == m.end()) {
    // Room is made before anything is inserted, so a refused newcomer leaves no entry behind.
    if (m.size() >= kMaxKeys && !evictOne(now, step, cap)) return false;
    // The list node must exist first, because the new bucket stores an iterator to it.
    recency.emplace_front(key);
    it = m.emplace(std::string(key), bucket{.credit = cap, .last = now, .used = recency.begin()}).first;
  } else {
    bucket& b = it->second;
    // The credit is worked out before last moves, since creditAt measures from the old last.
    b.credit = creditAt(b, now, cap);
    b.last = now;
    // splice relinks the node without copying it, so b.used stays valid. A call that is then
    // refused also counts as use.
    recency.splice(recency.begin(), recency, b.used);
  }
  bucket& b = it->second;
  // A refused call takes nothing, so asking again early does not delay the next token: after 11 s
  // of a 12 s refill the 11 s stay banked.
  if (b.credit < step) return false;
  b.credit -= step;
  return true;
}

std::string clientAddrKey(std::string_view addr) {
  auto ip = base::ParseAddr(addr);
  // IPv4-mapped addresses are kept whole because they all lie in one /64, where every IPv4 client
  // would share a single bucket.
  if (!ip || !ip->Is6() || ip->Is4In6()) return std::string(addr);
  auto net = ip->Prefix(64);
  return net ? net->String() : std::string(addr);
}

base::Time Server::limiterNow() const { return LimiterClock ? LimiterClock() : base::Time::Now(); }

void Server::EnrollTermRelay(httpd::Request& r, httpd::Response& w) {
  // The answer carries the relay's private key.
  if (PlaintextListenerFrom(r)) {
    return writeError(w, 409, "tls_required", "中转注册必须走 https(TLS)端点;明文连接上不签发私钥");
  }
  const std::string addr = clientIP(r);
  // The limiter runs after the TLS check and before the body is read, so a plain-text refusal
  // costs no token but a malformed body does. Only the bucket key is shortened to a /64; the
  // service gets the full address.
  if (!devtermEnroll.allow(clientAddrKey(addr), limiterNow())) {
    return writeError(w, 429, "devterm_rate_limited", "too many enroll attempts; retry later");
  }
  auto body = r.ReadBody(kRelayBodyLimit);
  protocol::TermRelayEnrollRequest req;
  if (!body || !base::json::Decode(*body, &req)) return writeError(w, 400, "bad_json", "invalid JSON body");

  auto res = TermRelays->EnrollRelay(r.ctx(), addr, req.Token, req.WGPublicKey, req.StaticEndpoint,
                                     req.HomeRegionID);
  // An error made up only of side effects passes here as success, so the committed enrolment is
  // still answered with its certificate.
  if (auto st = logSideEffects("term-relay-enroll", res.Err); !st) return writeSvcError(w, st.error());
  writeJSON(w, 200, res.Response);
}

void Server::RenewTermRelayCert(httpd::Request& r, httpd::Response& w) {
  auto cert = TermRelays->RenewRelayCert(r.ctx(), RelayIDFrom(r));
  if (!cert) return writeSvcError(w, cert.error());
  protocol::RenewCertResponse out;
  out.ClientCert = protocol::ClientCertBundle{.CertPEM = std::move(cert->CertPEM),
                                              .KeyPEM = std::move(cert->KeyPEM),
                                              .CAPEM = std::move(cert->CAPEM),
                                              .NotAfter = cert->NotAfter};
  writeJSON(w, 200, out);
}

void Server::answerRelayPeers(httpd::Response& w, const std::string& relayID, std::uint64_t version) {
  // Built under a fresh context: the request's deadline may have passed.
  auto list = TermRelays->RelayPeers(base::Context::Background(), relayID);
  if (!list) return writeSvcError(w, list.error());
  // The poll's version replaces whatever the service put there, so the relay can send it back as
  // "since".
  list->Version = std::to_string(version);
  writeJSON(w, 200, *list);
}

void Server::ListTermRelayPeers(httpd::Request& r, httpd::Response& w) {
  const std::string relayID = RelayIDFrom(r);
  const std::uint64_t since = parseSince(r.Query("since"));
  const auto deadline = r.ctx().Deadline().value_or(
      base::Context::Clock::now() + std::chrono::duration_cast<base::Context::Clock::duration>(kPeerPollWait));

  // With no notifier there is nothing to wait on, so the list is answered at once as version 0
  // whatever "since" says.
  if (!Topology) return answerRelayPeers(w, relayID, 0);
  answerLongPoll(*LongPolls, *Topology, topology::DevtermRelayKey(relayID), since, deadline, r, w,
                 [this, relayID](httpd::Response& out, std::uint64_t v) { answerRelayPeers(out, relayID, v); });
}

void Server::TermRelayHostPlan(httpd::Request& r, httpd::Response& w) {
  const std::string deviceID = DeviceIDFrom(r);
  if (deviceID.empty() || AccountIDFrom(r).empty()) {
    return writeError(w, 401, "cert_required", "term-relay-host requires a verified device client certificate");
  }
  if (r.PathValue("deviceId") != deviceID) {
    return writeError(w, 403, "forbidden", "client certificate does not belong to the device in the path");
  }
  // The bucket belongs to the verified device, and the path was compared with it first, so naming
  // another device in the path cannot spend that device's tokens.
  if (!devtermRelayHost.allow(deviceID, limiterNow())) {
    return writeError(w, 429, "devterm_rate_limited", "too many term-relay-host requests; retry later");
  }
  auto body = r.ReadBody(kRelayBodyLimit);
  base::json::RawValue report;
  bool ok = body && base::json::DecodeValue(*body, [&](const base::json::Val& v) -> base::Result<void> {
              if (!v.IsObject() && !v.IsNull()) return base::Fail(v.Fail("not an object"));
              // The raw text is copied out rather than re-encoded, so the service sees the
              // report's members exactly as sent, unknown ones included.
              report.Bytes = std::string(v.Raw());
              return {};
            });
  if (!ok) return writeError(w, 400, "bad_json", "invalid JSON body");

  auto plan = TermRelayHosts->RelayHostPlan(r.ctx(), deviceID, clientIP(r), report);
  if (!plan) return writeSvcError(w, plan.error());
  // rawAnswer only points at the plan, which lives until this function returns.
  writeJSON(w, 200, rawAnswer{&*plan});
}

void Server::bindTermRelayHandlers(HandlerBindings& b) {
  // Each service brings its own routes; without it they stay unregistered.
  if (TermRelays) {
    b.Bind("EnrollTermRelay", &Server::EnrollTermRelay);
    b.Bind("RenewTermRelayCert", &Server::RenewTermRelayCert);
    b.Bind("ListTermRelayPeers", &Server::ListTermRelayPeers);
  }
  bindTermRelayHostHandler(b);
}

void Server::bindTermRelayHostHandler(HandlerBindings& b) {
  if (TermRelayHosts) b.Bind("TermRelayHostPlan", &Server::TermRelayHostPlan);
}

}  // namespace coordapi
