// Agent commands across command_status and diag_requests: queueing a batch
// of control commands or of diagnostics requests, a batch of long-lived
// login switches with their command-status rows, starting queued upgrades
// and stopping every upgrade of the fleet, each in one transaction; and
// device_upgrade_result, the newest terminal result each agent's upgrade
// watcher reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/command_status.h"
#include "internal/store/diag.h"
#include "internal/store/frame.h"

namespace store {

struct UpgradeResultRow {
  std::string DeviceID;
  std::string Target;
  std::string State;
  std::string Error;
  base::Time StartedAt;   // device clock
  base::Time FinishedAt;  // device clock; zero: none reported
  base::Time ReportedAt;  // coordinator clock
};

struct StopUpgradesResult {
  std::int64_t Queued = 0;
  std::int64_t InFlight = 0;
  std::vector<std::string> AlreadyPicked;  // devices whose agent may already be upgrading
  std::int64_t Devices = 0;
  std::int64_t DiagCancelled = 0;
};

// One control command: the request its agent collects (none for a queued
// upgrade, whose request is written when it is dispatched) and its
// command-status row.
struct ControlCommand {
  std::optional<DiagRequestRow> Request;
  CommandStatusRow Status;
};

// What was written of one command. RequestErr set: nothing of it was;
// StatusErr set: its status row was not (its request was).
struct ControlCommandWrite {
  std::optional<base::Error> RequestErr;
  std::optional<base::Error> StatusErr;
};

// One device's long-lived login switch (key_expiry_disabled) with the
// command-status row of each outcome.
struct KeyExpiryChange {
  std::string DeviceID;
  CommandStatusRow Done;    // written when the device was changed
  CommandStatusRow Failed;  // written when it was not
};

// What was written of one change. SwitchErr set: the device was not
// changed (ErrNotFound: no live device of that id), so the row written is
// Failed rather than Done; StatusErr set: that row was not written (a
// switch that was set stays set).
struct KeyExpiryWrite {
  std::string AccountID;  // the changed device's account
  std::optional<base::Error> SwitchErr;
  std::optional<base::Error> StatusErr;
};

// One queued upgrade to start (see DispatchUpgrade).
struct UpgradeDispatch {
  DiagRequestRow Request;
  std::string BaselineSessionID;
  base::Time ConfirmDeadline;
};

// Removes the device's upgrade result, on the caller's connection or
// transaction.
base::Result<void> deleteUpgradeResultsForDevice(Exec& db, std::string_view deviceID);

class UpgradeOps : protected Family {
 public:
  // Moves the command row req.ID from "queued" to "running" (recording the
  // session id and confirm deadline) and, unless the device already has a
  // pending unexpired request of the same action, enqueues req; in one
  // transaction. False when the row is gone or no longer queued.
  base::Result<bool> DispatchUpgrade(const base::Context& ctx, const DiagRequestRow& req,
                                     std::string_view baselineSessionID, base::Time confirmDeadline);
  // DispatchUpgrade of each, in order, in one transaction (one commit);
  // per dispatch its own result. Each is undone alone when it fails, so a
  // failed one stays queued without a request and undoes no other.
  std::vector<base::Result<bool>> DispatchUpgrades(const base::Context& ctx,
                                                   const std::vector<UpgradeDispatch>& dispatches);
  // Writes each command's request and then its status row, in order, in
  // one transaction (one commit); per command what was written. A command
  // whose request fails leaves nothing; a failed status row leaves its
  // request; neither undoes another command.
  std::vector<ControlCommandWrite> EnqueueControlCommands(const base::Context& ctx,
                                                          const std::vector<ControlCommand>& commands);
  // Each request as EnqueueDiagRequest writes it, in order, in one
  // transaction (one commit); per request its own result, and a failed
  // one undoes no other.
  std::vector<base::Result<void>> EnqueueDiagRequests(const base::Context& ctx,
                                                      const std::vector<DiagRequestRow>& requests);
  // For each change, in order, in one transaction (one commit): sets the
  // live device's switch to `disabled`, then writes the row of the
  // outcome. A change whose writes fail undoes no other change.
  std::vector<KeyExpiryWrite> SetKeyExpiryDisabledRecorded(const base::Context& ctx,
                                                           const std::vector<KeyExpiryChange>& changes, bool disabled);
  // Tallies and cancels every non-terminal upgrade of every account and
  // every pending unexpired upgrade request, in one transaction.
  base::Result<StopUpgradesResult> StopUpgrades(const base::Context& ctx, std::string_view reason, base::Time now);
  // Stores the report; an existing row is replaced only by a report that
  // started later.
  base::Result<void> UpsertUpgradeResult(const base::Context& ctx, const UpgradeResultRow& r);
  // ErrNotFound when the device has none.
  base::Result<UpgradeResultRow> LatestUpgradeResult(const base::Context& ctx, std::string_view deviceID);

 protected:
  ~UpgradeOps() = default;
};

}  // namespace store
