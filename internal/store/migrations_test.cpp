/*
 * Tests the migration runner at three levels: the real list against the embedded files, the runner
 * over small made-up file sets, and real upgrades of databases that already hold rows. For the
 * upgrades, MigrateUpTo stops a database at an older version and adds rows in that schema; Open
 * then applies the rest, and the test reads the outcome with SQL. The pre-checks for 063 and 066
 * are also called directly, on an in-memory store put back into the state they look for.
 */
#include "internal/store/migrations.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <mutex>

#include "internal/base/testcontext.h"
#include "internal/base/log.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;

// Sorting as text gives numeric order here because the versions are padded to three digits.
std::vector<std::string> versions(sqliteStore& s) {
  std::vector<std::string> out;
  for (auto& r : Sql(s, "SELECT version FROM schema_migrations ORDER BY version")) out.push_back(r.Text(0));
  return out;
}

TEST(MigrationList, EightySevenAscendingWithoutThree) {
  auto list = migrationList();
  ASSERT_EQ(list.size(), 87u);
  int expect = 1;
  for (const auto& m : list) {
    // Steps over the gap: after "002" the counter stands at 3 and moves to 4 before the
    // comparison. It ends at 89, one past the last version, having matched 87 entries.
    if (expect == 3) ++expect;
    EXPECT_EQ(m.version, fmt::format("{:03d}", expect));
    EXPECT_TRUE(m.path.starts_with(fmt::format("migrations/{}_", m.version))) << m.path;
    EXPECT_TRUE(m.path.ends_with(".sql")) << m.path;
    // Looks the file up by its name without "migrations/", the second form that findFile tries.
    EXPECT_TRUE(embeddedMigrations().Find(m.path.substr(std::string_view("migrations/").size())).has_value())
        << m.path;
    ++expect;
  }
  EXPECT_EQ(expect, 89);
  // Equal counts, together with the lookup of each listed path above, show that no embedded file
  // was left out of the list.
  EXPECT_EQ(embeddedMigrations().Files().size(), list.size());
  EXPECT_EQ(noTxMigrations(), (std::set<std::string_view>{"048", "066", "067", "068"}));
}

// A small file set for runner behaviour that the real files cannot show.
struct FakeMigrations {
  std::vector<base::embed::File> files;
  std::vector<Migration> list;
  // Built from the current contents of files on each call, so a test can change the set between
  // runs.
  base::embed::Group group() const { return base::embed::Group("test", files.data(), files.size()); }
};

// Opens a handle, runs the fake list and closes the handle before returning, so that a test can
// run again on the same path or read it over another connection. The runner's result is passed on
// after the close, whether it succeeded or not.
base::Result<void> runOn(const std::string& path, const FakeMigrations& fm, const std::set<std::string_view>& noTx) {
  TRY_ASSIGN(h, openReadWriteHandle(addConnectionParams(path)));
  auto g = fm.group();
  auto r = applyMigrationsUsing(bg, *h, g, fm.list, noTx);
  (void)h->Close();
  return r;
}

// Reads one number over its own read-only connection, so it sees what was committed to the file
// and does not create a missing one. After a failure it returns -1, which no COUNT(*) can equal,
// so the caller's comparison fails too.
std::int64_t scalar(const std::string& path, const std::string& sql) {
  auto c = Conn::Open(path, SQLITE_OPEN_READONLY);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  if (!c) return -1;
  auto row = (*c)->QueryRow(sql);
  EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().Text();
  return row ? row->Int(0) : -1;
}

// The first run knows 001 alone, the second adds 002, and the third has nothing left to do. One
// row in b shows that the INSERT in 002 ran once.
TEST(Runner, AppliesOnlyWhatIsMissing) {
  TempDir dir;
  const std::string path = dir.File("r.db");
  // The files are named without a directory while the list has "migrations/" in front, so this
  // also goes through the fallback in findFile.
  FakeMigrations fm{{{"001_a.sql", "CREATE TABLE a (x);"},
                     {"002_b.sql", "CREATE TABLE b (x); INSERT INTO b VALUES (1);"}},
                    {{"001", "migrations/001_a.sql"}}};
  ASSERT_TRUE(runOn(path, fm, {}).has_value());
  fm.list.push_back({"002", "migrations/002_b.sql"});
  ASSERT_TRUE(runOn(path, fm, {}).has_value());  // 001 is not run again (it would fail)
  ASSERT_TRUE(runOn(path, fm, {}).has_value());
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM b"), 1);
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM schema_migrations"), 2);
}

