/*
 * Follows one device's address history from RecordEndpointObservation into the table and back out
 * through the listing calls. The fixture adds an account and a device; tests then send
 * observations, or write rows with SQL when a stored form must be exact. They cover how spans
 * open, close and reopen, which observations leave no row, the listing order and paging, the cap
 * per device, and stored times that do not parse. Observations within a test build on one another,
 * since a new address also closes the span of the previous one.
 */
#include "internal/store/endpoint_history.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/store/devicerows_testutil.h"

namespace store {
namespace {

// Fixture with account 'acct' and device 'dev'. The base set-up runs first, and the account goes
// in before the device that refers to it.
class EndpointHistory : public testing::DeviceRowsTest {
 protected:
  void SetUp() override {
    DeviceRowsTest::SetUp();
    Account("acct");
    Device("dev", "acct");
  }
  // The device's rows as "ip first last active open sessions geo", ordered by ip.
  std::vector<std::string> Rows(const std::string& device = "dev") {
    std::vector<std::string> out;
    // A NULL open_since prints as '-', so a closed span can be told from an open one in a plain
    // string comparison.
    for (auto& r : testing::Sql(st(), "SELECT ip, first_seen, last_seen, active_seconds, "
                                      "COALESCE(open_since, '-'), sessions, geo FROM device_endpoint_history "
                                      "WHERE device_id = '" + device + "' ORDER BY ip")) {
      out.push_back(r.Text(0) + " " + r.Text(1) + " " + r.Text(2) + " " + r.Text(3) + " " + r.Text(4) + " " +
                    r.Text(5) + " " + r.Text(6));
    }
    return out;
  }
  void Observe(const std::string& ip, const std::string& geo, const std::string& at) {
    auto r = st().RecordEndpointObservation(bg, "dev", ip, geo, At(at));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
};

// The steps share one table, so each expectation includes what earlier steps left. When b is seen
// at 11:00, the span a opened at 10:00 closes with 3600 active seconds. When a returns at
// 12:00:00.75, the fraction is dropped, its sessions go to 2 and its 3600 seconds stay. The geo of
// a row stays as first recorded: neither 'other' nor an empty value replaces it.
TEST_F(EndpointHistory, SpansOpenCloseAndReopen) {
  struct Step {
    std::string ip, geo, at;
    std::vector<std::string> want;
  };
  // Rows are sorted by ip as text, so b ('198...') comes before a ('203...') in the expected
  // lists.
  const std::string a = "203.0.113.5", b = "198.51.100.7";
  const std::vector<Step> steps = {
      {a, "China·Guangdong", "2026-05-19T10:00:00Z",
       {a + " 2026-05-19T10:00:00Z 2026-05-19T10:00:00Z 0 2026-05-19T10:00:00Z 1 China·Guangdong"}},
      {a, "other", "2026-05-19T10:30:00Z",
       {a + " 2026-05-19T10:00:00Z 2026-05-19T10:30:00Z 0 2026-05-19T10:00:00Z 1 China·Guangdong"}},
      {b, "Japan", "2026-05-19T11:00:00Z",
       {b + " 2026-05-19T11:00:00Z 2026-05-19T11:00:00Z 0 2026-05-19T11:00:00Z 1 Japan",
        a + " 2026-05-19T10:00:00Z 2026-05-19T11:00:00Z 3600 - 1 China·Guangdong"}},
      {a, "changed", "2026-05-19T12:00:00.75Z",
       {b + " 2026-05-19T11:00:00Z 2026-05-19T12:00:00Z 3600 - 1 Japan",
        a + " 2026-05-19T10:00:00Z 2026-05-19T12:00:00Z 3600 2026-05-19T12:00:00Z 2 China·Guangdong"}},
      // An observation older than the open span closes it with 0 seconds;
      // the closed row's last_seen does not move back, the reopened one's does.
      {b, "", "2026-05-19T11:30:00Z",
       {b + " 2026-05-19T11:00:00Z 2026-05-19T11:30:00Z 3600 2026-05-19T11:30:00Z 2 Japan",
        a + " 2026-05-19T10:00:00Z 2026-05-19T12:00:00Z 3600 - 2 China·Guangdong"}},
      // The same address at an older time keeps the later last_seen.
      {b, "", "2026-05-19T11:10:00Z",
       {b + " 2026-05-19T11:00:00Z 2026-05-19T11:30:00Z 3600 2026-05-19T11:30:00Z 2 Japan",
        a + " 2026-05-19T10:00:00Z 2026-05-19T12:00:00Z 3600 - 2 China·Guangdong"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Observe(steps[i].ip, steps[i].geo, steps[i].at);
    EXPECT_EQ(Rows(), steps[i].want) << "after step " << i;
    // Whatever the order of the times, exactly one span is open after each step.
    EXPECT_EQ(One("SELECT COUNT(*) FROM device_endpoint_history WHERE open_since IS NOT NULL"), "1");
  }
}

TEST_F(EndpointHistory, NothingWrittenForEmptyAddressOrDeadDevice) {
  Device("gone", "acct", /*revoked=*/true);
  struct Case {
    std::string device, ip;
    bool notFound;
  };
  // An empty address succeeds without a write even for the revoked device, while a real address
  // for a revoked or an unknown device gives ErrNotFound.
  for (const auto& c : std::vector<Case>{{"dev", "", false},
                                         {"gone", "", false},
                                         {"gone", "203.0.113.5", true},
                                         {"nobody", "203.0.113.5", true}}) {
    auto r = st().RecordEndpointObservation(bg, c.device, c.ip, "geo", At("2026-05-19T10:00:00Z"));
    if (c.notFound) {
      ASSERT_FALSE(r.has_value()) << c.device;
      EXPECT_TRUE(r.error().SameAs(ErrNotFound)) << r.error().Text();
    } else {
      EXPECT_TRUE(r.has_value()) << c.device;
    }
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM device_endpoint_history"), "0");
}

TEST_F(EndpointHistory, ListsMostRecentFirstAndGoesWithTheDevice) {
  // Its row is last seen at 10:00, later than the rows of 'dev', so a listing that ignored the
  // device would put it first.
  Device("other", "acct");
  // Rows in each accepted time form sort by their instant, not their text.
  testing::Script(st(), "INSERT INTO device_endpoint_history "
                        "(device_id, ip, first_seen, last_seen, active_seconds, open_since, sessions, geo) VALUES "
                        "('dev', '192.0.2.1', '2026-05-19T07:00:00Z', '2026-05-19T08:00:00Z', 60, NULL, 3, 'A'),"
                        "('dev', '192.0.2.2', '2026-05-19T07:00:00Z', '2026-05-19T09:00:00.000000000Z', 0, "
                        "'2026-05-19T08:59:00.25Z', 1, 'B'),"
                        "('dev', '192.0.2.3', '2026-05-19T07:00:00Z', '2026-05-19T08:30:00.5Z', 0, NULL, 1, ''),"
                        "('other', '192.0.2.4', '2026-05-19T07:00:00Z', '2026-05-19T10:00:00Z', 0, NULL, 1, '')");

  auto list = st().ListEndpointHistory(bg, "dev");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  std::vector<std::string> ips;
  for (const auto& r : *list) ips.push_back(r.IP);
  EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.2", "192.0.2.3", "192.0.2.1"}));

  const auto& current = (*list)[0];
  ASSERT_TRUE(current.OpenSince.has_value());
  EXPECT_EQ(*current.OpenSince, At("2026-05-19T08:59:00.25Z"));
  EXPECT_EQ(current.LastSeen, At("2026-05-19T09:00:00Z"));
  EXPECT_EQ(current.Geo, "B");
  const auto& closed = (*list)[2];
  EXPECT_FALSE(closed.OpenSince.has_value());
  EXPECT_EQ(closed.FirstSeen, At("2026-05-19T07:00:00Z"));
  EXPECT_EQ(closed.ActiveSeconds, 60);
  EXPECT_EQ(closed.Sessions, 3);
  EXPECT_EQ(closed.Geo, "A");
  EXPECT_EQ((*list)[1].LastSeen, At("2026-05-19T08:30:00.5Z"));

  // An unknown device gives an empty list, not ErrNotFound as recording does.
  auto none = st().ListEndpointHistory(bg, "nobody");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  testing::Script(st(), "DELETE FROM devices WHERE id = 'dev'");
  EXPECT_EQ(One("SELECT group_concat(device_id) FROM device_endpoint_history"), "other");
}

TEST_F(EndpointHistory, ADeviceKeepsItsMostRecentAddressesAndPages) {
  const int n = static_cast<int>(kEndpointHistoryPerDevice) + 50;
  for (int i = 0; i < n; ++i) {
    Observe("198.51." + std::to_string(i / 200) + "." + std::to_string(i % 200), "",
            base::Time::Unix(1'780'000'000 + i * 60).FormatRFC3339());
  }
  // The oldest 50 addresses went; the current one is the newest.
  EXPECT_EQ(One("SELECT count(*) FROM device_endpoint_history WHERE device_id = 'dev'"),
            std::to_string(kEndpointHistoryPerDevice));
  // i = 49 is the last of those dropped; 50 to 149 remain.
  EXPECT_EQ(One("SELECT count(*) FROM device_endpoint_history WHERE ip = '198.51.0.49'"), "0");
  EXPECT_EQ(One("SELECT ip FROM device_endpoint_history WHERE open_since IS NOT NULL"), "198.51.0.149");
  // An address seen again comes back to the top and stays.
  Observe("198.51.0.50", "", base::Time::Unix(1'790'000'000).FormatRFC3339());
  Observe("198.51.0.200", "", base::Time::Unix(1'790'000'060).FormatRFC3339());
  EXPECT_EQ(One("SELECT count(*) FROM device_endpoint_history WHERE ip = '198.51.0.50'"), "1");
  EXPECT_EQ(One("SELECT count(*) FROM device_endpoint_history WHERE ip = '198.51.0.51'"), "0");

  auto first = st().ListEndpointHistoryPage(bg, "dev", 30, 0);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->Total, kEndpointHistoryPerDevice);
  ASSERT_EQ(first->Rows.size(), 30u);
  EXPECT_EQ(first->Rows.front().IP, "198.51.0.200");
  EXPECT_EQ(first->Rows[1].IP, "198.51.0.50");
  // Offset 90 of 100 rows leaves a short page of 10, ending at the oldest address kept.
  auto last = st().ListEndpointHistoryPage(bg, "dev", 30, 90);
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->Rows.size(), 10u);
  EXPECT_EQ(last->Rows.back().IP, "198.51.0.52");
  auto all = st().ListEndpointHistory(bg, "dev");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->at(30).IP, st().ListEndpointHistoryPage(bg, "dev", 30, 30)->Rows.front().IP);
}

// Unlike the lenient episode reads, one bad time makes the whole listing fail, with an error that
// names the column.
TEST_F(EndpointHistory, UnreadableStoredTimeFailsTheListing) {
  struct Case {
    std::string column, want;
  };
  for (const auto& c : std::vector<Case>{{"first_seen", "parse first_seen: "},
                                         {"last_seen", "parse last_seen: "},
                                         {"open_since", "parse open_since: "}}) {
    testing::Script(st(), "DELETE FROM device_endpoint_history");
    Observe("192.0.2.1", "", "2026-05-19T08:00:00Z");
    testing::Script(st(), "UPDATE device_endpoint_history SET " + c.column + " = 'yesterday'");
    auto list = st().ListEndpointHistory(bg, "dev");
    ASSERT_FALSE(list.has_value()) << c.column;
    // rfind(want, 0) can match at position 0 only, which makes this a prefix test.
    EXPECT_EQ(list.error().Text().rfind(c.want, 0), 0u) << list.error().Text();
  }
}

TEST_F(EndpointHistory, UnparseableOpenSinceClosesWithZeroSeconds) {
  Observe("192.0.2.1", "", "2026-05-19T08:00:00Z");
  testing::Script(st(), "UPDATE device_endpoint_history SET open_since = 'garbage'");
  // This closes the first address's span. An hour has passed, but with no readable start the span
  // adds 0 seconds instead of 3600, and open_since still becomes NULL.
  Observe("192.0.2.2", "", "2026-05-19T09:00:00Z");
  EXPECT_EQ(One("SELECT active_seconds || ' ' || COALESCE(open_since, '-') FROM device_endpoint_history "
                "WHERE ip = '192.0.2.1'"),
            "0 -");
}

}  // namespace
}  // namespace store
