/*
 * Exercises light-command confirmation and the stop and resume of upgrades against a migrated
 * SQLite store, with time moved by hand through now_. The confirmation tests write commands and
 * answers at chosen times, move the clock, call confirm() and read the rows back, so the order of
 * those times decides the outcome. The stop and resume tests start from three upgrades in two
 * states and check rows, counts, the pause setting and audit lines. Store failures are forced with
 * SQL triggers, which must be in place before the call they break.
 */
#include "internal/coordsvc/fleet/upgrades.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/coordsvc/services.h"
#include "internal/coordsvc/fleet/upgrades_fixture_test.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using store::testing::Script;
using testing::UpgradesDB;

// A full readback that is neither a receipt nor a report of an exit apply that failed or is under
// way, so a fresh one confirms the commands tested here.
const std::string kFull = R"({"version":"v1.80.0","up":true,"exitNode":"x","exitLastStatus":"ok"})";

TEST_F(UpgradesDB, StateReadbackConfirmsGetState) {
  struct Case {
    std::string error;
    std::string lifecycle, reason;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{"", "succeeded", "刷新成功"}, {"read failed", "failed", "刷新失败"}}) {
    SCOPED_TRACE(c.lifecycle);
    const std::string id = "ctlreq_gs" + std::to_string(++n);
    // Rounds lie an hour apart, so the answer of round one is older than the command of round two
    // and cannot confirm it.
    now_ = t0_.Add(std::chrono::hours(n));
    light(id, "get_state", now_);
    answer(id, kFull, c.error, now_.Add(5s));
    now_ = now_.Add(10s);
    auto [changed, any] = confirm();
    ASSERT_TRUE(any);
    EXPECT_EQ(changed.RequestID, id);
    EXPECT_EQ(changed.Lifecycle, c.lifecycle);
    auto r = row(id);
    EXPECT_EQ(r.Lifecycle, c.lifecycle);
    EXPECT_EQ(r.Reason, c.reason);
    // The change is dated by the judging time, ten seconds after creation, not by the answer at
    // five.
    EXPECT_EQ(r.UpdatedAt, now_);
  }
}

TEST_F(UpgradesDB, StaleReadbackTimesOutThenAFreshOneConfirms) {
  readback("ctlreq_old", kFull, "", t0_);
  // Deadlines fall at t0_+100s and t0_+101s, so the check at 60s finds both commands open and the
  // one at 102s finds both overdue.
  light("ctlreq_gs", "get_state", t0_.Add(10s));
  light("ctlreq_relay", "set_relay_only", t0_.Add(11s));
  now_ = t0_.Add(60s);
  EXPECT_FALSE(confirm().second);  // an older readback confirms nothing
  now_ = t0_.Add(102s);            // past both deadlines
  EXPECT_TRUE(confirm().second);
  EXPECT_EQ(row("ctlreq_gs").Lifecycle, "timeout");
  EXPECT_EQ(row("ctlreq_gs").Reason, "刷新未确认");
  EXPECT_EQ(row("ctlreq_relay").Lifecycle, "timeout");
  EXPECT_EQ(row("ctlreq_relay").Reason, "窗口内未确认生效");
  // Both rows are judged timeout again, which equals the lifecycle they have, so no change is
  // reported.
  EXPECT_FALSE(confirm().second);  // nothing new

  // Timing out is not final: the rows are still listed, and a readback at 200s is newer than both.
  readback("ctlreq_new", kFull, "", t0_.Add(200s));
  now_ = t0_.Add(201s);
  auto [last, any] = confirm();
  ASSERT_TRUE(any);
  EXPECT_EQ(last.RequestID, "ctlreq_relay");  // the last of the two, oldest first
  EXPECT_EQ(row("ctlreq_gs").Lifecycle, "succeeded");
  EXPECT_EQ(row("ctlreq_gs").Reason, "刷新成功");
  EXPECT_EQ(row("ctlreq_relay").Lifecycle, "succeeded");
  EXPECT_EQ(row("ctlreq_relay").Reason, "");
}

