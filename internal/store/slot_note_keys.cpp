// The one-off rewrite of slot-note host ids: checking the mapping, moving
// and merging the notes in one transaction, and the dry run.
#include "internal/store/maintenance.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

namespace store {
namespace {

// Rewrites the host id of stored slot notes from mapped source ids to target ids, merging rows
// that land on the same target, device, viewer and slot. The mapping is checked on its own first.
// Then one immediate transaction reads the hosts and notes, finishes its refusals, and only
// afterwards deletes and inserts group by group. The caller's result is filled along the way, so
// after an error in the body it still shows how far the run got, although the rows are rolled
// back. The reverse relies on the host_legacy value that the forward run writes into each moved
// row.
constexpr std::string_view kMigrate = "migrate slot note host keys: ";
constexpr std::string_view kReverse = "reverse slot note host key migration: ";

// Holds the update time twice: the parsed form decides which note is newest, while the raw text is
// what gets written back, so a move does not change the stored form.
struct slotNoteKeyMigrationCandidate {
  std::string hostID, deviceID, viewerAcctID;
  std::int64_t slot = 0;
  std::string note, rawUpdatedAt;
  base::Time updatedAt;
  std::optional<std::string> hostLegacy;
};

// destination, device, viewer, slot: the order groups are processed in.
using groupKey = std::tuple<std::string, std::string, std::string, std::int64_t>;

base::Error failMigrate(std::string_view what) { return base::Error(fmt::format("{}{}", kMigrate, what)); }
base::Error wrapMigrate(const base::Error& e, std::string_view what) {
  return base::Wrap(e, fmt::format("{}{}", kMigrate, what));
}

// Taking a std::set makes the ids in an error text sorted and free of duplicates, whatever order
// the rows came in.
std::string joined(const std::set<std::string>& ids, std::string_view sep) {
  return fmt::format("{}", fmt::join(ids, sep));
}

// The checks that need no database.
base::Result<void> checkSlotNoteKeyMap(const SlotNoteKeyMap& mapping) {
  if (mapping.empty()) return base::Fail(failMigrate("mapping is empty — refusing a no-op run"));
  std::set<std::string> targets;
  for (const auto& [from, to] : mapping) {
    if (from.empty() || to.empty()) {
      return base::Fail(
          failMigrate(fmt::format("mapping has an empty key or value ({} -> {})", quote(from), quote(to))));
    }
    targets.insert(to);
  }
  // Groups are written one after another, so a chain would make them interfere. With j -> k and k
  // -> m, the group for k writes j's note under k, and the later group for m would then delete by
  // k's key and hit that new row.
  std::set<std::string> chained;
  for (const auto& [from, to] : mapping) {
    if (from != to && targets.contains(from)) chained.insert(from);
  }
  if (!chained.empty()) {
    return base::Fail(failMigrate(fmt::format(
        "--map source key(s) [{}] are ALSO the target of another --map entry — a key cannot be both remapped away "
        "and be someone else's destination in the same run (self-mapping k=k is fine; run the conflicting move in "
        "a separate, later invocation instead)",
        joined(chained, ", "))));
  }
  return {};
}

// Steps 5 to 11 inside the open transaction; result gathers as it goes.
base::Result<void> migrateSlotNoteKeysTx(Exec& tx, const SlotNoteKeyMap& mapping,
                                         SlotNoteKeyMigrationResult& result) {
  auto hosts = tx.Query("SELECT host_id FROM termgw_hosts");
  if (!hosts) return base::Fail(wrapMigrate(hosts.error(), "list termgw_hosts"));
  std::set<std::string> registered, targets;
  for (auto& r : *hosts) registered.insert(r.TakeText(0));
  for (const auto& [from, to] : mapping) {
    targets.insert(to);
    // Being registered does not stop a source from moving; it is only reported. The list is filled
    // before the refusals below, so a refused run reports it too.
    if (registered.contains(from)) result.RegisteredOverrides.push_back(from);  // the map is sorted
  }
  // A self-mapping counts here as well: gw1 -> gw1 makes gw1 a target, so it is refused if gw1 is
  // registered.
  std::set<std::string> registeredTargets;
  for (const auto& t : targets) {
    if (registered.contains(t)) registeredTargets.insert(t);
  }
  if (!registeredTargets.empty()) {
    return base::Fail(failMigrate(
        fmt::format("target id(s) [{}] are already registered termgw hosts — refusing to merge legacy notes into a "
                    "real host's key space",
                    joined(registeredTargets, " "))));
  }

  auto domain = tx.Query("SELECT DISTINCT host_id FROM device_terminal_slot_note");
  if (!domain) return base::Fail(wrapMigrate(domain.error(), "enumerate host_id domain"));
  std::set<std::string> unmapped;
  for (auto& r : *domain) {
    auto id = r.TakeText(0);
    // Ids that are already targets pass without an entry of their own, which lets the same mapping
    // run again after its notes have moved.
    if (!mapping.contains(id) && !registered.contains(id) && !targets.contains(id)) unmapped.insert(std::move(id));
  }
  if (!unmapped.empty()) {
    return base::Fail(failMigrate(fmt::format(
        "unmapped host_id(s) present in device_terminal_slot_note and not covered by --map or termgw_hosts: [{}] — "
        "refusing (zero rows changed); add them to --map or register them as real termgw hosts first",
        joined(unmapped, ", "))));
  }

  // All rows are read and grouped before the first write, so the deletes and inserts below cannot
  // affect what is gathered.
  auto rows = tx.Query(
      "SELECT host_id, device_id, viewer_account_id, slot, note, updated_at, host_legacy "
      "FROM device_terminal_slot_note ORDER BY host_id, device_id, viewer_account_id, slot");
  if (!rows) return base::Fail(wrapMigrate(rows.error(), "gather candidate rows"));
  std::map<groupKey, std::vector<slotNoteKeyMigrationCandidate>> groups;
  for (auto& r : *rows) {
    slotNoteKeyMigrationCandidate c{.hostID = r.TakeText(0),
                                    .deviceID = r.TakeText(1),
                                    .viewerAcctID = r.TakeText(2),
                                    .slot = r.Int(3),
                                    .note = r.TakeText(4),
                                    .rawUpdatedAt = r.TakeText(5),
                                    .hostLegacy = r.OptText(6)};
    std::string destination;
    if (auto m = mapping.find(c.hostID); m != mapping.end()) {
      // A row already under a target joins that target's group even when unmapped. It has to
      // compete with the incoming notes, or the insert would meet it on the same key.
      destination = m->second;
    } else if (targets.contains(c.hostID)) {
      destination = c.hostID;
    } else {
      continue;  // a registered host the run leaves alone
    }
    // Only rows that take part are parsed, so an unreadable time under an untouched registered
    // host does not stop the run. A failure here comes before any delete.
    auto t = parseAnyTime(c.rawUpdatedAt);
    if (!t) {
      return base::Fail(wrapMigrate(t.error(), fmt::format("host_id={} device_id={} slot={}: unparseable updated_at {}",
                                                           c.hostID, c.deviceID, c.slot, quote(c.rawUpdatedAt))));
    }
    c.updatedAt = *t;
    // The key copies its parts because the next line moves c away.
    groupKey key{destination, c.deviceID, c.viewerAcctID, c.slot};
    groups[std::move(key)].push_back(std::move(c));
  }

  for (auto& [key, group] : groups) {
    const auto& [destination, deviceID, viewerID, slot] = key;
    // Ordering by host id settles ties and fixes the order of the discard log.
    std::stable_sort(group.begin(), group.end(), [](const auto& a, const auto& b) { return a.hostID < b.hostID; });
    std::size_t win = 0;
    for (std::size_t i = 1; i < group.size(); ++i) {
      // The strict comparison leaves a tie with the earlier entry: for gz and local at the same
      // instant, gz is at index 0 and stays the winner.
      if (group[i].updatedAt > group[win].updatedAt) win = i;
    }
    const auto& winner = group[win];
    // A lone row already under its target needs no write and is not counted, so repeating a
    // finished run gives zero counts.
    if (group.size() == 1 && winner.hostID == destination) continue;
    // A winner that moves records the id it leaves, replacing any older host_legacy. One already
    // under the target keeps its value: local -> coord stores "local", while a coord row holding
    // "earlier" still holds "earlier".
    const std::optional<std::string> legacy =
        winner.hostID == destination ? winner.hostLegacy : std::optional<std::string>(winner.hostID);
    // The winner's old row is deleted too, since it is inserted again below. Deleting the whole
    // group first also clears the destination key for that insert.
    for (const auto& c : group) {
      auto d = tx.Exec(
          "DELETE FROM device_terminal_slot_note WHERE host_id = ? AND device_id = ? AND viewer_account_id = ? "
          "AND slot = ?",
          c.hostID, c.deviceID, c.viewerAcctID, c.slot);
      if (!d) {
        return base::Fail(wrapMigrate(
            d.error(), fmt::format("delete {}/{}/{}/{}", c.hostID, c.deviceID, c.viewerAcctID, c.slot)));
      }
    }
    auto ins = tx.Exec(
        "INSERT INTO device_terminal_slot_note (host_id, device_id, viewer_account_id, slot, note, updated_at, "
        "host_legacy) VALUES (?, ?, ?, ?, ?, ?, ?)",
        destination, winner.deviceID, winner.viewerAcctID, winner.slot, winner.note, winner.rawUpdatedAt, legacy);
    if (!ins) {
      return base::Fail(wrapMigrate(ins.error(), fmt::format("insert merged row for device_id={} viewer_account_id={} "
                                                             "slot={} -> {}",
                                                             deviceID, viewerID, slot, destination)));
    }
    // Counted only once the insert has succeeded, so a failing group adds nothing. A target row
    // that wins a merge counts as well, because it is rewritten.
    ++result.Migrated;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i == win) continue;
      const auto& c = group[i];
      ++result.Discarded;
      result.DiscardedLog.push_back(fmt::format(
          "discarded host_id={} device_id={} viewer_account_id={} slot={} updated_at={} note={} (kept host_id={} "
          "updated_at={})",
          c.hostID, c.deviceID, c.viewerAcctID, c.slot, c.rawUpdatedAt, quote(c.note), winner.hostID,
          winner.rawUpdatedAt));
    }
  }
  return {};
}

