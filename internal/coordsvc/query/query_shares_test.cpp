// The shares page's views over a real store.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/coordsvc/query/query_fixture_test.h"
#include "internal/coordsvc/fleet/shares.h"
#include "internal/coordsvc/fleet/shares_testutil_test.h"
#include "internal/store/store.h"
#include "internal/coordsvc/query/query_shares.h"

namespace coordsvc {
namespace {

using testing::expectErr;
using testing::QueryTest;

// Device-terminal share views that give every live single-device share a
// part and record what they were asked.
class RecordingShareViews final : public DevTermShareHooks {
 public:
  // The creation hooks answer with the error "unused", so a test that reached them would see a
  // failed grant and not a silent success.
  preparedGrant prepareCreateGrant(const base::Context&, const DevTermShareGrantInput&,
                                   const store::CrossAccountShareRow&) override {
    return {.Err = base::Error("unused")};
  }
  base::Result<store::DevTermShareGrantWrite> CreateShareWithDevTermGrant(const base::Context&,
                                                                          const devTermGrantPlan&,
                                                                          const store::CrossAccountShareRow&,
                                                                          std::string_view, base::Time) override {
    return base::Fail(std::string("unused"));
  }
  // Reports no errors and keeps no record: only the two view methods below leave traces, in views,
  // bindings and online.
  std::vector<base::Error> onShareChanged(const base::Context&, Op, std::string_view, bool,
                                          const store::CrossAccountShareRow&) override {
    return {};
  }
  void auditDisplacedShareGrants(const std::vector<store::DevTermShareGrant>&) override {}
  std::string devTermShareGrantTarget(const std::optional<base::Error>&, std::string_view, std::string_view,
                                      const devTermGrantPlan&, const std::optional<store::DevTermShareGrantWrite>&) override {
    return "";
  }
  // Records the call before it decides, so views also lists rows that end up without a part:
  // sh_left is logged as "out sh_left nocap=false" and still gets nullopt. The user name is built
  // from the share's ID, which lets a test trace a binding such as "u-sh_pend" back to the row it
  // came from.
  std::optional<ShareDevTermView> devTermShareViewOf(const base::Context&, store::sqliteStore&, bool ownerSide,
                                                     bool noCapability, const store::CrossAccountShareRow& share,
                                                     base::Time) override {
    views.push_back(fmt::format("{} {} nocap={}", ownerSide ? "out" : "in", share.ID, noCapability));
    if (share.OwnerDeviceID.empty() || (share.Status != "pending" && share.Status != "accepted")) return std::nullopt;
    return ShareDevTermView{.User = "u-" + share.ID, .Dedicated = share.Status == "accepted",
                            .NoCapability = noCapability};
  }
  // Answers with one bare entry per device in the order given, and flattens the bindings into one
  // text line each. The lines pile up over calls while online keeps the last threshold, so
  // bindings can be compared whole only after a single Shares call.
  std::vector<ShareDevTermDevice> devTermShareDevicesOf(const base::Context&, store::sqliteStore&,
                                                        std::string_view, const std::vector<protocol::Device>& devices,
                                                        const devTermShareBindings& bound, base::Time,
                                                        base::Duration threshold) override {
    std::vector<ShareDevTermDevice> out;
    for (const auto& d : devices) out.push_back({.DeviceID = d.ID});
    for (const auto& [device, list] : bound) {
      for (const auto& b : list) {
        bindings.push_back(fmt::format("{} {} {} {} {}", device, b.user, b.binding.ShareID, b.binding.GranteeEmail,
                                       b.binding.Dedicated));
      }
    }
    online = threshold;
    return out;
  }
  std::vector<std::string> views;
  std::vector<std::string> bindings;
  base::Duration online{0};
};

// Adds to the base fixture what these views need: a third account, so that some shares concern
// neither alice nor bob alone, and more devices for bob.
class SharesViews : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    // A failed assertion in the base SetUp leaves only that function. Without this check the lines
    // below would run on a fixture that was not fully built.
    if (HasFatalFailure()) return;
    auto carol = st_->CreateAccount(ctx_, "carol@example.com", "x", false);
    ASSERT_TRUE(carol.has_value());
    carol_ = *carol;
    // Bob needs several devices so that his offers to alice can name different ones: in_rev uses
    // b1, in_pend b2 and in_hidden b3.
    addDevice("b2", acctB_, 2);
    addDevice("b3", acctB_, 3);
  }

