// The remote-diagnostics channel: requests to agents, their states, and the
// results agents upload.
#include "internal/store/diag.h"

#include <utility>

#include "internal/store/keptreads.h"

namespace store {

// Keeps diagnostic requests for devices and the results that come back. A request is stored,
// handed out while it is pending and unexpired, and marked done when SaveDiagResult accepts an
// answer from the device it names. The "latest" reads join results to their requests and take the
// newest per device. Free functions on an Exec hold the statements that can run on a handle the
// caller already has; the DiagOps methods get the connection. Times are stored as
// second-resolution text, and several filters compare that text directly, so writers and readers
// must use the same format.
const std::vector<std::string> controlReadbackAccountActions = {"get_state", "set_accept_routes", "set_forward_nat",
                                                                "set_split_dns"};

// Contains the four account actions above and more, so a read for one device can find an answer
// that the account-wide read passes over.
const std::vector<std::string> controlReadbackDeviceActions = {
    "get_state",      "set_multi_relay",     "set_relay_only",      "set_longlived",   "set_quality_reroute",
    "set_exit_node",  "set_relay_self_heal", "set_accept_routes",   "set_forward_nat", "set_split_dns",
    "set_exempt_ips", "reapply_exit_node",   "vpn_up",              "vpn_down",        "repair_datapath"};

namespace {

// Stored text that does not parse leaves the zero time.
base::Time lenientTime(std::string_view s) {
  auto t = parseAnyTime(s);
  return t ? *t : base::Time{};
}

// The nine list columns in order: id, account_id, device_id, action,
// params, status, created_by, created_at, expires_at.
constexpr std::string_view kListCols =
    "id, account_id, device_id, action, params, status, created_by, created_at, expires_at";

// Reads by the positions of kListCols. delivered_at is not among them, so DeliveredAt keeps its
// default unless the caller fills it, as GetDiagRequest does.
DiagRequestRow scanRequestList(Row& r) {
  DiagRequestRow d;
  d.ID = r.TakeText(0);
  d.AccountID = r.TakeText(1);
  d.DeviceID = r.TakeText(2);
  d.Action = r.TakeText(3);
  d.Params = r.TakeText(4);
  d.Status = r.TakeText(5);
  d.CreatedBy = r.TakeText(6);
  d.CreatedAt = lenientTime(r.Text(7));
  d.ExpiresAt = lenientTime(r.Text(8));
  return d;
}

ControlStateRow scanControlState(Row& r) {
  // Columns: device_id, output, error, completed_at, rowid.
  ControlStateRow c;
  c.DeviceID = r.TakeText(0);
  c.Output = r.TakeText(1);
  c.Error = r.TakeText(2);
  c.CompletedAt = lenientTime(r.Text(3));
  c.Seq = r.Int(4);
  return c;
}

// The inner join drops a result whose request is gone, and the device is taken from the request,
// not from the result. scanControlState depends on this column order.
constexpr std::string_view kLatestSelect =
    "SELECT r.device_id, res.output, res.error, res.completed_at, res.rowid "
    "FROM diag_results res JOIN diag_requests r ON r.id = res.request_id ";
// Stored times have whole seconds, so ties are possible and rowid breaks them: of two results
// completed in the same second with rowids 7 and 9, 9 comes first. Text that datetime() cannot
// read becomes NULL, which SQLite sorts last in descending order.
constexpr std::string_view kLatestOrder = " ORDER BY datetime(res.completed_at) DESC, res.rowid DESC";

}  // namespace

// Status is stored as passed in, and only 'pending' rows are handed out to devices. Both times go
// through rfc3339Sec, the form the expiry and prune comparisons rely on.
base::Result<void> enqueueDiagRequest(Exec& db, const DiagRequestRow& r) {
  auto res = db.Exec(
      "INSERT INTO diag_requests (id, account_id, device_id, action, params, status, created_by, created_at, "
      "expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      r.ID, r.AccountID, r.DeviceID, r.Action, r.Params, r.Status, r.CreatedBy, rfc3339Sec(r.CreatedAt),
      rfc3339Sec(r.ExpiresAt));
  if (!res) return base::Fail(base::Wrap(res.error(), "enqueue diag request"));
  return {};
}

// Compares expires_at with now as text, so now must be in the rfc3339Sec form that the enqueue
// stores. The bound is strict: a request whose expiry equals now is no longer active.
base::Result<std::vector<DiagRequestRow>> listActiveDiagRequests(Exec& db, std::string_view deviceID,
                                                                 std::string_view now) {
  std::string sql = "SELECT ";
  sql.append(kListCols).append(
      " FROM diag_requests WHERE device_id = ? AND status = 'pending' AND expires_at > ? "
      "ORDER BY datetime(created_at) ASC");
  auto rows = db.Query(sql, deviceID, now);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list active diag"));
  std::vector<DiagRequestRow> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(scanRequestList(r));
  return out;
}

// Returns the database error without a wrap; DiagOps::HasPendingDiagAction adds the operation's
// name. An expired request does not count even though its status is still 'pending'.
base::Result<bool> hasPendingDiagAction(Exec& db, std::string_view deviceID, std::string_view action,
                                        std::string_view now) {
  auto row = db.QueryRow(
      "SELECT COUNT(1) FROM diag_requests WHERE device_id = ? AND action = ? AND status = 'pending' "
      "AND expires_at > ?",
      deviceID, action, now);
  if (!row) return base::Fail(row.error());
  return !row->empty() && row->Int(0) > 0;
}

base::Result<void> deleteDiagForDevice(Exec& db, std::string_view deviceID) {
  // Results go first, so a failure between the two statements leaves requests without results
  // rather than results without requests.
  if (auto r = db.Exec("DELETE FROM diag_results WHERE device_id = ?", deviceID); !r) {
    return base::Fail(base::Wrap(r.error(), "delete diag results"));
  }
  if (auto r = db.Exec("DELETE FROM diag_requests WHERE device_id = ?", deviceID); !r) {
    return base::Fail(base::Wrap(r.error(), "delete diag requests"));
  }
  return {};
}

base::Result<void> DiagOps::EnqueueDiagRequest(const base::Context& ctx, const DiagRequestRow& r) {
  return core().withConn(ctx, [&](Exec& db) { return enqueueDiagRequest(db, r); });
}

namespace {

// The devices with a pending request (active or expired).
base::Result<KeptReadSet::IDSet> devicesWithPendingDiag(Core& core, const base::Context& ctx) {
  // Expiry is left out on purpose of the set's use: it is kept while the table is unchanged, and a
  // request expires without any change to the table. An expired entry costs its device one query
  // that finds nothing.
  auto rows = core.withRead(ctx, [&](Exec& db) {
    return db.Query("SELECT DISTINCT device_id FROM diag_requests WHERE status = 'pending'");
  });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list active diag"));
  KeptReadSet::IDSet ids;
  for (auto& r : *rows) ids.insert(r.TakeText(0));
  return ids;
}

// Whether the device has a pending request at all: asked by every
// peer-list answer, and almost always no. The devices with one are kept
// while diag_requests is unchanged; the others have no active request,
// which spares their answers the query.
base::Result<bool> mayHaveActiveDiag(Core& core, const base::Context& ctx, std::string_view deviceID) {
  auto& kept = keptReads(core);
  // The load fetches the devices of every account at once, so one query serves the checks of all
  // devices until the table changes. A failed load is returned to the caller, not taken as "no
  // requests".
  TRY_ASSIGN(pending, kept.pendingDiag.Get(kept.watch, Watched::DiagRequests, "",
                                           [&] { return devicesWithPendingDiag(core, ctx); }));
  return pending->contains(deviceID);
}

}  // namespace

base::Result<std::vector<DiagRequestRow>> DiagOps::ListActiveDiagRequestsForDevice(const base::Context& ctx,
                                                                                   std::string_view deviceID,
                                                                                   base::Time now) {
  // A hint in one direction: "no" settles the answer, while "yes" still needs the query below,
  // which checks the expiry.
  TRY_ASSIGN(may, mayHaveActiveDiag(core(), ctx, deviceID));
  if (!may) return std::vector<DiagRequestRow>{};
  const std::string at = rfc3339Sec(now);
  auto list = core().withRead(ctx, [&](Exec& db) { return listActiveDiagRequests(db, deviceID, at); });
  // Errors and empty lists leave here, so a write is made only when there is something to deliver.
  if (!list || list->empty()) return list;
  // Stamp the first delivery; the list goes out even when this fails.
  (void)core().withConn(ctx, [&](Exec& db) {
    // The NULL condition keeps the first time: a device that asks at 10:00 and again at 10:05
    // keeps 10:00, and the second update changes nothing.
    return db.Exec(
        "UPDATE diag_requests SET delivered_at = ? "
        "WHERE device_id = ? AND status = 'pending' AND delivered_at IS NULL",
        at, deviceID);
  });
  return list;
}

// Gives the same list as ListActiveDiagRequestsForDevice but writes nothing, so requests handed
// out this way get no delivered_at from it.
base::Result<std::vector<DiagRequestRow>> DiagOps::ListActiveDiagRequestsForDeviceReadOnly(const base::Context& ctx,
                                                                                           std::string_view deviceID,
                                                                                           base::Time now) {
  TRY_ASSIGN(may, mayHaveActiveDiag(core(), ctx, deviceID));
  if (!may) return std::vector<DiagRequestRow>{};
  const std::string at = rfc3339Sec(now);
  return core().withRead(ctx, [&](Exec& db) { return listActiveDiagRequests(db, deviceID, at); });
}

base::Result<void> DiagOps::SaveDiagResult(const base::Context& ctx, const DiagResultRow& r) {
  // The request must be addressed to the reporting device, and recorded
  // under that device's own account: a device cannot answer (or overwrite
  // the answer to) another device's request. The coordinator's own
  // requests (no device, no account) take only a result without a device.
  static constexpr std::string_view kOwned =
      "(EXISTS (SELECT 1 FROM diag_requests q JOIN devices d ON d.id = q.device_id AND d.account_id = q.account_id "
      "WHERE q.id = ?1 AND q.device_id = ?2) OR (?2 = '' AND EXISTS (SELECT 1 FROM diag_requests q "
      "WHERE q.id = ?1 AND q.device_id = '' AND q.account_id = '')))";
  const std::string completed = rfc3339Sec(r.CompletedAt);
  return core().withConn(ctx, [&](Exec& db) -> base::Result<void> {
    // The numbered parameters let kOwned name the request and the device several times while each
    // is bound once. A result that fails the condition makes the SELECT yield no row: nothing is
    // stored, and the call still returns success.
    std::string upsert =
        "INSERT INTO diag_results (request_id, device_id, output, error, bytes, completed_at) "
        "SELECT ?1, ?2, ?3, ?4, ?5, ?6 WHERE ";
    // kOwned completes the WHERE of the SELECT, which SQLite also needs in order to read ON
    // CONFLICT as an upsert and not as a join condition. The last WHERE leaves a stored result
    // alone when it belongs to another device.
    upsert.append(kOwned).append(
        " ON CONFLICT(request_id) DO UPDATE SET output = excluded.output, error = excluded.error, "
        "bytes = excluded.bytes, completed_at = excluded.completed_at "
        "WHERE diag_results.device_id = excluded.device_id");
    auto saved = db.Exec(upsert, r.RequestID, r.DeviceID, r.Output, r.Error, r.Bytes, completed);
    if (!saved) return base::Fail(base::Wrap(saved.error(), "save diag result"));
    // Runs after the result is stored: if it fails, the request stays pending and a repeated
    // upload overwrites the first. The ownership test is applied again because the insert above
    // reports no refusal. Once 'done', the request drops out of the active lists.
    std::string mark = "UPDATE diag_requests SET status = 'done' WHERE id = ?1 AND ";
    mark.append(kOwned);
    if (auto m = db.Exec(mark, r.RequestID, r.DeviceID); !m) {
      return base::Fail(base::Wrap(m.error(), "mark diag done"));
    }
    return {};
  });
}

base::Result<DiagResultRow> DiagOps::GetDiagResult(const base::Context& ctx, std::string_view requestID) {
  // Looks up by request id alone; the account plays no part, unlike in GetDiagRequest.
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow(
        "SELECT request_id, device_id, output, error, bytes, completed_at, rowid FROM diag_results "
        "WHERE request_id = ?",
        requestID);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "get diag result"));
  // An unknown request and one that has not been answered yet look the same here.
  if (row->empty()) return base::Fail(ErrNotFound);
  DiagResultRow d;
  d.RequestID = row->TakeText(0);
  d.DeviceID = row->TakeText(1);
  d.Output = row->TakeText(2);
  d.Error = row->TakeText(3);
  d.Bytes = row->Int(4);
  d.CompletedAt = lenientTime(row->Text(5));
  // An upsert that overwrites a result keeps its rowid, so Seq stays the same for a repeated
  // answer while CompletedAt changes.
  d.Seq = row->Int(6);
  return d;
}

