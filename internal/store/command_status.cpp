// Command-status rows of confirmed agent commands: the writes of each
// lifecycle step and the reads per device and per batch.
#include "internal/store/command_status.h"

namespace store {

// Column positions are a contract: scanCmdStatus reads by index, so a column added, dropped or
// moved here has to be matched there. The INSERT in upsertCommandStatus spells out its own copy of
// the list.
const std::string_view cmdStatusCols =
    "request_id, account_id, device_id, action, lifecycle, reason, target, baseline, confirm_deadline, "
    "created_at, updated_at, baseline_session_id";

// Used with NOT IN, so a lifecycle missing from this list counts as still active, even one the
// code has never heard of. A new terminal state has to be added here, or its rows keep showing up
// as pending.
const std::string_view cmdTerminalList = "('succeeded', 'failed', 'timeout', 'cancelled', 'skipped')";

namespace {

// Turns an unreadable timestamp into a default Time, so one bad value does not fail the whole
// read.
base::Time lenientTime(std::string_view s) {
  auto t = parseAnyTime(s);
  return t ? *t : base::Time{};
}

// Both arguments are spliced into the SQL as they are. Callers pass fixed text and placeholders
// here and bind the actual values separately. An empty order leaves out ORDER BY, which suits a
// lookup by request id.
std::string selectWhere(std::string_view where, std::string_view order) {
  std::string sql = "SELECT ";
  sql.append(cmdStatusCols).append(" FROM command_status WHERE ").append(where);
  if (!order.empty()) sql.append(" ORDER BY ").append(order);
  return sql;
}

// Keeps the order of the query, so the oldest-first promise of the list methods rests on their
// ORDER BY.
std::vector<CommandStatusRow> scanAll(Rows& rows) {
  std::vector<CommandStatusRow> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(scanCmdStatus(r));
  return out;
}

// The first row met per device wins.
std::map<std::string, CommandStatusRow> firstPerDevice(Rows& rows) {
  // Which row is first depends on the query: both callers sort by update time descending, which
  // makes it the latest one. With updates at 10:20 and 10:10 for one device, the 10:20 row is
  // stored and the other is dropped.
  std::map<std::string, CommandStatusRow> out;
  for (auto& r : rows) {
    auto c = scanCmdStatus(r);
    // The key is copied before the record is moved from, because a pair builds its first member
    // before its second.
    if (!out.contains(c.DeviceID)) out.emplace(c.DeviceID, std::move(c));
  }
  return out;
}

}  // namespace

// Expects a row selected with exactly cmdStatusCols. The indexes follow that list and not the
// field order of the struct, where BaselineSessionID comes before the two times.
CommandStatusRow scanCmdStatus(Row& r) {
  CommandStatusRow c;
  c.RequestID = r.TakeText(0);
  c.AccountID = r.TakeText(1);
  c.DeviceID = r.TakeText(2);
  c.Action = r.TakeText(3);
  c.Lifecycle = r.TakeText(4);
  c.Reason = r.TakeText(5);
  c.Target = r.TakeText(6);
  c.Baseline = r.TakeText(7);
  // Both NULL and text that does not parse leave the deadline unset, so a reader cannot tell the
  // two apart.
  if (!r.IsNull(8)) {
    if (auto t = parseAnyTime(r.Text(8)); t) c.ConfirmDeadline = *t;
  }
  c.CreatedAt = lenientTime(r.Text(9));
  c.UpdatedAt = lenientTime(r.Text(10));
  c.BaselineSessionID = r.TakeText(11);  // NULL reads as ""
  return c;
}

// Takes an Exec so that it can join a transaction the caller already holds. A device without rows
// is a success.
base::Result<void> deleteCommandStatusForDevice(Exec& db, std::string_view deviceID) {
  if (auto r = db.Exec("DELETE FROM command_status WHERE device_id = ?", deviceID); !r) {
    return base::Fail(base::Wrap(r.error(), "delete command status for device"));
  }
  return {};
}

// The conflict branch leaves account_id, device_id, action and created_at out of its SET list, so
// a repeated request id cannot move a command to another device or change its age. The other
// columns are overwritten even with empty values, so callers must pass the full state and not just
// the fields that changed.
base::Result<void> upsertCommandStatus(Exec& db, const CommandStatusRow& r) {
  // An unset deadline stays an empty optional and is stored as NULL; on an existing row this
  // clears the earlier deadline.
  std::optional<std::string> deadline;
  if (r.ConfirmDeadline) deadline = rfc3339Sec(*r.ConfirmDeadline);
  auto res = db.Exec(
      "INSERT INTO command_status (request_id, account_id, device_id, action, lifecycle, reason, target, "
      "baseline, confirm_deadline, created_at, updated_at, baseline_session_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(request_id) DO UPDATE SET lifecycle = excluded.lifecycle, reason = excluded.reason, "
      "target = excluded.target, baseline = excluded.baseline, confirm_deadline = excluded.confirm_deadline, "
      "updated_at = excluded.updated_at, baseline_session_id = excluded.baseline_session_id",
      r.RequestID, r.AccountID, r.DeviceID, r.Action, r.Lifecycle, r.Reason, r.Target, r.Baseline, deadline,
      rfc3339Sec(r.CreatedAt), rfc3339Sec(r.UpdatedAt), r.BaselineSessionID);
  if (!res) return base::Fail(base::Wrap(res.error(), "upsert command status"));
  return {};
}

// Runs the free function of nearly the same name on a connection of its own; code already inside a
// transaction calls that one directly.
base::Result<void> CommandStatusOps::UpsertCommandStatus(const base::Context& ctx, const CommandStatusRow& r) {
  return core().withConn(ctx, [&](Exec& db) { return upsertCommandStatus(db, r); });
}

base::Result<std::pair<CommandStatusRow, bool>> CommandStatusOps::GetCommandStatus(const base::Context& ctx,
                                                                                   std::string_view requestID) {
  const std::string sql = selectWhere("request_id = ?", "");
  auto row = core().withRead(ctx, [&](Exec& db) { return db.QueryRow(sql, requestID); });
  if (!row) return base::Fail(base::Wrap(row.error(), "get command status"));
  // No match comes back as an empty row and not as an error, and it has to be caught before
  // scanCmdStatus reads any column.
  if (row->empty()) return std::pair<CommandStatusRow, bool>{CommandStatusRow{}, false};
  return std::pair<CommandStatusRow, bool>{scanCmdStatus(*row), true};
}

// Has no guard on the current state, so it can take a row out of a terminal lifecycle. Where
// another writer may compete, SetCommandLifecycleIfState is the one to use.
base::Result<void> CommandStatusOps::SetCommandLifecycle(const base::Context& ctx, std::string_view requestID,
                                                         std::string_view lifecycle, std::string_view reason,
                                                         base::Time now) {
  const std::string at = rfc3339Sec(now);
  auto res = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("UPDATE command_status SET lifecycle = ?, reason = ?, updated_at = ? WHERE request_id = ?",
                   lifecycle, reason, at, requestID);
  });
  if (!res) return base::Fail(base::Wrap(res.error(), "set command lifecycle"));
  return {};
}

