// The operations page: per device its newest state readback, its command,
// its place in the account's upgrade queue and its upgrade column; above
// the table the pending counts, the newest batch, the displayed pause and
// the fleet's upgrade state. Rendering a row confirms the device's light
// commands from its readback, the one write these views cause.
#include <optional>
#include <unordered_map>

#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/query/query_operations.h"
#include "internal/coordsvc/query/query_readback.h"
#include "internal/coordsvc/query/query_internal.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/fleet/upgrades.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace queryinternal {

// Builds the device rows along two paths that meet in `operationsUpgrade`, which picks the upgrade
// to show and has it classified. The table path, `Operations`, reads by account and reuses each
// answer for the account's other devices, while `OperationsRow` reads for one device. Both run the
// light-command confirmation before settling the command, so a fresh confirmation is visible in
// the row. Apart from opening the reader, listing the fleet and fetching a single device, failed
// reads do not fail the call; they leave a field empty, a count at zero or a fallback value.
std::pair<ControlReadback, bool> controlReadback(const base::Context& ctx, store::sqliteStore& r,
                                                 std::string_view accountID, std::string_view deviceID) {
  auto rb = r.LatestControlStateForDevice(ctx, accountID, deviceID);
  if (!rb || !rb->second) return {ControlReadback{}, false};
  // An empty output still counts as a readback; only the flag tells it from having none.
  return {ControlReadback{.Output = std::move(rb->first.Output), .CompletedAt = rb->first.CompletedAt}, true};
}

}  // namespace queryinternal

using queryinternal::controlReadback;

namespace {

constexpr std::string_view kUpgrade = store::kActionTriggerUpgrade;
constexpr base::Duration kShowWindow = std::chrono::hours(24);

// The store's settings through the view's reader.
class readerSettings final : public SettingReader {
 public:
  explicit readerSettings(store::sqliteStore& r) : r_(r) {}
  base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) override {
    return r_.GetSetting(ctx, key);
  }

 private:
  // Borrowed, not owned: the adapter must not outlive the store. `displayedPause` keeps it on the
  // stack for one call.
  store::sqliteStore& r_;
};

// Zero means either first in the queue or not queued at all, so callers must take the lifecycle
// from elsewhere.
std::int64_t positionOf(const std::map<std::string, std::int64_t>& ahead, const std::string& deviceID) {
  auto it = ahead.find(deviceID);
  return it == ahead.end() ? 0 : it->second;
}

// What the outcome classifier needs to know about the shown row.
UpgradeOutcomeInput upgradeOutcomeInputs(const base::Context& ctx, store::sqliteStore& r, base::Time now,
                                         base::Duration threshold, const protocol::Device& d,
                                         const CommandStatusRow& row) {
  UpgradeOutcomeInput in{.Now = now,
                         .Row = row,
                         .DevicePresent = true,
                         .DeviceVersion = d.Version,
                         .DeviceLastSeen = d.LastSeenAt,
                         .OnlineThreshold = threshold};
  // The extra reads depend on the lifecycle: delivery evidence for a row in flight, the device's
  // own report for one that failed or timed out. Queued and succeeded rows cost no read here. A
  // failed read leaves the Present flag unset, just as a missing record does.
  if (row.Lifecycle == LifecycleRunning || row.Lifecycle == LifecycleDispatched) {
    if (auto req = r.GetDiagRequest(ctx, row.AccountID, row.RequestID)) {
      in.RequestPresent = true;
      in.RequestStatus = req->Status;
      in.RequestDeliveredAt = req->DeliveredAt;
      in.RequestExpiresAt = req->ExpiresAt;
      // The result is looked up by request id alone, so the device id is compared before it counts
      // for this row.
      if (auto res = r.GetDiagResult(ctx, row.RequestID); res && res->DeviceID == row.DeviceID) {
        in.ResultPresent = true;
      }
    }
  } else if (row.Lifecycle == LifecycleFailed || row.Lifecycle == LifecycleTimeout) {
    // The report is looked up by device, not by request, so it may stem from another upgrade than
    // this row. Its target and time go along with it.
    if (auto rep = r.LatestUpgradeResult(ctx, row.DeviceID)) {
      in.ReportPresent = true;
      in.ReportState = rep->State;
      in.ReportTarget = rep->Target;
      in.ReportError = rep->Error;
      in.ReportedAt = rep->ReportedAt;
    }
  }
  return in;
}

