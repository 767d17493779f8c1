// The operations rows' status cell: what became of the newest command, and
// the upgrade verdicts the service layer classifies put into words; and the
// summary of the newest upgrade batch.
#include <fmt/format.h>

#include "internal/coordsvc/core/lifecycle.h"
#include "internal/webui/operations/operations.h"

namespace webui {

namespace {

using namespace coordsvc;

// Picks the colour group. Stopped, cancelled and any outcome not named here fall through to
// lc-cancelled, so a new outcome shows as cancelled until it is added.
std::string_view lifecycleClassOf(std::string_view o) {
  if (o == OutcomeFailed || o == OutcomeRolledBack || o == OutcomeRollbackFailed) return "lc-failed";
  if (o == OutcomeQueued) return "lc-queued";
  if (o == OutcomeSkipped || o == OutcomeTimeout || o == OutcomeOfflineAfterClick || o == OutcomeSkippedUndelivered)
    return "lc-timeout";
  if (o == OutcomeSucceeded || o == OutcomeSuperseded || o == OutcomeAlreadyAtTarget) return "lc-succeeded";
  if (o == OutcomeUpgrading || o == OutcomeAwaitPickup || o == OutcomeAwaitReceipt) return "lc-running";
  return "lc-cancelled";
}

// Not the same grouping as the colours: offline-after-click has the timeout class but still counts
// as in progress. The answer also decides whether upgradeStatusLine shows an age.
bool outcomeInProgress(std::string_view o) {
  return o == OutcomeQueued || o == OutcomeUpgrading || o == OutcomeAwaitPickup || o == OutcomeAwaitReceipt ||
         o == OutcomeOfflineAfterClick;
}

std::string waited(const UpgradeOutcomeDetail& d) { return fmt::format("{} 分", d.WaitedMin); }

// "(" text ")" when text is non-empty.
std::string bracketed(const std::string& text) { return text.empty() ? "" : "(" + text + ")"; }

std::string orUnrecorded(const std::string& v) { return v.empty() ? "未记录" : v; }

// Empty parts are skipped before the separator is added, so callers can pass "" for what does not
// apply: {"a", "", "b"} gives "a · b".
std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

}  // namespace

// A negative value means there is no deadline and gives no text, while 0 means it is due now.
// Callers rely on the empty string to leave out brackets and separators.
std::string remainingText(const UpgradeOutcomeDetail& d) {
  if (d.RemainingMin < 0) return "";
  if (d.RemainingMin > 0) return fmt::format("{} 分后判超时", d.RemainingMin);
  return "即将判超时";
}

// With an automatic skip the timeout is not mentioned, whatever RemainingMin holds: 7 minutes to
// the timeout and 3 to the skip reads as about 3 minutes.
std::string pickupDeadlineText(const UpgradeOutcomeDetail& d) {
  if (!d.AutoSkip) return remainingText(d);
  if (d.AutoSkipMin != 0) return fmt::format("约 {} 分后自动跳过(不熔断)", d.AutoSkipMin);
  return "即将自动跳过(不熔断)";
}

// An empty result marks an outcome this page does not know, and applyCommandState then drops the
// upgrade line. A new outcome needs an entry here to be shown at all. Just the queued badge uses
// the detail.
std::string upgradeOutcomeBadge(std::string_view o, const UpgradeOutcomeDetail& d) {
  if (o == OutcomeFailed) return "❌失败";
  if (o == OutcomeQueued) return QueuedBadge(d.AheadCount);
  if (o == OutcomeSkipped) return "⏭跳过";
  if (o == OutcomeStopped) return "已停止";
  if (o == OutcomeTimeout) return "⏱超时";
  if (o == OutcomeCancelled) return "已取消";
  if (o == OutcomeSucceeded) return "✅成功";
  if (o == OutcomeUpgrading || o == OutcomeAwaitPickup || o == OutcomeAwaitReceipt) return "执行中";
  if (o == OutcomeSuperseded) return "✅随后已升";
  if (o == OutcomeRolledBack) return "↩自动回退";
  if (o == OutcomeRollbackFailed) return "❌回退失败";
  if (o == OutcomeAlreadyAtTarget) return "✅已是目标";
  if (o == OutcomeOfflineAfterClick) return "⚠点击后离线";
  if (o == OutcomeSkippedUndelivered) return "⏭未取件跳过";
  return "";
}

// Outcomes without wording of their own, among them failed, skipped, stopped and queued, end at
// the last line and show the recorded reason as it is.
std::string upgradeOutcomeSentence(std::string_view o, const UpgradeOutcomeDetail& d) {
  if (o == OutcomeTimeout) {
    return joinParts({d.Reason, d.Offline ? "设备离线" : "", d.LateWindow ? "还在等晚到结果" : "",
                      d.LateWatcherFailure ? "设备事后报了失败(悬停看原文)" : ""});
  }
  if (o == OutcomeSucceeded) {
    if (!d.From.empty()) return "已升 " + d.From + " → " + d.To;
    return "已升到 " + d.To + "(升级前版本未记录)";
  }
  if (o == OutcomeUpgrading) {
    // bracketed() turns a missing deadline into nothing instead of an empty pair of brackets.
    const std::string r = bracketed(remainingText(d));
    if (d.Inferred) return "agent 已重启(仍是 " + orUnrecorded(d.Version) + "),等上报 / 落点" + r;
    return "已回执,等重启 / 落点" + r;
  }
  if (o == OutcomeSuperseded) {
    // The earlier verdict is rendered with an empty detail, so a queued one reads without a count
    // of devices ahead; the detail at hand describes the present outcome.
    return "设备随后已升到 " + d.Version + " · 原结论:" + upgradeOutcomeBadge(d.Prior, {}) + bracketed(d.Reason);
  }
  if (o == OutcomeRolledBack) {
    return joinParts({"仍是 " + orUnrecorded(d.Version), d.Stage.empty() ? "" : "失败阶段 " + d.Stage, d.Reason});
  }
  if (o == OutcomeAwaitPickup) {
    return "已下发 " + waited(d) + (d.AwaitingOldRequest ? ",等旧请求" : ",等设备取件") +
           bracketed(pickupDeadlineText(d));
  }
  if (o == OutcomeAwaitReceipt) {
    std::string s = "设备已取件 " + waited(d);
    // Offline is tested before the anomaly: a device that may be restarting explains the missing
    // receipt, so with both flags set the offline text wins.
    if (d.Offline) {
      s += ",离线中(可能在重启)";
    } else if (d.Anomaly) {
      s += " 仍无回执(正常几秒内就回)";
    } else {
      s += ",等回执";
    }
    return s + bracketed(remainingText(d));
  }
  if (o == OutcomeRollbackFailed) {
    std::string s = "设备可能处在未知状态,需人工检查";
    if (!d.Reason.empty()) s += " · " + d.Reason;
    return s;
  }
  if (o == OutcomeOfflineAfterClick) {
    std::string s = "已等 " + waited(d) + (d.AwaitingOldRequest ? ",等旧请求" : ",设备未取件");
    // Here the deadline follows a separator instead of standing in brackets, so the empty case has
    // to be tested by hand.
    const std::string deadline = pickupDeadlineText(d);
    if (!deadline.empty()) s += " · " + deadline;
    return s;
  }
  return d.Reason;
}

opsStatusLine upgradeStatusLine(base::Time now, const OperationsUpgrade& u) {
  opsStatusLine l;
  l.Badge = upgradeOutcomeBadge(u.Outcome, u.Detail);
  // Two classes, the colour group and the exact outcome, for example "lc-failed
  // uo-rollback_failed".
  l.Class = std::string(lifecycleClassOf(u.Outcome)) + " uo-" + u.Outcome;
  l.Reason = upgradeOutcomeSentence(u.Outcome, u.Detail);
  l.Tip = u.Detail.Raw;
  l.Inferred = u.Detail.Inferred;
  l.InProgress = outcomeInProgress(u.Outcome);
  // An age is given for a finished outcome with a recorded verdict time. Without the IsZero test a
  // missing time would be shown as an enormous age.
  if (!l.InProgress && !u.Detail.At.IsZero()) l.At = humanizeAge(now.Sub(u.Detail.At));
  return l;
}

// Fills the cell in two passes: first from the newest command, then from the upgrade, which either
// replaces the first result or goes beside it. With neither present v is left untouched.
void applyCommandState(opsDeviceView& v, base::Time now, const OperationsDeviceRow& row) {
  if (row.HasCommand) {
    const std::string& lc = row.Command.Lifecycle;
    if (lc == LifecycleQueued) {
      v.AheadCount = row.AheadCount;
      v.LifecycleBadge = QueuedBadge(static_cast<int>(row.AheadCount));
    } else {
      v.LifecycleBadge = LifecycleBadge(lc);
    }
    v.LifecycleReason = row.Command.Reason;
    // Built from the raw lifecycle word, so an unlisted word gets a class of its own; upgrades go
    // through lifecycleClassOf instead.
    v.LifecycleClass = "lc-" + lc;
    v.LifecycleInProgress = lc == LifecycleQueued || lc == LifecycleRunning || lc == LifecycleDispatched;
  }
  if (!row.HasUpgrade) return;
  opsStatusLine line = upgradeStatusLine(now, row.Upgrade);
  // Set before the return below, so an anomaly inside the window marks the row even when the
  // outcome has no badge.
  v.RowAnomaly = row.Upgrade.InWindow && row.Upgrade.Detail.Anomaly;
  // Leaves the command's badge, reason and class standing rather than overwriting them with
  // blanks.
  if (line.Badge.empty()) return;
  // The upgrade is itself the newest command, so its verdict replaces the plain lifecycle and no
  // second line is needed. AheadCount from the first pass stays.
  if (row.UpgradeIsCommand) {
    v.LifecycleBadge = std::move(line.Badge);
    v.LifecycleReason = std::move(line.Reason);
    v.LifecycleClass = std::move(line.Class);
    v.LifecycleTip = std::move(line.Tip);
    v.LifecycleAt = std::move(line.At);
    v.LifecycleInferred = line.Inferred;
    v.LifecycleInProgress = line.InProgress;
  } else {
    v.UpgradeLine = std::move(line);
  }
}

std::optional<opsUpgradeBatch> upgradeBatchView(const OperationsView& v) {
  if (!v.HasUpgradeBatch) return std::nullopt;
  opsUpgradeBatch b;
  // Assigns the whole base part in one step, so the counts are copied without being named; Ago is
  // the derived part's own field and is filled next.
  static_cast<UpgradeBatchSummary&>(b) = v.UpgradeBatch;
  // Measured from the view's own time, not from the clock, so the age fits the rest of the view.
  b.Ago = humanizeAge(v.Now.Sub(v.UpgradeBatch.At));
  return b;
}

}  // namespace webui
