// Commits made durable in groups: a writer's user returns only after a
// flush of the log that covers its commits, the writer is free while the
// flush runs, and one flush covers the commits made during another.
#include "internal/store/walsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/testcontext.h"
#include "internal/store/durable.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::TempDir;

using base::testing::bg;

base::Result<sqlite3*> rawOf(sqliteStore& s) {
  return s.coreForTest().withConn(bg, [](Exec& c) -> base::Result<sqlite3*> { return c.raw(); });
}

std::shared_ptr<WalSync> syncOf(sqliteStore& s) {
  auto db = rawOf(s);
  return db ? WalSync::For(*db) : nullptr;
}

base::Result<void> insert(sqliteStore& s, const std::string& key) {
  return s.coreForTest().withConn(bg, [&](Exec& db) -> base::Result<void> {
    TRY(db.Exec("INSERT INTO coord_settings (key, value, updated_at) VALUES (?, 'v', 't')", key));
    return {};
  });
}

// A rescue of a failed flush that fails too.
base::Result<void> failedCheckpoint(bool) { return base::Fail(std::string("checkpoint refused")); }

// A flush that waits until the test lets it end.
struct heldFlush {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool open = false;
  base::Result<void> operator()() {
    std::unique_lock lk(mu);
    ++started;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    return {};
  }
  void waitStarted(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WalSync, WritesWaitForTheFlushThatCoversThemWithTheWriterFree) {
  TempDir dir;
  auto s = testing::OpenMigratedCopy(dir);
  ASSERT_TRUE(s);
  auto sync = syncOf(*s);
  ASSERT_TRUE(sync) << "a primary on a file commits in groups";
  auto mode = s->coreForTest().withConn(bg, [](Exec& db) { return db.QueryRow("PRAGMA synchronous"); });
  ASSERT_TRUE(mode && !mode->empty());
  EXPECT_EQ(mode->Int(0), 1);  // NORMAL: the flush is ours

  heldFlush held;
  sync->SetFlushForTest([&] { return held(); });
  const auto flushesBefore = sync->FlushesForTest();

  // The first write commits and waits in its flush.
  auto first = std::async(std::launch::async, [&] { return insert(*s, "wal.first"); });
  held.waitStarted(1);
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Meanwhile the writer serves two more, whose commits the running flush
  // does not cover: they wait too.
  const auto commitsBefore = sync->Commits();
  auto second = std::async(std::launch::async, [&] { return insert(*s, "wal.second"); });
  auto third = std::async(std::launch::async, [&] { return insert(*s, "wal.third"); });
  for (int i = 0; i < 500 && sync->Commits() < commitsBefore + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sync->Commits(), commitsBefore + 2) << "the writer is free while a flush runs";
  // Committed and visible before they are flushed, but not yet answered.
  auto seen = s->coreForTest().withRead(
      bg, [](Exec& db) { return db.QueryRow("SELECT COUNT(*) FROM coord_settings WHERE key LIKE 'wal.%'"); });
  ASSERT_TRUE(seen && !seen->empty());
  EXPECT_EQ(seen->Int(0), 3);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  held.release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(third.get());
  // The first flush, and one more for both later commits.
  EXPECT_EQ(sync->FlushesForTest() - flushesBefore, 2u);
}

TEST(WalSync, AFailedFlushFailsTheCommitsItCoveredOnly) {
  TempDir dir;
  auto s = testing::OpenMigratedCopy(dir);
  ASSERT_TRUE(s);
  auto sync = syncOf(*s);
  ASSERT_TRUE(sync);
  ASSERT_TRUE(insert(*s, "wal.before"));
  const auto covered = sync->Commits();
  ASSERT_TRUE(sync->AwaitDurable(covered));

  sync->SetFlushForTest([] { return base::Result<void>(base::Fail(std::string("disk gone"))); });
  sync->SetRescue({});  // nothing makes up for the failed flush
  // Committed on the connection itself, outside a writer's use, so that
  // nothing waits for its flush here (a writer's use would stop the process).
  auto db = rawOf(*s);
  ASSERT_TRUE(db);
  ASSERT_EQ(sqlite3_exec(*db, "INSERT INTO coord_settings (key, value, updated_at) VALUES ('wal.lost', 'v', 't')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const auto lost = sync->Commits();
  auto failed = sync->AwaitDurable(lost);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("disk gone"), std::string::npos);
  EXPECT_TRUE(sync->AwaitDurable(covered)) << "flushed before the failure";

  sync->SetFlushForTest({});  // the real flush again
  ASSERT_TRUE(insert(*s, "wal.after"));
  EXPECT_TRUE(sync->AwaitDurable(sync->Commits()));
  EXPECT_FALSE(sync->AwaitDurable(lost)) << "a later flush does not make up for a failed one";
}

TEST(WalSyncDeathTest, AWriteWhoseCommitCannotBeFlushedStopsTheProcessUnanswered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto s = testing::OpenMigratedCopy(dir);
  ASSERT_TRUE(s);
  auto sync = syncOf(*s);
  ASSERT_TRUE(sync);
  sync->SetFlushForTest([] { return base::Result<void>(base::Fail(std::string("disk gone"))); });
  sync->SetRescue(failedCheckpoint);
  EXPECT_EXIT(
      {
        auto written = insert(*s, "wal.lost");
        std::fprintf(stderr, "answered %d\n", written.has_value() ? 1 : 0);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1),
      "store: flush write-ahead log: .*disk gone; checkpointing its commits into the database failed: checkpoint "
      "refused \u2014 coord is stopping");
}

// A flush that fails is made up for by a checkpoint into the database
// file: the write is answered, as it is on disk there, and the store then
// refuses writes while its reads go on.
TEST(WalSync, AFailedFlushIsMadeUpForByACheckpointAndWritesStop) {
  TempDir dir;
  auto s = testing::OpenMigratedCopy(dir);
  ASSERT_TRUE(s);
  auto sync = syncOf(*s);
  ASSERT_TRUE(sync);
  sync->SetFlushForTest([] { return base::Result<void>(base::Fail(std::string("disk gone"))); });
  ASSERT_TRUE(insert(*s, "wal.rescued"));
  EXPECT_EQ(std::filesystem::file_size(dir.File("coord.db-wal")), 0u) << "every frame checkpointed";
  {
    auto file = Conn::Open(immutableURI(dir.File("coord.db")), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    ASSERT_TRUE(file.has_value()) << file.error().Text();
    auto row = (*file)->QueryRow("SELECT value FROM coord_settings WHERE key = 'wal.rescued'");
    ASSERT_TRUE(row.has_value()) << row.error().Text();
    EXPECT_EQ(row->empty() ? "" : row->Text(0), "v") << "in the database file itself";
  }
  auto refused = insert(*s, "wal.after");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("readonly"), std::string::npos) << refused.error().Text();
  auto read = s->GetSetting(bg, "wal.rescued");
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->value_or(""), "v");
}

// Where the log went decides: a renamed data directory keeps it at its
// place; a log deleted, moved away or replaced is gone, and its commits
// are handed to the checkpoint before the flush fails.
TEST(WalSync, ALogGoneFromItsPlaceIsToldFromAMovedDirectory) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> change, undo;
    std::string fails;  // "" when the flush succeeds
  };
  for (const auto& c : std::vector<Case>{
           {"directory renamed", [](const TempDir& d) { std::filesystem::rename(d.File("data"), d.File("moved")); },
            [](const TempDir& d) { std::filesystem::rename(d.File("moved"), d.File("data")); }, ""},
           {"log deleted", [](const TempDir& d) { std::filesystem::remove(d.File("data/coord.db-wal")); }, {},
            "was deleted while coord had it open"},
           {"log moved away",
            [](const TempDir& d) { std::filesystem::rename(d.File("data/coord.db-wal"), d.File("data/kept")); }, {},
            "was moved away or replaced while coord had it open"},
           {"log replaced",
            [](const TempDir& d) {
              std::ofstream(d.File("data/new")) << "x";
              std::filesystem::rename(d.File("data/new"), d.File("data/coord.db-wal"));
            },
            {}, "was deleted while coord had it open"},  // the file replaced has no name left
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.File("data"));
    auto s = testing::OpenMigratedCopy(dir, "data/coord.db");
    ASSERT_TRUE(s);
    auto sync = syncOf(*s);
    ASSERT_TRUE(sync);
    std::optional<bool> handedOver;
    sync->SetRescue([&](bool gone) {
      handedOver = gone;
      return base::Result<void>();
    });
    // Committed on the connection itself, outside a writer's use, so that
    // nothing waits for its flush but the call below.
    auto db = rawOf(*s);
    ASSERT_TRUE(db);
    ASSERT_EQ(sqlite3_exec(*db, "INSERT INTO coord_settings (key, value, updated_at) VALUES ('wal.x', 'v', 't')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    c.change(dir);
    auto flushed = sync->AwaitDurable(sync->Commits());
    if (c.undo) c.undo(dir);
    if (c.fails.empty()) {
      EXPECT_TRUE(flushed) << flushed.error().Text();
      EXPECT_FALSE(handedOver);
    } else {
      ASSERT_FALSE(flushed);
      EXPECT_NE(flushed.error().Text().find(c.fails), std::string::npos) << flushed.error().Text();
      EXPECT_EQ(handedOver, std::optional<bool>(true));
    }
  }
}

// A request's writes under a DurableAtEnd: each returns once committed,
// without a flush, and the scope's end waits for one flush that covers them
// all; a write on another thread meanwhile waits for its own.
TEST(WalSync, WritesUnderADurableAtEndWaitOnceAtTheScopesEnd) {
  TempDir dir;
  auto s = testing::OpenMigratedCopy(dir);
  ASSERT_TRUE(s);
  auto sync = syncOf(*s);
  ASSERT_TRUE(sync);
  heldFlush held;
  sync->SetFlushForTest([&] { return held(); });
  const auto flushesBefore = sync->FlushesForTest();

  std::mutex mu;
  std::condition_variable cv;
  bool written = false, checked = false;
  std::uint64_t lastCommit = 0;
  auto request = std::async(std::launch::async, [&] {
    DurableAtEnd durable;
    auto a = insert(*s, "wal.a");
    auto b = insert(*s, "wal.b");
    std::unique_lock lk(mu);
    written = a && b;
    lastCommit = sync->Commits();
    cv.notify_all();
    cv.wait(lk, [&] { return checked; });  // the scope ends once the test has looked
    return written;
  });
  {
    std::unique_lock lk(mu);
    bool done = cv.wait_for(lk, std::chrono::seconds(30), [&] { return written; });
    if (!done) held.release();  // a write waited for a flush: let everything finish
    {
      std::lock_guard hl(held.mu);
      EXPECT_EQ(held.started, 0) << "no flush before the scope's end";
    }
    checked = true;
    cv.notify_all();
    ASSERT_TRUE(done) << "a write under the scope waited for a flush";
  }
  // The scope's end flushes once for both, and the request waits for it.
  held.waitStarted(1);
  EXPECT_EQ(request.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Another thread's write is not under the scope: it waits for a flush
  // begun after its commit.
  auto other = std::async(std::launch::async, [&] { return insert(*s, "wal.other"); });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  held.release();
  EXPECT_TRUE(request.get());
  EXPECT_TRUE(other.get());
  EXPECT_TRUE(sync->AwaitDurable(lastCommit));
  EXPECT_EQ(sync->FlushesForTest() - flushesBefore, 2u);
}

TEST(WalSyncDeathTest, AFailedFlushAtADurableAtEndsEndStopsTheProcessUnanswered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto s = testing::OpenMigratedCopy(dir);
  ASSERT_TRUE(s);
  auto sync = syncOf(*s);
  ASSERT_TRUE(sync);
  sync->SetFlushForTest([] { return base::Result<void>(base::Fail(std::string("disk gone"))); });
  sync->SetRescue(failedCheckpoint);
  EXPECT_EXIT(
      {
        {
          DurableAtEnd durable;
          if (!insert(*s, "wal.lost")) std::exit(2);
        }
        std::fprintf(stderr, "answered\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(1),
      "store: flush write-ahead log: .*disk gone; checkpointing its commits into the database failed: checkpoint "
      "refused \u2014 coord is stopping");
}

// A write from a thread-local's destructor, made after the thread's own
// record of writer uses is gone (as a store closed by a static at exit).
struct writeAtThreadExit {
  sqliteStore* s = nullptr;
  ~writeAtThreadExit() {
    if (s) *result = insert(*s, "wal.at-exit");
  }
  base::Result<void>* result = nullptr;
};

TEST(WalSync, AWriteAfterTheThreadsUsesAreGoneStillWaitsForItsFlush) {
  TempDir dir;
  auto s = testing::OpenMigratedCopy(dir);
  ASSERT_TRUE(s);
  base::Result<void> atExit = base::Fail(std::string("not run"));
  std::thread([&] {
    thread_local writeAtThreadExit late;  // constructed before the uses' record, so destroyed after it
    ASSERT_TRUE(insert(*s, "wal.during"));
    late.s = &*s;
    late.result = &atExit;
  }).join();
  EXPECT_TRUE(atExit) << atExit.error().Text();
  auto sync = syncOf(*s);
  ASSERT_TRUE(sync);
  EXPECT_TRUE(sync->AwaitDurable(sync->Commits()));
}

TEST(WalSync, OnlyAPrimaryOnAFileCommitsInGroups) {
  auto mem = Open(":memory:", false);
  ASSERT_TRUE(mem.has_value()) << mem.error().Text();
  EXPECT_FALSE(syncOf(**mem));
  TempDir dir;
  auto s = testing::OpenMigratedCopy(dir);
  ASSERT_TRUE(s);
  auto db = s->coreForTest().withConn(bg, [](Exec& c) -> base::Result<sqlite3*> { return c.raw(); });
  ASSERT_TRUE(db);
  ASSERT_TRUE(s->Close());
  EXPECT_FALSE(WalSync::For(*db)) << "forgotten when its connection closes";
}

}  // namespace
}  // namespace store
