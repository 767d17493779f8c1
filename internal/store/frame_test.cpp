/*
 * Checks how a SQLite store is opened and how work runs on it: connection strings, migration, file
 * modes, read-only copies, transactions, reader connections, error classification and the
 * reporting of failed writes. Tests open a store on a file in a temporary directory or in memory,
 * then reach its connections through coreForTest with withConn, withTx or withRead. Several
 * read-only tests first create the file with a writable Open, and that store must be gone before
 * the read-only open, which refuses a file a writer holds. Many checks compare error and log texts
 * word for word, so rewording a message in the store means changing it here too.
 */
#include "internal/store/frame.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/testcontext.h"
#include "internal/base/testlog.h"
#include "internal/base/log.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"
#include "internal/store/writerlock.h"

namespace store {
namespace {

using testing::OpenMigratedCopy;
using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;

TEST(ConnectionParams, AddedInOrderUnlessPresent) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"/db/coord.db",
            "/db/coord.db?_txlock=immediate&_pragma=foreign_keys(1)&_pragma=busy_timeout(5000)"},
           {"/db/coord.db?cache=shared",
            "/db/coord.db?cache=shared&_txlock=immediate&_pragma=foreign_keys(1)&_pragma=busy_timeout(5000)"},
           {"/db/coord.db?_txlock=deferred", "/db/coord.db?_txlock=deferred&_pragma=foreign_keys(1)&_pragma=busy_timeout(5000)"},
           {"/db/coord.db?_pragma=busy_timeout(100)",
            "/db/coord.db?_pragma=busy_timeout(100)&_txlock=immediate&_pragma=foreign_keys(1)"},
           {"", ""},
           {"?_txlock=immediate", "?_txlock=immediate"},
       }) {
    EXPECT_EQ(addConnectionParams(c.in), c.want) << c.in;
  }
}

TEST(ConnectionParams, ParsedIntoPragmasAndBegin) {
  auto p = parseDSN("/db/c.db?_txlock=immediate&_pragma=foreign_keys(1)&_pragma=busy_timeout(5000)");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->filename, "/db/c.db");
  // The string holds nothing but _txlock and _pragma, which parseDSN takes out for itself, so the
  // plain path is left and SQLite need not read it as a URI.
  EXPECT_FALSE(p->uri);
  EXPECT_EQ(p->beginSQL, "BEGIN IMMEDIATE");
  ASSERT_EQ(p->pragmas.size(), 2u);
  EXPECT_EQ(p->pragmas[0], (std::pair<std::string, std::string>{"foreign_keys", "1"}));
  EXPECT_EQ(p->pragmas[1], (std::pair<std::string, std::string>{"busy_timeout", "5000"}));

  auto u = parseDSN("/db/a b.db?cache=shared&_txlock=exclusive");
  ASSERT_TRUE(u.has_value());
  // Here cache=shared is left over after _txlock is taken out, and only SQLite can act on it, so
  // the name has to become a URI. The path must then be encoded: the space turns into %20.
  EXPECT_TRUE(u->uri);
  EXPECT_EQ(u->filename, "file:///db/a%20b.db?cache=shared");
  EXPECT_EQ(u->beginSQL, "BEGIN EXCLUSIVE");

  // A configured text cannot carry SQL into the PRAGMA statement.
  for (std::string bad : {"x.db?_pragma=foreign_keys(1);DROP TABLE accounts", "x.db?_pragma=busy_timeout(1 OR 1)",
                          "x.db?_txlock=sometimes"}) {
    // The third string carries no SQL: a _txlock value that is not known is refused as well,
    // rather than replaced by a default.
    EXPECT_FALSE(parseDSN(bad).has_value()) << bad;
  }
}

TEST(ConnectionParams, ImmutableURIEncodesThePath) {
  EXPECT_EQ(immutableURI("/var/lib/coord/coord.db"), "file:///var/lib/coord/coord.db?immutable=1");
  EXPECT_EQ(immutableURI("/d/a?mode=rw#x%41.db"), "file:///d/a%3Fmode%3Drw%23x%2541.db?immutable=1");
  EXPECT_EQ(immutableURI("//host/x.db"), "file:////host/x.db?immutable=1");
  EXPECT_EQ(immutableURI("rel/c.db"), "file:rel/c.db?immutable=1");
}

