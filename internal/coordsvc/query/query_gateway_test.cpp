/*
 * Exercises the three gateway reads against a store that the fixture fills and the tests then
 * alter, often by plain SQL to reach states such as a revoked or detached device. Most checks go
 * through a helper that reads a new roster and passes it to GatewayGroup, the order the page
 * needs. The failure test keeps an earlier roster instead, so that the group read is the one that
 * breaks.
 */
#include <gtest/gtest.h>

#include "internal/coordsvc/fleet/gateway_fixture_test.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_gateway.h"

namespace coordsvc {
namespace {

// Adds direct SQL and short cuts to the page's two-step read on top of the shared gateway fixture.
class GatewayViews : public testing::GatewayFixture {
 protected:
  void sql(const std::string& s) { store::testing::Script(*st_, s); }
  // Returns a default account after a recorded failure, since ASSERT macros cannot be used in a
  // function that returns a value.
  protocol::Account account(const std::string& id) {
    auto a = st_->GetAccountByID(ctx_, id);
    EXPECT_TRUE(a.has_value() && *a);
    return a && *a ? **a : protocol::Account{};
  }
  // The roster is read anew on each call, so changes a test made to the store beforehand show up
  // in the group.
  GatewayGroupView group(const std::string& id) {
    auto roster = svc_->Query.GatewayRoster(ctx_, owner());
    EXPECT_TRUE(roster.has_value()) << roster.error().Text();
    auto g = svc_->Query.GatewayGroup(ctx_, owner(), account(id), *roster);
    EXPECT_TRUE(g.has_value()) << g.error().Text();
    return g ? *g : GatewayGroupView{};
  }
  // The result points into g, so the caller must keep the group in a variable for as long as it
  // uses the row.
  static const GatewayServiceRowView& row(const GatewayGroupView& g, const std::string& subdomain) {
    for (const auto& r : g.Services) {
      if (r.Subdomain == subdomain) return r;
    }
    ADD_FAILURE() << "no row " << subdomain;
    // Static, so that the reference handed back after a failed search stays valid.
    static GatewayServiceRowView none;
    return none;
  }
};

TEST_F(GatewayViews, RosterSortsByBytesAndLeavesRevokedDevicesOut) {
  // The capital Z is the point: in bytes it comes before a lower-case a, so this account must lead
  // the list, which a case-blind order would put last.
  sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
      "('acct_up', 'Z@example.com', 'x', '2026-01-01T00:00:00Z')");
  sql("UPDATE devices SET revoked_at = '2026-01-02T00:00:00Z' WHERE id = 'a2'");
  auto r = svc_->Query.GatewayRoster(ctx_, owner());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::vector<std::string> emails;
  for (const auto& a : r->Accounts) emails.push_back(a.Email);
  EXPECT_EQ(emails, (std::vector<std::string>{"Z@example.com", "a@example.com", "b@example.com", "c@example.com"}));
  EXPECT_EQ(r->DeviceByID.count("a1"), 1u);
  EXPECT_EQ(r->DeviceByID.count("a2"), 0u);
  EXPECT_EQ(r->DeviceByID.at("b1").VirtualIP, "10.168.2.1");
}

// Only services on an own device, or behind the sign-in on a device
// shared for publishing, can be routed; whether they are on does not
// matter.
TEST_F(GatewayViews, LiveIDs) {
  device("b2", "10.168.2.2", "acct_b");
  share("sh_pub", "acct_b", "acct_a", "b1", {"share.gateway_publish"});
  share("sh_plain", "acct_b", "acct_a", "b2", {"share.devices"});
  auto own = service("acct_a", "own", "a1");
  // Shares its device with the service named open below; the two differ in their sign-in mode, and
  // that alone decides which of them is listed.
  auto shared = service("acct_a", "shared", "b1", "members", true);
  auto open = service("acct_a", "open", "b1", "passthrough", true);
  auto nocap = service("acct_a", "nocap", "b2");
  auto r = svc_->Query.GatewayLiveIDs(ctx_, owner());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Comparing the whole map also shows that nocap is left out: its device is shared, but with
  // "share.devices" alone.
  EXPECT_EQ(*r, (std::map<std::string, bool>{{own.ID, true}, {shared.ID, true}}));
  EXPECT_EQ(r->count(open.ID), 0u);
  EXPECT_EQ(r->count(nocap.ID), 0u);
}

TEST_F(GatewayViews, GroupRowsMembersAndShareWarnings) {
  device("b2", "10.168.2.2", "acct_b");
  device("b3", "10.168.2.3", "acct_b");
  // b1: still shared, without the publishing capability; b2: share revoked;
  // b3: deleted device.
  share("sh_b1", "acct_b", "acct_a", "b1", {"share.devices"});
  share("sh_b2", "acct_b", "acct_a", "b2", {"share.gateway_publish"}, "revoked");
  auto mine = service("acct_a", "mine", "a1");
  auto capless = service("acct_a", "capless", "b1");
  auto gone = service("acct_a", "gone", "b2");
  auto deleted = service("acct_a", "deleted", "b3");
  // The service on b3 already exists at this point, which leaves a row whose target is no longer
  // in the roster.
  sql("UPDATE devices SET revoked_at = '2026-01-02T00:00:00Z' WHERE id = 'b3'");
  ASSERT_TRUE(svc_->Gateway.SetMembers(ctx_, owner(), mine, {"acct_c"}).has_value());

  auto g = group("acct_a");
  EXPECT_EQ(g.AccountID, "acct_a");
  EXPECT_EQ(g.Email, "a@example.com");
  std::vector<std::string> order;
  for (const auto& r : g.Services) order.push_back(r.Subdomain);
  // The services were created as mine, capless, gone, deleted, so this order can only come from
  // the sort by subdomain.
  EXPECT_EQ(order, (std::vector<std::string>{"capless", "deleted", "gone", "mine"}));

  const auto& m = row(g, "mine");
  EXPECT_TRUE(m.DeviceResolved);
  EXPECT_EQ(m.DeviceHostname, "host-a1");
  EXPECT_EQ(m.DeviceNote, "note-a1");
  EXPECT_EQ(m.DeviceVIP, "10.168.1.1");
  EXPECT_EQ(m.Port, 8080);
  EXPECT_FALSE(m.ShareGone || m.ShareCapMissing);
  // acct_a owns the service and is left out; acct_b is listed unchecked and acct_c, set as a
  // member above, is checked.
  EXPECT_EQ(m.Members, (std::vector<GatewayMemberRef>{{"acct_b", "b@example.com", false},
                                                       {"acct_c", "c@example.com", true}}));

  EXPECT_TRUE(row(g, "capless").ShareCapMissing);
  EXPECT_FALSE(row(g, "capless").ShareGone);
  EXPECT_TRUE(row(g, "gone").ShareGone);
  EXPECT_FALSE(row(g, "gone").ShareCapMissing);
  EXPECT_FALSE(row(g, "deleted").DeviceResolved);
  EXPECT_EQ(row(g, "deleted").DeviceHostname, "");
  // No share covers b3, yet neither warning is set: the roster lookup fails first and the row is
  // skipped.
  EXPECT_FALSE(row(g, "deleted").ShareGone || row(g, "deleted").ShareCapMissing);
  (void)capless;
  (void)gone;
  (void)deleted;
}

TEST_F(GatewayViews, GroupDeviceOptions) {
  device("b2", "10.168.2.2", "acct_b");
  device("b3", "10.168.2.3", "acct_b");
  device("c1", "10.168.3.1", "acct_c");
  device("a3", "10.168.1.3", "acct_a");
  // One detached device on each side: a3 belongs to the account itself and b2 comes in through a
  // share, and just the second is filtered.
  sql("UPDATE devices SET detached_at = '2026-01-02T00:00:00Z' WHERE id IN ('a3', 'b2')");
  // b1 offered once (whole account and single device), b2 not (detached,
  // another account's), c1 not (its accepted share lacks the capability,
  // the one with it is pending); the own detached a3 is offered.
  share("sh_all", "acct_b", "acct_a", "", {"share.gateway_publish"});
  // Covers b1 a second time beside the account-wide share, so a missing duplicate check would give
  // six options instead of five.
  share("sh_b1", "acct_b", "acct_a", "b1", {"share.gateway_publish"});
  share("sh_c1", "acct_c", "acct_a", "c1", {"share.devices"});
  share("sh_pending", "acct_c", "acct_a", "", {"share.gateway_publish"}, "pending");
  // Has no effect on the first group, where c1 is not offered; it prepares the unresolved owner at
  // the end.
  sql("UPDATE accounts SET email = '' WHERE id = 'acct_c'");

  auto g = group("acct_a");
  std::vector<std::string> ids;
  for (const auto& d : g.Devices) ids.push_back(d.ID);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ((std::vector<std::string>(ids.begin(), ids.begin() + 3)), (std::vector<std::string>{"a1", "a2", "a3"}));
  // The order of shared-in devices follows the shares and the store's lists, so the test sorts the
  // ids rather than rely on it.
  std::sort(ids.begin() + 3, ids.end());
  EXPECT_EQ((std::vector<std::string>(ids.begin() + 3, ids.end())), (std::vector<std::string>{"b1", "b3"}));
  EXPECT_EQ(g.Devices[0], (GatewayDeviceOption{.ID = "a1", .Hostname = "host-a1", .Note = "note-a1",
                                                .VIP = "10.168.1.1"}));
  // The first three options are the account's own devices, so the shared ones start at index 3.
  for (std::size_t i = 3; i < g.Devices.size(); ++i) {
    EXPECT_EQ(g.Devices[i].SharedFromAccountID, "acct_b");
    EXPECT_EQ(g.Devices[i].SharedFromEmail, "b@example.com");
    EXPECT_TRUE(g.Devices[i].SharedFromResolved);
  }

  // An owner whose e-mail is empty is offered unresolved.
  share("sh_c1_b", "acct_c", "acct_b", "c1", {"share.gateway_publish"});
  auto gb = group("acct_b");
  ASSERT_FALSE(gb.Devices.empty());
  // c1 is the one device shared to acct_b here, and shared devices follow own ones, so it must be
  // the last entry.
  EXPECT_EQ(gb.Devices.back().ID, "c1");
  EXPECT_EQ(gb.Devices.back().SharedFromEmail, "");
  EXPECT_FALSE(gb.Devices.back().SharedFromResolved);
}

TEST_F(GatewayViews, ReadFailuresNameTheStep) {
  // Must be read before the table is renamed, because the roster lists devices too and would fail
  // first.
  auto roster = svc_->Query.GatewayRoster(ctx_, owner());
  ASSERT_TRUE(roster.has_value());
  service("acct_a", "mine", "a1");
  const auto acct = account("acct_a");
  // The service row still builds, since its device comes from the roster already in hand; the
  // first read that needs the table is the account's own device list.
  sql("ALTER TABLE devices RENAME TO devices_gone");
  auto g = svc_->Query.GatewayGroup(ctx_, owner(), acct, *roster);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(CodeOf(g.error()), "internal");
  // rfind with position 0 matches at the start only, so this is a prefix check that leaves the
  // store's own error text open.
  EXPECT_EQ(g.error().Text().rfind("internal: list devices: ", 0), 0u) << g.error().Text();

}

}  // namespace
}  // namespace coordsvc