// Each account's newest state readbacks, read once for the whole table
// instead of once per device. Where an account's read fails, its devices
// are read one by one as before, so a failure drops no more than it did.
class accountStates {
 public:
  std::pair<ControlReadback, bool> of(const base::Context& ctx, store::sqliteStore& r, const protocol::Device& d) {
    auto acct = byAccount_.find(d.AccountID);
    if (acct == byAccount_.end()) {
      auto m = r.LatestControlStateByAccount(ctx, d.AccountID);
      // A failed read is stored as nullopt, so it is not repeated for the account's other devices
      // and stays distinct from an account that has no readbacks.
      acct = byAccount_.emplace(d.AccountID, m ? std::optional(std::move(*m)) : std::nullopt).first;
    }
    if (!acct->second) return controlReadback(ctx, r, d.AccountID, d.ID);
    auto it = acct->second->find(d.ID);
    if (it == acct->second->end()) return {ControlReadback{}, false};
    // The output is moved out of the cached map, so ask once per device: a second call would still
    // return true, but with a moved-from output.
    return {ControlReadback{.Output = std::move(it->second.Output), .CompletedAt = it->second.CompletedAt}, true};
  }

 private:
  std::unordered_map<std::string, std::optional<std::map<std::string, store::ControlStateRow>>> byAccount_;
};

// Needs rows whose upgrade column is already filled in. An upgrade shown only because it is the
// device's current command can lie outside the window, and is then left out of the batch.
std::pair<UpgradeBatchSummary, bool> upgradeBatchOf(const std::vector<OperationsDeviceRow>& rows) {
  std::vector<UpgradeBatchMember> members;
  for (const auto& row : rows) {
    if (!row.HasUpgrade || !row.Upgrade.InWindow) continue;
    members.push_back(UpgradeBatchMember{
        .CreatedAt = row.Upgrade.CreatedAt, .Outcome = row.Upgrade.Outcome, .Anomaly = row.Upgrade.Detail.Anomaly});
  }
  return SummarizeUpgradeBatch(members);
}

// The pause as the page shows it: an unreadable one counts as on.
PauseState displayedPause(const base::Context& ctx, store::sqliteStore& r) {
  readerSettings settings(r);
  if (auto p = GetUpgradePause(ctx, settings)) return *p;
  // The source "error" sets this fallback apart from a pause that was really read. It is only
  // returned for display, nothing is stored.
  return PauseState{.On = true, .State = "on", .Source = "error", .Reason = "暂停状态读取失败,已按暂停处理"};
}

}  // namespace

// Relies on the caller's order and does not sort. For one account with a running, x dispatched, b
// queued, c queued: a gets 0 and raises the counter to 1, x is skipped, b gets 1, c gets 2.
// Another account's rows in between use their own counter.
std::map<std::string, std::int64_t> UpgradeAheadCounts(const std::vector<CommandStatusRow>& rows) {
  std::map<std::string, std::int64_t> out;
  std::unordered_map<std::string, std::int64_t> counter;
  for (const auto& row : rows) {
    if (row.Lifecycle == LifecycleQueued) {
      // The post-increment stores the number of rows before this one and then counts the row
      // itself. If a device has several counted rows, the last one sets its position.
      out[row.DeviceID] = counter[row.AccountID]++;
    } else if (row.Lifecycle == LifecycleRunning) {
      out[row.DeviceID] = 0;
      ++counter[row.AccountID];
    }
  }
  return out;
}