base::Result<DiagRequestRow> DiagOps::GetDiagRequest(const base::Context& ctx, std::string_view accountID,
                                                     std::string_view requestID) {
  auto row = core().withConn(ctx, [&](Exec& db) {
    // The account is part of the condition, so another account's request gives ErrNotFound just
    // like an unknown id.
    return db.QueryRow(
        "SELECT id, account_id, device_id, action, params, status, created_by, created_at, expires_at, "
        "delivered_at FROM diag_requests WHERE id = ? AND account_id = ?",
        requestID, accountID);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "get diag request"));
  if (row->empty()) return base::Fail(ErrNotFound);
  DiagRequestRow d = scanRequestList(*row);
  // Column 9 is delivered_at, the one after the nine that scanRequestList reads. NULL and
  // unreadable text both leave DeliveredAt at its default.
  if (!row->IsNull(9)) {
    if (auto t = parseAnyTime(row->Text(9)); t) d.DeliveredAt = *t;
  }
  return d;
}

base::Result<std::vector<DiagRequestRow>> DiagOps::ListDiagRequestsByAccount(const base::Context& ctx,
                                                                             std::string_view accountID, int limit) {
  // 0 and negative values become 100, while 20 stays 20. SQLite would take a negative LIMIT as no
  // limit and 0 as no rows.
  if (limit <= 0) limit = 100;
  std::string sql = "SELECT ";
  // Neither status nor expiry is filtered, so done and expired requests are listed too, newest
  // first.
  sql.append(kListCols).append(" FROM diag_requests WHERE account_id = ? ORDER BY datetime(created_at) DESC LIMIT ?");
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.Query(sql, accountID, limit); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list diag by account"));
  std::vector<DiagRequestRow> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(scanRequestList(r));
  return out;
}

