// The relay rate limiter, and the terminal-relay and relay-host routes over
// HTTP on loopback with a fake relay service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "internal/coordapi/agentapi_fixture_test.h"
#include "internal/coordapi/termrelay.h"
#include "internal/coordsvc/core/errors.h"

namespace coordapi {
namespace {

using namespace std::chrono_literals;
using testing::AgentAPI;
using testing::Cert;
using testing::MakeCert;
using testing::WireResponse;

// The limiter takes its time as an argument, so the tests count from this fixed instant and need
// no sleeping.
const base::Time kT0 = base::Time::Unix(1'800'000'000);

// The steps of a case run in order on one limiter, each asking for a key at an offset from kT0, so
// every expectation depends on the credit the earlier steps left.
TEST(IPRateLimiter, BurstThenOnePerRefill) {
  struct Step {
    base::Duration at;
    std::string key;
    bool want;
  };
  struct Case {
    std::string name;
    base::Duration refill;
    int burst;
    std::vector<Step> steps;
  };
  auto burstOf = [](int n, base::Duration at, const std::string& key) {
    return std::vector<Step>(static_cast<std::size_t>(n), Step{at, key, true});
  };
  auto join = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In "10 s / 6" the pass at 10 s empties the bucket again, and the 20 s up to 30 s bank exactly
  // two more. In the clock case the refused call at 50 s moves the bucket's time back, so 61 s has
  // only 11 s banked and 62 s has the full 12.
  const std::vector<Case> cases = {
      {"defaults 12 s / 5", 0s, 0,
       join(burstOf(5, 0s, "a"), {{0s, "a", false}, {0s, "b", true}, {11s, "a", false}, {12s, "a", true},
                                  {12s, "a", false}, {24s, "a", true}})},
      {"negative means default", -1s, -3, join(burstOf(5, 0s, "a"), {{0s, "a", false}, {12s, "a", true}})},
      {"10 s / 6", 10s, 6,
       join(burstOf(6, 0s, "d"), {{1s, "d", false}, {10s, "d", true}, {10s, "d", false}, {30s, "d", true},
                                  {30s, "d", true}, {30s, "d", false}})},
      {"a long pause refills only to the burst", 12s, 5,
       join(join(burstOf(5, 0s, "a"), burstOf(5, 3600s, "a")), {{3600s, "a", false}})},
      {"a clock stepping back gives nothing", 12s, 5,
       join(burstOf(5, 100s, "a"), {{50s, "a", false}, {61s, "a", false}, {62s, "a", true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipRateLimiter l(c.refill, c.burst);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(l.allow(s.key, kT0.Add(s.at)), s.want) << "step " << i;
    }
  }
}

// A full table makes room by dropping the least recently used bucket that
// could still pass a request; a spent one is never dropped, so no key
// regains its budget by being pushed out, and when every bucket is spent a
// new key waits for one to refill.
TEST(IPRateLimiter, ASpentBudgetOutlivesAFloodOfOtherKeys) {
  const std::size_t full = ipRateLimiter::kMaxKeys;
  // The time stands still during the loop, so nothing refills and it ends at the first refusal,
  // after five passes with the default burst.
  auto spend = [](ipRateLimiter& l, const std::string& key, base::Time at) {
    while (l.allow(key, at)) {
    }
  };
  struct Case {
    std::string name;
    std::function<void(ipRateLimiter&)> flood;
    base::Duration later;  // when the spent key asks again
    bool spentPasses, newKeyPasses;
  };
  // In the first case each flood key keeps 48 s of credit and can be evicted, while "spent" is
  // skipped although it is the oldest. A minute on, "spent" is back at full credit, so dropping it
  // gives nothing away and it passes either as a held or as a new key.
  const std::vector<Case> cases = {
      {"5,000 keys once each", [](ipRateLimiter& l) {
         for (int i = 0; i < 5000; ++i) ASSERT_TRUE(l.allow("k" + std::to_string(i), kT0)) << i;
       }, 0s, false, true},
      {"the flood again a minute on", [](ipRateLimiter& l) {
         for (int i = 0; i < 5000; ++i) ASSERT_TRUE(l.allow("k" + std::to_string(i), kT0.Add(1s))) << i;
         for (int i = 0; i < 5000; ++i) ASSERT_TRUE(l.allow("m" + std::to_string(i), kT0.Add(60s))) << i;
       }, 60s, true, true},
      {"every held bucket spent", [&](ipRateLimiter& l) {
         // Counting from 1 adds 4095 keys, which with "spent" fill the table to exactly 4096, so
         // no bucket can be evicted and the newcomer is refused.
         for (std::size_t i = 1; i < full; ++i) spend(l, "s" + std::to_string(i), kT0);
       }, 0s, false, false},
      {"every held bucket spent, one refill on", [&](ipRateLimiter& l) {
         // After 12 s each bucket has regained one token. "spent" uses its own, and the newcomer
         // replaces the oldest of the others, which can now pass a request.
         for (std::size_t i = 1; i < full; ++i) spend(l, "s" + std::to_string(i), kT0);
       }, 12s, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipRateLimiter l;
    spend(l, "spent", kT0);
    c.flood(l);
    EXPECT_EQ(l.allow("spent", kT0.Add(c.later)), c.spentPasses);
    EXPECT_EQ(l.allow("newcomer", kT0.Add(c.later)), c.newKeyPasses);
  }
}

TEST(IPRateLimiter, AnIPv6ClientIsKeyedByItsSlash64) {
  struct Case {
    std::string addr, key;
  };
  // The first two addresses differ only in their lower 64 bits and share a key, while the third is
  // in the neighbouring /64. Mapped and unparsable input comes back unchanged.
  for (const auto& c : std::vector<Case>{{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                                         {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
                                         {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
                                         {"192.0.2.7", "192.0.2.7"},
                                         {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
                                         {"not an address", "not an address"}}) {
    EXPECT_EQ(clientAddrKey(c.addr), c.key) << c.addr;
  }
}

// The relay and relay-host services as the routes see them: they record
// their calls and answer what the test sets.
class FakeRelays final : public TermRelayService, public TermRelayHostService {
 public:
  // The answer is filled in even when enrollErr is set, so a test can tell whether the route sends
  // it along with a side-effect error or drops it for a real failure.
  EnrollRelayResult EnrollRelay(const base::Context&, std::string_view clientAddr, std::string_view joinToken,
                                std::string_view wgPublicKey, std::string_view staticEndpoint,
                                std::string_view homeRegionID) override {
    std::lock_guard l(mu);
    ++enrolls;
    enrollArgs = {std::string(clientAddr), std::string(joinToken), std::string(wgPublicKey),
                  std::string(staticEndpoint), std::string(homeRegionID)};
    EnrollRelayResult out;
    out.Response.RelayID = "relay-9";
    out.Response.VirtualIP = "10.169.0.9";
    out.Response.ClientCert.CertPEM = "cert";
    if (enrollErr) out.Err = base::Fail(*enrollErr);
    return out;
  }
  base::Result<RelayCert> RenewRelayCert(const base::Context&, std::string_view relayID) override {
    std::lock_guard l(mu);
    renewed = std::string(relayID);
    if (renewErr) return base::Fail(*renewErr);
    return RelayCert{.CertPEM = "new-cert", .KeyPEM = "new-key", .CAPEM = "ca", .NotAfter = kT0};
  }
  base::Result<protocol::TermRelayPeerList> RelayPeers(const base::Context& ctx, std::string_view relayID) override {
    std::lock_guard l(mu);
    peersFor = std::string(relayID);
    peersCtxHadDeadline = ctx.Deadline().has_value();
    protocol::TermRelayPeerList out;
    // The route must overwrite this value; the poll test would see it in the answer if it did not.
    out.Version = "ignored";
    out.Peers = std::vector<protocol::TermRelayPeer>{{.DeviceID = "a1", .PublicKey = "pk-a1"}};
    out.ConsoleOrigin = "https://console.example.com";
    return out;
  }
  base::Result<base::json::RawValue> RelayHostPlan(const base::Context&, std::string_view deviceID,
                                                   std::string_view clientAddr,
                                                   const base::json::RawValue& report) override {
    std::lock_guard l(mu);
    ++plans;
    planArgs = {std::string(deviceID), std::string(clientAddr), report.Bytes};
    if (planErr) return base::Fail(*planErr);
    // Returned as raw text so that the test can compare the answer byte for byte.
    return base::json::RawValue{R"({"generation":3,"joinToken":"dtj_x"})"};
  }

  // Guards the fields below, which the handlers write on the server's threads while the test
  // thread reads and sets them.
  std::mutex mu;
  int enrolls = 0;
  int plans = 0;
  std::vector<std::string> enrollArgs, planArgs;
  std::string renewed, peersFor;
  // Starts as true so that the test's EXPECT_FALSE holds only if RelayPeers really ran with a
  // context that has no deadline.
  bool peersCtxHadDeadline = true;
  std::optional<base::Error> enrollErr, renewErr, planErr;
};

class TermRelayAPI : public AgentAPI {
 protected:
  // The services must be set before listen, because the routes are bound when they are built and a
  // service that is absent then gets none.
  void SetUp() override {
    AgentAPI::SetUp();
    relays_ = std::make_shared<FakeRelays>();
    srv_->TermRelays = relays_;
    srv_->TermRelayHosts = relays_;
    // Handlers call this from the server's threads while a test may move the time, hence the lock.
    // The limiters' refill then depends on advance alone.
    srv_->LimiterClock = [this] {
      std::lock_guard l(clockMu_);
      return now_;
    };
    // Only relay-1 has a row, and its "5e" matches the serial 0x5e of the certificate made below.
    srv_->DevTermRelays = [](const base::Context&, std::string_view id) -> base::Result<RelayRow> {
      if (id != "relay-1") return base::Fail(store::ErrNotFound);
      return RelayRow{"active", "5e"};
    };
    relayCert_ = MakeCert({.cn = "relay-1", .ou = {"term-relay"}, .serial = 0x5e}, &caCert_);
    listen();
  }

  // Listeners over routes built with the services in place; the TLS one
  // gives every request a short deadline so parked polls end soon.
  void listen() {
    // A test that changes the installed services calls this again; the new listeners then replace
    // the old ones in the fixture.
    httpd::Handler api = srv_->Routes();
    auto ln = testing::listenAPI(http_, api, caCert_,
                        {.serverSerial = 3, .tlsHandler = [this, api](httpd::Request& r, httpd::Response& w) {
                           // The deadline is read afresh for each request, so a test can lengthen
                           // it while the listener is running.
                           r.SetContext(
                               base::Context::WithTimeout(r.ctx(), std::chrono::milliseconds(deadlineMs_.load())).first);
                           api(r, w);
                         }});
    ASSERT_TRUE(ln.has_value()) << ln.error().Text();
    plain_ = ln->plain;
    tls_ = ln->tls;
  }

  // Moves only the limiters' clock; request deadlines and parked polls still run on real time.
  void advance(base::Duration d) {
    std::lock_guard l(clockMu_);
    now_ = now_.Add(d);
  }

  // Lets each request choose the client address that the limiter and the service see, although all
  // connections come from loopback.
  static std::string from(const std::string& addr) { return "X-Forwarded-For: " + addr + "\r\n"; }

  // Sent without a client certificate, since a relay that is enrolling has none yet.
  WireResponse enroll(const std::string& addr, const std::string& body = R"({"token":"dtj_t"})") {
    return askTLS(nullptr, "POST", "/v1/term-relay/enroll", from(addr), body);
  }

  int enrolls() {
    std::lock_guard l(relays_->mu);
    return relays_->enrolls;
  }

  std::shared_ptr<FakeRelays> relays_;
  std::mutex clockMu_;
  base::Time now_ = kT0;
  std::atomic<int> deadlineMs_{300};
  Cert relayCert_;
};

// Runs on the plain AgentAPI fixture, which installs neither service. The 404 comes even without a
// certificate, so the path is unknown rather than refused.
TEST_F(AgentAPI, RelayRoutesAreAbsentWithoutTheRelayService) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/v1/term-relay/enroll"},
           {"POST", "/v1/term-relay/renew-cert"},
           {"GET", "/v1/term-relay/peers"},
           {"POST", "/v1/devices/a1/term-relay-host"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(askTLS(nullptr, method, path, "", "{}").status, 404);
  }
}

TEST_F(TermRelayAPI, TheRelayHostRouteComesOnlyWithItsOwnService) {
  // The service is removed and the routes are built again; clearing the pointer alone would leave
  // the old route bound.
  srv_->TermRelayHosts = nullptr;
  listen();
  auto a1 = deviceCert("a1", acctA_);
  EXPECT_EQ(askTLS(&a1, "POST", "/v1/devices/a1/term-relay-host", "", "{}").status, 404);
  EXPECT_EQ(enroll("192.0.2.1").status, 200);
  EXPECT_EQ(askTLS(&relayCert_, "POST", "/v1/term-relay/renew-cert").status, 200);
  EXPECT_EQ(askTLS(&relayCert_, "GET", "/v1/term-relay/peers?since=0").status, 200);
  std::lock_guard l(relays_->mu);
  EXPECT_EQ(relays_->plans, 0);
}

TEST_F(TermRelayAPI, EnrolmentNeedsTLSAndIsRateLimitedByAddress) {
  // Plain text is refused before the limiter: no token is spent.
  for (int i = 0; i < 3; ++i) {
    auto r = ask("POST", "/v1/term-relay/enroll", from("203.0.113.9"), R"({"token":"dtj_t"})");
    expectRefusal(r, 409, "tls_required", "中转注册必须走 https(TLS)端点;明文连接上不签发私钥");
  }
  // All five pass for the address refused three times above, which shows that the plain-text
  // refusals cost no token.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(enroll("203.0.113.9").status, 200) << i;
  EXPECT_EQ(enrolls(), 5);
  expectRefusal(enroll("203.0.113.9"), 429, "devterm_rate_limited", "too many enroll attempts; retry later");
  // The count stays at five, so the limited request did not reach the service.
  EXPECT_EQ(enrolls(), 5);
  EXPECT_EQ(enroll("203.0.113.10").status, 200);  // another address has its own bucket
  // One default refill brings back one token: the next request passes and the one after it is
  // refused.
  advance(12s);
  EXPECT_EQ(enroll("203.0.113.9").status, 200);
  EXPECT_EQ(enroll("203.0.113.9").status, 429);

  // A bad body spends its token too.
  for (int i = 0; i < 5; ++i) expectRefusal(enroll("198.51.100.1", "{"), 400, "bad_json", "invalid JSON body");
  // This body is valid, so the 429 can only come from the five malformed requests having emptied
  // the bucket.
  EXPECT_EQ(enroll("198.51.100.1").status, 429);
}

TEST_F(TermRelayAPI, EnrolmentBodiesAndServiceOutcomes) {
  // The unknown member is ignored instead of failing the decode, and the recorded arguments below
  // show that each known field reaches its own parameter.
  auto r = enroll("192.0.2.1", R"({"token":"dtj_abc","wgPublicKey":"wg","staticEndpoint":"192.0.2.1:51820",)"
                               R"("homeRegionID":"r1","unknown":[1]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["relayId"], "relay-9");
  EXPECT_EQ(json(r)["clientCert"]["certPem"], "cert");
  EXPECT_EQ(r.header("cache-control"), "no-store");  // it carries the relay's credentials
  {
    std::lock_guard l(relays_->mu);
    EXPECT_EQ(relays_->enrollArgs,
              (std::vector<std::string>{"192.0.2.1", "dtj_abc", "wg", "192.0.2.1:51820", "r1"}));
  }

  struct Case {
    std::string name, body;
    std::optional<base::Error> err;
    int status;
    std::string code;
  };
  // The first three bodies fail before the service is called. The oversized one is well-formed
  // JSON of 16396 bytes, so only the size limit can refuse it. The others reach the service and
  // check how its error becomes a status, with 500 for an error that has no code.
  const std::vector<Case> cases = {
      {"not an object", "[1]", std::nullopt, 400, "bad_json"},
      {"wrong type", R"({"token":5})", std::nullopt, 400, "bad_json"},
      {"over the body cap", R"({"token":")" + std::string(16384, 'x') + R"("})", std::nullopt, 400, "bad_json"},
      {"bad join token", R"({"token":"x"})", coordsvc::NewError("devterm_join_token_invalid", "join token invalid"),
       401, "devterm_join_token_invalid"},
      {"duplicate key", R"({"token":"dtj_t"})", coordsvc::NewError("duplicate", "key in use"), 409, "duplicate"},
      {"uncoded failure", R"({"token":"dtj_t"})", base::Error("disk on fire"), 500, "internal"},
      // Enrolled, but a follow-up failed: the relay still gets its answer.
      {"follow-up failed", R"({"token":"dtj_t"})",
       coordsvc::sideEffects("relay enroll", std::vector<base::Error>{base::Error("wake failed")}), 200, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock ends with this block because the fake takes the same mutex inside the request;
      // holding it across enroll would deadlock.
      std::lock_guard l(relays_->mu);
      relays_->enrollErr = c.err;
    }
    auto res = enroll("192.0.2." + std::to_string(10 + n++), c.body);  // a fresh bucket each
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 200) {
      EXPECT_EQ(json(res)["relayId"], "relay-9");
    } else {
      EXPECT_EQ(json(res)["code"], c.code);
    }
  }
}

TEST_F(TermRelayAPI, RenewAnswersTheNewBundleForTheGateRelay) {
  auto r = askTLS(&relayCert_, "POST", "/v1/term-relay/renew-cert");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as a whole string, which also fixes the member order, the RFC 3339 time and the
  // closing newline.
  EXPECT_EQ(r.body, R"({"clientCert":{"certPem":"new-cert","keyPem":"new-key","caPem":"ca","notAfter":")" +
                        kT0.FormatRFC3339() + "\"}}\n");
  EXPECT_EQ(r.header("cache-control"), "no-store");  // it carries the relay's new private key
  {
    std::lock_guard l(relays_->mu);
    // The request named no relay, so the id can only come from the client certificate.
    EXPECT_EQ(relays_->renewed, "relay-1");
    relays_->renewErr = coordsvc::NewError("standby_read_only", "read only");
  }
  expectRefusal(askTLS(&relayCert_, "POST", "/v1/term-relay/renew-cert"), 503, "standby_read_only", "read only");
}

TEST_F(TermRelayAPI, RelayPeerPollWakesOnItsKeyOrEndsAtTheDeadline) {
  const std::string key = topology::DevtermRelayKey("relay-1");
  topo_->Bump(key);  // version 1
  struct Case {
    std::string since;
    std::string version;
  };
  // Malformed or negative "since" counts as 0 (answered at once); the
  // current or a stale larger one waits out the deadline and answers the
  // unchanged version.
  for (const auto& c : std::vector<Case>{{"", "1"}, {"-1", "1"}, {"abc", "1"}, {"1", "1"}, {"7", "1"}}) {
    SCOPED_TRACE("since=" + c.since);
    auto r = askTLS(&relayCert_, "GET", "/v1/term-relay/peers?since=" + c.since);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json(r)["version"], c.version);
    EXPECT_EQ(json(r)["peers"][0]["deviceId"], "a1");
  }
  {
    std::lock_guard l(relays_->mu);
    EXPECT_EQ(relays_->peersFor, "relay-1");
    // The value is from the last poll of the loop, which waited out its 300 ms deadline; a list
    // built under that request's context could have failed.
    EXPECT_FALSE(relays_->peersCtxHadDeadline);  // built outside the request's deadline
  }

  // A bump of another relay's key does not wake it; its own key does,
  // long before the deadline.
  deadlineMs_ = 20'000;
  const auto start = std::chrono::steady_clock::now();
  // The sleep gives the poll time to park. If a bump still came first, the poll would find version
  // 2 ahead of its since=1 and answer the same. The jthread joins when the test ends.
  std::jthread bumper([&] {
    std::this_thread::sleep_for(100ms);
    topo_->Bump(topology::DevtermRelayKey("relay-2"));
    topo_->Bump(acctA_);
    std::this_thread::sleep_for(50ms);
    topo_->Bump(key);
  });
  auto r = askTLS(&relayCert_, "GET", "/v1/term-relay/peers?since=1");
  ASSERT_EQ(r.status, 200) << r.body;
  // Versions count per key: the bumps of relay-2 and the account do not raise this one. Had either
  // of them woken the poll, the answer would still carry version 1.
  EXPECT_EQ(json(r)["version"], "2");
  // Half of the 20 s deadline leaves room for a slow machine and still tells a wake-up from a poll
  // that timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(TermRelayAPI, AReadOnlyBoxServesOnlyThePeerList) {
  // Set after the listeners are up, so the routes stay bound and the gate refuses at request time
  // with 503 rather than 404.
  srv_->Writable = false;
  topo_->Bump(topology::DevtermRelayKey("relay-1"));
  // The standby gate answers before the plain-text check.
  expectRefusal(ask("POST", "/v1/term-relay/enroll", "", R"({"token":"dtj_t"})"), 503, "standby_read_only",
                "control plane in standby (read-only)");
  EXPECT_EQ(enroll("192.0.2.1").status, 503);
  EXPECT_EQ(askTLS(&relayCert_, "POST", "/v1/term-relay/renew-cert").status, 503);
  auto a1 = deviceCert("a1", acctA_);
  EXPECT_EQ(askTLS(&a1, "POST", "/v1/devices/a1/term-relay-host", "", "{}").status, 503);
  // The refusals came before the handler, so no enrolment reached the service.
  EXPECT_EQ(enrolls(), 0);
  // With the key already at version 1, since=0 is behind and the list is answered without waiting.
  auto r = askTLS(&relayCert_, "GET", "/v1/term-relay/peers?since=0");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["version"], "1");
}

TEST_F(TermRelayAPI, RelayHostPlanRefusals) {
  auto a1 = deviceCert("a1", acctA_);
  const std::string path = "/v1/devices/a1/term-relay-host";
  const std::string report = R"({"v":1,"relays":[{"id":"x"}]})";

  // A bearer token for the right account is not enough here: the route wants the device's own
  // certificate.
  auto r = askTLS(nullptr, "POST", path, bearer(acctA_), report);
  expectRefusal(r, 401, "cert_required", "term-relay-host requires a verified device client certificate");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  r = askTLS(&a1, "POST", "/v1/devices/a2/term-relay-host", "", report);
  expectRefusal(r, 403, "forbidden", "client certificate does not belong to the device in the path");
  EXPECT_EQ(r.header("cache-control"), "no-store");

  // Six is the whole burst of this route's limiter, so the 401 and the 403 above took no token
  // from a1.
  for (int i = 0; i < 6; ++i) {
    r = askTLS(&a1, "POST", path, from("198.51.100.4"), report);
    ASSERT_EQ(r.status, 200) << i << r.body;
  }
  EXPECT_EQ(r.body, "{\"generation\":3,\"joinToken\":\"dtj_x\"}\n");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  {
    std::lock_guard l(relays_->mu);
    // The report arrives as the very text that was sent, together with the forwarded client
    // address.
    EXPECT_EQ(relays_->planArgs, (std::vector<std::string>{"a1", "198.51.100.4", report}));
  }
  r = askTLS(&a1, "POST", path, "", report);
  expectRefusal(r, 429, "devterm_rate_limited", "too many term-relay-host requests; retry later");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  // The relay-host limiter refills one token every 10 s, so a single request passes and the next
  // is refused.
  advance(10s);
  EXPECT_EQ(askTLS(&a1, "POST", path, "", report).status, 200);
  EXPECT_EQ(askTLS(&a1, "POST", path, "", report).status, 429);

  // Bodies, on another device's bucket.
  auto b1 = deviceCert("b1", acctB_, 0x21);
  // The cases are an empty body, cut-off JSON and valid JSON that is no object. Each spends a
  // token, and five fit within b1's burst of six, so none turns into a 429.
  for (const std::string bad : {"", "{", "[1]", "\"text\"", R"({"v":)"}) {
    SCOPED_TRACE(bad);
    expectRefusal(askTLS(&b1, "POST", "/v1/devices/b1/term-relay-host", "", bad), 400, "bad_json",
                  "invalid JSON body");
  }
  {
    std::lock_guard l(relays_->mu);
    relays_->planErr = coordsvc::NewError("standby_read_only", "read only");
  }
  // A minute is six refills of 10 s and fills b1's bucket again, so the refusal below comes from
  // the service and not from the limiter.
  advance(60s);
  r = askTLS(&b1, "POST", "/v1/devices/b1/term-relay-host", "", "{}");
  expectRefusal(r, 503, "standby_read_only", "read only");
  EXPECT_EQ(r.header("cache-control"), "no-store");
}

}  // namespace
}  // namespace coordapi
