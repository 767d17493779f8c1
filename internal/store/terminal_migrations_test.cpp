// The terminal tables' migrations: an older database gains them and keeps
// its rows, the edge-label back-fill and its uniqueness check, the
// per-viewer rebuilds, and the constraints the final tables enforce.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "internal/base/testcontext.h"
#include "internal/store/migrations.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;

// The 26 versions the first test leaves out; with the 61 others they make up the 87 it expects
// after the upgrade. A new migration changes one of the two parts and the total.
const std::set<std::string_view> kTerminalVersions = {
    "033", "035", "039", "045", "047", "048", "049", "056", "058", "059", "061", "062", "063",
    "066", "067", "068", "074", "075", "076", "077", "078", "079", "080", "081", "082", "083"};

// Builds a database with the non-terminal migrations alone, fills it, closes it and then lets Open
// add the versions that are absent from schema_migrations.
TEST(TerminalMigrations, PreviousBuildDatabaseGainsThemAndKeepsItsRows) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  {
    // What the build without terminal tables left behind.
    std::vector<Migration> core;
    for (const auto& m : migrationList()) {
      if (!kTerminalVersions.contains(m.version)) core.push_back(m);
    }
    // Guards the split itself: a terminal version missing from kTerminalVersions would land in
    // core, and the test would no longer start from a database without it.
    ASSERT_EQ(core.size(), 61u);
    auto h = openReadWriteHandle(addConnectionParams(path));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    ASSERT_TRUE(applyMigrationsUsing(bg, **h, embeddedMigrations(), core, noTxMigrations()).has_value());
    // The devterm_mode row is written before the terminal migrations run, and pilot must still be
    // there afterwards, so none of them may overwrite an existing setting.
    auto e = (*h)->With(bg, [](Exec& db) {
      return db.ExecScript(
          "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'a@x', 'h', 't'), "
          "('b', 'b@x', 'h', 't');"
          "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
          "('d1', 'a', 'h', 'linux', 'k1', '10.0.0.1', 't');"
          "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
          "created_at, updated_at) VALUES ('s1', 'a', 'b', 'd1', 'accepted', 't', 't');"
          "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'pilot', 't');");
    });
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    ASSERT_TRUE((*h)->Close().has_value());
  }
  auto s = Open(path, false);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  std::vector<std::string> applied;
  for (auto& r : Sql(**s, "SELECT version FROM schema_migrations ORDER BY version")) applied.push_back(r.Text(0));
  EXPECT_EQ(applied.size(), 87u);
  for (auto v : kTerminalVersions) {
    EXPECT_NE(std::find(applied.begin(), applied.end(), std::string(v)), applied.end()) << v;
  }
  for (auto idx : {"devterm_ticket_keys_one_active", "devterm_relays_one_default", "idx_termgw_hosts_edge_label",
                   "idx_dsg_until"}) {
    EXPECT_EQ(Sql(**s, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '{}'", idx))
                  .at(0)
                  .Int(0),
              1)
        << idx;
  }
  EXPECT_EQ(Sql(**s, "SELECT COUNT(*) FROM accounts").at(0).Int(0), 2);
  EXPECT_EQ(Sql(**s, "SELECT owner_device_id || ' ' || status FROM cross_account_shares").at(0).Text(0),
            "d1 accepted");
  EXPECT_EQ(Sql(**s, "SELECT value FROM coord_settings WHERE key = 'devterm_mode'").at(0).Text(0), "pilot");
  ASSERT_TRUE((*s)->Close().has_value());

  // A second start applies nothing.
  auto again = Open(path, false);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(Sql(**again, "SELECT COUNT(*) FROM schema_migrations").at(0).Int(0), 87);
}