TEST(Open, FreshPrimaryIsMigratedInWAL) {
  TempDir dir;
  auto s = Open(dir.File("coord.db"), false);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto mode = (*s)->JournalModeForTest(bg);
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, "wal");
  auto fk = Sql(**s, "PRAGMA foreign_keys");
  EXPECT_EQ(fk.at(0).Int(0), 1);
  auto rows = Sql(**s, "SELECT version FROM schema_migrations ORDER BY version");
  ASSERT_EQ(rows.size(), migrationList().size());
  // The number is written out on purpose beside the comparison with migrationList: a new migration
  // must change it here and in the other tests that count 87 rows.
  EXPECT_EQ(rows.size(), 87u);
  // Rows come back sorted by the version column, so this also requires migrationList to be in that
  // same order.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].Text(0), migrationList()[i].version);
  ASSERT_TRUE((*s)->Close().has_value());

  // Opening again applies nothing and keeps the history.
  auto again = Open(dir.File("coord.db"), false);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(Sql(**again, "SELECT COUNT(*) FROM schema_migrations").at(0).Int(0), 87);
}

// Gives the permission bits alone, or -1 if stat fails. As -1 equals no mode, a missing file fails
// the comparison instead of passing unnoticed.
int fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

TEST(Open, NewDatabaseAndItsLogsAreOwnerOnly) {
  TempDir dir;
  // With a mask of 022 a file created in the ordinary way would be readable by others, so a result
  // of 0600 must come from the store and not from the environment of the test run. The mask
  // belongs to the whole process and is put back at the end.
  const mode_t oldMask = ::umask(022);
  {
    // The table makes kept.db a file with content. The block closes this connection before the
    // mode is changed and the store opens the file.
    auto c = Conn::Open(dir.File("kept.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->ExecScript("CREATE TABLE t (x)").has_value());
  }
  ASSERT_EQ(::chmod(dir.File("kept.db").c_str(), 0640), 0);
  std::ofstream(dir.File("empty.db")).flush();
  struct Case {
    std::string name;
    int want;
  };
  for (const auto& c : std::vector<Case>{
           {"fresh.db", 0600},
           {"empty.db", 0600},  // an empty file is a new database too
           {"kept.db", 0640},   // one that holds data keeps the mode it was given
       }) {
    const std::string path = dir.File(c.name);
    auto s = Open(path, false);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Text();
    EXPECT_EQ(fileMode(path), c.want) << c.name;
    // SQLite gives both files the mode of the database file, and the last connection to close
    // normally removes them, so s must still be open here.
    for (const char* suffix : {"-wal", "-shm"}) EXPECT_EQ(fileMode(path + suffix), c.want) << c.name << suffix;
  }
  ::umask(oldMask);
}

TEST(Open, PragmaReadBackDecides) {
  TempDir dir;
  struct Case {
    std::string dsn;
    std::string want;  // empty: opens
  };
  for (const auto& c : std::vector<Case>{
           {dir.File("a.db") + "?_pragma=busy_timeout(100)",
            "verify connection pragmas: busy_timeout read back 100, want 5000 (DSN _pragma=busy_timeout not "
            "applied)"},
           {dir.File("b.db") + "?_pragma=foreign_keys(0)",
            "verify connection pragmas: foreign_keys read back 0, want 1 (DSN _pragma=foreign_keys(1) not applied — "
            "ON DELETE CASCADE would silently not fire)"},
           {"", "verify connection pragmas: foreign_keys read back 0, want 1 (DSN _pragma=foreign_keys(1) not "
                "applied — ON DELETE CASCADE would silently not fire)"},
           {"?_pragma=foreign_keys(1)&_pragma=busy_timeout(5000)", ""},
           {":memory:", ""},
       }) {
    auto s = Open(c.dsn, false);
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value()) << c.dsn << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s.has_value()) << c.dsn;
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }
}

TEST(Open, InMemoryMigratesWithoutWAL) {
  auto s = Open(":memory:", false);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // An in-memory database cannot use a write-ahead log; SQLite reports its journal mode as memory,
  // and Open must accept that.
  EXPECT_EQ(*(*s)->JournalModeForTest(bg), "memory");
  EXPECT_EQ(Sql(**s, "SELECT COUNT(*) FROM schema_migrations").at(0).Int(0), 87);
}

// Whether another connection's commits can be told: on a file in WAL
// mode the watch tells them; in memory nothing else can write; a file
// that is not in WAL mode has no log index to watch and never claims it.
TEST(Open, CommitsOfOthersAreToldOnlyWhereTheyCanBe) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string dsn;
    std::string journal;  // set before the readers open ("": as opened)
    bool seen;
  };
  for (const auto& c : std::vector<Case>{{"WAL file", dir.File("wal.db"), "", true},
                                         {"in memory", ":memory:", "", true},
                                         {"rollback journal", dir.File("delete.db"), "DELETE", false}}) {
    SCOPED_TRACE(c.name);
    auto h = openReadWriteHandle(addConnectionParams(c.dsn));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    if (!c.journal.empty()) {
      // This has to come before openReaders: SQLite can leave WAL mode only while no other
      // connection has the file open.
      auto r = (*h)->With(bg, [&](Exec& db) { return db.QueryRow("PRAGMA journal_mode = " + c.journal); });
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
    ASSERT_TRUE(openReaders(**h, addConnectionParams(c.dsn)).has_value());
    EXPECT_EQ((*h)->CommitsSeen([] {}), c.seen);
    // Asked a second time with no commit in between, the answer must stay the same.
    EXPECT_EQ((*h)->CommitsSeen([] {}), c.seen);
    ASSERT_TRUE((*h)->Close().has_value());
  }
}

