// Agent command batches: queueing control commands and diagnostics
// requests, login switches, and dispatching queued upgrades.
#include "internal/store/upgrades.h"

#include <algorithm>
#include <set>

#include "internal/store/command_status.h"

namespace store {

namespace {

// Reads a stored time without failing: text that does not parse, such as the empty finish time
// UpsertUpgradeResult writes, becomes the zero time.
base::Time lenientTime(std::string_view s) {
  auto t = parseAnyTime(s);
  return t ? *t : base::Time{};
}

}  // namespace

// Deleting nothing is a success, so callers need not check that a result exists.
base::Result<void> deleteUpgradeResultsForDevice(Exec& db, std::string_view deviceID) {
  if (auto r = db.Exec("DELETE FROM device_upgrade_result WHERE device_id = ?", deviceID); !r) {
    return base::Fail(base::Wrap(r.error(), "delete upgrade result for device"));
  }
  return {};
}

namespace {

// The flip and the request must share the caller's transaction or savepoint: an error after the
// flip relies on the caller's rollback to put the row back to queued.
base::Result<bool> dispatchUpgrade(Exec& tx, const DiagRequestRow& req, std::string_view baselineSessionID,
                                   base::Time confirmDeadline) {
  // The request's creation time serves as "now" for the whole dispatch, so updated_at and the
  // expiry check agree on one instant.
  const std::string now = rfc3339Sec(req.CreatedAt);
  // The lifecycle test inside the UPDATE is what claims the row: of two dispatches of one command,
  // the second matches nothing and returns false before it touches diag_requests.
  auto flip = tx.Exec(
      "UPDATE command_status SET lifecycle = 'running', reason = '', confirm_deadline = ?, updated_at = ?, "
      "baseline_session_id = ? WHERE request_id = ? AND lifecycle = 'queued'",
      rfc3339Sec(confirmDeadline), now, baselineSessionID, req.ID);
  if (!flip) return base::Fail(base::Wrap(flip.error(), "dispatch upgrade: flip running"));
  if (flip->RowsAffected == 0) return false;
  auto pending = hasPendingDiagAction(tx, req.DeviceID, req.Action, now);
  if (!pending) return base::Fail(base::Wrap(pending.error(), "dispatch upgrade: pending check"));
  // A request still pending for this device and action stands in for the new one, so the agent is
  // not given the same action twice. The command counts as dispatched either way.
  if (!*pending) {
    if (auto e = enqueueDiagRequest(tx, req); !e) return base::Fail(base::Wrap(e.error(), "dispatch upgrade"));
  }
  return true;
}

// The command's request, then its status row; an error means nothing of
// it was written.
base::Result<ControlCommandWrite> enqueueControlCommand(Exec& tx, const ControlCommand& c) {
  // The request goes first, so a command whose request fails never gets a status row.
  if (c.Request) {
    if (auto r = enqueueDiagRequest(tx, *c.Request); !r) return base::Fail(r.error());
  }
  ControlCommandWrite w;
  if (auto r = upsertCommandStatus(tx, c.Status); !r) {
    // Without a request, or when SQLite rolled the transaction back with
    // the failed statement, nothing of the command is left.
    if (!c.Request || !tx.InTransaction()) return base::Fail(r.error());
    w.StatusErr = r.error();  // the failed statement undid itself; the request stays
  }
  return w;
}

// Runs one(tx, item) for every item in one transaction, each inside a
// savepoint that is rolled back when it fails, so a failed item undoes its
// own writes only; returns each item's result. When the transaction as a
// whole is lost (SQLite rolled it back after an error, a savepoint could
// not be set or undone, or the commit failed), every item runs again in a
// transaction of its own, so one item's failure never takes the others'
// writes with it.
template <typename Item, typename F>
auto eachInOneTx(Core& core, const base::Context& ctx, const std::vector<Item>& items, F&& one)
    -> std::vector<std::invoke_result_t<F&, Exec&, const Item&>> {
  using R = std::invoke_result_t<F&, Exec&, const Item&>;
  // Results are stored in item order, and callers match them to their inputs by index.
  std::vector<R> out;
  if (items.empty()) return out;
  out.reserve(items.size());
  auto batch = core.withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    for (const auto& item : items) {
      // The savepoint name is reused for each item, which works because it is released before the
      // next one is set.
      TRY(tx.Exec("SAVEPOINT batch_item"));
      R r = one(tx, item);
      // This check must come before the savepoint statements: once SQLite has ended the
      // transaction there is no savepoint left to undo or release, and the earlier items' writes
      // are gone as well.
      if (!tx.InTransaction()) return base::Fail(std::string("batch transaction rolled back"));
      // ROLLBACK TO undoes the writes but leaves the savepoint open, so the RELEASE below is
      // needed after a failure as well as after a success.
      if (!r) TRY(tx.Exec("ROLLBACK TO batch_item"));
      TRY(tx.Exec("RELEASE batch_item"));
      out.push_back(std::move(r));
    }
    return {};
  });
  if (batch) return out;
  // Results gathered so far describe writes that were lost, so they are dropped. Since `one` may
  // run twice for an item, it must have no effects outside the transaction.
  out.clear();
  for (const auto& item : items) {
    out.push_back(core.withTx(ctx, [&](Exec& tx) { return one(tx, item); }));
  }
  return out;
}

}  // namespace