// Runs one broken file both ways: its CREATE TABLE works and its INSERT then fails. In a
// transaction the table is rolled back, leaving 0; without one it stays, leaving 1. In both cases
// 001 is not recorded.
TEST(Runner, FailedFileLeavesTraceOnlyWithoutTransaction) {
  struct Case {
    std::string name;
    bool noTx;
    std::int64_t tablesLeft;
  };
  for (const auto& c : std::vector<Case>{{"in a transaction", false, 0}, {"without transaction", true, 1}}) {
    TempDir dir;
    const std::string path = dir.File("r.db");
    FakeMigrations fm{{{"001_a.sql", "CREATE TABLE a (x);\nINSERT INTO missing VALUES (1);\n"}},
                      {{"001", "migrations/001_a.sql"}}};
    std::set<std::string_view> noTx;
    if (c.noTx) noTx.insert("001");
    auto r = runOn(path, fm, noTx);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), "apply 001: no such table: missing") << c.name;
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'a'"), c.tablesLeft) << c.name;
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM schema_migrations"), 0) << c.name;
  }
}

TEST(Runner, MissingFileIsAnError) {
  TempDir dir;
  FakeMigrations fm{{}, {{"001", "migrations/001_gone.sql"}}};
  // Keeps the group from being empty, under a name that neither lookup can match.
  fm.files.push_back({"zzz.sql", ""});
  auto r = runOn(dir.File("r.db"), fm, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("read migration 001: ")) << r.error().Text();
}

// Accounts a1 and a2 differ in letter case alone and must be named in the refusal; a3 has no twin
// and must not be.
TEST(Migrations, EmailCaseCollisionRefuses032) {
  TempDir dir;
  const std::string path = dir.File("c.db");
  MigrateUpTo(path, "031",
              "INSERT INTO accounts (id, email, password_hash, created_at) VALUES"
              " ('a1', 'Admin@Example.com', 'h', 't'), ('a2', 'admin@example.com', 'h', 't'),"
              " ('a3', 'solo@example.com', 'h', 't');");
  auto s = Open(path, false);
  ASSERT_FALSE(s.has_value());
  const std::string text = s.error().Text();
  EXPECT_TRUE(text.starts_with("apply migrations: migration 032: cannot enforce case-insensitive account-email "
                               "uniqueness — these accounts have case-variant duplicate emails: ["))
      << text;
  EXPECT_TRUE(text.ends_with("]; remove the non-admin duplicate row(s) before upgrading")) << text;
  // Each address is searched for separately because GROUP_CONCAT promises no order within the
  // group.
  EXPECT_NE(text.find("Admin@Example.com"), std::string::npos);
  EXPECT_NE(text.find("admin@example.com"), std::string::npos);
  EXPECT_EQ(text.find("solo@"), std::string::npos);
  // Comparing versions as text works because of the padding. Zero rows show that the run stopped
  // at 032 instead of going on to later files.
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM schema_migrations WHERE version >= '032'"), 0);
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_accounts_email_lower'"), 0);

  // Once the duplicate is gone the upgrade goes through.
  {
    auto c = Conn::Open(path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->ExecScript("DELETE FROM accounts WHERE id = 'a2'").has_value());
  }
  // Opens the same file again: the run resumes at 032 and ends with the full 87 versions.
  auto ok = Open(path, false);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(versions(**ok).size(), 87u);
}

// Starts with a row in schema_migrations that matches no listed version. The upgrade must keep it,
// giving 88 rows (87 versions and the marker), and also carry it into maintenance_markers with
// applied_at NULL.
TEST(Migrations, LegacyMarkerRowDoesNotDisturbAndIsAdopted) {
  TempDir dir;
  const std::string path = dir.File("m.db");
  MigrateUpTo(path, "073", "INSERT INTO schema_migrations (version) VALUES ('027b_legacy_orphan_populate');");
  // The second pass opens a database that is already up to date and must find the same single
  // marker. It expects applied_at to be NULL again, so the BackfillMarkerApplied call of the first
  // pass must not have filled it in.
  for (int i = 0; i < 2; ++i) {
    auto s = Open(path, false);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    auto rows = Sql(**s, "SELECT name, applied_at IS NULL FROM maintenance_markers");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Text(0), "027b_legacy_orphan_populate");
    EXPECT_EQ(rows[0].Int(1), 1);
    EXPECT_EQ(Sql(**s, "SELECT COUNT(*) FROM schema_migrations").at(0).Int(0), 88);
    auto applied = (*s)->BackfillMarkerApplied(bg, "027b_legacy_orphan_populate");
    ASSERT_TRUE(applied.has_value());
    EXPECT_TRUE(*applied);
  }
}