// Two ways to lack a history, no table at all and a table without rows, must end in the same
// message. A missing file fails at an earlier step and so has another prefix.
TEST(OpenReadOnly, NeedsSchemaHistoryAndDropsStaleWAL) {
  TempDir dir;
  const std::string noTable = dir.File("empty.db"), noRows = dir.File("norows.db");
  {
    auto c = Conn::Open(noTable, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->ExecScript("CREATE TABLE t (x)").has_value());
    auto d = Conn::Open(noRows, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE((*d)->ExecScript("CREATE TABLE schema_migrations (version TEXT PRIMARY KEY)").has_value());
  }
  // Written after the block above has closed its connections, so that SQLite does not handle the
  // file itself. Its content is no valid log.
  std::ofstream(noTable + "-wal") << "stale";
  for (const auto& path : {noTable, noRows}) {
    auto s = Open(path, true);
    ASSERT_FALSE(s.has_value()) << path;
    EXPECT_TRUE(s.error().Text().starts_with(
        "validate read-only db (no schema_migrations — empty/incomplete file?): "))
        << s.error().Text();
  }
  // The log is gone although the open was refused: it is deleted before the history is checked.
  EXPECT_FALSE(std::filesystem::exists(noTable + "-wal"));
  auto missing = Open(dir.File("missing.db"), true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("open read-only: ")) << missing.error().Text();
}

TEST(OpenReadOnly, SaysWhichLogItDeleted) {
  TempDir dir;
  const std::string db = dir.File("replica.db");
  // The store is a temporary that ends with this statement, which frees the file for the read-only
  // opens below.
  ASSERT_TRUE(Open(db, false).has_value());
  struct Case {
    std::string wal, shm;  // contents; "-" for no file
    std::string want;      // the log line, "" for none
  };
  // A log file is reported with its size even when that is 0 bytes, since the line tells that
  // something was deleted. A lone -shm file holds no writes of its own, so it is deleted without a
  // line.
  for (const auto& c : std::vector<Case>{
           {"12345", "-", "store: read-only open deleted " + db + "-wal (5 bytes); writes it held are not served\n"},
           {"", "x", "store: read-only open deleted " + db + "-wal (0 bytes); writes it held are not served\n"},
           {"-", "x", ""},
           {"-", "-", ""},
       }) {
    if (c.wal != "-") std::ofstream(db + "-wal") << c.wal;
    if (c.shm != "-") std::ofstream(db + "-shm") << c.shm;
    std::vector<std::string> logged;
    std::mutex mu;
    // The sink refers to logged and mu, which live for one round of the loop only, so it is taken
    // away right after the open and before a failed ASSERT could leave the function. The mutex
    // allows lines to come from several threads.
    base::SetLogSink([&](std::string_view line) {
      std::lock_guard lk(mu);
      logged.emplace_back(line);
    });
    auto s = Open(db, true);
    base::SetLogSink(nullptr);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    if (c.want.empty()) {
      // The text after << is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(logged.empty()) << c.wal << "/" << c.shm << ": " << logged.front();
    } else {
      ASSERT_EQ(logged.size(), 1u) << c.wal << "/" << c.shm;
      EXPECT_TRUE(logged[0].ends_with(c.want)) << logged[0];
    }
    // Both files must be gone in each case, which also gives the next round a clean start.
    EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(db + "-shm"));
  }
}

// A file whose writer lock is held is a live primary's: the read-only
// open refuses it and touches nothing, its write-ahead log included.
TEST(OpenReadOnly, RefusesAFileAWriterHoldsAndTouchesNothing) {
  TempDir dir;
  const std::string db = dir.File("coord.db");
  ASSERT_TRUE(Open(db, false).has_value());
  std::ofstream(db + "-wal") << "12345";
  const int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The lock is held by this very process, so the refusal has to work between two descriptors of
  // one process, although the message speaks of another.
  ASSERT_TRUE(lockWriterByte(fd, true, db).has_value());
  auto s = Open(db, true);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), db + " is held by a writable coord or a maintenance command, and a standby serves a "
                                   "copy of its own (nothing was touched): lock " + db + ": held by another process");
  std::string wal;
  std::getline(std::ifstream(db + "-wal"), wal);
  // The five bytes are still there, so the lock is checked before the step that deletes a log.
  EXPECT_EQ(wal, "12345");
  ::close(fd);
  // Closing the descriptor gave up the lock, and the same open now succeeds.
  EXPECT_TRUE(Open(db, true).has_value());
}

