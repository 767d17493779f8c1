/*
 * Exercises the override table and the reported dial addresses against a database prepared by a
 * shared fixture. The override test follows one sequence of writes, lists and deletes, where each
 * step relies on the rows left by the one before. The two report tests are tables of cases: one
 * writes through the store and reads the raw column back, the other plants raw column text and
 * reads it through the store. Together they check both directions of the stored JSON separately,
 * so a mistake shared by writer and reader would still show.
 */
#include "internal/store/dialoverrides.h"

#include <gtest/gtest.h>

#include "internal/store/devicerows_testutil.h"

namespace store {
namespace {

using testing::Script;
using Actual = std::map<std::string, std::string>;

// Every test starts with two accounts and three devices, all owned by "acct". "other" owns none,
// which makes it the wrong account for each device, and "dev-gone" is the revoked one.
class DialOverridesTest : public testing::DeviceRowsTest {
 protected:
  void SetUp() override {
    DeviceRowsTest::SetUp();
    Account("acct");
    Account("other");
    Device("dev-a", "acct");
    Device("dev-b", "acct");
    Device("dev-gone", "acct", /*revoked=*/true);
  }
};

TEST_F(DialOverridesTest, UpsertListAndDelete) {
  // sfo is written before fra on purpose: the list must return fra first, which insertion order
  // would not do.
  ASSERT_TRUE(st().SetDerpDialOverride(bg, "dev-a", "sfo", "192.0.2.1", 443, "root@example.com").has_value());
  ASSERT_TRUE(st().SetDerpDialOverride(bg, "dev-a", "fra", "192.0.2.2", 8443, "root@example.com").has_value());
  ASSERT_TRUE(st().SetDerpDialOverride(bg, "dev-b", "ams", "2001:db8::1", 443, "root@example.com").has_value());
  // The same (device, region) again keeps one row with the new values.
  ASSERT_TRUE(st().SetDerpDialOverride(bg, "dev-a", "sfo", "198.51.100.7", 3478, "ops@example.com").has_value());

  auto mine = st().ListDerpDialOverridesForDevice(bg, "dev-a");
  // The ASSERT forms stop the test here, since the lines below dereference the result and index
  // two elements.
  ASSERT_TRUE(mine.has_value()) << mine.error().Text();
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].RegionID, "fra");
  EXPECT_EQ((*mine)[1].RegionID, "sfo");
  EXPECT_EQ((*mine)[1].DialHost, "198.51.100.7");
  EXPECT_EQ((*mine)[1].DialPort, 3478);
  EXPECT_EQ((*mine)[1].UpdatedByAdminEmail, "ops@example.com");
  EXPECT_FALSE((*mine)[1].UpdatedAt.IsZero());
  auto row = (*mine)[1].Row();
  EXPECT_EQ(row.RegionID, "sfo");
  EXPECT_EQ(row.DialHost, "198.51.100.7");
  EXPECT_EQ(row.DialPort, 3478);

  auto all = st().ListAllDerpDialOverrides(bg);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> keys;
  // Joining device and region into one key lets a single comparison check both sort levels and
  // that no extra row exists.
  for (const auto& o : *all) keys.push_back(o.DeviceID + "/" + o.RegionID);
  EXPECT_EQ(keys, (std::vector<std::string>{"dev-a/fra", "dev-a/sfo", "dev-b/ams"}));

  ASSERT_TRUE(st().DeleteDerpDialOverride(bg, "dev-a", "fra").has_value());
  ASSERT_TRUE(st().DeleteDerpDialOverride(bg, "dev-a", "fra").has_value());  // already gone: fine
  EXPECT_EQ(st().ListDerpDialOverridesForDevice(bg, "dev-a")->size(), 1u);
  EXPECT_TRUE(st().ListDerpDialOverridesForDevice(bg, "dev-none")->empty());

