/*
 * Drives the orchestrator through whole passes over a test store, with a clock the tests move by
 * hand. A typical test queues rows, sets `now_`, ticks to dispatch, changes what the device or
 * agent reports, and ticks again to have it judged. Outcomes are read back from the store: the
 * row's lifecycle and reason, the number of requests, and the pause setting. Looped cases that can
 * pause the fleet delete that setting first, because a pause left behind would cancel the next
 * case's queue.
 */
#include "internal/coordsvc/fleet/orchestrator.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/coordsvc/fleet/upgrades_fixture_test.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using store::testing::Script;
using store::testing::Sql;

// Upgrade rows from v2.0.0 to v2.1.0 queued as Enqueue writes them, over
// devices that run v2.0.0 and were seen at t0.
class Orch : public testing::UpgradesDB {
 protected:
  // The base set-up has to run first, as the store and `t0_` are used right after it. The UPDATE
  // has no WHERE, so it also brings devices the base fixture made to the same version, session and
  // time.
  void SetUp() override {
    UpgradesDB::SetUp();
    device("dev_c", "10.168.0.12");
    device("dev_m1", "10.168.0.20", "acct_m");
    device("dev_m2", "10.168.0.21", "acct_m");
    device("dev_m3", "10.168.0.22", "acct_m");
    Script(*st_, "UPDATE devices SET version = 'v2.0.0', agent_session_id = 'sess-1', last_seen_at = '" +
                     t0_.FormatRFC3339() + "'");
    // Devices were seen at t0, so with this window a tick up to two minutes later still finds them
    // online.
    threshold_ = 120s;
  }
  // The deadline written here is replaced at dispatch. The baseline session equals the one SetUp
  // gives the devices, so a restart shows only once a test changes the device's session.
  void queue(const std::string& id, const std::string& device, const std::string& account, base::Time at,
             const std::string& baseline = "v2.0.0") {
    ASSERT_TRUE(st_->UpsertCommandStatus(ctx_, store::CommandStatusRow{.RequestID = id,
                                                                      .AccountID = account,
                                                                      .DeviceID = device,
                                                                      .Action = "trigger_upgrade",
                                                                      .Lifecycle = "queued",
                                                                      .Target = "v2.1.0",
                                                                      .Baseline = baseline,
                                                                      .ConfirmDeadline = at.Add(25min),
                                                                      .BaselineSessionID = "sess-1",
                                                                      .CreatedAt = at,
                                                                      .UpdatedAt = at})
                    .has_value());
  }
  // Three rows per account, the heads first.
  void queueSix() {
    int n = 0;
    for (const auto& [dev, acct] : std::vector<std::pair<std::string, std::string>>{{"dev_a", "acct_o"},
                                                                                   {"dev_m1", "acct_m"},
                                                                                   {"dev_b", "acct_o"},
                                                                                   {"dev_m2", "acct_m"},
                                                                                   {"dev_c", "acct_o"},
                                                                                   {"dev_m3", "acct_m"}}) {
      // The accounts alternate, one second apart: dev_a at t0, dev_m1 at 1 s, dev_b at 2 s and so
      // on. That makes up_dev_a the head of acct_o and up_dev_m1 the head of acct_m.
      queue("up_" + dev, dev, acct, t0_.Add(std::chrono::seconds(n++)));
    }
  }
  // `set` is pasted in as SQL, so callers pass whole column assignments with their quotes.
  void setDevice(const std::string& id, const std::string& set) {
    Script(*st_, "UPDATE devices SET " + set + " WHERE id = '" + id + "'");
  }
  // A lifecycle without rows has no key, so comparing the whole map also proves that no row is in
  // some other state.
  std::map<std::string, int> countByLifecycle() {
    std::map<std::string, int> out;
    for (auto& r : Sql(*st_, "SELECT lifecycle, COUNT(*) FROM command_status GROUP BY lifecycle")) {
      out[std::string(r.Text(0))] = static_cast<int>(r.Int(1));
    }
    return out;
  }
  // A dispatch writes one request, so this counts dispatches; zero shows that rows ended without
  // reaching an agent.
  int requests() { return static_cast<int>(Sql(*st_, "SELECT COUNT(*) FROM diag_requests")[0].Int(0)); }
  void tick() { svc_->Upgrades.Tick(ctx_); }
  // No value means that the setting could not be read. A fleet that was never paused gives a value
  // with On false.
  std::optional<PauseState> paused() {
    StoreSettings settings(st_);
    auto p = GetUpgradePause(ctx_, settings);
    if (!p) return std::nullopt;
    return *p;
  }
};

