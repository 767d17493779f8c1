// Device-terminal status rows (written only on a new hash), plan rows and
// their readers: unreadable rows kept, skipped or failed by reader, and the
// relay search over the JSON relay list.
#include "internal/store/devterm_plans.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/testcontext.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::Script;
using testing::TempDir;

using base::testing::bg;
// Exercises the status and plan rows of a seeded store through its public calls, using raw SQL to
// plant what those calls would not write: garbage times, odd relay lists and a trigger that
// refuses one row. Plans mostly enter through the plan helper and are compared by device id and
// plan hash. The relay search is checked against fixed answers and then against an SQL query run
// on the same rows. The five nanoseconds in this time make the equality checks fail if storage
// drops the fine digits.
const base::Time plansT0 = base::Time::Unix(1'800'000'000, 5);

class DevTermPlans : public testing::SeededStore {
 protected:
  // Stores relayIDs as given, valid JSON or not. The hash is derived from the device id, so a test
  // can tell this row from a later write. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void plan(const std::string& device, const std::string& relayIDs) {
    auto r = s_->UpsertDevTermPeerPlan(bg, {.DeviceID = device, .Enabled = true, .Oacct = "o", .Viewers = "[]",
                                            .RelayIDs = relayIDs, .ComputedAt = plansT0, .PlanHash = "h-" + device});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // Keeps the order of the list, so comparing the ids also checks the sorting by device.
  static std::vector<std::string> devices(const std::vector<DevTermPeerPlan>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.DeviceID);
    return out;
  }
};

TEST_F(DevTermPlans, StatusIsWrittenOnlyWhenItsHashChanges) {
  const base::Time t1 = plansT0.Add(std::chrono::seconds(60));
  EXPECT_TRUE(s_->PutDevTermStatus(bg, {"d1", plansT0, "aa", R"({"v":1})"}).value());
  // Same hash, later time: the upsert's WHERE turns the update down, no row is affected, and the
  // first report time stays. Only the hashes are compared, never the bodies, so short made-up
  // hashes will do.
  EXPECT_FALSE(s_->PutDevTermStatus(bg, {"d1", t1, "aa", R"({"v":1})"}).value());
  auto st = s_->GetDevTermStatus(bg, "d1").value();
  EXPECT_EQ(st.ReportedAt, plansT0);
  EXPECT_TRUE(s_->PutDevTermStatus(bg, {"d1", t1, "bb", R"({"v":2})"}).value());
  st = s_->GetDevTermStatus(bg, "d1").value();
  EXPECT_EQ(st.ReportedAt, t1);
  EXPECT_EQ(st.ContentHash, "bb");
  EXPECT_EQ(st.Body, R"({"v":2})");
  EXPECT_TRUE(base::Is(s_->GetDevTermStatus(bg, "d2").error(), ErrNotFound));
}

TEST_F(DevTermPlans, RelaySearchMatchesOnlyTopLevelElementsOfAnArray) {
  // Only this list is plain enough for the store's own parser. The other four stop it at their
  // first or second character and are asked of SQLite.
  plan("a", R"(["r1","r2"])");
  plan("b", R"({"r1":1})");
  plan("c", R"("r1")");
  plan("d", "r1 not json");
  plan("e", R"([["r1"],"r3"])");
  struct Case {
    std::string relay;
    std::vector<std::string> want;
  };
  // "r" finds nothing because elements are compared whole, not by prefix. "r3" is found in e,
  // while the "r1" nested in the same list is not.
  for (const auto& c : std::vector<Case>{{"r1", {"a"}}, {"r2", {"a"}}, {"r", {}}, {"r3", {"e"}}}) {
    auto got = s_->ListDevTermPeerPlansForRelay(bg, c.relay);
    ASSERT_TRUE(got.has_value()) << c.relay << ": " << got.error().Text();
    EXPECT_EQ(devices(*got), c.want) << c.relay;
  }
  auto p = s_->GetDevTermPeerPlan(bg, "a").value();
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.ComputedAt, plansT0);
  EXPECT_EQ(p.PlanHash, "h-a");
  ASSERT_TRUE(s_->DeleteDevTermPeerPlan(bg, "a"));
  // The row is already gone; deleting it again still succeeds.
  ASSERT_TRUE(s_->DeleteDevTermPeerPlan(bg, "a"));
  EXPECT_TRUE(base::Is(s_->GetDevTermPeerPlan(bg, "a").error(), ErrNotFound));
}

