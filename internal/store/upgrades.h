// Agent upgrades across command_status and diag_requests: starting one
// queued upgrade and stopping every upgrade of the fleet, each in one
// transaction; and device_upgrade_result, the newest terminal result each
// agent's upgrade watcher reported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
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
