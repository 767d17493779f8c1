// The long-poll peer list, the relay-region list and the dial-override
// admin routes, driven over HTTP on loopback against a real database file.
#include "internal/coordapi/peers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/coordapi/derp.h"
#include "internal/coordapi/longpoll.h"
#include "internal/coordapi/apilisteners_test.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/httpd/server.h"
#include "internal/httpd/testcerts.h"
#include "internal/httpd/testclient.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"
#include "internal/token/issuer.h"
#include "internal/topology/notifier.h"

namespace coordapi {
namespace {

using httpd::testing::Cert;
using httpd::testing::Client;
using httpd::testing::ClientCtx;
using httpd::testing::MakeCert;
using httpd::testing::WireResponse;
using Clock = std::chrono::steady_clock;

std::vector<std::string> peerIDs(const nlohmann::json& body) {
  std::vector<std::string> out;
  if (!body.contains("peers") || !body["peers"].is_array()) return out;
  for (const auto& p : body["peers"]) out.push_back(p.value("id", ""));
  return out;
}

class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = store::testing::OpenMigratedCopy(dir_);
    ASSERT_NE(st_, nullptr);
    owner_ = account("owner@example.com");
    a_ = account("a@example.com");
    b_ = account("b@example.com");
    device("d1", a_);
    device("d2", a_);
    device("hub", b_);
    device("b-fresh", b_);
    device("b-stale", b_);
    const auto now = base::Time::Now();
    store::testing::Script(
        *st_, "UPDATE devices SET is_management_server = 1 WHERE id = 'hub';"
              "UPDATE devices SET last_seen_at = '" + now.Add(-std::chrono::seconds(10)).FormatRFC3339Nano() +
                  "' WHERE id = 'b-fresh';"
                  "UPDATE devices SET last_seen_at = '" + now.Add(-std::chrono::seconds(600)).FormatRFC3339Nano() +
                  "' WHERE id = 'b-stale';");

    tokens_ = std::shared_ptr<token::Issuer>(
        token::Issuer::NewIssuerWithSecrets({"0123456789abcdef0123456789abcdef"}, std::chrono::hours(1)));
    topo_ = std::make_shared<topology::Notifier>();
    srv_ = NewServer(st_, tokens_, topo_, nullptr);
    srv_->Writable = true;
    srv_->AdminEmail = "owner@example.com";
    srv_->PeerPollWait = std::chrono::milliseconds(600);
    srv_->DerpRegions = {
        protocol::DerpRegion{.RegionID = "r1", .RegionName = "one", .Hostname = "relay1.example.com", .Port = 443,
                             .TLS = true},
        protocol::DerpRegion{.RegionID = "r2", .RegionName = "two", .Hostname = "relay2.example.com", .Port = 443,
                             .TLS = true, .DialHost = "198.51.100.2", .DialPort = 8443},
    };
    srv_->DefaultCoordServers = {"https://coord.example.com"};
    httpd::Handler api = srv_->Routes();

    ca_ = MakeCert({.cn = "coord CA", .o = {"velta"}, .serial = 1, .is_ca = true});
    hubCert_ = MakeCert({.cn = "hub", .o = {b_}, .serial = 0x20}, &ca_);
    auto ln = testing::listenAPI(http_, api, ca_);
    ASSERT_TRUE(ln.has_value()) << ln.error().Text();
    plain_ = ln->plain;
    tls_ = ln->tls;
  }

  std::string account(const std::string& email) {
    auto id = st_->CreateAccount(ctx_, email, "x", false);
    EXPECT_TRUE(id.has_value());
    return id ? *id : std::string();
  }

