// Managed relay host rows: the owner's wish and its generation, the
// confirmation, the host's report and the join-token budget.
#include "internal/store/devterm_relay_hosts.h"

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/store/terminal_bindings.h"

namespace store {
namespace {

// Reads and writes the per-device relay host rows with SQL built here. Reads pass through one
// query helper that steps down to an older column set when the database lacks newer columns, and
// the scanner then needs to know which set answered. Writes run in a transaction, or as a single
// guarded UPDATE, and compare generations and states the caller saw earlier, so a stale caller
// changes nothing. A host row has to exist before the owner-side writes can act on it; here only a
// host report inserts one. Binding, token issue, adoption and apply then build on that row, each
// checking the state left by the earlier steps.
constexpr std::string_view kHostCols18 =
    "device_id, relay_id, desired, generation, make_default, confirmed_at, confirmed_by, front_door_confirmed_at, "
    "phase, reason, facts_json, report_remote, reported_at, token_gen, token_count, token_issued_at, created_at, "
    "updated_at";
constexpr std::string_view kHostCols24 =
    "device_id, relay_id, desired, generation, make_default, confirmed_at, confirmed_by, front_door_confirmed_at, "
    "phase, reason, facts_json, report_remote, reported_at, token_gen, token_count, token_issued_at, created_at, "
    "updated_at, adopt_state, adopt_gen, apply_gen, applied_gen, apply_clicked_at, front_door_mode";
// The order is a contract with scanDevTermRelayHostCols, which reads by position. Each larger set
// repeats the smaller one and appends to it, so index 17 is updated_at in all three and index 24
// exists only here. A new column belongs at the end; inserting one in the middle would shift every
// later index.
constexpr std::string_view kHostCols25 =
    "device_id, relay_id, desired, generation, make_default, confirmed_at, confirmed_by, front_door_confirmed_at, "
    "phase, reason, facts_json, report_remote, reported_at, token_gen, token_count, token_issued_at, created_at, "
    "updated_at, adopt_state, adopt_gen, apply_gen, applied_gen, apply_clicked_at, front_door_mode, apply_target_json";

// Current leaves the switch and shares the final return, so a value outside the enum also gets the
// full column set.
std::string_view colsOf(RelayHostCols set) {
  switch (set) {
    case RelayHostCols::Pre080:
      return kHostCols18;
    case RelayHostCols::Pre081:
      return kHostCols24;
    case RelayHostCols::Current:
      break;
  }
  return kHostCols25;
}

// Each fall-back has its own throttle, so a logged pre-081 line does not silence the pre-080 line
// when one query steps through both.
logThrottle pre081Throttle;
logThrottle pre080Throttle;

// One line per fall-back and minute: the copy still answers, with defaults.
void logFallback(RelayHostCols set) {
  // Current matches neither branch and logs nothing. The set is tested before allow() is called,
  // so a throttle is consulted only for its own fall-back.
  if (set == RelayHostCols::Pre081) {
    if (pre081Throttle.allow(throttleNow(), kFallbackLogEvery)) {
      base::Logf(
          "store: devterm_relay_hosts has no apply_target_json column (pre-081 database — a standby whose snapshot "
          "has not replicated through migration 081 yet); rows read with no apply click in flight. Further "
          "occurrences suppressed for {}.",
          base::FormatDuration(kFallbackLogEvery));
    }
  } else if (set == RelayHostCols::Pre080 && pre080Throttle.allow(throttleNow(), kFallbackLogEvery)) {
    base::Logf(
        "store: devterm_relay_hosts has no adoption columns (pre-080 database — a standby whose snapshot has not "
        "replicated through migration 080 yet); every relay host reads as never adopted. Further occurrences "
        "suppressed for {}.",
        base::FormatDuration(kFallbackLogEvery));
  }
}

// Runs query(columns) with the current set, then with each older set the
// errors lead to; set tells which one answered.
template <typename Q>
auto queryRelayHosts(Q&& query, RelayHostCols& set) {
  // The caller has to hand the final value of set to the scanner, since the row itself does not
  // say which columns were asked for. Every call starts again from Current, so a database that
  // gains the columns later is read in full without a restart.
  set = RelayHostCols::Current;
  auto r = query(colsOf(set));
  // Each retry moves to a strictly older set and Pre080 allows none, so query runs at most three
  // times. An error that does not point at a missing column ends the loop and is returned
  // unchanged for the caller to classify.
  while (!r) {
    auto [next, retry] = relayHostShapeFallback(set, r.error());
    if (!retry) break;
    set = next;
    logFallback(set);
    r = query(colsOf(set));
  }
  return r;
}

// Turns one row into a host, where set must be the one that produced the row. Fields whose columns
// were not selected keep their struct defaults: no adoption state, zero counters and "{}" as apply
// target. A time that fails to parse fails the whole row.
base::Result<DevTermRelayHost> scanDevTermRelayHostCols(Row& r, RelayHostCols set) {
  DevTermRelayHost h;
  h.DeviceID = r.TakeText(0);
  h.RelayID = r.TakeText(1);
  h.Desired = r.TakeText(2);
  h.Generation = r.Int(3);
  // Only a stored 1 counts as true; NULL and other numbers read as false.
  h.MakeDefault = !r.IsNull(4) && r.Int(4) == 1;
  h.ConfirmedBy = r.TakeText(6);
  h.Phase = r.TakeText(8);
  h.Reason = r.TakeText(9);
  h.FactsJSON = r.TakeText(10);
  h.ReportRemote = r.TakeText(11);
  h.TokenGen = r.Int(13);
  h.TokenCount = r.Int(14);
  // Indexes 18 to 23 exist in both newer sets, but a Pre080 row ends at index 17.
  if (set != RelayHostCols::Pre080) {
    h.AdoptState = r.TakeText(18);
    h.AdoptGen = r.Int(19);
    h.ApplyGen = r.Int(20);
    h.AppliedGen = r.Int(21);
    h.FrontDoorMode = r.TakeText(23);
  }
  if (set == RelayHostCols::Current) h.ApplyTargetJSON = r.TakeText(24);
  // Names the device and the column in the error, which works because DeviceID was filled in
  // first. In a listing this is what identifies the bad row.
  auto failed = [&](const base::Error& e, std::string_view col) {
    return base::Fail(base::Wrap(e, fmt::format("devterm relay host {}: {}", quote(h.DeviceID), col)));
  };
  auto created = parseAnyTime(r.TextView(16));
  if (!created) return failed(created.error(), "created_at");
  h.CreatedAt = *created;
  auto updated = parseAnyTime(r.TextView(17));
  if (!updated) return failed(updated.error(), "updated_at");
  h.UpdatedAt = *updated;
  struct nullable {
    std::size_t col;
    std::string_view name;
    std::optional<base::Time> DevTermRelayHost::*field;
  };
  // Entries must stay in ascending column order, because the loop below stops at the first index
  // past the end of the row. With 18 columns it stops at 22 and ApplyClickedAt stays empty; with
  // 24 or 25 columns all five are read.
  static constexpr nullable kNullable[] = {{5, "confirmed_at", &DevTermRelayHost::ConfirmedAt},
                                           {7, "front_door_confirmed_at", &DevTermRelayHost::FrontDoorConfirmedAt},
                                           {12, "reported_at", &DevTermRelayHost::ReportedAt},
                                           {15, "token_issued_at", &DevTermRelayHost::TokenIssuedAt},
                                           {22, "apply_clicked_at", &DevTermRelayHost::ApplyClickedAt}};
  for (const auto& n : kNullable) {
    if (n.col >= r.size()) break;
    auto t = devTermNullTime(r, n.col);
    if (!t) return failed(t.error(), n.name);
    h.*n.field = *t;
  }
  return h;
}

// After a compare-and-set that matched nothing: ErrNotFound (or the read's
// failure) without a row, ErrVersionConflict with one.
base::Result<std::int64_t> missOrConflict(const base::Context& ctx, Exec& tx, std::string_view deviceID) {
  // TRY leaves with the read's own error, ErrNotFound included, so the next line is reached only
  // when the row exists. The function never yields a number; its result type just lets the
  // compare-and-set methods return it directly. It runs on their transaction, so the row is looked
  // up in the same view as the failed update.
  TRY(getDevTermRelayHostOn(ctx, tx, RelayHostKey::DeviceID, deviceID));
  return base::Fail(ErrVersionConflict);
}

}  // namespace

// Matches on the error text, so it depends on the database naming the missing column in its
// message. apply_target_json is left out on purpose of the fall-back order: missing it alone must
// lead to the 24-column set, not to the 18-column one.
bool isNoSuchAdoptColumn(const base::Error& err) {
  if (!isNoSuchColumn(err)) return false;
  const std::string& text = err.Text();
  for (std::string_view col :
       {"adopt_state", "adopt_gen", "apply_gen", "applied_gen", "apply_clicked_at", "front_door_mode"}) {
    if (text.find(col) != std::string::npos) return true;
  }
  return false;
}

// The older schema is picked by the column the error names. From Current, a missing
// apply_target_json gives Pre081, while a missing adopt_state goes straight to Pre080, since a
// table without the adoption columns is read with the 18 older ones. From Pre081 only the second
// step remains, and from Pre080 the answer is always no retry.
std::pair<RelayHostCols, bool> relayHostShapeFallback(RelayHostCols set, const base::Error& err) {
  if (set == RelayHostCols::Current && isNoSuchColumn(err) && err.Text().find("apply_target_json") != std::string::npos) {
    return {RelayHostCols::Pre081, true};
  }
  if (set != RelayHostCols::Pre080 && isNoSuchAdoptColumn(err)) return {RelayHostCols::Pre080, true};
  return {set, false};
}

base::Result<DevTermRelayHost> getDevTermRelayHostOn(const base::Context&, Exec& db, RelayHostKey key,
                                                     std::string_view value) {
  // The column name is put into the SQL text and cannot be a bound parameter, so it comes from the
  // enum; the value is bound.
  const std::string_view col = key == RelayHostKey::RelayID ? "relay_id" : "device_id";
  RelayHostCols set{};
  auto row = queryRelayHosts(
      [&](std::string_view cols) {
        return db.QueryRow(fmt::format("SELECT {} FROM devterm_relay_hosts WHERE {} = ?", cols, col), value);
      },
      set);
  // Column errors have already been retried by now. A missing table is reported like a missing
  // row, so callers need no separate case for a database without it.
  if (!row) {
    if (isMissingTable(row.error())) return base::Fail(ErrNotFound);
    return base::Fail(base::Wrap(row.error(), "get devterm relay host"));
  }
  if (row->empty()) return base::Fail(ErrNotFound);
  auto h = scanDevTermRelayHostCols(*row, set);
  if (!h) return base::Fail(base::Wrap(h.error(), "get devterm relay host"));
  return h;
}

base::Result<DevTermRelayHost> DevTermRelayHostOps::GetDevTermRelayHost(const base::Context& ctx,
                                                                        std::string_view deviceID) {
  return core().withRead(ctx,
                         [&](Exec& db) { return getDevTermRelayHostOn(ctx, db, RelayHostKey::DeviceID, deviceID); });
}

base::Result<DevTermRelayHost> DevTermRelayHostOps::GetDevTermRelayHostByRelay(const base::Context& ctx,
                                                                               std::string_view relayID) {
  if (relayID.empty()) return base::Fail(ErrNotFound);
  return core().withRead(ctx,
                         [&](Exec& db) { return getDevTermRelayHostOn(ctx, db, RelayHostKey::RelayID, relayID); });
}

base::Result<std::vector<DevTermRelayHost>> DevTermRelayHostOps::ListDevTermRelayHosts(const base::Context& ctx) {
  // Declared outside the read callback because the rows are scanned after withRead has returned,
  // and the scan needs the set that answered.
  RelayHostCols set{};
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return queryRelayHosts(
        [&](std::string_view cols) {
          return db.Query(fmt::format("SELECT {} FROM devterm_relay_hosts ORDER BY device_id", cols));
        },
        set);
  });
  if (!rows) {
    // Without the table there are no hosts, so the answer is an empty list and not an error.
    if (isMissingTable(rows.error())) return std::vector<DevTermRelayHost>{};
    return base::Fail(base::Wrap(rows.error(), "list devterm relay hosts"));
  }
  std::vector<DevTermRelayHost> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    auto h = scanDevTermRelayHostCols(r, set);
    if (!h) return base::Fail(base::Wrap(h.error(), "scan devterm relay host"));
    out.push_back(std::move(*h));
  }
  return out;
}