TEST_F(Orch, OnePassDispatchesOneHeadPerAccount) {
  queueSix();
  now_ = t0_.Add(60s);
  tick();
  EXPECT_EQ(row("up_dev_a").Lifecycle, "running");
  EXPECT_EQ(row("up_dev_m1").Lifecycle, "running");
  // Six rows in two accounts: one head each is running, the other four wait.
  EXPECT_EQ(countByLifecycle(), (std::map<std::string, int>{{"queued", 4}, {"running", 2}}));
  EXPECT_EQ(requests(), 2);
  auto head = row("up_dev_a");
  EXPECT_EQ(head.Reason, "");
  // Counted from the dispatch at 60 s; the row was queued with t0 plus 25 minutes.
  EXPECT_EQ(head.ConfirmDeadline, now_.Add(25min));
  auto req = st_->GetDiagRequest(ctx_, "acct_o", "up_dev_a");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Action, "trigger_upgrade");
  EXPECT_EQ(req->CreatedBy, "orchestrator");
  EXPECT_EQ(req->ExpiresAt, now_.Add(10min));

  // An account with a running row gets nothing more, pass after pass.
  now_ = t0_.Add(75s);
  tick();
  EXPECT_EQ(countByLifecycle(), (std::map<std::string, int>{{"queued", 4}, {"running", 2}}));
  // The path used at enqueue keeps the same rule as the tick: the running row blocks the account
  // and no third request appears.
  svc_->Upgrades.DispatchHeadIfFree(ctx_, "acct_o");
  EXPECT_EQ(requests(), 2);
}

TEST_F(Orch, FailedReportEndsTheRowAndPausesTheFleet) {
  queueSix();
  now_ = t0_.Add(60s);
  tick();
  ASSERT_TRUE(st_->UpsertUpgradeResult(ctx_, store::UpgradeResultRow{.DeviceID = "dev_a",
                                                                    .Target = "v2.1.0",
                                                                    .State = "failed",
                                                                    .Error = "download: disk full",
                                                                    .StartedAt = t0_.Add(61s),
                                                                    .ReportedAt = t0_.Add(70s)})
                  .has_value());
  // This pass ends up_dev_a while advancing running rows, before it dispatches. acct_o is then
  // free, yet its next row is cancelled and not started, because the pause is already on.
  now_ = t0_.Add(75s);
  tick();
  auto a = row("up_dev_a");
  EXPECT_EQ(a.Lifecycle, "failed");
  EXPECT_EQ(a.Reason, "download: disk full");
  // A pause touches queued rows only; the other account's upgrade carries on.
  EXPECT_EQ(row("up_dev_m1").Lifecycle, "running");
  for (const auto& id : {"up_dev_b", "up_dev_c", "up_dev_m2", "up_dev_m3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(row(id).Lifecycle, "cancelled");
    EXPECT_EQ(row(id).Reason, "升级已暂停,排队已取消");
  }
  auto p = paused();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->On);
  EXPECT_EQ(p->Source, "auto");
  EXPECT_EQ(p->Kind, "failed");
  EXPECT_EQ(p->DeviceID, "dev_a");
  EXPECT_EQ(p->DeviceVIP, "10.168.0.10");
  EXPECT_EQ(p->Reason, "升级失败:download: disk full");
  // Six rows less the two dispatched ones.
  EXPECT_EQ(p->CancelledCount, 4);
  EXPECT_EQ(p->At, now_.FormatRFC3339Nano());
}