  void device(const std::string& id, const std::string& acct) {
    protocol::Device d;
    d.ID = id;
    d.AccountID = acct;
    d.Hostname = id;
    d.PublicKey = "pk-" + id;
    d.VirtualIP = "10.168.0." + std::to_string(++n_);
    d.CreatedAt = base::Time::Unix(1'700'000'000 + n_);
    ASSERT_TRUE(st_->CreateDevice(ctx_, d).has_value());
  }

  std::string bearer(const std::string& account) {
    // A sign-in's token, at the account's session generation now.
    auto a = st_->GetAccountByID(ctx_, account);
    auto t = tokens_->IssueWithSrc(account, "login", {.Generation = a && *a ? (*a)->SessionGeneration : 0});
    EXPECT_TRUE(t.has_value());
    return "Authorization: Bearer " + (t ? t->Token : "") + "\r\n";
  }

  static std::string request(const std::string& method, const std::string& path, const std::string& headers,
                             const std::string& body = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + headers + "\r\n" + body;
  }

  WireResponse ask(const std::string& method, const std::string& path, const std::string& headers = "",
                   const std::string& body = "") {
    Client c;
    EXPECT_TRUE(c.Connect(plain_->Addr()));
    EXPECT_TRUE(c.Send(request(method, path, headers, body)));
    auto r = c.Read(false, 20000);
    EXPECT_TRUE(r.has_value());
    return r ? *r : WireResponse{};
  }

  // A poll on its own connection; the answer and how long it took.
  struct Timed {
    WireResponse resp;
    Clock::duration took;
  };
  std::future<Timed> pollAsync(const std::string& path, const std::string& headers) {
    return std::async(std::launch::async, [this, path, headers] {
      auto start = Clock::now();
      auto r = ask("GET", path, headers);
      return Timed{r, Clock::now() - start};
    });
  }

  static nlohmann::json body(const WireResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }
  static long ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

  // Waits until the notifier holds a parked waiter for the poll (the
  // request has reached the wait).
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

  store::testing::TempDir dir_;
  std::shared_ptr<store::sqliteStore> st_;
  base::Context ctx_ = base::Context::Background();
  std::string owner_, a_, b_;
  int n_ = 0;
  std::shared_ptr<token::Issuer> tokens_;
  std::shared_ptr<topology::Notifier> topo_;
  std::unique_ptr<Server> srv_;
  httpd::Server http_;
  std::shared_ptr<httpd::Listener> plain_, tls_;
  Cert ca_, hubCert_;
};

TEST_F(Peers, DeadlineAnswersCurrentVersionWithTheOtherDevice) {
  auto got = pollAsync("/v1/peers?since=0", bearer(a_) + "X-Device-Id: d1\r\n").get();
  EXPECT_EQ(got.resp.status, 200) << got.resp.body;
  auto b = body(got.resp);
  EXPECT_EQ(b.value("version", ""), "0");
  EXPECT_EQ(peerIDs(b), (std::vector<std::string>{"d1", "d2", "hub"}));
  EXPECT_TRUE(b.value("writable", false));
  EXPECT_FALSE(b.contains("aclApplied"));
  EXPECT_EQ(b["coordServers"], nlohmann::json::array({"https://coord.example.com"}));
  EXPECT_GE(ms(got.took), 500);
  std::printf("deadline poll answered after %ld ms\n", ms(got.took));
}

TEST_F(Peers, SinceRulesAndImmediateAnswer) {
  topo_->Bump(a_);
  topo_->Bump(a_);
  struct Case {
    std::string since;
    bool immediate;
  };
  for (const auto& c : std::vector<Case>{{"", true}, {"-3", true}, {"abc", true}, {"1", true}, {"2", false}}) {
    auto got = pollAsync("/v1/peers?since=" + c.since, bearer(a_)).get();
    EXPECT_EQ(got.resp.status, 200);
    EXPECT_EQ(body(got.resp).value("version", ""), "2") << c.since;
    EXPECT_EQ(ms(got.took) < 400, c.immediate) << "since=" << c.since << " took " << ms(got.took);
  }
  // Without a device id: every attached device of the account, no self entry.
  auto b = body(ask("GET", "/v1/peers?since=0", bearer(a_)));
  EXPECT_EQ(peerIDs(b), (std::vector<std::string>{"d1", "d2", "hub"}));
  EXPECT_EQ(ask("GET", "/v1/peers", "").status, 401);
}

TEST_F(Peers, WritesReleaseParkedPolls) {
  srv_->PeerPollWait = std::chrono::seconds(30);
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string version;
  };
  for (const auto& c : std::vector<Case>{
           {"dial-override PUT",
            [&] {
              auto r = ask("PUT", "/admin/derp-dial-override", bearer(owner_),
                           R"({"device_id":"d2","region_id":"r1","dial_host":"203.0.113.5","dial_port":443})");
              EXPECT_EQ(r.status, 204) << r.body;
            },
            "1"},
           {"new device in the account",
            [&] {
              device("d3", a_);
              topo_->Bump(a_);
            },
            "2"},
       }) {
    const auto since = std::to_string(topo_->Version(a_));
    auto poll = pollAsync("/v1/peers?since=" + since, bearer(a_) + "X-Device-Id: d1\r\n");
    settle();
    auto start = Clock::now();
    c.write();
    auto got = poll.get();
    auto released = Clock::now() - start;
    EXPECT_EQ(got.resp.status, 200) << c.name;
    EXPECT_EQ(body(got.resp).value("version", ""), c.version) << c.name;
    EXPECT_LT(ms(released), 2000) << c.name;
    std::printf("%s released the poll in %ld ms\n", c.name.c_str(), ms(released));
  }
  auto b = body(ask("GET", "/v1/peers?since=0", bearer(a_) + "X-Device-Id: d1\r\n"));
  EXPECT_EQ(peerIDs(b), (std::vector<std::string>{"d1", "d2", "d3", "hub"}));
}

