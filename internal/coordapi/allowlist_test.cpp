/*
 * Seeds devices, shares and accounts, then checks which virtual addresses an account may open
 * terminals to. Most tests ask the internal HTTP route and compare its JSON; the last calls
 * ReachableVIPsForAccount and addGranteeShared directly. Rows are written through the store and
 * then adjusted by SQL, so each device or share differs from a listed one by the state under test.
 * The large test builds on fixture devices a1, a2, a3 and b1, and its later checks depend on all
 * the rows seeded before them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/coordapi/admin_fixture_test.h"
#include "internal/sharecaps/sharecaps.h"
#include "internal/store/store.h"

namespace coordapi {
namespace {

// A failed ASSERT inside a void helper leaves only that helper, so the test runs on and may report
// follow-up failures. allow returns a value and therefore can use only EXPECT.
class Allowlist : public testing::AdminListener {
 protected:
  // Hostname and key derive from the id, so distinct ids give distinct keys. order is added as
  // seconds to the creation time: 10 gives 1'710'000'010.
  void device(const std::string& id, const std::string& account, const std::string& vip, int order) {
    protocol::Device d;
    d.ID = id;
    d.AccountID = account;
    d.Hostname = id;
    d.PublicKey = "pk-" + id;
    d.VirtualIP = vip;
    d.CreatedAt = base::Time::Unix(1'710'000'000 + order);
    ASSERT_TRUE(st_->CreateDevice(ctx_, d).has_value()) << id;
  }
  // An empty device makes the share cover the owner's whole account.
  void share(const std::string& id, const std::string& owner, const std::string& grantee, const std::string& device,
             std::vector<std::string> caps, const std::string& status = "accepted") {
    store::CrossAccountShareRow s;
    s.ID = id;
    s.OwnerAccountID = owner;
    s.GranteeAccountID = grantee;
    s.OwnerDeviceID = device;
    s.Status = status;
    s.CreatedAt = s.UpdatedAt = base::Time::Unix(1'710'000'000);
    s.Caps = std::move(caps);
    auto r = st_->CreateShare(ctx_, s);
    ASSERT_TRUE(r.has_value()) << id << ": " << r.error().Text();
  }
  void sql(const std::string& s) { store::testing::Script(*st_, s); }

  // The account goes into the query string unescaped, so it must hold no characters special to a
  // URL.
  nlohmann::json allow(const std::string& account) {
    auto r = askAdmin("GET", "/internal/terminal-allowlist?account=" + account);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_TRUE(r.body.ends_with("}\n")) << r.body;
    return json(r);
  }
  // A null list becomes an empty vector. Duplicates are kept, so comparing with an exact list also
  // proves that each address appears once.
  static std::vector<std::string> sorted(const nlohmann::json& list) {
    std::vector<std::string> out;
    if (list.is_array()) {
      for (const auto& v : list) out.push_back(v.get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Allowlist, UnknownOrMissingAccountIsAPlainNotFound) {
  for (const std::string path : {"/internal/terminal-allowlist", "/internal/terminal-allowlist?account=",
                                 "/internal/terminal-allowlist?account=acct_nobody"}) {
    auto r = askAdmin("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST_F(Allowlist, OwnerReachesEverythingAndAnEmptyAccountNothing) {
  sql("UPDATE accounts SET role = 'owner' WHERE id = '" + acctB_ + "'");
  auto owner = askAdmin("GET", "/internal/terminal-allowlist?account=" + acctB_);
  // Account B has a device, yet both lists are null: a reader must look at the owner flag before
  // taking null lists to mean no access.
  EXPECT_EQ(owner.body, "{\"owner\":true,\"v4\":null,\"v6\":null}\n");
  auto empty = askAdmin("GET", "/internal/terminal-allowlist?account=" + acctEmpty_);
  EXPECT_EQ(empty.body, "{\"owner\":false,\"v4\":null,\"v6\":null}\n");
}

TEST_F(Allowlist, OwnAndSharedUsableDevicesOnce) {
  // Must equal the address given to a4 below, since that match is what drops a4's IPv4.
  srv_->ServerVIP = "10.168.0.99";
  // Account A: a1 usable with IPv6, a2 suspended, a3 detached, a4 the
  // coordinator's own box.
  sql("UPDATE devices SET virtual_ipv6 = 'fd00::1' WHERE id = 'a1'");
  ASSERT_TRUE(st_->SetDeviceSuspended(ctx_, "a2", true, "admin@example.com").has_value());
  sql("UPDATE devices SET detached_at = '2026-01-01T00:00:00Z' WHERE id = 'a3'");
  device("a4", acctA_, "10.168.0.99", 10);
  sql("UPDATE devices SET virtual_ipv6 = 'fd00::99' WHERE id = 'a4'");

  // B shares b1 (no IPv6) twice: for terminals, and account-wide for exit use.
  share("sh-b1", acctB_, acctA_, "b1", {std::string(sharecaps::CapTerminal)});
  share("sh-b-all", acctB_, acctA_, "", {std::string(sharecaps::CapExitNode)});
  // C shares its whole account for terminals: c1 usable, c2 suspended, c3
  // revoked (also shared on its own, which is skipped without error), c4
  // detached.
  auto acctC = st_->CreateAccount(ctx_, "carol@example.com", "x", false);
  ASSERT_TRUE(acctC.has_value());
  device("c1", *acctC, "10.168.1.1", 11);
  device("c2", *acctC, "10.168.1.2", 12);
  device("c3", *acctC, "10.168.1.3", 13);
  device("c4", *acctC, "10.168.1.4", 14);
  ASSERT_TRUE(st_->SetDeviceSuspended(ctx_, "c2", true, "admin@example.com").has_value());
  sql("UPDATE devices SET detached_at = '2026-01-01T00:00:00Z' WHERE id = 'c4'");
  share("sh-c-all", *acctC, acctA_, "", {std::string(sharecaps::CapTerminal), std::string(sharecaps::CapExitNode)});
  // Written before c3 is revoked, so the lookup meets an accepted share whose device is already
  // unusable.
  share("sh-c3", *acctC, acctA_, "c3", {std::string(sharecaps::CapTerminal)});
  sql("UPDATE devices SET revoked_at = '2026-01-02T00:00:00Z' WHERE id = 'c3'");
  // D shares everything but terminals; E's terminal share is still pending.
  auto acctD = st_->CreateAccount(ctx_, "dave@example.com", "x", false);
  auto acctE = st_->CreateAccount(ctx_, "erin@example.com", "x", false);
  ASSERT_TRUE(acctD && acctE);
  device("d1", *acctD, "10.168.2.1", 15);
  device("e1", *acctE, "10.168.3.1", 16);
  // d1 and e1 each miss one condition: d1's share is accepted but lacks the terminal capability,
  // e1's has it but is not accepted.
  share("sh-d-all", *acctD, acctA_, "", {std::string(sharecaps::CapExitNode), std::string(sharecaps::CapSubnetRoutes)});
  share("sh-e1", *acctE, acctA_, "e1", {std::string(sharecaps::CapTerminal)}, "pending");
  // A's own a1 also reaches it through a share naming it.
  share("sh-self", acctA_, acctA_, "a1", {std::string(sharecaps::CapTerminal)});

  auto a = allow(acctA_);
  EXPECT_EQ(a["owner"], false);
  // These are a1 (own, and named again by sh-self), b1 through sh-b1, and c1 through sh-c-all.
  EXPECT_EQ(sorted(a["v4"]), (std::vector<std::string>{"10.168.0.1", "10.168.0.4", "10.168.1.1"}));
  // The coordinator's IPv4 is left out, not its IPv6.
  EXPECT_EQ(sorted(a["v6"]), (std::vector<std::string>{"fd00::1", "fd00::99"}));
  // Own devices come first.
  ASSERT_TRUE(a["v4"].is_array() && !a["v4"].empty());
  EXPECT_EQ(a["v4"][0], "10.168.0.1");

  // B sees only its own b1; no IPv6 list.
  auto b = allow(acctB_);
  // Granting shares to A gives B nothing in return.
  EXPECT_EQ(b["v4"], nlohmann::json::array({"10.168.0.4"}));
  EXPECT_TRUE(b["v6"].is_null());

  // Without "share.terminal" an account-wide share lists nothing.
  sql("UPDATE cross_account_shares SET caps = '[\"share.exit_node\"]' WHERE id = 'sh-c-all'");
  EXPECT_EQ(sorted(allow(acctA_)["v4"]), (std::vector<std::string>{"10.168.0.1", "10.168.0.4"}));
}

TEST_F(Allowlist, UnknownAccountIsAnErrorAndSharesReachTheCallback) {
  auto r = ReachableVIPsForAccount(ctx_, *st_, "acct_nobody", "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), store::ErrNotFound)) << r.error().Text();

  std::vector<std::string> seen;
  share("sh-b1", acctB_, acctA_, "b1", {std::string(sharecaps::CapTerminal)});
  // A's own devices are not passed to the callback, only those shared with it.
  ASSERT_TRUE(addGranteeShared(ctx_, *st_, acctA_, [&](const protocol::Device& d) { seen.push_back(d.ID); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"b1"}));
}

}  // namespace
}  // namespace coordapi
