// The migrate-slot-note-keys maintenance command: the guards (writable
// primary unless forced, an existing database, a valid mapping), the
// forward, reverse and dry runs of the store's slot-note host-key
// migration, and the printed report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/slot_note_keys.h"

namespace coordcmd {

// Passes when forced (after a warning line) or when the role files say
// this box is the writable primary.
base::Result<void> assertPrimaryOrForce(std::string_view roleFile, std::string_view replicationLockFile, bool force);
// "local=coord,gz=coord": comma-separated KEY=VALUE pairs, both sides box
// ids, no source twice.
base::Result<store::SlotNoteKeyMap> parseSlotNoteKeyMap(std::string_view text);
// The runs on the database at path, opened read-write through the store
// (pending migrations applied) and closed after. result holds the plan
// gathered also when the run fails.
base::Result<void> migrateSlotNoteKeysAt(const base::Context& ctx, const std::string& path,
                                         const store::SlotNoteKeyMap& mapping, bool dryRun,
                                         store::SlotNoteKeyMigrationResult& result);
base::Result<std::int64_t> reverseSlotNoteKeysAt(const base::Context& ctx, const std::string& path, bool dryRun);
// Whether the file already records migration 058; any failure is false.
bool migration058AlreadyApplied(const std::string& path);
// The overrides, the discard lines and the discard count, one log line
// each, every line starting with prefix.
void printSlotNoteKeyMigrationResult(std::int64_t migrated, std::int64_t discarded,
                                     const std::vector<std::string>& discardedLog,
                                     const std::vector<std::string>& registeredOverrides, std::string_view prefix);

}  // namespace coordcmd