// Probes the device, upserts the host row and then passes on the optional terminal-gateway part,
// all in one transaction. The owner's columns, the token counters and the adoption columns are not
// touched, so a report cannot undo a decision or move a generation.
base::Result<bool> DevTermRelayHostOps::UpsertDevTermRelayHostReport(const base::Context& ctx,
                                                                     std::string_view deviceID,
                                                                     const DevTermRelayHostReportRow& report,
                                                                     base::Duration throttle, base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<bool> {
    // COUNT gives one row even for an unknown id, so absence shows as 0 and not as an empty
    // result.
    auto n = tx.QueryRow("SELECT COUNT(1) FROM devices WHERE id = ?", deviceID);
    if (!n) {
      return base::Fail(
          base::Wrap(n.error(), fmt::format("upsert devterm relay host report {}: probe device", quote(deviceID))));
    }
    if (n->Int(0) == 0) return base::Fail(ErrNotFound);
    const std::string at = termgwFixed(now);
    // A conflicting row is rewritten only if a value differs, it was never reported, or its last
    // report is old enough. With a 60 s throttle and a report stored at 12:00:00, an identical one
    // at 12:00:30 has cutoff 11:59:30 and writes nothing; at 12:01:00 the cutoff is 12:00:00 and
    // it is written. The times are compared as text, which needs the fixed width of termgwFixed.
    // updated_at is set on insert only, so later reports leave it alone.
    auto up = tx.Exec(
        "INSERT INTO devterm_relay_hosts (device_id, phase, reason, facts_json, report_remote, "
        "reported_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(device_id) DO UPDATE SET phase = excluded.phase, reason = excluded.reason, "
        "facts_json = excluded.facts_json, "
        "report_remote = excluded.report_remote, reported_at = excluded.reported_at "
        "WHERE devterm_relay_hosts.phase <> excluded.phase OR devterm_relay_hosts.reason <> excluded.reason "
        "OR devterm_relay_hosts.facts_json <> excluded.facts_json "
        "OR devterm_relay_hosts.report_remote <> excluded.report_remote "
        "OR devterm_relay_hosts.reported_at IS NULL OR devterm_relay_hosts.reported_at <= ?",
        deviceID, report.Phase, report.Reason, report.FactsJSON, report.Remote, at, at, at,
        termgwFixed(now.Add(-throttle)));
    if (!up) {
      return base::Fail(base::Wrap(up.error(), fmt::format("upsert devterm relay host report {}", quote(deviceID))));
    }
    bool written = up->RowsAffected > 0;
    // The terminal-gateway part is handled even when the host row was left unchanged, because it
    // has its own throttling and may still have news. Its call runs before the || is evaluated, so
    // an earlier true does not skip it.
    if (report.Ttyd) {
      TRY_ASSIGN(ttyd, upsertTermgwHostAdoptReportTx(tx, deviceID, throttle, now, *report.Ttyd));
      written = written || ttyd;
    }
    return written;
  });
}

