/*
 * Runs the terminal access decisions against a real store and a console server built on it, with
 * no network or login involved. The fixture fills the store with devices and shares of three
 * accounts, and requests get their session planted directly. Most tests walk a table of viewer,
 * capabilities and device or argument, and compare the whole answer, including which account it
 * binds to. Others add shares or devices first, or break the shares table, to pin down ordering,
 * caching and the direction in which failures fall.
 */
#include "internal/webui/terminals/terminal_access.h"

#include <gtest/gtest.h>

#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/termproto/termproto.h"
#include "internal/webui/frame/console.h"

namespace webui {
namespace {

using namespace std::chrono_literals;
using K = terminalViewerKind;

// acct_a owns a1 (10.168.0.2) and a2; acct_b owns b1 (10.168.0.10), b2
// (10.168.0.9), b3 (not an address) and b4 (shared without terminals);
// acct_c owns c1. Shares to acct_a: b1 with share.terminal (accepted), b4
// without it (accepted), all of acct_c with share.terminal (accepted), and
// acct_b's b2 to acct_c pending.
class TerminalAccess : public store::testing::DeviceFixture {
 protected:
  // The base fixture has to run first, because the inserts below go through the store it opens.
  // acct_c is added here by hand, before the device and the share that refer to it.
  void SetUp() override {
    DeviceFixture::SetUp();
    store::testing::Script(*s_, "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                                "('acct_c', 'c@example.com', 'x', '2026-01-01T00:00:00Z')");
    create(device("a1", "10.168.0.2"));
    create(device("a2", "10.168.0.3"));
    create(device("b1", "10.168.0.10", "acct_b"));
    create(device("b2", "10.168.0.9", "acct_b"));
    create(device("b3", "fd00::3", "acct_b"));
    create(device("b4", "10.168.0.4", "acct_b"));
    create(device("c1", "10.168.0.30", "acct_c"));
    share("s1", "acct_b", "acct_a", "'b1'", "accepted", R"(["share.terminal"])");
    share("s2", "acct_b", "acct_a", "'b4'", "accepted", R"(["share.exit_node"])");
    share("s3", "acct_c", "acct_a", "NULL", "accepted", R"(["share.terminal"])");
    // The server reads through the same store object the tests write to, so shares and devices
    // added later in a test are seen by the next call.
    srv_ = newConsoleServer(Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(s_),
                                 .Tokens = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h),
                                 .Writable = true});
  }
  // The device is pasted into the statement as raw SQL, unlike the other values, which get their
  // quotes here. Pass "'b1'" with its quotes for one device, or "NULL" for a share of the whole
  // account. The caps are the text of a JSON array.
  void share(const std::string& id, const std::string& owner, const std::string& grantee, const std::string& device,
             const std::string& status, const std::string& caps) {
    store::testing::Script(*s_, "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, "
                                "owner_device_id, status, created_at, updated_at, caps) VALUES ('" +
                                    id + "', '" + owner + "', '" + grantee + "', " + device + ", '" + status +
                                    "', 't', 't', '" + caps + "')");
  }
  // A request signed in as account with the capabilities (the owner holds all).
  httpd::Request as(const std::string& account, std::vector<std::string> caps = {}, bool owner = false) {
    // The path plays no part in the decisions, since the tests call the functions directly. The
    // account goes into both the session and its rbac subject, so that the two agree.
    auto r = httpd::Request::Make("GET", "/ui/admin/terminals");
    sessionInfo s;
    s.AccountID = account;
    s.Subject = rbac::Subject{.AccountID = account, .IsOwner = owner, .Caps = rbac::NewCapSet(caps)};
    r->SetValue("webui.session", std::make_shared<const sessionInfo>(std::move(s)));
    return std::move(*r);
  }
  // The result is dereferenced unchecked, so the id must already be in the store.
  protocol::Device dev(const std::string& id) { return *s_->GetDevice(ctx_, id); }
  // Uses the same derivation as the code under test, so these tests check the way back from
  // argument to device, not the exact text of an argument.
  static std::string slot(const protocol::Device& d, int n) {
    return termproto::DeriveTerminalSlotArg(d.VirtualIP, d.ID, n);
  }