// Runs body between BEGIN IMMEDIATE and COMMIT (ROLLBACK on an error or a
// dry run), with the run's own error texts.
template <typename F>
base::Result<void> inImmediateTx(Exec& db, std::string_view prefix, bool dryRun, F&& body, bool& commitFailed) {
  // IMMEDIATE takes SQLite's write lock at the start, so no other connection can change hosts or
  // notes between the checks and the writes.
  if (auto b = db.Exec("BEGIN IMMEDIATE"); !b) {
    return base::Fail(base::Wrap(b.error(), fmt::format("{}begin tx", prefix)));
  }
  auto r = body();
  // A dry run takes the same exit as an error but returns the body's success, so its counts come
  // from writes that really ran. The ROLLBACK outcome is dropped to keep r as the answer.
  if (!r || dryRun) {
    (void)db.Exec("ROLLBACK");
    return r;
  }
  if (auto c = db.Exec("COMMIT"); !c) {
    // A failed COMMIT may leave the transaction open or already ended, so the rollback is sent
    // only if one is still active.
    if (db.InTransaction()) (void)db.Exec("ROLLBACK");
    commitFailed = true;
    return base::Fail(base::Wrap(c.error(), fmt::format("{}commit", prefix)));
  }
  return {};
}

}  // namespace