TEST(TerminalMigrations, EdgeLabelBackFill) {
  struct Case {
    std::string entry;
    std::string label;  // empty: none derived
  };
  const std::string l32(32, 'a');
  const std::vector<Case> cases = {
      {"https://edge1.example.com", "edge1"},
      {"https://solo", "solo"},
      {"https://a-b-9.example", "a-b-9"},
      {"https://" + l32 + ".example", l32},
      {"https://b" + l32 + ".example", ""},  // 33 characters
      {"https://Upper.example", ""},
      {"http://plain.example", ""},
      {"HTTPS://caps.example", ""},
      {"https://-dash.example", ""},
      {"https://dash-.example", ""},
      {"https://under_score.example", ""},
      {"https://host:8443", ""},
      {"https://.example", ""},
      {"", ""},
  };
  TempDir dir;
  const std::string path = dir.File("e.db");
  std::string sql;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Row h0 belongs to case 0, h1 to case 1 and so on. The labels expected here differ from one
    // another, since two equal ones would make migration 063 stop Open. updated_at starts as t0 so
    // that a later change can be seen.
    sql += fmt::format(
        "INSERT INTO termgw_hosts (host_id, name, url, secret_enc, created_at, updated_at, public_entry) "
        "VALUES ('h{}', 'n', 'https://u', x'01', 't0', 't0', '{}');",
        i, cases[i].entry);
  }
  // Stopping at 061 puts the rows in before edge_label is filled, so the labels read below can
  // come only from the upgrade in Open.
  MigrateUpTo(path, "061", sql);
  auto s = Open(path, false);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto row = Sql(**s, fmt::format("SELECT edge_label, updated_at FROM termgw_hosts WHERE host_id = 'h{}'", i));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0].Text(0), cases[i].label) << cases[i].entry;
    const std::string at = row[0].Text(1);
    if (cases[i].label.empty()) {
      // A row that gets no label must not be touched at all, so updated_at keeps the value it was
      // inserted with.
      EXPECT_EQ(at, "t0") << cases[i].entry;
    } else {
      // The migration's moment, fixed width: milliseconds then six zeros.
      EXPECT_EQ(at.size(), 30u) << at;
      // The 30 characters are 19 for date and time, the dot, nine fraction digits and the Z, so
      // 678 milliseconds end in .678000000Z.
      EXPECT_TRUE(at.ends_with("000000Z")) << at;
      auto parsed = parseAnyTime(at);
      EXPECT_TRUE(parsed.has_value()) << at;
    }
  }
}

// same.a.example and same.b.example both shorten to same. Migration 062 succeeds and stays
// recorded, then 063 refuses to go on, because a unique index could not hold both hosts.
TEST(TerminalMigrations, DuplicateBackFilledLabelStopsBeforeTheIndex) {
  TempDir dir;
  const std::string path = dir.File("dup.db");
  MigrateUpTo(path, "061",
              "INSERT INTO termgw_hosts (host_id, name, url, secret_enc, created_at, updated_at, public_entry) "
              "VALUES ('h1', 'n', 'u', x'01', 't', 't', 'https://same.a.example'),"
              " ('h2', 'n', 'u', x'01', 't', 't', 'https://same.b.example');");
  auto s = Open(path, false);
  ASSERT_FALSE(s.has_value());
  // Compares the beginning only, so the text after the semicolon is not pinned. Both hosts and
  // their entries must be listed, which lets a reader find the clash from the message alone.
  EXPECT_TRUE(s.error().Text().starts_with(
      "apply migrations: migration 063: cannot enforce unique edge_label — these hosts derive the same label: "
      "edge_label=\"same\" ← host_id=h1,h2 (public_entry: https://same.a.example | https://same.b.example); "))
      << s.error().Text();
  // Open refuses this file, so its state is read through a bare read-only connection, which cannot
  // alter what it checks.
  auto c = Conn::Open(path, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->QueryRow("SELECT COUNT(*) FROM schema_migrations WHERE version = '062'")->Int(0), 1);
  // Versions are zero-padded text of equal length, so >= on strings follows their numbers; 0 shows
  // the run stopped at 063 instead of skipping it and applying later ones.
  EXPECT_EQ((*c)->QueryRow("SELECT COUNT(*) FROM schema_migrations WHERE version >= '063'")->Int(0), 0);
}