// Times are stored in whole seconds: a failure reported in the second of
// the dispatch belongs to this upgrade; one from before it, or for another
// target, does not.
TEST_F(Orch, FailedReportsCountFromTheDispatchSecond) {
  struct Case {
    std::string name;
    base::Duration reportedAfterDispatch;
    std::string target;
    std::string lifecycle;
  };
  for (const auto& c : std::vector<Case>{{"a second before", -1s, "v2.1.0", "running"},
                                         {"in the dispatch second", 600ms, "v2.1.0", "failed"},
                                         {"later", 5s, "v2.1.0", "failed"},
                                         {"another target", 5s, "v2.2.0", "running"}}) {
    SCOPED_TRACE(c.name);
    // The pause setting goes too, since the failing cases switch it on.
    Script(*st_, "DELETE FROM command_status; DELETE FROM diag_requests; DELETE FROM device_upgrade_result; "
                 "DELETE FROM coord_settings");
    queue("up_a", "dev_a", "acct_o", t0_);
    // Dispatched at 10.2 s, stored as 10. A report one second earlier, at 9.2 s, is stored as 9
    // and is too old; one 600 ms later, at 10.8 s, is stored as 10 and counts.
    const base::Time dispatched = t0_.Add(10s).Add(200ms);
    now_ = dispatched;
    tick();
    ASSERT_EQ(row("up_a").Lifecycle, "running");
    ASSERT_TRUE(st_->UpsertUpgradeResult(ctx_, store::UpgradeResultRow{.DeviceID = "dev_a",
                                                                      .Target = c.target,
                                                                      .State = "failed",
                                                                      .Error = "download: disk full",
                                                                      .StartedAt = t0_,
                                                                      .ReportedAt = dispatched.Add(c.reportedAfterDispatch)})
                    .has_value());
    now_ = dispatched.Add(15s);
    tick();
    EXPECT_EQ(row("up_a").Lifecycle, c.lifecycle);
  }
}

// Rows that a single pass ends at dispatch, before any request exists. Of these endings only the
// failure pauses the fleet.
TEST_F(Orch, DispatchEnds) {
  struct Case {
    std::string name;
    std::string set;  // device columns
    std::string baseline;
    std::string latest;
    std::string lifecycle, reason;
    bool pauses;
  };
  int n = 0;
  // In the 121 s case the device was last seen 61 s before t0 and is judged 60 s after it, one
  // second over the 120 s window.
  for (const auto& c : std::vector<Case>{
           {"too old", "version = 'v1.43.9'", "v1.43.9", "", "failed", "不支持(需手动先升一次到 v1.44.0)", true},
           {"at target", "version = 'v2.1.0'", "v2.0.0", "", "succeeded", "已在目标版本", false},
           {"latest without baseline", "version = 'v2.2.0'", "", "v2.2.0", "succeeded", "已是最新版本", false},
           {"offline 121 s", "last_seen_at = '" + t0_.Add(-61s).FormatRFC3339() + "'", "v2.0.0", "", "skipped",
            "设备离线,已跳过", false},
           {"never seen", "last_seen_at = NULL", "v2.0.0", "", "skipped", "设备离线,已跳过", false},
       }) {
    SCOPED_TRACE(c.name);
    Script(*st_, "DELETE FROM command_status; DELETE FROM coord_settings; UPDATE devices SET version = 'v2.0.0', "
                 "last_seen_at = '" + t0_.FormatRFC3339() + "'");
    setDevice("dev_a", c.set);
    latest_ = c.latest;
    const std::string id = "up_" + std::to_string(++n);
    queue(id, "dev_a", "acct_o", t0_, c.baseline);
    now_ = t0_.Add(60s);
    tick();
    EXPECT_EQ(row(id).Lifecycle, c.lifecycle);
    EXPECT_EQ(row(id).Reason, c.reason);
    // Requests are not deleted between the cases, so this also covers the ones before.
    EXPECT_EQ(requests(), 0);
    auto p = paused();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->On, c.pauses);
    if (c.pauses) {
      EXPECT_EQ(p->Reason, "升级失败:" + c.reason);
      EXPECT_EQ(p->Kind, "failed");
    }
  }
  // With no threshold the device that was seen long ago is dispatched.
  Script(*st_, "DELETE FROM command_status");
  // A zero threshold turns the offline test off, so even a device that was never seen gets its
  // upgrade.
  threshold_ = 0s;
  setDevice("dev_a", "last_seen_at = NULL");
  queue("up_free", "dev_a", "acct_o", t0_);
  tick();
  EXPECT_EQ(row("up_free").Lifecycle, "running");
}

