// The migrate-slot-note-keys command: its guards, reading the mapping
// and running the store's rewrite.
#include "cmd/coord/slot_note_keys.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "cmd/coord/backfill_endpoints.h"
#include "cmd/coord/entry.h"
#include "cmd/coord/flagset.h"
#include "cmd/coord/initdb.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordrole/role.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace coordcmd {
namespace {

// Moves slot notes in a coord database from old host ids to new ones, or back again. The command
// parses its flags, passes the role guard and notes whether migration 058 is recorded before a run
// opens the file for writing. A forward run then needs a parsed mapping, while a reverse run needs
// none. Both go through one helper that opens the store, hands it to a callback and closes it. The
// forward plan comes back in a result record, which is printed after success and failure alike.
constexpr std::string_view kMapRequired = "--map is required, e.g. --map local=coord,gz=coord,gz2=coord";

}  // namespace

base::Result<void> assertPrimaryOrForce(std::string_view roleFile, std::string_view replicationLockFile, bool force) {
  // Force is settled before either path is looked at, so a forced run needs no role file.
  if (force) {
    base::Log(
        "migrate-slot-note-keys: WARNING --force set — skipping the primary/writable check. If this box is not "
        "primary, this WILL write to a copy that litestream/replication will silently discard on the next sync, "
        "while the real primary stays unmigrated.");
    return {};
  }
  // A path of blanks counts as missing, so " " gets the message that names the flag and Resolve is
  // not asked.
  if (base::TrimSpace(roleFile).empty()) {
    return base::Fail(base::Error(
        "--role-file is required to confirm this box is primary before writing (pass --force to bypass at your own "
        "risk)"));
  }
  auto role = coordrole::Resolve(roleFile, replicationLockFile);
  if (!role) return base::Fail(base::Wrap(role.error(), "resolve coord role"));
  // The decision rests on Writable, not on the role's name: a box whose role file says primary is
  // still refused when the replication lock makes it resolve as not writable.
  if (!role->Writable) {
    return base::Fail(base::Error(fmt::format(
        "this box resolved to role={} writable=false — migrate-slot-note-keys only runs on the writable primary "
        "(pass --force to bypass at your own risk)",
        role->Role)));
  }
  return {};
}

base::Result<store::SlotNoteKeyMap> parseSlotNoteKeyMap(std::string_view text) {
  if (base::TrimSpace(text).empty()) return base::Fail(base::Error(std::string(kMapRequired)));
  store::SlotNoteKeyMap out;
  std::size_t start = 0;
  // With no comma left, find gives npos and min clamps it to the text's size, so start ends one
  // past the size and the loop stops. For "a=b" that is comma 3, start 4. The "<=" admits start
  // equal to the size, as after the comma of "a=b,", where substr still works and yields an empty
  // piece.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = base::TrimSpace(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // The first "=" splits the pair, so "a=b=c" passes here as "a" to "b=c" and fails the box id
    // check below. Just the ends of the piece are trimmed; blanks beside the "=" stay in the key
    // or value.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == piece.size()) {
      return base::Fail(base::Error(fmt::format("--map entry {} is not KEY=VALUE", store::quote(piece))));
    }
    std::string key(piece.substr(0, eq));
    // Two targets for one source are refused, even when equal, rather than letting one win
    // silently. The test must come before key is moved from.
    if (out.contains(key)) return base::Fail(base::Error(fmt::format("--map has {} twice", store::quote(key))));
    out.emplace(std::move(key), std::string(piece.substr(eq + 1)));
  }
  // Text such as " , ," is not blank, so it passes the first test, yet holds no pairs.
  if (out.empty()) return base::Fail(base::Error(std::string(kMapRequired)));
  // Box ids are checked after the whole text is split, so a malformed or repeated entry is
  // reported ahead of a bad id, even one that stands earlier.
  for (const auto& [from, to] : out) {
    if (auto v = coordrole::ValidateBoxID(from); !v) {
      return base::Fail(base::Wrap(v.error(), fmt::format("--map source key {}", store::quote(from))));
    }
    if (auto v = coordrole::ValidateBoxID(to); !v) {
      return base::Fail(base::Wrap(
          v.error(), fmt::format("--map target {} (for source key {})", store::quote(to), store::quote(from))));
    }
  }
  return out;
}