// Upgrades in three stages, at 017, at 064 and then to the end, adding rows at the first two
// stops. Rows must go in while the old schema is in place, or the later migrations would have
// nothing to convert.
TEST(Migrations, DataMoves) {
  TempDir dir;
  const std::string path = dir.File("d.db");
  std::string devices =
      "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('big', 'b@x', 'h', 't'), ('small', 's@x', "
      "'h', 't');"
      "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, advertised_routes) VALUES"
      " ('r1', 'small', 'h', 'linux', 'k-r1', '10.9.0.1', 't', '[\"192.168.1.0/24\"]'),"
      " ('r2', 'small', 'h', 'linux', 'k-r2', '10.9.0.2', 't', '[]');";
  // 101 live devices and one revoked one for the account whose quota grows.
  for (int i = 0; i < 102; ++i) {
    // The loop makes b0 to b101 and revokes b101 alone, which leaves 101 live devices.
    devices += fmt::format(
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, revoked_at) "
        "VALUES ('b{0}', 'big', 'h', 'linux', 'k-b{0}', '10.8.0.{0}', 't', {1});",
        i, i == 101 ? "'gone'" : "NULL");
  }
  MigrateUpTo(path, "017", devices);
  MigrateUpTo(path, "064",
              "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, status, created_at, "
              "updated_at) VALUES ('s1', 'small', 'big', 'declined', 't', 't');"
              "INSERT INTO account_capabilities (account_id, capability) VALUES"
              " ('small', 'device.view'), ('small', 'admin.fleet_view'), ('small', 'admin.diag_ops'),"
              " ('small', 'owner.vip_reclaim'), ('small', 'custom.thing'),"
              " ('big', 'terminal.general'), ('big', 'admin.terminals_admin');"
              "INSERT INTO coord_settings (key, value, updated_at) VALUES"
              " ('member_capability_pool', '[\"topology.view\",\"device.view\",\"admin.diag_ops\",\"zzz\"]', 't');");
  auto s = Open(path, false);
  ASSERT_TRUE(s.has_value()) << s.error().Text();

  // r1 advertised a route before the upgrade, so advertising is on and the route is approved. r2
  // had an empty list, so it ends with advertising off and nothing approved.
  auto dev = Sql(**s, "SELECT id, applied_vip = virtual_ip, advertise_enabled, approved_routes FROM devices "
                      "WHERE id IN ('r1', 'r2') ORDER BY id");
  ASSERT_EQ(dev.size(), 2u);
  EXPECT_EQ(dev[0].Int(1), 1);
  EXPECT_EQ(dev[0].Int(2), 1);
  EXPECT_EQ(dev[0].Text(3), "[\"192.168.1.0/24\"]");
  EXPECT_EQ(dev[1].Int(2), 0);
  EXPECT_EQ(dev[1].Text(3), "[]");

  // Sorted by id, so big comes first. Its 101 live devices raise its quota to 101; counting the
  // revoked one would give 102. With two devices, small gets 100.
  auto quota = Sql(**s, "SELECT id, device_quota FROM accounts ORDER BY id");
  EXPECT_EQ(quota.at(0).Int(1), 101);
  EXPECT_EQ(quota.at(1).Int(1), 100);

  // The share was inserted without caps and gets both, even though its status is declined.
  EXPECT_EQ(Sql(**s, "SELECT caps FROM cross_account_shares").at(0).Text(0),
            "[\"share.exit_node\",\"share.terminal\"]");

  std::vector<std::string> caps;
  for (auto& r : Sql(**s, "SELECT account_id || ' ' || capability FROM account_capabilities ORDER BY 1")) {
    caps.push_back(r.Text(0));
  }
  // One old name can turn into several new ones: the two rows of big become three, and the five of
  // small become fourteen. The unknown custom.thing passes through unchanged.
  EXPECT_EQ(caps, (std::vector<std::string>{
                      "big terminal.config@all", "big terminal.general@self", "big terminal.use@all",
                      "small custom.thing", "small device.dial_override@all", "small device.endpoint_history@all",
                      "small device.endpoint_history@self", "small device.rename@all", "small device.view@all",
                      "small device.view@self", "small device.vip@all", "small disconnect.view@all",
                      "small help.delete@all", "small pairpolicy.manage@all", "small topology.trace@all",
                      "small topology.view@all", "small vip.reclaim@global"}));
  // In the pool, device.view and topology.view come out with @self, admin.diag_ops is gone and the
  // unknown zzz is kept. The result is sorted.
  EXPECT_EQ(Sql(**s, "SELECT value FROM coord_settings WHERE key = 'member_capability_pool'").at(0).Text(0),
            "[\"device.endpoint_history@self\",\"device.view@self\",\"topology.view@self\",\"zzz\"]");
}