// The standby serves a copy of its own, which no name leads to: the file
// it was opened from overwritten in place does not reach its reads.
TEST(OpenReadOnly, ServesACopyTheFileCannotReach) {
  TempDir dir;
  const std::string db = dir.File("coord.db");
  ASSERT_TRUE(Open(db, false).has_value());
  auto ro = Open(db, true);
  ASSERT_TRUE(ro.has_value()) << ro.error().Text();
  // Truncating and rewriting keeps the same file on disk instead of putting a new one under its
  // name, so a store still reading that file would meet these bytes.
  std::ofstream(db, std::ios::binary | std::ios::trunc) << std::string(1 << 16, '\x5a');
  EXPECT_EQ((*ro)->CountDevices(bg).value_or(-1), 0);
  EXPECT_EQ(Sql(**ro, "SELECT COUNT(*) FROM schema_migrations").at(0).Int(0), 87);
  // The store is still open here, so its copy exists but must have no directory entry left.
  for (const auto& e : std::filesystem::directory_iterator(dir.File(""))) {
    EXPECT_EQ(e.path().filename().string().find(".standby-"), std::string::npos) << e.path();
  }
  // The file now holds 65536 bytes that are no database, so reopening fails. The failure must
  // leave the copy in use as it was, which the count after it shows: 0 devices, where an error
  // would give -1.
  auto again = (*ro)->Reopen(bg);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ((*ro)->CountDevices(bg).value_or(-1), 0);
}

TEST(OpenReadOnly, PathWithURICharactersOpensThatFile) {
  TempDir dir;
  // A file whose name looks like URI syntax, and a decoy it must not open.
  const std::string tricky = dir.File("st?mode=memory#a%41.db");
  {
    // Read as a URI, this name would lose everything from the ? on, ask for an in-memory database
    // and have its %41 turned into A. The row '001' exists only in the file with the literal name,
    // so reading it back proves which file was opened. One row of history is enough for a
    // read-only open; no other table is needed.
    auto c = Conn::Open(tricky, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    ASSERT_TRUE((*c)->ExecScript("CREATE TABLE schema_migrations (version TEXT PRIMARY KEY);"
                                 "INSERT INTO schema_migrations VALUES ('001');")
                    .has_value());
  }
  auto s = Open(tricky, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(Sql(**s, "SELECT version FROM schema_migrations").at(0).Text(0), "001");
  // Writes are refused on the immutable copy.
  auto w = (*s)->coreForTest().withConn(bg, [](Exec& db) { return db.Exec("INSERT INTO schema_migrations VALUES ('x')"); });
  EXPECT_FALSE(w.has_value());
}

TEST(Reopen, RulesAndGrace) {
  TempDir dir;
  const std::string path = dir.File("coord.db");
  {
    // The block ends the writable store before the read-only open below, which would be refused
    // while a writer holds the file.
    auto rw = Open(path, false);
    ASSERT_TRUE(rw.has_value()) << rw.error().Text();
    auto r = (*rw)->Reopen(bg);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrReopenWritable));
  }
  auto ro = Open(path, true);
  ASSERT_TRUE(ro.has_value()) << ro.error().Text();
  auto& core = (*ro)->coreForTest();
  // The grace is the time a replaced handle stays open after a Reopen, so that calls already
  // running on it can finish.
  core.setReopenCloseGraceForTest(std::chrono::milliseconds(200));
  ASSERT_TRUE((*ro)->Reopen(bg).has_value());
  EXPECT_EQ((*ro)->CountDevices(bg).value_or(-1), 0);
  // This normally falls within the 200 ms grace of the Reopen above, so Close also has to cope
  // with a replaced handle that is still waiting to be closed.
  ASSERT_TRUE((*ro)->Close().has_value());
  EXPECT_TRUE((*ro)->Close().has_value());  // the second Close does nothing
  auto r = (*ro)->Reopen(bg);
  ASSERT_FALSE(r.has_value());
  // A closed store has an error of its own for Reopen, distinct from the one an ordinary call gets
  // below.
  EXPECT_TRUE(base::Is(r.error(), ErrReopenClosed));
  auto after = (*ro)->CountDevices(bg);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(base::Is(after.error(), ErrDatabaseClosed));
}