namespace {

// Opens the existing database read-write through the store, runs f on it
// and closes it.
template <typename F>
auto onCoordDB(const std::string& path, F&& f) -> decltype(f(std::declval<store::sqliteStore&>())) {
  // This must come first: store::Open creates a file that is not there, so a mistyped path would
  // otherwise turn into a new database.
  TRY(assertExistingCoordDB(path));
  auto st = store::Open(path, false);
  if (!st) return base::Fail(base::Wrap(st.error(), fmt::format("open {}", path)));
  // The outcome is held in r so that the store is closed before returning, on success and failure.
  // A failed close does not change it.
  auto r = f(**st);
  (void)(*st)->Close();
  return r;
}

}  // namespace

base::Result<void> migrateSlotNoteKeysAt(const base::Context& ctx, const std::string& path,
                                         const store::SlotNoteKeyMap& mapping, bool dryRun,
                                         store::SlotNoteKeyMigrationResult& result) {
  return onCoordDB(path, [&](store::sqliteStore& st) {
    return st.MigrateSlotNoteHostKeys(ctx, mapping, dryRun, result);
  });
}

base::Result<std::int64_t> reverseSlotNoteKeysAt(const base::Context& ctx, const std::string& path, bool dryRun) {
  // No mapping is passed because each migrated row carries its former id in host_legacy: a note at
  // coord with host_legacy local goes back to local.
  return onCoordDB(path, [&](store::sqliteStore& st) { return st.ReverseSlotNoteHostKeyMigration(ctx, dryRun); });
}

