// The operations rows' status cell: the newest command's badge, the upgrade
// verdicts in words (badge, sentence, class, time) and where the upgrade
// line goes, and the newest batch's summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/webui/operations/operations.h"

namespace webui {
namespace {

using namespace std::chrono_literals;
using coordsvc::UpgradeOutcomeDetail;

// A fixed time in place of the clock, so that ages such as "2小时前" come out the same on every run.
const base::Time kStatusNow = base::Time::Unix(1'790'000'000);

// An upgrade inside the window, created an hour before kStatusNow. Tests vary the outcome and the
// detail and change InWindow afterwards where they need to.
coordsvc::OperationsUpgrade upgrade(std::string outcome, UpgradeOutcomeDetail d = {}) {
  return {.RequestID = "upgreq_1", .CreatedAt = kStatusNow.Add(-1h), .InWindow = true, .Outcome = std::move(outcome),
          .Detail = std::move(d)};
}

// Each case feeds one detail to both the badge and the sentence. The outcomes are spelled out as
// strings, so the test also pins the words stored behind the constants.
TEST(OpsStatus, OutcomeSentences) {
  struct Case {
    std::string name, outcome;
    UpgradeOutcomeDetail d;
    std::string badge, sentence;
  };
  // Fields a case leaves out keep their defaults. That matters for RemainingMin: left out it means
  // no deadline, while a written 0 means due now, as the two offline-after-click cases show with
  // and without the closing part.
  for (const auto& c : std::vector<Case>{
           {"await pickup with an automatic skip", "await_pickup", {.WaitedMin = 12, .AutoSkip = true, .AutoSkipMin = 3},
            "执行中", "已下发 12 分,等设备取件(约 3 分后自动跳过(不熔断))"},
           {"await pickup, skip due now", "await_pickup", {.WaitedMin = 20, .AutoSkip = true}, "执行中",
            "已下发 20 分,等设备取件(即将自动跳过(不熔断))"},
           {"await pickup behind an old request", "await_pickup", {.WaitedMin = 1, .RemainingMin = 9, .AwaitingOldRequest = true},
            "执行中", "已下发 1 分,等旧请求(9 分后判超时)"},
           {"await pickup without a deadline", "await_pickup", {.WaitedMin = 2}, "执行中", "已下发 2 分,等设备取件"},
           {"succeeded without a previous version", "succeeded", {.To = "v2.1.0"}, "✅成功",
            "已升到 v2.1.0(升级前版本未记录)"},
           {"succeeded", "succeeded", {.From = "v2.0.0", .To = "v2.1.0"}, "✅成功", "已升 v2.0.0 → v2.1.0"},
           {"offline after the click, due now", "offline_after_click", {.WaitedMin = 4, .RemainingMin = 0}, "⚠点击后离线",
            "已等 4 分,设备未取件 · 即将判超时"},
           {"offline after the click, no deadline", "offline_after_click", {.WaitedMin = 4}, "⚠点击后离线",
            "已等 4 分,设备未取件"},
           {"timeout with nothing to say", "timeout", {}, "⏱超时", ""},
           {"timeout with every part", "timeout",
            {.Reason = "升级超时", .Offline = true, .LateWatcherFailure = true, .LateWindow = true}, "⏱超时",
            "升级超时 · 设备离线 · 还在等晚到结果 · 设备事后报了失败(悬停看原文)"},
           {"upgrading, inferred", "upgrading", {.RemainingMin = 5, .Inferred = true}, "执行中",
            "agent 已重启(仍是 未记录),等上报 / 落点(5 分后判超时)"},
           {"upgrading", "upgrading", {.Version = "v2.0.0"}, "执行中", "已回执,等重启 / 落点"},
           {"superseded after a queue", "superseded", {.Reason = "手动升级", .Version = "v2.2.0", .Prior = "queued"},
            "✅随后已升", "设备随后已升到 v2.2.0 · 原结论:排队中(手动升级)"},
           {"rolled back", "rolled_back", {.Reason = "健康检查失败", .Stage = "health", .Version = "v2.0.0"}, "↩自动回退",
            "仍是 v2.0.0 · 失败阶段 health · 健康检查失败"},
           {"rolled back, nothing known", "rolled_back", {}, "↩自动回退", "仍是 未记录"},
           {"await receipt, anomalous", "await_receipt", {.WaitedMin = 3, .RemainingMin = 2, .Anomaly = true}, "执行中",
            "设备已取件 3 分 仍无回执(正常几秒内就回)(2 分后判超时)"},
           {"await receipt, offline", "await_receipt", {.WaitedMin = 3, .Offline = true, .Anomaly = true}, "执行中",
            "设备已取件 3 分,离线中(可能在重启)"},
           {"await receipt", "await_receipt", {.WaitedMin = 0}, "执行中", "设备已取件 0 分,等回执"},
           {"rollback failed", "rollback_failed", {.Reason = "disk full"}, "❌回退失败",
            "设备可能处在未知状态,需人工检查 · disk full"},
           {"queued with two ahead", "queued", {.AheadCount = 2}, "排队中(前面还有 2 台)", ""},
           {"failed", "failed", {.Reason = "下载失败"}, "❌失败", "下载失败"},
           {"skipped undelivered", "skipped_undelivered", {.Reason = "未取件"}, "⏭未取件跳过", "未取件"},
           {"an unknown outcome", "weird", {.Reason = "x"}, "", "x"},
       }) {
    EXPECT_EQ(upgradeOutcomeBadge(c.outcome, c.d), c.badge) << c.name;
    // The name is printed on a failure because several cases share an outcome and the outcome
    // alone would not identify them.
    EXPECT_EQ(upgradeOutcomeSentence(c.outcome, c.d), c.sentence) << c.name;
  }
}

// Checks the class pair, the progress flag and the age for outcomes from every colour group,
// including offline_after_click, which is coloured as a timeout yet still in progress.
TEST(OpsStatus, LineClassesProgressAndTime) {
  struct Case {
    std::string outcome, cls;
    bool inProgress;
  };
  for (const auto& c : std::vector<Case>{
           {"failed", "lc-failed uo-failed", false},
           {"rollback_failed", "lc-failed uo-rollback_failed", false},
           {"queued", "lc-queued uo-queued", true},
           {"offline_after_click", "lc-timeout uo-offline_after_click", true},
           {"skipped_undelivered", "lc-timeout uo-skipped_undelivered", false},
           {"already_at_target", "lc-succeeded uo-already_at_target", false},
           {"await_receipt", "lc-running uo-await_receipt", true},
           {"stopped", "lc-cancelled uo-stopped", false},
           {"weird", "lc-cancelled uo-weird", false},
       }) {
    // All cases get the same verdict time two hours back, so whether an age appears depends on the
    // outcome alone.
    auto l = upgradeStatusLine(kStatusNow, upgrade(c.outcome, {.Raw = "raw text", .At = kStatusNow.Add(-2h), .Inferred = true}));
    EXPECT_EQ(l.Class, c.cls) << c.outcome;
    EXPECT_EQ(l.InProgress, c.inProgress) << c.outcome;
    // An outcome in progress shows no age even though the detail has a time.
    EXPECT_EQ(l.At, c.inProgress ? "" : "2小时前") << c.outcome;
    EXPECT_EQ(l.Tip, "raw text");
    EXPECT_TRUE(l.Inferred);
  }
  // "failed" is finished, so the empty age here results from the unset time and not from progress.
  EXPECT_EQ(upgradeStatusLine(kStatusNow, upgrade("failed")).At, "");  // no verdict time
}

TEST(OpsStatus, CommandStateAndTheUpgradeLine) {
  // A queued upgrade that is the newest command, two ahead.
  coordsvc::OperationsDeviceRow queued{.HasCommand = true, .AheadCount = 2, .HasUpgrade = true, .UpgradeIsCommand = true};
  // The command and the upgrade both say queued, as they describe the same request.
  queued.Command = {.Lifecycle = "queued"};
  // The time is set on purpose: LifecycleAt must stay empty all the same, because a queued upgrade
  // is still in progress.
  queued.Upgrade = upgrade("queued", {.AheadCount = 2, .At = kStatusNow.Add(-1min)});
  opsDeviceView q;
  applyCommandState(q, kStatusNow, queued);
  EXPECT_EQ(q.LifecycleBadge, "排队中(前面还有 2 台)");
  // The uo- part proves that the upgrade's class replaced the command's plain "lc-queued".
  EXPECT_EQ(q.LifecycleClass, "lc-queued uo-queued");
  EXPECT_TRUE(q.LifecycleInProgress);
  EXPECT_EQ(q.LifecycleAt, "");
  // Comes from the row's own count in the command pass, which the upgrade pass does not touch.
  EXPECT_EQ(q.AheadCount, 2);
  EXPECT_FALSE(q.UpgradeLine);

  // A light command newest, an upgrade finished earlier: the second line.
  coordsvc::OperationsDeviceRow light{.HasCommand = true, .HasUpgrade = true, .UpgradeIsCommand = false};
  light.Command = {.Lifecycle = "dispatched", .Reason = ""};
  // The anomaly flag on a succeeded upgrade shows that the row's mark depends on the window and
  // the flag and not on the outcome.
  light.Upgrade = upgrade("succeeded", {.From = "v2.0.0", .To = "v2.1.0", .At = kStatusNow.Add(-3h), .Anomaly = true});
  opsDeviceView l;
  applyCommandState(l, kStatusNow, light);
  EXPECT_EQ(l.LifecycleBadge, "已下发");
  // No uo- class here: the cell still belongs to the command, and the upgrade's classes went to
  // its own line.
  EXPECT_EQ(l.LifecycleClass, "lc-dispatched");
  EXPECT_TRUE(l.LifecycleInProgress);
  // An ASSERT because the lines below dereference the optional.
  ASSERT_TRUE(l.UpgradeLine);
  EXPECT_EQ(l.UpgradeLine->Badge, "✅成功");
  EXPECT_EQ(l.UpgradeLine->Reason, "已升 v2.0.0 → v2.1.0");
  EXPECT_EQ(l.UpgradeLine->At, "3小时前");
  EXPECT_TRUE(l.RowAnomaly);

  // An outcome the page does not name: no upgrade line, the command's badge stays.
  for (bool isCommand : {true, false}) {
    // Run for both values of UpgradeIsCommand, since the empty badge returns before that flag is
    // looked at. With true, a missing early return would blank the command's badge; with false, it
    // would add an empty line.
    coordsvc::OperationsDeviceRow odd{.HasCommand = true, .HasUpgrade = true, .UpgradeIsCommand = isCommand};
    odd.Command = {.Lifecycle = "running", .Reason = "升级中"};
    odd.Upgrade = upgrade("mystery", {.Reason = "?"});
    opsDeviceView o;
    applyCommandState(o, kStatusNow, odd);
    EXPECT_EQ(o.LifecycleBadge, "执行中") << isCommand;
    // The command's reason, not the "?" of the unnamed upgrade.
    EXPECT_EQ(o.LifecycleReason, "升级中") << isCommand;
    EXPECT_EQ(o.LifecycleClass, "lc-running") << isCommand;
    EXPECT_FALSE(o.UpgradeLine) << isCommand;
  }

  // A lifecycle word the table does not list shows itself; outside the window no anomaly.
  coordsvc::OperationsDeviceRow word{.HasCommand = true, .HasUpgrade = true};
  // Here "superseded" is a command's lifecycle, not an upgrade outcome, so it is not turned into
  // "✅随后已升".
  word.Command = {.Lifecycle = "superseded"};
  word.Upgrade = upgrade("timeout", {.Anomaly = true});
  // upgrade() puts its result inside the window. Taking it out leaves the anomaly flag set, so the
  // window alone has to suppress the row's mark.
  word.Upgrade.InWindow = false;
  opsDeviceView w;
  applyCommandState(w, kStatusNow, word);
  EXPECT_EQ(w.LifecycleBadge, "superseded");
  EXPECT_EQ(w.LifecycleClass, "lc-superseded");
  EXPECT_FALSE(w.LifecycleInProgress);
  // The line is kept although its sentence is empty, because the badge decides whether there is a
  // line and a timeout has one.
  ASSERT_TRUE(w.UpgradeLine);
  EXPECT_EQ(w.UpgradeLine->Reason, "");  // a timeout with nothing to say
  EXPECT_FALSE(w.RowAnomaly);

  // No command and no upgrade: nothing.
  opsDeviceView none;
  // Default flags skip both passes, so the view keeps its initial empty strings.
  applyCommandState(none, kStatusNow, coordsvc::OperationsDeviceRow{});
  EXPECT_EQ(none.LifecycleBadge, "");
  EXPECT_EQ(none.LifecycleClass, "");
}

TEST(OpsStatus, BatchView) {
  // The flag is false by default, and it alone decides: no batch gives an empty optional rather
  // than a summary full of zeros.
  coordsvc::OperationsView v{.Now = kStatusNow};
  EXPECT_FALSE(upgradeBatchView(v));
  v.HasUpgradeBatch = true;
  v.UpgradeBatch = {.At = kStatusNow.Add(-90min), .Total = 5, .Succeeded = 2, .Failed = 1, .Queued = 2};
  auto b = upgradeBatchView(v);
  ASSERT_TRUE(b);
  // 90 minutes are shown as one hour: the age is cut down to whole hours, not rounded up to two.
  EXPECT_EQ(b->Ago, "1小时前");
  // The counts reach the view through the copy of the base part; these two stand for the rest.
  EXPECT_EQ(b->Total, 5);
  EXPECT_EQ(b->Failed, 1);
}

// Covers the three ranges of RemainingMin, namely below zero, zero and above zero, and then the
// choice between the two deadlines.
TEST(OpsStatus, RemainingTexts) {
  EXPECT_EQ(remainingText({.RemainingMin = -1}), "");
  EXPECT_EQ(remainingText({.RemainingMin = 0}), "即将判超时");
  EXPECT_EQ(remainingText({.RemainingMin = 7}), "7 分后判超时");
  // Without AutoSkip the pickup text is the plain timeout text.
  EXPECT_EQ(pickupDeadlineText({.RemainingMin = 7}), "7 分后判超时");
  // Both deadlines are set and the skip wins: the 7 does not appear in the text.
  EXPECT_EQ(pickupDeadlineText({.RemainingMin = 7, .AutoSkip = true, .AutoSkipMin = 3}), "约 3 分后自动跳过(不熔断)");
}

}  // namespace
}  // namespace webui