// At 065 the three tables have no viewer column. The upgrade keeps each row under the account that
// owns its device, so d1's rows become a's and d2's become b's; a device missing from devices has
// no owner to give, and its rows are dropped.
TEST(TerminalMigrations, PerViewerRebuildsKeepOwnersRowsAndDropVanishedDevices) {
  TempDir dir;
  const std::string path = dir.File("v.db");
  // The device gone gets a row in each table. device_terminal_host has no foreign key and takes it
  // as it is, while the other two refer to devices, so enforcement is switched off around their
  // inserts.
  MigrateUpTo(path, "065",
              "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'a@x', 'h', 't'), "
              "('b', 'b@x', 'h', 't');"
              "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
              "('d1', 'a', 'h', 'linux', 'k1', '10.0.0.1', 't'), ('d2', 'b', 'h', 'linux', 'k2', '10.0.0.2', 't');"
              "INSERT INTO device_terminal_host (device_id, host, entry_id) VALUES ('d1', 'coord', 'e1'), "
              "('d2', 'h9', ''), ('gone', 'coord', '');"
              "INSERT INTO device_terminal_preset (device_id, preset, enabled, updated_at) VALUES "
              "('d1', 'top', 1, 't1');"
              "INSERT INTO device_terminal_slot_note (host_id, device_id, slot, note, updated_at, host_legacy) "
              "VALUES ('local', 'd1', 2, 'build', 't2', NULL), ('coord', 'd2', 1, 'logs', 't3', 'box1');"
              // Rows of a vanished device, as an old database can hold them.
              "PRAGMA foreign_keys = OFF;"
              "INSERT INTO device_terminal_preset (device_id, preset, enabled, updated_at) VALUES "
              "('gone', 'x', 0, 't');"
              "INSERT INTO device_terminal_slot_note (host_id, device_id, slot, note, updated_at) VALUES "
              "('local', 'gone', 1, 'x', 't');"
              "PRAGMA foreign_keys = ON;");
  auto s = Open(path, false);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto rows = [&](const std::string& sql) {
    std::vector<std::string> out;
    for (auto& r : Sql(**s, sql)) out.push_back(r.Text(0));
    return out;
  };
  EXPECT_EQ(rows("SELECT device_id || ' ' || viewer_account_id || ' ' || host || ' ' || entry_id "
                 "FROM device_terminal_host ORDER BY device_id"),
            (std::vector<std::string>{"d1 a coord e1", "d2 b h9 "}));
  EXPECT_EQ(rows("SELECT device_id || ' ' || viewer_account_id || ' ' || preset || ' ' || enabled || ' ' || "
                 "updated_at FROM device_terminal_preset ORDER BY device_id"),
            (std::vector<std::string>{"d1 a top 1 t1"}));
  // In SQLite, || with a NULL operand makes the whole text NULL, so the nullable host_legacy is
  // wrapped; d2's box1 must survive the rebuild.
  EXPECT_EQ(rows("SELECT host_id || ' ' || device_id || ' ' || viewer_account_id || ' ' || slot || ' ' || note || "
                 "' ' || updated_at || ' ' || COALESCE(host_legacy, 'NULL') FROM device_terminal_slot_note "
                 "ORDER BY device_id"),
            (std::vector<std::string>{"local d1 a 2 build t2 NULL", "coord d2 b 1 logs t3 box1"}));
  // The keys now hold the viewer: a grantee's own rows sit beside the owner's.
  Script(**s,
         "INSERT INTO device_terminal_host (device_id, viewer_account_id, host) VALUES ('d1', 'b', 'coord');"
         "INSERT INTO device_terminal_preset (device_id, viewer_account_id, preset, updated_at) VALUES "
         "('d1', 'b', 'htop', 't');"
         "INSERT INTO device_terminal_slot_note (host_id, device_id, viewer_account_id, slot, note, updated_at) "
         "VALUES ('local', 'd1', 'b', 2, 'mine', 't');");
  // Foreign-key enforcement is back on, and the rebuilt tables still cascade.
  EXPECT_EQ(Sql(**s, "PRAGMA foreign_keys").at(0).Int(0), 1);
  // Presets held d1/a and d1/b, so 0 are left. Slot notes also held d2/b, so 1 is left.
  // device_terminal_host keeps all of d1/a, d1/b and d2/b.
  Script(**s, "DELETE FROM devices WHERE id = 'd1'");
  EXPECT_EQ(Sql(**s, "SELECT COUNT(*) FROM device_terminal_preset").at(0).Int(0), 0);
  EXPECT_EQ(Sql(**s, "SELECT COUNT(*) FROM device_terminal_slot_note").at(0).Int(0), 1);
  EXPECT_EQ(Sql(**s, "SELECT COUNT(*) FROM device_terminal_host").at(0).Int(0), 3);  // no foreign key
}