// Builds one UPDATE from the optional parts of the request and lets its WHERE clause do the
// compare-and-set. Placeholders and args grow together, so a new clause must append its values at
// the same point.
base::Result<std::int64_t> DevTermRelayHostOps::SetDevTermRelayHostDesired(const base::Context& ctx,
                                                                           std::string_view deviceID,
                                                                           const DevTermRelayHostDesired& d,
                                                                           base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<std::int64_t> {
    const std::string at = termgwFixed(now);
    // The bump is added as 0 or 1: generation 4 stays 4 for a plain write and becomes 5 with
    // BumpGeneration.
    std::string sql = "UPDATE devterm_relay_hosts SET desired = ?, generation = generation + ?, updated_at = ?";
    std::vector<Param> args{toParam(d.Desired), toParam(d.BumpGeneration ? 1 : 0), toParam(at)};
    if (d.Confirm) {
      sql += ", confirmed_at = ?, confirmed_by = ?, make_default = ?";
      args.insert(args.end(), {toParam(at), toParam(d.ConfirmedBy), toParam(d.MakeDefault ? 1 : 0)});
    }
    if (d.FrontDoorConfirm) {
      sql += ", front_door_confirmed_at = ?";
      args.push_back(toParam(at));
    }
    // desired is compared as well as generation, because a write without a bump changes desired
    // and leaves the generation equal. Generation alone would let a second caller overwrite that
    // change unnoticed.
    sql += " WHERE device_id = ? AND generation = ? AND desired = ?";
    args.insert(args.end(), {toParam(deviceID), toParam(d.ExpectGeneration), toParam(d.ExpectDesired)});
    auto up = tx.ExecV(sql, args);
    if (!up) {
      return base::Fail(base::Wrap(up.error(), fmt::format("set devterm relay host desired {}", quote(deviceID))));
    }
    if (up->RowsAffected == 0) return missOrConflict(ctx, tx, deviceID);
    // Read inside the transaction, so the number belongs to this write and not to a later one.
    auto gen = tx.QueryRow("SELECT generation FROM devterm_relay_hosts WHERE device_id = ?", deviceID);
    if (!gen) {
      return base::Fail(
          base::Wrap(gen.error(), fmt::format("set devterm relay host desired {}: read generation", quote(deviceID))));
    }
    return gen->Int(0);
  });
}

