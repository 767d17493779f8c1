/*
 * Checks device suspension stamps and pair link policies by calling the store's operations and
 * then reading the tables back, either through the matching getters or with raw SQL. Each test
 * starts from the same fixture rows: one account, three live devices and one revoked device. Raw
 * statements set up states directly, such as the management-server flag or a device deletion, and
 * raw queries check the columns as stored. Several cases depend on the tables themselves refusing
 * or dropping rows, so the schema is under test along with the C++ code.
 */
#include "internal/store/pairs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/store/devicerows_testutil.h"

namespace store {
namespace {

using testing::Script;
using testing::Sql;

class PairsTest : public testing::DeviceRowsTest {
 protected:
  // The base fixture is set up first because the helpers below write through it. Device rows must
  // exist before a test runs, since suspending an id without one fails.
  void SetUp() override {
    DeviceRowsTest::SetUp();
    Account("acct");
    Device("dev-a", "acct");
    Device("dev-b", "acct");
    Device("dev-c", "acct");
    // The revoked row exists for the hub-flag test, which needs a device that is present in the
    // table but not live.
    Device("dev-gone", "acct", /*revoked=*/true);
  }
};

TEST_F(PairsTest, SuspendUnsuspendKeepsTheRow) {
  // A device without a row is a successful result holding the zero value, so the test checks the
  // fields and not an error.
  auto none = st().GetDeviceStatus(bg, "dev-a");
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(none->DeviceID, "");
  EXPECT_FALSE(none->Suspended);
  EXPECT_TRUE(none->UpdatedAt.IsZero());

  // Stored stamps have whole seconds. Without the truncation, a start at 10:00:00.9 would compare
  // as later than a stamp saved as 10:00:00.
  const auto before = base::Time::Now().Truncate(std::chrono::seconds(1));
  ASSERT_TRUE(st().SetDeviceSuspended(bg, "dev-a", true, "root@example.com").has_value());
  ASSERT_TRUE(st().SetDeviceSuspended(bg, "dev-b", true, "root@example.com").has_value());
  auto listed = st().ListSuspendedDevices(bg);
  ASSERT_TRUE(listed.has_value());
  // The list has no defined order, so it is sorted before being compared.
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::string>{"dev-a", "dev-b"}));

  // Unsuspending goes through the same upsert: the row stays with the flag cleared and the second
  // administrator's e-mail, which tells this state apart from never having been suspended.
  ASSERT_TRUE(st().SetDeviceSuspended(bg, "dev-a", false, "ops@example.com").has_value());
  auto got = st().GetDeviceStatus(bg, "dev-a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DeviceID, "dev-a");
  EXPECT_FALSE(got->Suspended);
  EXPECT_EQ(got->UpdatedByAdminEmail, "ops@example.com");
  EXPECT_GE(got->UpdatedAt, before);
  EXPECT_EQ(*st().ListSuspendedDevices(bg), (std::vector<std::string>{"dev-b"}));

  // An id without a device row is refused, and the error text carries the operation's name as its
  // prefix.
  auto err = st().SetDeviceSuspended(bg, "no-such-device", true, "root@example.com");
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Text().starts_with("SetDeviceSuspended: ")) << err.error().Text();
}

TEST_F(PairsTest, SuspendClearsHubFlagOfLiveDevicesOnly) {
  struct Case {
    std::string device;
    bool suspend;
    std::string wantFlag;
  };
  for (const auto& c : std::vector<Case>{
           {"dev-a", true, "0"},     // live hub loses the flag
           {"dev-gone", true, "1"},  // revoked row left alone
           {"dev-b", false, "1"},    // unsuspending never touches it
       }) {
    // The flag is set by hand in every case, so a final "1" means the call left it alone and a "0"
    // means the call cleared it.
    Script(st(), "UPDATE devices SET is_management_server = 1 WHERE id = '" + c.device + "'");
    ASSERT_TRUE(st().SetDeviceSuspended(bg, c.device, c.suspend, "root@example.com").has_value()) << c.device;
    EXPECT_EQ(One("SELECT is_management_server FROM devices WHERE id = '" + c.device + "'"), c.wantFlag) << c.device;
  }
}

TEST_F(PairsTest, RevokeStampKeepsTheFlag) {
  ASSERT_TRUE(st().SetDeviceSuspended(bg, "dev-a", true, "root@example.com").has_value());
  // The fraction .89 is there to show that the stored time is cut to the second, not rounded up to
  // :08.
  const auto at = At("2026-03-04T05:06:07.89Z");
  // Both stamps run on one borrowed connection. The first failure ends the lambda, so its error is
  // the one reported below.
  auto stamp = st().coreForTest().withConn(bg, [&](Exec& db) {
    if (auto r = stampDeviceStatus(db, "dev-a", "revoker@example.com", at); !r) return r;
    return stampDeviceStatus(db, "dev-b", "revoker@example.com", at);
  });
  ASSERT_TRUE(stamp.has_value()) << stamp.error().Text();
  // Joining the columns into one text checks flag, e-mail and time together: the 1 set by the
  // suspension survives while the other two are replaced.
  EXPECT_EQ(One("SELECT suspended || ' ' || updated_by_admin_email || ' ' || updated_at FROM device_status "
                "WHERE device_id = 'dev-a'"),
            "1 revoker@example.com 2026-03-04T05:06:07Z");
  // This device had no row, so the stamp inserted one with the flag at 0.
  EXPECT_EQ(One("SELECT suspended || ' ' || updated_by_admin_email FROM device_status WHERE device_id = 'dev-b'"),
            "0 revoker@example.com");
}