// The search decides the writer's plain arrays itself and leaves other
// text to SQLite's JSON functions: for every stored value and relay id it
// answers as the search in SQL terms does.
TEST_F(DevTermPlans, RelaySearchAnswersAsSQLiteJSONFunctionsDo) {
  // Each value as an SQL expression.
  const std::vector<std::string> stored = {
      R"('["r1"]')", R"(' [ "r1" ,	"r2" ]  ')", R"('["r2","r1"]')", R"('[]')", R"('[ ]')", R"('')",
      R"('["r1",]')", R"('["r1" "r2"]')", R"('["r1"')", R"('["r1"]x')", R"('["r1"]' || char(10))",
      R"('["r\u0031"]')", R"('["r\\1"]')", R"('["r\"1"]')", R"('[["r1"]]')", R"('[1,"r1"]')",
      R"('[null,true,"r1"]')", R"('[{"r1":1}]')", R"('["r1' || char(9) || '"]')",
      R"('["r1"]' || char(0) || 'x')", R"('["' || char(0) || '","r1"]')", R"('["' || CAST(X'ff' AS TEXT) || '","r1"]')",
      R"('["' || CAST(X'ff' AS TEXT) || '"]')", R"('{"a":"r1"}')", R"('"r1"')", R"('r1')", R"(X'5b227231225d')",
      R"('[' || char(12) || '"r1"]')", R"('["r1",' || char(11) || '"r2"]')"};
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // Two digits with a leading zero keep the text order of the ids equal to the order of the
    // values.
    const std::string id = fmt::format("d{:02}", i);
    plan(id, "[]");
    // The value is pasted in as an SQL expression because some are built with char() or CAST, and
    // one is a blob, which the text field of a plan cannot express.
    Script(*s_, fmt::format("UPDATE devterm_peer_plan SET relay_ids = {} WHERE device_id = '{}'", stored[i], id));
  }
  // Some ids match only after SQLite has decoded the list: r"1 and r\1 are the values of escaped
  // elements. The id ["r1"] matches the nested list [["r1"]], since json_each gives an inner array
  // as its JSON text.
  for (const std::string relay : {"r1", "r2", "r", "", R"(["r1"])", "\xff", R"(r"1)", "r\\1"}) {
    // The expected answer comes from one query over the whole table. It is spelled out here rather
    // than shared with the store, so a change to the store's SQL cannot alter both sides alike.
    auto want = s_->coreForTest().withRead(bg, [&](Exec& db) {
      return db.Query(
          "SELECT device_id FROM devterm_peer_plan p WHERE EXISTS (SELECT 1 FROM json_each(CASE WHEN "
          "json_valid(p.relay_ids) AND json_type(p.relay_ids) = 'array' THEN p.relay_ids ELSE '[]' END) e "
          "WHERE e.value = ?) ORDER BY device_id",
          relay);
    });
    ASSERT_TRUE(want.has_value()) << want.error().Text();
    std::vector<std::string> wantIDs;
    for (auto& r : *want) wantIDs.push_back(r.Text(0));
    auto got = s_->ListDevTermPeerPlansForRelay(bg, relay);
    ASSERT_TRUE(got.has_value()) << relay << ": " << got.error().Text();
    // Order counts too: rows settled by SQLite are inserted afterwards among those already found,
    // and must land in device order.
    EXPECT_EQ(devices(*got), wantIDs) << relay;
    if (relay == "r1") {  // found on both paths: plain text, and an escape left to SQLite
      // Without these two checks the comparison would also pass if both searches found nothing.
      EXPECT_NE(std::find(wantIDs.begin(), wantIDs.end(), "d00"), wantIDs.end());
      EXPECT_NE(std::find(wantIDs.begin(), wantIDs.end(), "d11"), wantIDs.end());
    }
  }
}