// Checks the host, its relay and the budget first, then replaces the relay's tokens and counts the
// issue. The final UPDATE has no generation guard of its own; it relies on the transaction that
// also covers the read at the top.
base::Result<void> DevTermRelayHostOps::IssueDevTermRelayHostToken(const base::Context& ctx,
                                                                   std::string_view deviceID,
                                                                   std::int64_t generation,
                                                                   const DevTermRelayJoinToken& token,
                                                                   std::int64_t budget, base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    TRY_ASSIGN(host, getDevTermRelayHostOn(ctx, tx, RelayHostKey::DeviceID, deviceID));
    if (host.Desired != "on" || host.Generation != generation || host.RelayID.empty() ||
        token.RelayID != host.RelayID) {
      return base::Fail(ErrNotFound);
    }
    TRY_ASSIGN(relay, getDevTermRelayOn(ctx, tx, host.RelayID));
    if (relay.State != "pending") return base::Fail(ErrNotFound);
    // The count belongs to the generation in TokenGen, so a new generation starts from zero
    // without a separate reset. With TokenGen 3, TokenCount 5 and generation 4, count is 0 and the
    // row is written back as 4 and 1. With budget 3, counts 0, 1 and 2 pass and 3 is refused; a
    // budget of 0 refuses every request.
    const std::int64_t count = host.TokenGen == generation ? host.TokenCount : 0;
    if (count >= budget) return base::Fail(ErrBudgetExhausted);
    // Older tokens of the relay go before the new one is inserted, so a host that asks again is
    // left with just the latest.
    if (auto d = tx.Exec("DELETE FROM devterm_relay_join_tokens WHERE relay_id = ?", host.RelayID); !d) {
      return base::Fail(
          base::Wrap(d.error(), fmt::format("issue devterm relay host token {}: drop old tokens", quote(deviceID))));
    }
    TRY(insertDevTermJoinToken(ctx, tx, token));
    auto up = tx.Exec(
        "UPDATE devterm_relay_hosts SET token_gen = ?, token_count = ?, token_issued_at = ? WHERE device_id = ?",
        generation, count + 1, termgwFixed(now), deviceID);
    if (!up) {
      return base::Fail(base::Wrap(up.error(), fmt::format("issue devterm relay host token {}: count", quote(deviceID))));
    }
    return {};
  });
}