  // The parts of a ShareRow that the first test compares, with the device-terminal part reduced to
  // whether it is there. The defaulted comparison covers every field, and PrintTo makes a failed
  // comparison readable.
  struct Flags {
    std::string id, peer, device, status;
    bool resolved, dismissable, reinvitable, devterm;
    friend bool operator==(const Flags&, const Flags&) = default;
    friend void PrintTo(const Flags& f, std::ostream* os) {
      *os << fmt::format("{{{} {} {} {} resolved={} dismissable={} reinvitable={} devterm={}}}", f.id, f.peer,
                         f.device, f.status, f.resolved, f.dismissable, f.reinvitable, f.devterm);
    }
  };
  // Keeps the order of the rows, so comparing the result with an expected vector checks the
  // sorting together with the flags.
  static std::vector<Flags> flags(const std::vector<ShareRow>& rows) {
    std::vector<Flags> out;
    for (const auto& r : rows) {
      out.push_back({r.ID, r.PeerEmail, r.OwnerDeviceID, r.Status, r.DeviceResolved, r.Dismissable, r.Reinvitable,
                     r.DevTerm.has_value()});
    }
    return out;
  }

  std::string carol_;
};

// Walks one caller through both lists at once: each share stands for one combination of status,
// device and side, and the hooks show what the view asked for while it built the rows.
TEST_F(SharesViews, RowsFlagsOrderAndDeviceTerminalParts) {
  RecordingShareViews hooks;
  svc_->Shares.setDevTermShareHooksForTest(&hooks);
  // Alice's offers, oldest first (the view lists the newest first).
  share("sh_acc", acctA_, acctB_, "a1", {"share.terminal"}, "accepted");
  // Accepted first and revoked afterwards, which is the revoked case that can be invited again.
  // sh_wd below is revoked while still pending, so it counts as withdrawn and cannot.
  share("sh_revacc", acctA_, acctB_, "a2", {}, "accepted");
  ASSERT_TRUE(st_->RevokeShare(ctx_, "sh_revacc", acctA_).has_value());
  share("sh_wd", acctA_, acctB_, "a3", {}, "pending");
  ASSERT_TRUE(st_->RevokeShare(ctx_, "sh_wd", acctA_).has_value());
  // Three states that were not revoked, so none of them can be dismissed. None was accepted at the
  // time of the read either, so none can be invited again; only the pending one gets a part from
  // the hooks.
  share("sh_pend", acctA_, acctEmpty_, "a1", {}, "pending");
  share("sh_decl", acctA_, acctEmpty_, "a2", {}, "declined");
  share("sh_left", acctA_, acctEmpty_, "a3", {}, "left");
  // Hiding is done per side and follows a revocation. Here the owner hides the share, so it must
  // be missing from the outgoing list; in_hidden does the same for the grantee's list.
  share("sh_hidden", acctA_, carol_, "", {}, "accepted");
  ASSERT_TRUE(st_->RevokeShare(ctx_, "sh_hidden", acctA_).has_value());
  ASSERT_TRUE(st_->DismissShare(ctx_, "sh_hidden", acctA_).has_value());
  // Bob's offers to alice: one hidden by alice, then device ones, then the
  // whole account (the newest, so the first incoming row).
  share("in_hidden", acctB_, acctA_, "b3", {}, "accepted");
  ASSERT_TRUE(st_->RevokeShare(ctx_, "in_hidden", acctB_).has_value());
  ASSERT_TRUE(st_->DismissShare(ctx_, "in_hidden", acctA_).has_value());
  share("in_b2", acctB_, carol_, "b2", {}, "pending");  // not alice's
  share("in_rev", acctB_, acctA_, "b1", {}, "accepted");
  ASSERT_TRUE(st_->RevokeShare(ctx_, "in_rev", acctB_).has_value());
  share("in_pend", acctB_, acctA_, "b2", {"share.exit_node", "x.custom"}, "pending");
  share("in_all", acctB_, acctA_, "", {}, "accepted");
  // a3 is revoked: its rows no longer resolve their device.
  store::testing::Script(*st_, "UPDATE devices SET revoked_at = '2026-01-01T00:00:00Z', note = 'gone' WHERE id = 'a3'");
  // The note changes after the shares were made, so finding "desk" in the row proves that the
  // device is read at view time and not remembered with the share.
  store::testing::Script(*st_, "UPDATE devices SET note = 'desk' WHERE id = 'a1'");

  auto got = q().Shares(ctx_, member(acctA_));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Age, base::Duration{0});
  const auto& v = got->Value;
  const std::string bob = "bob@example.com", nobody = "nobody@example.com";
  // The flags vary independently. sh_wd and sh_left have lost their device a3, yet keep its ID;
  // sh_revacc is both dismissable and reinvitable; sh_acc is reinvitable only, since an accepted
  // share cannot be hidden before it is revoked.
  EXPECT_EQ(flags(v.Outgoing), (std::vector<Flags>{
                                   {"sh_left", nobody, "a3", "left", false, false, false, false},
                                   {"sh_decl", nobody, "a2", "declined", true, false, false, false},
                                   {"sh_pend", nobody, "a1", "pending", true, false, false, true},
                                   {"sh_wd", bob, "a3", "revoked", false, true, false, false},
                                   {"sh_revacc", bob, "a2", "revoked", true, true, true, false},
                                   {"sh_acc", bob, "a1", "accepted", true, false, true, true},
                               }));
  // Three of bob's five offers remain: in_b2 went to carol and in_hidden was dismissed. in_rev was
  // revoked after acceptance, like sh_revacc, but stays without the reinvite flag because that
  // belongs to the owner's side. in_all names no device, so there is none to resolve and no part.
  EXPECT_EQ(flags(v.Incoming), (std::vector<Flags>{
                                   {"in_all", bob, "", "accepted", false, false, false, false},
                                   {"in_pend", bob, "b2", "pending", true, false, false, true},
                                   {"in_rev", bob, "b1", "revoked", true, true, false, false},
                               }));
  const auto& acc = v.Outgoing.back();
  EXPECT_EQ(acc.DeviceHostname, "a1");
  EXPECT_EQ(acc.DeviceNote, "desk");
  EXPECT_EQ(acc.DeviceVIP, "10.168.0.1");
  EXPECT_TRUE(acc.Caps.Has("share.terminal"));
  // The first outgoing row is sh_left on the revoked a3: an unresolved device leaves the host name
  // empty.
  EXPECT_TRUE(v.Outgoing.front().DeviceHostname.empty());
  // A capability name outside the share.* family passes through the view unchanged.
  EXPECT_EQ(v.Incoming[1].Caps.Sorted(), (std::vector<std::string>{"share.exit_node", "x.custom"}));
  // a3 is missing because it was revoked. DevTermDevices is matched to this list by position, so
  // index 1 must be a2 in both.
  EXPECT_EQ(ids(v.Devices), (std::vector<std::string>{"a1", "a2"}));
  ASSERT_EQ(v.DevTermDevices.size(), 2u);
  EXPECT_EQ(v.DevTermDevices[1].DeviceID, "a2");

  // Alice lacks "terminal.use@self": the flag is set from the first
  // single-device incoming row on.
  EXPECT_EQ(hooks.views, (std::vector<std::string>{
                             "out sh_left nocap=false", "out sh_decl nocap=false", "out sh_pend nocap=false",
                             "out sh_wd nocap=false", "out sh_revacc nocap=false", "out sh_acc nocap=false",
                             "in in_all nocap=false", "in in_pend nocap=true", "in in_rev nocap=true"}));
  // Only outgoing parts become bindings: in_pend also has a part, but no line for it appears. Both
  // entries sit on a1, the newer share first, and the last word is false for the pending share and
  // true for the accepted one.
  EXPECT_EQ(hooks.bindings, (std::vector<std::string>{"a1 u-sh_pend sh_pend nobody@example.com false",
                                                      "a1 u-sh_acc sh_acc bob@example.com true"}));
  EXPECT_EQ(hooks.online, std::chrono::seconds(120));

  // With the capability every row has the flag clear; so has every row when
  // the capabilities cannot be read.
  ASSERT_TRUE(st_->GrantCapability(ctx_, acctA_, "terminal.use@self").has_value());
  // The first pass runs with the capability granted, the second with it revoked and its table
  // unreadable. Both must give the same clear flags.
  for (const auto& broken : {false, true}) {
    if (broken) {
      // Taken away before the table is broken, so that a clear flag in this pass can only come
      // from the failed read. With a working read the same state gave nocap=true for in_pend
      // above.
      ASSERT_TRUE(st_->RevokeCapability(ctx_, acctA_, "terminal.use@self").has_value());
      breakTable("account_capabilities");
    }
    // The record grows with each Shares call, so it is emptied to look at the next call alone.
    hooks.views.clear();
    ASSERT_TRUE(q().Shares(ctx_, member(acctA_)).has_value());
    // Outgoing rows are asked about before incoming ones, so the last three of the nine records
    // are the incoming rows.
    EXPECT_EQ(std::vector<std::string>(hooks.views.end() - 3, hooks.views.end()),
              (std::vector<std::string>{"in in_all nocap=false", "in in_pend nocap=false", "in in_rev nocap=false"}))
        << "broken=" << broken;
  }
  // The hooks object lives on this test's stack, so the service has to let go of it before the
  // test returns.
  svc_->Shares.setDevTermShareHooksForTest(nullptr);
}