TEST_F(DevTermPlans, AGarbageComputedAtIsKeptSkippedOrFailedByReader) {
  plan("a", R"(["r1"])");
  plan("b", R"(["r1"])");
  // Planted by SQL, as the upsert formats computed_at from a time value.
  Script(*s_, "UPDATE devterm_peer_plan SET computed_at = 'garbage' WHERE device_id = 'a'");

  auto all = s_->ListDevTermPeerPlans(bg);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(devices(*all), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*all)[0].ComputedAt, base::Time());
  // The other columns are filled before the time is parsed, so the kept row still has its hash.
  EXPECT_EQ((*all)[0].PlanHash, "h-a");

  ::testing::internal::CaptureStderr();
  auto forRelay = s_->ListDevTermPeerPlansForRelay(bg, "r1");
  // Ends the capture before any assertion can leave the test.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(forRelay.has_value()) << forRelay.error().Text();
  // Both rows name r1, so only the bad time can have removed a.
  EXPECT_EQ(devices(*forRelay), std::vector<std::string>{"b"});
  EXPECT_NE(log.find("store: devterm_peer_plan row for device \"a\" is unreadable (computed_at), skipped"),
            std::string::npos)
      << log;

  auto one = s_->GetDevTermPeerPlan(bg, "a");
  ASSERT_FALSE(one.has_value());
  // The cause is still recognised beneath the "get devterm plan" wrapping.
  EXPECT_TRUE(base::Is(one.error(), errDevTermPlanRowUnreadable));
  // rfind from position 0 tests for a prefix; the parser's own message after it is left open.
  EXPECT_EQ(one.error().Text().rfind("get devterm plan: devterm plan \"a\": computed_at: ", 0), 0u)
      << one.error().Text();
}

// Plans written together leave what writing them one by one leaves,
// whether SQLite undoes only the failed statement (ABORT, FAIL) or the
// whole transaction with it (ROLLBACK): the refused plan keeps its old row
// and answers its failure in its place, the plans before and after it are
// written.
TEST_F(DevTermPlans, PlansWrittenTogetherFailOneByOne) {
  for (std::string action : {"ABORT", "FAIL", "ROLLBACK"}) {
    SCOPED_TRACE(action);
    // The trigger of the previous round has to go before one of the same name can be created.
    Script(*s_, "DROP TRIGGER IF EXISTS refuse_b; DELETE FROM devterm_peer_plan");
    plan("b", R"(["r1"])");
    // Only b has a row by now, so only its upsert becomes an update and can fire the trigger; a
    // and c are inserts.
    Script(*s_, "CREATE TRIGGER refuse_b BEFORE UPDATE ON devterm_peer_plan WHEN NEW.device_id = 'b' "
                "BEGIN SELECT RAISE(" + action + ", 'plan refused'); END");
    std::vector<DevTermPeerPlan> plans;
    for (std::string id : {"a", "b", "c"}) {
      plans.push_back({.DeviceID = id, .Enabled = false, .Oacct = "p", .Viewers = "[]", .RelayIDs = "[]",
                       .ComputedAt = plansT0, .PlanHash = "new-" + id});
    }
    // With ABORT or FAIL the transaction stays open: b's error is noted, c follows and one commit
    // keeps a and c. With ROLLBACK a is lost as well, so all three are written again singly and b
    // fails a second time.
    auto failed = s_->UpsertDevTermPeerPlans(bg, plans);
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_FALSE(failed[0]);
    ASSERT_TRUE(failed[1]);
    EXPECT_NE(failed[1]->Text().find("upsert devterm plan \"b\""), std::string::npos) << failed[1]->Text();
    EXPECT_NE(failed[1]->Text().find("plan refused"), std::string::npos) << failed[1]->Text();
    EXPECT_FALSE(failed[2]);
    auto all = s_->ListDevTermPeerPlans(bg);
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    std::vector<std::string> hashes;
    for (const auto& p : *all) hashes.push_back(p.DeviceID + " " + p.PlanHash);
    // b still carries the hash from before the batch.
    EXPECT_EQ(hashes, (std::vector<std::string>{"a new-a", "b h-b", "c new-c"}));
  }
  // An empty batch returns before any transaction is opened.
  EXPECT_TRUE(s_->UpsertDevTermPeerPlans(bg, {}).empty());
}

TEST(DevTermPlansStandby, MissingTablesReadAsNoRow) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  MigrateUpTo(path, "075");
  auto s = Open(path, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_TRUE(base::Is((*s)->GetDevTermStatus(bg, "d").error(), ErrNotFound));
  EXPECT_TRUE(base::Is((*s)->GetDevTermPeerPlan(bg, "d").error(), ErrNotFound));
  // The listings turn a missing table into a successful empty list, where the single reads above
  // give ErrNotFound.
  for (auto r : {(*s)->ListDevTermPeerPlans(bg), (*s)->ListDevTermPeerPlansForRelay(bg, "r1")}) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(r->empty());
  }
}

}  // namespace
}  // namespace store
