// The lifecycle of a remote command: the service's copy of a command-status
// row, the lifecycle names and their console badges, and the pure rules that
// move a row from what the agent reported (light commands from the newest
// state readback, upgrades from the landed version).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "internal/store/command_status.h"
#include "internal/store/diag.h"

namespace coordsvc {

// One command-status row; the store's record has the same fields.
struct CommandStatusRow {
  std::string RequestID;
  std::string AccountID;
  std::string DeviceID;
  std::string Action;
  std::string Lifecycle;
  std::string Reason;
  std::string Target;    // upgrades: the version to reach
  std::string Baseline;  // upgrades: the device's version when queued
  std::optional<base::Time> ConfirmDeadline;
  std::string BaselineSessionID;  // upgrades: the agent session at dispatch
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

CommandStatusRow CommandStatusRowOf(const store::CommandStatusRow& r);
store::CommandStatusRow CommandStatusStoreRow(const CommandStatusRow& r);
std::vector<CommandStatusRow> CommandStatusRowsOf(const std::vector<store::CommandStatusRow>& rows);
std::map<std::string, CommandStatusRow> CommandStatusRowsMapOf(const std::map<std::string, store::CommandStatusRow>& rows);

inline constexpr std::string_view LifecycleQueued = "queued";
inline constexpr std::string_view LifecycleDispatched = "dispatched";
inline constexpr std::string_view LifecycleRunning = "running";
inline constexpr std::string_view LifecycleSucceeded = "succeeded";
inline constexpr std::string_view LifecycleFailed = "failed";
inline constexpr std::string_view LifecycleTimeout = "timeout";
inline constexpr std::string_view LifecycleSkipped = "skipped";
inline constexpr std::string_view LifecycleCancelled = "cancelled";

// True for "succeeded", "failed", "timeout" and "skipped" only: a cancelled
// row is not terminal here (the store's pending list leaves it out anyway).
bool IsTerminal(std::string_view lifecycle);
// The console text of a lifecycle; an unknown name is shown unchanged.
std::string LifecycleBadge(std::string_view lifecycle);
// "排队中", or "排队中(前面还有 N 台)" when rows are ahead.
std::string QueuedBadge(int ahead);

// A lifecycle and the reason that goes with it.
using LifecycleStep = std::pair<std::string, std::string>;

// What one readback says about one light command.
struct LightSignals {
  bool Took = false;     // the readback confirms the command
  bool Errored = false;  // it reports an error
  std::string ErrText;
  bool DeadlinePassed = false;
};

// "set_exit_node" and "reapply_exit_node": their outcome is the exit-apply
// report of a later full readback.
bool ExitApplyReportIsTheSignalFor(std::string_view action);
// The reason of a failed exit command.
std::string ExitFailureReason(std::string_view errText);

LifecycleStep NextLightLifecycleFor(std::string_view action, std::string_view current, bool took, bool errored,
                                    std::string_view errText, bool deadlinePassed);
LifecycleStep NextLightLifecycle(std::string_view current, bool took, bool errored, bool deadlinePassed);

// An upgrade row's next step from what the device shows.
LifecycleStep NextUpgradeLifecycle(std::string_view current, bool landed, std::string_view version,
                                   std::string_view target, std::string_view baseline, bool deadlinePassed,
                                   bool errored, std::string_view errText);
// Where an upgrade landed: "succeeded" or "failed" with its reason. Without
// a baseline a version equal to the target is no success (the agent must be
// seen past it).
LifecycleStep ClassifyUpgradeLanding(std::string_view version, std::string_view target, std::string_view baseline);

// A short answer acknowledging an exit-node change: a JSON object holding
// "accepted" and none of the keys a full state readback always carries.
bool IsAcceptedReceipt(std::string_view output);
// The exitLastError of a readback whose exitLastStatus is "error".
std::pair<std::string, bool> ExitApplyFailureFromReadback(std::string_view output);
// Whether the readback says an exit apply is still under way; a status
// outside the known three counts as under way and is logged.
bool ExitApplyInFlightFromReadback(std::string_view output);
// The device's newest readback, or, when that is a bare receipt, the
// newest full readback among the older maps (an empty row when none).
store::ControlStateRow exitReadbackAfterAcceptedFilter(
    std::string_view deviceID, const std::map<std::string, store::ControlStateRow>& newest,
    const std::vector<std::map<std::string, store::ControlStateRow>>& older);

// The reason an upgrade row holds while its agent restarted on the old
// version and the result report is awaited.
inline constexpr std::string_view UpgradeRestartWaitingNote =
    "检测到 agent 重启,等待升级结果上报;真回滚将由上报通道判失败,否则超时落 ⏱";
// The reason of an upgrade whose request was never collected.
inline constexpr std::string_view UpgradeUndeliveredReason = "下发后设备离线,未取件,已跳过";
// How long a dispatched upgrade has to be judged.
inline constexpr base::Duration UpgradeConfirmWindow = std::chrono::minutes(25);

// The moment a dispatched upgrade that was never collected is skipped: the
// request's expiry, unless the row has no deadline, the request is no longer
// pending, was delivered or answered, or the device was seen after dispatch.
std::optional<base::Time> UndeliveredSkipAt(const std::optional<base::Time>& deadline, std::string_view status,
                                            const std::optional<base::Time>& deliveredAt, base::Time expiresAt,
                                            bool resultPresent, const std::optional<base::Time>& lastSeen);

}  // namespace coordsvc
