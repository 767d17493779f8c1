// The topology page and its pair-policy and dial-override lists.
#include <gtest/gtest.h>

#include "internal/coordsvc/query/query_fixture_test.h"
#include "internal/coordsvc/query/query_topology.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using testing::expectErr;
using testing::QueryTest;

// The fixture shares its name with the read model, so inside it the struct has to be spelled
// coordsvc::TopologyView. links reduces each row to "reporter>peer" and sorts, so the tests
// compare which links are present and not the order they come in.
class TopologyView : public QueryTest {
 protected:
  static std::vector<std::string> links(const coordsvc::TopologyView& v) {
    std::vector<std::string> out;
    for (const auto& l : v.Links) out.push_back(l.ReporterDeviceID + ">" + l.PeerDeviceID);
    std::sort(out.begin(), out.end());
    return out;
  }
  // A failed query is recorded as a non-fatal failure and yields an empty view, so the
  // expectations that follow still run without touching a missing value.
  coordsvc::TopologyView view(const rbac::Subject& who, const Scope& scope = {}, const std::string& account = "") {
    auto v = q().Topology(ctx_, who, scope, account);
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    return v ? std::move(v->Value) : coordsvc::TopologyView{};
  }
};

TEST_F(TopologyView, SharedInDevicesAndTheLinksThatTouchOwnOnes) {
  addDevice("b2", acctB_, 2);
  addDevice("b3", acctB_, 3);
  // b3 is active in no share: suspended here, it must stay out of the shared-in devices below,
  // while b2 of the same account shows.
  ASSERT_TRUE(st_->SetDeviceSuspended(ctx_, "b3", true, "admin@example.com").has_value());
  report("a1", acctA_, "link-status", R"({"links":[{"peerPublicKey":"pk-a2","mode":"direct"}]})");
  // Without a share bob's link to a1 is not stored: report it after.
  share("s-dev", acctB_, acctA_, "b1", {});
  // The device share covers b1 alone; this one leaves the device empty, and it is what brings b2
  // into the expected list.
  share("s-acct", acctB_, acctA_, "", {"share.exit_node"});
  // Of these three links only b1>a1 has an end in the viewing account, so it is the only one
  // expected there.
  report("b1", acctB_, "link-status",
         R"({"links":[{"peerPublicKey":"pk-b2","mode":"direct"},{"peerPublicKey":"pk-a1","mode":"relay"},)"
         R"({"peerPublicKey":"pk-b3","mode":"relay"}]})");
  ASSERT_TRUE(st_->SetPairPolicy(ctx_, "b2", "b3", "blocked", "", "admin@example.com").has_value());

  auto v = view(member(acctA_));
  EXPECT_EQ(v.Account, acctA_);
  EXPECT_FALSE(v.Fleet);
  EXPECT_EQ(ids(v.Devices), (std::vector<std::string>{"a1", "a2", "a3", "b1", "b2"}));
  EXPECT_EQ(v.SharedDevIDs, (std::map<std::string, bool>{{"b1", true}, {"b2", true}}));
  EXPECT_EQ(v.SharedFromEmail.at("b2"), "bob@example.com");
  // b1>b2 is left out although both ends are among the shown devices: a link needs one end that is
  // the account's own, being shared in is not enough.
  EXPECT_EQ(links(v), (std::vector<std::string>{"a1>a2", "b1>a1"}));
  ASSERT_EQ(v.PairPolicies.size(), 1u);  // every policy, also between others' devices

  // Bob sees his own links only: nothing is shared in to him.
  auto bob = view(member(acctB_));
  // b1>b3 stays although b3 is suspended, and b1>a1 is absent although b1 is the account's own.
  EXPECT_EQ(links(bob), (std::vector<std::string>{"b1>b2", "b1>b3"}));
  EXPECT_TRUE(bob.SharedDevIDs.empty());

  // An unreadable share list shows the account alone, without error.
  breakTable("cross_account_shares");
  auto unshared = view(member(acctA_));
  EXPECT_EQ(ids(unshared.Devices), (std::vector<std::string>{"a1", "a2", "a3"}));
  // b1>a1 goes together with the shares, even though it ends at the account's own a1.
  EXPECT_EQ(links(unshared), (std::vector<std::string>{"a1>a2"}));
}