// Four values that are not arrays of strings: broken JSON, an object, an array with a number in it
// and a bare string. Each must come through unchanged without stopping the upgrade.
TEST(Migrations, CapabilityPoolLeftAloneUnlessAStringArray) {
  for (std::string pool : {"not json", "{\"a\":1}", "[\"device.view\",1]", "\"device.view\""}) {
    TempDir dir;
    const std::string path = dir.File("p.db");
    MigrateUpTo(path, "069",
                "INSERT INTO coord_settings (key, value, updated_at) VALUES ('member_capability_pool', '" + pool +
                    "', 't');");
    auto s = Open(path, false);
    ASSERT_TRUE(s.has_value()) << pool << ": " << s.error().Text();
    EXPECT_EQ(Sql(**s, "SELECT value FROM coord_settings").at(0).Text(0), pool);
  }
}

TEST(PreChecks, EdgeLabelCollisionsAndOrphanCount) {
  auto s = Open(":memory:", false);
  ASSERT_TRUE(s.has_value());
  // h1 and h2 share a label and must be reported; h3 and h4 share the empty one and must not. The
  // two ghost rows name devices that do not exist, so the 066 count is 2.
  Script(**s,
         // The state just before 063: the label back-filled, no index yet.
         "DROP INDEX idx_termgw_hosts_edge_label;"
         "INSERT INTO termgw_hosts (host_id, name, url, secret_enc, created_at, updated_at, public_entry, "
         "edge_label) VALUES ('h1', 'n', 'u', x'00', 't', 't', 'https://a.example', 'edge'),"
         " ('h2', 'n', 'u', x'00', 't', 't', 'https://b.example', 'edge'),"
         " ('h3', 'n', 'u', x'00', 't', 't', 'https://c.example', ''),"
         " ('h4', 'n', 'u', x'00', 't', 't', 'https://d.example', '');"
         "INSERT INTO device_terminal_host (device_id, viewer_account_id) VALUES ('ghost', 'a'), ('ghost2', 'a');");
  std::vector<std::string> logged;
  std::mutex mu;
  // The sink writes to locals of this test by reference, under a lock in case another thread logs.
  // It has to be removed before they go out of scope.
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    logged.emplace_back(line);
  });
  auto r = (*s)->coreForTest().withConn(bg, [&](Exec& db) -> base::Result<void> {
    // Inside this lambda the checks are EXPECT, since a failing ASSERT returns without a value and
    // the lambda must return a Result.
    auto e = runMigrationPreChecks(bg, "063", db);
    EXPECT_FALSE(e.has_value());
    if (!e) {
      EXPECT_TRUE(e.error().Text().starts_with(
          "migration 063: cannot enforce unique edge_label — these hosts derive the same label: "
          "edge_label=\"edge\" ← host_id=h1,h2 (public_entry: https://a.example | https://b.example); the console "
          "is NOT reachable here"))
          << e.error().Text();
    }
    return runMigrationPreChecks(bg, "066", db);
  });
  base::SetLogSink(nullptr);
  EXPECT_TRUE(r.has_value());
  // One line in total: the 063 refusal comes back as an error and logs nothing, while the 066
  // count is logged and still succeeds.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("store: migration 066 will DISCARD 2 orphan device_terminal_host row(s)"),
            std::string::npos)
      << logged[0];
}

}  // namespace
}  // namespace store
