/*
 * Runs the settings operations against database files in a temporary directory and checks what
 * they leave behind. Most tests write through the store, then read back through GetSetting or with
 * raw SQL, the latter to see the stored text and stamp apart from the read path. In the
 * table-driven pause tests t1 stamps the seeded record and t2 the operation under test, so
 * updated_at can tell whether a write took place. Those cases share one database, so each sets up
 * its own record first.
 */
#include "internal/store/settings.h"

#include <gtest/gtest.h>

#include "internal/base/testcontext.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::OpenMigratedCopy;
using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;
const base::Time t1 = base::Time::Unix(1779179400, 123000000);  // 2026-05-19T08:30:00.123Z
// Sixty seconds after t1 and without a fraction, so its text is 2026-05-19T08:31:00Z while t1's
// carries milliseconds.
const base::Time t2 = base::Time::Unix(1779179460);

// GetSetting answers through the kept reads, so reading before the writes and again after the set
// and the delete also checks that a write displaces an answer kept earlier.
TEST(Settings, GetSetDelete) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  auto missing = s->GetSetting(bg, "online_threshold");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(s->SetSetting(bg, "online_threshold", "2m0s", t1).has_value());
  ASSERT_TRUE(s->SetSetting(bg, "online_threshold", "5m0s", t2).has_value());
  // One row after two writes shows that the second replaced the first, stamp included.
  auto rows = Sql(*s, "SELECT key, value, updated_at FROM coord_settings");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text(1), "5m0s");
  EXPECT_EQ(rows[0].Text(2), "2026-05-19T08:31:00Z");
  auto got = s->GetSetting(bg, "online_threshold");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value_or("<absent>"), "5m0s");

  // An empty value must stay distinct from an absent key.
  ASSERT_TRUE(s->SetSetting(bg, "empty", "", t1).has_value());
  auto empty = s->GetSetting(bg, "empty");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_EQ(**empty, "");
  EXPECT_EQ(Sql(*s, "SELECT updated_at FROM coord_settings WHERE key = 'empty'").at(0).Text(0),
            "2026-05-19T08:30:00.123Z");

  ASSERT_TRUE(s->DeleteSetting(bg, "online_threshold").has_value());
  ASSERT_TRUE(s->DeleteSetting(bg, "online_threshold").has_value());
  EXPECT_FALSE(s->GetSetting(bg, "online_threshold")->has_value());
}

// A database migrated only up to 029 has no coord_settings table yet. Opening it with true must
// not add the table, and the error must reach the caller in a form isMissingTable still
// recognises.
TEST(Settings, StandbyCopyWithoutTheTable) {
  TempDir dir;
  MigrateUpTo(dir.File("old.db"), "029");
  auto s = Open(dir.File("old.db"), true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto r = (*s)->GetSetting(bg, "coord_servers");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isMissingTable(r.error())) << r.error().Text();
}

// Both interfaces are bases of the same store and one override serves the two, so calls through
// either reference land in one table, told apart by their keys.
TEST(Settings, ServesThePoolAndTheServerList) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  capspool::SettingsStore& pool = *s;
  coordsrv::SettingsStore& servers = *s;
  ASSERT_TRUE(pool.SetSetting(bg, capspool::SettingKey, "[]", t1).has_value());
  ASSERT_TRUE(servers.SetSetting(bg, coordsrv::SettingKey, R"(["https://a.example"])", t1).has_value());
  EXPECT_EQ(pool.GetSetting(bg, capspool::SettingKey)->value_or(""), "[]");
  EXPECT_EQ(servers.GetSetting(bg, coordsrv::SettingKey)->value_or(""), R"(["https://a.example"])");
}

TEST(UpgradePause, CompareAndSetOn) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // absent: no row
    bool written;
  };
  const std::string mine = R"({"state":"on","source":"auto","at":"2026-05-19T08:31:00Z","cancelled_count":0})";
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  for (const auto& c : std::vector<Case>{
           {"no record", std::nullopt, true},
           {"pause on", R"({"state":"on","at":"2026-05-19T08:00:00Z","cancelled_count":3})", false},
           {"pause off", R"({"state":"off","at":"2026-05-19T08:00:00Z"})", true},
           {"no state", R"({"at":"2026-05-19T08:00:00Z"})", true},
           {"not JSON", "garbage", true},
           {"JSON but not an object", "[1,2]", true},
           {"state of another kind", R"({"state":1})", true},
       }) {
    // Each case starts without a row, whatever the one before it wrote.
    ASSERT_TRUE(s->DeleteSetting(bg, UpgradePauseKey).has_value());
    if (c.stored) {
      ASSERT_TRUE(s->SetSetting(bg, UpgradePauseKey, *c.stored, t1).has_value());
    }
    auto r = s->CASUpgradePauseOn(bg, mine, t2);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.written) << c.name;
    auto row = Sql(*s, "SELECT value, updated_at FROM coord_settings WHERE key = 'upgrade_pause'");
    ASSERT_EQ(row.size(), 1u);
    // A refused call must leave the text and the t1 stamp as seeded; a successful one replaces
    // both, the stamp becoming t2's.
    EXPECT_EQ(row[0].Text(0), c.written ? mine : *c.stored) << c.name;
    EXPECT_EQ(row[0].Text(1), c.written ? "2026-05-19T08:31:00Z" : "2026-05-19T08:30:00.123Z") << c.name;
  }
}