// What the pragmas of the schema fixture do not show: CHECKs and the
// partial unique indexes of the terminal tables.
TEST(TerminalMigrations, ConstraintsHold) {
  auto s = Open(":memory:", false);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // These rows are what the cases collide with: one active key, one default relay and one host
  // with the label edge.
  Script(**s,
         "INSERT INTO devterm_ticket_keys (kid, public_key, private_enc, state, created_at) VALUES "
         "('k1', x'01', x'02', 'active', 't');"
         "INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, updated_at) "
         "VALUES ('r1', 'n', 'https://r1', 1, 'active', 't', 't');"
         "INSERT INTO termgw_hosts (host_id, name, url, secret_enc, created_at, updated_at, edge_label) VALUES "
         "('h1', 'n', 'u', x'01', 't', 't', 'edge'), ('h2', 'n', 'u', x'01', 't', 't', '');");
  // With never = 1 a grant is accepted with duration_sec 0 and until_unix NULL; 60 in the first or
  // 99 in the second breaks the CHECK, and so does never = 0 with neither set. s1 passes with
  // never = 0 and 3600 seconds.
  const std::string grant =
      "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
      "duration_sec, until_unix, since_unix, updated_at) VALUES ";
  struct Case {
    std::string sql;
    std::string wantErr;  // empty: accepted
  };
  // The cases share one database and run in order, so an accepted row counts for those after it
  // and a refused one leaves its key free. k2 is refused as a second active key, then accepted as
  // verify; r2 is refused as a second default, then accepted without is_default. Grant s1 takes d1
  // and g, so s2 for the same pair fails in spite of a new share_id and shell_user, and passes
  // once it names d2. The label edge is taken by h1, but EDGE is accepted, as the comparison is
  // case-sensitive.
  for (const auto& c : std::vector<Case>{
           {"INSERT INTO devterm_ticket_keys (kid, public_key, private_enc, state, created_at) VALUES "
            "('k2', x'01', x'02', 'active', 't')",
            "UNIQUE constraint failed"},
           {"INSERT INTO devterm_ticket_keys (kid, public_key, private_enc, state, created_at) VALUES "
            "('k2', x'01', x'02', 'verify', 't')",
            ""},
           {"INSERT INTO devterm_ticket_keys (kid, public_key, private_enc, state, created_at) VALUES "
            "('k3', x'01', x'02', 'Active', 't')",
            "CHECK constraint failed"},
           {"INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, updated_at) "
            "VALUES ('r2', 'n', 'https://r2', 1, 'active', 't', 't')",
            "UNIQUE constraint failed"},
           {"INSERT INTO devterm_relays (relay_id, name, entry_origin, state, created_at, updated_at) "
            "VALUES ('r2', 'n', 'https://r2', 'pending', 't', 't')",
            ""},
           {"INSERT INTO termgw_hosts (host_id, name, url, secret_enc, created_at, updated_at, edge_label) VALUES "
            "('h3', 'n', 'u', x'01', 't', 't', 'edge')",
            "UNIQUE constraint failed"},
           {"INSERT INTO termgw_hosts (host_id, name, url, secret_enc, created_at, updated_at, edge_label) VALUES "
            "('h3', 'n', 'u', x'01', 't', 't', 'EDGE')",
            ""},
           {"INSERT INTO termgw_hosts (host_id, name, url, secret_enc, created_at, updated_at) VALUES "
            "('h4', 'n', 'u', x'01', 't', 't')",
            ""},
           {grant + "('s1', 'd1', 'g', 'alice', 0, 3600, NULL, 1, 't')", ""},
           {grant + "('s2', 'd1', 'g', 'bob', 1, 0, NULL, 1, 't')", "UNIQUE constraint failed"},
           {grant + "('s2', 'd2', 'g', '', 1, 0, NULL, 1, 't')", "CHECK constraint failed"},
           {grant + "('s2', 'd2', 'g', 'bob', 1, 60, NULL, 1, 't')", "CHECK constraint failed"},
           {grant + "('s2', 'd2', 'g', 'bob', 1, 0, 99, 1, 't')", "CHECK constraint failed"},
           {grant + "('s2', 'd2', 'g', 'bob', 0, 0, NULL, 1, 't')", "CHECK constraint failed"},
           {"INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, duration_sec, "
            "since_unix, updated_at) VALUES ('s2', 'd2', 'g', 'bob', 60, 1, 't')",
            "NOT NULL constraint failed"},
           {grant + "('s2', 'd2', 'g', 'bob', 1, 0, NULL, 1, 't')", ""},
           {"UPDATE devterm_share_grants SET hold = 'held' WHERE share_id = 's2'", "CHECK constraint failed"},
           {"INSERT INTO devterm_slot_remarks VALUES ('d1', 'a', 6, 'x', 't', 'a')", "CHECK constraint failed"},
           {"INSERT INTO devterm_slot_remarks VALUES ('d1', 'a', 5, '', 't', 'a')", "CHECK constraint failed"},
           {"INSERT INTO devterm_slot_relays VALUES ('d1', 'a', 0, 'sid', 'r1', 't')", "CHECK constraint failed"},
           {"INSERT INTO devterm_relay_hosts (device_id, desired, created_at, updated_at) VALUES "
            "('d1', 'maybe', 't', 't')",
            "CHECK constraint failed"},
           {"INSERT INTO devterm_relay_hosts (device_id, adopt_state, created_at, updated_at) VALUES "
            "('d1', 'stolen', 't', 't')",
            "CHECK constraint failed"},
           {"INSERT INTO termgw_host_adopt (device_id, desired, created_at, updated_at) VALUES "
            "('d1', 'grab', 't', 't')",
            "CHECK constraint failed"},
           {"INSERT INTO devterm_peer_plan VALUES ('d1', 2, 'a', '[]', '[]', 't', 'h')", "CHECK constraint failed"},
       }) {
    // Runs the SQL directly on a connection, beneath the store's own methods, so a refusal comes
    // from the schema and not from checks in code.
    auto r = (*s)->coreForTest().withConn(bg, [&](Exec& db) { return db.Exec(c.sql); });
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r.has_value()) << c.sql << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.sql;
      // SQLite names the table, column or constraint after this prefix, so the kind of refusal is
      // checked and not its full text.
      EXPECT_NE(r.error().Text().find(c.wantErr), std::string::npos) << c.sql << ": " << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace store
