// Computing, storing and re-planning device-terminal plans on a real
// database, with the control service of the same store queueing the ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/testcontext.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_ends.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/crypto/sha256.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "internal/topology/notifier.h"

namespace coordsvc {
namespace {

using base::testing::bg;
constexpr std::int64_t kRecomputeT0 = 1'000'000'000;

// Owner o with linux device d (agent v2.42.0, seen now, terminals
// supported), guest g holding an accepted share s1 of d with a
// never-ending grant for "bob" since 1700; both hold the terminal
// capability; the switch is on. Relays r1 (active, default), r2 (active)
// and r3 (pending).
struct recomputeWorld {
  store::testing::TempDir dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<testing::RecordingBumper> bumps = std::make_shared<testing::RecordingBumper>();
  std::shared_ptr<Services> svc;
  base::Time now = base::Time::Unix(kRecomputeT0);
  // Called at every clock read; set before any thread reads the clock.
  std::function<void()> onNow;

  recomputeWorld() {
    st = store::testing::OpenMigratedCopy(dir);
    svc = New(Deps{.Store = st,
                   .Now =
                       [this] {
                         if (onNow) onNow();
                         return now;
                       },
                   .Writable = [] { return true; },
                   .Topology = bumps});
    const std::string seen = now.FormatRFC3339();
    sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@x', 'h', '2026-01-01T00:00:00Z'), "
        "('g', 'g@x', 'h', '2026-01-01T00:00:00Z');"
        "INSERT INTO account_capabilities (account_id, capability) VALUES ('o', 'terminal.use@self'), "
        "('g', 'terminal.use@self');"
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, version, last_seen_at) "
        "VALUES ('d', 'o', 'h', 'linux', 'pk', '100.64.0.2', '2026-01-01T00:00:00Z', 'v2.42.0', '" + seen + "');"
        "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'on', '2026-01-01T00:00:00Z');"
        "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
        "created_at, updated_at, caps) VALUES ('s1', 'o', 'g', 'd', 'accepted', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z', '[\"share.devterm\"]');"
        "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
        "duration_sec, until_unix, since_unix, dedicated, rev, updated_at) "
        "VALUES ('s1', 'd', 'g', 'bob', 1, 0, NULL, 1700, 0, 5, '2026-01-01T00:00:00Z');"
        "INSERT INTO devterm_status (device_id, reported_at, content_hash, body) "
        "VALUES ('d', '2026-01-01T00:00:00Z', 'h', '{\"v\":1,\"supported\":true}');"
        "INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, updated_at) VALUES "
        "('r1', 'one', 'https://r1', 1, 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
        "('r2', 'two', 'https://r2', 0, 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
        "('r3', 'three', 'https://r3', 0, 'pending', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }
  ~recomputeWorld() {
    svc.reset();
    (void)st->Close();
  }
  void sql(const std::string& text) { store::testing::Script(*st, text); }
  std::string one(const std::string& q) {
    auto rows = store::testing::Sql(*st, q);
    return rows.empty() ? "<none>" : std::string(rows[0].Text(0));
  }
  base::Result<void> replan(const std::vector<std::string>& ids, std::string_view why = "") {
    auto r = svc->DevTerm.recomputePlanFor(bg, why, ids);
    if (!r) ADD_FAILURE() << r.error().Text();
    return r;
  }
  std::vector<std::string> takeBumps() {
    std::lock_guard l(bumps->mu);
    return std::exchange(bumps->keys, {});
  }
  store::DevTermPeerPlan row() { return st->GetDevTermPeerPlan(bg, "d").value(); }
  // The end requests queued for d, oldest first, as their parameters.
  std::vector<std::string> ends() {
    std::vector<std::string> out;
    for (auto& r : store::testing::Sql(*st, "SELECT params FROM diag_requests WHERE action = 'end_device_terminal' "
                                            "ORDER BY created_at, rowid")) {
      out.emplace_back(r.Text(0));
    }
    return out;
  }
};

const std::string kOwnerEntry = R"({"vacct":"o","role":"owner","share":""})";

bool logged(const std::vector<std::string>& lines, std::string_view want) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(want) != std::string::npos; });
}
std::size_t loggedCount(const std::vector<std::string>& lines, std::string_view want) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(want) != std::string::npos; });
}