TEST(Reopen, OldHandleServesThroughTheGrace) {
  TempDir dir;
  const std::string path = dir.File("coord.db");
  ASSERT_TRUE(Open(path, false).has_value());
  auto ro = Open(path, true);
  ASSERT_TRUE(ro.has_value());
  auto& core = (*ro)->coreForTest();
  core.setReopenCloseGraceForTest(std::chrono::milliseconds(300));
  // A call that holds the old handle across the swap finishes on it.
  auto r = core.withConn(bg, [&](Exec& db) -> base::Result<std::int64_t> {
    // Reopen runs while this body still holds the old connection, so it must not wait for the body
    // to end, or the two would block each other. The query then uses the old handle, well within
    // the 300 ms grace. EXPECT is used because ASSERT returns without a value, which a body with a
    // result type does not allow.
    EXPECT_TRUE((*ro)->Reopen(bg).has_value());
    TRY_ASSIGN(row, db.QueryRow("SELECT COUNT(*) FROM schema_migrations"));
    return row.Int(0);
  });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, 87);
}

// Gives each test its own migrated database with three extra tables. The foreign key of child is
// deferred, so a row without a parent is accepted by INSERT and fails only at COMMIT, which is how
// a test can make the commit itself fail.
struct TxFixture : ::testing::Test {
  void SetUp() override {
    st = OpenMigratedCopy(dir);
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use st
    // without checking it.
    ASSERT_NE(st, nullptr);
    Script(*st,
           "CREATE TABLE t (x INTEGER PRIMARY KEY);"
           "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
           "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  }
  std::int64_t count(const std::string& table) { return Sql(*st, "SELECT COUNT(*) FROM " + table).at(0).Int(0); }
  // Declared before st because members are destroyed in reverse order: the fixture lets go of the
  // store before the directory.
  TempDir dir;
  std::shared_ptr<sqliteStore> st;
};

// ErrRollbackWithoutError lets a body undo its work and still report success: the row is gone and
// the caller sees no error, even if the value was wrapped on the way. Any other error also rolls
// back, but reaches the caller as the same error, without added text.
TEST_F(TxFixture, CommitsOrRollsBack) {
  const base::Error other("boom");
  struct Case {
    std::string name;
    std::optional<base::Error> bodyErr;
    bool wantOK;
    std::int64_t wantRows;
  };
  for (const auto& c : std::vector<Case>{
           {"success commits", std::nullopt, true, 1},
           {"rollback without error", ErrRollbackWithoutError, true, 0},
           {"wrapped rollback without error", base::Wrap(ErrRollbackWithoutError, "rotate"), true, 0},
           {"other error rolls back", other, false, 0},
       }) {
    // The cases share one table and insert the same primary key, so a row left by the first case
    // would make the later inserts fail.
    Script(*st, "DELETE FROM t");
    auto r = st->coreForTest().withTx(bg, [&](Exec& tx) -> base::Result<void> {
      TRY(tx.Exec("INSERT INTO t (x) VALUES (1)"));
      if (c.bodyErr) return base::Fail(*c.bodyErr);
      return {};
    });
    EXPECT_EQ(r.has_value(), c.wantOK) << c.name;
    if (!c.wantOK) {
      EXPECT_TRUE(r.error().SameAs(other)) << c.name << ": the body's error comes back unchanged";
    }
    EXPECT_EQ(count("t"), c.wantRows) << c.name;
  }
}

TEST_F(TxFixture, FailedCommitRollsBack) {
  auto r = st->coreForTest().withTx(bg, [&](Exec& tx) -> base::Result<void> {
    TRY(tx.Exec("INSERT INTO t (x) VALUES (7)"));
    TRY(tx.Exec("INSERT INTO child (pid) VALUES (42)"));  // checked only at COMMIT
    return {};
  });
  ASSERT_FALSE(r.has_value());
  // SQLite keeps the transaction open when a deferred foreign key makes COMMIT fail, so withTx
  // must roll back itself. Otherwise the rows 7 and 42 would stay pending and the next BEGIN on
  // this connection would fail.
  EXPECT_TRUE(r.error().Text().starts_with("commit tx: FOREIGN KEY constraint failed")) << r.error().Text();
  EXPECT_EQ(count("t"), 0);
  EXPECT_EQ(count("child"), 0);
  // The connection is usable again, outside any transaction.
  auto again = st->coreForTest().withTx(bg, [](Exec& tx) { return tx.Exec("INSERT INTO t (x) VALUES (8)"); });
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(count("t"), 1);
}

TEST_F(TxFixture, ThrowingBodyRollsBack) {
  EXPECT_THROW(st->coreForTest().withTx(bg,
                                        [](Exec& tx) -> base::Result<void> {
                                          (void)tx.Exec("INSERT INTO t (x) VALUES (9)");
                                          // The exception must pass through withTx to the caller,
                                          // but only after the insert has been undone and the
                                          // connection released; the count below needs both.
                                          throw std::runtime_error("fault");
                                        }),
               std::runtime_error);
  EXPECT_EQ(count("t"), 0);
}

TEST_F(TxFixture, WaitingForTheConnectionEndsWithTheContext) {
  // The body holds the connection the inner call waits for, so without a deadline neither would
  // ever finish.
  auto [ctx, cancel] = base::Context::WithTimeout(bg, std::chrono::milliseconds(50));
  auto r = st->coreForTest().withTx(bg, [&](Exec&) -> base::Result<void> {
    // A store call from inside a body would wait; it gives up with its context.
    auto inner = st->CountDevices(ctx);
    EXPECT_FALSE(inner.has_value());
    if (!inner) {
      EXPECT_TRUE(base::Is(inner.error(), base::ErrDeadlineExceeded)) << inner.error().Text();
    }
    return {};
  });
  // The failed inner call does not spoil the transaction around it: the body returned success, so
  // it commits.
  EXPECT_TRUE(r.has_value());
  cancel();
}

TEST_F(TxFixture, ReadersCarryTheWritersSettingsAndRefuseWrites) {
  struct Case {
    std::string pragma;
    std::int64_t want;
  };
  // These settings belong to a connection and not to the file, so each reader has to be given them
  // again. query_only is what makes SQLite refuse writes on a reader. A negative cache_size is a
  // size in KiB, a positive one a number of pages, hence the minus sign.
  for (const auto& c : std::vector<Case>{{"foreign_keys", 1},
                                         {"busy_timeout", 5000},
                                         {"query_only", 1},
                                         {"cache_size", -kCacheKiB}}) {
    auto r = st->coreForTest().withRead(bg, [&](Exec& db) { return db.QueryRow("PRAGMA " + c.pragma); });
    ASSERT_TRUE(r.has_value()) << c.pragma << ": " << r.error().Text();
    EXPECT_EQ(r->Int(0), c.want) << c.pragma;
  }
  auto w = st->coreForTest().withRead(bg, [](Exec& db) { return db.Exec("INSERT INTO t (x) VALUES (1)"); });
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "attempt to write a readonly database");
  EXPECT_EQ(count("t"), 0);
}

TEST_F(TxFixture, ReadsGoOnBesideAnOpenTransactionAndSeeEachCommit) {
  auto readCount = [&] {
    return st->coreForTest().withRead(bg, [](Exec& db) -> base::Result<std::int64_t> {
      TRY_ASSIGN(row, db.QueryRow("SELECT COUNT(*) FROM t"));
      return row.Int(0);
    });
  };
  auto r = st->coreForTest().withTx(bg, [&](Exec& tx) -> base::Result<void> {
    TRY(tx.Exec("INSERT INTO t (x) VALUES (1)"));
    // Every reader at once, while the writer is held: none waits for it,
    // and none sees the uncommitted row.
    std::vector<std::thread> readers;
    // Twice as many threads as readers, so some must wait for a free reader, yet none may wait for
    // the writer, which would never be released before the joins. Each thread writes its own
    // element and the vector is not resized, so the references stay valid. A -1 means the thread
    // stored nothing, -2 that its read failed.
    std::vector<std::int64_t> seen(2 * static_cast<std::size_t>(readerPoolSize()), -1);
    for (auto& v : seen) {
      readers.emplace_back([&v, &readCount] { v = readCount().value_or(-2); });
    }
    for (auto& t : readers) t.join();
    for (auto v : seen) EXPECT_EQ(v, 0);
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(readCount().value_or(-1), 1);
  for (int i = 2; i <= 5; ++i) {
    ASSERT_TRUE(st->coreForTest().withConn(bg, [&](Exec& db) { return db.Exec("INSERT INTO t (x) VALUES (?)", i); }));
    // One row is there already, so after inserting i the count is i: 2 after the first round. A
    // reader that kept an old snapshot open between calls would fall behind here.
    EXPECT_EQ(readCount().value_or(-1), i) << "a read after a commit sees it";
  }
}

TEST(Times, ParseAnyTime) {
  const auto whole = base::Time::Unix(1779179400);  // 2026-05-19T08:30:00Z
  struct Case {
    std::string in;
    std::optional<base::Time> want;
  };
  // Accepted forms differ in fraction and offset but compare as instants: 10:30 at +02:00 is 08:30
  // UTC. A space in place of the T is refused, although SQLite's own date functions write times
  // that way.
  for (const auto& c : std::vector<Case>{
           {"2026-05-19T08:30:00Z", whole},
           {"2026-05-19T08:30:00.5Z", base::Time::Unix(1779179400, 500000000)},
           {"2026-05-19T08:30:00.000000000Z", whole},
           {"2026-05-19T10:30:00+02:00", whole},
           {"2026-05-19 08:30:00", std::nullopt},
           {"yesterday", std::nullopt},
       }) {
    auto t = parseAnyTime(c.in);
    if (c.want) {
      ASSERT_TRUE(t.has_value()) << c.in;
      EXPECT_EQ(*t, *c.want) << c.in;
    } else {
      ASSERT_FALSE(t.has_value()) << c.in;
      EXPECT_EQ(t.error().Text(),
                "store: parse time \"" + c.in + "\": not RFC3339 / RFC3339Nano / termgw fixed-width");
    }
  }
  auto empty = parseAnyTime("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().SameAs(ErrEmptyTime));

  // The three writers differ in the fraction: rfc3339 drops trailing zeros, so 120000000 ns
  // becomes .12, rfc3339Sec leaves the fraction out, and termgwFixed writes nine digits, so its
  // UTC texts have equal width and sort in time order.
  EXPECT_EQ(rfc3339(base::Time::Unix(1779179400, 120000000)), "2026-05-19T08:30:00.12Z");
  EXPECT_EQ(rfc3339Sec(base::Time::Unix(1779179400, 120000000)), "2026-05-19T08:30:00Z");
  EXPECT_EQ(termgwFixed(whole), "2026-05-19T08:30:00.000000000Z");
}

TEST(Classify, BySqliteTexts) {
  auto s = Open(":memory:", false);
  ASSERT_TRUE(s.has_value());
  auto& core = (*s)->coreForTest();
  auto run = [&](const char* sql) {
    return core.withConn(bg, [&](Exec& db) { return db.ExecScript(sql); });
  };
  ASSERT_TRUE(run("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'x@y', 'h', 't')"));
  // Same email as the first account but another id, so the unique rule on email is the one that
  // fails.
  auto dup = run("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('b', 'x@y', 'h', 't')");
  auto table = run("SELECT * FROM nope");
  auto column = run("SELECT nope FROM accounts");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(isUniqueViolation(dup)) << dup.error().Text();
  EXPECT_TRUE(isUniqueViolation(base::Wrap(dup.error(), "insert account")));
  EXPECT_FALSE(isMissingTable(dup));
  EXPECT_TRUE(isMissingTable(table));
  EXPECT_FALSE(isNoSuchColumn(table));
  EXPECT_TRUE(isNoSuchColumn(column));
  // A result without an error must belong to no class, so callers may pass a result on without
  // checking it first.
  EXPECT_FALSE(isUniqueViolation(base::Result<void>{}));
  EXPECT_FALSE(isMissingTable(base::Result<void>{}));
  EXPECT_FALSE(isNoSuchColumn(base::Result<void>{}));
  // Matching works on the message text, and the rules differ: a missing table is recognised in any
  // letter case, a unique violation is not recognised in lower case.
  EXPECT_TRUE(isMissingTable(base::Error("NO SUCH TABLE: x")));
  EXPECT_FALSE(isUniqueViolation(base::Error("unique constraint failed")));

  EXPECT_EQ(prefixCols("gs", "id, port"), "gs.id, gs.port");
  // Spaces around the names are dropped and the list is joined again with a comma and one space.
  EXPECT_EQ(prefixCols("d", "id,virtual_ip ,  hostname"), "d.id, d.virtual_ip, d.hostname");
}

TEST(Counts, DevicesAndAuthKeys) {
  auto s = Open(":memory:", false);
  ASSERT_TRUE(s.has_value());
  // Expiry is set relative to the current time: 60 seconds ahead leaves room for a slow run, and
  // one second back is already over.
  const auto now = base::Time::Now().Unix();
  Script(**s, fmt::format(
                  "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'a@x', 'h', 't');"
                  "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, revoked_at) "
                  "VALUES ('d1','a','h','linux','k1','10.0.0.1','t',NULL), ('d2','a','h','linux','k2','10.0.0.2','t','r');"
                  "INSERT INTO auth_keys (key_id, account_id, secret_hash, reusable, expires_at, created_at, used_at, revoked_at) VALUES"
                  " ('live','a','h',0,{0}+60,{0},NULL,NULL),"
                  " ('reuse','a','h',1,{0}+60,{0},{0},NULL),"
                  " ('usedexp','a','h',0,{0}-1,{0},{0},NULL),"
                  " ('gone','a','h',0,{0}+60,{0},NULL,{0});",
                  now));
  // d2 has revoked_at set and is not counted, which leaves d1.
  EXPECT_EQ((*s)->CountDevices(bg).value_or(-1), 1);
  struct Case {
    std::string status;
    std::int64_t want;
  };
  // The statuses overlap: four keys give 2+1+1+1 = 5. The keys live and reuse are the two neither
  // expired nor revoked, and having been used does not end a reusable key. The key usedexp is both
  // used and past its expiry.
  for (const auto& c : std::vector<Case>{{"active", 2}, {"expired", 1}, {"used", 1}, {"revoked", 1}}) {
    auto n = (*s)->CountAuthKeys(bg, c.status);
    ASSERT_TRUE(n.has_value()) << c.status << ": " << n.error().Text();
    EXPECT_EQ(*n, c.want) << c.status;
  }
  auto bad = (*s)->CountAuthKeys(bg, "ACTIVE");
  ASSERT_FALSE(bad.has_value());
  // Status names are matched in exact case, and an unknown one is an error rather than a count of
  // 0.
  EXPECT_EQ(bad.error().Text(), "unknown auth-key status: \"ACTIVE\"");
}

// The store was opened writable and is switched while running, so the connection already in use
// must start to refuse writes.
TEST(SetReadOnly, RefusesWrites) {
  auto s = Open(":memory:", false);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->SetReadOnly().has_value());
  auto w = (*s)->coreForTest().withConn(bg, [](Exec& db) { return db.Exec("DELETE FROM accounts"); });
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().Text().find("readonly"), std::string::npos) << w.error().Text();
}

}  // namespace
}  // namespace store