TEST_F(TopologyView, FleetNeedsTheTopologyRight) {
  // requested is the account passed to the query and shown the one expected back. In the first
  // case acctB_ is requested with only device.view@all, so the view falls back to acctA_ and is no
  // fleet view.
  struct Case {
    std::string name;
    rbac::Subject who;
    Scope scope;
    std::string requested, shown;
    bool fleet;
  };
  const std::vector<Case> cases = {
      {"member asking for the fleet", member(acctA_, {"device.view@all"}), {true, {acctB_}}, acctB_, acctA_, false},
      {"right holder picks an account", member(acctA_, {"topology.view@all"}), {true, {}}, acctB_, acctB_, true},
      {"an account without devices can be picked", member(acctA_, {"topology.view@all"}), {true, {}}, acctEmpty_,
       acctEmpty_, true},
      {"unknown account keeps the own one", rbac::Subject{.AccountID = acctA_, .IsOwner = true}, {true, {acctB_}},
       "nope", acctA_, true},
      {"preference list is not read", rbac::Subject{.AccountID = acctA_, .IsOwner = true}, {true, {acctB_}}, "",
       acctA_, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = view(c.who, c.scope, c.requested);
    EXPECT_EQ(v.Account, c.shown);
    EXPECT_EQ(v.Fleet, c.fleet);
    // The account list does not depend on the account picked: three in every fleet case, none
    // otherwise.
    EXPECT_EQ(v.Accounts.size(), c.fleet ? 3u : 0u);
  }
  // This comes after the loop because it makes each further view fail. Unlike an unreadable share
  // list, which only narrows the page, unreadable policies fail the whole query.
  breakTable("pair_link_policy");
  auto broken = q().Topology(ctx_, member(acctA_), {}, "");
  ASSERT_FALSE(broken.has_value());
  expectErr(broken.error(), "internal", "list pair policies");
}

class GovernedLists : public QueryTest {};

TEST_F(GovernedLists, PairPoliciesTouchingOwnDevices) {
  addDevice("b2", acctB_, 2);
  addDevice("b3", acctB_, 3);
  // The pairs cover one own device with b1, no own device, and one own device with the later
  // revoked b3, so two of the three are expected for the member.
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{{"a1", "b1"}, {"b2", "b3"}, {"a2", "b3"}}) {
    ASSERT_TRUE(st_->SetPairPolicy(ctx_, a, b, "relay-only", "", "admin@example.com").has_value());
  }
  // Revoking b3 after its policies are stored checks that a policy outlives the device: the a2 row
  // is still listed, only without a hostname for b3.
  ASSERT_TRUE(st_->RevokeDevice(ctx_, "b3", "admin@example.com").has_value());
  store::testing::Script(*st_, "UPDATE devices SET note = 'bob''s box' WHERE id = 'b1'");

  auto rows = q().PairPolicies(ctx_, member(acctA_));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Policy.DeviceA, "a1");
  EXPECT_EQ((*rows)[0].HostnameA, "a1");
  EXPECT_EQ((*rows)[0].HostnameB, "b1");
  EXPECT_EQ((*rows)[0].NoteB, "bob's box");
  EXPECT_EQ((*rows)[1].Policy.DeviceB, "b3");
  EXPECT_EQ((*rows)[1].HostnameB, "");  // revoked: not readable

  // This right lifts the limit to own devices, which adds the b2 and b3 pair.
  auto all = q().PairPolicies(ctx_, member(acctA_, {"device.dial_override@all"}));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);
  // A subject without an account gets an empty list and no error.
  auto none = q().PairPolicies(ctx_, member(""));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(GovernedLists, DialOverridesOfOwnDevices) {
  ASSERT_TRUE(st_->SetDerpDialOverride(ctx_, "a1", "sg", "relay.example.com", 443, "admin@example.com").has_value());
  ASSERT_TRUE(st_->SetDerpDialOverride(ctx_, "b1", "sg", "relay.example.net", 443, "admin@example.com").has_value());
  ASSERT_TRUE(st_->SetDeviceDialActual(ctx_, acctA_, "a1", {{"sg", "198.51.100.1:443"}}).has_value());

  auto rows = q().DialOverrides(ctx_, member(acctA_));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].DeviceResolved);
  EXPECT_EQ((*rows)[0].Hostname, "a1");
  EXPECT_EQ((*rows)[0].DialActual, (std::map<std::string, std::string>{{"sg", "198.51.100.1:443"}}));

  auto all = q().DialOverrides(ctx_, rbac::Subject{.AccountID = acctA_, .IsOwner = true});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);

  auto opts = q().DialOverrideDeviceOpts(ctx_, member(acctA_), acctB_);
  ASSERT_TRUE(opts.has_value());
  EXPECT_EQ(ids(*opts), (std::vector<std::string>{"b1"}));

  // Broken last, since both lists read the devices: they are expected to fail rather than return
  // rows with missing names.
  breakTable("devices");
  auto overrides = q().DialOverrides(ctx_, member(acctA_));
  ASSERT_FALSE(overrides.has_value());
  expectErr(overrides.error(), "internal", "list devices");
  auto policies = q().PairPolicies(ctx_, member(acctA_));
  ASSERT_FALSE(policies.has_value());
  expectErr(policies.error(), "internal", "list devices");
}

}  // namespace
}  // namespace coordsvc