// The state check and the write are one UPDATE, so no other writer can slip in between them. A
// result of 0 covers both a missing row and one in a state that is not allowed.
base::Result<std::int64_t> CommandStatusOps::SetCommandLifecycleIfState(const base::Context& ctx,
                                                                        std::string_view requestID,
                                                                        const std::vector<std::string>& allowed,
                                                                        std::string_view lifecycle,
                                                                        std::string_view reason, base::Time now) {
  // Returns before any SQL is built, since there would be no state to match.
  if (allowed.empty()) return std::int64_t{0};
  const std::string at = rfc3339Sec(now);
  std::string sql =
      "UPDATE command_status SET lifecycle = ?, reason = ?, updated_at = ? WHERE request_id = ? AND lifecycle IN (";
  sql.append(placeholders(allowed.size())).append(")");
  // Order matters: these four fill the markers of the fixed text and the allowed states follow for
  // the IN list. Two allowed states give six parameters in all.
  std::vector<Param> params{toParam(lifecycle), toParam(reason), toParam(at), toParam(requestID)};
  for (const auto& a : allowed) params.push_back(toParam(a));
  auto res = core().withConn(ctx, [&](Exec& db) { return db.ExecV(sql, params); });
  if (!res) return base::Fail(base::Wrap(res.error(), "set command lifecycle if state"));
  return res->RowsAffected;
}

// Spans all accounts and devices. Sorting goes through datetime(), which compares points in time
// and not the raw text.
base::Result<std::vector<CommandStatusRow>> CommandStatusOps::ListPendingOrchestration(const base::Context& ctx) {
  const std::string sql =
      selectWhere(std::string("action = ? AND lifecycle NOT IN ").append(cmdTerminalList), "datetime(created_at)");
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.Query(sql, kActionTriggerUpgrade); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list pending orchestration"));
  return scanAll(*rows);
}

base::Result<std::vector<CommandStatusRow>> CommandStatusOps::ListRecentTimeoutUpgrades(const base::Context& ctx,
                                                                                        base::Time since) {
  // The bound is compared with updated_at as text, so it is written by the same formatter that the
  // writes in this file use.
  const std::string at = rfc3339Sec(since);
  const std::string sql =
      selectWhere("action = ? AND lifecycle = 'timeout' AND updated_at >= ?", "datetime(updated_at)");
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.Query(sql, kActionTriggerUpgrade, at); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list recent timeout upgrades"));
  return scanAll(*rows);
}

// Reads every row of the account and reduces them in memory; the descending sort is what lets
// firstPerDevice keep the latest. Devices without a row are absent from the map.
base::Result<std::map<std::string, CommandStatusRow>> CommandStatusOps::ListCommandStatusByAccount(
    const base::Context& ctx, std::string_view accountID) {
  const std::string sql = selectWhere("account_id = ?", "datetime(updated_at) DESC");
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.Query(sql, accountID); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list command status by account"));
  return firstPerDevice(*rows);
}