  // Deleting a device takes its overrides with it.
  Script(st(), "DELETE FROM devices WHERE id = 'dev-a'");
  // dev-a still had its sfo override at this point, so the one remaining row, dev-b's, shows that
  // the device delete removed it.
  all = st().ListAllDerpDialOverrides(bg);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].DeviceID, "dev-b");

  // An override for a device that does not exist is refused by the statement itself, and the error
  // text must start with the operation's name.
  auto err = st().SetDerpDialOverride(bg, "no-such-device", "sfo", "192.0.2.1", 443, "root@example.com");
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Text().starts_with("SetDerpDialOverride: ")) << err.error().Text();
}

TEST_F(DialOverridesTest, DialActualIsStoredOnLiveOwnedDevicesOnly) {
  struct Case {
    std::string account, device;
    Actual report;
    bool notFound;
    std::string stored;  // derp_dial_actual of the device afterwards
  };
  // The cases share one database and run in order. The third expects "{}" for dev-b because the
  // second stored it and the refused write must leave it alone.
  for (const auto& c : std::vector<Case>{
           {"acct", "dev-a", {{"sfo", "192.0.2.1:443"}, {"fra", "[2001:db8::1]:443"}}, false,
            R"({"fra":"[2001:db8::1]:443","sfo":"192.0.2.1:443"})"},
           {"acct", "dev-b", {}, false, "{}"},
           {"other", "dev-b", {{"sfo", "192.0.2.9:1"}}, true, "{}"},  // not this account's device
           {"acct", "dev-gone", {{"sfo", "192.0.2.9:1"}}, true, "{}"},  // revoked
           {"acct", "no-such-device", {{"sfo", "192.0.2.9:1"}}, true, "<no row>"},
       }) {
    auto r = st().SetDeviceDialActual(bg, c.account, c.device, c.report);
    if (c.notFound) {
      ASSERT_FALSE(r.has_value()) << c.device;
      // ErrNotFound has to arrive as the same error, not merely as some failure, so callers can
      // compare against it.
      EXPECT_TRUE(r.error().SameAs(ErrNotFound)) << r.error().Text();
    } else {
      ASSERT_TRUE(r.has_value()) << c.device << ": " << r.error().Text();
    }
    // The raw column is read after refused writes too, which proves they changed nothing. "<no
    // row>" is what is expected where the device does not exist.
    EXPECT_EQ(One("SELECT derp_dial_actual FROM devices WHERE id = '" + c.device + "'"), c.stored) << c.device;
  }
  // dev-a was written by the first case only, so this also shows that the later cases did not
  // touch its report.
  auto got = st().GetDeviceDialActual(bg, "dev-a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Actual{{"fra", "[2001:db8::1]:443"}, {"sfo", "192.0.2.1:443"}}));
}

TEST_F(DialOverridesTest, DialActualReadsFallBackToEmpty) {
  // The report is planted with plain SQL because SetDeviceDialActual refuses revoked devices.
  // Without it, the empty result for dev-gone could come from an empty column instead of the
  // revocation.
  Script(st(), R"(UPDATE devices SET derp_dial_actual = '{"sfo":"192.0.2.1:443"}' WHERE id = 'dev-gone')");
  struct Case {
    std::string device, stored;  // stored: "" leaves the column as it is
    Actual want;
  };
  for (const auto& c : std::vector<Case>{
           {"dev-a", R"({"sfo":"192.0.2.1:443"})", {{"sfo", "192.0.2.1:443"}}},
           {"dev-a", "{}", {}},
           {"dev-a", "not json", {}},
           {"dev-a", R"({"sfo":443})", {}},  // values must be strings
           {"dev-a", R"(["sfo"])", {}},
           {"dev-gone", "", {}},  // revoked, though a report is stored
           {"no-such-device", "", {}},
       }) {
    if (!c.stored.empty()) {
      // Writing the column directly allows texts the setter cannot produce from a map of strings,
      // such as a number as value or an array.
      Script(st(), "UPDATE devices SET derp_dial_actual = '" + c.stored + "' WHERE id = '" + c.device + "'");
    }
    auto got = st().GetDeviceDialActual(bg, c.device);
    // Undecodable text and absent devices must both come back as a success; only the map is empty.
    ASSERT_TRUE(got.has_value()) << c.device << " " << c.stored << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.device << " " << c.stored;
  }
}

}  // namespace
}  // namespace store