bool UpgradeRowInShowWindow(const CommandStatusRow& row, base::Time now) {
  if (row.Lifecycle == LifecycleQueued || row.Lifecycle == LifecycleRunning ||
      row.Lifecycle == LifecycleDispatched) {
    return true;
  }
  // The bound is strict: 24 h minus 1 ns is inside, exactly 24 h is outside. An update time later
  // than now gives a negative age and is inside.
  return now.Sub(row.UpdatedAt) < kShowWindow;
}

// The upgrade column's reads for one call: the first upgrade row of each
// device among the rows it was built from, and each account's latest
// upgrade rows, read on first use.
struct Query::opsUpgradeReads {
  std::unordered_map<std::string, store::CommandStatusRow> active;
  std::unordered_map<std::string, std::map<std::string, store::CommandStatusRow>> byAccount;
  base::Duration onlineThreshold{0};

  struct candidate {
    store::CommandStatusRow row;
    // Set when the row came from `active`; `operationsUpgrade` then lets it displace a command
    // that belongs to another request.
    bool fromActive = false;
    bool found = false;
  };
  // A row in `active` wins over the account's latest one, even if the latter was updated more
  // recently.
  candidate latestUpgradeRow(const base::Context& ctx, store::sqliteStore& r, const protocol::Device& d) {
    if (auto it = active.find(d.ID); it != active.end()) return {it->second, true, true};
    auto acct = byAccount.find(d.AccountID);
    if (acct == byAccount.end()) {
      // A failed read is remembered as an empty map, so the account's remaining devices find no
      // upgrade here and the read is not tried again. `accountStates`, by contrast, falls back to
      // reads per device.
      auto latest = r.LatestCommandStatusByAccountForAction(ctx, d.AccountID, kUpgrade);
      acct = byAccount.emplace(d.AccountID, latest ? std::move(*latest) : std::map<std::string, store::CommandStatusRow>{})
                 .first;
    }
    auto it = acct->second.find(d.ID);
    if (it == acct->second.end()) return {};
    return {it->second, false, true};
  }
};

Query::opsUpgradeReads Query::newOpsUpgradeReads(const std::vector<store::CommandStatusRow>& rows) const {
  opsUpgradeReads reads;
  reads.onlineThreshold = onlineThreshold();
  for (const auto& row : rows) {
    // The filter matters because callers may pass rows of other actions. `emplace` keeps the first
    // row of a device, so the order of the input decides which one is shown.
    if (row.Action == kUpgrade) reads.active.emplace(row.DeviceID, row);
  }
  return reads;
}

void Query::operationsUpgrade(const base::Context& ctx, store::sqliteStore& r, opsUpgradeReads& reads,
                              bool hasCommand, std::int64_t ahead, const protocol::Device& d,
                              const store::CommandStatusRow& command, base::Time now,
                              OperationsDeviceRow& out) const {
  auto cand = reads.latestUpgradeRow(ctx, r, d);
  const store::CommandStatusRow* shown = nullptr;
  // An upgrade command is shown itself unless a pending upgrade with a different request id
  // exists. Example: the command is the failed up_d1 while up_d2 is queued, so the column shows
  // up_d2 and `isCommand` becomes false.
  if (hasCommand && command.Action == kUpgrade &&
      (!cand.found || !cand.fromActive || cand.row.RequestID == command.RequestID)) {
    shown = &command;
  } else if (cand.found) {
    shown = &cand.row;
  } else {
    return;
  }
  const bool isCommand = !hasCommand || command.RequestID == shown->RequestID;
  const CommandStatusRow row = CommandStatusRowOf(*shown);
  const bool inWindow = UpgradeRowInShowWindow(row, now);
  // An old upgrade disappears once something else is the device's command: one that succeeded
  // exactly 24 h ago is dropped if a later state readback is the command. One that failed 30 h ago
  // and is still the command stays, with `InWindow` false. Returning here leaves `HasUpgrade`
  // false.
  if (!isCommand && !inWindow) return;
  auto in = upgradeOutcomeInputs(ctx, r, now, reads.onlineThreshold, d, row);
  in.AheadCount = static_cast<int>(ahead);
  auto [outcome, detail] = ClassifyUpgradeOutcome(in);
  out.Upgrade = OperationsUpgrade{.RequestID = row.RequestID,
                                  .CreatedAt = row.CreatedAt,
                                  .InWindow = inWindow,
                                  .Outcome = std::move(outcome),
                                  .Detail = std::move(detail)};
  out.HasUpgrade = true;
  out.UpgradeIsCommand = isCommand;
}

