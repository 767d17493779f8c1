// Adoption rows of hand-deployed terminal gateway hosts: the wish and its
// generation, the binding, the apply click and the host's report.
#include "internal/store/termgw_host_adopt.h"

#include <fmt/format.h>

#include "internal/store/devterm_relays.h"

namespace store {
namespace {

// scanTermgwHostAdopt reads these columns by position, so the order here and the indexes there
// must change together. A name inserted in the middle shifts every later one: reported_at is the
// twelfth name and is read as index 11.
constexpr std::string_view kAdoptCols =
    "device_id, host_id, desired, adopt_gen, apply_gen, apply_clicked_at, apply_target_json, applied_gen, phase, "
    "reason, facts_json, reported_at, confirmed_at, confirmed_by, legacy_cleaned_at, created_at, updated_at";

// Texts and integers are taken first and the times parsed after them, so the device id is already
// known when a time fails to parse. The first bad time fails the whole row. A NULL host_id comes
// out as the empty string that means unbound.
base::Result<TermgwHostAdopt> scanTermgwHostAdopt(Row& r) {
  TermgwHostAdopt a;
  a.DeviceID = r.TakeText(0);
  a.HostID = r.TakeText(1);
  a.Desired = r.TakeText(2);
  a.AdoptGen = r.Int(3);
  a.ApplyGen = r.Int(4);
  a.ApplyTargetJSON = r.TakeText(6);
  a.AppliedGen = r.Int(7);
  a.Phase = r.TakeText(8);
  a.Reason = r.TakeText(9);
  a.FactsJSON = r.TakeText(10);
  a.ConfirmedBy = r.TakeText(13);
  // Holds a by reference, so it must run only after DeviceID is filled. A bad created_at on device
  // d2 reads: termgw host adopt "d2": created_at: and then the parse error.
  auto failed = [&](const base::Error& e, std::string_view col) {
    return base::Fail(base::Wrap(e, fmt::format("termgw host adopt {}: {}", quote(a.DeviceID), col)));
  };
  auto created = parseAnyTime(r.TextView(15));
  if (!created) return failed(created.error(), "created_at");
  a.CreatedAt = *created;
  auto updated = parseAnyTime(r.TextView(16));
  if (!updated) return failed(updated.error(), "updated_at");
  a.UpdatedAt = *updated;
  // Ties a column index to the member it fills, so one loop covers the times that may be NULL. The
  // index must follow kAdoptCols, and the name is what the error text shows.
  struct nullable {
    std::size_t col;
    std::string_view name;
    std::optional<base::Time> TermgwHostAdopt::*field;
  };
  static constexpr nullable kNullable[] = {{5, "apply_clicked_at", &TermgwHostAdopt::ApplyClickedAt},
                                           {11, "reported_at", &TermgwHostAdopt::ReportedAt},
                                           {12, "confirmed_at", &TermgwHostAdopt::ConfirmedAt},
                                           {14, "legacy_cleaned_at", &TermgwHostAdopt::LegacyCleanedAt}};
  for (const auto& n : kNullable) {
    // NULL is not a failure here: it leaves the optional empty. Only a stored text that cannot be
    // read as a time ends the scan.
    auto t = devTermNullTime(r, n.col);
    if (!t) return failed(t.error(), n.name);
    a.*n.field = *t;
  }
  return a;
}

// After a compare-and-set that matched nothing: ErrNotFound (or the read's
// failure) without a row, ErrVersionConflict with one.
base::Result<std::int64_t> missOrConflict(Exec& tx, std::string_view deviceID) {
  // The row itself is dropped, only its presence counts. The read uses the transaction of the
  // update that missed, so both judge the same state.
  TRY(getTermgwHostAdoptOn(tx, TermgwHostAdoptKey::DeviceID, deviceID));
  return base::Fail(ErrVersionConflict);
}

}  // namespace

base::Result<TermgwHostAdopt> getTermgwHostAdoptOn(Exec& db, TermgwHostAdoptKey key, std::string_view value) {
  // A column name cannot be bound as a parameter, so it goes into the SQL text. Choosing between
  // two literals keeps the caller's value out of that text; the value itself is bound.
  const std::string_view col = key == TermgwHostAdoptKey::HostID ? "host_id" : "device_id";
  auto row = db.QueryRow(fmt::format("SELECT {} FROM termgw_host_adopt WHERE {} = ?", kAdoptCols, col), value);
  if (!row) {
    if (isMissingTable(row.error())) return base::Fail(ErrNotFound);
    return base::Fail(base::Wrap(row.error(), "get termgw host adopt"));
  }
  // A query that matched nothing succeeds with an empty row, so this has to come before the scan
  // touches any column.
  if (row->empty()) return base::Fail(ErrNotFound);
  auto a = scanTermgwHostAdopt(*row);
  if (!a) return base::Fail(base::Wrap(a.error(), "get termgw host adopt"));
  return a;
}

// Does not look at devices itself; a caller that needs the device to exist probes first, as
// UpsertTermgwHostAdoptReport does. An insert leaves host_id, desired, the owner's generations and
// the click target to the table's defaults, and a rewrite leaves updated_at alone.
base::Result<bool> upsertTermgwHostAdoptReportTx(Exec& tx, std::string_view deviceID, base::Duration throttle,
                                                 base::Time now, const TermgwHostAdoptReportRow& row) {
  const std::string at = termgwFixed(now);
  // The last bound value is the cutoff, now minus throttle, compared as text, which works because
  // the times are fixed width. With a throttle of 300 s and a report stored at T, an equal report
  // at T+299 s has the cutoff T-1 s and is skipped; at T+300 s the cutoff is T and the row is
  // rewritten. The IS NULL test is needed because a comparison with NULL is never true.
  auto r = tx.Exec(
      "INSERT INTO termgw_host_adopt (device_id, applied_gen, phase, reason, facts_json, "
      "reported_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(device_id) DO UPDATE SET applied_gen = excluded.applied_gen, phase = excluded.phase, "
      "reason = excluded.reason, "
      "facts_json = excluded.facts_json, reported_at = excluded.reported_at "
      "WHERE termgw_host_adopt.applied_gen <> excluded.applied_gen OR termgw_host_adopt.phase <> excluded.phase "
      "OR termgw_host_adopt.reason <> excluded.reason OR termgw_host_adopt.facts_json <> excluded.facts_json "
      "OR termgw_host_adopt.reported_at IS NULL OR termgw_host_adopt.reported_at <= ?",
      deviceID, row.AppliedGen, row.Phase, row.Reason, row.FactsJSON, at, at, at, termgwFixed(now.Add(-throttle)));
  if (!r) return base::Fail(base::Wrap(r.error(), fmt::format("upsert termgw host adopt report {}", quote(deviceID))));
  // When the conflict's WHERE is false the statement still succeeds and touches no row, so a
  // throttled report answers false and not an error.
  return r->RowsAffected > 0;
}

base::Result<TermgwHostAdopt> TermgwHostAdoptOps::GetTermgwHostAdopt(const base::Context& ctx,
                                                                     std::string_view deviceID) {
  return core().withRead(ctx,
                         [&](Exec& db) { return getTermgwHostAdoptOn(db, TermgwHostAdoptKey::DeviceID, deviceID); });
}

base::Result<TermgwHostAdopt> TermgwHostAdoptOps::GetTermgwHostAdoptByHost(const base::Context& ctx,
                                                                           std::string_view hostID) {
  if (hostID.empty()) return base::Fail(ErrNotFound);
  return core().withRead(ctx, [&](Exec& db) { return getTermgwHostAdoptOn(db, TermgwHostAdoptKey::HostID, hostID); });
}

base::Result<std::vector<TermgwHostAdopt>> TermgwHostAdoptOps::ListTermgwHostAdopts(const base::Context& ctx) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return db.Query(fmt::format("SELECT {} FROM termgw_host_adopt ORDER BY device_id", kAdoptCols));
  });
  if (!rows) {
    // The table is checked by the failure of the query, so only this one error turns into an empty
    // listing; others are passed on wrapped.
    if (isMissingTable(rows.error())) return std::vector<TermgwHostAdopt>{};
    return base::Fail(base::Wrap(rows.error(), "list termgw host adopts"));
  }
  std::vector<TermgwHostAdopt> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    auto a = scanTermgwHostAdopt(r);
    if (!a) return base::Fail(base::Wrap(a.error(), "scan termgw host adopt"));
    out.push_back(std::move(*a));
  }
  return out;
}