base::Result<void> DiagOps::PruneDiag(const base::Context& ctx, base::Time cutoff) {
  const std::string at = rfc3339Sec(cutoff);
  return core().withConn(ctx, [&](Exec& db) -> base::Result<void> {
    // Must run before the requests are deleted, since it finds the old results through them;
    // afterwards the subquery would match nothing and the results would stay. The age is that of
    // the request, whatever its status, and one created exactly at the cutoff is kept.
    if (auto r = db.Exec(
            "DELETE FROM diag_results WHERE request_id IN (SELECT id FROM diag_requests WHERE created_at < ?)", at);
        !r) {
      return base::Fail(base::Wrap(r.error(), "prune diag results"));
    }
    if (auto r = db.Exec("DELETE FROM diag_requests WHERE created_at < ?", at); !r) {
      return base::Fail(base::Wrap(r.error(), "prune diag requests"));
    }
    return {};
  });
}

base::Result<void> DiagOps::DeleteDiagForDevice(const base::Context& ctx, std::string_view deviceID) {
  return core().withConn(ctx, [&](Exec& db) { return deleteDiagForDevice(db, deviceID); });
}

base::Result<bool> DiagOps::HasPendingDiagAction(const base::Context& ctx, std::string_view deviceID,
                                                 std::string_view action, base::Time now) {
  const std::string at = rfc3339Sec(now);
  auto has = core().withRead(ctx, [&](Exec& db) { return hasPendingDiagAction(db, deviceID, action, at); });
  if (!has) return base::Fail(base::Wrap(has.error(), "has pending diag action"));
  return has;
}

