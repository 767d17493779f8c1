// The devices page, the device-proof card and the help board.
#include <gtest/gtest.h>

#include "internal/coordsvc/query/query_devices.h"
#include "internal/coordsvc/query/query_fixture_test.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using testing::expectErr;
using testing::QueryTest;

// Checks the devices page through the fixture's store: shared rows, endpoint cross-check, server
// links, hubs and errors, then the device-proof card and the help board. The fixture class has the
// same name as the view it tests, so the view is written coordsvc::DevicesView throughout. Tests
// add devices, shares and reports, call view() and look rows up with find(). Time is moved by
// setting now_, and tables are broken last to see which parts of an answer survive.
class DevicesView : public QueryTest {
 protected:
  // A device can be listed twice, as a fleet row and as a shared row, so the flag picks which one.
  // The pointer leads into v and is valid only while v lives; it is null when no row matches.
  const DeviceRow* find(const coordsvc::DevicesView& v, const std::string& id, bool shared = false) {
    for (const auto& r : v.Devices) {
      if (r.Device.ID == id && r.Shared == shared) return &r;
    }
    return nullptr;
  }
  coordsvc::DevicesView view(const rbac::Subject& who, const Scope& scope = {}) {
    auto v = q().Devices(ctx_, who, scope);
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    // EXPECT does not stop the function, so a failed result must be caught here before its value
    // is used.
    if (!v) return {};
    EXPECT_EQ(v->Age, 0s);
    return std::move(v->Value);
  }
  std::vector<std::string> rowIDs(const coordsvc::DevicesView& v) {
    std::vector<std::string> out;
    for (const auto& r : v.Devices) out.push_back(r.Device.ID + (r.Shared ? "(shared)" : ""));
    return out;
  }
  void setPublicEndpoint(const std::string& id, const std::string& ep) {
    ASSERT_TRUE(st_->UpdateDevice(ctx_, id, store::DevicePatch{.PublicEndpoint = ep}).has_value());
  }
  // Reads the stored time of the open history row straight from the database, so a test can set
  // now_ at an exact distance from it.
  base::Time lastSeenOfHistory(const std::string& id) {
    auto t = base::Time::ParseRFC3339(scalar("SELECT last_seen FROM device_endpoint_history WHERE device_id = '" +
                                             id + "' AND open_since IS NOT NULL"));
    EXPECT_TRUE(t.has_value());
    return t ? *t : base::Time{};
  }
};

// Bob's b1 is covered by two shares, b2 only by the whole-account one, and b3 is suspended and so
// must not be shared in. The pending share must have no effect.
TEST_F(DevicesView, SharedInRowsOnceWithTheUnionOfTheirCaps) {
  addDevice("b2", acctB_, 2);
  addDevice("b3", acctB_, 3);
  ASSERT_TRUE(st_->SetDeviceSuspended(ctx_, "b3", true, "admin@example.com").has_value());
  share("s-dev", acctB_, acctA_, "b1", {"share.exit_node"});
  share("s-acct", acctB_, acctA_, "", {});
  share("s-pending", acctB_, acctEmpty_, "", {"share.subnet_routes"}, "pending");

  auto v = view(member(acctA_));
  EXPECT_FALSE(v.Fleet);
  EXPECT_EQ(rowIDs(v), (std::vector<std::string>{"a1", "a2", "a3", "b1(shared)", "b2(shared)"}));
  const auto* b1 = find(v, "b1", true);
  ASSERT_NE(b1, nullptr);
  EXPECT_EQ(b1->SharedFromEmail, "bob@example.com");
  // The device share brings share.exit_node and the account share nothing, so b1 may be used as
  // exit node but gives no routes.
  EXPECT_TRUE(b1->SharedNoRoutes);
  EXPECT_FALSE(b1->SharedNoExitNode);
  const auto* b2 = find(v, "b2", true);
  ASSERT_NE(b2, nullptr);
  EXPECT_TRUE(b2->SharedNoRoutes);
  EXPECT_TRUE(b2->SharedNoExitNode);  // only the whole-account share covers it
  // The shared-in devices are not the viewer's own, so they are missing here.
  EXPECT_EQ(ids(v.ViewerDevices), (std::vector<std::string>{"a1", "a2", "a3"}));
  for (const auto& r : v.Devices) EXPECT_TRUE(r.SharedOutTo.empty()) << r.Device.ID;

  // Fleet mode without a selection: bob's devices keep their fleet rows and
  // are listed again as shared rows; the suspended one only as fleet row.
  auto fleet = view(member(acctA_, {"device.view@all"}), Scope{true, {}});
  EXPECT_EQ(rowIDs(fleet),
            (std::vector<std::string>{"a1", "a2", "a3", "b1", "b2", "b3", "b1(shared)", "b2(shared)"}));
  EXPECT_TRUE(find(fleet, "b3")->Suspended);
  // Alice holds two shares that cover b1 but is named once, and the grantee of the pending share
  // is not named at all.
  EXPECT_EQ(find(fleet, "b1")->SharedOutTo, (std::vector<std::string>{"alice@example.com"}));
  EXPECT_TRUE(find(fleet, "b3")->SharedOutTo.empty());  // suspended rows get none
  EXPECT_TRUE(find(fleet, "b1", true)->SharedOutTo.empty());
  EXPECT_TRUE(find(fleet, "a1")->SharedOutTo.empty());

  // Selecting bob's account views it: nothing is shared in to bob.
  auto bob = view(member(acctA_, {"device.view@all"}), Scope{true, {acctB_}});
  EXPECT_EQ(rowIDs(bob), (std::vector<std::string>{"b1", "b2", "b3"}));
}

