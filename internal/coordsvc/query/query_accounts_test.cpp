// The account page's views.
#include <gtest/gtest.h>

#include "internal/coordsvc/query/query_accounts.h"
#include "internal/coordsvc/query/query_fixture_test.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using testing::expectErr;
using testing::QueryTest;

// Runs the account page's queries against the fixture's store, where alice has three devices, bob
// one and a third account none. Each test adds its own rows through st_, calls the query through
// q() and compares the result. Tables are broken only after the checks that need them, because
// later reads of a broken table fail. The error's step name then shows which read a call had
// reached.
class AccountViews : public QueryTest {
 protected:
  void key(const std::string& id, const std::string& account, int age) {
    protocol::AuthKey k;
    k.KeyID = id;
    k.AccountID = account;
    // age counts hours back from now_, so a larger number is an older key: 3 is older than 1.
    k.CreatedAt = now_.Add(-std::chrono::hours(age));
    k.ExpiresAt = now_.Add(24h);
    ASSERT_TRUE(st_->CreateAuthKey(ctx_, k, "hash").has_value());
  }
  static std::vector<std::string> keyIDs(const AuthKeysView& v) {
    std::vector<std::string> out;
    for (const auto& k : v.Keys) out.push_back(k.KeyID);
    return out;
  }
};