TEST_F(UpgradesDB, ExitCommandWaitsForAFullReadbackAfterItsReceipt) {
  light("ctlreq_exit", "set_exit_node", t0_);
  answer("ctlreq_exit", R"({"accepted":true})", "", t0_.Add(2s));
  // The receipt is fresh, but a bare receipt does not count, and the 90-second deadline is far
  // off, so nothing moves.
  now_ = t0_.Add(3s);
  EXPECT_FALSE(confirm().second);  // the newest readback is the receipt itself
  EXPECT_EQ(row("ctlreq_exit").Lifecycle, "dispatched");

  // A full readback saying the apply is still under way keeps it open.
  readback("ctlreq_rb1", R"({"version":"v1.80.0","exitLastStatus":"pending"})", "", t0_.Add(5s));
  // The readback at 5s is later than the receipt at 2s, so the wait for a full readback is over;
  // the pending status is what holds the command back now.
  now_ = t0_.Add(6s);
  EXPECT_FALSE(confirm().second);

  readback("ctlreq_rb2", kFull, "", t0_.Add(8s));
  now_ = t0_.Add(9s);
  EXPECT_TRUE(confirm().second);
  EXPECT_EQ(row("ctlreq_exit").Lifecycle, "succeeded");
}

// The readback itself carries no error, so the text comes from exitLastError. took and errored are
// then both true, and the expected failed shows that the error wins.
TEST_F(UpgradesDB, ExitCommandFailsOnTheApplyError) {
  struct Case {
    std::string error, reason;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {"route add: default gw owned by utun3", "可能有其他 VPN 软件占用了默认路由,请退出其他 VPN 后重试"},
           {"netlink: permission denied", "agent 执行出错"}}) {
    SCOPED_TRACE(c.error);
    const auto t = t0_.Add(std::chrono::hours(++n));
    const std::string id = "ctlreq_exit" + std::to_string(n);
    light(id, "set_exit_node", t);
    answer(id, R"({"accepted":true})", "", t.Add(2s));
    // The error text is pasted into the JSON unescaped, so a new case must not contain quotes or
    // backslashes.
    readback("ctlreq_rb" + std::to_string(n),
             R"({"version":"v1.80.0","exitLastStatus":"error","exitLastError":")" + c.error + R"("})", "",
             t.Add(5s));
    now_ = t.Add(6s);
    EXPECT_TRUE(confirm().second);
    EXPECT_EQ(row(id).Lifecycle, "failed");
    EXPECT_EQ(row(id).Reason, c.reason);
  }
}

TEST_F(UpgradesDB, ConfirmOnAReadOnlyStoreWritesNothing) {
  light("ctlreq_gs", "get_state", t0_);
  answer("ctlreq_gs", kFull, "", t0_.Add(5s));
  // The read-write store is closed before the same file is opened read-only; from here on the
  // helpers that go through st_ cannot be used.
  ASSERT_TRUE(st_->Close().has_value());
  auto ro = store::Open(dir_.File("coord.db"), true);
  ASSERT_TRUE(ro.has_value()) << ro.error().Text();
  auto standby = New(Deps{.Store = *ro, .Now = [this] { return now_; }, .Writable = [] { return false; }});
  now_ = t0_.Add(10s);
  auto [last, any] = standby->Upgrades.ConfirmLightFromReadback(ctx_, "acct_o", "dev_a", now_);
  EXPECT_TRUE(any);  // judged, but the write was refused and ignored
  EXPECT_EQ(last.Lifecycle, "succeeded");
  // Reads through the read-only store, since row() would go through the closed st_.
  auto stored = (*ro)->GetCommandStatus(ctx_, "ctlreq_gs");
  ASSERT_TRUE(stored.has_value() && stored->second);
  EXPECT_EQ(stored->first.Lifecycle, "dispatched");
}