base::Result<std::map<std::string, ControlStateRow>> DiagOps::LatestControlStateByAccount(
    const base::Context& ctx, std::string_view accountID) {
  std::string sql(kLatestSelect);
  // Results with an empty output count here, so a newest get_state that failed is returned with
  // its error instead of an older success.
  sql.append("WHERE r.account_id = ? AND r.action = ?").append(kLatestOrder);
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.Query(sql, accountID, kActionGetState); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "latest control state"));
  std::map<std::string, ControlStateRow> out;
  for (auto& r : *rows) {
    auto c = scanControlState(r);
    // The rows come newest first, so the first one seen for a device is its latest and later ones
    // are skipped. With d1 at 10:05, d2 at 10:03 and d1 at 10:01, the map holds the 10:05 and
    // 10:03 rows.
    if (!out.contains(c.DeviceID)) out.emplace(c.DeviceID, std::move(c));
  }
  return out;
}

base::Result<std::map<std::string, ControlStateRow>> DiagOps::LatestControlReadbackByAccount(
    const base::Context& ctx, std::string_view accountID) {
  return LatestControlReadbackByAccountForActions(ctx, accountID, controlReadbackAccountActions);
}

base::Result<std::map<std::string, ControlStateRow>> DiagOps::LatestControlReadbackByAccountForActions(
    const base::Context& ctx, std::string_view accountID, const std::vector<std::string>& actions) {
  std::map<std::string, ControlStateRow> out;
  // No actions can match no results, so the answer is empty without a query.
  if (actions.empty()) return out;
  std::string sql(kLatestSelect);
  // The empty outputs are dropped before the newest is picked: if a device's 10:05 result has only
  // an error and its 10:01 result has output, the 10:01 one is returned.
  sql.append("WHERE r.account_id = ? AND r.action IN (")
      .append(placeholders(actions.size()))
      .append(") AND res.output != ''")
      .append(kLatestOrder);
  std::vector<Param> params;
  params.reserve(actions.size() + 1);
  // Binding follows the order of the marks in the text: the account first, then one value per
  // action, so two actions make three parameters.
  params.push_back(toParam(accountID));
  for (const auto& a : actions) params.push_back(toParam(a));
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.QueryV(sql, params); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "latest control readback for actions"));
  for (auto& r : *rows) {
    auto c = scanControlState(r);
    if (!out.contains(c.DeviceID)) out.emplace(c.DeviceID, std::move(c));
  }
  return out;
}

