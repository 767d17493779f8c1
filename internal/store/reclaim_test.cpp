/*
 * Checks the pool of reclaimable addresses and the one-time orphan repair against stored rows.
 * Tests place devices at chosen addresses, add pool rows, run the repair, and then compare its
 * count, the sorted pool and the marker. Raw SQL creates states that the operations do not produce
 * here, such as a refusing trigger or an unreadable time. The order of calls matters in the repair
 * tests, because a successful run records the marker and turns later runs into no-ops.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/store/devices.h"
#include "internal/store/devices_testutil.h"

namespace store {
namespace {

using testing::Script;
using testing::Sql;
using Strings = std::vector<std::string>;

class Reclaim : public testing::DeviceFixture {
 protected:
  // Devices (any account) at the given addresses.
  void devicesAt(const Strings& vips) {
    // Ids run d1, d2 and so on from 1 in each call, so a second call in one test would reuse them.
    int n = 0;
    for (const auto& v : vips) create(device("d" + std::to_string(++n), v));
  }
  // Sorted because the listing has no order; a failed read is reported and then continues as an
  // empty pool.
  Strings pool() {
    auto l = s_->ListReclaimableVIPs(ctx_);
    EXPECT_TRUE(l.has_value());
    Strings out = l.value_or(Strings{});
    std::sort(out.begin(), out.end());
    return out;
  }
  // A failed marker lookup also reads as false.
  bool marked() { return s_->BackfillMarkerApplied(ctx_, legacyOrphanMarker).value_or(false); }
};

// Devices hold offsets 1, 2 and 5 and the pool holds 4, so the scan from 1 to 5 finds only offset
// 3 unused.
TEST_F(Reclaim, LegacyOrphansFillHolesBelowTheHighestDevice) {
  devicesAt({"10.168.0.1", "10.168.0.2", "10.168.0.5"});
  ASSERT_TRUE(s_->AddReclaimableVIP(ctx_, "10.168.0.4", "", "old", "device-removed").has_value());
  auto n = s_->PopulateLegacyOrphans(ctx_, "10.168.0.0/16");
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(pool(), (Strings{"10.168.0.3", "10.168.0.4"}));
  auto full = s_->ListReclaimableVIPsFull(ctx_);
  ASSERT_TRUE(full.has_value());
  auto orphan = std::find_if(full->begin(), full->end(), [](const auto& v) { return v.VirtualIP == "10.168.0.3"; });
  ASSERT_NE(orphan, full->end());
  EXPECT_EQ(orphan->Source, "legacy-orphan");
  // Orphans are inserted with NULL hostname and IPv6, which the full listing returns as empty
  // text.
  EXPECT_EQ(orphan->Hostname, "");
  EXPECT_EQ(orphan->VirtualIPv6, "");
  EXPECT_TRUE(marked());

  // A second start stops at the marker, even with new holes.
  Script(*s_, "DELETE FROM devices WHERE virtual_ip = '10.168.0.2'");
  // Offset 2 is now a hole below .5, yet it is not added.
  auto again = s_->PopulateLegacyOrphans(ctx_, "10.168.0.0/16");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(pool(), (Strings{"10.168.0.3", "10.168.0.4"}));
  // The marker is checked before the range is read.
  EXPECT_EQ(s_->PopulateLegacyOrphans(ctx_, "fd00::/64").value_or(-1), 0);
}

TEST_F(Reclaim, PoolAddressesDoNotWidenTheScan) {
  // The extra addresses try the filter: one lies outside the /16, one is mapped IPv4, one is real
  // IPv6, and the last two do not parse. Only offsets 1, 2 and 3 count.
  devicesAt({"10.168.0.1", "10.168.0.3", "10.169.0.200", "::ffff:10.168.0.2", "fd00::9", "junk", ""});
  Script(*s_, "UPDATE devices SET revoked_at = '2026-05-19T09:00:00Z' WHERE virtual_ip = '10.168.0.3'");
  // Were this pool row to raise the bound to 9, the repair would add .4 to .8.
  ASSERT_TRUE(s_->AddReclaimableVIP(ctx_, "10.168.0.9", "", "gone-host", "device-removed").has_value());
  auto n = s_->PopulateLegacyOrphans(ctx_, "10.168.0.0/16");
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // .0.2 is held through its mapped form; the revoked .0.3 still bounds the
  // scan; .0.4-.0.8 stay free.
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(pool(), (Strings{"10.168.0.9"}));
  // A run that adds nothing still records the marker.
  EXPECT_TRUE(marked());
}

TEST_F(Reclaim, PoolRowsAboveTheDevicesStayFree) {
  devicesAt({"10.168.0.1", "10.168.0.3"});
  ASSERT_TRUE(s_->AddReclaimableVIP(ctx_, "10.168.0.9", "", "", "device-removed").has_value());
  // The bound is 3, so .2 is the only hole; the pool row at .9 is kept as it was.
  auto n = s_->PopulateLegacyOrphans(ctx_, "10.168.0.0/16");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(pool(), (Strings{"10.168.0.2", "10.168.0.9"}));
}

TEST_F(Reclaim, RefusedRangesLeaveTheMarkerUnrecorded) {
  devicesAt({"10.168.0.1", "10.168.0.3"});
  struct Case {
    std::string cidr, err;
  };
  // One range parses but has the wrong family, the other lacks a prefix length; each fails before
  // the devices are scanned.
  for (const auto& c : std::vector<Case>{
           {"fd00::/64", "populate orphans: cidr \"fd00::/64\" must be IPv4"},
           {"10.168.0.0", "populate orphans: bad cidr \"10.168.0.0\": invalid CIDR address: 10.168.0.0"},
       }) {
    auto n = s_->PopulateLegacyOrphans(ctx_, c.cidr);
    ASSERT_FALSE(n.has_value()) << c.cidr;
    EXPECT_EQ(n.error().Text(), c.err);
    // The missing marker is what allows a later call with a good range to do the work.
    EXPECT_FALSE(marked());
    EXPECT_TRUE(pool().empty());
  }
  // A failed insert rolls the whole repair back, marker included.
  Script(*s_, "CREATE TRIGGER refuse BEFORE INSERT ON reclaimable_vips BEGIN SELECT RAISE(ABORT, 'full'); END");
  // The bound is 3 and offset 1 is in use, so the first insert is .2 and the trigger aborts it.
  auto n = s_->PopulateLegacyOrphans(ctx_, "10.168.0.0/16");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "populate orphans: insert 10.168.0.2: full");
  EXPECT_FALSE(marked());
  Script(*s_, "DROP TRIGGER refuse");
  // The same call now succeeds, which shows that the failed attempt left nothing that blocks a
  // repeat.
  EXPECT_EQ(s_->PopulateLegacyOrphans(ctx_, "10.168.0.0/16").value_or(-1), 1);
  EXPECT_TRUE(marked());
}

TEST_F(Reclaim, AddAndDelete) {
  ASSERT_TRUE(s_->AddReclaimableVIP(ctx_, "10.168.0.7", "fd00::7", "laptop", "device-removed").has_value());
  // The second add reports success although the row exists. The checks below show that the IPv6,
  // hostname and source of the first add were kept.
  ASSERT_TRUE(s_->AddReclaimableVIP(ctx_, "10.168.0.7", "", "", "legacy-orphan").has_value());
  auto rows = Sql(*s_, "SELECT virtual_ipv6, hostname, source FROM reclaimable_vips");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text(0), "fd00::7");
  EXPECT_EQ(rows[0].Text(1), "laptop");
  EXPECT_EQ(rows[0].Text(2), "device-removed");

  ASSERT_TRUE(s_->AddReclaimableVIP(ctx_, "10.168.0.8", "", "", "device-removed").has_value());
  // Asks SQL for IS NULL because reading the columns as text would not tell NULL from ''.
  auto nulls = Sql(*s_, "SELECT virtual_ipv6 IS NULL, hostname IS NULL FROM reclaimable_vips WHERE virtual_ip = '10.168.0.8'");
  ASSERT_EQ(nulls.size(), 1u);
  EXPECT_TRUE(nulls[0].Bool(0));
  EXPECT_TRUE(nulls[0].Bool(1));

  // Each fallback is the opposite of the expected value, so an error result fails the check as
  // well.
  EXPECT_EQ(s_->DeleteReclaimableVIP(ctx_, "10.168.0.7").value_or(false), true);
  EXPECT_EQ(s_->DeleteReclaimableVIP(ctx_, "10.168.0.7").value_or(true), false);
  EXPECT_EQ(s_->DeleteReclaimableVIP(ctx_, "10.168.99.99").value_or(true), false);
  EXPECT_EQ(pool(), Strings{"10.168.0.8"});
}

TEST_F(Reclaim, FullListOldestFirst) {
  // Inserted out of order on purpose. As text, 10:00:00Z sorts before 12:00:00+04:00, but as
  // instants the second is two hours earlier.
  Script(*s_, R"(INSERT INTO reclaimable_vips (virtual_ip, virtual_ipv6, hostname, source, freed_at) VALUES
      ('10.168.0.3', NULL, NULL, 'legacy-orphan', '2026-05-19T10:00:00Z'),
      ('10.168.0.1', 'fd00::1', 'a', 'device-removed', '2026-05-19T12:00:00+04:00'),
      ('10.168.0.2', NULL, 'b', 'device-removed', 'not a time'))");
  auto full = s_->ListReclaimableVIPsFull(ctx_);
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  ASSERT_EQ(full->size(), 3u);
  EXPECT_EQ((*full)[0].VirtualIP, "10.168.0.2");  // datetime() of garbage is NULL: first
  // The unreadable time comes back as the zero value and the row is not dropped.
  EXPECT_EQ((*full)[0].FreedAt, base::Time{});
  EXPECT_EQ((*full)[1].VirtualIP, "10.168.0.1");  // 08:00 UTC
  EXPECT_EQ((*full)[1].VirtualIPv6, "fd00::1");
  // The offset is applied on reading: this is 2026-05-19 08:00:00 UTC.
  EXPECT_EQ((*full)[1].FreedAt, base::Time::Unix(1'779'177'600));
  EXPECT_EQ((*full)[2].VirtualIP, "10.168.0.3");
  EXPECT_EQ((*full)[2].Hostname, "");
}

}  // namespace
}  // namespace store
