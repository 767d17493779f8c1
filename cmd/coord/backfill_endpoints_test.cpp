/*
 * Exercises the replay of dated database backups into the endpoint history, from the parsing of
 * backup names up to the exit statuses of the command. The fixture keeps one live database and a
 * backup directory; a test changes the live file, copies it under a chosen name, and so lays down
 * a series of past states. The backfill then runs over both, and the result is read back through a
 * newly opened store. Handles on the live file are closed before a run that is expected to
 * succeed, because the backfill demands exclusive access.
 */
#include "cmd/coord/backfill_endpoints.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "cmd/coord/adapters.h"
#include "cmd/coord/fakes_test.h"
#include "internal/base/log.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace coordcmd {
namespace {

namespace fs = std::filesystem;
using store::testing::Script;
using store::testing::TempDir;

// The time part of a name must be six digits but does not reach the result: 123456 and 000000 both
// give 04:00:00Z of the named day. An impossible date has to be refused, not rolled over, so
// 20250229 must not turn into 1 March.
TEST(BackupNames, WholeNameAndCalendarDate) {
  struct Case {
    std::string name;
    std::optional<std::string> at;  // RFC 3339 of the observation
  };
  for (const auto& c : std::vector<Case>{
           {"coord-20260305-123456.db", "2026-03-05T04:00:00Z"},
           {"coord-20240229-000000.db", "2024-02-29T04:00:00Z"},
           {"coord-20250229-000000.db", std::nullopt},  // not a leap year
           {"coord-2026030-123456.db", std::nullopt},   // seven date digits
           {"coord-20261305-123456.db", std::nullopt},  // thirteenth month
           {"coord-20260305-123456.db.bak", std::nullopt},
           {"coord-20260305-12345.db", std::nullopt},
           {"xcoord-20260305-123456.db", std::nullopt},  // the pattern covers the whole name
           {"a?mode=rwc&coord-20260305-123456.db", std::nullopt},
       }) {
    auto t = backupTime(c.name);
    if (c.at) {
      // Fatal, because the next line dereferences the optional.
      ASSERT_TRUE(t.has_value()) << c.name;
      EXPECT_EQ(t->FormatRFC3339(), *c.at) << c.name;
    } else {
      EXPECT_FALSE(t.has_value()) << c.name;
    }
  }
}

// In an SQLite file URI a '?' starts the parameters, '#' a fragment and '%' an escape. Left as
// they are, the second path would name the file /tmp/a and bring its own mode=rwc along. Slashes
// stay, so that the path keeps its directories.
TEST(BackupNames, PathIsPercentEncodedInTheURI) {
  EXPECT_EQ(readOnlyURI("/var/backups/coord-20260305-123456.db"), "file:/var/backups/coord-20260305-123456.db?mode=ro");
  EXPECT_EQ(readOnlyURI("/tmp/a?mode=rwc#x%y b"), "file:/tmp/a%3Fmode%3Drwc%23x%25y%20b?mode=ro");
}

// Gives a test its own live database, with one account and four devices that have no endpoint set,
// and an empty backup directory.
class BackfillTest : public ::testing::Test {
 protected:
  // Builds the file through the store, so that it has the current schema, and closes it again
  // before the test body starts. A fatal failure in here keeps the body from running.
  void SetUp() override {
    live_ = dir_.File("coord.db");
    backups_ = dir_.File("backups");
    fs::create_directories(backups_);
    auto s = store::Open(live_, false);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    Script(**s, "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                "('acct_a', 'a@example.com', 'x', '2026-01-01T00:00:00Z')");
    int n = 0;
    for (const char* id : {"dev1", "dev2", "dev3", "gone"}) {
      protocol::Device d;
      d.ID = id;
      d.AccountID = "acct_a";
      d.Hostname = std::string("host-") + id;
      d.OS = "linux";
      d.PublicKey = std::string("pk-") + id;
      d.VirtualIP = "100.64.0." + std::to_string(++n);
      d.CreatedAt = base::Time::Unix(1'780'000'000);
      auto r = (*s)->CreateDevice(ctx_, d);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
    (void)(*s)->Close();
  }

  // Sets the devices' last endpoints in the live file (id -> endpoint;
  // an empty text clears it), then copies the file to the backup name.
  void endpoints(const std::map<std::string, std::string>& eps) {
    // Only the live file changes here; a call of backup() afterwards freezes that state under a
    // name. Devices left out of the map keep their former endpoint, so successive calls add up.
    auto c = store::Conn::Open(live_, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    for (const auto& [id, ep] : eps) {
      auto r = (*c)->Exec("UPDATE devices SET last_endpoint = ? WHERE id = ?", ep, id);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
    (void)(*c)->Close();
  }
  // Copies the main database file alone. Writers have to be closed first, since changes still held
  // in a -wal file beside it would be missing from the copy.
  void backup(const std::string& name) {
    fs::copy_file(live_, fs::path(backups_) / name, fs::copy_options::overwrite_existing);
  }
  // Opens the store afresh, so it sees what the backfill left in the file. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value; a failed listing gives an
  // empty vector.
  std::vector<store::EndpointHistoryRow> history(const std::string& id) {
    auto s = store::Open(live_, false);
    EXPECT_TRUE(s.has_value());
    auto rows = (*s)->ListEndpointHistory(ctx_, id);
    (void)(*s)->Close();
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<store::EndpointHistoryRow>{};
  }

  TempDir dir_;
  std::string live_, backups_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(BackfillTest, ReplaysDatedBackupsInDateOrderThenTheLiveDatabase) {
  endpoints({{"dev1", "198.51.100.1:41641"}, {"gone", "192.0.2.77:1"}});
  backup("coord-20260303-235959.db");
  endpoints({{"dev1", "198.51.100.2:41641"}, {"dev2", "[2001:db8::5]:41641"}});
  backup("coord-20260305-000001.db");
  // Ignored names, each holding an address that must not appear.
  endpoints({{"dev1", "203.0.113.66:1"}});
  for (const char* name : {"coord-2026030-000000.db", "coord-20261305-000000.db", "coord-20260304-000000.db.bak",
                           "xcoord-20260304-000000.db", "a?mode=rwc&coord-20260304-000000.db"}) {
    backup(name);
  }
  // Also takes the unwanted address out of the live file, so that it remains in the ignored copies
  // alone.
  endpoints({{"dev1", "198.51.100.3:5"}, {"dev3", "203.0.113.9"}});
  {
    auto c = store::Conn::Open(live_, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c.has_value());
    // The device now exists in the backups, with an endpoint, but no longer in the live database.
    // The run has to get past it without failing.
    ASSERT_TRUE((*c)->ExecScript("DELETE FROM devices WHERE id = 'gone'").has_value());
    (void)(*c)->Close();
  }

  base::testing::LogCapture logs;
  // Taken before the run, as the lower bound for the time given to the live observation.
  base::Time before = base::Time::Now();
  auto r = backfillEndpointsForce(ctx_, live_, backups_, "", false);
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  auto h1 = history("dev1");
  ASSERT_EQ(h1.size(), 3u);
  std::map<std::string, store::EndpointHistoryRow> byIP;
  // Keyed by address, so the checks do not depend on the order of the listing.
  for (auto& row : h1) byIP[row.IP] = row;
  // Has to stop the test on a missing address, because operator[] below would quietly create a
  // blank row for it.
  ASSERT_TRUE(byIP.count("198.51.100.1") && byIP.count("198.51.100.2") && byIP.count("198.51.100.3"));
  EXPECT_EQ(byIP["198.51.100.1"].FirstSeen.FormatRFC3339(), "2026-03-03T04:00:00Z");
  EXPECT_EQ(byIP["198.51.100.2"].FirstSeen.FormatRFC3339(), "2026-03-05T04:00:00Z");
  // The bound is cut to the second to allow for times kept without fractions: with a start at
  // 12:00:00.7, a stored 12:00:00 would otherwise look too early.
  EXPECT_FALSE(byIP["198.51.100.3"].FirstSeen.Before(before.Truncate(std::chrono::seconds(1))));
  EXPECT_TRUE(byIP["198.51.100.3"].OpenSince.has_value()) << "the live endpoint is the current one";
  EXPECT_FALSE(byIP["198.51.100.1"].OpenSince.has_value());

  // dev2 has the same endpoint in the 5 March backup and in the live file; the two sightings make
  // one row.
  auto h2 = history("dev2");
  ASSERT_EQ(h2.size(), 1u);
  EXPECT_EQ(h2[0].IP, "2001:db8::5") << "brackets and port dropped";
  auto h3 = history("dev3");
  ASSERT_EQ(h3.size(), 1u);
  EXPECT_EQ(h3[0].IP, "203.0.113.9") << "without a port: as written";
  // Names that do not match are passed over silently; a "skip" line is for a dated backup that
  // cannot be read.
  for (const auto& line : logs.messages()) EXPECT_EQ(line.find("skip"), std::string::npos) << line;
  // The backups were only read: nothing was created beside them.
  for (const auto& e : fs::directory_iterator(backups_)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with("-wal") || name.ends_with("-shm")) << name;
  }
}

// An idle server has no transaction open, so SQLite's own locking would not give it away. The
// refusal has to come from a separate lock on the database, and that lock must work in both
// directions.
TEST_F(BackfillTest, RefusedWhileAServerHoldsTheDatabaseIdle) {
  endpoints({{"dev1", "198.51.100.1:1"}});
  {
    // What a writable server holds for its whole life, writing nothing.
    auto server = openCoordStore(live_, true);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    auto busy = backfillEndpointsForce(ctx_, live_, backups_, "", false);
    ASSERT_FALSE(busy.has_value());
    // The "lock <path>" part tells this refusal from the one caused by a busy transaction, which
    // the next test provokes.
    EXPECT_TRUE(busy.error().Text().starts_with("cannot get exclusive access to " + live_ +
                                                " \u2014 is coord still running? stop it first: lock " + live_ +
                                                ": "))
        << busy.error().Text();
    (void)server->Store->Close();
  }
  EXPECT_EQ(countHistoryRows(ctx_, live_), 0) << "nothing written under the server";
  {
    // While the command holds the database, no server opens it.
    auto held = assertExclusiveAccess(live_);
    ASSERT_TRUE(held.has_value()) << held.error().Text();
    auto server = openCoordStore(live_, true);
    ASSERT_FALSE(server.has_value());
    EXPECT_TRUE(server.error().Text().starts_with(
        "coord.db \"" + live_ + "\" is in use by another coord or a maintenance command (stop it first): lock " +
        live_ + ": held by another process"))
        << server.error().Text();
  }
  ASSERT_TRUE(backfillEndpointsForce(ctx_, live_, backups_, "", false).has_value());
  // One row, because dev1 alone has an endpoint and the backup directory is empty.
  EXPECT_EQ(countHistoryRows(ctx_, live_), 1);
}

// The steps build on each other: the first successful run leaves one row, that row causes the
// refusal, and the forced run then adds a second.
TEST_F(BackfillTest, RefusalsAndForce) {
  endpoints({{"dev1", "198.51.100.1:1"}});
  // Another process holding a write transaction on the live database.
  {
    // A bare connection, opened without openCoordStore, so what stands in the way here is SQLite's
    // write lock. BEGIN IMMEDIATE takes that lock at once and holds it until the ROLLBACK.
    auto other = store::Conn::Open(live_, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE((*other)->ExecScript("BEGIN IMMEDIATE; UPDATE devices SET hostname = 'x' WHERE id = 'dev1'").has_value());
    auto busy = backfillEndpointsForce(ctx_, live_, backups_, "", false);
    ASSERT_FALSE(busy.has_value());
    EXPECT_TRUE(busy.error().Text().starts_with("cannot get exclusive access to " + live_ +
                                                " \u2014 is coord still running? stop it first: "))
        << busy.error().Text();
    (void)(*other)->ExecScript("ROLLBACK");
    (void)(*other)->Close();
  }
  // Success without force also shows that the refused attempt above left no rows behind.
  ASSERT_TRUE(backfillEndpointsForce(ctx_, live_, backups_, "", false).has_value()) << "empty dir: live only";
  EXPECT_EQ(history("dev1").size(), 1u);
  EXPECT_EQ(countHistoryRows(ctx_, live_), 1);

  auto refused = backfillEndpointsForce(ctx_, live_, backups_, "", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "device_endpoint_history already has 1 rows; rerun with --force to override");

  // A new address makes the forced run visible. The .1 address is by now in neither the live file
  // nor a backup, so a count of 2 means that force adds to the history and does not replace it.
  endpoints({{"dev1", "198.51.100.2:1"}});
  ASSERT_TRUE(backfillEndpointsForce(ctx_, live_, backups_, "", true).has_value());
  EXPECT_EQ(history("dev1").size(), 2u);

  // Force overrides the check for existing rows, not a missing directory; an empty directory was
  // accepted above.
  auto noDir = backfillEndpointsForce(ctx_, live_, dir_.File("missing"), "", true);
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(noDir.error().Text().starts_with("read backups-dir " + dir_.File("missing") + ": ")) << noDir.error().Text();
  // A database file that does not exist counts as 0 rows and is no error.
  EXPECT_EQ(countHistoryRows(ctx_, dir_.File("nothing.db")), 0);
}

// Two kinds of unusable backup: a file that is no database is logged and skipped, while one whose
// devices table has no last_endpoint column is read successfully and yields nothing.
TEST_F(BackfillTest, UnreadableBackupSkippedAndOldSchemaContributesNothing) {
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // run.
  std::ofstream(fs::path(backups_) / "coord-20260101-000000.db") << "not a database at all, just text";
  {
    auto c = store::Conn::Open((fs::path(backups_) / "coord-20260102-000000.db").string(),
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->ExecScript("CREATE TABLE devices (id TEXT, revoked_at TEXT); INSERT INTO devices VALUES ('dev1', NULL)")
                    .has_value());
    (void)(*c)->Close();
  }
  // Read directly, to show that the old schema gives an empty map and not an error.
  auto old = readDeviceEndpoints(ctx_, (fs::path(backups_) / "coord-20260102-000000.db").string());
  ASSERT_TRUE(old.has_value()) << old.error().Text();
  EXPECT_TRUE(old->empty());

  endpoints({{"dev1", "198.51.100.1:1"}});
  base::testing::LogCapture logs;
  // The geoip file does not exist; that turns the lookup off and lets the run go on.
  ASSERT_TRUE(backfillEndpointsForce(ctx_, live_, backups_, dir_.File("no.xdb"), false).has_value());
  auto lines = logs.messages();
  // Collected over the whole log, so the order of the lines does not matter.
  bool skipped = false, geoOff = false;
  for (const auto& l : lines) {
    if (l.starts_with("backfill: skip coord-20260101-000000.db: ")) skipped = true;
    if (l.starts_with("backfill: geoip disabled: ")) geoOff = true;
  }
  EXPECT_TRUE(skipped) << ::testing::PrintToString(lines);
  EXPECT_TRUE(geoOff) << ::testing::PrintToString(lines);
  EXPECT_EQ(history("dev1").size(), 1u);
}

// If this name went into a URI unescaped, SQLite would cut it at the '?', create a file called
// "odd" because of mode=rwc, and report no devices table.
TEST_F(BackfillTest, ReadOnlyOpenOfAFileNamedLikeAURI) {
  endpoints({{"dev2", "198.51.100.9:7"}});
  std::string odd = dir_.File("odd?mode=rwc#frag%41.db");
  fs::copy_file(live_, odd);
  auto eps = readDeviceEndpoints(ctx_, odd);
  ASSERT_TRUE(eps.has_value()) << eps.error().Text();
  // The reader returns the endpoint as stored, port included; the port is dropped later, on the
  // way into the history.
  EXPECT_EQ(eps->at("dev2"), "198.51.100.9:7");
  EXPECT_FALSE(fs::exists(dir_.File("odd"))) << "no other file was created";
}

// Status 0 stands for success and for help, 1 for a missing required flag or a failed run, and 2
// for an unknown flag.
TEST_F(BackfillTest, CommandExitStatuses) {
  endpoints({{"dev1", "198.51.100.1:1"}});
  std::ostringstream err;
  base::testing::LogCapture logs;
  std::vector<std::string> none;
  EXPECT_EQ(backfillEndpointsMain(std::vector<std::string>{"-db", live_}, err), 1);
  EXPECT_EQ(logs.messages().back(), "backfill-endpoints: --db and --backups-dir are required");
  EXPECT_EQ(backfillEndpointsMain(std::vector<std::string>{"-nope"}, err), 2);
  EXPECT_EQ(backfillEndpointsMain(std::vector<std::string>{"-h"}, err), 0);
  // The stream gathers the output of the calls above, so the usage text is searched for, not
  // compared as a whole.
  EXPECT_NE(err.str().find("directory of coord-YYYYMMDD-*.db backups"), std::string::npos) << err.str();
  EXPECT_EQ(backfillEndpointsMain(std::vector<std::string>{"--db", live_, "--backups-dir", backups_}, err), 0);
  EXPECT_EQ(logs.messages().back(), "backfill-endpoints: done");
  // The same arguments now fail, because the previous call filled the history and --force is not
  // given.
  EXPECT_EQ(backfillEndpointsMain(std::vector<std::string>{"--db", live_, "--backups-dir", backups_}, err), 1);
  EXPECT_TRUE(logs.messages().back().starts_with("backfill-endpoints: device_endpoint_history already has"));
}

}  // namespace
}  // namespace coordcmd