TEST(UpgradePause, TwoPausesOnlyOneWins) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  auto first = s->CASUpgradePauseOn(bg, R"({"state":"on","at":"A"})", t1);
  // This call finds a pause already on, so it must report false and leave the record with at A in
  // place.
  auto second = s->CASUpgradePauseOn(bg, R"({"state":"on","at":"B"})", t2);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(s->GetSetting(bg, UpgradePauseKey)->value_or(""), R"({"state":"on","at":"A"})");
}

TEST(UpgradePause, CountOnlyForTheSamePause) {
  struct Case {
    const char* name;
    std::string stored;
    std::string at;
    std::string want;  // stored value afterwards
  };
  // The space after the first comma tells a rewrite from an untouched record: json_set drops it in
  // the "same pause" case, while the "stale at" case must return it intact.
  const std::string on = R"({"state":"on", "source":"manual","at":"2026-05-19T08:31:00Z","cancelled_count":0})";
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  for (const auto& c : std::vector<Case>{
           {"same pause", on, "2026-05-19T08:31:00Z",
            R"({"state":"on","source":"manual","at":"2026-05-19T08:31:00Z","cancelled_count":7})"},
           {"stale at", on, "2026-05-19T08:00:00Z", on},
           {"pause off", R"({"state":"off","at":"2026-05-19T08:31:00Z"})", "2026-05-19T08:31:00Z",
            R"({"state":"off","at":"2026-05-19T08:31:00Z"})"},
           {"not JSON", "garbage", "2026-05-19T08:31:00Z", "garbage"},
           {"count key added", R"({"state":"on","at":"X"})", "X", R"({"state":"on","at":"X","cancelled_count":7})"},
       }) {
    ASSERT_TRUE(s->SetSetting(bg, UpgradePauseKey, c.stored, t1).has_value());
    // The call succeeds whether or not the pause matches; the difference shows in the stored text
    // alone.
    auto r = s->UpdateUpgradePauseCountIfOn(bg, c.at, 7, t2);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(s->GetSetting(bg, UpgradePauseKey)->value_or(""), c.want) << c.name;
  }
  // No record at all: nothing to update, no error, still no record.
  ASSERT_TRUE(s->DeleteSetting(bg, UpgradePauseKey).has_value());
  ASSERT_TRUE(s->UpdateUpgradePauseCountIfOn(bg, "X", 1, t2).has_value());
  EXPECT_FALSE(s->GetSetting(bg, UpgradePauseKey)->has_value());
}

TEST(UpgradePause, FailuresNameTheOperation) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  // Without the table both statements fail, which lets the test check the prefix each operation
  // puts before SQLite's message.
  Script(*s, "DROP TABLE coord_settings");
  auto cas = s->CASUpgradePauseOn(bg, "{}", t1);
  ASSERT_FALSE(cas.has_value());
  EXPECT_TRUE(cas.error().Text().starts_with("cas upgrade pause on: no such table")) << cas.error().Text();
  auto upd = s->UpdateUpgradePauseCountIfOn(bg, "X", 1, t1);
  ASSERT_FALSE(upd.has_value());
  EXPECT_TRUE(upd.error().Text().starts_with("update upgrade pause count: no such table")) << upd.error().Text();
}

}  // namespace
}  // namespace store