// Two queued upgrades of dev_a and one of dev_b that the store dispatched and
// the agent collected.
class StopResume : public UpgradesDB {
 protected:
  // The base must run first: it creates the store and the devices that these rows name.
  void SetUp() override {
    UpgradesDB::SetUp();
    upgrade("ctlreq_a1", "dev_a", t0_);
    upgrade("ctlreq_a2", "dev_a", t0_.Add(1s));
    upgrade("ctlreq_b1", "dev_b", t0_.Add(2s));
    // Moves ctlreq_b1 from queued to running. The request is dated t0_+3s, so 603s is ten minutes
    // later and 1503s is 25 minutes later, the same spans that command() and upgrade() use.
    auto moved = st_->DispatchUpgrade(ctx_,
                                      store::DiagRequestRow{.ID = "ctlreq_b1",
                                                            .AccountID = "acct_o",
                                                            .DeviceID = "dev_b",
                                                            .Action = "trigger_upgrade",
                                                            .Params = "{}",
                                                            .Status = "pending",
                                                            .CreatedBy = "orchestrator",
                                                            .CreatedAt = t0_.Add(3s),
                                                            .ExpiresAt = t0_.Add(603s)},
                                      "sess-b", t0_.Add(1503s));
    ASSERT_TRUE(moved.has_value() && *moved);
    // Listing dev_b's requests stands for the agent fetching them; it is what makes Stop count
    // dev_b as picked.
    ASSERT_TRUE(st_->ListActiveDiagRequestsForDevice(ctx_, "dev_b", t0_.Add(4s)).has_value());
    now_ = t0_.Add(60s);
  }
  void upgrade(const std::string& id, const std::string& device, base::Time at) {
    ASSERT_TRUE(st_->UpsertCommandStatus(ctx_, store::CommandStatusRow{.RequestID = id,
                                                                      .AccountID = "acct_o",
                                                                      .DeviceID = device,
                                                                      .Action = "trigger_upgrade",
                                                                      .Lifecycle = "queued",
                                                                      .Target = "v1.3.0",
                                                                      .Baseline = "v1.2.0",
                                                                      .ConfirmDeadline = at.Add(25min),
                                                                      .CreatedAt = at,
                                                                      .UpdatedAt = at})
                    .has_value());
  }
  std::vector<std::string> lifecycles() {
    return {row("ctlreq_a1").Lifecycle, row("ctlreq_a2").Lifecycle, row("ctlreq_b1").Lifecycle};
  }
};

TEST_F(StopResume, StopCancelsEverythingAndAuditsOnce) {
  testing::LogCapture log;
  auto [res, err] = svc_->Upgrades.Stop(ctx_, owner_);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(res.Queued, 2);
  EXPECT_EQ(res.InFlight, 1);
  // dev_a has two cancelled rows and counts once, so three rows give two devices.
  EXPECT_EQ(res.Devices, 2);
  EXPECT_EQ(res.AlreadyPicked, 1);
  EXPECT_FALSE(res.PauseCleared);
  const std::string reason = StopReason(now_);
  for (const auto& id : {"ctlreq_a1", "ctlreq_a2", "ctlreq_b1"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(row(id).Lifecycle, "cancelled");
    EXPECT_EQ(row(id).Reason, reason);
  }
  EXPECT_EQ(pause(), "(absent)");  // an off pause is not written
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      " admin: owner@example.com upgrade.stop queued=2,inflight=1,devices=2,picked=1,unpaused=false ok\n"))
      << lines[0];
}

TEST_F(StopResume, StopClearsAnOnOrUnreadablePause) {
  // The second value is JSON but not a valid pause, so it takes the unreadable path. By then the
  // first round has cancelled the upgrades; Stop still succeeds and clears the pause with nothing
  // left to cancel.
  for (const std::string& stored : {BuildPauseValue("auto", "failed", "dev_b", "10.168.0.11", 2, "升级失败", t0_),
                                   std::string(R"({"state":"paused"})")}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(st_->SetSetting(ctx_, store::UpgradePauseKey, stored, t0_).has_value());
    auto [res, err] = svc_->Upgrades.Stop(ctx_, owner_);
    ASSERT_FALSE(err) << err->Text();
    EXPECT_TRUE(res.PauseCleared);
    EXPECT_EQ(pause(), pauseJSON(PauseState{.State = "off", .At = now_.FormatRFC3339Nano()}));
  }
}

