// Remote command lifecycle: the names and console badges of its states
// and the rules that move a row between them.
#include "internal/coordsvc/core/lifecycle.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/pause.h"
#include "internal/coordsvc/core/locator.h"

namespace coordsvc {

// Copies field by field between two separate row types. A field left out here would silently keep
// its default value, so a new column has to be added both here and in CommandStatusStoreRow, in
// declaration order as designated initializers require.
CommandStatusRow CommandStatusRowOf(const store::CommandStatusRow& r) {
  return CommandStatusRow{.RequestID = r.RequestID,
                          .AccountID = r.AccountID,
                          .DeviceID = r.DeviceID,
                          .Action = r.Action,
                          .Lifecycle = r.Lifecycle,
                          .Reason = r.Reason,
                          .Target = r.Target,
                          .Baseline = r.Baseline,
                          .ConfirmDeadline = r.ConfirmDeadline,
                          .BaselineSessionID = r.BaselineSessionID,
                          .CreatedAt = r.CreatedAt,
                          .UpdatedAt = r.UpdatedAt};
}

// Inverse of CommandStatusRowOf; the two lists must name the same fields, or a row loses data on a
// round trip.
store::CommandStatusRow CommandStatusStoreRow(const CommandStatusRow& r) {
  return store::CommandStatusRow{.RequestID = r.RequestID,
                                 .AccountID = r.AccountID,
                                 .DeviceID = r.DeviceID,
                                 .Action = r.Action,
                                 .Lifecycle = r.Lifecycle,
                                 .Reason = r.Reason,
                                 .Target = r.Target,
                                 .Baseline = r.Baseline,
                                 .ConfirmDeadline = r.ConfirmDeadline,
                                 .BaselineSessionID = r.BaselineSessionID,
                                 .CreatedAt = r.CreatedAt,
                                 .UpdatedAt = r.UpdatedAt};
}

std::vector<CommandStatusRow> CommandStatusRowsOf(const std::vector<store::CommandStatusRow>& rows) {
  std::vector<CommandStatusRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(CommandStatusRowOf(r));
  return out;
}

std::map<std::string, CommandStatusRow> CommandStatusRowsMapOf(
    const std::map<std::string, store::CommandStatusRow>& rows) {
  std::map<std::string, CommandStatusRow> out;
  for (const auto& [k, r] : rows) out.emplace(k, CommandStatusRowOf(r));
  return out;
}

// Any string outside these four, an unknown state included, counts as not terminal.
bool IsTerminal(std::string_view lifecycle) {
  return lifecycle == LifecycleSucceeded || lifecycle == LifecycleFailed || lifecycle == LifecycleTimeout ||
         lifecycle == LifecycleSkipped;
}

// A state without an entry is shown under its raw name, so an unknown value stays visible instead
// of turning into an empty badge.
std::string LifecycleBadge(std::string_view lifecycle) {
  static const std::map<std::string_view, std::string_view> badges = {
      {LifecycleQueued, "排队中"},     {LifecycleDispatched, "已下发"}, {LifecycleRunning, "执行中"},
      {LifecycleSucceeded, "✅成功"},  {LifecycleFailed, "❌失败"},     {LifecycleTimeout, "⏱超时"},
      {LifecycleSkipped, "⏭跳过"},     {LifecycleCancelled, "已取消"}};
  auto it = badges.find(lifecycle);
  return std::string(it == badges.end() ? lifecycle : it->second);
}

// Zero or a negative count gives the plain queued badge; 3 gives the badge with the number in it.
std::string QueuedBadge(int ahead) {
  if (ahead <= 0) return "排队中";
  return fmt::format("排队中(前面还有 {} 台)", ahead);
}

bool ExitApplyReportIsTheSignalFor(std::string_view action) {
  return action == "set_exit_node" || action == "reapply_exit_node";
}

// Looks for a case-sensitive substring of the agent's error text. The raw text itself is never
// returned, only one of two fixed reasons.
std::string ExitFailureReason(std::string_view errText) {
  if (errText.find("default gw") != std::string_view::npos) {
    return "可能有其他 VPN 软件占用了默认路由,请退出其他 VPN 后重试";
  }
  return "agent 执行出错";
}

// Adds action-specific rules before falling back to NextLightLifecycle. The state-refresh action
// handles all its outcomes here, to give its own reasons. For the two exit-node actions an error
// is tested before took, so with both flags set the row fails, whereas the general rule would call
// it succeeded.
LifecycleStep NextLightLifecycleFor(std::string_view action, std::string_view current, bool took, bool errored,
                                    std::string_view errText, bool deadlinePassed) {
  if (action == store::kActionGetState) {
    if (took) return {std::string(LifecycleSucceeded), "刷新成功"};
    if (errored) return {std::string(LifecycleFailed), "刷新失败"};
    if (deadlinePassed) return {std::string(LifecycleTimeout), "刷新未确认"};
    return {std::string(current), ""};
  }
  if (ExitApplyReportIsTheSignalFor(action) && errored) {
    return {std::string(LifecycleFailed), ExitFailureReason(errText)};
  }
  return NextLightLifecycle(current, took, errored, deadlinePassed);
}

// The order of the tests is the rule: evidence of success beats an error, and both beat the
// deadline, so a confirmation seen after the window still succeeds. With no signal the current
// state comes back with an empty reason, meaning the row stays where it is.
LifecycleStep NextLightLifecycle(std::string_view current, bool took, bool errored, bool deadlinePassed) {
  if (took) return {std::string(LifecycleSucceeded), ""};
  if (errored) return {std::string(LifecycleFailed), "agent 执行出错"};
  if (deadlinePassed) return {std::string(LifecycleTimeout), "窗口内未确认生效"};
  return {std::string(current), ""};
}

// A landing is judged first, even when an error is reported or the deadline has passed, because
// the version then decides the outcome. Unlike the light commands, the agent's error text becomes
// the reason unchanged.
LifecycleStep NextUpgradeLifecycle(std::string_view current, bool landed, std::string_view version,
                                   std::string_view target, std::string_view baseline, bool deadlinePassed,
                                   bool errored, std::string_view errText) {
  if (landed) return ClassifyUpgradeLanding(version, target, baseline);
  if (errored) return {std::string(LifecycleFailed), std::string(errText)};
  if (deadlinePassed) return {std::string(LifecycleTimeout), "窗口内未确认升级"};
  return {std::string(current), ""};
}

// With baseline 1.2 and target 1.3, landing on 1.3 succeeds, 1.4 fails as a non-target version,
// and 1.2 fails as rolled back. The target is compared before the baseline, so an upgrade whose
// target equals its baseline succeeds. Without a baseline, success needs a version that differs
// from the target and passes VersionAtLeast.
LifecycleStep ClassifyUpgradeLanding(std::string_view version, std::string_view target, std::string_view baseline) {
  const std::string rolledBack = fmt::format("已回滚(仍是 {})", version);
  if (!baseline.empty()) {
    if (version == target) return {std::string(LifecycleSucceeded), ""};
    if (version != baseline) return {std::string(LifecycleFailed), fmt::format("装到非目标版本 {}", version)};
    return {std::string(LifecycleFailed), rolledBack};
  }
  if (version != target && VersionAtLeast(version, target)) return {std::string(LifecycleSucceeded), ""};
  return {std::string(LifecycleFailed), rolledBack};
}

namespace {

// The two exit-apply fields of a full readback.
struct exitApplyReport {
  std::string Status;  // "exitLastStatus"
  std::string Error;   // "exitLastError"
};

// nullopt when the output is empty or does not decode as the report.
std::optional<exitApplyReport> decodeExitApply(std::string_view output) {
  if (output.empty()) return std::nullopt;
  exitApplyReport rep;
  auto r = base::json::DecodeValue(output, [&](const base::json::Val& v) -> base::Result<void> {
    // A JSON null decodes as a report with both fields empty, which callers treat as neither
    // failed nor in flight.
    if (v.IsNull()) return {};
    if (!v.IsObject()) return base::Fail(v.Fail("not an object"));
    TRY(base::json::GetString(v, "exitLastStatus", &rep.Status));
    return base::json::GetString(v, "exitLastError", &rep.Error);
  });
  if (!r) return std::nullopt;
  return rep;
}

}  // namespace

// Tells a bare acknowledgement from a full state readback. Only the presence of the key counts, so
// {"accepted":false} is a receipt too.
bool IsAcceptedReceipt(std::string_view output) {
  output = base::TrimSpace(output);
  if (output.empty()) return false;
  // A receipt has the key "accepted": text holding neither that word nor
  // an escape (which could spell it) is none, and is not parsed. Most
  // readbacks are full states, read on every page that shows them.
  if (output.find("accepted") == std::string_view::npos && output.find('\\') == std::string_view::npos) return false;
  // Exceptions are switched off: malformed text yields a discarded value, which the next line
  // turns into false.
  auto doc = nlohmann::json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("accepted")) return false;
  // A full state may itself carry an "accepted" key; a single required state key is enough to rule
  // out a receipt.
  for (const auto& k : controlStateRequiredKeys()) {
    if (doc.contains(k)) return false;
  }
  return true;
}

