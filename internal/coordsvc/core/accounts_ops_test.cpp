/*
 * Drives account creation, deletion and password reset through svc_->Accounts, then reads the
 * outcome back from the store st_. Most tests walk a table: a row sets fixture state such as the
 * stored pool, writable_ or the errors in lookups_, calls the service, and compares the error code
 * and text. gtest builds a new fixture for each test, but the rows inside one test share it, so
 * accounts and settings left by one row are still there for the next. For deletion the tests also
 * look outside the store, at relays stopped, hooks called and log lines written.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/coordsvc/core/accounts_fixture_test.h"
#include "internal/crypto/password.h"

namespace coordsvc {
namespace {

using testing::AccountsFixture;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class AccountsOps : public AccountsFixture {};

// Takes its argument by value, so the caller's list keeps its order. The expected capabilities
// come in template order, while the comparison below needs them in string order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// One bcrypt hash per successful case.
TEST_F(AccountsOps, CreateGivesRoleAndTemplate) {
  struct Case {
    std::string name;
    bool owner;
    bool admin;
    std::optional<std::string> pool;  // stored raw pool
    std::string wantRole;
    std::vector<std::string> wantCaps;
    std::string wantMsg;  // a refusal
  };
  int n = 0;
  // The two "{broken" rows differ only in the role asked for: the administrator template does not
  // depend on the pool, so creation goes through, while a member's capabilities come from the pool
  // and creation must stop. A non-owner who asks for an administrator is not refused but gets a
  // member.
  for (const auto& c : std::vector<Case>{
           {"owner asks admin", true, true, std::nullopt, "admin", rbac::AdminTemplateCaps(), ""},
           {"non-owner asking admin gets a member", false, true, std::nullopt, "member", rbac::MemberCaps(), ""},
           {"empty pool gives no capabilities", true, false, "[]", "member", {}, ""},
           {"admin while the pool is unreadable", true, true, "{broken", "admin", rbac::AdminTemplateCaps(), ""},
           {"member while the pool is unreadable", true, false, "{broken", "", {}, "成员权限池读取失败,已中止创建"},
       }) {
    SCOPED_TRACE(c.name);
    // No value means the setting is absent, which is a different case from "[]": absent yields
    // MemberCaps, an empty list yields no capabilities. Either branch overwrites what the previous
    // row left behind.
    if (c.pool) {
      setPool(*c.pool);
    } else {
      ASSERT_TRUE(st_->DeleteSetting(bg_, "member_capability_pool").has_value());
    }
    const std::string email = "  New." + std::to_string(++n) + "@X.org ";
    auto who = c.owner ? ownerSubject() : adminSubject();
    auto before = st_->CountAccounts(bg_);
    auto r = svc_->Accounts.Create(bg_, who, {.Email = email, .Password = "twelve-bytes", .Admin = c.admin});
    if (!c.wantMsg.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(CodeOf(r.error()), "internal");
      EXPECT_EQ(msg(r.error()), c.wantMsg);
      EXPECT_EQ(*st_->CountAccounts(bg_), *before);  // nothing written
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Role, c.wantRole);
    EXPECT_EQ(r->Email, protocol::NormalizeEmail(email));
    EXPECT_TRUE(r->ID.starts_with("acct_"));
    // Reads the role from the store as well, since the returned record alone would not prove what
    // was written.
    EXPECT_EQ(*st_->GetAccountRole(bg_, r->ID), c.wantRole);
    EXPECT_EQ(caps(r->ID), sorted(c.wantCaps));
    auto acct = st_->GetAccountByID(bg_, r->ID);
    ASSERT_TRUE(acct.has_value());
    EXPECT_TRUE((*acct)->MustChangePassword);
    EXPECT_TRUE(crypto::VerifyPassword((*acct)->PasswordHash, "twelve-bytes"));
  }
  EXPECT_TRUE(bumper_->keys.empty());  // the row wakes nobody
}

// Rows that must be turned down before an account is written. The passwords sit just outside the
// limits: 11 bytes against a minimum of 12, and 73 bytes against the 72 that bcrypt accepts. The
// last row expects "forbidden" although the address is also taken, so the rule on the admin e-mail
// has to win over the duplicate check.
TEST_F(AccountsOps, CreateRefusals) {
  struct Case {
    std::string name;
    std::string email;
    std::string password;
    bool writable;
    std::string code;
    std::string msg;
  };
  for (const auto& c : std::vector<Case>{
           {"standby", "a@x", "twelve-bytes", false, "standby_read_only", "standby is read-only"},
           {"11 bytes", "a@x", "eleven-byte", true, "bad_request", "password too short (>= 12)"},
           {"over 72 bytes", "a@x", std::string(73, 'p'), true, "internal", "hash failed"},
           {"same e-mail in other case and spaces", "  MEMBER@Example.com ", "twelve-bytes", true, "duplicate",
            "email already exists"},
           {"the admin e-mail while its account exists", " OWNER@example.com", "twelve-bytes", true, "forbidden",
            "不能创建 owner 账号:该邮箱只能由 owner 本人注册"},
       }) {
    SCOPED_TRACE(c.name);
    // Set on each pass, so the standby row does not make the later rows read-only too.
    writable_ = c.writable;
    auto r = svc_->Accounts.Create(bg_, ownerSubject(), {.Email = c.email, .Password = c.password, .Admin = false});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodeOf(r.error()), c.code);
    EXPECT_EQ(msg(r.error()), c.msg);
  }
  // The three accounts the fixture starts with; a higher count means a refused row was written
  // after all.
  EXPECT_EQ(*st_->CountAccounts(bg_), 3);
}

// While no account holds the admin e-mail, an account manager may not
// make it (it would sign in as the console owner with a password of the
// manager's choosing); nothing is written, and no bcrypt runs.
TEST_F(AccountsOps, CreateNeverMakesTheOwnersAccount) {
  // Goes straight to the store because the service refuses to delete this account, as
  // DeleteRefusals shows.
  ASSERT_TRUE(st_->DeleteAccount(bg_, owner_).has_value());
  rbac::Subject manager = adminSubject();
  // With the management capability in hand, the manager is turned down for the e-mail itself and
  // not for a missing right.
  manager.Caps = rbac::NewCapSetFromMap({{"account.manage@global", true}});
  auto r = svc_->Accounts.Create(bg_, manager, {.Email = "  Owner@Example.com ", .Password = "twelve-bytes"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeOf(r.error()), "forbidden");
  EXPECT_EQ(msg(r.error()), "不能创建 owner 账号:该邮箱只能由 owner 本人注册");
  auto found = st_->GetAccountByEmail(bg_, kOwnerEmail);
  EXPECT_TRUE(!found.has_value() && base::Is(found.error(), store::ErrNotFound));
  // Three fixture accounts less the owner's, deleted above.
  EXPECT_EQ(*st_->CountAccounts(bg_), 2);
}

// Refusals must come before any side effect, so the end of the test checks both the account count
// and that no relay was stopped.
TEST_F(AccountsOps, DeleteRefusals) {
  const std::string withDevice = account("dev@example.com", "member");
  // One device that is not revoked; it is the "1" in the message expected by the last row.
  device("dev-1", "100.64.0.2", withDevice);
  const std::string otherAdmin = account("admin2@example.com", "admin");
  struct Case {
    std::string name;
    rbac::Subject who;
    std::string target;
    bool writable;
    std::string code;
    std::string msg;
  };
  for (const auto& c : std::vector<Case>{
           {"standby", ownerSubject(), member_, false, "standby_read_only", "standby is read-only"},
           {"unknown", ownerSubject(), "acct_nope", true, "not_found", "not found"},
           {"the console owner's account", ownerSubject(), owner_, true, "bad_request", "不能删除管理员账号"},
           {"oneself", adminSubject(), admin_, true, "bad_request", "不能删除自己的账号"},
           {"an admin by a non-owner", adminSubject(), otherAdmin, true, "forbidden", "只有 owner 可删除管理员账号"},
           {"live devices", ownerSubject(), withDevice, true, "bad_request", "该账号下还有 1 台设备,请先删除设备"},
       }) {
    SCOPED_TRACE(c.name);
    writable_ = c.writable;
    auto r = svc_->Accounts.Delete(bg_, c.who, c.target);
    // Delete returns a struct with an optional Err, not a Result, so a refusal shows as Err being
    // set.
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(code(r.Err), c.code);
    EXPECT_EQ(msg(r.Err), c.msg);
  }
  // Three fixture accounts plus the two made at the top of this test.
  EXPECT_EQ(*st_->CountAccounts(bg_), 5);
  EXPECT_TRUE(lookups_.stopped.empty());
}

TEST_F(AccountsOps, DeleteStopsHostedRelaysAndAuditsGrants) {
  const std::string gone = account("gone@example.com", "member");
  device("dev-r", "100.64.0.3", gone);
  // Revoked first, because a live device would make Delete refuse. The relay bound to the revoked
  // device must still be found and stopped.
  ASSERT_TRUE(st_->RevokeDevice(bg_, "dev-r", "").has_value());
  // Two hosts under different accounts: only relay-r belongs to the account being deleted, so
  // stopping relay-o as well would show that the device filter is not applied.
  lookups_.hosts = {{"dev-r", "relay-r"}, {"dev-other", "relay-o"}};
  lookups_.hostAccounts = {{"dev-r", gone}, {"dev-other", member_}};
  lookups_.grants = {{.ShareID = "sh1", .DeviceID = "dev-x", .ShellUser = "root"}};
  // Must exist before Delete runs, or the audit line is written uncaptured.
  testing::LogCapture logs;

  auto r = svc_->Accounts.Delete(bg_, adminSubject(), gone);
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_EQ(r.Account.Email, "gone@example.com");
  // One entry per stop call, each a list of relay ids: a single call with a single relay is
  // expected.
  ASSERT_EQ(lookups_.stopped.size(), 1u);
  EXPECT_EQ(lookups_.stopped[0], std::vector<std::string>{"relay-r"});
  auto acct = st_->GetAccountByID(bg_, gone);
  // Either a failed lookup or an empty result counts as gone.
  EXPECT_FALSE(acct.has_value() && *acct);
  auto lines = logs.lines();
  // Searches for a substring because the logger puts its own text before the line. The target
  // joins share, device, shell user and reason with colons, here sh1:dev-x:root:account_deleted.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("admin: system devterm.share_clear sh1:dev-x:root:account_deleted ok") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  EXPECT_EQ(hooks_.calls, std::vector<std::string>{"accounts " + gone});
}

// The two failures fall on opposite sides of the commit. Relays are stopped first, so a failure
// there leaves the account in place; grants that cannot be read are reported after the account is
// already gone.
TEST_F(AccountsOps, DeleteFollowUpFailures) {
  struct Case {
    std::string name;
    bool stopFails;
    bool grantsFail;
    bool deleted;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{
           {"a relay that cannot stop keeps the account", true, false, false, "internal"},
           {"unreadable grants are a side effect", false, true, true, ""},
       }) {
    SCOPED_TRACE(c.name);
    const std::string target = account(c.name.substr(0, 5) + "@example.com", "member");
    // Both errors are assigned on each pass, so the relay failure of the first row is cleared
    // before the second.
    lookups_.stopErr = c.stopFails ? std::optional(base::Error("relay busy")) : std::nullopt;
    lookups_.grantsErr = c.grantsFail ? std::optional(base::Error("grants unreadable")) : std::nullopt;
    auto r = svc_->Accounts.Delete(bg_, ownerSubject(), target);
    // Err is set in both rows, even where the deletion succeeded. Callers have to ask IsSideEffect
    // before they treat Err as "not deleted".
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(code(r.Err), c.code);
    if (c.stopFails) {
      EXPECT_EQ(msg(r.Err),
                "停托管中转失败,未删账号;持续失败时可在「高级」先删该托管中转(默认中转走「替换默认中转」)");
    } else {
      EXPECT_TRUE(IsSideEffect(*r.Err));
      EXPECT_NE(r.Err->Text().find("account-delete: side effects after commit: grants unreadable"), std::string::npos)
          << r.Err->Text();
    }
    auto acct = st_->GetAccountByID(bg_, target);
    EXPECT_EQ(!(acct.has_value() && *acct), c.deleted);
  }
}

// Refusals first, then the one permitted reset. An empty code marks the row that must succeed.
TEST_F(AccountsOps, ResetPassword) {
  const std::string otherAdmin = account("admin2@example.com", "admin");
  struct Case {
    std::string name;
    rbac::Subject who;
    std::string target;
    std::string password;
    std::string code;
    std::string msg;
  };
  for (const auto& c : std::vector<Case>{
           {"unknown", ownerSubject(), "acct_nope", "twelve-bytes", "not_found", "not found"},
           {"the console owner's account", adminSubject(), owner_, "twelve-bytes", "bad_request",
            "管理员账号请用「我的账户」改密"},
           {"oneself", adminSubject(), admin_, "twelve-bytes", "bad_request", "请用「我的账户」改自己的密码"},
           {"an admin by a non-owner", adminSubject(), otherAdmin, "twelve-bytes", "forbidden",
            "只有 owner 可重置管理员密码"},
           {"11 bytes changes nothing", ownerSubject(), member_, "eleven-byte", "bad_request",
            "password too short (>= 12)"},
           {"the owner resets an admin", ownerSubject(), otherAdmin, "new-password-1", "", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto r = svc_->Accounts.ResetPassword(bg_, c.who, c.target, c.password);
    if (c.code.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      auto acct = st_->GetAccountByID(bg_, c.target);
      ASSERT_TRUE(acct.has_value());
      // A reset, like a creation, leaves the account obliged to choose a new password.
      EXPECT_TRUE((*acct)->MustChangePassword);
      EXPECT_TRUE(crypto::VerifyPassword((*acct)->PasswordHash, c.password));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodeOf(r.error()), c.code);
    EXPECT_EQ(msg(r.error()), c.msg);
  }
  auto member = st_->GetAccountByID(bg_, member_);
  // "x" is the hash the fixture stored for this member. Finding it unchanged, with the flag still
  // off, proves that the 11-byte row wrote nothing.
  EXPECT_EQ((*member)->PasswordHash, "x");
  EXPECT_FALSE((*member)->MustChangePassword);
}

}  // namespace
}  // namespace coordsvc