base::Result<Snapshot<OperationsView>> Query::Operations(const base::Context& ctx, const rbac::Subject& who,
                                                         const Scope& scope) {
  TRY_ASSIGN(r, reader());
  TRY_ASSIGN(fleet, Fleet(ctx, who, scope));
  OperationsView v{.Accounts = std::move(fleet.Accounts),
                   .AccountEmail = std::move(fleet.AccountEmail),
                   .SelectedAccount = std::move(fleet.SelectedAccount),
                   .Fleet = fleet.Fleet,
                   .Now = now()};

  std::vector<store::CommandStatusRow> pending;
  std::map<std::string, std::int64_t> ahead;
  if (auto rows = r->ListPendingOrchestration(ctx)) {
    pending = std::move(*rows);
    ahead = UpgradeAheadCounts(CommandStatusRowsOf(pending));
    // Every pending row that is not queued counts as in flight, so one running and one dispatched
    // row give 2. The list is not narrowed to the devices in scope, so neither are these counts.
    for (const auto& row : pending) ++(row.Lifecycle == LifecycleQueued ? v.UpgradeQueued : v.UpgradeInFlight);
  }
  // If the pending read failed, this is built from no rows and the column relies on each account's
  // latest upgrade rows.
  auto reads = newOpsUpgradeReads(pending);

  // Each account's newest row per device, read once (nullopt: the read failed).
  std::unordered_map<std::string, std::optional<std::map<std::string, store::CommandStatusRow>>> commands;
  accountStates states;
  v.Devices.reserve(fleet.Devices.size());
  for (auto& d : fleet.Devices) {
    OperationsDeviceRow& row = v.Devices.emplace_back();
    std::tie(row.Readback, row.HasReadback) = states.of(ctx, *r, d);
    auto acct = commands.find(d.AccountID);
    if (acct == commands.end()) {
      auto m = r->ListCommandStatusByAccount(ctx, d.AccountID);
      acct = commands.emplace(d.AccountID, m ? std::optional(std::move(*m)) : std::nullopt).first;
    }
    // A device without any row of its account has no light command to
    // confirm (its commands' rows carry its account): most devices, spared
    // a read each. Where the account's read failed every device is tried.
    const store::CommandStatusRow* newest = nullptr;
    if (acct->second) {
      if (auto it = acct->second->find(d.ID); it != acct->second->end()) newest = &it->second;
    }
    const bool hasRows = !acct->second || newest;
    // This may change a stored row after the account map was read, which makes the map's copy
    // stale; hence the returned row takes precedence below. It also lets a read-only store show
    // the command as confirmed although the stored row stays dispatched.
    auto [confirmed, changed] = hasRows ? s_.Upgrades.ConfirmLightFromReadback(ctx, d.AccountID, d.ID, v.Now)
                                        : std::pair<store::CommandStatusRow, bool>{};
    // The row the confirmation just changed, else the account map's.
    store::CommandStatusRow command;
    bool hasCommand = changed;
    if (changed) {
      command = std::move(confirmed);
    } else if (newest) {
      command = *newest;
      hasCommand = true;
    }
    const std::int64_t position = positionOf(ahead, d.ID);
    if (hasCommand) {
      row.HasCommand = true;
      row.Command = OperationsCommand{.Lifecycle = command.Lifecycle, .Reason = command.Reason};
      row.AheadCount = position;
    }
    operationsUpgrade(ctx, *r, reads, hasCommand, position, d, command, v.Now, row);
    // Moved last, because the reads and the upgrade column above still use `d`.
    row.Device = std::move(d);
  }

  // Must follow the loop, since the summary needs the classified outcome of each row.
  std::tie(v.UpgradeBatch, v.HasUpgradeBatch) = upgradeBatchOf(v.Devices);
  v.Pause = displayedPause(ctx, *r);
  // A pause hides running work, and the in-flight read is then skipped. Otherwise a failed read
  // shows as "idle". A queued upgrade alone is enough for "running", although `UpgradeInFlight`
  // does not count it.
  if (v.Pause.On) {
    v.UpgradeState = "paused";
  } else {
    auto busy = r->HasInFlightUpgrade(ctx);
    v.UpgradeState = busy && *busy ? "running" : "idle";
  }
  return freshSnapshot(std::move(v));
}

