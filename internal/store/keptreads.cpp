// Kept reads: the table watch fed by SQLite's update hook and authorizer,
// which tells a kept read whether its tables changed.
#include "internal/store/keptreads.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace store {

namespace {

constexpr std::array<std::string_view, kWatchedTables> kTables = {
    "coord_settings", "accounts", "device_status", "pair_link_policy", "cross_account_shares", "diag_requests",
    "devices"};

std::optional<Watched> watchedByName(const char* name) {
  if (name == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < kTables.size(); ++i) {
    if (kTables[i] == name) return static_cast<Watched>(i);
  }
  return std::nullopt;
}

bool inMain(const char* db) { return db != nullptr && std::strcmp(db, "main") == 0; }

void updateHook(void* arg, int, const char* db, const char* table, sqlite3_int64) {
  if (!inMain(db)) return;
  if (auto w = watchedByName(table)) static_cast<TableWatch*>(arg)->Touch(*w);
}

int authorize(void* arg, int action, const char* a, const char*, const char* db, const char*) {
  auto* watch = static_cast<TableWatch*>(arg);
  // A DROP TABLE asks for its table's DROP, then for a DELETE of it, and
  // gives up quietly on an ignored DELETE.
  const std::string dropped = std::exchange(watch->DroppingForAuthorizer(), std::string());
  switch (action) {
    case SQLITE_DELETE:
      // Ignoring the authorization of a DELETE keeps the statement but
      // turns off the truncate of a whole table, whose rows would go
      // without the update hook hearing of them.
      if (inMain(db) && watchedByName(a) && dropped != a) return SQLITE_IGNORE;
      return SQLITE_OK;
    case SQLITE_DROP_TABLE:
      if (a != nullptr) watch->DroppingForAuthorizer() = a;
      watch->TouchAll();
      return SQLITE_OK;
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_ALTER_TABLE:
      // A table renamed, dropped or made again: what was kept was read
      // from the schema before.
      watch->TouchAll();
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

}  // namespace

std::string_view watchedTable(Watched w) { return kTables[static_cast<std::size_t>(w)]; }

TableWatch::Tag TableWatch::TagOf(Watched w) const {
  std::lock_guard lock(mu_);
  return Tag{gens_[static_cast<std::size_t>(w)], all_};
}

bool TableWatch::CommitsSeen() const { return !check_ || check_(); }

bool TableWatch::Keeps(Watched w) const {
  if (!keeping_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(mu_);
  return keeps_[static_cast<std::size_t>(w)];
}

void TableWatch::SetKeeps(Watched w, bool keeps) {
  std::lock_guard lock(mu_);
  keeps_[static_cast<std::size_t>(w)] = keeps;
}

void TableWatch::Touch(Watched w) {
  std::lock_guard lock(mu_);
  auto& g = gens_[static_cast<std::size_t>(w)];
  if (g % 2 == 0) ++g;
  dirty_.store(true);
}

void TableWatch::TouchAll() {
  std::lock_guard lock(mu_);
  if (all_ % 2 == 0) ++all_;
  dirty_.store(true);
}

void TableWatch::Settle() {
  if (!dirty_.load()) return;
  std::lock_guard lock(mu_);
  for (auto& g : gens_) g += g % 2;
  all_ += all_ % 2;
  dirty_.store(false);
}

KeptReadSet& keptReads(Core& core) { return core.kept(); }

base::Result<void> installTableWatch(Conn& db, TableWatch& watch) {
  for (std::size_t i = 0; i < kTables.size(); ++i) {
    // pragma_table_list's wr: 1 for a table without rowid.
    auto row = db.QueryRow("SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = ?", kTables[i]);
    if (!row) return base::Fail(base::Wrap(row.error(), "table watch"));
    watch.SetKeeps(static_cast<Watched>(i), !row->empty() && row->Int(0) == 0);
  }
  sqlite3_update_hook(db.raw(), updateHook, &watch);
  if (sqlite3_set_authorizer(db.raw(), authorize, &watch) != SQLITE_OK) {
    return base::Fail(base::Error(fmt::format("table watch: set authorizer: {}", sqlite3_errmsg(db.raw()))));
  }
  return {};
}

}  // namespace store