TEST_F(StopResume, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    rbac::Subject who;
    bool writable;
    std::string code, msg;
  };
  // The second case uses the owner, so its refusal can come from nothing but the read-only box.
  for (const auto& c : std::vector<Case>{
           {"member without the right", member_, true, "forbidden", "需要 upgrade.pause@global"},
           {"standby", owner_, false, "standby_read_only", "standby is read-only"}}) {
    SCOPED_TRACE(c.name);
    writable_ = c.writable;
    testing::LogCapture log;
    auto [res, err] = svc_->Upgrades.Stop(ctx_, c.who);
    EXPECT_EQ(code(err), c.code);
    EXPECT_EQ(msg(err), c.msg);
    EXPECT_EQ(res.Queued + res.InFlight, 0);
    auto resumed = svc_->Upgrades.Resume(ctx_, c.who);
    ASSERT_FALSE(resumed.has_value());
    EXPECT_EQ(CodeOf(resumed.error()), c.code);
    EXPECT_EQ(lifecycles(), (std::vector<std::string>{"queued", "queued", "running"}));
    EXPECT_EQ(pause(), "(absent)");
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(StopResume, MemberWithTheRightMayStop) {
  rbac::Subject who = member_;
  // The right lets a caller who is not the owner through, and the audit line names that caller by
  // the account's email.
  who.Caps = rbac::NewCapSet({"upgrade.pause@global"});
  testing::LogCapture log;
  auto [res, err] = svc_->Upgrades.Stop(ctx_, who);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(res.Queued, 2);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(" admin: member@example.com upgrade.stop "), std::string::npos);
}

TEST_F(StopResume, StopFailures) {
  // The stop's own transaction fails: nothing changes.
  Script(*st_,
         "CREATE TRIGGER no_cancel BEFORE UPDATE ON command_status BEGIN SELECT RAISE(ABORT, 'no cancel'); END");
  {
    // The block ends this capture before the second half starts its own, so the two audit lines
    // are counted apart.
    testing::LogCapture log;
    auto [res, err] = svc_->Upgrades.Stop(ctx_, owner_);
    EXPECT_EQ(code(err), "internal");
    EXPECT_EQ(msg(err), "stop upgrades failed");
    EXPECT_EQ(res.Queued, 0);
    EXPECT_EQ(lifecycles(), (std::vector<std::string>{"queued", "queued", "running"}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(" admin: owner@example.com upgrade.stop fleet err="), std::string::npos)
        << log.lines()[0];
  }
  // With the trigger still there, the second Stop would fail at the cancel and not reach the
  // pause.
  Script(*st_, "DROP TRIGGER no_cancel");

  // The pause cannot be cleared afterwards: the counts still come back.
  ASSERT_TRUE(st_->SetSetting(ctx_, store::UpgradePauseKey, BuildPauseValue("manual", "", "", "", 0, "x", t0_), t0_)
                  .has_value());
  // The trigger fires on UPDATE, so a pause has to be stored beforehand: that makes writing the
  // off value an update and not an insert.
  Script(*st_, "CREATE TRIGGER no_off BEFORE UPDATE ON coord_settings BEGIN SELECT RAISE(ABORT, 'no off'); END");
  testing::LogCapture log;
  auto [res, err] = svc_->Upgrades.Stop(ctx_, owner_);
  EXPECT_EQ(code(err), "internal");
  EXPECT_EQ(msg(err), "clear upgrade pause failed");
  EXPECT_EQ(res.Queued, 2);
  EXPECT_EQ(res.InFlight, 1);
  EXPECT_FALSE(res.PauseCleared);
  // The failed switch does not roll the cancelled rows back.
  EXPECT_EQ(lifecycles(), (std::vector<std::string>{"cancelled", "cancelled", "cancelled"}));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("upgrade.stop queued=2,inflight=1,devices=2,picked=1,unpaused=false err="),
            std::string::npos)
      << log.lines()[0];
}

