/*
 * Checks how the end of a terminal right is carried out: kills made locally through a
 * TerminalKiller, and kills sent over HTTP to the hosts of a registry snapshot. Most tests build a
 * sweepWorld, script the answers of its fake hosts, start a sweep and then compare the recorded
 * local kills with the requests and log lines. Local kills are compared as soon as the call
 * returns, while remote ones run in the background and have to be waited for. Failures on the
 * remote side show up in the log, not in the returned errors. The last test drives the per-host
 * queues directly, without a service.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/base/testcontext.h"
#include "internal/coordsvc/fleet/remote_kills.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/fleet/termgw_client.h"
#include "internal/coordsvc/fleet/terminal_registry.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "internal/termgwclient/fakehost_test.h"
#include "internal/token/issuer.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using termgwclient::testing::FakeHost;

using base::testing::bg;

// Stands in for the local session manager and writes down each call as "how account vip device".
// The first word tells the two kinds of kill apart: "all" for KillDeviceSessions, "account" for
// the variant limited to one account's sessions.
class recordingKiller final : public TerminalKiller {
 public:
  base::Result<void> KillDeviceSessions(const base::Context&, std::string_view account, std::string_view vip,
                                        std::string_view device) override {
    return note("all", account, vip, device);
  }
  base::Result<void> KillDeviceSessionsForAccount(const base::Context&, std::string_view account,
                                                  std::string_view vip, std::string_view device) override {
    return note("account", account, vip, device);
  }
  // Hands over the recorded kills and leaves the list empty, so a later check sees just what
  // happened after the previous take().
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(kills, {});
  }
  std::mutex mu;
  std::vector<std::string> kills;
  std::set<std::string> failFor;

 private:
  base::Result<void> note(std::string_view how, std::string_view account, std::string_view vip,
                          std::string_view device) {
    std::lock_guard lk(mu);
    kills.push_back(fmt::format("{} {} {} {}", how, account, vip, device));
    // The kill is recorded before the failure is chosen, so a failing account still appears in
    // take(). This lets a test show that one failure does not stop the kills that follow it.
    if (failFor.count(std::string(account))) return base::Fail(base::Error("tmux gone"));
    return {};
  }
};

// Returns whatever set points to at the time of the call. A test changes the hosts by storing
// another pointer, not by editing the published set, which is const.
class sweepRegistry final : public TerminalRegistry {
 public:
  std::shared_ptr<const webterm::HostSet> Snapshot(const base::Context&) override { return set; }
  std::shared_ptr<const webterm::HostSet> set;
};

// Hosts h1 (https entry), h2 (no public entry) and h3 (no public entry,
// answering slowly until released); h4 has no issuer.
struct sweepWorld {
  // Declared ahead of the store so that it is destroyed after it; members go in reverse order.
  store::testing::TempDir dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<recordingKiller> killer = std::make_shared<recordingKiller>();
  std::shared_ptr<sweepRegistry> reg = std::make_shared<sweepRegistry>();
  // The 32 repeated characters must match those passed to add() for the same host in the
  // constructor, where they become both the Host secret and the issuer's secret. The empty
  // BearerErr checked in the first sweep test depends on it.
  FakeHost h1{"h1", std::string(32, '1')};
  FakeHost h2{"h2", std::string(32, '2')};
  FakeHost h3{"h3", std::string(32, '3')};
  std::shared_ptr<Services> svc;

  // overall: the client's limit per call (0: the default 5 s).
  explicit sweepWorld(bool withKiller = true, std::chrono::milliseconds overall = {}) {
    st = store::testing::OpenMigratedCopy(dir);
    webterm::HostSet set;
    auto add = [&](const std::string& id, const std::string& url, const std::string& entry, char secret,
                   bool issuer) {
      // The host is listed whether or not it has an issuer, which is how h4 becomes a known host
      // that cannot be given a token.
      set.Hosts[id] = webterm::Host{.Name = id, .URL = url, .Secret = std::string(32, secret), .PublicEntry = entry};
      if (issuer) set.Issuers[id] = token::Issuer::NewIssuerWithSecrets({std::string(32, secret)}, 1min);
    };
    add("h1", h1.URL(), "https://h1.example.test", '1', true);
    add("h2", h2.URL(), "", '2', true);
    add("h3", h3.URL(), "", '3', true);
    // h4 shares h1's URL, so a request sent for it by mistake would arrive at h1 and break the
    // checks that count h1's calls.
    add("h4", h1.URL(), "", '4', false);
    reg->set = std::make_shared<const webterm::HostSet>(std::move(set));
    Deps d{.Store = st, .TerminalRegistry = reg};
    if (withKiller) d.Terminals = killer;
    // With 0 the dependency stays unset and the service uses its own client.
    if (overall.count() > 0)
      d.TermgwClient = std::make_shared<TermgwClient>(termgwclient::Client::NewWithOptions({}, overall, nullptr));
    svc = New(std::move(d));
  }
  // The order matters: h3 lets go of held requests first, so that no background kill sits in a
  // call until its time limit, then the service goes, and the store it uses is closed last.
  ~sweepWorld() {
    h3.ReleaseHangs();
    svc.reset();
    (void)st->Close();
  }
  void sql(const std::string& text) { store::testing::Script(*st, text); }
};

TEST(Sweep, LocalKillsOncePerAccountAndEveryHostInTheBackground) {
  sweepWorld w;
  testing::LogCapture log;
  // Has to be scripted before the sweep, because the background request may reach h3 before
  // sweep() returns.
  w.h3.Script("/api/kill-device", {.Hang = true});
  w.killer->failFor = {"g2"};
  auto errs = w.svc->sweep(bg, {"g1", "", "o", "g2", "g1"}, "o", "10.168.0.5", "dev_1");
  // Returned while h3 still holds its answer.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Text(), "sweep terminal sessions of dev_1 for grantee g2: tmux gone");
  // From the input g1, "", o, g2, g1 with owner o, the owner comes first, the empty id is skipped
  // and the second g1 is dropped, which leaves o, g1, g2. g2 is in the list although its kill
  // failed.
  EXPECT_EQ(w.killer->take(), (std::vector<std::string>{"all o 10.168.0.5 dev_1", "all g1 10.168.0.5 dev_1",
                                                         "all g2 10.168.0.5 dev_1"}));
  ASSERT_TRUE(w.h1.WaitForCalls("/api/kill-device", 1));
  ASSERT_TRUE(w.h2.WaitForCalls("/api/kill-device", 1));
  ASSERT_TRUE(w.h3.WaitForCalls("/api/kill-device", 1));
  for (FakeHost* h : {&w.h1, &w.h2, &w.h3}) {
    auto c = h->CallsTo("/api/kill-device");
    // Three accounts were killed locally, yet a host gets a single request: its body names the
    // device and no account.
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].Body, R"({"vip":"10.168.0.5","deviceID":"dev_1"})");
    EXPECT_EQ(c[0].BearerErr, "");
  }
  w.h3.ReleaseHangs();

  // Nothing at all without an address or an id.
  EXPECT_TRUE(w.svc->sweep(bg, {"g1"}, "o", "", "dev_1").empty());
  EXPECT_TRUE(w.svc->sweep(bg, {"g1"}, "o", "10.168.0.5", "").empty());
  EXPECT_TRUE(w.killer->take().empty());

  // The host without an issuer is only logged.
  bool logged = false;
  // The h4 line is written in the background, so it is polled for, up to 3000 times 10 ms, about
  // 30 seconds.
  for (int i = 0; i < 3000 && !logged; ++i) {
    for (const auto& l : log.lines()) logged |= l.ends_with("coordsvc: remote /api/kill-device host=\"h4\": no issuer\n");
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged);
}

TEST(Sweep, WithoutALocalManagerTheHostsAreStillAsked) {
  // Leaves the Terminals dependency empty. The sweep must then return no error and still reach the
  // hosts.
  sweepWorld w(false);
  EXPECT_TRUE(w.svc->sweep(bg, {}, "o", "10.168.0.5", "dev_1").empty());
  EXPECT_TRUE(w.h2.WaitForCalls("/api/kill-device", 1));
}

// Polls the captured log for a line containing text, for about 10 seconds (1000 times 10 ms). Each
// round scans the lines from the start, so a line logged before the call is found too.
bool waitForLine(testing::LogCapture& log, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    for (const auto& l : log.lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SweepShare, OwnerScopedKillsAndTheirFailures) {
  sweepWorld w;
  testing::LogCapture log;
  // Two devices of the same owner: d1 has an address, d2 has an empty one. The share below names
  // no device, so both are considered.
  w.sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@x', 'h', '2026-01-01T00:00:00Z'), "
        "('g', 'g@x', 'h', '2026-01-01T00:00:00Z');"
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
        "('d1', 'o', 'a', 'linux', 'pk1', '10.168.0.2', '2026-01-01T00:00:00Z'),"
        "('d2', 'o', 'b', 'linux', 'pk2', '', '2026-01-01T00:00:00Z');");
  // Holds the same fields as h3's answer but with spaces after the colons and the comma. The log
  // line expected for h1 shows that this text does not count as the owner-scoped ack.
  w.h1.Script("/api/kill-device-owned", {.Body = R"({"ok": true, "scope": "owner"})"});
  w.h2.Script("/api/kill-device-owned", {.Status = 404, .Body = "404 page not found"});
  w.h3.Script("/api/kill-device-owned", {.Body = R"({"ok":true,"scope":"owner"})"});
  store::CrossAccountShareRow share{
      .ID = "s1", .OwnerAccountID = "o", .GranteeAccountID = "g", .Status = "revoked", .Caps = {"share.terminal"}};
  auto errs = w.svc->sweepShare(bg, share);
  EXPECT_TRUE(errs.empty());
  EXPECT_EQ(w.killer->take(), std::vector<std::string>{"account g 10.168.0.2 d1"});
  ASSERT_TRUE(w.h3.WaitForCalls("/api/kill-device-owned", 1));
  // ownerUser is "wt_" followed by the grantee's account id, here g, so the host is asked to end
  // the grantee's sessions and not the owner's.
  EXPECT_EQ(w.h3.CallsTo("/api/kill-device-owned")[0].Body,
            R"({"vip":"10.168.0.2","deviceID":"d1","ownerUser":"wt_g"})");
  EXPECT_TRUE(waitForLine(log, R"(coordsvc: remote /api/kill-device-owned host="h1" answered 200 without the )"
                               R"(owner-scoped ack (pre-T4c termgw reverse-proxied it to ttyd; sessions on that host )"
                               R"(were NOT swept): "{\"ok\": true, \"scope\": \"owner\"}")"));
  EXPECT_TRUE(waitForLine(log, R"(coordsvc: remote /api/kill-device-owned host="h2" returned status 404 (sessions )"
                               R"(on that host were NOT swept; upgrade termgw if this is kill-device-owned))"));
  EXPECT_TRUE(waitForLine(log, "coordsvc: share sweep: device d2 has no VIP, its sessions cannot be addressed by name"));
  EXPECT_TRUE(waitForLine(log, R"(coordsvc: remote /api/kill-device-owned host="h4": no issuer)"));
}

// The end of a whole-account share: the owner's live and revoked devices
// are swept, except the one the grantee still reaches through a device
// share with the terminal right; another owner's revoked device is not.
TEST(SweepShare, WholeAccountShareCoversRevokedDevicesAndSparesOnesStillShared) {
  sweepWorld w;
  // Account o has d1, d2 and the revoked d3. The accepted share dev2 carries share.terminal, so d2
  // is spared; dev1 is accepted too but carries only share.exit_node, so d1 is still swept. That
  // leaves d1 and d3. d4 is revoked as well but belongs to o2.
  w.sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@x', 'h', '2026-01-01T00:00:00Z'), "
        "('o2', 'o2@x', 'h', '2026-01-01T00:00:00Z'), ('g', 'g@x', 'h', '2026-01-01T00:00:00Z');"
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
        "('d1', 'o', 'a', 'linux', 'pk1', '10.168.0.2', '2026-01-01T00:00:00Z'),"
        "('d2', 'o', 'b', 'linux', 'pk2', '10.168.0.3', '2026-01-01T00:00:00Z'),"
        "('d3', 'o', 'c', 'linux', 'pk3', '10.168.0.4', '2026-01-01T00:00:00Z'),"
        "('d4', 'o2', 'd', 'linux', 'pk4', '10.168.0.9', '2026-01-01T00:00:00Z');"
        "UPDATE devices SET revoked_at = '2026-02-01T00:00:00Z' WHERE id IN ('d3', 'd4');"
        "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
        "created_at, updated_at, caps) VALUES "
        "('whole', 'o', 'g', NULL, 'revoked', 't', 't', '[\"share.terminal\"]'),"
        "('dev2', 'o', 'g', 'd2', 'accepted', 't', 't', '[\"share.exit_node\",\"share.terminal\"]'),"
        "('dev1', 'o', 'g', 'd1', 'accepted', 't', 't', '[\"share.exit_node\"]');");
  w.h3.Script("/api/kill-device-owned", {.Body = R"({"ok":true,"scope":"owner"})"});
  auto errs = w.svc->sweepShare(bg, {.ID = "whole", .OwnerAccountID = "o", .GranteeAccountID = "g",
                                     .Status = "revoked", .Caps = {"share.terminal"}});
  EXPECT_TRUE(errs.empty());
  EXPECT_EQ(w.killer->take(),
            (std::vector<std::string>{"account g 10.168.0.2 d1", "account g 10.168.0.4 d3"}));
  ASSERT_TRUE(w.h3.WaitForCalls("/api/kill-device-owned", 2));
  std::vector<std::string> bodies;
  for (const auto& c : w.h3.CallsTo("/api/kill-device-owned")) bodies.push_back(c.Body);
  // Sorted so that the check does not depend on the order in which the two requests arrived.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"vip":"10.168.0.2","deviceID":"d1","ownerUser":"wt_g"})",
                                              R"({"vip":"10.168.0.4","deviceID":"d3","ownerUser":"wt_g"})"}));

  // A local kill that fails is returned with the device and grantee.
  w.killer->failFor = {"g"};
  // OwnerDeviceID narrows this sweep to d1, so exactly one error comes back even though every kill
  // for g now fails.
  errs = w.svc->sweepShare(bg, {.ID = "dev1", .OwnerAccountID = "o", .GranteeAccountID = "g", .OwnerDeviceID = "d1"});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Text(), "sweep share sessions of d1 for grantee g: tmux gone");
}

TEST(SweepShare, UnreachableHostIsLogged) {
  sweepWorld w;
  testing::LogCapture log;
  // The published set is const, so a copy is changed and then put in its place. h1 keeps its
  // issuer and the sweep gets as far as the connection, which fails because nothing is expected to
  // listen on that port.
  auto set = std::make_shared<webterm::HostSet>(*w.reg->set);
  set->Hosts["h1"].URL = "http://127.0.0.1:1";
  w.reg->set = set;
  w.sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@x', 'h', '2026-01-01T00:00:00Z');"
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
        "('d1', 'o', 'a', 'linux', 'pk1', '10.168.0.2', '2026-01-01T00:00:00Z');");
  (void)w.svc->sweepShare(bg, {.ID = "s1", .OwnerAccountID = "o", .GranteeAccountID = "g", .OwnerDeviceID = "d1"});
  EXPECT_TRUE(waitForLine(log, R"(coordsvc: remote /api/kill-device-owned host="h1" failed: termgw: POST )"
                               R"(/api/kill-device-owned to host "h1" failed: )"));
}


// A capability write that takes "terminal.use" from a member ends the
// member's sessions on its own and its shared-in devices, here and on
// every host, owner-scoped; one that leaves it, or the right at scope all,
// kills nothing.
TEST(SweepAccount, ACapabilityRevokeEndsTheMembersSessionsEverywhere) {
  // One capability write and its expected effect. g holds terminal.use@self before each write, so
  // kills tells whether after still gives the right in some scope.
  struct Case {
    std::string name;
    std::vector<std::string> after;  // the member's whole capability list
    bool kills;
  };
  for (const auto& c : std::vector<Case>{
           {"terminal.use revoked", {"device.view@self"}, true},
           {"every capability revoked", {}, true},
           {"terminal.use kept", {"terminal.use@self"}, false},
           {"terminal.use at scope all instead", {"terminal.use@all"}, false},
       }) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so the recorded kills and host calls start empty.
    sweepWorld w;
    // dg is the member's own device and d1 is shared to it with the terminal right. d2 belongs to
    // the same owner but is not shared, so it must not appear among the kills.
    w.sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@x', 'h', '2026-01-01T00:00:00Z'), "
          "('g', 'g@x', 'h', '2026-01-01T00:00:00Z');"
          "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
          "('d1', 'o', 'a', 'linux', 'pk1', '10.168.0.2', '2026-01-01T00:00:00Z'), ('d2', 'o', 'b', 'linux', 'pk2', '10.168.0.3', '2026-01-01T00:00:00Z'),"
          "('dg', 'g', 'c', 'linux', 'pk3', '10.168.0.7', '2026-01-01T00:00:00Z');"
          "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
          "created_at, updated_at, caps) VALUES ('s1', 'o', 'g', 'd1', 'accepted', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '[\"share.terminal\"]');");
    ASSERT_TRUE(w.st->GrantCapability(bg, "g", "terminal.use@self"));
    // The pool holds every capability that the cases assign.
    ASSERT_TRUE(w.st->SetSetting(bg, "member_capability_pool",
                                 R"(["device.view@self","terminal.use@self","terminal.use@all"])", base::Time::Now()));
    for (FakeHost* h : {&w.h1, &w.h2, &w.h3})
      h->Script("/api/kill-device-owned", {.Body = R"({"ok":true,"scope":"owner"})"});
    const rbac::Subject owner{.AccountID = "o", .IsOwner = true, .Caps = {}};
    auto r = w.svc->Accounts.SetCapabilities(bg, owner, "g", c.after);
    ASSERT_TRUE(r) << r.error().Text();
    if (!c.kills) {
      // A device sweep queued after it reaches each host behind any kill
      // the write would have sent.
      EXPECT_TRUE(w.svc->sweep(bg, {}, "o", "10.168.0.9", "marker").empty());
      EXPECT_EQ(w.killer->take(), std::vector<std::string>{"all o 10.168.0.9 marker"});
      for (FakeHost* h : {&w.h1, &w.h2, &w.h3}) {
        ASSERT_TRUE(h->WaitForCalls("/api/kill-device", 1));
        EXPECT_TRUE(h->CallsTo("/api/kill-device-owned").empty());
      }
      continue;
    }
    // The member's own device comes first, then the shared-in one. Both are "account" kills for g,
    // so o's own sessions on d1 are not named.
    EXPECT_EQ(w.killer->take(),
              (std::vector<std::string>{"account g 10.168.0.7 dg", "account g 10.168.0.2 d1"}));
    for (FakeHost* h : {&w.h1, &w.h2, &w.h3}) {
      ASSERT_TRUE(h->WaitForCalls("/api/kill-device-owned", 2));
      std::vector<std::string> bodies;
      for (const auto& call : h->CallsTo("/api/kill-device-owned")) bodies.push_back(call.Body);
      std::sort(bodies.begin(), bodies.end());
      EXPECT_EQ(bodies, (std::vector<std::string>{R"({"vip":"10.168.0.2","deviceID":"d1","ownerUser":"wt_g"})",
                                                  R"({"vip":"10.168.0.7","deviceID":"dg","ownerUser":"wt_g"})"}));
    }
  }
}

// A host that does not answer holds only its own kills: every later
// sweep's kills reach the other hosts at once.
TEST(Sweep, AStalledHostHoldsOnlyItsOwnKills) {
  // With the default limit of 5 s the held call could time out and let h3's next kill through
  // before its calls are counted.
  sweepWorld w(true, 2min);  // the stalled call lasts until it is released
  w.h3.Script("/api/kill-device", {.Hang = true});
  (void)w.svc->sweep(bg, {}, "o", "10.168.0.5", "dev_1");
  ASSERT_TRUE(w.h3.WaitForCalls("/api/kill-device", 1));
  // All 8 have to fit in the queue for h3: a dropped one would keep the last wait from reaching 9
  // calls.
  constexpr std::size_t more = 8;
  for (std::size_t i = 0; i < more; ++i) (void)w.svc->sweep(bg, {}, "o", "10.168.0.5", "dev_1");
  EXPECT_TRUE(w.h1.WaitForCalls("/api/kill-device", more + 1));
  EXPECT_TRUE(w.h2.WaitForCalls("/api/kill-device", more + 1));
  // Counted after h1 and h2 have received all 9, so the other 8 for h3 are still waiting behind
  // the held one.
  EXPECT_EQ(w.h3.CallsTo("/api/kill-device").size(), 1u);

  // Released, the host gets the kills that waited for it.
  w.h3.Script("/api/kill-device", {});
  w.h3.ReleaseHangs();
  EXPECT_TRUE(w.h3.WaitForCalls("/api/kill-device", more + 1));
}

// A host's queue holds a bounded number of kills: one more is dropped with
// a log line, and what still waits at the end is dropped and counted.
TEST(RemoteKills, AFullQueueDropsAndSaysSo) {
  testing::LogCapture log;
  // These live outside the block below because the queued jobs hold references to them and may run
  // until the queues are destroyed.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> ran;
  // Takes mu itself, so a job must call it before locking mu, as the stalled job does.
  auto note = [&](std::string what) {
    std::lock_guard lk(mu);
    ran.push_back(std::move(what));
    cv.notify_all();
  };
  auto waitFor = [&](std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return ran.size() >= n; });
  };
  {
    RemoteKillQueues q(2);
    ASSERT_TRUE(q.Post("h3", "kill-device", [&] {
      note("h3 stalled");
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }));
    // The first job must be running, not waiting, before the next posts. Then "h3 a" and "h3 b"
    // fill the two places and the third post is refused.
    ASSERT_TRUE(waitFor(1));
    EXPECT_TRUE(q.Post("h3", "kill-device", [&] { note("h3 a"); }));
    EXPECT_TRUE(q.Post("h3", "kill-device", [&] { note("h3 b"); }));
    EXPECT_FALSE(q.Post("h3", "kill-device-owned", [&] { note("h3 dropped"); }));
    // Accepted and run while h3's queue is full, since the limit and the worker belong to one
    // host.
    EXPECT_TRUE(q.Post("h1", "kill-device", [&] { note("h1"); }));
    ASSERT_TRUE(waitFor(2));
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(ran, (std::vector<std::string>{"h3 stalled", "h1"}));
    }
    EXPECT_TRUE(waitForLine(log, R"(coordsvc: remote /api/kill-device-owned host="h3": 2 kills already wait for )"
                                 R"(that host, this one is dropped (sessions on that host were NOT swept))"));
    // This lock is declared after q and so is released before q is destroyed. The other way round,
    // the stalled job could not retake mu to finish, and the destructor would wait for it forever.
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  // At most "h3 stalled", "h1", "h3 a" and "h3 b" can have run. How many of the last two did
  // depends on how far the worker got before shutdown. No lock is needed here, as the queues are
  // gone.
  EXPECT_LE(ran.size(), 4u);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "h3 dropped"), 0);
  // At the end each worker finishes the kill in hand; the rest is counted.
  if (ran.size() < 4u) {
    // Four jobs were accepted, so 4 - ran.size() were dropped: with only the stalled job and h1
    // run, the line must say 2. When all four ran, no line is looked for.
    EXPECT_TRUE(waitForLine(log, fmt::format(R"(coordsvc: remote kills host="h3": {} queued kills dropped at )"
                                             R"(shutdown (sessions on that host were NOT swept))",
                                             4 - ran.size())));
  }
}

}  // namespace
}  // namespace coordsvc