TEST(DevTermPlans, FirstPlanWrittenThenUnchangedPlansTouchNothing) {
  recomputeWorld w;
  ASSERT_TRUE(w.replan({"d", "d", "", "d"}).has_value());
  auto r = w.row();
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.Oacct, "o");
  const std::string guest = R"({"vacct":"g","role":"grantee","share":"s1","user":"bob","exp":1000000800,"since":1700})";
  // g sorts before o.
  EXPECT_EQ(r.Viewers, "[" + guest + "," + kOwnerEntry + "]");
  EXPECT_EQ(r.RelayIDs, R"(["r1"])");  // both take the default relay
  EXPECT_EQ(r.PlanHash, crypto::SHA256Hex(R"({"enabled":true,"oacct":"o","viewers":)" + r.Viewers +
                                          R"(,"relay_ids":["r1"]})"));
  EXPECT_EQ(r.ComputedAt, w.now);
  // One write: the owner, the management hub, the new relay.
  EXPECT_EQ(w.takeBumps(), (std::vector<std::string>{"o", topology::MgmtHubWakeKey, topology::DevtermRelayKey("r1")}));

  // Nothing changed: no write, no wake (the clock moves within the same
  // 450-second step of the guest expiry).
  w.now = w.now.Add(std::chrono::seconds(40));
  ASSERT_TRUE(w.replan({"d"}).has_value());
  EXPECT_EQ(w.row().ComputedAt, base::Time::Unix(kRecomputeT0));
  EXPECT_TRUE(w.takeBumps().empty());
  EXPECT_TRUE(w.ends().empty());
}

TEST(DevTermPlans, RelaysFromChoicesLeasesAndOnlyActiveOnes) {
  recomputeWorld w;
  w.sql("INSERT INTO devterm_relay_choice VALUES ('d', 'o', 'r2', '2026-01-01T00:00:00Z'), ('d', 'g', 'r3', '2026-01-01T00:00:00Z');"
        "INSERT INTO devterm_relay_leases VALUES ('d', 'g', 'r2', '" + w.now.Add(std::chrono::seconds(60)).FormatRFC3339() +
        "'), ('d', 'g', 'r1', '" + w.now.FormatRFC3339() + "')");
  ASSERT_TRUE(w.replan({"d"}).has_value());
  // o chose r2; g chose a pending relay (nothing) and leases r2 (named
  // once); g's lease on r1 ended at now.
  EXPECT_EQ(w.row().RelayIDs, R"(["r2"])");

  // Without a support report there are no relays, viewers or not.
  w.sql("DELETE FROM devterm_status");
  ASSERT_TRUE(w.replan({"d"}).has_value());
  EXPECT_EQ(w.row().RelayIDs, "[]");
  EXPECT_NE(w.row().Viewers, "[]");
}

TEST(DevTermPlans, UnreadableRowIsRewrittenAndWakesEveryRelay) {
  recomputeWorld w;
  ASSERT_TRUE(w.replan({"d"}).has_value());
  w.sql("UPDATE devterm_peer_plan SET relay_ids = 'null'");
  w.takeBumps();
  testing::LogCapture log;
  ASSERT_TRUE(w.replan({"d"}).has_value());
  EXPECT_EQ(w.row().RelayIDs, R"(["r1"])");
  EXPECT_TRUE(logged(log.lines(), "devterm recompute: existing plan row for device d is unreadable, rewriting it "
                                  "(or dropping it if the device is gone)"));
  EXPECT_EQ(w.takeBumps(), (std::vector<std::string>{"o", topology::MgmtHubWakeKey, topology::DevtermRelayKey("r1"),
                                                     topology::DevtermRelayKey("r2"), topology::DevtermRelayKey("r3"),
                                                     topology::DevtermRelayKey("r1")}));
}

TEST(DevTermPlans, DetachedOrGoneDeviceLosesItsRowWithoutEnds) {
  recomputeWorld w;
  ASSERT_TRUE(w.replan({"d"}).has_value());
  w.takeBumps();
  w.sql("UPDATE devices SET detached_at = '" + w.now.FormatRFC3339() + "' WHERE id = 'd'");
  ASSERT_TRUE(w.replan({"d"}).has_value());
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM devterm_peer_plan"), "0");
  EXPECT_EQ(w.takeBumps(), (std::vector<std::string>{"o", topology::MgmtHubWakeKey, topology::DevtermRelayKey("r1")}));
  EXPECT_TRUE(w.ends().empty());
  // No row and no device: nothing at all.
  ASSERT_TRUE(w.replan({"d", "nope"}).has_value());
  EXPECT_TRUE(w.takeBumps().empty());
}

