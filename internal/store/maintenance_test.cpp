/*
 * Exercises the route rewrite and the maintenance markers against real SQLite databases, in memory
 * or in a temporary file. The text function is checked by a table of inputs, while the database
 * tests plant rows with raw SQL, call the store and read the columns back with raw SQL. Opening a
 * store already rewrites routes, so the on-demand tests insert their rows after Open to have
 * something left to rewrite. The marker tests cover a repeated record and a rolled-back
 * transaction.
 */
#include "internal/store/maintenance.h"

#include <gtest/gtest.h>

#include "internal/base/testcontext.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;

TEST(CanonicalizeRouteJSON, Cases) {
  struct Case {
    std::string in, want;
    bool changed;
  };
  for (const auto& c : std::vector<Case>{
           {R"(["10.1.2.3/24"])", R"(["10.1.2.0/24"])", true},
           {R"(["10.0.0.0/24 "])", R"(["10.0.0.0/24"])", true},
           {R"(["fd00:0:0:0::1/64"])", R"(["fd00::/64"])", true},
           {R"([ "10.0.0.0/8" , "192.168.0.0/16" ])", R"([ "10.0.0.0/8" , "192.168.0.0/16" ])", false},
           {R"(["not-a-cidr","172.16.5.4/12"])", R"(["not-a-cidr","172.16.0.0/12"])", true},
           {R"(["<b>&", "10.0.0.1/8"])", R"(["\u003cb\u003e\u0026","10.0.0.0/8"])", true},
           {"[]", "[]", false},
           {"", "", false},
           {"not json", "not json", false},
           {R"(["10.1.2.3/24", 5])", R"(["10.1.2.3/24", 5])", false},
           {"null", "null", false},
       }) {
    auto [out, changed] = canonicalizeRouteJSON(c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(changed, c.changed) << c.in;
  }
}

TEST(CanonicalizeDeviceRoutes, RewrittenAtOpen) {
  TempDir dir;
  const std::string path = dir.File("r.db");
  // The rows go in before Open so that it meets uncanonical data: d1 needs one column changed, d2
  // is canonical but oddly spaced, and d3 is revoked and mixes unparseable text with a route to
  // fix.
  MigrateUpTo(path, "073",
              "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'a@x', 'h', 't');"
              "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, "
              "advertised_routes, approved_routes, revoked_at) VALUES"
              " ('d1', 'a', 'h', 'linux', 'k1', '10.0.0.1', 't', '[\"10.1.2.3/24\"]', '[]', NULL),"
              " ('d2', 'a', 'h', 'linux', 'k2', '10.0.0.2', 't', '[ \"10.1.0.0/16\" ]', '[ \"10.1.0.0/16\" ]', NULL),"
              " ('d3', 'a', 'h', 'linux', 'k3', '10.0.0.3', 't', '[\"x\",\"10.1.2.3/24\"]', 'garbage', 'r');");
  // Open is the step under test; nothing else here calls the rewrite.
  auto s = Open(path, false);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto rows = Sql(**s, "SELECT id, advertised_routes, approved_routes FROM devices ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Text(1), "[\"10.1.2.0/24\"]");
  EXPECT_EQ(rows[0].Text(2), "[]");
  // The surviving inner spaces show that d2 was not rebuilt.
  EXPECT_EQ(rows[1].Text(1), "[ \"10.1.0.0/16\" ]");
  EXPECT_EQ(rows[1].Text(2), "[ \"10.1.0.0/16\" ]");
  EXPECT_EQ(rows[2].Text(1), "[\"x\",\"10.1.2.0/24\"]");  // revoked rows too
  // This row is updated because of its other column, so the unparseable text must come through the
  // write intact.
  EXPECT_EQ(rows[2].Text(2), "garbage");
}

TEST(CanonicalizeDeviceRoutes, NothingAfterSetReadOnly) {
  auto s = Open(":memory:", false);
  ASSERT_TRUE(s.has_value());
  Script(**s,
         "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'a@x', 'h', 't');"
         "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, advertised_routes) "
         "VALUES ('d1', 'a', 'h', 'linux', 'k1', '10.0.0.1', 't', '[\"10.1.2.3/24\"]');");
  // Has to follow the insert, since the planted row is itself a write.
  ASSERT_TRUE((*s)->SetReadOnly().has_value());
  // Success is expected, not an error: a read-only store skips the rewrite quietly, and the host
  // bits checked below remain.
  ASSERT_TRUE((*s)->CanonicalizeDeviceRouteColumns(bg).has_value());
  EXPECT_EQ(Sql(**s, "SELECT advertised_routes FROM devices").at(0).Text(0), "[\"10.1.2.3/24\"]");
}

TEST(CanonicalizeDeviceRoutes, OnDemand) {
  auto s = Open(":memory:", false);
  ASSERT_TRUE(s.has_value());
  // advertised_routes is left to its column default, so the update also has to match on that value
  // to reach the row.
  Script(**s,
         "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'a@x', 'h', 't');"
         "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, approved_routes) "
         "VALUES ('d1', 'a', 'h', 'linux', 'k1', '10.0.0.1', 't', '[\"fd00:0:0:0::1/64\"]');");
  ASSERT_TRUE((*s)->CanonicalizeDeviceRouteColumns(bg).has_value());
  EXPECT_EQ(Sql(**s, "SELECT approved_routes FROM devices").at(0).Text(0), "[\"fd00::/64\"]");
}

TEST(BackfillMarkers, RecordOnce) {
  auto s = Open(":memory:", false);
  ASSERT_TRUE(s.has_value());
  const std::string name = "cli_equivalent_caps_backfill_v1";
  auto before = (*s)->BackfillMarkerApplied(bg, name);
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(*before);
  ASSERT_TRUE((*s)->RecordBackfillMarker(bg, name).has_value());
  auto after = (*s)->BackfillMarkerApplied(bg, name);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(*after);
  auto again = (*s)->RecordBackfillMarker(bg, name);
  ASSERT_FALSE(again.has_value());
  // Checks both layers of the message, the store's prefix with the quoted name and then SQLite's
  // own text. Whatever follows is left open.
  EXPECT_TRUE(again.error().Text().starts_with("backfill marker \"cli_equivalent_caps_backfill_v1\": record: UNIQUE "
                                               "constraint failed"))
      << again.error().Text();
  auto at = Sql(**s, "SELECT applied_at FROM maintenance_markers");
  // A single row shows that the failed second insert added nothing and that a fresh database
  // starts without adopted markers.
  ASSERT_EQ(at.size(), 1u);
  EXPECT_TRUE(parseAnyTime(at[0].Text(0)).has_value()) << at[0].Text(0);
  // Markers and numeric history stay apart.
  EXPECT_EQ(Sql(**s, "SELECT COUNT(*) FROM maintenance_markers WHERE name GLOB '[0-9][0-9][0-9]'").at(0).Int(0), 0);
}

TEST(BackfillMarkers, InsideATransaction) {
  auto s = Open(":memory:", false);
  ASSERT_TRUE(s.has_value());
  // The free functions take the transaction's Exec, so the check sees the row before any commit.
  auto r = (*s)->coreForTest().withTx(bg, [&](Exec& tx) -> base::Result<void> {
    TRY(recordMarkerOn(bg, tx, "027b_legacy_orphan_populate"));
    TRY_ASSIGN(applied, markerAppliedOn(bg, tx, "027b_legacy_orphan_populate"));
    EXPECT_TRUE(applied);
    // The failure is deliberate: returning it makes withTx roll back, and the marker must then be
    // gone when read through the store.
    return base::Fail(base::Error("undo"));
  });
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(*(*s)->BackfillMarkerApplied(bg, "027b_legacy_orphan_populate"));
}

}  // namespace
}  // namespace store