// Uses the service's own device-terminal hooks instead of the recording ones, then covers what a
// missing reader and a failing table look like to the caller.
TEST_F(SharesViews, PendingDeviceTerminalPartsAndFailures) {
  share("sh_acc", acctA_, acctB_, "a1", {}, "accepted");
  // A caller without devices still gets its lists.
  share("to_nobody", acctA_, acctEmpty_, "a2", {}, "pending");
  auto none = q().Shares(ctx_, member(acctEmpty_));
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(none->Value.Incoming.size(), 1u);
  EXPECT_TRUE(none->Value.Devices.empty());
  EXPECT_TRUE(none->Value.DevTermDevices.empty());

  // The real device-terminal views: shares without a grant have no part;
  // devices that never reported a terminal status have no candidates.
  auto got = q().Shares(ctx_, member(acctA_));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The newest row is to_nobody. It is a pending single-device share, for which the recording
  // hooks would have made a part; without a stored grant there is none.
  ASSERT_EQ(got->Value.Outgoing.size(), 2u);
  EXPECT_FALSE(got->Value.Outgoing[0].DevTerm.has_value());
  // All three of alice's devices are listed here, because this test does not revoke a3.
  ASSERT_EQ(got->Value.DevTermDevices.size(), 3u);
  for (const auto& d : got->Value.DevTermDevices) {
    EXPECT_TRUE(d.Candidates.empty()) << d.DeviceID;
    EXPECT_EQ(d.Unready, "no_report") << d.DeviceID;
  }

  // A service given nothing but a clock can still be built. The missing dependency shows up as an
  // error from each read.
  auto bare = New(Deps{.Now = [this] { return now_; }});
  expectErr(bare->Query.Shares(ctx_, member(acctA_)).error(), "internal", "coordsvc: Deps.Reader is not wired");
  expectErr(bare->Query.SharesPublished(ctx_, member(acctA_)).error(), "internal",
            "coordsvc: Deps.Reader is not wired");
  // Breaking the table comes last because it spoils the store for later reads. The failure must
  // reach the caller as an error, not as a page without shares.
  breakTable("cross_account_shares");
  expectErr(q().Shares(ctx_, member(acctA_)).error(), "internal", "list shares by owner");
}