TEST(DevTermPlans, NarrowedPlansEndSessions) {
  struct Case {
    std::string name;
    std::string change;  // SQL
    std::vector<std::string> ends;
    std::vector<std::string> audit;  // expected audit lines (substrings)
  };
  const std::string before = std::to_string(kRecomputeT0);
  for (const auto& c : std::vector<Case>{
           {"guest expired",
            "UPDATE devterm_share_grants SET never = 0, duration_sec = 60, until_unix = " + std::to_string(kRecomputeT0 - 1),
            {R"({"viewer":"g","slot":0,"reason":"revoked","share":"s1","before":)" + before + "}"},
            {"admin: system devterm.end_shared d:g:s1:*:expire ok"}},
           {"user changed",
            "UPDATE devterm_share_grants SET shell_user = 'carol', since_unix = 1800",
            {R"({"viewer":"g","slot":0,"reason":"revoked","share":"s1","before":1800})"},
            {"admin: system devterm.end_shared d:g:s1:*:user_changed ok"}},
           {"switch off",
            "UPDATE coord_settings SET value = 'off' WHERE key = 'devterm_mode'",
            {R"({"viewer":"g","slot":0,"reason":"revoked","share":"s1","before":)" + before + "}",
             R"({"viewer":"o","slot":0,"reason":"revoked"})"},
            {"admin: system devterm.end_shared d:g:s1:*:mode ok", "admin: system devterm.end_all d:disabled ok"}},
           {"owner lost the capability",
            "DELETE FROM account_capabilities WHERE account_id = 'o'",
            {R"({"viewer":"g","slot":0,"reason":"revoked","share":"s1","before":)" + before + "}",
             R"({"viewer":"o","slot":0,"reason":"revoked"})"},
            {"admin: system devterm.end_shared d:g:s1:*:capability ok", "admin: system devterm.end_all d:revoke ok"}},
           {"agent too old: audited, not a failure",
            "UPDATE devices SET version = 'v2.41.9'; DELETE FROM account_capabilities WHERE account_id = 'g'",
            {},
            {"admin: system devterm.end_shared d:g:s1:*:capability err=not enqueued: skipped_unsupported"}},
       }) {
    SCOPED_TRACE(c.name);
    recomputeWorld w;
    ASSERT_TRUE(w.replan({"d"}).has_value());
    w.sql(c.change);
    testing::LogCapture log;
    auto r = w.replan({"d"});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(w.ends(), c.ends);
    const auto lines = log.lines();
    for (const auto& want : c.audit) {
      EXPECT_TRUE(logged(lines, want)) << want << "\n" << ::testing::PrintToString(lines);
    }
  }
}

TEST(DevTermPlans, RollingExpiryRewritesWithoutEnds) {
  recomputeWorld w;
  ASSERT_TRUE(w.replan({"d"}).has_value());
  w.takeBumps();
  w.now = w.now.Add(std::chrono::seconds(450));
  ASSERT_TRUE(w.replan({"d"}).has_value());
  EXPECT_NE(w.row().Viewers.find(R"("exp":1000001250)"), std::string::npos) << w.row().Viewers;
  EXPECT_FALSE(w.takeBumps().empty());
  EXPECT_TRUE(w.ends().empty());
}

TEST(DevTermPlans, AccountsAndAll) {
  recomputeWorld w;
  ASSERT_TRUE(w.svc->DevTerm.recomputeForAccounts(bg, {"g"}).has_value());  // through g's grant
  EXPECT_EQ(w.one("SELECT device_id FROM devterm_peer_plan"), "d");
  // A row of a device that no longer exists is dropped by the full pass.
  w.sql("INSERT INTO devterm_peer_plan (device_id, enabled, oacct, viewers, relay_ids, computed_at, plan_hash) "
        "VALUES ('ghost', 1, 'o', '[]', '[]', '2026-01-01T00:00:00Z', 'x')");
  ASSERT_TRUE(w.svc->DevTerm.recomputeAll(bg).has_value());
  EXPECT_EQ(w.one("SELECT group_concat(device_id) FROM devterm_peer_plan"), "d");
  // The stored relays of a device, and the fleet wake.
  EXPECT_EQ(w.svc->DevTerm.planRelays(bg, "d"), (std::vector<std::string>{"r1"}));
  EXPECT_TRUE(w.svc->DevTerm.planRelays(bg, "ghost").empty());
  w.takeBumps();
  ASSERT_TRUE(w.svc->DevTerm.bumpFleet(bg).has_value());
  EXPECT_EQ(w.takeBumps(), (std::vector<std::string>{"o", "g", topology::MgmtHubWakeKey,
                                                     topology::DevtermRelayKey("r1"), topology::DevtermRelayKey("r2"),
                                                     topology::DevtermRelayKey("r3")}));
}