// Inserts the relay first and then points the host row at it, in one transaction, so a failed bind
// does not leave a relay without its host. The host's desired state and generation stay as they
// are.
base::Result<void> DevTermRelayHostOps::CreatePendingDevTermRelay(const base::Context& ctx, const DevTermRelay& relay,
                                                                  std::string_view deviceID, base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    TRY_ASSIGN(host, getDevTermRelayHostOn(ctx, tx, RelayHostKey::DeviceID, deviceID));
    if (!host.RelayID.empty()) return base::Fail(ErrDuplicate);
    TRY(insertDevTermRelay(ctx, tx, now, relay));
    auto up = tx.Exec("UPDATE devterm_relay_hosts SET relay_id = ?, updated_at = ? WHERE device_id = ?", relay.RelayID,
                      termgwFixed(now), deviceID);
    if (!up) {
      // The host row was seen unbound above, so a unique violation here means the relay id is
      // already taken by another row; it gets the same error as a bound host.
      if (isUniqueViolation(up.error())) return base::Fail(ErrDuplicate);
      return base::Fail(
          base::Wrap(up.error(), fmt::format("create pending devterm relay {}: bind host", quote(relay.RelayID))));
    }
    return {};
  });
}

// Reads the row and compares it in code, because one error covers several conditions, and then
// updates by device id alone. The read and the write must therefore stay in the same transaction.
base::Result<std::int64_t> DevTermRelayHostOps::AdoptDevTermRelayHost(const base::Context& ctx,
                                                                      std::string_view deviceID,
                                                                      const DevTermRelayHostAdopt& a, base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<std::int64_t> {
    TRY_ASSIGN(host, getDevTermRelayHostOn(ctx, tx, RelayHostKey::DeviceID, deviceID));
    // An AdoptState of "" or "released" gets through, so a host that was released can be adopted
    // again once it is unbound.
    if (host.Generation != a.ExpectGeneration || host.Desired != a.ExpectDesired ||
        host.AdoptGen != a.ExpectAdoptGen || !host.RelayID.empty() || host.AdoptState == "adopted" ||
        host.AdoptState == "releasing") {
      return base::Fail(ErrVersionConflict);
    }
    auto relay = getDevTermRelayOn(ctx, tx, a.RelayID);
    // Only a missing relay counts as a conflict; other read failures are passed on, so a database
    // error is not mistaken for a stale caller.
    if (!relay && !base::Is(relay.error(), ErrNotFound)) return base::Fail(relay.error());
    if (!relay || relay->State != "active") return base::Fail(ErrVersionConflict);
    const std::string at = termgwFixed(now);
    // A leftover click is cleared together with its target, since it was made for an earlier
    // adoption. apply_gen and applied_gen keep their values, in line with generations that never
    // go down.
    auto up = tx.Exec(
        "UPDATE devterm_relay_hosts SET relay_id = ?, desired = 'on', generation = generation + 1, "
        "confirmed_at = ?, confirmed_by = ?, make_default = ?, adopt_state = 'adopted', adopt_gen = adopt_gen + 1, "
        "front_door_mode = 'external', apply_clicked_at = NULL, apply_target_json = '{}', updated_at = ? "
        "WHERE device_id = ?",
        a.RelayID, at, a.ConfirmedBy, a.MakeDefault ? 1 : 0, at, deviceID);
    if (!up) {
      if (isUniqueViolation(up.error())) return base::Fail(ErrDuplicate);
      return base::Fail(base::Wrap(up.error(), fmt::format("adopt devterm relay host {}", quote(deviceID))));
    }
    // Computed from the row read above: an adopt_gen of 2 was compared, stored as 3 and returned
    // as 3.
    return host.AdoptGen + 1;
  });
}