// The flag, not the text, says whether the apply failed: an error status with an empty message
// gives {"", true}. Unreadable output gives false, so it is never taken as a failure.
std::pair<std::string, bool> ExitApplyFailureFromReadback(std::string_view output) {
  auto rep = decodeExitApply(output);
  if (!rep || rep->Status != "error") return {"", false};
  return {rep->Error, true};
}

bool ExitApplyInFlightFromReadback(std::string_view output) {
  auto rep = decodeExitApply(output);
  if (!rep) return false;
  const auto& st = rep->Status;
  // An empty status means the readback reports no apply, so it is settled in the same way as "ok"
  // and "error".
  if (st.empty() || st == "ok" || st == "error") return false;
  if (st == "pending") return true;
  base::Log(fmt::format(
      "coordsvc: exitLastStatus={} 不在 protocol.ExitApplyStatus{{Pending,OK,Error}} 三个取值里 —— "
      "按**进行中**处置(fail-closed:不点亮假 ✅)。这条 log 出现 = agent 侧的取值域与 coord 分叉了,"
      "或者一台比本 coord 新的 agent 加了第四态,两种都要当面查。",
      base::Quote(st)));
  return true;
}

// Finds the readback to show when the newest one may be a mere receipt that hides the real state.
// Any other newest row is returned as it is, and so is the empty row of a device missing from
// newest; older is not consulted then. If older holds no usable row either, the result is an empty
// row, not the receipt.
store::ControlStateRow exitReadbackAfterAcceptedFilter(
    std::string_view deviceID, const std::map<std::string, store::ControlStateRow>& newest,
    const std::vector<std::map<std::string, store::ControlStateRow>>& older) {
  store::ControlStateRow cur;
  if (auto it = newest.find(std::string(deviceID)); it != newest.end()) cur = it->second;
  if (!IsAcceptedReceipt(cur.Output)) return cur;
  store::ControlStateRow best;
  bool found = false;
  for (const auto& m : older) {
    auto it = m.find(std::string(deviceID));
    if (it == m.end()) continue;
    const auto& r = it->second;
    if (r.Output.empty() || IsAcceptedReceipt(r.Output)) continue;
    // The found flag lets the first usable row in without comparing it to best's default time. The
    // strict After keeps the earlier map's row when two completion times are equal.
    if (!found || r.CompletedAt.After(best.CompletedAt)) {
      best = r;
      found = true;
    }
  }
  return best;
}

// Gives the time at which a still undelivered upgrade command lapses, or nothing when that cannot
// be foreseen: no deadline, a status other than pending, a delivery time, or a result already
// present.
std::optional<base::Time> UndeliveredSkipAt(const std::optional<base::Time>& deadline, std::string_view status,
                                            const std::optional<base::Time>& deliveredAt, base::Time expiresAt,
                                            bool resultPresent, const std::optional<base::Time>& lastSeen) {
  if (!deadline || status != "pending" || deliveredAt || resultPresent) return std::nullopt;
  // The dispatch time is not passed in but worked back from the deadline. If the window were 10
  // minutes, a deadline of 12:10 would mean dispatch at 12:00; a device last seen at 12:01 then
  // gives nothing, while one last seen at exactly 12:00, or never, gives expiresAt.
  const base::Time dispatched = deadline->Add(-UpgradeConfirmWindow);
  if (lastSeen && lastSeen->After(dispatched)) return std::nullopt;
  return expiresAt;
}

}  // namespace coordsvc