// A recompute of the device that read the mode before a switch of it
// writes before the switch's own recompute of the device, which leaves the
// new mode's plan. The first recompute is held at its clock read, after
// the mode (under the device's lock); the switch's recompute then cannot
// finish before the first one is let go. The wait for it is bounded: it
// ends only when the order holds.
TEST(DevTermPlans, RecomputeThatReadTheOldModeWritesBeforeTheSwitchsOwn) {
  recomputeWorld w;
  ASSERT_TRUE(w.replan({"d"}).has_value());
  ASSERT_TRUE(w.row().Enabled);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, go = false, switchDone = false;
  int clockReads = 0;
  w.onNow = [&] {
    std::unique_lock l(mu);
    if (++clockReads != 1) return;
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return go; });
  };
  std::thread early([&] { (void)w.replan({"d"}); });
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return held; }));
  }
  w.sql("UPDATE coord_settings SET value = 'off' WHERE key = 'devterm_mode'");
  std::thread own([&] {
    (void)w.replan({"d"});
    std::lock_guard l(mu);
    switchDone = true;
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    EXPECT_FALSE(cv.wait_for(l, std::chrono::milliseconds(500), [&] { return switchDone; }))
        << "the switch's recompute finished while an older one was under way";
    go = true;
    cv.notify_all();
  }
  early.join();
  own.join();
  EXPECT_FALSE(w.row().Enabled);
}

TEST(DevTermPlans, StartUpPassAndDevicesOnARelay) {
  recomputeWorld w;
  w.sql("INSERT INTO devterm_peer_plan (device_id, enabled, oacct, viewers, relay_ids, computed_at, plan_hash) "
        "VALUES ('ghost', 1, 'o', '[]', '[\"r2\"]', '2026-01-01T00:00:00Z', 'x')");
  ASSERT_TRUE(w.svc->DevTerm.RunOnceRecomputeAllPlans(bg).has_value());
  EXPECT_EQ(w.one("SELECT group_concat(device_id) FROM devterm_peer_plan"), "d");
  EXPECT_EQ(w.svc->DevTerm.devicesOnRelay(bg, "r1"), (std::vector<std::string>{"d"}));
  EXPECT_TRUE(w.svc->DevTerm.devicesOnRelay(bg, "r2").empty());

  // A read-only box writes nothing.
  recomputeWorld ro;
  ro.svc = New(Deps{.Store = ro.st, .Now = [&ro] { return ro.now; }, .Writable = [] { return false; }});
  ASSERT_TRUE(ro.svc->DevTerm.RunOnceRecomputeAllPlans(bg).has_value());
  EXPECT_EQ(ro.one("SELECT COUNT(*) FROM devterm_peer_plan"), "0");
}