bool migration058AlreadyApplied(const std::string& path) {
  // Percent-encoded: "?", "#" or "%" in the path must not change what
  // SQLite opens.
  auto conn = store::Conn::Open(readOnlyURI(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  // The probe uses a bare read-only connection because opening through the store would apply the
  // very migration it asks about. A missing file ends here and is not created.
  if (!conn) return false;
  auto row = (*conn)->QueryRow("SELECT version FROM schema_migrations WHERE version = '058'");
  (void)(*conn)->Close();
  // A failed query, for instance on a database without schema_migrations, counts the same as no
  // matching row.
  return row && !row->empty();
}

void printSlotNoteKeyMigrationResult(std::int64_t, std::int64_t discarded, const std::vector<std::string>& discardedLog,
                                     const std::vector<std::string>& registeredOverrides, std::string_view prefix) {
  for (const auto& key : registeredOverrides) {
    base::Logf(
        "{}WARNING: host_id {} is both a registered termgw host and a --map source key — --map wins, this key WILL "
        "be rewritten",
        prefix, store::quote(key));
  }
  // The line is passed as an argument, not as the format, so braces inside a note's text are
  // printed as they are.
  for (const auto& line : discardedLog) base::Logf("{}{}", prefix, line);
  base::Logf("{}discarded {} note(s)", prefix, discarded);
}

// Returns 0 for a finished run or a help request, 2 for flags that do not parse and 1 for every
// other refusal or failure.
int runMigrateSlotNoteKeys(std::span<const std::string> args, std::ostream& errOut) {
  FlagSet fs("migrate-slot-note-keys", errOut);
  std::string db, mapText, roleFile, lockFile;
  bool dryRun = false, reverse = false, force = false;
  fs.StringVar(db, "db", "", "path of the coord.db to migrate (must already exist — this subcommand never creates one)");
  fs.StringVar(mapText, "map", "",
               "legacy host_id -> target mapping, e.g. local=coord,gz=coord,gz2=coord (operator-supplied; never "
               "derived from process identity). Ignored when --reverse is set.");
  fs.BoolVar(dryRun, "dry-run", false,
             "compute and print the full plan (incl. collisions, discarded rows, unmapped keys) but write NO data "
             "rows. NOTE: opening a database that has not yet had migration 058 applied still applies that SCHEMA "
             "migration (adds the host_legacy column) as a normal, unconditional side effect of opening it — exactly "
             "as a plain `coord` startup would. --dry-run only rolls back the DATA rewrite; it does not defer schema "
             "migrations.");
  fs.BoolVar(reverse, "reverse", false,
             "restore rows carrying host_legacy back to their original host_id (undoes a prior forward run's "
             "keep-newest state). --map is ignored; --dry-run IS honored (computes the row count that would be "
             "restored but writes nothing). Rows a forward run's merge DISCARDED are NOT recoverable this way — see "
             "the store package doc's reversibility boundary; full recovery needs that run's discard log plus a "
             "backup.");
  fs.StringVar(roleFile, "role-file", "",
               "path to the HA role marker (same file/semantics as the serve process's --role-file; see "
               "coordrole.Resolve). Required unless --force: this command refuses to run on a non-primary/non-writable "
               "box.");
  fs.StringVar(lockFile, "replication-lock-file", "",
               "path to the replication-target lock sentinel (same file/semantics as the serve process's "
               "--replication-lock-file; see coordrole.Resolve).");
  fs.BoolVar(force, "force", false,
             "bypass the primary/writable check. DANGEROUS: this command opens the db READ-WRITE directly via "
             "store.Open — it does not go through the serve process's role wiring, so nothing else stops it from "
             "running on a standby. Running it there writes to a copy litestream/replication will silently discard "
             "on the next sync, while the real primary stays unmigrated — \"ops thinks it's done, primary never "
             "moved.\"");
  if (auto r = fs.Parse(args); !r) return base::Is(r.error(), ErrHelp) ? 0 : 2;
  if (db.empty()) {
    base::Log("migrate-slot-note-keys: --db is required");
    return 1;
  }
  // The guard runs before anything touches the database, so a refused box keeps its file and
  // schema as they were.
  if (auto r = assertPrimaryOrForce(roleFile, lockFile, force); !r) {
    base::Logf("migrate-slot-note-keys: {}", r.error().Text());
    return 1;
  }
  // Must be read before either run. Opening through the store applies pending migrations, so a
  // later probe would find 058 recorded and the dry-run notes below would not appear.
  const bool had058 = migration058AlreadyApplied(db);
  const auto ctx = base::Context::Background();

  // Handled before the mapping is parsed, so a reverse run accepts a missing or malformed --map.
  if (reverse) {
    auto n = reverseSlotNoteKeysAt(ctx, db, dryRun);
    if (!n) {
      base::Logf("migrate-slot-note-keys: reverse: {}", n.error().Text());
      return 1;
    }
    if (dryRun) {
      if (!had058) {
        base::Log(
            "migrate-slot-note-keys: [dry-run] NOTE: opening this database applied schema migration 058 (adds "
            "device_terminal_slot_note.host_legacy) as a normal side effect — that column add is now PERMANENT even "
            "though the reverse rewrite computed below was rolled back.");
      }
      base::Logf(
          "migrate-slot-note-keys: [dry-run — not applied] reverse would restore {} row(s) to their pre-migration "
          "host_id. Rows a prior run's merge discarded are NOT restored by this — see that run's discard log.",
          *n);
    } else {
      base::Logf(
          "migrate-slot-note-keys: reverse done. {} row(s) restored to their pre-migration host_id. Rows a prior "
          "run's merge discarded are NOT restored by this — see that run's discard log.",
          *n);
    }
    return 0;
  }

  auto mapping = parseSlotNoteKeyMap(mapText);
  if (!mapping) {
    base::Logf("migrate-slot-note-keys: {}", mapping.error().Text());
    return 1;
  }
  store::SlotNoteKeyMigrationResult res;
  auto r = migrateSlotNoteKeysAt(ctx, db, *mapping, dryRun, res);
  // res is filled in place, so the plan gathered up to the failure can still be printed. The
  // prefix marks its lines as not applied, and the cause comes last.
  if (!r) {
    base::Log(
        "migrate-slot-note-keys: FAILED — transaction rolled back, ZERO rows changed in the database. The lines "
        "below show what the (aborted) plan looked like, for diagnosis only.");
    printSlotNoteKeyMigrationResult(res.Migrated, res.Discarded, res.DiscardedLog, res.RegisteredOverrides,
                                    "[NOT applied — rolled back] ");
    base::Logf("migrate-slot-note-keys: {}", r.error().Text());
    return 1;
  }
  if (dryRun && !had058) {
    base::Log(
        "migrate-slot-note-keys: [dry-run] NOTE: opening this database applied schema migration 058 (adds "
        "device_terminal_slot_note.host_legacy) as a normal side effect — that column add is now PERMANENT even "
        "though every DATA change computed below was rolled back.");
  }
  // Migrated counts target rows, not source notes. When local and gz both hold a note for the same
  // device, viewer and slot and both map to coord, the report shows 1 discarded and 1 landed.
  printSlotNoteKeyMigrationResult(res.Migrated, res.Discarded, res.DiscardedLog, res.RegisteredOverrides,
                                  dryRun ? "[dry-run — not applied] " : "");
  if (dryRun) {
    base::Logf(
        "migrate-slot-note-keys: DRY RUN — no data written. {} target row(s) would land (see the discard count above "
        "for how many notes would be dropped by the merge).",
        res.Migrated);
  } else {
    base::Logf(
        "migrate-slot-note-keys: done. {} target row(s) landed (see the discard count above for how many notes "
        "were dropped by the merge).",
        res.Migrated);
  }
  return 0;
}

}  // namespace coordcmd
