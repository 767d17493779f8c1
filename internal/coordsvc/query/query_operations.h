// The read models of the operations page and its upgrade column (Query's
// Operations, OperationsDevice and OperationsRow; query_operations.cpp):
// one row per device with its state readback, its light command and its
// place in the account's upgrade queue, the pause switch and the upgrade
// batch; and the queue arithmetic behind the column.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/coordsvc/core/lifecycle.h"
#include "internal/coordsvc/core/pause.h"
#include "internal/coordsvc/fleet/upgrade_outcome.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/query/query_readback.h"
#include "internal/protocol/devices.h"

namespace coordsvc {

struct OperationsCommand {
  std::string Lifecycle;
  std::string Reason;
};

struct OperationsUpgrade {
  std::string RequestID;
  base::Time CreatedAt;
  bool InWindow = false;
  UpgradeOutcome Outcome;
  UpgradeOutcomeDetail Detail;
};

struct OperationsDeviceRow {
  protocol::Device Device;
  ControlReadback Readback;
  bool HasReadback = false;
  OperationsCommand Command;
  bool HasCommand = false;
  std::int64_t AheadCount = 0;  // place in the account's upgrade queue
  OperationsUpgrade Upgrade;
  bool HasUpgrade = false;
  // The upgrade column shows the command's own request (or there is no
  // command): the page shows it in place of the command status.
  bool UpgradeIsCommand = false;
};

struct OperationsView {
  std::vector<AccountRef> Accounts;
  std::optional<std::map<std::string, std::string>> AccountEmail;
  std::string SelectedAccount;
  bool Fleet = false;
  base::Time Now;  // UTC; every time test of the view uses it
  std::vector<OperationsDeviceRow> Devices;
  PauseState Pause;
  std::string UpgradeState;  // "idle", "paused" or "running"
  std::int64_t UpgradeQueued = 0;
  std::int64_t UpgradeInFlight = 0;
  UpgradeBatchSummary UpgradeBatch;
  bool HasUpgradeBatch = false;
};

struct OperationsRowView {
  base::Time Now;
  OperationsDeviceRow Row;
};

// Queue positions over pending upgrade rows oldest first: per account, a
// "queued" row's device gets the number of queued or running rows before
// it, a "running" row's device 0; other lifecycles do not count.
std::map<std::string, std::int64_t> UpgradeAheadCounts(const std::vector<CommandStatusRow>& rows);
// Open ("queued", "running", "dispatched") or updated less than 24 h ago.
bool UpgradeRowInShowWindow(const CommandStatusRow& row, base::Time now);

}  // namespace coordsvc