  std::shared_ptr<server> srv_;
};

// The account column shows the binding rule: the viewer's own account for own and sharedIn, the
// device owner's for admin and none.
TEST_F(TerminalAccess, ViewerDecisionByKind) {
  struct Case {
    std::string who;
    std::vector<std::string> caps;
    bool owner;
    std::string device;
    K kind;
    std::string account;
  };
  for (const auto& c : std::vector<Case>{
           {"acct_a", {"terminal.use@self"}, false, "a1", K::own, "acct_a"},
           {"acct_a", {}, false, "b1", K::sharedIn, "acct_a"},          // share.terminal, accepted
           {"acct_a", {}, false, "b4", K::none, "acct_b"},              // shared without terminals
           {"acct_a", {}, false, "b2", K::none, "acct_b"},              // not shared
           {"acct_a", {}, false, "c1", K::sharedIn, "acct_a"},          // whole-account share
           {"acct_c", {}, false, "b2", K::none, "acct_b"},              // pending share
           {"acct_b", {"terminal.use@all"}, false, "a1", K::admin, "acct_a"},
           {"acct_b", {"terminal.use@all"}, false, "b1", K::own, "acct_b"},  // own before admin
           {"owner", {}, true, "c1", K::admin, "acct_c"},
           {"", {}, false, "a1", K::none, "acct_a"},
       }) {
    auto r = as(c.who, c.caps, c.owner);
    auto v = terminalViewerDecisionByID(*srv_, r, c.device);
    EXPECT_EQ(v.Kind, c.kind) << c.who << " " << c.device;
    EXPECT_EQ(v.AccountID, c.account) << c.who << " " << c.device;
  }
  auto r = as("acct_a");
  // An id that is not in the store and an empty id both end in the default decision, which has no
  // kind and no account.
  EXPECT_EQ(terminalViewerDecisionByID(*srv_, r, "nope").Kind, K::none);
  EXPECT_EQ(terminalViewerDecisionByID(*srv_, r, "").AccountID, "");
  // A grantee's share of its own device's owner never makes its own device "shared in".
  share("s4", "acct_a", "acct_b", "NULL", "accepted", R"(["share.terminal"])");
  // After s4 acct_b is a grantee of acct_a, while acct_a is still a grantee for b1. Each direction
  // must be judged separately: a1 is shared in to acct_b, and b1 remains its own.
  auto b = as("acct_b");
  EXPECT_FALSE(srv_->sharedInTerminalDeviceByID(b, "acct_b", "b1"));
  EXPECT_TRUE(srv_->sharedInTerminalDeviceByID(b, "acct_b", "a1"));
  EXPECT_EQ(terminalViewerDecisionByID(*srv_, b, "b1").Kind, K::own);
}

TEST_F(TerminalAccess, SharedInListIsDeduplicatedAndSortedByAddress) {
  share("s5", "acct_b", "acct_a", "'b2'", "accepted", R"(["share.terminal"])");
  share("s6", "acct_b", "acct_a", "'b3'", "accepted", R"(["share.terminal"])");
  // This share has another grantee. If it counted for acct_a, b4 would join the list, because it
  // covers all of acct_b with terminals.
  share("s7", "acct_b", "acct_c", "NULL", "accepted", R"(["share.terminal"])");
  auto r = as("acct_a");
  std::vector<std::string> ids;
  for (const auto& d : sharedInTerminalDevices(*srv_, r, "acct_a")) ids.push_back(d.ID);
  // 10.168.0.9 before 10.168.0.10 (numeric), the IPv6 text last; c1 once.
  EXPECT_EQ(ids, (std::vector<std::string>{"b2", "b1", "c1", "b3"}));
  EXPECT_TRUE(sharedInTerminalDevices(*srv_, r, "").empty());
}

TEST_F(TerminalAccess, EverSharedOutFailsTowardsShared) {
  // Declined and without capabilities, this share grants nothing now, yet it must still mark a2 as
  // shared out.
  share("s8", "acct_a", "acct_b", "'a2'", "declined", "[]");
  auto r = as("acct_a");
  EXPECT_FALSE(deviceEverSharedOut(*srv_, r, dev("a1")));
  EXPECT_TRUE(deviceEverSharedOut(*srv_, r, dev("a2")));  // any status counts
  auto setA = sharedOutDeviceSet(*srv_, r, "acct_a");
  EXPECT_FALSE(setA("a1"));
  EXPECT_TRUE(setA("a2"));
  EXPECT_TRUE(deviceEverSharedOut(*srv_, r, dev("c1")));  // a whole-account share
  auto setC = sharedOutDeviceSet(*srv_, r, "acct_c");
  // With a whole-account share the set answers true without looking for the id, so even one that
  // belongs to no device passes.
  EXPECT_TRUE(setC("anything"));

  // The set read its list at the first question: a later share does not show.
  share("s9", "acct_a", "acct_b", "'a1'", "revoked", "[]");
  EXPECT_FALSE(setA("a1"));
  EXPECT_TRUE(sharedOutDeviceSet(*srv_, r, "acct_a")("a1"));

  // Unreadable shares: both answer "shared".
  store::testing::Script(*s_, "ALTER TABLE cross_account_shares RENAME TO gone");
  // A set that has not been asked yet is needed here; setA already holds its list and would answer
  // without touching the table.
  auto fresh = sharedOutDeviceSet(*srv_, r, "acct_b");
  EXPECT_TRUE(fresh("b1"));
  // b2 has no share in this test, so a true answer can only come from the failed read.
  EXPECT_TRUE(deviceEverSharedOut(*srv_, r, dev("b2")));
  EXPECT_FALSE(srv_->sharedInTerminalDeviceByID(r, "acct_a", "b1"));  // while the grants deny
}

// A missing capability, a device the viewer may not see, an unknown id and an empty id must all
// look the same from outside.
TEST_F(TerminalAccess, RowAuthorizationAnswersOnlyDeviceNotFound) {
  struct Case {
    std::string who;
    std::vector<std::string> caps;
    terminalAct act;
    std::string device;
    std::optional<std::string> account;
  };
  for (const auto& c : std::vector<Case>{
           {"acct_a", {"terminal.config@self"}, terminalAct::config, "a1", "acct_a"},
           {"acct_a", {"terminal.use@self"}, terminalAct::config, "a1", std::nullopt},  // the act is missing
           {"acct_a", {"terminal.use@self"}, terminalAct::use, "b1", "acct_a"},         // grantee, own account
           {"acct_a", {"terminal.use@self"}, terminalAct::use, "b2", std::nullopt},     // exists, invisible
           {"acct_a", {"terminal.use@self"}, terminalAct::use, "zz", std::nullopt},     // missing
           {"acct_a", {"terminal.use@self"}, terminalAct::use, "", std::nullopt},
           {"acct_b", {"terminal.use@all"}, terminalAct::use, "a1", "acct_a"},
           {"acct_b", {"terminal.use@all"}, terminalAct::config, "a1", std::nullopt},  // config only at self
       }) {
    auto r = as(c.who, c.caps);
    // A fresh response for each case, so that a 404 from one row cannot satisfy or spoil the
    // checks of the next.
    httpd::Response w;
    auto got = authorizeTerminalRow(*srv_, w, r, c.act, c.device);
    EXPECT_EQ(got, c.account) << c.who << " " << c.device;
    if (!c.account) {
      EXPECT_EQ(w.Status(), 404);
      EXPECT_EQ(w.Body(), "device not found\n");
    } else {
      // On success nothing may have been sent, since the caller still has its own answer to write.
      EXPECT_FALSE(w.WroteHeader());
    }
  }
}

// The arguments go in raw, so the table covers normalising as well as the search. "gen-eral" loses
// its dash and becomes "general", while "General" loses its capital and becomes "eneral", which
// matches nothing. "%%" normalises to nothing and is refused before any device is read.
TEST_F(TerminalAccess, ArgumentResolvesInSearchOrder) {
  const auto a1 = dev("a1"), b1 = dev("b1"), c1 = dev("c1"), b2 = dev("b2");
  struct Case {
    std::string who;
    std::vector<std::string> caps;
    std::string arg;
    std::optional<std::string> account, device;
  };
  for (const auto& c : std::vector<Case>{
           {"acct_a", {}, slot(a1, 1), "acct_a", "a1"},
           {"acct_a", {}, slot(a1, 5), "acct_a", "a1"},
           {"acct_a", {}, "V" + slot(a1, 2).substr(1), std::nullopt, std::nullopt},  // capitals dropped, not lowered
           {"acct_a", {}, "XY-" + slot(a1, 2), "acct_a", "a1"},
           {"acct_a", {}, "-" + slot(a1, 2) + "!", "acct_a", "a1"},           // other characters dropped
           {"acct_a", {}, slot(a1, 1) + std::string(40, '0'), std::nullopt, std::nullopt},  // cut to 32
           {"acct_a", {}, slot(b1, 3), "acct_a", "b1"},  // grantee: its own account
           {"acct_a", {}, slot(c1, 1), "acct_a", "c1"},
           {"acct_a", {}, slot(b2, 1), std::nullopt, std::nullopt},
           {"acct_a", {}, "general", std::nullopt, std::nullopt},
           {"acct_a", {"terminal.general@self"}, "gen-eral", "acct_a", ""},
           {"acct_a", {"terminal.general@self"}, "General", std::nullopt, std::nullopt},
           {"acct_b", {"terminal.use@all"}, "general", std::nullopt, std::nullopt},
           {"acct_b", {"terminal.use@all"}, slot(a1, 4), "acct_a", "a1"},
           {"acct_b", {}, slot(a1, 4), std::nullopt, std::nullopt},
           {"acct_a", {}, "", std::nullopt, std::nullopt},
           {"acct_a", {}, "%%", std::nullopt, std::nullopt},
       }) {
    auto r = as(c.who, c.caps);
    auto got = authorizeTerminalArg(*srv_, r, c.who, c.arg);
    // This must be an ASSERT: the checks below dereference the expected values, which are set only
    // in the rows that expect a target.
    ASSERT_EQ(got.has_value(), c.account.has_value()) << c.who << " " << c.arg;
    if (got) {
      EXPECT_EQ(got->AccountID, *c.account) << c.arg;
      EXPECT_EQ(got->DeviceID, *c.device) << c.arg;
    }
  }
}

TEST_F(TerminalAccess, OwnDeviceWinsOverSharedOneWithTheSameArgument) {
  // Both devices derive their argument from the id alone when the address
  // is not IPv4, so two ids alike in their letters and digits collide.
  create(device("x-1", "fd00::11"));
  // "x-1" loses its dash, so both devices have "x1" as their first argument.
  create(device("x1", "fd00::12", "acct_b"));
  share("s10", "acct_b", "acct_a", "'x1'", "accepted", R"(["share.terminal"])");
  auto r = as("acct_a");
  auto got = authorizeTerminalArg(*srv_, r, "acct_a", "x1");
  ASSERT_TRUE(got);
  // The account would be acct_a for either device, since a grantee's session runs under its own
  // account. Only the device id shows which one was chosen.
  EXPECT_EQ(got->DeviceID, "x-1");
}

TEST_F(TerminalAccess, AdministratorsScanTakesTheFirstDeviceByHostName) {
  // Two other accounts' devices whose ids give the same argument: the
  // first by host name answers, whichever was created first.
  auto later = device("y-1", "fd00::21", "acct_b");
  // The host names run against the order of creation, so a scan by creation order would give y-1
  // and fail the test.
  later.Hostname = "b-host";
  auto first = device("y1", "fd00::22", "acct_c");
  first.Hostname = "a-host";
  create(later);
  create(first);
  auto r = as("acct_a", {"terminal.use@all"});
  // Asks for slot 3 of the shared stem "y1", so the collision is also tested on the path that
  // splits off the suffix. acct_a owns neither device, which sends the search on to the
  // administrator's scan.
  auto got = authorizeTerminalArg(*srv_, r, "acct_a", "y1x3");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AccountID, "acct_c");
  EXPECT_EQ(got->DeviceID, "y1");
}

