/*
 * Runs the background loops against a scripted clock and a real store in a temporary directory.
 * The scripted clock notes each sleep and ends the loop once its allowance is used up, so loops
 * that would run for hours finish at once and their sleeps can be compared exactly. Store tests
 * write rows, run one pass or a short loop, then read back gauges, rows or captured log lines.
 * Most use fixed times, so ages and heartbeat texts can be worked out by hand.
 */
#include "cmd/coord/loops.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cmd/coord/fakes_test.h"
#include "internal/base/log.h"
#include "internal/coordapi/admin_listener.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace coordcmd {
namespace {

using namespace std::chrono_literals;
using store::testing::Script;
using store::testing::Sql;
using store::testing::TempDir;

TEST(RunEvery, FirstPassAndTicksWithoutQueueing) {
  struct Case {
    bool atOnce;
    std::vector<base::Duration> passCost;  // per pass, cycled
    std::vector<base::Duration> wantSleeps;
    int wantPasses;
  };
  for (const auto& c : std::vector<Case>{
           {true, {0s}, {10s, 10s, 10s}, 4},
           {false, {0s}, {60s, 60s}, 2},
           // A pass of 25 s in a 10 s period: the next pass runs at once,
           // then the grid resumes (at most one tick waits).
           {true, {25s, 0s}, {5s, 5s}, 6},
       }) {
    scriptedClock fc;
    // The listed sleeps are all that the clock grants; the next request to sleep ends the loop.
    // That is why three sleeps after a pass at once give four passes, while two sleeps without one
    // give two.
    fc.maxSleeps = c.wantSleeps.size();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    fc.cancel = cancel;
    int passes = 0;
    // The period follows from atOnce: 10 s for the cases that start at once, 60 s for the other.
    base::Duration period = c.atOnce ? 10s : 60s;
    runEvery(ctx, period, c.atOnce, fc.clock(), [&] {
      // The pass itself moves the clock, which stands for the time its work takes. In the third
      // case pass 1 ends at 25 s, past the tick at 10, so pass 2 runs at once and next becomes 30.
      // A sleep of 5 s leads to pass 3, which ends at 55, and the same pattern repeats up to pass
      // 6.
      fc.now = fc.now.Add(c.passCost[static_cast<std::size_t>(passes) % c.passCost.size()]);
      ++passes;
    });
    EXPECT_EQ(fc.sleeps, c.wantSleeps) << c.atOnce;
    EXPECT_EQ(passes, c.wantPasses) << c.atOnce;
  }
}

// Gives each test its own writable database with one account, acct_a, to which the devices, keys
// and other rows of the tests belong.
class StoreLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open(dir_.File("coord.db"), false);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    s_ = *s;
    Script(*s_,
           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
           "('acct_a', 'a@example.com', 'x', '2026-01-01T00:00:00Z')");
  }
  void TearDown() override {
    // The store may be null here when SetUp failed to open it, as TearDown runs even then.
    if (s_) (void)s_->Close();
  }
  // Only the id and the virtual address vary; host name and public key are derived from the id, so
  // two devices differ in those as well.
  void device(const std::string& id, const std::string& vip) {
    protocol::Device d;
    d.ID = id;
    d.AccountID = "acct_a";
    d.Hostname = "host-" + id;
    d.OS = "linux";
    d.PublicKey = "pk-" + id;
    d.VirtualIP = vip;
    d.CreatedAt = base::Time::Unix(1'780'000'000);
    auto r = s_->CreateDevice(ctx_, d);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // Meant for queries that return a single number: it reads the first column of the first row.
  std::int64_t count(const std::string& sql) { return Sql(*s_, sql)[0].Int(0); }

  // Declared before s_ and so destroyed after it: the store lets go of its files before the
  // directory object goes.
  TempDir dir_;
  std::shared_ptr<store::sqliteStore> s_;
  base::Context ctx_ = base::Context::Background();
};

struct testGauges {
  // Must stay the first member, because the initialisers of the gauges below register with it.
  metrics::Registry reg;
  prometheus::Gauge& devices = reg.MustNewGauge({.Name = "vpn_coord_devices_total", .Help = "d"});
  metrics::GaugeVec authkeys = reg.MustNewGaugeVec({"status"}, {.Name = "vpn_coord_authkeys_total", .Help = "a"});
  prometheus::Gauge& hub = reg.MustNewGauge({.Name = "vpn_coord_mgmt_hub_peer_count", .Help = "h"});
  // The pointers lead into this object, so the testGauges must outlive each pass that uses the
  // result.
  storeGauges g() { return {&devices, &authkeys, &hub}; }
};

TEST_F(StoreLoopsTest, CountersAndManagementHubGauge) {
  device("dev1", "100.64.0.1");
  device("dev2", "100.64.0.2");
  protocol::AuthKey k;
  k.KeyID = "key1";
  k.AccountID = "acct_a";
  k.CreatedAt = base::Time::Now();
  // An expiry a day ahead keeps the key in the active count, and since nothing uses it the used
  // count stays 0.
  k.ExpiresAt = base::Time::Now().Add(24h);
  ASSERT_TRUE(s_->CreateAuthKey(ctx_, k, "hash").has_value());

  testGauges tg;
  storeCounterSource src(s_);
  pollStoreCountsOnce(ctx_, src, tg.g(), [] { return base::Time::Now(); });
  EXPECT_EQ(tg.devices.Value(), 2);
  // Two devices exist, but neither is a management server, so the hub gauge shows 0 and not the
  // device count.
  EXPECT_EQ(tg.hub.Value(), 0) << "no management-server device";
  EXPECT_EQ(tg.authkeys.WithLabelValues({"active"}).Value(), 1);
  EXPECT_EQ(tg.authkeys.WithLabelValues({"used"}).Value(), 0);
  std::string body = tg.reg.Scrape(ctx_).Body;
  // The expired and revoked series must appear with 0 although no key has those states: the pass
  // sets a zero count instead of skipping it.
  for (const char* want : {"vpn_coord_devices_total 2", "vpn_coord_authkeys_total{status=\"active\"} 1",
                           "vpn_coord_authkeys_total{status=\"expired\"} 0", "vpn_coord_authkeys_total{status=\"revoked\"} 0"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want << "\n" << body;
  }

  ASSERT_TRUE(s_->SetDeviceManagementServer(ctx_, "dev1", true, "acct_a", base::Time::Now()).has_value());
  pollStoreCountsOnce(ctx_, src, tg.g(), [] { return base::Time::Now(); });
  // The hub itself is one of the two devices, and the gauge counts it.
  EXPECT_EQ(tg.hub.Value(), 2) << "with a hub: the device count";
}

TEST_F(StoreLoopsTest, FailedDeviceCountLeavesDeviceAndHubGauges) {
  device("dev1", "100.64.0.1");
  ASSERT_TRUE(s_->SetDeviceManagementServer(ctx_, "dev1", true, "acct_a", base::Time::Now()).has_value());
  // Overrides the device count alone; the other reads and the pruning still go to the real store.
  struct failingCount : storeCounterSource {
    using storeCounterSource::storeCounterSource;
    base::Result<std::int64_t> CountDevices(const base::Context&) override {
      return base::Fail(std::string("count devices: disk I/O error"));
    }
  } src(s_);
  testGauges tg;
  // The value 7 differs from the real count of 1 and from 0, so a wrong write to either gauge
  // would show.
  tg.devices.Set(7);
  tg.hub.Set(7);
  pollStoreCountsOnce(ctx_, src, tg.g(), [] { return base::Time::Now(); });
  EXPECT_EQ(tg.devices.Value(), 7);
  // The hub is found, but its gauge needs the failed count, so it too keeps its old value.
  EXPECT_EQ(tg.hub.Value(), 7);
}

TEST_F(StoreLoopsTest, PruningRemovesExactlyTheOldRows) {
  device("dev1", "100.64.0.1");
  const base::Time now = base::Time::Unix(1'800'000'000);
  // A negative age gives a time after now, which the live refresh token uses for its expiry.
  auto at = [&](base::Duration ago) { return now.Add(-ago).FormatRFC3339(); };
  struct Row {
    std::string table, id;
    base::Duration age;
    bool kept;
  };
  // Each pair lies close to its cut-off: one row an hour younger than the limit, one a minute
  // older. For now - 168 h, 6 days 23 hours stays and 7 days 1 minute goes. A wrong unit or a
  // swapped limit would therefore change the outcome of at least one row.
  std::vector<Row> rows = {
      {"command_status", "cs_young", 6 * 24h + 23h, true},
      {"command_status", "cs_old", 7 * 24h + 1min, false},
      {"diag_requests", "dr_young", 6 * 24h + 23h, true},
      {"diag_requests", "dr_old", 7 * 24h + 1min, false},
      {"disconnect_episodes", "ep_young", 2 * 24h + 23h, true},
      {"disconnect_episodes", "ep_old", 3 * 24h + 1min, false},
      // Refresh tokens by expiry: one expired a minute ago, one expiring in a minute.
      {"refresh_tokens", "rt_expired", 1min, false},
      {"refresh_tokens", "rt_live", -1min, true},
  };
  for (const auto& r : rows) {
    if (r.table == "command_status") {
      Script(*s_, "INSERT INTO command_status (request_id, account_id, device_id, action, created_at, updated_at) "
                  "VALUES ('" + r.id + "', 'acct_a', 'dev1', 'upgrade', '" + at(r.age) + "', '" + at(r.age) + "')");
    } else if (r.table == "diag_requests") {
      // Both time columns get the same age, so the result does not depend on which of them the
      // pruning compares.
      Script(*s_, "INSERT INTO diag_requests (id, account_id, device_id, action, created_at, expires_at) VALUES ('" +
                      r.id + "', 'acct_a', 'dev1', 'ping', '" + at(r.age) + "', '" + at(r.age) + "')");
    } else if (r.table == "disconnect_episodes") {
      Script(*s_, "INSERT INTO disconnect_episodes (id, account_id, reporter_device_id, subject, started_at, "
                  "reported_at) VALUES ('" + r.id + "', 'acct_a', 'dev1', 'relay', '" + at(r.age) + "', '" +
                      at(r.age) + "')");
    } else {
      // Both tokens were issued 30 days ago, so only the expiry can tell them apart.
      Script(*s_, "INSERT INTO refresh_tokens (token_hash, device_id, account_id, issued_at, expires_at) VALUES ('" +
                      r.id + "', 'dev1', 'acct_a', '" + at(30 * 24h) + "', '" + at(r.age) + "')");
    }
  }
  testGauges tg;
  storeCounterSource src(s_);
  // The fixed clock serves all four cut-offs, which makes the one-minute margins exact.
  pollStoreCountsOnce(ctx_, src, tg.g(), [&] { return now; });
  // The tables name their id column differently, so the final count looks the name up here.
  const std::map<std::string, std::string> key = {{"command_status", "request_id"},
                                                  {"diag_requests", "id"},
                                                  {"disconnect_episodes", "id"},
                                                  {"refresh_tokens", "token_hash"}};
  for (const auto& r : rows) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + r.table + " WHERE " + key.at(r.table) + " = '" + r.id + "'"),
              r.kept ? 1 : 0)
        << r.id;
  }
}