TEST_F(Orch, AFailureInThePassCancelsOnlyTheRowsAfterIt) {
  // acct_m's head is dispatched before acct_o's head fails at dispatch:
  // the pause it switches on cancels the queued rows, not the row already
  // dispatched in the same pass.
  queue("up_m1", "dev_m1", "acct_m", t0_);
  // The times fix the order up_m1, up_a, up_m2, up_b. up_m1 is only held when up_a is judged, and
  // must be written before up_a's failure cancels the queue.
  queue("up_a", "dev_a", "acct_o", t0_.Add(1s));
  queue("up_m2", "dev_m2", "acct_m", t0_.Add(2s));
  queue("up_b", "dev_b", "acct_o", t0_.Add(3s));
  // Below the minimum version, so the head of acct_o fails at dispatch.
  setDevice("dev_a", "version = 'v1.0.0'");
  now_ = t0_.Add(60s);
  tick();
  EXPECT_EQ(row("up_m1").Lifecycle, "running");
  EXPECT_EQ(row("up_a").Lifecycle, "failed");
  EXPECT_EQ(row("up_m2").Lifecycle, "cancelled");
  EXPECT_EQ(row("up_b").Lifecycle, "cancelled");
  EXPECT_EQ(requests(), 1);
  auto p = paused();
  ASSERT_TRUE(p && p->On);
  // up_m2 and up_b; the failed row itself is not counted.
  EXPECT_EQ(p->CancelledCount, 2);
}

TEST_F(Orch, OnlyAMissingDeviceFailsTheRow) {
  // A device read that fails for another reason leaves the row queued and
  // the fleet unpaused.
  queue("up_a", "dev_a", "acct_o", t0_);
  // With the table renamed the read fails, but not as "not found", which is the difference under
  // test.
  Script(*st_, "ALTER TABLE devices RENAME TO devices_away");
  now_ = t0_.Add(60s);
  testing::LogCapture log;
  svc_->Upgrades.DispatchHeadIfFree(ctx_, "acct_o");
  EXPECT_EQ(row("up_a").Lifecycle, "queued");
  // The setting was never written, which says more than a pause that is off.
  EXPECT_EQ(pause(), "(absent)");
  // The one line is the note that the upgrade stays queued.
  EXPECT_EQ(log.lines().size(), 1u);
  Script(*st_, "ALTER TABLE devices_away RENAME TO devices");

  Script(*st_, "DELETE FROM devices WHERE id = 'dev_a'");
  // The table is back and only the device's row is gone, so this time the lookup is a true "not
  // found".
  svc_->Upgrades.DispatchHeadIfFree(ctx_, "acct_o");
  EXPECT_EQ(row("up_a").Lifecycle, "failed");
  EXPECT_EQ(row("up_a").Reason, "设备不存在");
  auto p = paused();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->On);
  // The address is read from the device when the pause is built, and there is no device left to
  // read.
  EXPECT_EQ(p->DeviceVIP, "");
}