// Reported endpoints fill the history, and the declared ones are set apart from it, so each device
// gets its own pairing: equal, different, no history or unreadable.
TEST_F(DevicesView, EndpointCrossCheck) {
  addDevice("b2", acctB_, 2);
  report("a1", acctA_, "endpoint", R"({"endpoints":["203.0.113.7:41641"]})");
  report("a2", acctA_, "endpoint", R"({"endpoints":["198.51.100.9:41641"]})");
  setPublicEndpoint("a1", "203.0.113.7:41641");
  // The blanks around the address are deliberate: a2 must still be compared, and come out as a
  // mismatch below, not be treated as unreadable.
  setPublicEndpoint("a2", " 203.0.113.7:41641 ");
  setPublicEndpoint("a3", "203.0.113.8:1");  // no history at all
  setPublicEndpoint("b1", "not an address");
  const base::Time seen = lastSeenOfHistory("a1");
  struct Case {
    base::Duration after;
    std::map<std::string, std::pair<std::string, std::string>> want;  // id → state, ip
  };
  // An observation may be up to 900 seconds old. At 900 a1 is still ok; one second later it is
  // stale, yet the observed address is still shown. An unreadable endpoint (b1) gives the same
  // empty state as none (b2).
  const std::vector<Case> cases = {
      {900s,
       {{"a1", {"ok", "203.0.113.7"}}, {"a3", {"stale", ""}}, {"b1", {"", ""}}, {"b2", {"", ""}}}},
      {901s, {{"a1", {"stale", "203.0.113.7"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    now_ = seen.Add(c.after);
    auto v = view(member(acctA_, {"device.view@all"}), Scope{true, {}});
    for (const auto& [id, want] : c.want) {
      const auto* r = find(v, id);
      ASSERT_NE(r, nullptr) << id;
      EXPECT_EQ(r->CrossCheck, want.first) << id;
      EXPECT_EQ(r->CrossCheckIP, want.second) << id;
    }
  }
  // At a2's own last report the age is zero, so the mismatch cannot be hidden by staleness.
  now_ = lastSeenOfHistory("a2");
  auto v = view(member(acctA_));
  EXPECT_EQ(find(v, "a2")->CrossCheck, "mismatch");
  EXPECT_EQ(find(v, "a2")->CrossCheckIP, "198.51.100.9");

  // A history that cannot be read makes every declared endpoint stale.
  breakTable("device_endpoint_history");
  auto broken = view(member(acctA_));
  EXPECT_EQ(find(broken, "a1")->CrossCheck, "stale");
  EXPECT_EQ(find(broken, "a1")->CrossCheckIP, "");
  EXPECT_EQ(find(broken, "a2")->CrossCheck, "stale");
}

// Only a1's link leads to the coordinator's device. The links of a2 and a3 lead to a1 and must not
// set the flag.
TEST_F(DevicesView, ServerLinkAndManagementHubs) {
  // a3 is the coordinator's own device; a1 and a2 report links to it.
  rebuild([](Deps& d) { d.ServerVIP = "10.168.0.3"; });
  // The report names its peer by public key while the query matches on PeerDeviceID, so the test
  // also needs that key to be resolved to a3.
  report("a1", acctA_, "link-status", R"({"links":[{"peerPublicKey":"pk-a3","mode":"direct","directRttMs":7}]})");
  report("a2", acctA_, "link-status", R"({"links":[{"peerPublicKey":"pk-a1","mode":"relay"}]})");
  report("a3", acctA_, "link-status", R"({"links":[{"peerPublicKey":"pk-a1","mode":"relay"}]})");
  ASSERT_TRUE(st_->SetDeviceManagementServer(ctx_, "a2", true, acctA_, now_).has_value());

  // Run in both scopes because the links come from different reads: the caller's account alone, or
  // all rows in fleet mode.
  for (const auto& scope : {Scope{}, Scope{true, {}}}) {
    SCOPED_TRACE(scope.Fleet);
    auto v = view(member(acctA_, {"device.view@all"}), scope);
    const auto* a1 = find(v, "a1");
    ASSERT_NE(a1, nullptr);
    EXPECT_TRUE(a1->HasServerLink);
    EXPECT_EQ(a1->LinkMode, "direct");
    EXPECT_EQ(a1->LinkDirectRTTms, 7);
    EXPECT_FALSE(find(v, "a2")->HasServerLink);  // its link is to a1
    EXPECT_FALSE(find(v, "a3")->HasServerLink);  // the coordinator's own device
    EXPECT_TRUE(find(v, "a2")->IsManagementServer);
    EXPECT_FALSE(find(v, "a1")->IsManagementServer);
  }
  // Bob's list holds no device with the coordinator's address.
  auto bob = view(member(acctB_));
  EXPECT_FALSE(find(bob, "b1")->HasServerLink);

  // Unreadable links and hubs leave the flags off; the view still answers.
  breakTable("link_status");
  // view() itself expects the call to succeed, so this also checks that lost links do not fail the
  // page.
  auto v = view(member(acctA_));
  EXPECT_FALSE(find(v, "a1")->HasServerLink);
}

// Without the device list there is nothing to show, so unlike the side reads this failure ends the
// call, with the error that Fleet gave.
TEST_F(DevicesView, FleetScopeErrorComesBackUnchanged) {
  breakTable("devices");
  auto v = q().Devices(ctx_, member(acctA_), Scope{});
  ASSERT_FALSE(v.has_value());
  expectErr(v.error(), "internal", "list devices");
}

class DeviceProof : public QueryTest {};

// One broken fact must not hide the other: a bad setting leaves the count readable, and a broken
// devices table leaves the call successful.
TEST_F(DeviceProof, SettingAndLegacyRowsFailApart) {
  // The fixture gave a1 and b1 machine keys; a2 and a3 have none.
  struct Case {
    std::optional<std::string> setting;
    bool require, requireErr;
  };
  // The cases share one store and a written setting stays, so the absent one must come first. A
  // value that cannot be read as a yes or no gives an error and leaves Require false.
  for (const auto& c : std::vector<Case>{{std::nullopt, false, false},
                                         {"true", true, false},
                                         {"maybe", false, true}}) {
    SCOPED_TRACE(c.setting.value_or("<absent>"));
    if (c.setting) {
      ASSERT_TRUE(st_->SetSetting(ctx_, "require_device_proof", *c.setting, now_).has_value());
    }
    auto v = q().DeviceProof(ctx_, member(acctA_));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->Value.Require, c.require);
    EXPECT_EQ(v->Value.RequireErr.has_value(), c.requireErr);
    if (c.requireErr) expectErr(*v->Value.RequireErr, "internal", "read require_device_proof");
    EXPECT_EQ(v->Value.LegacyRows, 2);
    EXPECT_FALSE(v->Value.LegacyRowsErr.has_value());
  }
  breakTable("devices");
  auto v = q().DeviceProof(ctx_, member(acctA_));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Value.LegacyRows, 0);
  ASSERT_TRUE(v->Value.LegacyRowsErr.has_value());
  expectErr(*v->Value.LegacyRowsErr, "internal", "count legacy device rows");
  // False because the last case left "maybe" in the store, not because of the broken table.
  EXPECT_FALSE(v->Value.Require);
}

class Help : public QueryTest {};

// Messages m0 to m249 are written and the newest 200 come back, so the list runs from m249 down to
// m50.
TEST_F(Help, TheNewestTwoHundred) {
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(st_->CreateHelpMessage(ctx_, store::HelpMessageRow{.ID = "m" + std::to_string(i),
                                                                   .AuthorAccountID = acctA_,
                                                                   .AuthorEmail = "alice@example.com",
                                                                   .Body = "body",
                                                                   .CreatedAt = now_.Add(i * 1ms)})
                    .has_value());
  }
  // Bob reads what alice wrote: the board is not limited to the caller's account.
  auto v = q().Help(ctx_, member(acctB_));
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  ASSERT_EQ(v->Value.Messages.size(), 200u);
  EXPECT_EQ(v->Value.Messages.front().ID, "m249");
  EXPECT_EQ(v->Value.Messages.back().ID, "m50");

  breakTable("help_messages");
  auto broken = q().Help(ctx_, member(acctB_));
  ASSERT_FALSE(broken.has_value());
  expectErr(broken.error(), "internal", "list help messages");
}

}  // namespace
}  // namespace coordsvc
