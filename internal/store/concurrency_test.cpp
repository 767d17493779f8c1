// Many threads on one store: reads, writes and transactions on the primary,
// reads while the standby's handle is reopened underneath them. Run under
// the sanitizers, this is where a data race or a lost write would show.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/testcontext.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;

// Eight threads mix four kinds of work on one store. Each kind leaves a known number of rows, so a
// lost write or a half-kept transaction shows in the final counts.
TEST(Concurrency, PrimaryReadsWritesAndTransactions) {
  TempDir dir;
  auto opened = Open(dir.File("coord.db"), false);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto s = *opened;
  // The device rows written below belong to account 'a'. The hammer table exists only for this
  // test, and its n column records which kind of work wrote the row.
  Script(*s,
         "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'a@x', 'h', 't');"
         "CREATE TABLE hammer (id TEXT PRIMARY KEY, n INTEGER NOT NULL)");
  constexpr int kThreads = 8, kRounds = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which holds because all threads are joined before those variables go
    // away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Unique per thread and round, so the only key clash is the one provoked on purpose.
        const std::string id = fmt::format("t{}-{}", t, i);
        bool ok = true;
        switch (i % 4) {
          case 0: {  // a plain write
            ok = s->coreForTest()
                     .withConn(bg, [&](Exec& db) { return db.Exec("INSERT INTO hammer VALUES (?, 1)", id); })
                     .has_value();
            break;
          }
          case 1: {  // a transaction of two writes that commits
            ok = s->coreForTest()
                     .withTx(bg,
                             [&](Exec& tx) -> base::Result<void> {
                               TRY(tx.Exec("INSERT INTO hammer VALUES (?, 2)", id));
                               // The id, key and address all derive from the thread and round, so
                               // no two devices share any of them.
                               TRY(tx.Exec(
                                   "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, "
                                   "created_at) VALUES (?, 'a', 'h', 'linux', ?, ?, ?)",
                                   id, "k-" + id, fmt::format("10.{}.{}.1", t, i), rfc3339Sec(base::Time::Now())));
                               return {};
                             })
                     .has_value();
            break;
          }
          case 2: {  // a transaction that fails half-way and leaves nothing
            // The first insert succeeds and the second repeats its key, so the transaction must
            // fail and take the first row with it.
            auto r = s->coreForTest().withTx(bg, [&](Exec& tx) -> base::Result<void> {
              TRY(tx.Exec("INSERT INTO hammer VALUES (?, 3)", id));
              TRY(tx.Exec("INSERT INTO hammer VALUES (?, 3)", id));  // duplicate key
              return {};
            });
            // Only a uniqueness error counts as the expected outcome; any other failure is
            // recorded.
            ok = !r.has_value() && isUniqueViolation(r.error());
            break;
          }
          default: {  // reads
            auto n = s->CountDevices(bg);
            auto keys = s->CountAuthKeys(bg, "active");
            auto marker = s->BackfillMarkerApplied(bg, "nothing");
            ok = n.has_value() && keys.has_value() && marker.has_value() && !*marker;
          }
        }
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Sixty rounds give each thread 15 of each kind, so eight threads make 120.
  const int perKind = kThreads * kRounds / 4;
  EXPECT_EQ(Sql(*s, "SELECT COUNT(*) FROM hammer WHERE n = 1").at(0).Int(0), perKind);
  EXPECT_EQ(Sql(*s, "SELECT COUNT(*) FROM hammer WHERE n = 2").at(0).Int(0), perKind);
  // A row with 3 would mean that a failed transaction left its first insert behind.
  EXPECT_EQ(Sql(*s, "SELECT COUNT(*) FROM hammer WHERE n = 3").at(0).Int(0), 0);
  EXPECT_EQ(s->CountDevices(bg).value_or(-1), perKind);
}

// Six readers keep querying while another thread reopens the standby 40 times; no read may fail or
// see a wrong count.
TEST(Concurrency, StandbyReadsWhileReopening) {
  TempDir dir;
  const std::string path = dir.File("coord.db");
  {
    auto rw = Open(path, false);
    ASSERT_TRUE(rw.has_value()) << rw.error().Text();
    // The checkpoint moves the write-ahead log into the database file and truncates the log, so
    // the rows are in the main file before the standby opens it.
    Script(**rw,
           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'a@x', 'h', 't');"
           "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
           "('d1', 'a', 'h', 'linux', 'k1', '10.0.0.1', 't'), ('d2', 'a', 'h', 'linux', 'k2', '10.0.0.2', 't');"
           "PRAGMA wal_checkpoint(TRUNCATE);");
  }
  auto opened = Open(path, true);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto s = *opened;
  // Reopens come about 2 ms apart, so with 5 ms of grace several replaced handles can be waiting
  // at once.
  s->coreForTest().setReopenCloseGraceForTest(std::chrono::milliseconds(5));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, failures{0}, reopens{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto n = s->CountDevices(bg);
        // Covers the transaction path as well as the plain read, since both must survive a handle
        // being replaced.
        auto tx = s->coreForTest().withTx(bg, [](Exec& db) -> base::Result<std::int64_t> {
          TRY_ASSIGN(row, db.QueryRow("SELECT COUNT(*) FROM schema_migrations"));
          return row.Int(0);
        });
        if (!n || *n != 2 || !tx || *tx != 87) failures.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  std::thread reopener([&] {
    for (int i = 0; i < 40; ++i) {
      if (s->Reopen(bg)) {
        reopens.fetch_add(1);
      } else {
        failures.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The reopener is joined before the stop flag is set, which keeps the readers busy through all
  // 40 reopens.
  reopener.join();
  stop.store(true);
  for (auto& th : readers) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(reopens.load(), 40);
  // Without this, the test could pass with no read having run.
  EXPECT_GT(reads.load(), 0);
  // Close while replaced handles may still be waiting out their grace.
  ASSERT_TRUE(s->Reopen(bg).has_value());
  EXPECT_TRUE(s->Close().has_value());
}

}  // namespace
}  // namespace store