TEST_F(Orch, ASecondFailureKeepsThePause) {
  queue("up_m", "dev_m1", "acct_m", t0_);
  now_ = t0_.Add(10s);
  tick();
  ASSERT_EQ(row("up_m").Lifecycle, "running");
  // Listing the requests counts as the agent collecting them. Without it the row would end as
  // skipped once its request expires, and never reach the timeout this test needs.
  ASSERT_TRUE(st_->ListActiveDiagRequestsForDevice(ctx_, "dev_m1", now_).has_value());  // collected
  // dev_a is too old: its upgrade fails at dispatch and pauses the fleet.
  setDevice("dev_a", "version = 'v1.0.0'");
  queue("up_a", "dev_a", "acct_o", t0_.Add(20s));
  queue("up_b", "dev_b", "acct_o", t0_.Add(21s));
  now_ = t0_.Add(30s);
  tick();
  EXPECT_EQ(row("up_a").Lifecycle, "failed");
  auto p = paused();
  ASSERT_TRUE(p && p->On);
  EXPECT_EQ(p->DeviceID, "dev_a");
  // Only up_b was still queued; up_m was already running and up_a is the row that failed.
  EXPECT_EQ(p->CancelledCount, 1);
  const std::string first = pause();
  // The running upgrade of dev_m1 now times out: the pause keeps its cause.
  now_ = t0_.Add(10s + 26min);
  // Dispatched at 10 s with 25 minutes to confirm, so the deadline has passed by one minute here.
  tick();
  EXPECT_EQ(row("up_m").Lifecycle, "timeout");
  // The stored text is compared whole, so device, reason, count and time must all be those of the
  // first failure.
  EXPECT_EQ(pause(), first);
}

// Each case dispatches one row, lets the device or agent report something, and checks how the next
// pass judges it. The pause must follow failures and timeouts, not skips, successes or a row still
// running.
TEST_F(Orch, RunningRows) {
  struct Case {
    std::string name;
    std::string set;                          // device columns after dispatch
    // No value means the agent has not answered at all, which differs from an answer with empty
    // output.
    std::optional<std::string> result;        // the agent's answer: output
    std::string resultErr;
    base::Duration after;
    std::string lifecycle, reason;
    bool pauses;
  };
  // The padded texts check the trimming: " boom \n" becomes the reason "boom", and the busy answer
  // is recognised despite its blanks. Only the last case waits 26 minutes, one more than the
  // confirm window.
  for (const auto& c : std::vector<Case>{
           {"landed", "version = 'v2.1.0', agent_session_id = 'sess-2'", std::nullopt, "", 2min, "succeeded", "",
            false},
           {"wrong version", "version = 'v2.0.5'", std::nullopt, "", 2min, "failed", "装到非目标版本 v2.0.5", true},
           {"agent error", "", "", " boom \n", 2min, "failed", "boom", true},
           {"up to date", "", "up-to-date", "", 2min, "skipped",
            "agent 判已是最新,未执行升级(设备 v2.0.0,目标 v2.1.0)", false},
           {"busy", "", " upgrade already in progress ", "", 2min, "skipped", "设备上一次升级仍在进行,本次未执行",
            false},
           {"restarted on the old version", "agent_session_id = 'sess-2'", std::nullopt, "", 2min, "running",
            std::string(UpgradeRestartWaitingNote), false},
           {"deadline", "", std::nullopt, "", 26min, "timeout", "窗口内未确认升级", true},
       }) {
    SCOPED_TRACE(c.name);
    Script(*st_, "DELETE FROM command_status; DELETE FROM diag_requests; DELETE FROM diag_results; "
                 "DELETE FROM coord_settings; UPDATE devices SET version = 'v2.0.0', agent_session_id = 'sess-1', "
                 "last_seen_at = '" + t0_.FormatRFC3339() + "'");
    queue("up_a", "dev_a", "acct_o", t0_);
    now_ = t0_.Add(10s);
    tick();
    ASSERT_EQ(row("up_a").Lifecycle, "running");
    // Needed for the deadline case, where an uncollected request would be skipped instead of
    // timing out.
    ASSERT_TRUE(st_->ListActiveDiagRequestsForDevice(ctx_, "dev_a", now_).has_value());  // collected
    // An empty set would make an UPDATE without assignments, so the device is left alone.
    if (!c.set.empty()) setDevice("dev_a", c.set);
    if (c.result) answer("up_a", *c.result, c.resultErr, now_.Add(30s));
    now_ = now_.Add(c.after);
    tick();
    EXPECT_EQ(row("up_a").Lifecycle, c.lifecycle);
    EXPECT_EQ(row("up_a").Reason, c.reason);
    auto p = paused();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->On, c.pauses);
  }
}

