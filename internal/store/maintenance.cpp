// Maintenance markers, the start-up rewrite of device routes and the other
// one-off repairs run outside the numbered migrations.
#include "internal/store/maintenance.h"

#include <nlohmann/json.hpp>

#include <vector>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/netip.h"
#include "internal/base/text.h"

namespace store {

// Must run before markerAppliedOn or recordMarkerOn, as neither creates the table.
// schema_migrations has to exist by then too, or the second statement fails.
base::Result<void> ensureMaintenanceMarkers(const base::Context&, Exec& db) {
  if (auto r = db.Exec("CREATE TABLE IF NOT EXISTS maintenance_markers (name TEXT PRIMARY KEY, applied_at TEXT)"); !r) {
    return base::Fail(base::Wrap(r.error(), "create maintenance_markers"));
  }
  // The pattern matches exactly three digits, so a version like 073 is passed over while
  // 027b_legacy_orphan_populate is copied. OR IGNORE skips names already present, which keeps
  // their applied_at on later runs.
  if (auto r = db.Exec(
          "INSERT OR IGNORE INTO maintenance_markers (name, applied_at) "
          "SELECT version, NULL FROM schema_migrations WHERE version NOT GLOB '[0-9][0-9][0-9]'");
      !r) {
    return base::Fail(base::Wrap(r.error(), "adopt legacy markers into maintenance_markers"));
  }
  return {};
}

// The row's presence alone decides, so an adopted marker with a NULL applied_at counts as applied.
base::Result<bool> markerAppliedOn(const base::Context&, Exec& db, std::string_view name) {
  TRY_ASSIGN(row, db.QueryRow("SELECT COUNT(*) FROM maintenance_markers WHERE name = ?", name));
  return !row.empty() && row.Int(0) > 0;
}

base::Result<void> recordMarkerOn(const base::Context&, Exec& db, std::string_view name) {
  TRY(db.Exec("INSERT INTO maintenance_markers (name, applied_at) VALUES (?, ?)", name,
              rfc3339(base::Time::Now())));
  return {};
}

std::pair<std::string, bool> canonicalizeRouteJSON(std::string_view text) {
  // With exceptions turned off, malformed text, the empty string included, yields a discarded
  // value instead of a throw.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !(doc.is_array() || doc.is_null())) return {std::string(text), false};
  std::vector<std::string> elems;
  for (const auto& e : doc) {  // a JSON null is an empty list
    // One non-string element rejects the whole list, even if an earlier element could have been
    // rewritten.
    if (!e.is_string()) return {std::string(text), false};
    elems.push_back(e.get<std::string>());
  }
  bool changed = false;
  for (auto& e : elems) {
    auto p = base::ParsePrefix(base::TrimSpace(e));
    if (!p) continue;
    std::string canon = p->Masked().String();
    if (canon != e) {
      e = std::move(canon);
      changed = true;
    }
  }
  // Spacing between elements never counts as a change, so such a list keeps its exact text.
  if (!changed) return {std::string(text), false};
  std::string out = "[";
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i) out += ',';
    out += base::json::Quote(elems[i]);
  }
  out += ']';
  return {std::move(out), true};
}

base::Result<void> canonicalizeDeviceRouteColumns(const base::Context&, Exec& db) {
  struct fix {
    std::string id, adv, apr, advOld, aprOld;
  };
  auto rows = db.Query("SELECT id, advertised_routes, approved_routes FROM devices");
  if (!rows) return base::Fail(base::Wrap(rows.error(), "sqlite: scan device route columns"));
  std::vector<fix> fixes;
  for (auto& r : *rows) {
    std::string advOld = r.Text(1), aprOld = r.Text(2);
    auto [adv, advChanged] = canonicalizeRouteJSON(advOld);
    auto [apr, aprChanged] = canonicalizeRouteJSON(aprOld);
    if (!advChanged && !aprChanged) continue;
    // Both columns are stored even if one changed; the other carries its original text.
    fixes.push_back(fix{r.TakeText(0), std::move(adv), std::move(apr), std::move(advOld), std::move(aprOld)});
  }
  for (const auto& f : fixes) {
    // The old texts in the WHERE clause guard against overwriting a newer value; matching no row
    // is not an error. No transaction is opened here, but a repeated run skips rows already
    // canonical.
    auto u = db.Exec(
        "UPDATE devices SET advertised_routes = ?, approved_routes = ? "
        "WHERE id = ? AND advertised_routes = ? AND approved_routes = ?",
        f.adv, f.apr, f.id, f.advOld, f.aprOld);
    if (!u) return base::Fail(base::Wrap(u.error(), fmt::format("sqlite: canonicalize routes for {}", f.id)));
  }
  return {};
}

base::Result<bool> MaintenanceOps::BackfillMarkerApplied(const base::Context& ctx, std::string_view name) {
  auto r = core().withRead(ctx, [&](Exec& db) { return markerAppliedOn(ctx, db, name); });
  if (!r) return base::Fail(base::Wrap(r.error(), fmt::format("backfill marker {}: check", quote(name))));
  return r;
}

// Only writes the marker; running the step itself, and checking BackfillMarkerApplied beforehand,
// is up to the caller.
base::Result<void> MaintenanceOps::RecordBackfillMarker(const base::Context& ctx, std::string_view name) {
  auto r = core().withConn(ctx, [&](Exec& db) { return recordMarkerOn(ctx, db, name); });
  if (!r) return base::Fail(base::Wrap(r.error(), fmt::format("backfill marker {}: record", quote(name))));
  return r;
}

base::Result<void> MaintenanceOps::CanonicalizeDeviceRouteColumns(const base::Context& ctx) {
  if (core().readOnly()) return {};
  return core().withConn(ctx, [&](Exec& db) -> base::Result<void> {
    // Asked inside withConn so the answer concerns the very connection that would write. SQLite
    // refuses an UPDATE under query_only, so returning early gives success instead of an error.
    auto q = db.QueryRow("PRAGMA query_only");
    if (!q) return base::Fail(base::Wrap(q.error(), "sqlite: read query_only"));
    if (!q->empty() && q->Int(0) != 0) return {};
    return canonicalizeDeviceRouteColumns(ctx, db);
  });
}

}  // namespace store
