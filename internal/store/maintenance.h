// Maintenance markers (one-off steps outside the numbered migrations that
// must run once per database), the start-up rewrite of the device route
// columns into canonical CIDR texts, and the operator's slot-note host-key
// migration.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/store/frame.h"
#include "internal/store/slot_note_keys.h"

namespace store {

// Creates maintenance_markers and adopts the non-numeric rows of
// schema_migrations as markers. Both steps are idempotent.
base::Result<void> ensureMaintenanceMarkers(const base::Context& ctx, Exec& db);
base::Result<bool> markerAppliedOn(const base::Context& ctx, Exec& db, std::string_view name);
// A plain insert: recording a name twice fails with SQLite's uniqueness error.
base::Result<void> recordMarkerOn(const base::Context& ctx, Exec& db, std::string_view name);

// The JSON list of CIDR texts with each parseable element in canonical
// form (host bits cleared, standard address text); changed tells whether
// anything differs. Text that is not a JSON list of strings is returned
// unchanged.
std::pair<std::string, bool> canonicalizeRouteJSON(std::string_view text);
// Rewrites advertised_routes and approved_routes of every device row whose
// lists are not canonical; a row changed since the read is left alone.
base::Result<void> canonicalizeDeviceRouteColumns(const base::Context& ctx, Exec& db);

// The operator- and start-up-facing operations of this file.
class MaintenanceOps : protected Family {
 public:
  base::Result<bool> BackfillMarkerApplied(const base::Context& ctx, std::string_view name);
  base::Result<void> RecordBackfillMarker(const base::Context& ctx, std::string_view name);
  // The route rewrite on demand; nothing on a read-only store or a
  // query-only connection.
  base::Result<void> CanonicalizeDeviceRouteColumns(const base::Context& ctx);
  // Moves the slot notes of the mapping's sources under their targets in
  // one transaction (see slot_note_keys.h). result holds what was gathered
  // also when the run fails: the refusals before the database leave it
  // empty, a failing group keeps the groups before it, a failed commit
  // empties it. Every failure rolls everything back.
  base::Result<void> MigrateSlotNoteHostKeys(const base::Context& ctx, const SlotNoteKeyMap& mapping, bool dryRun,
                                             SlotNoteKeyMigrationResult& result);
  // Puts every row carrying a previous host id back under it; the answer
  // is the number of rows restored.
  base::Result<std::int64_t> ReverseSlotNoteHostKeyMigration(const base::Context& ctx, bool dryRun);

 protected:
  ~MaintenanceOps() = default;
};

}  // namespace store