TEST_F(Orch, NeverCollectedIsSkippedWithoutPause) {
  queue("up_a", "dev_a", "acct_o", t0_);
  now_ = t0_.Add(10s);
  tick();
  // The request was dispatched at 10 s and lives ten minutes, so it expired one second ago, while
  // the 25 minutes for confirming are still running. The row therefore ends as undelivered, not as
  // a timeout.
  now_ = t0_.Add(10s + 10min + 1s);  // past the request's expiry, device not seen since
  tick();
  EXPECT_EQ(row("up_a").Lifecycle, "skipped");
  EXPECT_EQ(row("up_a").Reason, "下发后设备离线,未取件,已跳过");
  // A skip does not even write the setting.
  EXPECT_EQ(pause(), "(absent)");
}

TEST_F(Orch, TimeoutsAreJudgedAgainForAnHour) {
  struct Case {
    base::Duration age;
    std::string want;
  };
  int n = 0;
  // One minute on either side of the one-hour window. The device reaches the target in both cases,
  // so the age of the timeout alone decides.
  for (const auto& c : std::vector<Case>{{59min, "succeeded"}, {61min, "timeout"}}) {
    SCOPED_TRACE(c.want);
    const std::string id = "up_t" + std::to_string(++n);
    queue(id, "dev_a", "acct_o", t0_);
    now_ = t0_.Add(2h);
    // Moves the row straight to timeout with a back-dated time, without a dispatch and without the
    // pause a real timeout would cause.
    ASSERT_TRUE(st_->SetCommandLifecycle(ctx_, id, "timeout", "窗口内未确认升级", now_.Add(-c.age)).has_value());
    setDevice("dev_a", "version = 'v2.1.0'");
    tick();
    EXPECT_EQ(row(id).Lifecycle, c.want);
    EXPECT_EQ(pause(), "(absent)");
  }
}

TEST_F(Orch, TickAndEnqueueDispatchOneRowOnce) {
  // Repeated to give the two callers several chances to overlap in different ways.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Script(*st_, "DELETE FROM command_status; DELETE FROM diag_requests");
    queue("up_a", "dev_a", "acct_o", t0_);
    // Set before the thread starts, because both callers read the clock.
    now_ = t0_.Add(10s);
    std::thread t([&] { svc_->Upgrades.Tick(ctx_); });
    svc_->Upgrades.DispatchHeadIfFree(ctx_, "acct_o");
    t.join();
    // Both may have seen the row queued, but just one of them may move it and write the request.
    EXPECT_EQ(requests(), 1);
    EXPECT_EQ(row("up_a").Lifecycle, "running");
  }
}

TEST_F(Orch, ConfirmLightAppliesSignals) {
  light("ctl_1", "set_relay_only", t0_);
  now_ = t0_.Add(10s);
  auto r = row("ctl_1");
  // No signal and no passed deadline: nothing is written, so the copy in `r` is still right for
  // the next call.
  svc_->Upgrades.ConfirmLight(ctx_, r, LightSignals{});
  EXPECT_EQ(row("ctl_1").Lifecycle, "dispatched");
  svc_->Upgrades.ConfirmLight(ctx_, r, LightSignals{.Errored = true});
  EXPECT_EQ(row("ctl_1").Lifecycle, "failed");
  EXPECT_EQ(row("ctl_1").Reason, "agent 执行出错");
  light("ctl_2", "set_relay_only", t0_);
  // Past the deadline that the light row carries, so the timeout comes from the row and not from a
  // signal.
  now_ = t0_.Add(91s);
  svc_->Upgrades.ConfirmLight(ctx_, row("ctl_2"), LightSignals{});
  EXPECT_EQ(row("ctl_2").Lifecycle, "timeout");
}

}  // namespace
}  // namespace coordsvc
