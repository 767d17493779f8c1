// Per-device rows of device terminals: the last terminal status the agent
// reported (written only when its hash changes) and the materialised plan
// of who may open windows on the device through which relays (written by
// the device-terminal service when the plan's hash changed). The store
// keeps the plan's viewers and relay list as text, except that it searches
// the relay list as a JSON array. No foreign keys: device deletion clears
// the rows (terminal_hooks.h).
//
// On a standby copy older than the tables the readers answer as if no
// device had a row.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct DevTermStatusRow {
  std::string DeviceID;
  base::Time ReportedAt;    // when the stored content was first reported
  std::string ContentHash;  // lower-case hex SHA-256 of Body
  std::string Body;         // the status report as JSON
};

struct DevTermPeerPlan {
  std::string DeviceID;
  bool Enabled = false;
  std::string Oacct;     // the device's owner account
  std::string Viewers;   // JSON
  std::string RelayIDs;  // JSON array of relay ids
  base::Time ComputedAt;
  std::string PlanHash;
};

// Reads the seven plan columns into out. An unreadable computed_at still
// fills out (with a zero ComputedAt) and gives an error that wraps
// errDevTermPlanRowUnreadable.
base::Result<void> scanDevTermPlan(const Row& r, DevTermPeerPlan& out);

class DevTermPlanOps : protected Family {
 public:
  // ErrNotFound without a row.
  base::Result<DevTermStatusRow> GetDevTermStatus(const base::Context& ctx, std::string_view deviceID);
  // Stores the report unless its hash equals the stored one; true when a
  // row was written. An unchanged report keeps the first ReportedAt.
  base::Result<bool> PutDevTermStatus(const base::Context& ctx, const DevTermStatusRow& row);

  // ErrNotFound without a row; an unreadable row is an error.
  base::Result<DevTermPeerPlan> GetDevTermPeerPlan(const base::Context& ctx, std::string_view deviceID);
  // Every plan by device, unreadable rows kept (zero ComputedAt) so that a
  // full recompute rewrites them.
  base::Result<std::vector<DevTermPeerPlan>> ListDevTermPeerPlans(const base::Context& ctx);
  // The plans, by device, whose relay list holds relayID as an element;
  // unreadable rows are logged and skipped. Relay lists that are not JSON
  // arrays never match.
  base::Result<std::vector<DevTermPeerPlan>> ListDevTermPeerPlansForRelay(const base::Context& ctx,
                                                                          std::string_view relayID);
  // Writes every column, every time.
  base::Result<void> UpsertDevTermPeerPlan(const base::Context& ctx, const DevTermPeerPlan& plan);
  // UpsertDevTermPeerPlan of each plan, in one transaction (one commit,
  // not one per plan), leaving what writing them one by one leaves: the
  // failure of each plan in its place (none when it was written); a plan
  // whose statement fails keeps its old row, the others are written. When
  // the transaction does not commit (a failure that ended it, or the
  // commit's own), the plans are written one by one instead.
  std::vector<std::optional<base::Error>> UpsertDevTermPeerPlans(const base::Context& ctx,
                                                                 std::span<const DevTermPeerPlan> plans);
  // No row is fine.
  base::Result<void> DeleteDevTermPeerPlan(const base::Context& ctx, std::string_view deviceID);

 protected:
  ~DevTermPlanOps() = default;
};

}  // namespace store
