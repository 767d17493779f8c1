// The one-off rewrite of slot-note host ids: notes that earlier builds kept
// under legacy ids ("local", old box ids) move under the operator's target
// id, colliding notes merge into the newest, and every moved survivor keeps
// its previous id in host_legacy so that the reverse can put it back. Both
// runs are one immediate transaction; a dry run computes and writes in full
// and then rolls back. Only the maintenance command calls them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"

namespace store {

struct SlotNoteKeyMigrationResult {
  std::int64_t Migrated = 0;   // rows written under a target
  std::int64_t Discarded = 0;  // notes dropped by merges
  std::vector<std::string> DiscardedLog;
  std::vector<std::string> RegisteredOverrides;  // sources that are registered hosts, sorted
};

// Source host id → target host id. A source may map to itself.
using SlotNoteKeyMap = std::map<std::string, std::string>;

}  // namespace store
