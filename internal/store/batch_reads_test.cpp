// The whole-list reads that the console's views join in memory: devices by
// ids, live devices without machine key, the open endpoint rows of many
// devices and every accepted share.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "internal/store/devicerows_testutil.h"

namespace store {
namespace {

// Checks the reads that cover many rows in one call, on the store that the base fixture provides.
// SetUp gives account a the live devices d1 and d2, and account b the live d3 and the revoked
// "gone", so a test can show what a read leaves out as well as what it returns. Further rows come
// from the store's own writer, or from raw SQL where a test sets the state directly. Lists of
// several rows are sorted before they are compared, so no row order is promised here.
class BatchReads : public testing::DeviceRowsTest {
 protected:
  void SetUp() override {
    DeviceRowsTest::SetUp();
    Account("a");
    Account("b");
    Device("d1", "a");
    Device("d2", "a");
    Device("d3", "b");
    Device("gone", "b", /*revoked=*/true);
  }
};

TEST_F(BatchReads, DevicesByIDsKeepsOnlyLiveKnownRows) {
  struct Case {
    std::vector<std::string> ids, want;
  };
  // No ids give no rows. In the second case d1 is asked for twice but comes back once, and the
  // revoked and the unknown id are left out without an error.
  for (const auto& c : std::vector<Case>{{{}, {}},
                                         {{"d1", "d3", "gone", "nope", "d1"}, {"d1", "d3"}},
                                         {{"d2"}, {"d2"}}}) {
    auto got = st().ListDevicesByIDs(bg, c.ids);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    std::vector<std::string> ids;
    for (const auto& d : *got) ids.push_back(d.ID);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.want);
  }
  // The loop compares ids only; this call checks that other columns are filled too.
  auto one = st().ListDevicesByIDs(bg, {"d3"});
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().Hostname, "host-d3");
  EXPECT_EQ(one->front().AccountID, "b");
}

TEST_F(BatchReads, CountsLiveRowsWithoutMachineKey) {
  // d1 has a key, d2 an empty text, d3 none; the revoked row never counts.
  testing::Script(st(), "UPDATE devices SET machine_key = 'mk1' WHERE id = 'd1';"
                        "UPDATE devices SET machine_key = '' WHERE id = 'd2';");
  auto n = st().CountDevicesWithoutMachineKey(bg);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // The two are d2 and d3: empty text counts as no key, just like a column never set. Counting the
  // revoked device would give 3.
  EXPECT_EQ(*n, 2);
}

TEST_F(BatchReads, OpenEndpointRowsOfManyDevices) {
  // Order matters for d1: its second address, seen an hour later, must be recorded after the first
  // to become the open row.
  for (const auto& [dev, ip, at] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"d1", "203.0.113.1", "2026-05-19T10:00:00Z"},
           {"d1", "203.0.113.2", "2026-05-19T11:00:00Z"},  // closes the first span
           {"d2", "198.51.100.9", "2026-05-19T09:00:00Z"},
           {"d3", "192.0.2.3", "2026-05-19T09:00:00Z"}}) {
    auto r = st().RecordEndpointObservation(bg, dev, ip, "", At(at));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  auto got = st().ListOpenEndpointHistory(bg, {"d1", "d2", "nope", "d1"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // A repeated id and an unknown one add nothing, so four ids give two entries.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("d1").IP, "203.0.113.2");
  EXPECT_EQ(got->at("d1").LastSeen, At("2026-05-19T11:00:00Z"));
  ASSERT_TRUE(got->at("d1").OpenSince.has_value());
  EXPECT_EQ(got->at("d2").IP, "198.51.100.9");
  EXPECT_EQ(got->count("d3"), 0u);  // not asked for

  // Of two open rows (which the writer never leaves) the most recently
  // seen one counts, as in the device's own history.
  testing::Script(st(), "UPDATE device_endpoint_history SET open_since = first_seen, "
                        "last_seen = '2026-05-19T12:00:00Z' WHERE ip = '203.0.113.1'");
  auto again = st().ListOpenEndpointHistory(bg, {"d1"});
  ASSERT_TRUE(again.has_value());
  // The reopened row was last seen at 12:00, the other at 11:00, so the older address now wins.
  EXPECT_EQ(again->at("d1").IP, "203.0.113.1");

  // An empty id list means no devices, not all of them.
  auto none = st().ListOpenEndpointHistory(bg, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(BatchReads, AcceptedSharesOnly) {
  // s1 is accepted without a device, s2 is still pending, and s3 is accepted for the single device
  // d3.
  testing::Script(st(),
                  "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, "
                  "status, created_at, updated_at, caps) VALUES "
                  "('s1', 'a', 'b', NULL, 'accepted', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', "
                  "'[\"share.exit_node\"]'), "
                  "('s2', 'b', 'a', NULL, 'pending', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '[]'), "
                  "('s3', 'b', 'a', 'd3', 'accepted', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '[]')");
  auto got = st().ListAcceptedShares(bg);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::vector<std::string> seen;
  for (const auto& s : *got) {
    // Packs id, device and number of caps into one string. The NULL device of s1 reads as empty
    // text, which gives "s1::1".
    seen.push_back(s.ID + ":" + s.OwnerDeviceID + ":" + std::to_string(s.Caps.size()));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"s1::1", "s3:d3:0"}));
}

}  // namespace
}  // namespace store