namespace {

// Shared by the two reads for a single device, which differ in their actions and in the error text
// passed as what. Both pass a list that is not empty.
base::Result<std::pair<ControlStateRow, bool>> latestForDevice(Core& core, const base::Context& ctx,
                                                               std::string_view accountID, std::string_view deviceID,
                                                               const std::vector<std::string>& actions,
                                                               std::string_view what) {
  // The unary plus keeps the planner off the account index: walked by account, every device's read
  // would step through all of its account's requests instead of the device's own few.
  std::string sql(kLatestSelect);
  // Unlike the account-wide read-back, this does not filter out empty outputs: the newest result
  // wins even when it holds only an error.
  sql.append("WHERE +r.account_id = ? AND r.device_id = ? AND r.action IN (")
      .append(placeholders(actions.size()))
      .append(")")
      .append(kLatestOrder)
      .append(" LIMIT 1");
  std::vector<Param> params;
  params.reserve(actions.size() + 2);
  // The order must match the marks: account, device, then the actions.
  params.push_back(toParam(accountID));
  params.push_back(toParam(deviceID));
  for (const auto& a : actions) params.push_back(toParam(a));
  auto row = core.withConn(ctx, [&](Exec& db) { return db.QueryRowV(sql, params); });
  if (!row) return base::Fail(base::Wrap(row.error(), what));
  // No result yet is a normal answer, not an error: the flag is false and the row beside it is
  // blank, so callers check the flag first.
  if (row->empty()) return std::pair<ControlStateRow, bool>{ControlStateRow{}, false};
  auto c = scanControlState(*row);
  c.DeviceID = std::string(deviceID);
  return std::pair<ControlStateRow, bool>{std::move(c), true};
}

}  // namespace

base::Result<std::pair<ControlStateRow, bool>> DiagOps::LatestControlStateForDevice(const base::Context& ctx,
                                                                                    std::string_view accountID,
                                                                                    std::string_view deviceID) {
  // Built on the first call and reused, since latestForDevice takes a vector and not a single
  // action.
  static const std::vector<std::string> kGetState = {std::string(kActionGetState)};
  return latestForDevice(core(), ctx, accountID, deviceID, kGetState, "latest control state for device");
}

base::Result<std::pair<ControlStateRow, bool>> DiagOps::LatestControlReadbackForDevice(const base::Context& ctx,
                                                                                       std::string_view accountID,
                                                                                       std::string_view deviceID) {
  // Uses the wider device list, so a result of an action such as vpn_up counts here although the
  // account-wide read-back leaves it out.
  return latestForDevice(core(), ctx, accountID, deviceID, controlReadbackDeviceActions,
                         "latest control read-back for device");
}

}  // namespace store
