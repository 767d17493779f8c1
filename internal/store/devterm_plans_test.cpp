// Device-terminal status rows (written only on a new hash), plan rows and
// their readers: unreadable rows kept, skipped or failed by reader, and the
// relay search over the JSON relay list.
#include "internal/store/devterm_plans.h"

#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::Script;
using testing::TempDir;

const auto bg = base::Context::Background();
const base::Time t0 = base::Time::Unix(1'800'000'000, 5);

class DevTermPlans : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Open(dir_.File("coord.db"), false);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    s_ = *s;
  }
  void TearDown() override {
    if (s_) (void)s_->Close();
  }
  void plan(const std::string& device, const std::string& relayIDs) {
    auto r = s_->UpsertDevTermPeerPlan(bg, {.DeviceID = device, .Enabled = true, .Oacct = "o", .Viewers = "[]",
                                            .RelayIDs = relayIDs, .ComputedAt = t0, .PlanHash = "h-" + device});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  static std::vector<std::string> devices(const std::vector<DevTermPeerPlan>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.DeviceID);
    return out;
  }
  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;
};

TEST_F(DevTermPlans, StatusIsWrittenOnlyWhenItsHashChanges) {
  const base::Time t1 = t0.Add(std::chrono::seconds(60));
  EXPECT_TRUE(s_->PutDevTermStatus(bg, {"d1", t0, "aa", R"({"v":1})"}).value());
  EXPECT_FALSE(s_->PutDevTermStatus(bg, {"d1", t1, "aa", R"({"v":1})"}).value());
  auto st = s_->GetDevTermStatus(bg, "d1").value();
  EXPECT_EQ(st.ReportedAt, t0);
  EXPECT_TRUE(s_->PutDevTermStatus(bg, {"d1", t1, "bb", R"({"v":2})"}).value());
  st = s_->GetDevTermStatus(bg, "d1").value();
  EXPECT_EQ(st.ReportedAt, t1);
  EXPECT_EQ(st.ContentHash, "bb");
  EXPECT_EQ(st.Body, R"({"v":2})");
  EXPECT_TRUE(base::Is(s_->GetDevTermStatus(bg, "d2").error(), ErrNotFound));
}

TEST_F(DevTermPlans, RelaySearchMatchesOnlyTopLevelElementsOfAnArray) {
  plan("a", R"(["r1","r2"])");
  plan("b", R"({"r1":1})");
  plan("c", R"("r1")");
  plan("d", "r1 not json");
  plan("e", R"([["r1"],"r3"])");
  struct Case {
    std::string relay;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"r1", {"a"}}, {"r2", {"a"}}, {"r", {}}, {"r3", {"e"}}}) {
    auto got = s_->ListDevTermPeerPlansForRelay(bg, c.relay);
    ASSERT_TRUE(got.has_value()) << c.relay << ": " << got.error().Text();
    EXPECT_EQ(devices(*got), c.want) << c.relay;
  }
  auto p = s_->GetDevTermPeerPlan(bg, "a").value();
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.ComputedAt, t0);
  EXPECT_EQ(p.PlanHash, "h-a");
  ASSERT_TRUE(s_->DeleteDevTermPeerPlan(bg, "a"));
  ASSERT_TRUE(s_->DeleteDevTermPeerPlan(bg, "a"));
  EXPECT_TRUE(base::Is(s_->GetDevTermPeerPlan(bg, "a").error(), ErrNotFound));
}

TEST_F(DevTermPlans, AGarbageComputedAtIsKeptSkippedOrFailedByReader) {
  plan("a", R"(["r1"])");
  plan("b", R"(["r1"])");
  Script(*s_, "UPDATE devterm_peer_plan SET computed_at = 'garbage' WHERE device_id = 'a'");

  auto all = s_->ListDevTermPeerPlans(bg);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(devices(*all), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*all)[0].ComputedAt, base::Time());
  EXPECT_EQ((*all)[0].PlanHash, "h-a");

  ::testing::internal::CaptureStderr();
  auto forRelay = s_->ListDevTermPeerPlansForRelay(bg, "r1");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(forRelay.has_value()) << forRelay.error().Text();
  EXPECT_EQ(devices(*forRelay), std::vector<std::string>{"b"});
  EXPECT_NE(log.find("store: devterm_peer_plan row for device \"a\" is unreadable (computed_at), skipped"),
            std::string::npos)
      << log;

  auto one = s_->GetDevTermPeerPlan(bg, "a");
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(base::Is(one.error(), errDevTermPlanRowUnreadable));
  EXPECT_EQ(one.error().Text().rfind("get devterm plan: devterm plan \"a\": computed_at: ", 0), 0u)
      << one.error().Text();
}

TEST(DevTermPlansStandby, MissingTablesReadAsNoRow) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  MigrateUpTo(path, "075");
  auto s = Open(path, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_TRUE(base::Is((*s)->GetDevTermStatus(bg, "d").error(), ErrNotFound));
  EXPECT_TRUE(base::Is((*s)->GetDevTermPeerPlan(bg, "d").error(), ErrNotFound));
  for (auto r : {(*s)->ListDevTermPeerPlans(bg), (*s)->ListDevTermPeerPlansForRelay(bg, "r1")}) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(r->empty());
  }
}

}  // namespace
}  // namespace store