// The full pass reads once for all devices; what it leaves must be what
// re-planning each device on its own leaves: the same rows, wakes, ends
// and log lines. Beside d (owner and guest) the worlds hold a pilot
// switch, the devices of two more owners (one gains the capability and its
// place on the pilot list, every device's default relay moves), one
// detached, one whose row's computed_at does not read, one whose relay
// list is "null", a row of a gone device, an owner that loses the
// capability and a guest whose grant expires.
TEST(DevTermPlans, TheFullPassLeavesWhatOneByOneLeaves) {
  auto setUp = [](recomputeWorld& w) {
    std::string s =
        "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('p', 'p@x', 'h', '2026-01-01T00:00:00Z'), "
        "('q', 'q@x', 'h', '2026-01-01T00:00:00Z');"
        "INSERT INTO account_capabilities (account_id, capability) VALUES ('p', 'terminal.use@self');"
        "UPDATE coord_settings SET value = 'pilot' WHERE key = 'devterm_mode';"
        "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_pilot', "
        "'{\"accounts\":[\"o\",\"p\"],\"devices\":[\"q-0\"]}', '2026-01-01T00:00:00Z');";
    for (int i = 0; i < 40; ++i) {
      const std::string acct = i % 2 == 0 ? "p" : "q";
      const std::string id = acct + "-" + std::to_string(i);
      s += "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, version) VALUES ('" +
           id + "', '" + acct + "', 'h" + std::to_string(i) + "', 'linux', 'pk" + std::to_string(i) + "', '100.64." +
           std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250) +
           "', '2026-01-01T00:00:00Z', 'v2.42.0');"
           "INSERT INTO devterm_status (device_id, reported_at, content_hash, body) VALUES ('" +
           id + "', '2026-01-01T00:00:00Z', 'h', '{\"v\":1,\"supported\":true}');";
    }
    s += "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
         "created_at, updated_at, caps) VALUES ('s2', 'p', 'g', 'p-0', 'accepted', '2026-01-01T00:00:00Z', "
         "'2026-01-01T00:00:00Z', '[\"share.devterm\"]');"
         "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
         "duration_sec, until_unix, since_unix, dedicated, rev, updated_at) "
         "VALUES ('s2', 'p-0', 'g', 'bob', 0, 60, " + std::to_string(kRecomputeT0 + 600) + ", 1700, 0, 1, '2026-01-01T00:00:00Z');";
    w.sql(s);
    // A first pass, then rows and devices changed under it.
    ASSERT_TRUE(w.svc->DevTerm.recomputeAll(bg).has_value());
    w.sql("UPDATE devices SET detached_at = '2026-01-02T00:00:00Z' WHERE id = 'p-2';"
          "UPDATE devterm_peer_plan SET computed_at = 'garbage' WHERE device_id = 'p-4';"
          "UPDATE devterm_peer_plan SET relay_ids = 'null' WHERE device_id = 'q-5';"
          "INSERT INTO devterm_peer_plan (device_id, enabled, oacct, viewers, relay_ids, computed_at, plan_hash) "
          "VALUES ('ghost', 1, 'q', '[{\"vacct\":\"q\",\"role\":\"owner\",\"share\":\"\"}]', '[\"r2\"]', "
          "'2026-01-01T00:00:00Z', 'x');"
          "INSERT INTO account_capabilities (account_id, capability) VALUES ('q', 'terminal.use@self');"
          "UPDATE coord_settings SET value = '{\"accounts\":[\"o\",\"p\",\"q\"]}' WHERE key = 'devterm_pilot';"
          "UPDATE devterm_relays SET is_default = (relay_id = 'r2');"
          "DELETE FROM account_capabilities WHERE account_id = 'o';"
          "UPDATE devterm_share_grants SET until_unix = 10 WHERE share_id = 's2'");
    w.takeBumps();
  };
  struct left {
    std::string rows;
    std::vector<std::string> bumps, ends, log;
  };
  auto leftBy = [&](bool full) {
    recomputeWorld w;
    setUp(w);
    testing::LogCapture log;
    if (full) {
      EXPECT_TRUE(w.svc->DevTerm.recomputeAll(bg).has_value());
    } else {
      std::vector<std::string> ids;
      for (auto& r : store::testing::Sql(*w.st, "SELECT id FROM devices WHERE revoked_at IS NULL ORDER BY hostname")) {
        ids.emplace_back(r.Text(0));
      }
      for (auto& r : store::testing::Sql(*w.st, "SELECT device_id FROM devterm_peer_plan ORDER BY device_id")) {
        ids.emplace_back(r.Text(0));
      }
      EXPECT_TRUE(w.svc->DevTerm.recomputePlanFor(bg, "", ids).has_value());
    }
    left out{.rows = w.one("SELECT group_concat(device_id || ' ' || enabled || ' ' || oacct || ' ' || viewers || ' ' || "
                           "relay_ids || ' ' || computed_at || ' ' || plan_hash, char(10)) FROM "
                           "(SELECT * FROM devterm_peer_plan ORDER BY device_id)"),
             .bumps = w.takeBumps(),
             .ends = w.ends(),
             .log = log.lines()};
    std::sort(out.bumps.begin(), out.bumps.end());
    for (auto& l : out.log) l = l.substr(l.find(' ', l.find(' ') + 1) + 1);  // without the time
    std::sort(out.log.begin(), out.log.end());
    return out;
  };
  const left full = leftBy(true), each = leftBy(false);
  EXPECT_EQ(full.rows, each.rows);
  EXPECT_EQ(full.bumps, each.bumps);
  EXPECT_EQ(full.ends, each.ends);
  EXPECT_EQ(full.log, each.log);
  // The pass did change things: the cases above are all in it.
  EXPECT_GT(full.bumps.size(), 40u);
  EXPECT_TRUE(logged(full.log, "existing plan row for device p-4 is unreadable"));
  EXPECT_TRUE(logged(full.log, "existing plan row for device q-5 is unreadable"));
  EXPECT_EQ(full.rows.find("ghost"), std::string::npos);
  EXPECT_EQ(full.rows.find("p-2 "), std::string::npos);
}

