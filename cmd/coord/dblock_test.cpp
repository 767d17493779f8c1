#include "cmd/coord/dblock.h"

#include <sqlite3.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/store/sqlite.h"
#include "internal/store/testutil.h"

namespace coordcmd {
namespace {

namespace fs = std::filesystem;

// A database file with one table, written through SQLite.
void makeDB(const std::string& path) {
  auto db = store::Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  ASSERT_TRUE((*db)->ExecScript("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER);").has_value());
  (void)(*db)->Close();
}

// Every name of one file meets the one lock: the holder is this very
// process, which the refusal does not name.
TEST(DBLock, EveryNameOfTheFileMeetsTheOneLock) {
  store::testing::TempDir dir;
  fs::create_directories(dir.File("data"));
  fs::create_directories(dir.File("elsewhere"));
  const std::string db = dir.File("data/coord.db");
  ASSERT_NO_FATAL_FAILURE(makeDB(db));
  fs::create_hard_link(db, dir.File("elsewhere/hard.db"));
  fs::create_symlink(db, dir.File("elsewhere/file-link.db"));
  fs::create_directory_symlink(dir.File("data"), dir.File("dir-link"));

  auto first = dbLock::Take(db);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->path(), db);
  for (const std::string& name : {db, dir.File("elsewhere/../data/coord.db"), dir.File("elsewhere/hard.db"),
                                  dir.File("elsewhere/file-link.db"), dir.File("dir-link/coord.db")}) {
    auto second = dbLock::Take(name);
    ASSERT_FALSE(second.has_value()) << name;
    EXPECT_EQ(second.error().Text(), "lock " + name + ": held by another process");
  }
  EXPECT_FALSE(fs::exists(db + ".lock")) << "the lock needs no file of its own";
  *first = dbLock();
  EXPECT_TRUE(dbLock::Take(dir.File("elsewhere/hard.db")).has_value()) << "released with its holder";

  auto missing = dbLock::Take(dir.File("data/none.db"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "lock " + dir.File("data/none.db") + ": no such file or directory");
}

// SQLite locks the same file with POSIX record locks: its connections in
// this process write beside the lock, and opening and closing them (which
// drops every POSIX lock the process has on the file) leaves the lock
// held.
TEST(DBLock, SQLiteWritesBesideTheLockAndItsCloseLeavesItHeld) {
  store::testing::TempDir dir;
  const std::string db = dir.File("coord.db");
  ASSERT_NO_FATAL_FAILURE(makeDB(db));
  auto held = dbLock::Take(db);
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  for (int round = 0; round < 2; ++round) {
    auto c = store::Conn::Open(db, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto w = (*c)->ExecScript("BEGIN EXCLUSIVE; INSERT INTO t VALUES (1); COMMIT;");
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    (void)(*c)->Close();
    EXPECT_FALSE(dbLock::Take(db).has_value()) << "round " << round;
  }
}

// Recheck tells whether the name still leads to the locked file.
TEST(DBLock, RecheckFindsTheFileRemovedOrReplacedAtItsName) {
  struct Case {
    std::string name;
    std::function<void(const std::string& db)> change;
    dbLock::State want;
  };
  const std::vector<Case> cases{
      {"unchanged", [](const std::string&) {}, dbLock::State::Held},
      {"removed", [](const std::string& db) { fs::remove(db); }, dbLock::State::Lost},
      {"replaced by a rename",
       [](const std::string& db) {
         fs::copy_file(db, db + ".new");
         fs::rename(db + ".new", db);
       },
       dbLock::State::Lost},
      {"moved and a copy put at the name",
       [](const std::string& db) {
         fs::rename(db, db + ".old");
         fs::copy_file(db + ".old", db);
       },
       dbLock::State::Lost},
      {"written in place", [](const std::string& db) { std::ofstream(db, std::ios::app) << "x"; },
       dbLock::State::Held},
  };
  for (const auto& c : cases) {
    store::testing::TempDir dir;
    const std::string db = dir.File("coord.db");
    ASSERT_NO_FATAL_FAILURE(makeDB(db));
    auto held = dbLock::Take(db);
    ASSERT_TRUE(held.has_value()) << held.error().Text();
    c.change(db);
    EXPECT_EQ(held->Recheck(), c.want) << c.name;
  }
}

// The directory moved away with the database in it, and back: the lock
// goes with it and stays held.
TEST(DBLock, RecheckFollowsTheDirectoryWhenItMoves) {
  store::testing::TempDir dir;
  fs::create_directories(dir.File("data"));
  ASSERT_NO_FATAL_FAILURE(makeDB(dir.File("data/coord.db")));
  auto held = dbLock::Take(dir.File("data/coord.db"));
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  fs::rename(dir.File("data"), dir.File("moved"));
  EXPECT_EQ(held->Recheck(), dbLock::State::Held);
  EXPECT_FALSE(dbLock::Take(dir.File("moved/coord.db")).has_value()) << "the lock moved with its directory";
  fs::rename(dir.File("moved"), dir.File("data"));
  EXPECT_EQ(held->Recheck(), dbLock::State::Held);
}

}  // namespace
}  // namespace coordcmd
