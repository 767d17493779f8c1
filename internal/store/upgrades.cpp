#include "internal/store/upgrades.h"

#include <algorithm>
#include <set>

#include "internal/store/command_status.h"

namespace store {

namespace {

base::Time lenientTime(std::string_view s) {
  auto t = parseAnyTime(s);
  return t ? *t : base::Time{};
}

}  // namespace

base::Result<void> deleteUpgradeResultsForDevice(Exec& db, std::string_view deviceID) {
  if (auto r = db.Exec("DELETE FROM device_upgrade_result WHERE device_id = ?", deviceID); !r) {
    return base::Fail(base::Wrap(r.error(), "delete upgrade result for device"));
  }
  return {};
}

base::Result<bool> UpgradeOps::DispatchUpgrade(const base::Context& ctx, const DiagRequestRow& req,
                                               std::string_view baselineSessionID, base::Time confirmDeadline) {
  const std::string now = rfc3339Sec(req.CreatedAt);
  const std::string deadline = rfc3339Sec(confirmDeadline);
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<bool> {
    auto flip = tx.Exec(
        "UPDATE command_status SET lifecycle = 'running', reason = '', confirm_deadline = ?, updated_at = ?, "
        "baseline_session_id = ? WHERE request_id = ? AND lifecycle = 'queued'",
        deadline, now, baselineSessionID, req.ID);
    if (!flip) return base::Fail(base::Wrap(flip.error(), "dispatch upgrade: flip running"));
    if (flip->RowsAffected == 0) return false;
    auto pending = hasPendingDiagAction(tx, req.DeviceID, req.Action, now);
    if (!pending) return base::Fail(base::Wrap(pending.error(), "dispatch upgrade: pending check"));
    if (!*pending) {
      if (auto e = enqueueDiagRequest(tx, req); !e) return base::Fail(base::Wrap(e.error(), "dispatch upgrade"));
    }
    return true;
  });
}

base::Result<StopUpgradesResult> UpgradeOps::StopUpgrades(const base::Context& ctx, std::string_view reason,
                                                          base::Time now) {
  const std::string at = rfc3339Sec(now);
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<StopUpgradesResult> {
    std::string list =
        "SELECT cs.device_id, cs.lifecycle, dr.status, dr.delivered_at, dr.id IS NOT NULL "
        "FROM command_status cs LEFT JOIN diag_requests dr ON dr.id = cs.request_id "
        "WHERE cs.action = ? AND cs.lifecycle NOT IN ";
    list.append(cmdTerminalList).append(" ORDER BY datetime(cs.created_at), cs.rowid");
    auto rows = tx.Query(list, kActionTriggerUpgrade);
    if (!rows) return base::Fail(base::Wrap(rows.error(), "stop upgrades: list in-flight"));

    StopUpgradesResult res;
    std::set<std::string> seen;
    std::set<std::string> picked;
    for (auto& r : *rows) {
      std::string device = r.TakeText(0);
      seen.insert(device);
      if (r.Text(1) == "queued") {
        ++res.Queued;
        continue;
      }
      ++res.InFlight;
      const bool hasRequest = r.Bool(4);
      const bool waiting = hasRequest && r.IsNull(3) && r.Text(2) != "done";
      if (!waiting && picked.insert(device).second) res.AlreadyPicked.push_back(std::move(device));
    }
    res.Devices = static_cast<std::int64_t>(seen.size());

    auto cancelled = tx.Exec(
        "UPDATE diag_requests SET status = 'cancelled' WHERE action = ? AND status = 'pending' AND expires_at > ?",
        kActionTriggerUpgrade, at);
    if (!cancelled) return base::Fail(base::Wrap(cancelled.error(), "stop upgrades: cancel requests"));
    res.DiagCancelled = cancelled->RowsAffected;

    std::string cancelRows =
        "UPDATE command_status SET lifecycle = 'cancelled', reason = ?, updated_at = ? "
        "WHERE action = ? AND lifecycle NOT IN ";
    cancelRows.append(cmdTerminalList);
    if (auto c = tx.Exec(cancelRows, reason, at, kActionTriggerUpgrade); !c) {
      return base::Fail(base::Wrap(c.error(), "stop upgrades: cancel rows"));
    }
    return res;
  });
}

base::Result<void> UpgradeOps::UpsertUpgradeResult(const base::Context& ctx, const UpgradeResultRow& r) {
  const std::string started = rfc3339Sec(r.StartedAt);
  const std::string finished = r.FinishedAt.IsZero() ? std::string() : rfc3339Sec(r.FinishedAt);
  const std::string reported = rfc3339Sec(r.ReportedAt);
  auto res = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "INSERT INTO device_upgrade_result (device_id, target, state, error, started_at, finished_at, reported_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(device_id) DO UPDATE SET target = excluded.target, state = excluded.state, "
        "error = excluded.error, started_at = excluded.started_at, finished_at = excluded.finished_at, "
        "reported_at = excluded.reported_at WHERE excluded.started_at > device_upgrade_result.started_at",
        r.DeviceID, r.Target, r.State, r.Error, started, finished, reported);
  });
  if (!res) return base::Fail(res.error());
  return {};
}

base::Result<UpgradeResultRow> UpgradeOps::LatestUpgradeResult(const base::Context& ctx, std::string_view deviceID) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow(
        "SELECT device_id, target, state, error, started_at, finished_at, reported_at FROM device_upgrade_result "
        "WHERE device_id = ?",
        deviceID);
  });
  if (!row) return base::Fail(row.error());
  if (row->empty()) return base::Fail(ErrNotFound);
  UpgradeResultRow u;
  u.DeviceID = row->TakeText(0);
  u.Target = row->TakeText(1);
  u.State = row->TakeText(2);
  u.Error = row->TakeText(3);
  u.StartedAt = lenientTime(row->Text(4));
  u.FinishedAt = lenientTime(row->Text(5));
  u.ReportedAt = lenientTime(row->Text(6));
  return u;
}

}  // namespace store