base::Result<bool> UpgradeOps::DispatchUpgrade(const base::Context& ctx, const DiagRequestRow& req,
                                               std::string_view baselineSessionID, base::Time confirmDeadline) {
  return core().withTx(ctx, [&](Exec& tx) { return dispatchUpgrade(tx, req, baselineSessionID, confirmDeadline); });
}

std::vector<base::Result<bool>> UpgradeOps::DispatchUpgrades(const base::Context& ctx,
                                                             const std::vector<UpgradeDispatch>& dispatches) {
  return eachInOneTx(core(), ctx, dispatches, [](Exec& tx, const UpgradeDispatch& d) {
    return dispatchUpgrade(tx, d.Request, d.BaselineSessionID, d.ConfirmDeadline);
  });
}

std::vector<ControlCommandWrite> UpgradeOps::EnqueueControlCommands(const base::Context& ctx,
                                                                    const std::vector<ControlCommand>& commands) {
  // A failed status row that left its request in place comes back as a success carrying StatusErr.
  // Returned as an error, it would make the batch roll back the request too.
  auto results = eachInOneTx(core(), ctx, commands, enqueueControlCommand);
  std::vector<ControlCommandWrite> out;
  out.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      out.push_back(std::move(*results[i]));
    } else if (commands[i].Request) {
      // An error means nothing of the command was stored. It is reported on the part that was to
      // be written first: the request if there was one, otherwise the status row.
      out.push_back(ControlCommandWrite{.RequestErr = std::move(results[i].error())});
    } else {
      out.push_back(ControlCommandWrite{.StatusErr = std::move(results[i].error())});
    }
  }
  return out;
}

std::vector<base::Result<void>> UpgradeOps::EnqueueDiagRequests(const base::Context& ctx,
                                                                const std::vector<DiagRequestRow>& requests) {
  return eachInOneTx(core(), ctx, requests, enqueueDiagRequest);
}

std::vector<KeyExpiryWrite> UpgradeOps::SetKeyExpiryDisabledRecorded(const base::Context& ctx,
                                                                     const std::vector<KeyExpiryChange>& changes,
                                                                     bool disabled) {
  auto one = [disabled](Exec& tx, const KeyExpiryChange& c) -> base::Result<KeyExpiryWrite> {
    KeyExpiryWrite w;
    // RETURNING gives the account of the changed device in the same statement. No row back means
    // the id is unknown or the device is revoked, which becomes ErrNotFound.
    auto row = tx.QueryRow(
        "UPDATE devices SET key_expiry_disabled = ? WHERE id = ? AND revoked_at IS NULL RETURNING account_id",
        disabled ? 1 : 0, c.DeviceID);
    if (!row) {
      // If the transaction is gone, the status row cannot be written in it. Returning an error
      // makes the batch run its items again separately.
      if (!tx.InTransaction()) return base::Fail(row.error());
      w.SwitchErr = base::Wrap(row.error(), "sqlite: update device");  // the statement undid itself
    } else if (row->empty()) {
      w.SwitchErr = ErrNotFound;
    } else {
      w.AccountID = row->TakeText(0);
    }
    // The row is chosen by the outcome of the switch, so a refused switch is still recorded, as
    // Failed. A failure of this write is kept in the result, because an error would undo the
    // switch.
    if (auto s = upsertCommandStatus(tx, w.SwitchErr ? c.Failed : c.Done); !s) {
      if (!tx.InTransaction()) return base::Fail(s.error());
      w.StatusErr = s.error();  // the failed statement undid itself; the switch stays
    }
    return w;
  };
  auto results = eachInOneTx(core(), ctx, changes, one);
  std::vector<KeyExpiryWrite> out;
  out.reserve(results.size());
  for (auto& r : results) {
    if (r) {
      out.push_back(std::move(*r));
    } else {
      // Initialisers run in order, so the error is copied into SwitchErr before it is moved into
      // StatusErr.
      out.push_back(KeyExpiryWrite{.SwitchErr = r.error(), .StatusErr = std::move(r.error())});
    }
  }
  return out;
}

base::Result<StopUpgradesResult> UpgradeOps::StopUpgrades(const base::Context& ctx, std::string_view reason,
                                                          base::Time now) {
  const std::string at = rfc3339Sec(now);
  // The tally has to precede the updates: once the command rows are cancelled, the list query no
  // longer finds them.
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<StopUpgradesResult> {
    // The left join keeps commands that have no request; the last column tells such a row from one
    // whose request merely has null fields.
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
      // An agent cannot have started while its request exists, was never delivered and is not
      // done. A missing, delivered or done request counts as picked up.
      const bool waiting = hasRequest && r.IsNull(3) && r.Text(2) != "done";
      // The set keeps a device with several such commands to one entry, placed by its oldest one.
      if (!waiting && picked.insert(device).second) res.AlreadyPicked.push_back(std::move(device));
    }
    res.Devices = static_cast<std::int64_t>(seen.size());

    // Expiry is compared as text with `at`, and a request expiring exactly at `at` is left alone.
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
    // The condition on the update makes a repeated or older report a silent no-op: the call still
    // succeeds and the stored row stays. Start times are compared as text, and an equal one does
    // not replace.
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
  // Times are parsed leniently so that one odd value does not hide the rest of the report.
  u.StartedAt = lenientTime(row->Text(4));
  u.FinishedAt = lenientTime(row->Text(5));
  u.ReportedAt = lenientTime(row->Text(6));
  return u;
}

}  // namespace store
