// Slot relays and slot remarks of device terminals.
#include "internal/store/devterm_slots.h"

#include <gtest/gtest.h>

#include "internal/base/testcontext.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::OpenMigratedCopy;
using testing::TempDir;

using base::testing::bg;
// Exercises the slot operations through a real store: the fixture opens a migrated copy in a
// temporary directory, and the tests write rows and read them back through the public calls. They
// check that rows of different viewers, slots and devices stay apart, that a second write replaces
// the first, and that bad values are refused with the operation's name in front. The last test
// works without the fixture, on a database with an older schema.
const base::Time slotsT0 = base::Time::Unix(1'800'000'000);

class DevTermSlots : public ::testing::Test {
 protected:
  // A fatal assertion here skips the test body, but TearDown still runs, so it has to check s_
  // before closing.
  void SetUp() override {
    s_ = OpenMigratedCopy(dir_);
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    if (s_) (void)s_->Close();
  }
  // Members are destroyed in reverse order, so the directory outlives the store that has its
  // database in it.
  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;
};

TEST_F(DevTermSlots, RemarksPerViewerAndSlotAndTheEmptyRemarkDeletes) {
  ASSERT_TRUE(s_->SetDevTermSlotRemark(bg, "d1", "owner", 1, "build", "owner", slotsT0));
  ASSERT_TRUE(s_->SetDevTermSlotRemark(bg, "d1", "guest", 1, "logs", "guest", slotsT0));
  ASSERT_TRUE(s_->SetDevTermSlotRemark(bg, "d1", "owner", 5, "db", "owner", slotsT0));
  using M = std::map<std::int64_t, std::string>;
  // Slot 1 is filled for both owner and guest; the two answers show that the viewer is part of the
  // key.
  EXPECT_EQ(s_->ListDevTermSlotRemarks(bg, "d1", "owner").value(), (M{{1, "build"}, {5, "db"}}));
  EXPECT_EQ(s_->ListDevTermSlotRemarks(bg, "d1", "guest").value(), (M{{1, "logs"}}));

  ASSERT_TRUE(s_->SetDevTermSlotRemark(bg, "d1", "owner", 1, "", "owner", slotsT0));
  ASSERT_TRUE(s_->SetDevTermSlotRemark(bg, "d1", "owner", 1, "", "owner", slotsT0));  // no row is fine
  EXPECT_EQ(s_->ListDevTermSlotRemarks(bg, "d1", "owner").value(), (M{{5, "db"}}));
  ASSERT_TRUE(s_->SetDevTermSlotRemark(bg, "d1", "owner", 1, "again", "owner", slotsT0));
  EXPECT_EQ(s_->ListDevTermSlotRemarks(bg, "d1", "owner").value(), (M{{1, "again"}, {5, "db"}}));
  EXPECT_EQ(s_->ListDevTermSlotRemarks(bg, "d1", "guest").value(), (M{{1, "logs"}}));

  // 0 and 6 lie just outside the allowed slots 1 to 5. The remark is not empty, so the call takes
  // the insert path and the table refuses the row.
  for (std::int64_t slot : {0, 6}) {
    auto r = s_->SetDevTermSlotRemark(bg, "d1", "owner", slot, "x", "owner", slotsT0);
    ASSERT_FALSE(r.has_value()) << slot;
    // rfind with position 0 returns 0 only when the text starts with the prefix; the database's
    // own wording after it is left open.
    EXPECT_EQ(r.error().Text().rfind("set devterm slot remark: ", 0), 0u) << r.error().Text();
  }
}

TEST_F(DevTermSlots, SlotRelaysKeepTheLatestSessionPerSlot) {
  const base::Time t1 = slotsT0.Add(std::chrono::seconds(30));
  ASSERT_TRUE(s_->UpsertDevTermSlotRelay(bg, {"d1", "v2", 1, "s1", "r1", slotsT0}));
  ASSERT_TRUE(s_->UpsertDevTermSlotRelay(bg, {"d1", "v1", 2, "s2", "r1", slotsT0}));
  ASSERT_TRUE(s_->UpsertDevTermSlotRelay(bg, {"d1", "v1", 1, "s3", "r1", slotsT0}));
  // Same device, viewer and slot as s3, so this replaces that row; the d2 row below must not show
  // up in d1's listing.
  ASSERT_TRUE(s_->UpsertDevTermSlotRelay(bg, {"d1", "v1", 1, "s4", "r2", t1}));
  ASSERT_TRUE(s_->UpsertDevTermSlotRelay(bg, {"d2", "v1", 1, "s5", "r2", t1}));
  auto rows = s_->ListDevTermSlotRelays(bg, "d1");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r.ViewerAccountID + "/" + std::to_string(r.Slot) + "/" + r.SID + "/" + r.RelayID);
  // Rows were stored with v2 first and v1's slot 2 before slot 1, so this order comes from the
  // query and not from insertion.
  EXPECT_EQ(got, (std::vector<std::string>{"v1/1/s4/r2", "v1/2/s2/r1", "v2/1/s1/r1"}));
  EXPECT_EQ((*rows)[0].SeenAt, t1);
  EXPECT_TRUE(s_->ListDevTermSlotRelays(bg, "d3").value().empty());
  // Slot 6, an empty session id and an empty relay id, one fault per row. The last two aim at a
  // row that exists, so the checks also hold where the upsert would update.
  for (const DevTermSlotRelay& bad : {DevTermSlotRelay{"d1", "v1", 6, "s", "r", slotsT0},
                                      DevTermSlotRelay{"d1", "v1", 1, "", "r", slotsT0},
                                      DevTermSlotRelay{"d1", "v1", 1, "s", "", slotsT0}}) {
    auto r = s_->UpsertDevTermSlotRelay(bg, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text().rfind("upsert devterm slot relay: ", 0), 0u) << r.error().Text();
  }
}

TEST(DevTermSlotsStandby, MissingTablesReadAsEmpty) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  // Stops the migrations at 077, so both listings meet a schema without their tables and must
  // succeed with nothing in them.
  MigrateUpTo(path, "077");
  auto s = Open(path, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto relays = (*s)->ListDevTermSlotRelays(bg, "d1");
  ASSERT_TRUE(relays.has_value()) << relays.error().Text();
  EXPECT_TRUE(relays->empty());
  auto remarks = (*s)->ListDevTermSlotRemarks(bg, "d1", "v1");
  ASSERT_TRUE(remarks.has_value()) << remarks.error().Text();
  EXPECT_TRUE(remarks->empty());
}

}  // namespace
}  // namespace store
