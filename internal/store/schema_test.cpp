// The schema a fresh database ends up with, table by table, compared with
// a readable fixture (testdata/schema.golden). Regenerate after a new
// migration with COORD_UPDATE_GOLDEN=1 and review the difference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::Sql;

std::string orNull(const Row& r, std::size_t i) { return r.IsNull(i) ? "NULL" : r.Text(i); }

// Tables and indexes are ordered by name, so the dump does not depend on the order in which
// migrations created them. Column order does show, through cid, because a table's column order is
// part of its schema.
std::string dumpSchema(sqliteStore& s) {
  std::string out;
  auto tables = Sql(s, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  for (auto& t : tables) {
    const std::string name = t.Text(0);
    out += fmt::format("table {}\n", name);
    // cid | name | type | notnull | default | pk
    for (auto& c : Sql(s, fmt::format("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('{}')", name))) {
      out += fmt::format("  column {:>2} {:<24} {:<8} notnull={} default={} pk={}\n", c.Int(0), c.Text(1), c.Text(2),
                         c.Int(3), orNull(c, 4), c.Int(5));
    }
    // A foreign key over several columns gives one row per column pair, with a shared id and seq
    // for the order. "to" is NULL when the constraint names no parent column, hence orNull.
    for (auto& f : Sql(s, fmt::format("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('{}') "
                                      "ORDER BY id, seq",
                                      name))) {
      out += fmt::format("  foreign key {} -> {}({}) on delete {}\n", f.Text(0), f.Text(1), orNull(f, 2), f.Text(3));
    }
    // The list also holds the indexes SQLite makes by itself: origin is c for CREATE INDEX, u for
    // a UNIQUE constraint and pk for a primary key.
    for (auto& i : Sql(s, fmt::format("SELECT name, \"unique\", origin, partial FROM pragma_index_list('{}') ORDER BY name", name))) {
      const std::string idx = i.Text(0);
      std::string cols;
      // index_xinfo has the desc column that index_info lacks. It also lists columns stored in the
      // index outside its key, such as the rowid; key = 1 drops those.
      for (auto& k : Sql(s, fmt::format("SELECT name, \"desc\" FROM pragma_index_xinfo('{}') WHERE key = 1 ORDER BY seqno", idx))) {
        if (!cols.empty()) cols += ", ";
        cols += k.IsNull(0) ? "<expr>" : k.Text(0);
        if (k.Int(1)) cols += " DESC";
      }
      out += fmt::format("  index {} unique={} origin={} partial={} ({})\n", idx, i.Int(1), i.Text(2), i.Int(3), cols);
      auto sql = Sql(s, fmt::format("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = '{}'", idx));
      if (!sql.empty() && !sql[0].IsNull(0)) {
        std::string text = sql[0].Text(0);
        std::string flat;
        // Runs of spaces and newlines fold into one space, so a new layout of the same statement
        // leaves the dump alone. The space is written just before the next visible character,
        // which drops it at both ends.
        bool space = false;
        for (char ch : text) {
          if (ch == '\n' || ch == ' ') {
            space = true;
            continue;
          }
          if (space && !flat.empty()) flat += ' ';
          space = false;
          flat += ch;
        }
        out += fmt::format("    {}\n", flat);
      }
    }
    out += "\n";
  }
  return out;
}

TEST(Schema, MatchesGolden) {
  auto s = Open(":memory:", false);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  const std::string got = dumpSchema(**s);
  const std::string path = std::string(COORD_STORE_TESTDATA) + "/schema.golden";
  // Any value turns this on, even an empty one. The temporary stream is closed at the end of its
  // statement, so the read below sees the new text.
  if (std::getenv("COORD_UPDATE_GOLDEN")) {
    std::ofstream(path) << got;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << "missing " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

// What the pragmas do not show: CHECK constraints and the delete actions.
TEST(Schema, ConstraintsHold) {
  auto s = Open(":memory:", false);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Account b gets no device, so that later an auth_keys row alone stands in the way of deleting
  // it.
  testing::Script(**s,
                  "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'a@x', 'h', 't'), "
                  "('b', 'b@x', 'h', 't');"
                  "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
                  "('d1', 'a', 'h', 'l', 'k1', '10.0.0.1', 't'), ('d2', 'a', 'h', 'l', 'k2', '10.0.0.2', 't');");
  struct Case {
    std::string sql;
    std::string wantErr;  // empty: accepted
  };
  // The cases share one database and run in order, so accepted rows stay for the later ones: the
  // auth_keys row must come before the deletion it blocks. The pair is refused as d2, d1 but
  // accepted as d1, d2, and 'A@X' collides with the stored 'a@x'.
  for (const auto& c : std::vector<Case>{
           {"INSERT INTO device_status VALUES ('d1', 2, 't', 'x')", "CHECK constraint failed"},
           {"INSERT INTO device_status VALUES ('d1', 1, 't', 'x')", ""},
           {"INSERT INTO pair_link_policy (device_a, device_b, policy, updated_at, updated_by_admin_email) "
            "VALUES ('d1', 'd2', 'sometimes', 't', 'x')",
            "CHECK constraint failed"},
           {"INSERT INTO pair_link_policy (device_a, device_b, policy, updated_at, updated_by_admin_email) "
            "VALUES ('d2', 'd1', 'blocked', 't', 'x')",
            "CHECK constraint failed"},
           {"INSERT INTO pair_link_policy (device_a, device_b, policy, updated_at, updated_by_admin_email) "
            "VALUES ('d1', 'd2', 'relay-only', 't', 'x')",
            ""},
           {"INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('c', 'A@X', 'h', 't')",
            "UNIQUE constraint failed"},
           {"INSERT INTO auth_keys (key_id, account_id, secret_hash, expires_at, created_at) "
            "VALUES ('k', 'b', 'h', 1, 1)",
            ""},
           {"DELETE FROM accounts WHERE id = 'b'", "FOREIGN KEY constraint failed"},
           {"INSERT INTO refresh_tokens (token_hash, device_id, account_id, issued_at, expires_at) "
            "VALUES ('t1', 'nope', 'a', 't', 't')",
            "FOREIGN KEY constraint failed"},
       }) {
    auto r = (*s)->coreForTest().withConn(base::Context::Background(), [&](Exec& db) { return db.Exec(c.sql); });
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r.has_value()) << c.sql << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.sql;
      EXPECT_NE(r.error().Text().find(c.wantErr), std::string::npos) << r.error().Text();
    }
  }
  // Deleting a device takes its status and pair rows with it.
  testing::Script(**s, "DELETE FROM devices WHERE id = 'd2'");
  EXPECT_EQ(Sql(**s, "SELECT COUNT(*) FROM pair_link_policy").at(0).Int(0), 0);
  // The remaining row is d1's: deleting d2 removes the pair they share but not the other device's
  // status.
  EXPECT_EQ(Sql(**s, "SELECT COUNT(*) FROM device_status").at(0).Int(0), 1);
  testing::Script(**s, "DELETE FROM devices WHERE id = 'd1'");
  EXPECT_EQ(Sql(**s, "SELECT COUNT(*) FROM device_status").at(0).Int(0), 0);
}

}  // namespace
}  // namespace store