// Only authkey.view@all widens the list; the create and revoke rights leave it at the caller's own
// keys. The keys are written oldest first, so the expected newest-first order cannot come from
// insertion order.
TEST_F(AccountViews, AuthKeysByTheViewRight) {
  key("ka-old", acctA_, 3);
  key("kb", acctB_, 2);
  key("ka-new", acctA_, 1);
  struct Case {
    std::string name;
    rbac::Subject who;
    bool viewAll;
    std::vector<std::string> keys;
  };
  // The owner subject lists no capability at all, so its case shows that IsOwner alone is enough
  // for the view right.
  const std::vector<Case> cases = {
      {"create right alone", member(acctA_, {"authkey.create@all"}), false, {"ka-new", "ka-old"}},
      {"revoke right alone", member(acctA_, {"authkey.revoke@all"}), false, {"ka-new", "ka-old"}},
      {"view right", member(acctA_, {"authkey.view@all"}), true, {"ka-new", "kb", "ka-old"}},
      {"owner", rbac::Subject{.AccountID = acctA_, .IsOwner = true}, true, {"ka-new", "kb", "ka-old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = q().AccountMgmtAuthKeys(ctx_, c.who, acctA_);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(v->Value.ViewAll, c.viewAll);
    EXPECT_EQ(keyIDs(v->Value), c.keys);
    if (c.viewAll) {
      // Three, although only two accounts have keys: the map is built from all accounts, so
      // acctEmpty_ is in it too.
      EXPECT_EQ(v->Value.AccountEmail.size(), 3u);
      EXPECT_EQ(v->Value.Accounts, (std::vector<AccountRef>{{acctA_, "alice@example.com"},
                                                            {acctB_, "bob@example.com"},
                                                            {acctEmpty_, "nobody@example.com"}}));
    } else {
      EXPECT_TRUE(v->Value.AccountEmail.empty());
      EXPECT_TRUE(v->Value.Accounts.empty());
    }
  }
  // Both branches read this one table, so the step name in the error is what tells the narrow read
  // from the wide one.
  breakTable("auth_keys");
  auto own = q().AccountMgmtAuthKeys(ctx_, member(acctA_), acctA_);
  ASSERT_FALSE(own.has_value());
  expectErr(own.error(), "internal", "list auth keys by account");
  auto all = q().AccountMgmtAuthKeys(ctx_, member(acctA_, {"authkey.view@all"}), acctA_);
  ASSERT_FALSE(all.has_value());
  expectErr(all.error(), "internal", "list all auth keys");
}

// Covers the three roles in one list: a default member, a stored admin and the owner known by
// e-mail. The owner account is created last, which puts it at the back of the oldest-first list.
TEST_F(AccountViews, MemberRowsAndTheOwnerRow) {
  auto owner = st_->CreateAccount(ctx_, "owner@example.com", "x", false);
  ASSERT_TRUE(owner.has_value());
  ASSERT_TRUE(st_->SetAccountRole(ctx_, acctB_, "admin").has_value());
  // A revoked device must not be counted: alice gets a fourth device here, and her row below still
  // wants 3.
  addDevice("revoked", acctA_, 1);
  ASSERT_TRUE(st_->RevokeDevice(ctx_, "revoked", "admin@example.com").has_value());

  auto accounts = q().AccountMgmtAccounts(ctx_, member(acctA_));
  ASSERT_TRUE(accounts.has_value()) << accounts.error().Text();
  ASSERT_EQ(accounts->size(), 4u);
  EXPECT_EQ(accounts->back().Email, "owner@example.com");  // oldest first

  struct Want {
    std::string role;
    bool ownerRow;
    std::int64_t devices;
  };
  std::map<std::string, Want> want = {{"alice@example.com", {"member", false, 3}},
                                      {"bob@example.com", {"admin", false, 1}},
                                      {"nobody@example.com", {"member", false, 0}},
                                      {"owner@example.com", {"owner", true, 0}}};
  for (const auto& a : *accounts) {
    SCOPED_TRACE(a.Email);
    auto row = q().AccountMgmtUser(ctx_, member(acctA_), a);
    ASSERT_TRUE(row.has_value()) << row.error().Text();
    // operator[] adds an empty entry for an e-mail missing from want, so an unexpected account
    // fails here on the empty role.
    EXPECT_EQ(row->Role, want[a.Email].role);
    EXPECT_EQ(row->IsOwnerRow, want[a.Email].ownerRow);
    EXPECT_EQ(row->DeviceCount, want[a.Email].devices);
  }
  auto alice = q().AccountMgmtUser(ctx_, member(acctA_), accounts->front());
  ASSERT_TRUE(alice.has_value());
  // The whole map is compared, so an extra capability fails as well as a missing one.
  EXPECT_EQ(alice->GrantedCaps, (std::map<std::string, bool>{{"device.delete@self", true},
                                                              {"device.exit_node@self", true},
                                                              {"device.longlived@self", true}}));

  // Without the owner test every role is the stored one; the owner row is
  // not even read for its role, so a missing account fails only others.
  rebuild([](Deps& d) { d.IsOwnerEmail = nullptr; });
  // The same account was the owner row above. Its stored data has not changed, only the test for
  // the owner's e-mail has gone.
  auto plain = q().AccountMgmtUser(ctx_, member(acctA_), accounts->back());
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->IsOwnerRow);
  EXPECT_NE(plain->Role, "owner");
  // No such account is stored. The error names the role read, which is the last one, so counting
  // devices and listing capabilities did not fail for an unknown ID.
  auto gone = q().AccountMgmtUser(ctx_, member(acctA_), protocol::Account{.ID = "gone", .Email = "g@example.com"});
  ASSERT_FALSE(gone.has_value());
  expectErr(gone.error(), "internal", "get account role");
}

TEST_F(AccountViews, SelfBlock) {
  addDevice("revoked", acctA_, 1);
  ASSERT_TRUE(st_->RevokeDevice(ctx_, "revoked", "admin@example.com").has_value());
  auto v = q().AccountMgmtSelf(ctx_, member(acctA_), acctA_);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->Value.DeviceCount, 3);
  EXPECT_FALSE(v->Value.CreatedAt.IsZero());

  // An unknown ID gives not_found, while the broken accounts table further down gives internal for
  // an ID that exists.
  auto missing = q().AccountMgmtSelf(ctx_, member(acctA_), "nope");
  ASSERT_FALSE(missing.has_value());
  expectErr(missing.error(), "not_found", "coordsvc: account not found");

  // Broken before accounts, while the device count still works, so AccountMgmtUser gets as far as
  // its second read.
  breakTable("account_capabilities");
  auto caps = q().AccountMgmtUser(ctx_, member(acctA_), protocol::Account{.ID = acctA_});
  ASSERT_FALSE(caps.has_value());
  expectErr(caps.error(), "internal", "list capabilities");

  breakTable("accounts");
  auto broken = q().AccountMgmtSelf(ctx_, member(acctA_), acctA_);
  ASSERT_FALSE(broken.has_value());
  expectErr(broken.error(), "internal", "get account");
  auto list = q().AccountMgmtAccounts(ctx_, member(acctA_));
  ASSERT_FALSE(list.has_value());
  expectErr(list.error(), "internal", "list accounts");
}

}  // namespace
}  // namespace coordsvc