// A plan the store refuses during a full pass is reported and wakes
// nobody, and the other devices' plans are written, as re-planning each
// device on its own leaves them: whether SQLite undoes only the refused
// statement (ABORT) or the whole transaction the pass wrote it in
// (ROLLBACK).
TEST(DevTermPlans, AFullPassReportsAPlanTheStoreRefusesAsOneByOneDoes) {
  struct left {
    std::string error, rows;
    std::vector<std::string> bumps;
  };
  for (std::string action : {"ABORT", "ROLLBACK"}) {
    SCOPED_TRACE(action);
    auto leftBy = [&](bool full) {
      recomputeWorld w;
      w.sql("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, version) VALUES "
            "('e', 'o', 'h2', 'linux', 'pk2', '100.64.0.3', '2026-01-01T00:00:00Z', 'v2.42.0');"
            "CREATE TRIGGER refuse_d BEFORE INSERT ON devterm_peer_plan WHEN NEW.device_id = 'd' "
            "BEGIN SELECT RAISE(" + action + ", 'plan refused'); END");
      auto r = full ? w.svc->DevTerm.recomputeAll(bg) : w.svc->DevTerm.recomputePlanFor(bg, "", {"d", "e"});
      left out{.error = r ? "" : r.error().Text(),
               .rows = w.one("SELECT group_concat(device_id) FROM devterm_peer_plan"),
               .bumps = w.takeBumps()};
      std::sort(out.bumps.begin(), out.bumps.end());
      return out;
    };
    const left full = leftBy(true), each = leftBy(false);
    EXPECT_NE(full.error.find("upsert devterm plan \"d\""), std::string::npos) << full.error;
    EXPECT_NE(full.error.find("plan refused"), std::string::npos) << full.error;
    EXPECT_EQ(full.rows, "e");
    EXPECT_FALSE(full.bumps.empty());
    EXPECT_EQ(full.error, each.error);
    EXPECT_EQ(full.rows, each.rows);
    EXPECT_EQ(full.bumps, each.bumps);
  }
}

// Ends asked in the console: the record sent, the audit line, the refusals.
TEST(DevTermEnds, ConsoleEnds) {
  struct Case {
    std::string name;
    std::string account;
    std::int64_t slot;
    std::string change;  // SQL run first
    std::string code;    // "" = queued
    std::string params;  // the record queued
    std::string audit;
  };
  for (const auto& c : std::vector<Case>{
           {"owner, all windows", "o", 0, "", "", R"({"viewer":"o","slot":0,"reason":"ended_by_console"})",
            "admin: o@x devterm.end_all d:console ok"},
           {"owner, one window", "o", 3, "", "", R"({"viewer":"o","slot":3,"reason":"ended_by_console"})",
            "admin: o@x devterm.end d:3 ok"},
           {"guest, with its share", "g", 2, "", "",
            R"({"viewer":"g","slot":2,"reason":"ended_by_console","share":"s1"})", "admin: g@x devterm.end d:2 ok"},
           {"slot out of range", "o", 6, "", "devterm_bad_slot", "", "admin: o@x devterm.end d:6 err=devterm_bad_slot"},
           {"negative slot", "o", -1, "", "devterm_bad_slot", "", "admin: o@x devterm.end d:-1 err=devterm_bad_slot"},
           {"no access", "g", 0, "DELETE FROM devterm_share_grants", "devterm_denied", "",
            "admin: g@x devterm.end_all d:console err=devterm_denied"},
           {"agent too old", "o", 1, "UPDATE devices SET version = 'v2.41.9'", "bad_action", "",
            "admin: o@x devterm.end d:1 err=bad_action: 这台设备的 agent 太旧,不支持在控制台结束设备终端会话"},
       }) {
    SCOPED_TRACE(c.name);
    recomputeWorld w;
    if (!c.change.empty()) w.sql(c.change);
    testing::LogCapture log;
    auto r = w.svc->DevTerm.EndSessions(bg, rbac::Subject{.AccountID = c.account}, "d", c.slot);
    EXPECT_EQ(r ? "" : CodeOf(r.error()), c.code) << (r ? "" : r.error().Text());
    EXPECT_EQ(w.ends(), c.params.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.params});
    EXPECT_EQ(loggedCount(log.lines(), "admin: "), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(logged(log.lines(), c.audit)) << ::testing::PrintToString(log.lines());
  }

  // A standby refuses before anything else, without an audit line.
  recomputeWorld w;
  w.svc = New(Deps{.Store = w.st, .Now = [&w] { return w.now; }, .Writable = [] { return false; }});
  testing::LogCapture log;
  auto r = w.svc->DevTerm.EndSessions(bg, rbac::Subject{.AccountID = "o"}, "d", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeOf(r.error()), "standby_read_only");
  EXPECT_EQ(loggedCount(log.lines(), "admin: "), 0u);
}