TEST_F(PairsTest, PairIsOrderIndependent) {
  EXPECT_EQ(orderedPair("b", "a"), (std::pair<std::string_view, std::string_view>{"a", "b"}));
  EXPECT_EQ(orderedPair("a", "b"), (std::pair<std::string_view, std::string_view>{"a", "b"}));

  ASSERT_TRUE(st().SetPairPolicy(bg, "dev-a", "dev-b", "relay-only", "fra", "root@example.com").has_value());
  // The ids are given larger first; the row must still be stored as dev-a, dev-c, which the
  // listing below confirms.
  ASSERT_TRUE(st().SetPairPolicy(bg, "dev-c", "dev-a", "blocked", "", "root@example.com").has_value());
  for (auto [x, y] : std::vector<std::pair<std::string, std::string>>{{"dev-a", "dev-b"}, {"dev-b", "dev-a"}}) {
    EXPECT_EQ(*st().GetPairPolicy(bg, x, y), "relay-only") << x << "," << y;
    EXPECT_EQ(*st().GetPairPolicyRegion(bg, x, y), "fra") << x << "," << y;
  }
  EXPECT_EQ(*st().GetPairPolicy(bg, "dev-a", "dev-c"), "blocked");

  // Written again in the other order: the same row is replaced.
  ASSERT_TRUE(st().SetPairPolicy(bg, "dev-b", "dev-a", "direct-only", "", "ops@example.com").has_value());
  auto all = st().ListPairPolicies(bg);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  // Three writes leave two rows, because dev-b, dev-a and dev-a, dev-b resolve to the same key.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].DeviceA, "dev-a");
  EXPECT_EQ((*all)[0].DeviceB, "dev-b");
  EXPECT_EQ((*all)[0].Policy, "direct-only");
  // The upsert replaces the region too: the earlier "fra" does not survive a write with an empty
  // region.
  EXPECT_EQ((*all)[0].RelayRegion, "");
  EXPECT_EQ((*all)[0].UpdatedByAdminEmail, "ops@example.com");
  EXPECT_FALSE((*all)[0].UpdatedAt.IsZero());
  EXPECT_EQ((*all)[1].DeviceA, "dev-a");
  EXPECT_EQ((*all)[1].DeviceB, "dev-c");
  EXPECT_EQ(*st().GetPairPolicy(bg, "dev-a", "dev-b"), "direct-only");

  ASSERT_TRUE(st().DeletePairPolicy(bg, "dev-b", "dev-a").has_value());
  // After the delete both getters succeed with empty text, which is how the default policy reads.
  EXPECT_EQ(*st().GetPairPolicy(bg, "dev-a", "dev-b"), "");
  EXPECT_EQ(*st().GetPairPolicyRegion(bg, "dev-a", "dev-b"), "");
  ASSERT_TRUE(st().DeletePairPolicy(bg, "dev-b", "dev-a").has_value());  // nothing left: still fine
}

TEST_F(PairsTest, TableRefusesBadPairs) {
  struct Case {
    std::string a, b, policy;
  };
  for (const auto& c : std::vector<Case>{
           {"dev-a", "dev-a", "blocked"},      // a device paired with itself
           {"dev-a", "dev-b", "auto"},         // the default is stored as no row
           {"dev-a", "dev-b", "Blocked"},      // values are exact
           {"dev-a", "no-such-device", "blocked"},
       }) {
    // The refusal comes back as an error result from the upsert, prefixed with the operation's
    // name.
    auto r = st().SetPairPolicy(bg, c.a, c.b, c.policy, "", "root@example.com");
    ASSERT_FALSE(r.has_value()) << c.a << "," << c.b << "," << c.policy;
    EXPECT_TRUE(r.error().Text().starts_with("SetPairPolicy: ")) << r.error().Text();
  }
  // None of the refused writes left a row behind.
  EXPECT_EQ(One("SELECT COUNT(*) FROM pair_link_policy"), "0");
}

TEST_F(PairsTest, DeletingADeviceDropsItsRows) {
  ASSERT_TRUE(st().SetPairPolicy(bg, "dev-b", "dev-a", "blocked", "", "root@example.com").has_value());
  // This pair does not involve dev-a and must survive the deletion, which shows that rows are
  // dropped by device and not wholesale.
  ASSERT_TRUE(st().SetPairPolicy(bg, "dev-b", "dev-c", "blocked", "", "root@example.com").has_value());
  ASSERT_TRUE(st().SetDeviceSuspended(bg, "dev-a", true, "root@example.com").has_value());
  // Only the devices row is named here; the dependent rows in the other two tables must go with
  // it.
  Script(st(), "DELETE FROM devices WHERE id = 'dev-a'");
  auto all = st().ListPairPolicies(bg);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].DeviceA, "dev-b");
  EXPECT_EQ((*all)[0].DeviceB, "dev-c");
  // With its row gone the device reads as never suspended.
  EXPECT_EQ(st().GetDeviceStatus(bg, "dev-a")->DeviceID, "");
  EXPECT_TRUE(st().ListSuspendedDevices(bg)->empty());
}

}  // namespace
}  // namespace store