// A list of one action, so both variants share the same query and tie to the same ordering.
base::Result<std::map<std::string, CommandStatusRow>> CommandStatusOps::LatestCommandStatusByAccountForAction(
    const base::Context& ctx, std::string_view accountID, std::string_view action) {
  return LatestCommandStatusByAccountForActions(ctx, accountID, {std::string(action)});
}

// The action filter applies before the latest row is chosen. A device whose newest row has another
// action is still mapped to its newest row among the given ones.
base::Result<std::map<std::string, CommandStatusRow>> CommandStatusOps::LatestCommandStatusByAccountForActions(
    const base::Context& ctx, std::string_view accountID, const std::vector<std::string>& actions) {
  if (actions.empty()) return std::map<std::string, CommandStatusRow>{};
  const std::string sql =
      selectWhere(std::string("account_id = ? AND action IN (").append(placeholders(actions.size())).append(")"),
                  "datetime(updated_at) DESC");
  // The account is bound first because its marker precedes the IN list.
  std::vector<Param> params{toParam(accountID)};
  for (const auto& a : actions) params.push_back(toParam(a));
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.QueryV(sql, params); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "latest command status for actions"));
  return firstPerDevice(*rows);
}

// Upgrades and light actions are returned together; callers tell them apart by Action.
base::Result<std::vector<CommandStatusRow>> CommandStatusOps::ListActiveCommandStatusForDevice(
    const base::Context& ctx, std::string_view deviceID) {
  const std::string sql =
      selectWhere(std::string("device_id = ? AND lifecycle NOT IN ").append(cmdTerminalList), "datetime(created_at)");
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.Query(sql, deviceID); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list active command status"));
  return scanAll(*rows);
}

// A timed-out row is included although it is terminal elsewhere in this file, so a late read-back
// can still find it. A queued row is left out.
base::Result<std::vector<CommandStatusRow>> CommandStatusOps::ListConfirmableLightForDevice(
    const base::Context& ctx, std::string_view deviceID) {
  const std::string sql = selectWhere(
      "device_id = ? AND action != ? AND lifecycle IN ('dispatched', 'running', 'timeout')", "datetime(created_at)");
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.Query(sql, deviceID, kActionTriggerUpgrade); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list confirmable light"));
  return scanAll(*rows);
}

base::Result<void> CommandStatusOps::DeleteCommandStatusForDevice(const base::Context& ctx,
                                                                  std::string_view deviceID) {
  return core().withConn(ctx, [&](Exec& db) { return deleteCommandStatusForDevice(db, deviceID); });
}

// Age is counted from creation, so a recent update does not save an old row. A row created exactly
// at the cutoff stays.
base::Result<void> CommandStatusOps::PruneCommandStatus(const base::Context& ctx, base::Time cutoff) {
  const std::string at = rfc3339Sec(cutoff);
  auto res = core().withConn(ctx, [&](Exec& db) { return db.Exec("DELETE FROM command_status WHERE created_at < ?", at); });
  if (!res) return base::Fail(base::Wrap(res.error(), "prune command status"));
  return {};
}

// The state test sits in the UPDATE itself, so an upgrade that has already left the queue is not
// touched.
base::Result<std::int64_t> CommandStatusOps::CancelQueuedUpgrades(const base::Context& ctx, std::string_view reason,
                                                                  base::Time now) {
  const std::string at = rfc3339Sec(now);
  auto res = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "UPDATE command_status SET lifecycle = 'cancelled', reason = ?, updated_at = ? "
        "WHERE action = ? AND lifecycle = 'queued'",
        reason, at, kActionTriggerUpgrade);
  });
  if (!res) return base::Fail(base::Wrap(res.error(), "cancel queued upgrades"));
  return res->RowsAffected;
}

base::Result<bool> CommandStatusOps::HasInFlightUpgrade(const base::Context& ctx) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT COUNT(1) FROM command_status WHERE action = ? AND lifecycle IN ('queued', 'running')",
                       kActionTriggerUpgrade);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "has in-flight upgrade"));
  // COUNT yields one row even when nothing matches, so the number decides; the empty check only
  // guards the column read.
  return !row->empty() && row->Int(0) > 0;
}

// Rows with an empty baseline are skipped even when they are the newest. Creation times are stored
// in whole seconds, so two upgrades can tie; rowid then picks the one inserted last.
base::Result<std::pair<std::string, bool>> CommandStatusOps::InFlightUpgradeTargetForDevice(
    const base::Context& ctx, std::string_view deviceID) {
  auto row = core().withConn(ctx, [&](Exec& db) {
    return db.QueryRow(
        "SELECT target FROM command_status WHERE device_id = ? AND action = ? "
        "AND lifecycle IN ('queued', 'dispatched', 'running') AND baseline != '' "
        "ORDER BY datetime(created_at) DESC, rowid DESC LIMIT 1",
        deviceID, kActionTriggerUpgrade);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "in-flight upgrade target"));
  if (row->empty()) return std::pair<std::string, bool>{"", false};
  return std::pair<std::string, bool>{row->TakeText(0), true};
}

}  // namespace store
