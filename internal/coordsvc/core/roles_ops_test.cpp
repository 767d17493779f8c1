/*
 * Pins down who may write which capabilities and roles, and what a write or a refusal leaves
 * behind. Two plain tests call the domain and message functions directly. The others use the
 * accounts fixture: they seed the pool and an account's capabilities, call the Accounts service,
 * then compare its result with what the store, the recorded hook calls or the log show afterwards.
 * Rows of a table share one fixture instance, so state survives from row to row unless the loop
 * clears it, and in some tests later steps build on what earlier ones stored.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/coordsvc/core/accounts_fixture_test.h"

namespace coordsvc {
namespace {

using testing::AccountsFixture;

class RolesOps : public AccountsFixture {};

CapKeySet set(std::initializer_list<const char*> l) {
  CapKeySet out;
  for (auto* s : l) out.insert(s);
  return out;
}

// For a member the grantable set is the pool, while the revocable set is the pool joined with what
// the account already holds. Here the pool has two keys and the account holds three, one of them
// shared, so four are revocable. That lets a key that has left the pool still be taken away.
TEST(WriteDomain, ByRoleCallerAndPool) {
  const auto all = rbac::AllCapsInCatalogOrder();
  const CapKeySet catalogue(all.begin(), all.end());
  const PoolView pool{.Pool = set({"device.view@self", "diag.run@self"}), .Err = std::nullopt};
  // For a member an unreadable pool closes both directions, even to the owner. The same value is
  // passed for an admin target, where the whole catalogue is still expected, which shows that the
  // pool has no say there.
  const PoolView broken{.Pool = {}, .Err = base::Error("pool corrupt")};
  const CapKeySet held = set({"device.view@self", "gateway.manage@self", "legacy.thing"});
  // The owner carries no capabilities at all, so the wide results in its rows can come only from
  // IsOwner.
  const rbac::Subject owner{.AccountID = "acct_o", .IsOwner = true, .Caps = {}};
  const rbac::Subject admin{.AccountID = "acct_a", .IsOwner = false, .Caps = rbac::NewCapSet(rbac::AdminCaps())};
  struct Case {
    std::string name;
    rbac::Subject who;
    std::string role;
    PoolView pool;
    CapKeySet grantable, revocable;
  };
  for (const auto& c : std::vector<Case>{
           {"member by an admin", admin, "member", pool, pool.Pool,
            set({"device.view@self", "diag.run@self", "gateway.manage@self", "legacy.thing"})},
           {"member by the owner is the same", owner, "member", pool, pool.Pool,
            set({"device.view@self", "diag.run@self", "gateway.manage@self", "legacy.thing"})},
           {"member with an unreadable pool", owner, "member", broken, {}, {}},
           {"admin by the owner", owner, "admin", broken, catalogue, catalogue},
           {"owner row by the owner", owner, "owner", pool, catalogue, catalogue},
           {"admin by an admin", admin, "admin", pool, {}, {}},
       }) {
    SCOPED_TRACE(c.name);
    auto d = WriteDomainFor(c.who, c.role, held, c.pool);
    EXPECT_EQ(d.Grantable, c.grantable);
    EXPECT_EQ(d.Revocable, c.revocable);
  }
  // The expected sets above come from the same catalogue function as the code under test, so this
  // count is the independent check. Adding or removing a catalogue entry means changing the number
  // here.
  EXPECT_EQ(catalogue.size(), 50u);
}

TEST(StaleOutOfPool, MessageAndCause) {
  // A key without a catalogue label is shown as the key itself; the known key below is shown by
  // its label.
  EXPECT_EQ(staleOutOfPoolMessage("no.such@self"),
            "「no.such@self」已不在成员权限池内,无法再授予。请取消勾选该「池外」红格子后再保存本行。");
  auto label = rbac::CapMetaFor("diag.run@self").Meta.Label;
  // With an empty label the next comparison could pass on a message that names nothing.
  ASSERT_FALSE(label.empty());
  EXPECT_EQ(staleOutOfPoolMessage("diag.run@self"),
            "「" + label + "」已不在成员权限池内,无法再授予。请取消勾选该「池外」红格子后再保存本行。");
  // The error's own text carries the raw key rather than the label, and the typed value stays
  // reachable through base::As, so code can read Cap without parsing text.
  auto e = NewStaleOutOfPoolCap("diag.run@self");
  EXPECT_EQ(e.Text(), "stale out-of-pool capability: diag.run@self");
  ASSERT_NE(base::As<StaleOutOfPoolCap>(e), nullptr);
  EXPECT_EQ(base::As<StaleOutOfPoolCap>(e)->Cap, "diag.run@self");
}

// SetCapabilities takes the complete wanted list, so each row gives the state before, the list
// submitted and the state after. In the stale row the list also names device.view@self, which is
// in the pool, yet the account ends with only gateway.manage@self: one bad entry refuses the whole
// list.
TEST_F(RolesOps, SetCapabilitiesOnAMember) {
  setPool(R"(["device.view@self","diag.run@self","authkey.create@self"])");
  struct Case {
    std::string name;
    std::vector<std::string> held;  // before
    std::vector<std::string> list;
    std::string code;
    std::string msg;
    std::vector<std::string> after;
  };
  const std::string staleMsg = staleOutOfPoolMessage("gateway.manage@self");
  for (const auto& c : std::vector<Case>{
           {"grants pool capabilities, trimmed, blanks skipped", {}, {" device.view@self ", "", "diag.run@self"}, "",
            "", {"device.view@self", "diag.run@self"}},
           {"the list is the whole state: omitted ones are revoked", {"device.view@self", "diag.run@self"},
            {"authkey.create@self"}, "", "", {"authkey.create@self"}},
           {"a catalogue capability outside the pool", {"device.view@self"}, {"device.view@all"}, "forbidden",
            "forbidden: capability \"device.view@all\" is not grantable to this account by you", {"device.view@self"}},
           {"a stale capability still listed", {"gateway.manage@self"}, {"device.view@self", "gateway.manage@self"},
            "bad_request", staleMsg, {"gateway.manage@self"}},
           {"a stale capability left out is revoked", {"gateway.manage@self"}, {"device.view@self"}, "", "",
            {"device.view@self"}},
       }) {
    SCOPED_TRACE(c.name);
    // The rows share one member, so what the previous row left is removed first. This goes
    // straight to the store, because the service's own rules are what is being tested.
    for (const auto& k : caps(member_)) ASSERT_TRUE(st_->RevokeCapability(bg_, member_, k).has_value());
    // Seeds keys such as gateway.manage@self that are outside the pool and that SetCapabilities
    // would refuse to grant.
    grant(member_, c.held);
    auto r = svc_->Accounts.SetCapabilities(bg_, adminSubject(), member_, c.list);
    if (c.code.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(CodeOf(r.error()), c.code);
      EXPECT_EQ(msg(r.error()), c.msg);
      // In this table only the stale row expects bad_request, so the code is enough to select it.
      // Its cause must still be the typed error after the service has wrapped it.
      if (c.code == "bad_request") {
        EXPECT_NE(base::As<StaleOutOfPoolCap>(*AsError(r.error())->Cause), nullptr);
      }
    }
    // Checked after success and refusal alike: a refused list must leave the held capabilities as
    // they were.
    EXPECT_EQ(caps(member_), c.after);
  }
}

// Refusals that depend on who calls and whom the call targets. An admin may not touch another
// admin or the owner, and the owner may not change its own capabilities.
TEST_F(RolesOps, CapabilityWritesRefusedByTarget) {
  const std::string otherAdmin = account("admin2@example.com", "admin");
  struct Case {
    std::string name;
    rbac::Subject who;
    std::string target;
    bool reset;
    std::string code;
    std::string msg;
  };
  for (const auto& c : std::vector<Case>{
           {"admin edits admin", adminSubject(), otherAdmin, false, "forbidden", "只有 owner 可编辑管理员/owner 的能力"},
           {"admin edits the owner", adminSubject(), owner_, false, "forbidden", "只有 owner 可编辑管理员/owner 的能力"},
           {"admin resets admin", adminSubject(), otherAdmin, true, "forbidden", "只有 owner 可重置管理员/owner 的能力"},
           {"owner edits itself", ownerSubject(), owner_, false, "forbidden", "不能修改自己的能力"},
           {"owner resets itself", ownerSubject(), owner_, true, "forbidden", "不能重置自己的能力"},
           {"unknown target", ownerSubject(), "acct_nope", false, "not_found", "not found"},
       }) {
    SCOPED_TRACE(c.name);
    // Every set call submits the same single key, so only the caller and the target differ between
    // rows.
    auto r = c.reset ? svc_->Accounts.ResetCapabilities(bg_, c.who, c.target)
                     : svc_->Accounts.SetCapabilities(bg_, c.who, c.target, {"device.view@self"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodeOf(r.error()), c.code);
    EXPECT_EQ(msg(r.error()), c.msg);
  }
  // The refused lists named device.view@self, so a write made before the refusal would show up
  // here.
  EXPECT_TRUE(caps(otherAdmin).empty());
  EXPECT_TRUE(caps(owner_).empty());
  EXPECT_TRUE(hooks_.calls.empty());  // refusals recompute nothing
}

// A member's template is the current pool: gateway.manage@self is dropped, diag.run@self is added
// and device.view@self stays. An administrator's template is AdminTemplateCaps, and the reset
// replaces only keys that the catalogue knows.
TEST_F(RolesOps, ResetToTemplate) {
  setPool(R"(["device.view@self","diag.run@self"])");
  grant(member_, {"gateway.manage@self", "device.view@self"});
  const std::string otherAdmin = account("admin2@example.com", "admin");
  grant(otherAdmin, {"device.view@all", "vip.reclaim@global", "custom.key"});

  ASSERT_TRUE(svc_->Accounts.ResetCapabilities(bg_, adminSubject(), member_).has_value());
  EXPECT_EQ(caps(member_), (std::vector<std::string>{"device.view@self", "diag.run@self"}));

  ASSERT_TRUE(svc_->Accounts.ResetCapabilities(bg_, ownerSubject(), otherAdmin).has_value());
  auto want = rbac::AdminTemplateCaps();
  want.push_back("custom.key");  // outside the catalogue: untouched
  // The custom key was appended at the end, while caps lists keys in sorted order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(caps(otherAdmin), want);
  // One entry for each reset, in call order; the grants that prepared the accounts add none.
  EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"accounts " + member_, "accounts " + otherAdmin}));
}

TEST_F(RolesOps, SetRole) {
  setPool(R"(["device.view@self"])");
  // Of these three keys the pool holds only device.view@self, so the demotion below has two to
  // prune.
  grant(admin_, {"device.view@self", "device.view@all", "diag.run@self"});
  struct Case {
    std::string name;
    rbac::Subject who;
    std::string target;
    std::string role;
    std::string code;
    std::string msg;
  };
  for (const auto& c : std::vector<Case>{
           {"non-owner", adminSubject(), member_, "admin", "forbidden", "forbidden: owner only"},
           {"oneself", ownerSubject(), owner_, "member", "forbidden", "不能修改自己的角色"},
           {"no such role", ownerSubject(), member_, "owner", "bad_request", "无效角色(仅 admin/member)"},
           {"unknown account", ownerSubject(), "acct_nope", "admin", "not_found", "not found"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = svc_->Accounts.SetRole(bg_, c.who, c.target, c.role);
    // SetRole returns a struct with Err and Items, so failure shows as a filled Err.
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(code(r.Err), c.code);
    EXPECT_EQ(msg(r.Err), c.msg);
  }
  // A demotion prunes what the pool does not hold and reports it sorted.
  auto r = svc_->Accounts.SetRole(bg_, ownerSubject(), admin_, "member");
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_EQ(r.Items, (std::vector<std::string>{"device.view@all", "diag.run@self"}));
  EXPECT_EQ(*st_->GetAccountRole(bg_, admin_), "member");
  EXPECT_EQ(caps(admin_), std::vector<std::string>{"device.view@self"});
  // A promotion changes no capability.
  r = svc_->Accounts.SetRole(bg_, ownerSubject(), admin_, "admin");
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_TRUE(r.Items.empty());
  // The two pruned keys do not come back with the role, and the administrator template is not
  // applied either.
  EXPECT_EQ(caps(admin_), std::vector<std::string>{"device.view@self"});
  // A pool that cannot be read blocks a demotion before the role changes.
  setPool("not json");
  // The promotion above made this account an admin again, which this step needs in order to be a
  // demotion.
  r = svc_->Accounts.SetRole(bg_, ownerSubject(), admin_, "member");
  EXPECT_EQ(msg(r.Err), "成员权限池读取失败,已中止降级(角色未改动)");
  EXPECT_EQ(*st_->GetAccountRole(bg_, admin_), "admin");
}

// Replacing the pool also prunes every member to fit the new one. Administrators and the owner
// hold diag.run@self here to show that they are left alone.
TEST_F(RolesOps, SetCapsPool) {
  const std::string second = account("second@example.com", "member");
  grant(member_, {"device.view@self", "diag.run@self", "topology.view@self"});
  grant(second, {"device.view@self"});
  grant(admin_, {"diag.run@self"});
  grant(owner_, {"diag.run@self"});

  auto refused = svc_->Accounts.SetCapsPool(bg_, adminSubject(), {"device.view@self"});
  EXPECT_EQ(msg(refused.Err), "forbidden: owner only");

  auto r = svc_->Accounts.SetCapsPool(bg_, ownerSubject(), {" device.view@self ", ""});
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  // One line for each member that lost something, with the lost keys joined. The second member
  // held only device.view@self, loses nothing and is not listed.
  EXPECT_EQ(r.Items, std::vector<std::string>{"member@example.com: diag.run@self、topology.view@self"});
  EXPECT_EQ(caps(member_), std::vector<std::string>{"device.view@self"});
  EXPECT_EQ(caps(admin_), std::vector<std::string>{"diag.run@self"});  // administrators keep theirs
  EXPECT_EQ(caps(owner_), std::vector<std::string>{"diag.run@self"});
  EXPECT_EQ(hooks_.calls.back(), "all");

  // A refused capability stores nothing.
  auto banned = svc_->Accounts.SetCapsPool(bg_, ownerSubject(), {"account.manage@global"});
  EXPECT_EQ(code(banned.Err), "bad_request");
  EXPECT_TRUE(msg(banned.Err).starts_with("保存失败:")) << msg(banned.Err);

  // An empty submission over an unreadable pool is refused; over a
  // readable one it empties the pool and every member's capabilities.
  setPool("{");
  // The single blank is trimmed away, so this counts as an empty submission.
  auto empty = svc_->Accounts.SetCapsPool(bg_, ownerSubject(), {" "});
  EXPECT_EQ(code(empty.Err), "bad_request");
  EXPECT_TRUE(msg(empty.Err).starts_with("成员权限池当前不可读,不能用空提交覆盖")) << msg(empty.Err);
  EXPECT_EQ(caps(member_), std::vector<std::string>{"device.view@self"});
  setPool("[]");
  // The stored pool is already empty, yet both members still lose device.view@self: pruning goes
  // by what members hold, not by the difference between the old and new pool.
  empty = svc_->Accounts.SetCapsPool(bg_, ownerSubject(), {});
  ASSERT_FALSE(empty.Err.has_value()) << empty.Err->Text();
  EXPECT_EQ(empty.Items,
            (std::vector<std::string>{"member@example.com: device.view@self", "second@example.com: device.view@self"}));
  EXPECT_TRUE(caps(member_).empty());
  EXPECT_TRUE(svc_->Accounts.LoadPool(bg_).Pool.empty());
}

// The rows form a sequence, because the owner's capability carries over from one to the next:
// denied, granted, revoked, granted, then two failures that leave it in place. Reordering them
// changes the expected holds values.
TEST_F(RolesOps, OwnerTerminalSwitch) {
  struct Case {
    std::string name;
    rbac::Subject who;
    std::optional<std::string> mode;
    bool on;
    std::string code;
    bool holds;  // terminal.use@self on the owner afterwards
  };
  for (const auto& c : std::vector<Case>{
           {"mode unset counts as off", ownerSubject(), std::nullopt, true, "devterm_denied", false},
           {"pilot grants", ownerSubject(), "pilot", true, "", true},
           {"off revokes in any mode", ownerSubject(), "off", false, "", false},
           {"on grants", ownerSubject(), "on", true, "", true},
           {"unknown mode", ownerSubject(), "maybe", true, "internal", true},
           {"not the owner", adminSubject(), "on", false, "forbidden", true},
       }) {
    SCOPED_TRACE(c.name);
    if (c.mode) {
      ASSERT_TRUE(st_->SetSetting(bg_, "devterm_mode", *c.mode, now_).has_value());
    } else {
      // Removes the setting altogether, so that the first row tests a missing value rather than a
      // stored "off".
      ASSERT_TRUE(st_->DeleteSetting(bg_, "devterm_mode").has_value());
    }
    // A new capture for each row keeps a log line of an earlier row from satisfying the check
    // below.
    testing::LogCapture logs;
    auto r = svc_->Accounts.SetOwnerTerminalSelf(bg_, c.who, c.on);
    EXPECT_EQ(r ? "" : CodeOf(r.error()), c.code);
    auto held = caps(owner_);
    // Counting, rather than searching, also rejects a key listed twice.
    EXPECT_EQ(std::count(held.begin(), held.end(), "terminal.use@self"), c.holds ? 1 : 0);
    auto lines = logs.lines();
    const std::string actor = c.who.IsOwner ? kOwnerEmail : "admin@example.com";
    // The actor appears as its own target, even for the refused admin. After "err=" the text is
    // left open, so the wording of the error is not fixed here.
    const std::string want = "admin: " + actor + " caps-set " + actor + (c.code.empty() ? " ok" : " err=");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(want) != std::string::npos; }))
        << ::testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace coordsvc