// After a restart the notifier counts from 0 again, and an agent comes back
// with the version the previous process gave it. Its first poll waits out
// one deadline (a change of the new process, at a lower version, does not
// wake it), but nothing is lost: the answer is the whole current list,
// with what changed while the coordinator was down and since it came up,
// and the agent's next poll, from the answer's version, is woken at once.
TEST_F(Peers, ASinceFromBeforeARestartWaitsOneDeadlineAndMissesNoChange) {
  const std::string agent = bearer(a_) + "X-Device-Id: d1\r\n";
  device("d3", a_);  // written while no coordinator ran: nothing bumped
  auto first = pollAsync("/v1/peers?since=7", agent);
  settle();
  device("d4", a_);  // a change of the new process: version 1, below 7
  topo_->Bump(a_);
  auto got = first.get();
  ASSERT_EQ(got.resp.status, 200) << got.resp.body;
  EXPECT_GE(ms(got.took), 500);  // the deadline (600 ms here), not the bump
  auto b = body(got.resp);
  EXPECT_EQ(b.value("version", ""), "1");
  EXPECT_EQ(peerIDs(b), (std::vector<std::string>{"d1", "d2", "d3", "d4", "hub"}));

  srv_->PeerPollWait = std::chrono::seconds(30);
  auto next = pollAsync("/v1/peers?since=1", agent);
  settle();
  const auto start = Clock::now();
  device("d5", a_);
  topo_->Bump(a_);
  got = next.get();
  ASSERT_EQ(got.resp.status, 200) << got.resp.body;
  EXPECT_LT(ms(Clock::now() - start), 5000);  // woken, long before its 30 s
  b = body(got.resp);
  EXPECT_EQ(b.value("version", ""), "2");
  EXPECT_EQ(peerIDs(b), (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5", "hub"}));
}

// A poll woken by a write whose answer waits its turn on the answer line
// while the same account is bumped again: the answer is built with the
// later version and the rows of both writes, so the agent's next poll waits
// instead of collecting the second write once more.
TEST_F(Peers, BumpsWhileTheAnswerWaitsAreAnsweredByIt) {
  srv_->PeerPollWait = std::chrono::seconds(30);
  const auto since = topo_->Version(a_);
  auto poll = pollAsync(fmt::format("/v1/peers?since={}", since), bearer(a_) + "X-Device-Id: d1\r\n");
  settle();
  {
    // No answer is begun while the line's bytes are spent.
    auto hold = srv_->LongPolls->Line().Charge(answerLine::kBytesInFlight);
    device("d3", a_);
    topo_->Bump(a_);
    device("d4", a_);
    topo_->Bump(a_);
  }
  auto got = poll.get();
  ASSERT_EQ(got.resp.status, 200) << got.resp.body;
  auto b = body(got.resp);
  EXPECT_EQ(b.value("version", ""), std::to_string(since + 2));
  EXPECT_EQ(peerIDs(b), (std::vector<std::string>{"d1", "d2", "d3", "d4", "hub"}));
}

TEST_F(Peers, HubSeesRecentFleetAndWaitsOnHubKey) {
  ClientCtx cc(&hubCert_);
  auto askTLS = [&](const std::string& path) {
    Client c;
    EXPECT_TRUE(c.Connect(tls_->Addr()));
    EXPECT_TRUE(c.StartTLS(cc.ctx));
    EXPECT_TRUE(c.Send(request("GET", path, "")));
    auto r = c.Read(false, 20000);
    EXPECT_TRUE(r.has_value());
    return r ? *r : WireResponse{};
  };
  topo_->Bump(topology::MgmtHubWakeKey);
  auto r = askTLS("/v1/peers?since=0");
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = body(r);
  EXPECT_EQ(b.value("version", ""), "1");
  // Own account first (self, then the others), then the other accounts'
  // devices seen within 120 s (or never): d1 and d2 were never seen.
  EXPECT_EQ(peerIDs(b), (std::vector<std::string>{"hub", "b-fresh", "b-stale", "d1", "d2"}));

  // An account bump does not wake the hub; the hub key does.
  srv_->PeerPollWait = std::chrono::seconds(30);
  auto poll = std::async(std::launch::async, [&] { return askTLS("/v1/peers?since=1"); });
  settle();
  topo_->Bump(b_);
  EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  topo_->Bump(topology::MgmtHubWakeKey);
  auto woke = poll.get();
  EXPECT_EQ(body(woke).value("version", ""), "2");

  // The same device named only in X-Device-Id is not a hub: it waits on
  // its account key and sees no fleet.
  auto plainHub = body(ask("GET", "/v1/peers?since=0", bearer(b_) + "X-Device-Id: hub\r\n"));
  EXPECT_EQ(plainHub.value("version", ""), "1");
  EXPECT_EQ(peerIDs(plainHub), (std::vector<std::string>{"hub", "b-fresh", "b-stale"}));
}

// A device's token polls as its own device: an X-Device-Id naming a
// sibling is not looked at, so the reports land on the caller's row.
TEST_F(Peers, ADeviceTokenPollsAsItsOwnDevice) {
  topo_->Bump(a_);
  const std::string d2 = "Authorization: Bearer " + tokens_->IssueWithSrc(a_, "", {.DeviceID = "d2"})->Token + "\r\n";
  auto r = ask("GET", "/v1/peers?since=0&vip=10.168.0.78", d2 + "X-Device-Id: d1\r\nX-Agent-Session: abcDEF099\r\n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(st_->GetDevice(ctx_, "d2")->AgentSessionID, "abcDEF099");
  EXPECT_EQ(st_->GetDevice(ctx_, "d2")->AppliedVIP, "10.168.0.78");
  EXPECT_EQ(st_->GetDevice(ctx_, "d1")->AgentSessionID, "");
  EXPECT_NE(st_->GetDevice(ctx_, "d1")->AppliedVIP, "10.168.0.78");
}

TEST_F(Peers, ReportsAreStoredOnceAndWakeOnChange) {
  topo_->Bump(a_);
  const std::string h = bearer(a_) + "X-Device-Id: d1\r\nX-Agent-Session: abcDEF012\r\n";
  auto r = ask("GET", "/v1/peers?since=0&vip=10.168.0.77&dialaddr=r1=203.0.113.1:443,bogus,r9=1.2.3.4:1&home=r2&failover=1",
               h);
  ASSERT_EQ(r.status, 200) << r.body;
  auto dev = st_->GetDevice(ctx_, "d1");
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->AgentSessionID, "abcDEF012");
  EXPECT_EQ(dev->AppliedVIP, "10.168.0.77");
  EXPECT_TRUE(dev->LastSeenAt.has_value());
  EXPECT_EQ(dev->HomeRegionID, "r2");
  EXPECT_TRUE(dev->FailoverCapable);
  EXPECT_EQ(*st_->GetDeviceDialActual(ctx_, "d1"), (std::map<std::string, std::string>{{"r1", "203.0.113.1:443"}}));
  // A changed dial report and fail-over report each bump the account and
  // the hub key.
  EXPECT_EQ(topo_->Version(a_), 3u);
  EXPECT_EQ(topo_->Version(topology::MgmtHubWakeKey), 2u);

  // The same reports again write nothing and wake nobody; the same
  // session id is not written again, another one is.
  store::testing::Script(*st_, "CREATE TABLE session_writes (n INTEGER); CREATE TRIGGER count_session_writes AFTER "
                               "UPDATE OF agent_session_id ON devices BEGIN INSERT INTO session_writes VALUES (1); END");
  ask("GET", "/v1/peers?since=0&dialaddr=r1=203.0.113.1:443&home=r2&failover=1", h);
  EXPECT_EQ(topo_->Version(a_), 3u);
  EXPECT_EQ(store::testing::Sql(*st_, "SELECT COUNT(*) FROM session_writes")[0].Int(0), 0);
  ask("GET", "/v1/peers?since=0", bearer(a_) + "X-Device-Id: d1\r\nX-Agent-Session: abcDEF013\r\n");
  EXPECT_EQ(store::testing::Sql(*st_, "SELECT COUNT(*) FROM session_writes")[0].Int(0), 1);
  ask("GET", "/v1/peers?since=0", h);
  EXPECT_EQ(st_->GetDevice(ctx_, "d1")->AgentSessionID, "abcDEF012");
  // "home" naming an unknown region and failover=true clear both.
  ask("GET", "/v1/peers?since=0&home=nowhere&failover=true", h);
  EXPECT_EQ(topo_->Version(a_), 4u);
  dev = st_->GetDevice(ctx_, "d1");
  EXPECT_EQ(dev->HomeRegionID, "");
  EXPECT_FALSE(dev->FailoverCapable);

  // An invalid session id is ignored.
  ask("GET", "/v1/peers?since=0", bearer(a_) + "X-Device-Id: d1\r\nX-Agent-Session: " + std::string(65, 'a') + "\r\n");
  EXPECT_EQ(st_->GetDevice(ctx_, "d1")->AgentSessionID, "abcDEF012");
}

TEST_F(Peers, PendingDiagDeliveredOnWritableBoxOnly) {
  topo_->Bump(a_);
  store::DiagRequestRow q;
  q.ID = "diag-1";
  q.AccountID = a_;
  q.DeviceID = "d1";
  q.Action = "ping";
  q.Params = R"({"target":"10.168.0.2"})";
  q.Status = "pending";
  q.CreatedAt = base::Time::Now();
  q.ExpiresAt = base::Time::Now().Add(std::chrono::minutes(5));
  ASSERT_TRUE(st_->EnqueueDiagRequest(ctx_, q).has_value());

  srv_->Writable = false;
  auto ro = body(ask("GET", "/v1/peers?since=0", bearer(a_) + "X-Device-Id: d1\r\n"));
  EXPECT_FALSE(ro.value("writable", true));
  ASSERT_EQ(ro["pendingDiag"].size(), 1u);
  EXPECT_EQ(ro["pendingDiag"][0]["params"]["target"], "10.168.0.2");
  EXPECT_FALSE(st_->GetDiagRequest(ctx_, a_, "diag-1")->DeliveredAt.has_value());
  EXPECT_FALSE(st_->GetDevice(ctx_, "d1")->LastSeenAt.has_value());

  srv_->Writable = true;
  auto rw = body(ask("GET", "/v1/peers?since=0", bearer(a_) + "X-Device-Id: d1\r\n"));
  EXPECT_EQ(rw["pendingDiag"][0].value("id", ""), "diag-1");
  EXPECT_TRUE(st_->GetDiagRequest(ctx_, a_, "diag-1")->DeliveredAt.has_value());

  // Another account's device id: no self entry, no diagnostics.
  auto foreign = body(ask("GET", "/v1/peers?since=0", bearer(b_) + "X-Device-Id: d1\r\n"));
  EXPECT_FALSE(foreign.contains("pendingDiag"));
  EXPECT_EQ(peerIDs(foreign).front(), "hub");
}

TEST_F(Peers, ClientThatLeavesEndsItsWaitAndNoAnswerIsBuilt) {
  srv_->PeerPollWait = std::chrono::seconds(30);
  store::DiagRequestRow q;
  q.ID = "diag-gone";
  q.AccountID = a_;
  q.DeviceID = "d2";
  q.Action = "ping";
  q.Status = "pending";
  q.CreatedAt = base::Time::Now();
  q.ExpiresAt = base::Time::Now().Add(std::chrono::minutes(5));
  ASSERT_TRUE(st_->EnqueueDiagRequest(ctx_, q).has_value());
  struct Case {
    std::string name, query;
    bool dialStored;  // a changed report is still recorded, and wakes the account
  };
  for (const auto& c : std::vector<Case>{
           {"no report", "", false},
           {"changed dial addresses", "&dialaddr=r1=203.0.113.5:41641", true},
       }) {
    const auto version = topo_->Version(a_);
    {
      Client cl;
      ASSERT_TRUE(cl.Connect(plain_->Addr()));
      ASSERT_TRUE(cl.Send(request("GET", fmt::format("/v1/peers?since={}{}", version, c.query),
                                  bearer(a_) + "X-Device-Id: d2\r\n")));
      // The poll parks once its request is read; on a loaded box that can take a while.
      auto parked = Clock::now() + std::chrono::seconds(10);
      while (Metrics().ListPeersInflight.Value() < 1 && Clock::now() < parked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(Metrics().ListPeersInflight.Value(), 1) << c.name;
      // Gone for good: a client that only half-closes is answered when due.
      cl.Reset();
    }
    // The wait ends at once, not after its 30 s.
    auto patience = Clock::now() + std::chrono::seconds(10);
    while (Metrics().ListPeersInflight.Value() > 0 && Clock::now() < patience) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(Metrics().ListPeersInflight.Value(), 0) << c.name;
    // Nothing was built for nobody: no diagnostics marked delivered, no
    // last-seen stamp (the agent's next poll brings it).
    EXPECT_FALSE(st_->GetDiagRequest(ctx_, a_, "diag-gone")->DeliveredAt.has_value()) << c.name;
    EXPECT_FALSE(st_->GetDevice(ctx_, "d2")->LastSeenAt.has_value()) << c.name;
    auto dial = st_->GetDeviceDialActual(ctx_, "d2");
    ASSERT_TRUE(dial.has_value());
    EXPECT_EQ(dial->count("r1") == 1, c.dialStored) << c.name;
    EXPECT_EQ(topo_->Version(a_) > version, c.dialStored) << c.name;
  }
}

TEST_F(Peers, DerpRegionsWithOverrides) {
  ASSERT_TRUE(st_->SetDerpDialOverride(ctx_, "d1", "r1", "192.0.2.10", 3478, "owner@example.com").has_value());
  auto plain = body(ask("GET", "/v1/derp/regions"));
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].value("dialHost", ""), "");
  auto withDev = body(ask("GET", "/v1/derp/regions", "X-Device-Id: d1\r\n"));
  EXPECT_EQ(withDev[0].value("dialHost", ""), "192.0.2.10");
  EXPECT_EQ(withDev[0].value("dialPort", 0), 3478);
  EXPECT_EQ(withDev[1].value("dialHost", ""), "198.51.100.2");
  EXPECT_EQ(body(ask("GET", "/v1/derp/regions", "X-Device-Id: d2\r\n")), plain);
  srv_->DerpRegions.clear();
  EXPECT_EQ(ask("GET", "/v1/derp/regions").body, "[]\n");
}

TEST(DialAddrReport, ParsesServedRegionsOnly) {
  std::vector<protocol::DerpRegion> regions{{.RegionID = "r1"}, {.RegionID = "r2"}};
  using M = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    std::optional<M> want;
  };
  for (const auto& c : std::vector<Case>{
           {"", std::nullopt},
           {"r1=1.2.3.4:443", M{{"r1", "1.2.3.4:443"}}},
           {"r1=1.2.3.4:443,r1=5.6.7.8:80", M{{"r1", "5.6.7.8:80"}}},
           {"r1=[2001:db8::1]:443,r2=host.example:1", M{{"r1", "[2001:db8::1]:443"}, {"r2", "host.example:1"}}},
           {"noequals,r9=1.2.3.4:1,r2=1.2.3.4", std::nullopt},
           {" r1=1.2.3.4:443", std::nullopt},
       }) {
    EXPECT_EQ(parseDialAddrReport(regions, c.text), c.want) << c.text;
  }
  EXPECT_TRUE(sameDialAddrReport(M{{"r1", "a:1"}}, M{{"r1", "a:1"}}));
  EXPECT_FALSE(sameDialAddrReport(M{{"r1", "a:1"}}, M{{"r1", "a:2"}}));
  EXPECT_FALSE(sameDialAddrReport(M{}, M{{"r1", "a:1"}}));
  EXPECT_EQ(parseSince("42"), 42u);
  EXPECT_EQ(parseSince("-1"), 0u);
  EXPECT_TRUE(validAgentSession(std::string(64, 'F')));
  EXPECT_FALSE(validAgentSession(std::string(65, 'a')));
  EXPECT_FALSE(validAgentSession("abcg"));
}

