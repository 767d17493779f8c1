/*
 * Checks the link status table through the store's own calls, and the rate arithmetic on its own.
 * The fixture sets up two accounts with live devices and one revoked device; tests then write
 * snapshots with Put and read them back with Get or a list call. Raw SQL is used where the stored
 * text matters, or to plant values that the store would not write itself. Each rate depends on the
 * snapshot stored before it, so the order of Put calls within a test is part of the test.
 */
#include "internal/store/linkstatus.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/store/devicerows_testutil.h"

namespace store {
namespace {

using testing::Script;

// In the last case the difference is 615. Near 2^64 neighbouring doubles lie 2048 apart, so
// converting both counters before subtracting would round them to the same value and give 0. In
// the saturating case, dividing by 0.5 doubles a value already at the top of the range, and
// casting such a double back to an integer is undefined in C++.
TEST(CounterRate, BytesPerSecondTruncated) {
  struct Case {
    std::uint64_t prev, cur;
    double elapsed;
    std::uint64_t want;
  };
  for (const auto& c : std::vector<Case>{
           {1'000'000, 7'000'000, 60.5, 99'173},  // 99,173.55…
           {0, 3'000'000, 30, 100'000},
           {5, 5, 10, 0},
           {7'000'000, 1'000, 10, 0},  // counter went backwards (agent restart)
           {0, 1'000, 0, 0},           // no time passed
           {0, 1'000, -1, 0},
           {0, 18446744073709551615ull, 0.5, 18446744073709551615ull},  // saturates, never wraps
           {18446744073709551000ull, 18446744073709551615ull, 1, 615},  // compared unsigned
       }) {
    EXPECT_EQ(counterRate(c.prev, c.cur, c.elapsed), c.want) << c.prev << " -> " << c.cur << " in " << c.elapsed;
  }
}

// Devices a, b and c share an account, x lives in another, and "gone" is revoked, so a link can be
// within an account, across accounts, or to a device that no longer counts as live.
class LinkStatusTest : public testing::DeviceRowsTest {
 protected:
  void SetUp() override {
    DeviceRowsTest::SetUp();
    Account("acct");
    Account("other");
    Device("a", "acct");
    Device("b", "acct");
    Device("c", "acct");
    Device("x", "other");
    Device("gone", "acct", /*revoked=*/true);
  }

  // The optional fields stay empty here. Putting a bare Link over a fuller row therefore also
  // tests that absent values replace present ones.
  LinkStatusRow Link(const std::string& reporter, const std::string& peer, const std::string& at,
                     std::uint64_t rx = 0, std::uint64_t tx = 0) {
    LinkStatusRow r;
    r.ReporterDeviceID = reporter;
    r.PeerDeviceID = peer;
    r.Mode = "direct";
    r.ReportedAt = At(at);
    r.RxBytes = rx;
    r.TxBytes = tx;
    return r;
  }
  // ASSERT leaves just this helper, not the calling test: after a failed write the test carries on
  // with the failure recorded.
  void Put(const LinkStatusRow& r) {
    auto res = st().UpsertLinkStatus(bg, r);
    ASSERT_TRUE(res.has_value()) << res.error().Text();
  }
  // ASSERT needs a function returning void, so a missing row is reported with EXPECT and a blank
  // row is returned for the caller's checks to run on.
  LinkStatusRow Get(const std::string& reporter, const std::string& peer) {
    auto r = st().GetLinkStatus(bg, reporter, peer);
    EXPECT_TRUE(r.has_value()) << reporter << "->" << peer << ": " << (r ? "" : r.error().Text());
    return r ? *r : LinkStatusRow{};
  }
  // Sorted, so the comparisons do not depend on the order in which a list returns its rows.
  static std::vector<std::string> Keys(const std::vector<LinkStatusRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ReporterDeviceID + ">" + r.PeerDeviceID);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The second step gives 6,000,000 / 60.5 = 99,173 and 605 / 60.5 = 10. The third gives 3,000,000 /
// 30 = 100,000: the previous time was stored as 10:01:00 without its half second, so 30 s have
// passed, not 29.5. The new report's time thus counts with its fraction, the stored one without.
TEST_F(LinkStatusTest, RatesFollowThePreviousSnapshot) {
  struct Step {
    std::string at;
    std::uint64_t rx, tx;
    std::uint64_t wantRx, wantTx;
  };
  // One pair, reports in this order; each rate is judged against the step before.
  for (const auto& s : std::vector<Step>{
           {"2026-05-19T10:00:00Z", 1'000'000, 50, 0, 0},                 // first report
           {"2026-05-19T10:01:00.5Z", 7'000'000, 50 + 605, 99'173, 10},   // 60.5 s later
           {"2026-05-19T10:01:30Z", 10'000'000, 10, 100'000, 0},          // tx went backwards
           {"2026-05-19T10:01:30Z", 20'000'000, 20, 0, 0},                // not later than stored
           {"2026-05-19T10:01:29Z", 30'000'000, 30, 0, 0},                // earlier than stored
       }) {
    auto r = Link("a", "b", s.at, s.rx, s.tx);
    r.RxRateBps = 123;  // the caller's rates are ignored
    r.TxRateBps = 456;
    Put(r);
    auto got = Get("a", "b");
    EXPECT_EQ(got.RxRateBps, s.wantRx) << s.at;
    EXPECT_EQ(got.TxRateBps, s.wantTx) << s.at;
    // The counters are replaced even by a report that is not later than the stored one; just its
    // rates fall to 0.
    EXPECT_EQ(got.RxBytes, s.rx) << s.at;
  }
  // The other direction is a row of its own and starts from nothing.
  Put(Link("b", "a", "2026-05-19T10:02:00Z", 99'000'000, 0));
  // Measured against the a to b row, this report would show 69,000,000 bytes over 31 s instead of
  // 0.
  EXPECT_EQ(Get("b", "a").RxRateBps, 0u);
}

// The numeric columns get values that differ from one another, so two columns swapped between
// write and read would show up.
TEST_F(LinkStatusTest, EveryColumnRoundTrips) {
  LinkStatusRow r = Link("a", "b", "2026-05-19T10:00:00.75Z");
  r.Mode = "relay";
  r.LastHandshake = At("2026-05-19T09:59:58.25Z");
  // This is 2^63 + 5. SQLite integers are signed, so the column holds a negative number that must
  // turn back into the same unsigned value.
  r.RxBytes = 9'223'372'036'854'775'813ull;  // above int64's range: kept by its bits
  r.TxBytes = 42;
  r.Endpoint = "198.51.100.1:41641";
  r.DirectRTTms = 12;
  r.RelayRegion = "fra";
  r.RelayRTTms = 34;
  r.LossPct = 5;
  r.RelayLossPct = 6;
  r.DirectJitterMs = 7;
  r.RelayJitterMs = 8;
  r.LinkState = "degraded";
  r.Settled = true;
  r.RaddrMatchTotal = 18'446'744'073'709'551'615ull;
  r.RaddrMismatchTotal = 3;
  r.RelayCongested = false;  // measured, not congested
  // Zero is a measurement as well and must not come back as absent.
  r.RelayBusyEpisodes = 0;
  Put(r);

  auto got = Get("a", "b");
  EXPECT_EQ(got.Mode, "relay");
  ASSERT_TRUE(got.LastHandshake.has_value());
  EXPECT_EQ(*got.LastHandshake, At("2026-05-19T09:59:58Z"));  // stored to the second
  // The fraction is cut, not rounded: 10:00:00.75 rounded would be 10:00:01.
  EXPECT_EQ(got.ReportedAt, At("2026-05-19T10:00:00Z"));
  EXPECT_EQ(got.RxBytes, r.RxBytes);
  EXPECT_EQ(got.TxBytes, 42u);
  EXPECT_EQ(got.Endpoint, r.Endpoint);
  EXPECT_EQ(got.DirectRTTms, 12);
  EXPECT_EQ(got.RelayRegion, "fra");
  EXPECT_EQ(got.RelayRTTms, 34);
  EXPECT_EQ(got.LossPct, 5);
  EXPECT_EQ(got.RelayLossPct, 6);
  EXPECT_EQ(got.DirectJitterMs, 7);
  EXPECT_EQ(got.RelayJitterMs, 8);
  EXPECT_EQ(got.LinkState, "degraded");
  EXPECT_TRUE(got.Settled);
  EXPECT_EQ(got.RaddrMatchTotal, r.RaddrMatchTotal);
  EXPECT_EQ(got.RaddrMismatchTotal, 3u);
  EXPECT_EQ(got.RelayCongested, std::optional<bool>(false));
  EXPECT_EQ(got.RelayBusyEpisodes, std::optional<std::uint64_t>(0));
  EXPECT_EQ(One("SELECT last_handshake || ' ' || reported_at FROM link_status"),
            "2026-05-19T09:59:58Z 2026-05-19T10:00:00Z");

  // A later report without handshake or congestion figures stores NULLs,
  // even over measured values.
  Put(Link("a", "b", "2026-05-19T10:00:10Z"));
  got = Get("a", "b");
  EXPECT_FALSE(got.LastHandshake.has_value());
  EXPECT_FALSE(got.RelayCongested.has_value());
  EXPECT_FALSE(got.RelayBusyEpisodes.has_value());
  EXPECT_FALSE(got.Settled);
  // In SQL, joining NULL to a text gives NULL, so each column needs its own COALESCE.
  EXPECT_EQ(One("SELECT COALESCE(relay_congested, 'null') || COALESCE(relay_busy_episodes, 'null') FROM link_status"),
            "nullnull");
  auto listed = st().ListAllLinkStatus(bg);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].LastHandshake.has_value());
  EXPECT_FALSE((*listed)[0].RelayCongested.has_value());

  // The a to b row exists, but the lookup is by direction and must not find it for b to a.
  auto missing = st().GetLinkStatus(bg, "b", "a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().SameAs(ErrNotFound));
}

// The ten pairs cover links inside the account, across accounts, with a revoked device and with an
// id that has no device row. Storing accepts them all; the lists do the filtering.
TEST_F(LinkStatusTest, ListsOnlyLinksBetweenLiveDevices) {
  for (auto [rep, peer] : std::vector<std::pair<std::string, std::string>>{
           {"a", "b"}, {"b", "a"}, {"a", "c"}, {"c", "b"}, {"a", "x"}, {"x", "a"}, {"a", "gone"}, {"gone", "b"},
           {"a", "unknown"}, {"unknown", "a"}}) {
    Put(Link(rep, peer, "2026-05-19T10:00:00Z"));
  }
  struct Case {
    std::string name;
    base::Result<std::vector<LinkStatusRow>> rows;
    std::vector<std::string> want;
  };
  // The duplicate "a" in the cross-account case must not yield a row twice, and a single id yields
  // nothing because both ends have to be in the list.
  for (auto& c : std::vector<Case>{
           {"account", st().ListLinkStatusByAccount(bg, "acct"), {"a>b", "a>c", "b>a", "c>b"}},
           {"other account", st().ListLinkStatusByAccount(bg, "other"), {}},
           {"all", st().ListAllLinkStatus(bg), {"a>b", "a>c", "a>x", "b>a", "c>b", "x>a"}},
           {"among a,b", st().ListLinkStatusAmong(bg, {"a", "b"}), {"a>b", "b>a"}},
           {"among with revoked", st().ListLinkStatusAmong(bg, {"a", "gone", "b", "unknown"}), {"a>b", "b>a"}},
           {"among across accounts", st().ListLinkStatusAmong(bg, {"x", "a", "a"}), {"a>x", "x>a"}},
           {"among one", st().ListLinkStatusAmong(bg, {"a"}), {}},
           {"among none", st().ListLinkStatusAmong(bg, {}), {}},
       }) {
    ASSERT_TRUE(c.rows.has_value()) << c.name << ": " << c.rows.error().Text();
    EXPECT_EQ(Keys(*c.rows), c.want) << c.name;
  }

  // GetLinkStatus answers whatever the state of the devices.
  EXPECT_EQ(Get("a", "gone").PeerDeviceID, "gone");

  // Removing a device's links takes both directions and nothing else.
  ASSERT_TRUE(st().DeleteLinkStatusForDevice(bg, "a").has_value());
  // Of the ten pairs, eight have "a" at one end. The two left both have "b" as peer, so the next
  // delete empties the table by matching the peer side alone.
  EXPECT_EQ(One("SELECT group_concat(reporter_device_id || '>' || peer_device_id) FROM "
                "(SELECT * FROM link_status ORDER BY 1, 2)"),
            "c>b,gone>b");
  auto inTx = st().coreForTest().withTx(bg, [&](Exec& db) { return deleteLinkStatusForDevice(db, "b"); });
  ASSERT_TRUE(inTx.has_value());
  EXPECT_EQ(One("SELECT COUNT(*) FROM link_status"), "0");
}

TEST_F(LinkStatusTest, AmongTwentyThousandDevices) {
  // Far past SQLite's limit of bound variables per statement.
  Script(st(),
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
         "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
         "SELECT 'fleet-' || i, 'acct', 'h', 'linux', 'fk-' || i, 'fip-' || i, '2026-01-01T00:00:00Z' FROM n");
  std::vector<std::string> ids;
  for (int i = 1; i <= 20000; ++i) ids.push_back("fleet-" + std::to_string(i));
  Put(Link("fleet-1", "fleet-20000", "2026-05-19T10:00:00Z"));
  Put(Link("fleet-19999", "fleet-7", "2026-05-19T10:00:00Z"));
  Put(Link("fleet-1", "a", "2026-05-19T10:00:00Z"));  // peer outside the list
  auto rows = st().ListLinkStatusAmong(bg, ids);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  // The longer id sorts first because Keys compares "fleet-19999>" with "fleet-1>", and the
  // character 9 comes before the > sign.
  EXPECT_EQ(Keys(*rows), (std::vector<std::string>{"fleet-19999>fleet-7", "fleet-1>fleet-20000"}));
}

// One unreadable time makes a whole list fail with the column named, while GetLinkStatus still
// returns the row and leaves that one field empty.
TEST_F(LinkStatusTest, ListsAreStrictGetIsLenientAboutTimes) {
  Put(Link("a", "b", "2026-05-19T10:00:00Z"));
  struct Case {
    std::string column, wantListError;
  };
  for (const auto& c : std::vector<Case>{
           {"last_handshake", "parse last_handshake: "},
           {"reported_at", "parse reported_at: "},
       }) {
    // Both columns are reset first, so the bad value of the previous case cannot cause this case's
    // error.
    Script(st(), "UPDATE link_status SET last_handshake = '2026-05-19T09:00:00Z', reported_at = "
                 "'2026-05-19T10:00:00Z'");
    Script(st(), "UPDATE link_status SET " + c.column + " = 'yesterday'");
    for (auto list : {st().ListAllLinkStatus(bg), st().ListLinkStatusByAccount(bg, "acct"),
                      st().ListLinkStatusAmong(bg, {"a", "b"})}) {
      ASSERT_FALSE(list.has_value()) << c.column;
      EXPECT_TRUE(list.error().Text().starts_with(c.wantListError)) << list.error().Text();
    }
    auto got = st().GetLinkStatus(bg, "a", "b");
    ASSERT_TRUE(got.has_value()) << c.column << ": " << got.error().Text();
    if (c.column == "last_handshake") {
      EXPECT_FALSE(got->LastHandshake.has_value());
      EXPECT_EQ(got->ReportedAt, At("2026-05-19T10:00:00Z"));
    } else {
      // ReportedAt is not optional, so an unreadable value shows as the zero time.
      EXPECT_TRUE(got->ReportedAt.IsZero());
      EXPECT_TRUE(got->LastHandshake.has_value());
    }
  }
  // An unreadable stored time gives the next report zero rates, not a failure.
  Put(Link("a", "b", "2026-05-19T10:00:30Z", 1'000'000, 1'000'000));
  // The last case left reported_at as 'yesterday', so there is no previous time to measure from.
  EXPECT_EQ(Get("a", "b").RxRateBps, 0u);
}

}  // namespace
}  // namespace store
