// The disconnect pages, with episodes reported through the agent API.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/coordsvc/query_fixture_test.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using testing::expectErr;
using testing::QueryTest;

// Stores five disconnect episodes through the agent reporting path, then checks what the query
// methods return for them. Setup runs before each test and gives account A four episodes and
// account B one, and the expected rows and totals all derive from that set. The tests compare list
// pages and exports by episode ID, then cover the wider view across accounts, the empty account,
// single-episode lookups and storage errors.
class Disconnects : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    // A fatal assertion in the base setup only returns from that function, so without this check
    // the reports below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // The peer of b1-one has to exist as a device for its hostname to resolve.
    addDevice("b2", acctB_, 2);
    // a1: an open episode that started first, two closed ones after it,
    // one naming a2 as peer; a2: one closed; b1: one closed, naming b2.
    report("a1", acctA_, "disconnect-episodes",
           episodes({{"a1-open", "", "2026-01-31T08:00:00Z", false},
                     {"a1-late", "pk-a2", "2026-01-31T12:00:00Z", true},
                     {"a1-mid", "", "2026-01-31T10:00:00Z", true}}));
    report("a2", acctA_, "disconnect-episodes", episodes({{"a2-one", "", "2026-01-31T11:00:00Z", true}}));
    report("b1", acctB_, "disconnect-episodes", episodes({{"b1-one", "pk-b2", "2026-01-31T09:00:00Z", true}}));
  }
  // Filled by position in SetUp, so the order of the fields matters.
  struct Ep {
    std::string id, peer, started;
    bool closed;
  };
  static std::string episodes(const std::vector<Ep>& eps) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : eps) {
      nlohmann::json j = {{"id", e.id},        {"subject", "coord"}, {"peerPublicKey", e.peer},
                          {"startedAt", e.started}, {"durationSec", 5}, {"recovered", e.closed},
                          {"trigger", "probe"}};
      // An open episode leaves the key out altogether, and its row then has no EndedAt. Closed
      // ones reuse the start time as the end, whatever durationSec says.
      if (e.closed) j["endedAt"] = e.started;
      list.push_back(j);
    }
    return nlohmann::json({{"episodes", list}}).dump();
  }
  static std::vector<std::string> rowIDs(const std::vector<DisconnectRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Episode.ID);
    return out;
  }
};

