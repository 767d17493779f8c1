// One lifecycle row per agent command whose effect the coordinator must
// confirm (upgrades and light control actions), keyed by the id of the
// diag_requests row that carries it. The store keeps the rows and offers
// guarded transitions; when a row succeeds, fails or times out is decided
// by the service layer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct CommandStatusRow {
  std::string RequestID;
  std::string AccountID;
  std::string DeviceID;
  std::string Action;
  std::string Lifecycle;
  std::string Reason;
  std::string Target;
  std::string Baseline;
  std::optional<base::Time> ConfirmDeadline;
  std::string BaselineSessionID;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

// The upgrade action; every other action is a light one.
inline constexpr std::string_view kActionTriggerUpgrade = "trigger_upgrade";

// The twelve columns every read selects, in scanCmdStatus's order.
extern const std::string_view cmdStatusCols;
// The terminal lifecycles as an SQL list: "('succeeded', …, 'skipped')".
extern const std::string_view cmdTerminalList;

// One row of cmdStatusCols into a record.
CommandStatusRow scanCmdStatus(Row& r);

// Removes every row of the device, on the caller's connection or transaction.
base::Result<void> deleteCommandStatusForDevice(Exec& db, std::string_view deviceID);

// UpsertCommandStatus on the caller's connection or transaction.
base::Result<void> upsertCommandStatus(Exec& db, const CommandStatusRow& r);

class CommandStatusOps : protected Family {
 public:
  // Inserts the row; an existing request id keeps its account, device,
  // action and creation time and takes every other column.
  base::Result<void> UpsertCommandStatus(const base::Context& ctx, const CommandStatusRow& r);
  // found false (and no error) when there is no such row.
  base::Result<std::pair<CommandStatusRow, bool>> GetCommandStatus(const base::Context& ctx,
                                                                   std::string_view requestID);
  // Rewrites lifecycle, reason and update time whatever the current state;
  // a missing row is no error.
  base::Result<void> SetCommandLifecycle(const base::Context& ctx, std::string_view requestID,
                                         std::string_view lifecycle, std::string_view reason, base::Time now);
  // Compare-and-set: moves the row only while its lifecycle is one of
  // `allowed`; returns the rows changed (0 when another writer came first,
  // and without a statement when `allowed` is empty).
  base::Result<std::int64_t> SetCommandLifecycleIfState(const base::Context& ctx, std::string_view requestID,
                                                        const std::vector<std::string>& allowed,
                                                        std::string_view lifecycle, std::string_view reason,
                                                        base::Time now);
  // Non-terminal upgrades of every account, oldest first.
  base::Result<std::vector<CommandStatusRow>> ListPendingOrchestration(const base::Context& ctx);
  // Upgrades that timed out at or after `since`, oldest update first.
  base::Result<std::vector<CommandStatusRow>> ListRecentTimeoutUpgrades(const base::Context& ctx, base::Time since);
  // Each device of the account mapped to its most recently updated row.
  base::Result<std::map<std::string, CommandStatusRow>> ListCommandStatusByAccount(const base::Context& ctx,
                                                                                   std::string_view accountID);
  base::Result<std::map<std::string, CommandStatusRow>> LatestCommandStatusByAccountForAction(
      const base::Context& ctx, std::string_view accountID, std::string_view action);
  // As ListCommandStatusByAccount over the given actions; an empty list
  // gives an empty map.
  base::Result<std::map<std::string, CommandStatusRow>> LatestCommandStatusByAccountForActions(
      const base::Context& ctx, std::string_view accountID, const std::vector<std::string>& actions);
  // The device's non-terminal rows of any action, oldest first.
  base::Result<std::vector<CommandStatusRow>> ListActiveCommandStatusForDevice(const base::Context& ctx,
                                                                               std::string_view deviceID);
  // The device's light actions still open to a read-back ("dispatched",
  // "running", "timeout"), oldest first.
  base::Result<std::vector<CommandStatusRow>> ListConfirmableLightForDevice(const base::Context& ctx,
                                                                            std::string_view deviceID);
  base::Result<void> DeleteCommandStatusForDevice(const base::Context& ctx, std::string_view deviceID);
  // Rows created before the cutoff, whatever their lifecycle.
  base::Result<void> PruneCommandStatus(const base::Context& ctx, base::Time cutoff);
  // Cancels every queued upgrade of every account; returns the count.
  base::Result<std::int64_t> CancelQueuedUpgrades(const base::Context& ctx, std::string_view reason, base::Time now);
  // Whether any upgrade is "queued" or "running".
  base::Result<bool> HasInFlightUpgrade(const base::Context& ctx);
  // The target of the device's newest queued, dispatched or running upgrade
  // that carries a baseline; found false when there is none.
  base::Result<std::pair<std::string, bool>> InFlightUpgradeTargetForDevice(const base::Context& ctx,
                                                                            std::string_view deviceID);

 protected:
  ~CommandStatusOps() = default;
};

}  // namespace store