namespace store {
namespace {

// Writes on a full disk: the first failure of its kind is logged, the ones
// after it only counted, and the first write that works again is logged;
// the store says meanwhile that it refuses writes, and its observer is told
// once each way.
TEST(WriteHealth, TheFirstFailureOfAKindAndTheRecoveryAreLogged) {
  TempDir dir;
  auto s = testing::OpenMigratedCopy(dir);
  ASSERT_TRUE(s);
  std::vector<bool> told;
  s->SetWriteHealthObserver([&](bool failing) { told.push_back(failing); });
  EXPECT_FALSE(s->WritesFailing());
  // No page beyond those the file has: the next row that needs one fails
  // as a full disk does.
  const auto pages = Sql(*s, "PRAGMA page_count").at(0).Int(0);
  // The limit belongs to the connection, so it has to be set on the one that SetSetting writes
  // through.
  testing::Script(*s, fmt::format("PRAGMA max_page_count = {}", pages));
  base::testing::LogCapture logs;
  // 64 KiB is as large as the largest page SQLite allows, so the value cannot fit into spare room
  // on a page the file already has.
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < 3; ++i) {
    auto r = s->SetSetting(bg, "big." + std::to_string(i), big, base::Time::Now());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("database or disk is full"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(logs.count("store: writes are failing (database or disk is full): "), 1);
  EXPECT_EQ(logs.count("store: writes work again"), 0);
  EXPECT_TRUE(s->WritesFailing());
  // Three failures, one call: the observer hears of changes of state and not of each failed write.
  EXPECT_EQ(told, std::vector<bool>{true});

  // Raises the limit again, as if space had been freed on the disk; the store is not told and
  // finds out through the next write that works.
  testing::Script(*s, "PRAGMA max_page_count = 1073741823");
  ASSERT_TRUE(s->SetSetting(bg, "big.ok", big, base::Time::Now()).has_value());
  ASSERT_TRUE(s->SetSetting(bg, "big.ok2", big, base::Time::Now()).has_value());
  EXPECT_EQ(logs.count("store: writes work again (3 failed meanwhile)"), 1);
  // Counts the shorter text as well, so a second recovery line with another number would be
  // noticed after the second write.
  EXPECT_EQ(logs.count("store: writes work again"), 1);
  EXPECT_FALSE(s->WritesFailing());
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

// A primary whose file can only be read is refused at once, naming it.
TEST(Open, AReadOnlyFileIsRefusedByName) {
  TempDir dir;
  const std::string path = dir.File("coord.db");
  std::filesystem::copy_file(testing::MigratedTemplate(), path);
  // mode=ro makes SQLite itself open the file read-only, so the test does not depend on file
  // permissions, which would not stop a run as root. The message must name the plain path, without
  // file: and the parameter.
  auto s = Open("file:" + path + "?mode=ro", false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "open sqlite: " + path + " can only be opened read-only (the file or its file system is not writable)");
}

}  // namespace
}  // namespace store