TEST_F(Disconnects, FilterPagingAndOrder) {
  const auto who = member(acctA_);
  struct Case {
    std::string name;
    // Designated initializers must follow the declaration order of the filter's fields; those left
    // out keep their defaults.
    DisconnectFilter f;
    std::string selected;
    std::int64_t total;
    std::vector<std::string> rows;
  };
  // The start bound is inclusive: a1-mid starts exactly at 10:00 and stays, while a1-open from
  // 08:00 drops out although it is still open, leaving 3. Device a2 matches a1-late through its
  // peer key and a2-one as reporter.
  const std::vector<Case> cases = {
      {"open first, then newest start", {}, "", 4, {"a1-open", "a1-late", "a2-one", "a1-mid"}},
      {"another account's device is no filter", {.DeviceID = "b1"}, "", 4,
       {"a1-open", "a1-late", "a2-one", "a1-mid"}},
      {"reporter or peer", {.DeviceID = "a2"}, "a2", 2, {"a1-late", "a2-one"}},
      {"start bound", {.Since = *base::Time::ParseRFC3339("2026-01-31T10:00:00Z")}, "", 3,
       {"a1-late", "a2-one", "a1-mid"}},
      {"limit 0 ignores the offset", {.Limit = 0, .Offset = 3}, "", 4, {"a1-open", "a1-late", "a2-one", "a1-mid"}},
      {"a page", {.Limit = 2, .Offset = 1}, "", 4, {"a1-late", "a2-one"}},
      {"all accounts without the right", {.AllAccounts = true}, "", 4, {"a1-open", "a1-late", "a2-one", "a1-mid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = q().Disconnects(ctx_, who, acctA_, c.f);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    // Asking for all accounts is not enough: without the right the flag stays false and the rows
    // remain those of account A.
    EXPECT_FALSE(v->Value.ShowAll);
    EXPECT_EQ(v->Value.SelectedDevice, c.selected);
    // The total counts matches before paging, so the case with limit 2 and offset 1 has two rows
    // but a total of 4.
    EXPECT_EQ(v->Value.Total, c.total);
    EXPECT_EQ(rowIDs(v->Value.Rows), c.rows);
    EXPECT_TRUE(v->Value.AccountEmail.empty());
    EXPECT_EQ(v->Value.Devices.size(), 3u);
    auto csv = q().DisconnectsExport(ctx_, who, acctA_, c.f);
    ASSERT_TRUE(csv.has_value());
    // The export takes the same filter, paging included, and must give the same rows in the same
    // order.
    EXPECT_EQ(rowIDs(*csv), c.rows);
  }
  auto v = q().Disconnects(ctx_, who, acctA_, {});
  ASSERT_TRUE(v.has_value());
  // Index 1 relies on the order proved above: a1-open, then a1-late, whose key pk-a2 resolves to
  // a2. Row 0 was reported with an empty peer key.
  const auto& late = v->Value.Rows[1];
  EXPECT_TRUE(late.ReporterResolved);
  EXPECT_EQ(late.ReporterHostname, "a1");
  EXPECT_TRUE(late.PeerResolved);
  EXPECT_EQ(late.PeerHostname, "a2");
  EXPECT_FALSE(v->Value.Rows[0].PeerResolved);
  EXPECT_FALSE(v->Value.Rows[0].Episode.EndedAt.has_value());
}

TEST_F(Disconnects, AllAccountsWithTheRight) {
  const auto who = member(acctA_, {"disconnect.view@all"});
  auto v = q().Disconnects(ctx_, who, acctA_, {.AllAccounts = true, .DeviceID = "b2"});
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_TRUE(v->Value.ShowAll);
  EXPECT_EQ(v->Value.SelectedDevice, "b2");  // another account's device filters here
  // b2 reported nothing itself; the row matches because b1 named pk-b2 as its peer.
  EXPECT_EQ(rowIDs(v->Value.Rows), (std::vector<std::string>{"b1-one"}));
  EXPECT_EQ(v->Value.Total, 1);
  EXPECT_TRUE(v->Value.Rows[0].PeerResolved);
  EXPECT_EQ(v->Value.Devices.size(), 3u);  // the filter still offers alice's devices
  EXPECT_EQ(v->Value.AccountEmail, (std::map<std::string, std::string>{{acctB_, "bob@example.com"}}));
}

// An empty account ID must match nothing rather than act as no filter, which the stored episodes
// would reveal.
TEST_F(Disconnects, AnEmptyAccountSeesNothing) {
  auto v = q().Disconnects(ctx_, member(""), "", {});
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->Value.Total, 0);
  EXPECT_TRUE(v->Value.Rows.empty());
  EXPECT_TRUE(v->Value.Devices.empty());
  auto csv = q().DisconnectsExport(ctx_, member(""), "", {});
  ASSERT_TRUE(csv.has_value());
  EXPECT_TRUE(csv->empty());
  auto one = q().DisconnectEpisode(ctx_, member(""), "b1-one", "");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(CodeOf(one.error()), "not_found");
}

TEST_F(Disconnects, DetailAndOwner) {
  // The owner lookup crosses accounts: a member of A learns that B owns the episode, while the
  // detail query below, bound to account A, answers not_found for the same ID.
  auto owner = q().DisconnectEpisodeOwner(ctx_, member(acctA_), "b1-one");
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();
  EXPECT_EQ(*owner, acctB_);
  auto missing = q().DisconnectEpisodeOwner(ctx_, member(acctA_), "nope");
  ASSERT_FALSE(missing.has_value());
  expectErr(missing.error(), "not_found", "disconnect episode owner");

  auto row = q().DisconnectEpisode(ctx_, member(acctB_), "b1-one", acctB_);
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ(row->ReporterHostname, "b1");
  EXPECT_EQ(row->PeerHostname, "b2");
  auto foreign = q().DisconnectEpisode(ctx_, member(acctA_), "b1-one", acctA_);
  ASSERT_FALSE(foreign.has_value());
  expectErr(foreign.error(), "not_found", "get disconnect episode");

  // Comes last because the lookups above need the table. A storage failure must surface as
  // internal, not as an empty page or not_found, and the list reports it from its count step.
  breakTable("disconnect_episodes");
  auto broken = q().Disconnects(ctx_, member(acctA_), acctA_, {});
  ASSERT_FALSE(broken.has_value());
  expectErr(broken.error(), "internal", "count disconnect episodes");
  auto brokenOwner = q().DisconnectEpisodeOwner(ctx_, member(acctA_), "b1-one");
  ASSERT_FALSE(brokenOwner.has_value());
  expectErr(brokenOwner.error(), "internal", "disconnect episode owner");
}

}  // namespace
}  // namespace coordsvc