// Each service differs from gw1 in one respect, so every column of the expected rows can be traced
// to one cause.
TEST_F(SharesViews, PublishedServicesOfOtherAccountsOnTheCallersDevices) {
  auto service = [&](const std::string& id, const std::string& account, const std::string& device, bool enabled) {
    testing::addGatewayService(*st_, id, account, device, enabled, now_);
  };
  // Without any service the read succeeds with an empty list.
  EXPECT_TRUE(q().SharesPublished(ctx_, member(acctA_))->empty());

  // Bob publishes on a1 and a2 through an accepted share that grants
  // publishing; a2 is then detached; one on a1 is disabled.
  share("sh", acctA_, acctB_, "", {"share.gateway_publish"}, "accepted");
  service("gw1", acctB_, "a1", true);
  service("gw2", acctB_, "a2", true);
  service("gw3", acctB_, "a1", false);
  // Alice's own service on her own device must not show up: the view is about other publishers.
  service("own", acctA_, "a1", true);
  store::testing::Script(*st_, "UPDATE devices SET detached_at = '2026-01-01T00:00:00Z' WHERE id = 'a2'");

  auto got = q().SharesPublished(ctx_, member(acctA_));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::vector<std::string> rows;
  for (const auto& r : *got) {
    rows.push_back(fmt::format("{} {} {} {} {} {} {} {} {}", r.ServiceID, r.DeviceID, r.DeviceHostname,
                               r.DeviceResolved, r.VIP, r.PublisherEmail, r.PublisherResolved, r.Enabled, r.Live));
  }
  // Detaching a2 clears Live for gw2, but its device still resolves and keeps its address.
  // Disabling gw3 clears Enabled alone.
  EXPECT_EQ(rows, (std::vector<std::string>{"gw1 a1 a1 true 10.168.0.1 bob@example.com true true true",
                                            "gw2 a2 a2 true 10.168.0.2 bob@example.com true true false",
                                            "gw3 a1 a1 true 10.168.0.1 bob@example.com true false true"}));
  // Bob's own devices carry nobody else's service.
  EXPECT_TRUE(q().SharesPublished(ctx_, member(acctB_))->empty());
}

}  // namespace
}  // namespace coordsvc