base::Result<bool> TermgwHostAdoptOps::UpsertTermgwHostAdoptReport(const base::Context& ctx,
                                                                   std::string_view deviceID,
                                                                   const TermgwHostAdoptReportRow& row,
                                                                   base::Duration throttle, base::Time now) {
  // The probe and the upsert share one transaction, so the report is written against the same
  // devices it was checked against.
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<bool> {
    auto n = tx.QueryRow("SELECT COUNT(1) FROM devices WHERE id = ?", deviceID);
    if (!n) {
      return base::Fail(
          base::Wrap(n.error(), fmt::format("upsert termgw host adopt report {}: probe device", quote(deviceID))));
    }
    // COUNT yields a row even when no device matches, so the number is read without an empty
    // check.
    if (n->Int(0) == 0) return base::Fail(ErrNotFound);
    return upsertTermgwHostAdoptReportTx(tx, deviceID, throttle, now, row);
  });
}

base::Result<std::int64_t> TermgwHostAdoptOps::SetTermgwHostAdoptDesired(const base::Context& ctx,
                                                                         std::string_view deviceID,
                                                                         const TermgwHostAdoptDesired& d,
                                                                         base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<std::int64_t> {
    const std::string at = termgwFixed(now);
    // Unbound has to be stored as NULL: SQLite's UNIQUE lets many NULLs stand side by side, while
    // two empty strings would collide.
    const std::optional<std::string_view> host =
        d.HostID.empty() ? std::nullopt : std::optional<std::string_view>(d.HostID);
    // Adding a bound 0 or 1 lets one statement serve moves with and without a new generation. The
    // click is cleared on either kind, but apply_gen stays, so click numbers are not reused.
    const std::string_view set =
        "UPDATE termgw_host_adopt SET desired = ?, adopt_gen = adopt_gen + ?, host_id = ?, apply_clicked_at = NULL, "
        "apply_target_json = '{}', updated_at = ?";
    // Both values are compared because a move without a bump leaves the number unchanged. After a
    // release at generation 2 the row holds 2 and "none", and a caller who still expects 2 and
    // "adopt" is refused only by the desired test.
    const std::string_view where = " WHERE device_id = ? AND adopt_gen = ? AND desired = ?";
    const int bump = d.BumpAdoptGen ? 1 : 0;
    // Placeholders are filled by position: Confirm adds its time and name between the SET values
    // and the WHERE values, which is why at is passed twice. Without Confirm an earlier
    // confirmation stays in the row.
    auto up = d.Confirm ? tx.Exec(fmt::format("{}, confirmed_at = ?, confirmed_by = ?{}", set, where), d.Desired, bump,
                                  host, at, at, d.ConfirmedBy, deviceID, d.ExpectAdoptGen, d.ExpectDesired)
                        : tx.Exec(fmt::format("{}{}", set, where), d.Desired, bump, host, at, deviceID,
                                  d.ExpectAdoptGen, d.ExpectDesired);
    if (!up) return base::Fail(base::Wrap(up.error(), fmt::format("set termgw host adopt desired {}", quote(deviceID))));
    if (up->RowsAffected == 0) return missOrConflict(tx, deviceID);
    // The update has just matched this row in the same transaction, so the read finds it and sees
    // the bumped value.
    auto gen = tx.QueryRow("SELECT adopt_gen FROM termgw_host_adopt WHERE device_id = ?", deviceID);
    if (!gen) {
      return base::Fail(
          base::Wrap(gen.error(), fmt::format("set termgw host adopt desired {}: read adopt_gen", quote(deviceID))));
    }
    return gen->Int(0);
  });
}