base::Result<protocol::Device> Query::OperationsDevice(const base::Context& ctx, const rbac::Subject&,
                                                       std::string_view deviceID) {
  TRY_ASSIGN(r, reader());
  auto d = r->GetDevice(ctx, deviceID);
  // Every error of the lookup is reported under this one code, so a revoked device and an unknown
  // id look the same to the caller.
  if (!d) return base::Fail(Wrap("not_found", "get device", d.error()));
  return std::move(*d);
}

base::Result<OperationsRowView> Query::OperationsRow(const base::Context& ctx, const rbac::Subject&,
                                                     const protocol::Device& device) {
  TRY_ASSIGN(r, reader());
  OperationsRowView v{.Now = now()};
  OperationsDeviceRow& row = v.Row;
  row.Device = device;
  std::tie(row.Readback, row.HasReadback) = controlReadback(ctx, *r, device.AccountID, device.ID);
  (void)s_.Upgrades.ConfirmLightFromReadback(ctx, device.AccountID, device.ID, v.Now);

  store::CommandStatusRow command;
  // Read after the confirmation above, whose return value is dropped: a command it has just
  // confirmed reaches the row through the store.
  if (auto m = r->ListCommandStatusByAccount(ctx, device.AccountID)) {
    if (auto it = m->find(device.ID); it != m->end()) {
      command = std::move(it->second);
      row.HasCommand = true;
      row.Command = OperationsCommand{.Lifecycle = command.Lifecycle, .Reason = command.Reason};
    }
  }
  auto own = r->ListActiveCommandStatusForDevice(ctx, device.ID);
  // Only this device's active rows are needed to choose the upgrade. If their read fails, the set
  // is empty and the account's latest upgrade row is used.
  auto reads = newOpsUpgradeReads(own ? *own : std::vector<store::CommandStatusRow>{});
  // The position is passed as 0 because it is not known yet; it is filled in below if needed.
  operationsUpgrade(ctx, *r, reads, row.HasCommand, 0, device, command, v.Now, row);

  const bool commandQueued = row.HasCommand && row.Command.Lifecycle == LifecycleQueued;
  const bool upgradeQueued = row.HasUpgrade && row.Upgrade.Outcome == OutcomeQueued;
  // A position depends on other devices' rows, so the whole pending list is read, but only when
  // something here is queued.
  if (commandQueued || upgradeQueued) {
    if (auto pending = r->ListPendingOrchestration(ctx)) {
      const std::int64_t position = positionOf(UpgradeAheadCounts(CommandStatusRowsOf(*pending)), device.ID);
      // The two are set separately because command and upgrade can be different requests: with a
      // finished command and a queued upgrade, only the upgrade's detail gets the position. With
      // one running and one queued upgrade ahead in the account, the value is 2.
      if (commandQueued) row.AheadCount = position;
      if (upgradeQueued) row.Upgrade.Detail.AheadCount = static_cast<int>(position);
    }
  }
  return v;
}

}  // namespace coordsvc
