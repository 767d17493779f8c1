// Helpers shared by the store's tests: temporary directories holding real
// database files, and direct SQL on an opened store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include <unistd.h>

#include "internal/store/frame.h"
#include "internal/store/listings.h"
#include "internal/store/migrations.h"
#include "internal/store/store.h"

namespace store::testing {

// Removed by the process that made it only: a death test's child that
// exits through the static destructors must not take the shared migrated
// template away from the tests that follow.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("coord-store-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    if (::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
  pid_t owner_ = ::getpid();
};

// Runs SQL on the store's connection, failing the test on error.
inline Rows Sql(sqliteStore& s, const std::string& sql) {
  auto r = s.coreForTest().withConn(base::Context::Background(), [&](Exec& db) { return db.Query(sql); });
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().Text());
  return r ? *r : Rows{};
}
inline void Script(sqliteStore& s, const std::string& sql) {
  auto r = s.coreForTest().withConn(base::Context::Background(), [&](Exec& db) { return db.ExecScript(sql); });
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Text();
}

// Every account listing is read afresh from now on, as after a commit from
// outside the writer. The listings are moved in a use of the writer, as
// the core moves them: a stamp batch has the listing cache's batch state
// from its first statement until its use ends, and a move in between
// would keep rows read before the batch's COMMIT as current after it.
// Fails, moving nothing, when ctx ends before the writer is free.
inline base::Result<void> DropListings(sqliteStore& s, const base::Context& ctx = base::Context::Background()) {
  return s.coreForTest().withConn(ctx, [&](Exec&) -> base::Result<void> {
    s.coreForTest().listings().TouchAll();  // the use's end settles it
    return {};
  });
}

// Migrates a new file at path with only the listed migrations up to and
// including `last`, runs `sql` on it, and closes it.
inline void MigrateUpTo(const std::string& path, std::string_view last, const std::string& sql = "") {
  auto h = openReadWriteHandle(addConnectionParams(path));
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  auto list = migrationList();
  std::size_t n = 0;
  while (n < list.size() && list[n].version <= last) ++n;
  auto r = applyMigrationsUsing(base::Context::Background(), **h, embeddedMigrations(), list.first(n),
                                noTxMigrations());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  if (!sql.empty()) {
    auto e = (*h)->With(base::Context::Background(), [&](Exec& db) { return db.ExecScript(sql); });
    ASSERT_TRUE(e.has_value()) << e.error().Text();
  }
  ASSERT_TRUE((*h)->Close().has_value());
}

}  // namespace store::testing