TEST_F(StopResume, ResumeClearsTheQueueAndWritesOff) {
  testing::LogCapture log;
  ASSERT_TRUE(svc_->Upgrades.Resume(ctx_, owner_).has_value());
  EXPECT_EQ(pause(), R"({"state":"off","at":")" + now_.FormatRFC3339Nano() + R"("})");
  // Unlike Stop, Resume leaves the running ctlreq_b1 alone, and it writes no audit line.
  EXPECT_EQ(lifecycles(), (std::vector<std::string>{"cancelled", "cancelled", "running"}));
  EXPECT_EQ(row("ctlreq_a1").Reason, "已解锁,排队已清空");
  EXPECT_TRUE(log.lines().empty());

  // A failed cancel is not reported; a failed switch is.
  upgrade("ctlreq_a3", "dev_a", now_);
  Script(*st_, "CREATE TRIGGER no_cancel BEFORE UPDATE ON command_status BEGIN SELECT RAISE(ABORT, 'x'); END");
  // One second on, the new off value differs from the first, so the check below proves a second
  // write.
  now_ = now_.Add(1s);
  ASSERT_TRUE(svc_->Upgrades.Resume(ctx_, owner_).has_value());
  EXPECT_EQ(pause(), R"({"state":"off","at":")" + now_.FormatRFC3339Nano() + R"("})");
  EXPECT_EQ(row("ctlreq_a3").Lifecycle, "queued");
  Script(*st_, "CREATE TRIGGER no_off BEFORE UPDATE ON coord_settings BEGIN SELECT RAISE(ABORT, 'no off'); END");
  EXPECT_FALSE(svc_->Upgrades.Resume(ctx_, owner_).has_value());
}

TEST_F(StopResume, PassThroughs) {
  // A subject with no account and no right passes, since these methods do not look at it.
  const rbac::Subject anyone;
  // An invalid pause counts as not on: the switch overwrites it.
  ASSERT_TRUE(st_->SetSetting(ctx_, store::UpgradePauseKey, R"({"state":"paused"})", t0_).has_value());
  const std::string value = BuildPauseValue("manual", "", "", "", 0, "管理员手动暂停", now_);
  auto on = svc_->Upgrades.CASUpgradePauseOn(ctx_, anyone, value, now_);
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(*on);
  // The pause is on by now, so the compare-and-set reports false and the value stored above stays.
  EXPECT_FALSE(*svc_->Upgrades.CASUpgradePauseOn(ctx_, anyone, "{\"state\":\"on\"}", now_));
  auto n = svc_->Upgrades.CancelQueuedUpgrades(ctx_, anyone, PauseCancelReason, now_);
  ASSERT_TRUE(n.has_value());
  // These are ctlreq_a1 and ctlreq_a2; ctlreq_b1 is running and so not in the queue.
  EXPECT_EQ(*n, 2);
  ASSERT_TRUE(
      svc_->Upgrades.UpdateUpgradePauseCountIfOn(ctx_, anyone, now_.FormatRFC3339Nano(), *n, now_).has_value());
  StoreSettings settings(st_);
  auto p = GetUpgradePause(ctx_, settings);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->On);
  EXPECT_EQ(p->Source, "manual");
  EXPECT_EQ(p->CancelledCount, 2);

  // The row is cancelled at this point, and the upsert takes the given lifecycle even so.
  auto r = CommandStatusRowOf(row("ctlreq_a1"));
  r.Lifecycle = "succeeded";
  r.Reason = "flag";
  r.CreatedAt = now_;  // an existing row keeps its creation time
  ASSERT_TRUE(svc_->Upgrades.UpsertCommandStatus(ctx_, anyone, r).has_value());
  EXPECT_EQ(row("ctlreq_a1").Lifecycle, "succeeded");
  EXPECT_EQ(row("ctlreq_a1").CreatedAt, t0_);
}

}  // namespace
}  // namespace coordsvc