TEST_F(StoreLoopsTest, HeartbeatWrittenAtOnceThenEveryPeriod) {
  scriptedClock fc;
  // The 120 ms must appear as ".12": trailing zeros of the fraction are dropped, and a whole
  // second has no fraction at all, as the last check shows.
  fc.now = base::Time::Unix(1'800'000'000, 120'000'000);
  fc.maxSleeps = 2;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  fc.cancel = cancel;
  std::vector<std::string> seen;
  // Read what each pass wrote by wrapping the clock's sleep.
  auto clock = fc.clock();
  // The original function is kept first, because the replacement below has to call it and not
  // itself.
  auto sleep = clock.Sleep;
  // The loop sleeps right after each pass, so reading here sees what that pass wrote. Three values
  // are seen for two recorded sleeps, since the third request to sleep still reads before it ends
  // the loop.
  clock.Sleep = [&](const base::Context& c, base::Duration d) {
    auto v = s_->GetSetting(ctx_, kReplicationHeartbeatKey);
    if (v && *v) seen.push_back(**v);
    return sleep(c, d);
  };
  runReplicationHeartbeat(ctx, s_, kHeartbeatPeriod, clock);
  EXPECT_EQ(fc.sleeps, (std::vector<base::Duration>{10s, 10s}));
  EXPECT_EQ(seen, (std::vector<std::string>{"2027-01-15T08:00:00.12Z", "2027-01-15T08:00:10.12Z",
                                            "2027-01-15T08:00:20.12Z"}));
  auto last = s_->GetSetting(ctx_, kReplicationHeartbeatKey);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, "2027-01-15T08:00:20.12Z");
  EXPECT_EQ(heartbeatText(base::Time::Unix(1'800'000'000)), "2027-01-15T08:00:00Z");
}

TEST(LagSeconds, Compute) {
  base::Time now = base::Time::Unix(1'800'000'000);
  // Text that is empty or not a time gives no value at all, so a caller can tell it from a lag of
  // 0.
  EXPECT_EQ(coordapi::ComputeLagSeconds("", now), std::nullopt);
  EXPECT_EQ(coordapi::ComputeLagSeconds("yesterday", now), std::nullopt);
  EXPECT_DOUBLE_EQ(*coordapi::ComputeLagSeconds("2027-01-15T07:55:00Z", now), 300);
  EXPECT_DOUBLE_EQ(*coordapi::ComputeLagSeconds("2027-01-15T07:59:59.5Z", now), 0.5);
  // A heartbeat ahead of the local clock gives a negative lag; it is not cut to 0.
  EXPECT_DOUBLE_EQ(*coordapi::ComputeLagSeconds("2027-01-15T08:00:05Z", now), -5);
}

TEST_F(StoreLoopsTest, StandbyLagWarningOnceAndRecovery) {
  // A primary wrote the heartbeat; the standby reads a copy of the file.
  const base::Time hb = base::Time::Unix(1'800'000'000);
  writeReplicationHeartbeat(ctx_, *s_, hb);
  // The writer is closed before the same file is opened read-only. Storing the new handle in s_
  // lets TearDown close it.
  ASSERT_TRUE(s_->Close().has_value());
  auto ro = store::Open(dir_.File("coord.db"), true);
  ASSERT_TRUE(ro.has_value()) << ro.error().Text();
  s_ = *ro;

  metrics::Registry reg;
  auto& gauge = reg.MustNewGauge({.Name = "vpn_coord_replication_lag_seconds", .Help = "l"});
  replicationLagMonitor mon(&gauge);
  base::testing::LogCapture logs;
  struct Step {
    double age;  // seconds since the heartbeat at the pass
    std::vector<std::string> newLines;
  };
  // Number of log lines already checked. The capture keeps growing, so each step compares only the
  // lines added since the one before.
  std::size_t seen = 0;
  // The steps run in order on one monitor and depend on its flag: 299.6 is under the limit, 300.4
  // raises the flag and logs, 301 and 310 find it raised and stay silent, 12 clears it with one
  // line, and -3 changes nothing.
  for (const auto& st : std::vector<Step>{
           {299.6, {}},
           {300.4, {"coord: \u26a0 replication lag 300s (>5min) \u2014 replica is stale"}},
           {301, {}},
           {310, {}},
           {12, {"coord: replication lag recovered to 12s (<5min)"}},
           {-3, {}},  // a heartbeat from the future: negative, never stale
       }) {
    mon.Pass(ctx_, *s_, hb.Add(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(st.age))));
    // A small tolerance, because the age goes from a double to a whole number of clock ticks and
    // back.
    EXPECT_NEAR(gauge.Value(), st.age, 1e-6);
    auto lines = logs.messages();
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end());
    seen = lines.size();
    EXPECT_EQ(fresh, st.newLines) << st.age;
  }
}

TEST_F(StoreLoopsTest, StandbyWithHeartbeat301sOldWarnsOnceOverManyPasses) {
  writeReplicationHeartbeat(ctx_, *s_, base::Time::Unix(1'800'000'000));
  scriptedClock fc;
  fc.now = base::Time::Unix(1'800'000'301);
  // Five sleeps of 10 s make six passes, with lags of 301, 311 and so on up to 351 s. All are over
  // the limit, yet only the first may log, and the gauge ends at 301 + 50.
  fc.maxSleeps = 5;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  fc.cancel = cancel;
  metrics::Registry reg;
  auto& gauge = reg.MustNewGauge({.Name = "vpn_coord_replication_lag_seconds", .Help = "l"});
  base::testing::LogCapture logs;
  runReplicationLagMonitor(ctx, s_, &gauge, kHeartbeatPeriod, fc.clock());
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"coord: \u26a0 replication lag 301s (>5min) \u2014 replica is stale"});
  EXPECT_DOUBLE_EQ(gauge.Value(), 351);
}

TEST_F(StoreLoopsTest, NoHeartbeatLeavesTheGaugeAlone) {
  metrics::Registry reg;
  auto& gauge = reg.MustNewGauge({.Name = "vpn_coord_replication_lag_seconds", .Help = "l"});
  // A lag of -1 could not come from either pass below, so it shows that the gauge was not written.
  gauge.Set(-1);
  replicationLagMonitor mon(&gauge);
  base::testing::LogCapture logs;
  // The first pass finds no heartbeat, the second one that cannot be parsed; both must return
  // without a log line.
  mon.Pass(ctx_, *s_, base::Time::Now());
  ASSERT_TRUE(s_->SetSetting(ctx_, kReplicationHeartbeatKey, "not a time", base::Time::Now()).has_value());
  mon.Pass(ctx_, *s_, base::Time::Now());
  EXPECT_EQ(gauge.Value(), -1);
  EXPECT_TRUE(logs.messages().empty());
}

TEST(OtherLoops, FramesOfLaterSubsystems) {
  base::testing::LogCapture logs;
  bool ran = false;
  runACLPushLoop(base::Context::Background(), false, [&](const base::Context&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"coordsvc: acl push loop not started (coord is read-only)"});
  runACLPushLoop(base::Context::Background(), true, [&](const base::Context&) { ran = true; });
  EXPECT_TRUE(ran);

  // The lease loop waits for its first tick; errors are logged.
  scriptedClock fc;
  fc.maxSleeps = 2;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  fc.cancel = cancel;
  int leases = 0;
  runDeviceTerminalLeaseLoop(ctx, [&](const base::Context&) -> base::Result<void> {
    // Each tick fails, and the count of 2 shows that an error does not stop the loop.
    ++leases;
    return base::Fail(std::string("database is locked"));
  }, fc.clock());
  EXPECT_EQ(fc.sleeps, (std::vector<base::Duration>{60s, 60s}));
  EXPECT_EQ(leases, 2);
  // Only the last line is compared, since the capture still holds the line from the read-only push
  // loop.
  EXPECT_EQ(logs.messages().back(), "devterm: expire leases: database is locked");

  // The allocator's trim: after each period, not at once, until the end.
  scriptedClock tc;
  tc.maxSleeps = 3;
  auto [tctx, tcancel] = base::Context::WithCancel(base::Context::Background());
  tc.cancel = tcancel;
  int trims = 0;
  runMemoryTrimLoop(tctx, [&] { ++trims; }, kMemoryTrimPeriod, tc.clock());
  EXPECT_EQ(tc.sleeps, (std::vector<base::Duration>{30s, 30s, 30s}));
  // Three sleeps and three passes: with a pass at once there would be four.
  EXPECT_EQ(trims, 3);
  trimFreeMemory();

  metrics::Registry reg;
  auto observe = downloadSlotObserver(
      reg.MustNewCounterVec({"pool", "outcome"}, {.Name = "vpn_coord_release_download_slot_total", .Help = "s"}),
      reg.MustNewHistogramVec({"pool"}, {.Name = "vpn_coord_release_download_wait_seconds", .Help = "w",
                                         .Buckets = {0.01, 0.5, 2}}));
  observe("fleet", "waited", 1500ms);
  std::string body = reg.Scrape(base::Context::Background()).Body;
  // The labels appear in name order, outcome before pool, although they were registered the other
  // way round.
  EXPECT_NE(body.find("vpn_coord_release_download_slot_total{outcome=\"waited\",pool=\"fleet\"} 1"), std::string::npos)
      << body;
  EXPECT_NE(body.find("vpn_coord_release_download_wait_seconds_sum{pool=\"fleet\"} 1.5"), std::string::npos) << body;
}

// A wall clock that runs with the monotonic one, or drifts by seconds, is
// no step; one that jumps by more than a minute either way is, once: the
// look after it measures from the new time.
TEST(ClockStepWatch, StepsOverAMinuteAreFoundOnce) {
  struct Case {
    std::string name;
    base::Duration wallRan, steadyRan;
    std::optional<base::Duration> step;
  };
  for (const auto& c : std::vector<Case>{
           {"in step", 5s, 5s, std::nullopt},
           {"a drift of seconds", 35s, 5s, std::nullopt},
           {"exactly a minute ahead", 65s, 5s, std::nullopt},
           {"an hour forward", 1h + 5s, 5s, 1h},
           {"an hour back", -1h + 5s, 5s, -1h},
           {"stopped for a while (suspended box)", 5s, 10min, -10min + 5s},
       }) {
    clockStepWatch w;
    const base::Time wall = base::Time::Unix(1'800'000'000);
    // An arbitrary start well above zero; only differences between looks count.
    const auto steady = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    EXPECT_FALSE(w.Look(wall, steady)) << c.name << ": the first look has nothing to compare";
    const auto steadyRan = std::chrono::duration_cast<std::chrono::steady_clock::duration>(c.steadyRan);
    // The expected step is wallRan minus steadyRan. For the suspended box that is 5 s - 600 s =
    // -595 s, reported as a step back although the wall clock did move forward.
    EXPECT_EQ(w.Look(wall.Add(c.wallRan), steady + steadyRan), c.step) << c.name;
    // Both clocks move on by the same 5 s from the previous look, so the difference is 0 and the
    // earlier step is not reported again.
    EXPECT_FALSE(w.Look(wall.Add(c.wallRan + 5s), steady + steadyRan + 5s)) << c.name << ": found once";
  }
}

}  // namespace
}  // namespace coordcmd