// One UPDATE guarded by both adopt_gen and adopt_state. The state is needed in the guard because a
// move without BumpAdoptGen leaves adopt_gen the same.
base::Result<std::int64_t> DevTermRelayHostOps::SetDevTermRelayHostAdopt(const base::Context& ctx,
                                                                         std::string_view deviceID,
                                                                         const DevTermRelayHostAdoptMove& m,
                                                                         base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<std::int64_t> {
    const std::string_view set =
        "UPDATE devterm_relay_hosts SET adopt_state = ?, adopt_gen = adopt_gen + ?, apply_clicked_at = NULL, "
        "apply_target_json = '{}', updated_at = ?";
    // This fragment has no placeholders, so the argument list below fits with or without it.
    // Unbinding switches the host off without raising generation; a SetDevTermRelayHostDesired
    // call that still expects "on" fails all the same, because it compares desired too.
    const std::string_view unbind =
        m.Unbind ? ", relay_id = NULL, desired = 'off', make_default = 0, front_door_confirmed_at = NULL, "
                   "front_door_mode = ''"
                 : "";
    const int bump = m.BumpAdoptGen ? 1 : 0;
    auto up = tx.Exec(fmt::format("{}{} WHERE device_id = ? AND adopt_gen = ? AND adopt_state = ?", set, unbind),
                      m.State, bump, termgwFixed(now), deviceID, m.ExpectAdoptGen, m.ExpectState);
    if (!up) return base::Fail(base::Wrap(up.error(), fmt::format("set devterm relay host adopt {}", quote(deviceID))));
    if (up->RowsAffected == 0) return missOrConflict(ctx, tx, deviceID);
    // The guard proved that the old value equals ExpectAdoptGen, so the new one follows without
    // another read.
    return m.ExpectAdoptGen + bump;
  });
}