TEST(DevTermEnds, MachineSwitchSparesTheNewAccount) {
  recomputeWorld w;
  testing::LogCapture log;
  ASSERT_TRUE(w.svc->DevTerm.onMachineSwitched(bg, "d", "n").has_value());
  EXPECT_EQ(w.ends(), (std::vector<std::string>{R"({"slot":0,"oacctNot":"n","reason":"revoked"})"}));
  EXPECT_TRUE(logged(log.lines(), "admin: system devterm.end_all d:switch ok"));
  EXPECT_EQ(devTermEndSharedTarget("d", "g", "", 0, "revoke"), "d:g:-:*:revoke");
  EXPECT_EQ(devTermEndSharedTarget("d", "g", "s", 4, "revoke"), "d:g:s:4:revoke");
}

// Detach and delete through the device service: audit lines and holds,
// the plan row dropped, nothing queued for the device.
TEST(DevTermEnds, DetachHoldsTheGrantsAndDeleteIsUndeliverable) {
  recomputeWorld w;
  w.sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('g2', 'g2@x', 'h', "
        "'2026-01-01T00:00:00Z');"
        "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
        "created_at, updated_at, caps) VALUES ('s2', 'o', 'g2', 'd', 'accepted', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z', '[\"share.devterm\"]');"
        "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
        "duration_sec, until_unix, since_unix, dedicated, rev, updated_at) "
        "VALUES ('s2', 'd', 'g2', 'carol', 1, 0, NULL, 1700, 0, 1, '2026-01-01T00:00:00Z')");
  ASSERT_TRUE(w.replan({"d"}).has_value());
  testing::LogCapture log;
  auto r = w.svc->Devices.Detach(bg, rbac::Subject{.AccountID = "o", .IsOwner = true}, "d");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const auto lines = log.lines();
  EXPECT_EQ(loggedCount(lines, "admin: system devterm.end_all d:detach ok"), 1u);
  for (const auto* want : {"admin: system devterm.share_hold s1:d:detach ok",
                           "admin: system devterm.share_hold s2:d:detach ok",
                           "admin: system devterm.end_shared d:g:s1:*:detach ok",
                           "admin: system devterm.end_shared d:g2:s2:*:detach ok"}) {
    EXPECT_EQ(loggedCount(lines, want), 1u) << want << "\n" << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(w.one("SELECT group_concat(hold || '/' || updated_by) FROM devterm_share_grants"),
            "detach/system,detach/system");
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM devterm_peer_plan"), "0");
  EXPECT_TRUE(w.ends().empty());

  testing::LogCapture del;
  ASSERT_TRUE(w.svc->Devices.Delete(bg, rbac::Subject{.AccountID = "o", .IsOwner = true}, "d", "o@x").has_value());
  EXPECT_TRUE(logged(del.lines(), "admin: system devterm.end_all d:delete err=undeliverable"))
      << ::testing::PrintToString(del.lines());
}

}  // namespace
}  // namespace coordsvc