base::Result<std::int64_t> TermgwHostAdoptOps::SetTermgwHostAdoptApply(const base::Context& ctx,
                                                                       std::string_view deviceID,
                                                                       const TermgwHostAdoptApply& a, base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<std::int64_t> {
    const std::string at = termgwFixed(now);
    // The wish is part of the condition, so a click on a row that is not adopted matches nothing
    // and ends as a version conflict, just like a stale generation.
    auto up = tx.Exec(
        "UPDATE termgw_host_adopt SET apply_gen = apply_gen + 1, apply_clicked_at = ?, apply_target_json = ?, "
        "updated_at = ? WHERE device_id = ? AND desired = 'adopt' AND adopt_gen = ? AND apply_gen = ?",
        at, a.TargetJSON, at, deviceID, a.ExpectAdoptGen, a.ExpectApplyGen);
    if (!up) return base::Fail(base::Wrap(up.error(), fmt::format("set termgw host adopt apply {}", quote(deviceID))));
    if (up->RowsAffected == 0) return missOrConflict(tx, deviceID);
    // The WHERE pinned apply_gen to the expected value, so the new one is known without a read:
    // expecting 0 answers 1.
    return a.ExpectApplyGen + 1;
  });
}

base::Result<bool> TermgwHostAdoptOps::MarkTermgwHostLegacyCleaned(const base::Context& ctx,
                                                                   std::string_view deviceID, base::Time cleanedAt) {
  const std::string at = termgwFixed(cleanedAt);
  // One statement both compares and writes, so no transaction is opened around it. The IS NULL
  // branch lets the first mark through, since NULL <> ? is not true in SQL. updated_at is left as
  // it was.
  auto up = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "UPDATE termgw_host_adopt SET legacy_cleaned_at = ? "
        "WHERE device_id = ? AND (legacy_cleaned_at IS NULL OR legacy_cleaned_at <> ?)",
        at, deviceID, at);
  });
  if (!up) return base::Fail(base::Wrap(up.error(), fmt::format("mark termgw host legacy cleaned {}", quote(deviceID))));
  return up->RowsAffected == 1;
}

}  // namespace store