base::Result<void> MaintenanceOps::MigrateSlotNoteHostKeys(const base::Context& ctx, const SlotNoteKeyMap& mapping,
                                                           bool dryRun, SlotNoteKeyMigrationResult& result) {
  result = {};
  TRY(checkSlotNoteKeyMap(mapping));
  bool commitFailed = false;
  auto r = core().withConn(ctx, [&](Exec& db) {
    return inImmediateTx(
        db, kMigrate, dryRun, [&] { return migrateSlotNoteKeysTx(db, mapping, result); }, commitFailed);
  });
  // After a failed commit the result describes a complete run of which nothing was kept, so it is
  // emptied. Errors from the body leave their partial counts in place.
  if (commitFailed) result = {};
  return r;
}

base::Result<std::int64_t> MaintenanceOps::ReverseSlotNoteHostKeyMigration(const base::Context& ctx, bool dryRun) {
  std::int64_t restored = 0;
  bool commitFailed = false;
  auto r = core().withConn(ctx, [&](Exec& db) {
    return inImmediateTx(
        db, kReverse, dryRun,
        [&]() -> base::Result<void> {
          // SQL evaluates both right-hand sides against the old row, so host_id receives the
          // previous id even though host_legacy is cleared in the same statement. Notes dropped by
          // a merge have no row left and do not come back.
          auto up = db.Exec(
              "UPDATE device_terminal_slot_note SET host_id = host_legacy, host_legacy = NULL "
              "WHERE host_legacy IS NOT NULL");
          // The last two characters, the ": " separator, are cut off because Wrap puts its own
          // before the cause.
          if (!up) return base::Fail(base::Wrap(up.error(), std::string(kReverse.substr(0, kReverse.size() - 2))));
          restored = up->RowsAffected;
          return {};
        },
        commitFailed);
  });
  if (!r) return base::Fail(r.error());
  return restored;
}

}  // namespace store
