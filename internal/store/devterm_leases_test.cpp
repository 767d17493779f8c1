// Relay choices, relay leases and device settings: found versus absent,
// strict expiry, the all-or-nothing expiry transaction, and a standby copy
// that predates the tables.
#include "internal/store/devterm_leases.h"

#include <gtest/gtest.h>

#include "internal/base/testcontext.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;
// Runs the relay choice, lease and device settings calls of a seeded store and checks them both
// through the read calls and with raw SQL, which also sees rows the reads hide. Every time is this
// fixed instant or an offset from it, so a lease can end exactly at the moment asked about. Its
// half second makes the stored text carry a fraction. The row counts rely on a lease table that
// starts empty. The standby test uses no fixture and opens its own older database.
const base::Time now = base::Time::Unix(1'800'000'000, 500'000'000);

class DevTermLeases : public testing::SeededStore {
 protected:
  // Joins the whole key of each lease and keeps the order given; the end time is left out, so
  // tests check it separately.
  std::vector<std::string> relays(const std::vector<DevTermRelayLease>& ls) {
    std::vector<std::string> out;
    for (const auto& l : ls) out.push_back(l.DeviceID + "/" + l.ViewerAccountID + "/" + l.RelayID);
    return out;
  }
  // Counts in the table itself, so ended leases, which the listing leaves out, are included.
  std::int64_t leaseRows() { return Sql(*s_, "SELECT COUNT(*) FROM devterm_relay_leases").at(0).Int(0); }
};

TEST_F(DevTermLeases, ChoiceIsFoundEvenWhenEmpty) {
  ASSERT_TRUE(s_->SetDevTermRelayChoice(bg, "d1", "v1", "", now).has_value());
  auto c = s_->GetDevTermRelayChoice(bg, "d1", "v1");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE(c->has_value());
  // Two layers are checked: the result says the read worked, the optional says a row exists, and
  // the empty string is the stored choice.
  EXPECT_EQ(**c, "");
  auto none = s_->GetDevTermRelayChoice(bg, "d1", "v2");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A second choice for the same device and viewer replaces the first.
  ASSERT_TRUE(s_->SetDevTermRelayChoice(bg, "d1", "v1", "r7", now).has_value());
  EXPECT_EQ(s_->GetDevTermRelayChoice(bg, "d1", "v1").value().value_or("?"), "r7");
  EXPECT_EQ(Sql(*s_, "SELECT updated_at FROM devterm_relay_choice").at(0).Text(0), termgwFixed(now));
}

TEST_F(DevTermLeases, ListedStrictlyBeforeTheEndAndDeletedFromIt) {
  const auto sec = std::chrono::seconds(1);
  // The ends lie at, one second after and one second before now; the fourth lease is live but
  // belongs to another viewer.
  for (const auto& l : std::vector<DevTermRelayLease>{{"d1", "v1", "r-now", now},
                                                      {"d1", "v1", "r-later", now.Add(sec)},
                                                      {"d1", "v1", "r-past", now.Add(-sec)},
                                                      {"d1", "v2", "r-other", now.Add(sec)}}) {
    ASSERT_TRUE(s_->UpsertDevTermRelayLease(bg, l).has_value());
  }
  auto live = s_->ListDevTermRelayLeases(bg, "d1", "v1", now);
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  // r-now is left out because an end equal to now no longer counts as live, r-other because of its
  // viewer.
  EXPECT_EQ(relays(*live), (std::vector<std::string>{"d1/v1/r-later"}));
  EXPECT_EQ(leaseRows(), 4);  // listing deletes nothing

  // An upsert moves the end either way.
  ASSERT_TRUE(s_->UpsertDevTermRelayLease(bg, {"d1", "v1", "r-later", now}).has_value());
  EXPECT_TRUE(s_->ListDevTermRelayLeases(bg, "d1", "v1", now).value().empty());

  // The expiry takes no device or viewer: three leases now end at or before now, and only v2's,
  // ending a second later, stays.
  auto gone = s_->DeleteExpiredDevTermRelayLeases(bg, now);
  ASSERT_TRUE(gone.has_value()) << gone.error().Text();
  auto names = relays(*gone);
  // Sorted because the expiry promises only the order read.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d1/v1/r-later", "d1/v1/r-now", "d1/v1/r-past"}));
  EXPECT_EQ(leaseRows(), 1);
  EXPECT_EQ(gone->at(0).ExpiresAt <= now, true);
}

TEST_F(DevTermLeases, OneUnreadableEndFailsTheExpiryWhole) {
  ASSERT_TRUE(s_->UpsertDevTermRelayLease(bg, {"d1", "v1", "r1", now.Add(-std::chrono::seconds(5))}).has_value());
  // Raw SQL is needed here, since the upsert takes a time value and cannot store such text.
  Script(*s_, "INSERT INTO devterm_relay_leases VALUES ('d2', 'v1', 'r1', 'soon')");
  auto r = s_->DeleteExpiredDevTermRelayLeases(bg, now);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("devterm lease: expires_at: store: parse time \"soon\"")) << r.error().Text();
  // r1 ended five seconds ago and is readable, yet it stays too.
  EXPECT_EQ(leaseRows(), 2);
  EXPECT_FALSE(s_->ListDevTermRelayLeases(bg, "d2", "v1", now).has_value());
}

TEST_F(DevTermLeases, OwnerUserKeepsTheGuestUser) {
  EXPECT_TRUE(base::Is(s_->GetDevTermDeviceSettings(bg, "d1").error(), ErrNotFound));
  ASSERT_TRUE(s_->SetDevTermOwnerUser(bg, "d1", "alice", "acct_o", now).has_value());
  auto st = s_->GetDevTermDeviceSettings(bg, "d1");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->OwnerUser, "alice");
  EXPECT_EQ(st->GuestUser, "");
  EXPECT_EQ(st->UpdatedBy, "acct_o");
  EXPECT_EQ(st->UpdatedAt, now);
  // SetDevTermOwnerUser takes no guest user, so one is planted by SQL to show that the next write
  // leaves it alone.
  Script(*s_, "UPDATE devterm_device_settings SET guest_user = 'kept'");
  const auto later = now.Add(std::chrono::seconds(60));
  ASSERT_TRUE(s_->SetDevTermOwnerUser(bg, "d1", "", "acct_p", later).has_value());
  st = s_->GetDevTermDeviceSettings(bg, "d1");
  ASSERT_TRUE(st.has_value());
  // Clearing the owner keeps the row: it is still found, with the new writer and time.
  EXPECT_EQ(st->OwnerUser, "");
  EXPECT_EQ(st->GuestUser, "kept");
  EXPECT_EQ(st->UpdatedBy, "acct_p");
  EXPECT_EQ(st->UpdatedAt, later);
}

// A standby copy older than migration 076 reads as "nothing stored".
TEST(DevTermLeasesStandby, MissingTablesReadAsAbsent) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  MigrateUpTo(path, "075");
  auto s = Open(path, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto c = (*s)->GetDevTermRelayChoice(bg, "d1", "v1");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_FALSE(c->has_value());
  auto l = (*s)->ListDevTermRelayLeases(bg, "d1", "v1", now);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_TRUE(l->empty());
  auto st = (*s)->GetDevTermDeviceSettings(bg, "d1");
  // Settings have no optional layer, so absence is an error here, unlike the empty choice and list
  // above.
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrNotFound)) << st.error().Text();
}

}  // namespace
}  // namespace store