TEST_F(Peers, DialOverrideAdminRoutes) {
  ASSERT_TRUE(st_->GrantCapability(ctx_, a_, "device.dial_override@self").has_value());
  struct Case {
    std::string name;
    std::string who;
    std::string body;
    int status;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{
           {"bad json", a_, "{", 400, "bad_json"},
           {"missing ids", a_, R"({"device_id":"d1"})", 400, "bad_request"},
           {"unknown device", a_, R"({"device_id":"nope","region_id":"r1","dial_host":"1.2.3.4","dial_port":1})",
            404, "device_not_found"},
           {"other account at self scope", a_,
            R"({"device_id":"hub","region_id":"r1","dial_host":"1.2.3.4","dial_port":1})", 404, "device_not_found"},
           {"host name", a_, R"({"device_id":"d1","region_id":"r1","dial_host":"relay.example","dial_port":1})", 400,
            "bad_dial_host"},
           {"port 0", a_, R"({"device_id":"d1","region_id":"r1","dial_host":"1.2.3.4","dial_port":0})", 400,
            "bad_dial_port"},
           {"port 65536", a_, R"({"device_id":"d1","region_id":"r1","dial_host":"1.2.3.4","dial_port":65536})", 400,
            "bad_dial_port"},
           {"collides with r2", a_,
            R"({"device_id":"d1","region_id":"r1","dial_host":"198.51.100.2","dial_port":8443})", 400,
            "dial_addr_collision"},
           {"unknown region", a_, R"({"device_id":"d1","region_id":"r9","dial_host":"1.2.3.4","dial_port":1})", 400,
            "unknown_relay_region"},
           {"accepted", a_, R"({"device_id":"d1","region_id":"r1","dial_host":"1.2.3.4","dial_port":1})", 204, ""},
           {"same again", a_, R"({"device_id":"d1","region_id":"r1","dial_host":"1.2.3.4","dial_port":1})", 204, ""},
           {"owner on other account", owner_,
            R"({"device_id":"hub","region_id":"r2","dial_host":"1.2.3.9","dial_port":9})", 204, ""},
       }) {
    auto r = ask("PUT", "/admin/derp-dial-override", bearer(c.who), c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(body(r).value("code", ""), c.code) << c.name;
    }
  }
  // Only the device's own account was woken (twice by a's PUTs).
  EXPECT_EQ(topo_->Version(a_), 2u);
  EXPECT_EQ(topo_->Version(b_), 1u);
  EXPECT_EQ(topo_->Version(topology::MgmtHubWakeKey), 0u);

  auto mine = body(ask("GET", "/admin/derp-dial-override", bearer(a_)));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].value("DeviceID", ""), "d1");
  EXPECT_EQ(mine[0].value("DialPort", 0), 1);
  EXPECT_EQ(mine[0].value("UpdatedByAdminEmail", ""), "a@example.com");
  EXPECT_EQ(body(ask("GET", "/admin/derp-dial-override", bearer(owner_))).size(), 2u);

  struct Del {
    std::string name, who, path;
    int status;
    std::uint64_t aVersion;
  };
  for (const auto& c : std::vector<Del>{
           {"missing row is fine", a_, "/admin/derp-dial-override/d1/r2", 204, 3},
           {"unknown device at self scope", a_, "/admin/derp-dial-override/nope/r1", 404, 3},
           {"unknown device for the owner", owner_, "/admin/derp-dial-override/nope/r1", 204, 3},
           {"delete", a_, "/admin/derp-dial-override/d1/r1", 204, 4},
       }) {
    auto r = ask("DELETE", c.path, bearer(c.who));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(topo_->Version(a_), c.aVersion) << c.name;
  }
  EXPECT_EQ(body(ask("GET", "/admin/derp-dial-override", bearer(a_))).size(), 0u);
}

}  // namespace
}  // namespace coordapi