// Checks the owner's generation, the adoption and the click counter at once. Of two callers that
// both saw apply_gen 4, the first stores 5 and the second matches nothing and gets
// ErrVersionConflict.
base::Result<std::int64_t> DevTermRelayHostOps::SetDevTermRelayHostApply(const base::Context& ctx,
                                                                         std::string_view deviceID,
                                                                         const DevTermRelayHostApply& a,
                                                                         base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<std::int64_t> {
    const std::string at = termgwFixed(now);
    auto up = tx.Exec(
        "UPDATE devterm_relay_hosts SET apply_gen = apply_gen + 1, apply_clicked_at = ?, "
        "apply_target_json = ?, updated_at = ? WHERE device_id = ? AND adopt_state = 'adopted' AND generation = ? "
        "AND adopt_gen = ? "
        "AND apply_gen = ?",
        at, a.TargetJSON, at, deviceID, a.ExpectGeneration, a.ExpectAdoptGen, a.ExpectApplyGen);
    if (!up) return base::Fail(base::Wrap(up.error(), fmt::format("set devterm relay host apply {}", quote(deviceID))));
    if (up->RowsAffected == 0) return missOrConflict(ctx, tx, deviceID);
    return a.ExpectApplyGen + 1;
  });
}

// All conditions sit in one statement, so a plain connection is enough and no transaction is
// opened. A refused mark is not an error: a missing row, a changed adoption and a repeated report
// all answer false.
base::Result<bool> DevTermRelayHostOps::MarkDevTermRelayHostApplied(const base::Context& ctx,
                                                                    std::string_view deviceID,
                                                                    std::int64_t expectAdoptGen, std::int64_t applied,
                                                                    base::Time now) {
  auto up = core().withConn(ctx, [&](Exec& db) {
    // With apply_gen 3 and applied_gen 2, applied 3 is recorded. Applied 2 is refused because the
    // click at 3 is not covered yet, and a second 3 is refused because applied_gen is no longer
    // below it, so updated_at does not move on repeats. The click time and its target are left in
    // place.
    return db.Exec(
        "UPDATE devterm_relay_hosts SET applied_gen = ?, updated_at = ? WHERE device_id = ? "
        "AND adopt_state = 'adopted' AND adopt_gen = ? AND apply_gen > 0 AND apply_gen <= ? AND applied_gen < ?",
        applied, termgwFixed(now), deviceID, expectAdoptGen, applied, applied);
  });
  if (!up) {
    return base::Fail(base::Wrap(up.error(), fmt::format("mark devterm relay host applied {}", quote(deviceID))));
  }
  return up->RowsAffected == 1;
}

}  // namespace store