// The three answers widen step by step: ownership, then ownership or the administrator capability,
// then also a terminal share. b1 passes only the last, through its share, and a1 seen by acct_b
// passes from the second on. b4 is shared without terminals and passes none.
TEST_F(TerminalAccess, DeviceAuthorization) {
  struct Case {
    std::string who;
    std::vector<std::string> caps;
    std::string device;
    bool owned, ownsOrAdmin, may;
  };
  for (const auto& c : std::vector<Case>{
           {"acct_a", {}, "a1", true, true, true},
           {"acct_a", {}, "b1", false, false, true},
           {"acct_a", {}, "b4", false, false, false},
           {"acct_b", {"terminal.use@all"}, "a1", false, true, true},
           {"acct_a", {}, "nope", false, false, false},
       }) {
    auto r = as(c.who, c.caps);
    EXPECT_EQ(deviceIsOwnedBy(*srv_, r, c.who, c.device), c.owned) << c.who << " " << c.device;
    EXPECT_EQ(ownsDeviceOrTerminalsAdmin(*srv_, r, c.who, c.device), c.ownsOrAdmin) << c.who << " " << c.device;
    EXPECT_EQ(authorizeTerminalDevice(*srv_, r, c.who, c.device), c.may) << c.who << " " << c.device;
  }
}

}  // namespace
}  // namespace webui
