/*
 * Exercises the gateway service operations against a real SQLite database, using the store's own
 * calls for services and members and plain SQL for accounts, devices and shares. The fixture gives
 * each test a fresh migrated copy with three accounts and three devices, so tests share no rows.
 * The cases cover the uniqueness and guard errors, the member list and its authorization, and the
 * two listings that join devices. Where a write must be refused, the tests often read the row back
 * to show that nothing changed. A last test, outside the fixture, runs the readers on a database
 * migrated only to a point before the gateway tables.
 */
#include "internal/store/gateway_services.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "internal/base/testcontext.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::OpenMigratedCopy;
using testing::Script;
using testing::Sql;
using testing::TempDir;
using Strings = std::vector<std::string>;

using base::testing::bg;
// Carries half a second on purpose: the round trip through the text column must keep the fraction,
// and a whole second would not show a loss.
const base::Time servicesT0 = base::Time::Unix(1'780'000'000, 500'000'000);

// Accounts pub, own, mem; devices of pub (p1), own (o1, o2); rows written
// as plain SQL.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = OpenMigratedCopy(dir_);
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so st() is not
    // reached with a null pointer.
    ASSERT_NE(s_, nullptr);
    for (const char* a : {"pub", "own", "mem"}) {
      Script(st(), fmt::format("INSERT INTO accounts (id, email, password_hash, created_at) "
                               "VALUES ('{0}', '{0}@example.com', 'h', '2026-01-01T00:00:00Z')",
                               a));
    }
    device("p1", "pub", "10.0.0.1");
    device("o1", "own", "10.0.0.2");
    device("o2", "own", "10.0.0.3");
  }
  // Hostname and public key are derived from the id, so devices with different ids differ in both.
  // The virtual IP is given by the caller because the resolved listings return it.
  void device(const std::string& id, const std::string& account, const std::string& vip) {
    Script(st(), fmt::format("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
                             "VALUES ('{0}', '{1}', 'h-{0}', 'linux', 'k-{0}', '{2}', '2026-01-01T00:00:00Z')",
                             id, account, vip));
  }
  sqliteStore& st() { return *s_; }

  // Defaults to an enabled "members" service on port 8080 with both times equal, so a test spells
  // out just the fields it is about.
  GatewayService svc(const std::string& id, const std::string& account, const std::string& sub,
                     const std::string& device, const std::string& auth = "members", bool enabled = true) {
    return GatewayService{.ID = id,
                          .AccountID = account,
                          .Subdomain = sub,
                          .DeviceID = device,
                          .Port = 8080,
                          .Scheme = "http",
                          .AuthMode = auth,
                          .Enabled = enabled,
                          .CreatedAt = servicesT0,
                          .UpdatedAt = servicesT0};
  }
  // ASSERT_TRUE inside a helper returns from the helper, not from the test; a failed creation is
  // recorded and the test runs on.
  void mustCreate(const GatewayService& g) {
    auto r = st().CreateGatewayService(bg, g);
    ASSERT_TRUE(r.has_value()) << g.ID << ": " << r.error().Text();
  }
  // Each share goes from own to pub. An empty device becomes an unquoted NULL, meaning a share of
  // the whole account, while "o1" becomes a quoted id. The texts are pasted into the SQL, so caps
  // must not contain a single quote.
  void share(const std::string& id, const std::string& device, const std::string& status, const std::string& caps) {
    Script(st(), fmt::format("INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, "
                             "owner_device_id, status, created_at, updated_at, caps) VALUES "
                             "('{0}', 'own', 'pub', {1}, '{2}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '{3}')",
                             id, device.empty() ? "NULL" : "'" + device + "'", status, caps));
  }
  // Keeps the order of the listing, so comparing the result also checks the sorting by subdomain.
  // A failing statement is recorded here and gives an empty list, so a test expecting no services
  // still fails.
  Strings resolvedIDs() {
    auto r = st().ListResolvedGatewayServices(bg);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    Strings out;
    if (r) {
      for (const auto& x : *r) out.push_back(x.Service.ID);
    }
    return out;
  }

  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the fixture lets go of the database before its directory.
  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;
};

TEST_F(GatewayTest, CreateReadAndUniqueSubdomains) {
  auto g = svc("g1", "pub", "app", "p1");
  g.Port = 443;
  g.Scheme = "https_insecure";
  mustCreate(g);
  auto back = st().GetGatewayService(bg, "g1");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->AccountID, "pub");
  EXPECT_EQ(back->Port, 443);
  EXPECT_EQ(back->Scheme, "https_insecure");
  EXPECT_TRUE(back->Enabled);
  EXPECT_EQ(back->CreatedAt, servicesT0);
  // Reads the raw column, since a round trip through the store alone would not show the stored
  // form. The half second is written as .5, without trailing zeros.
  EXPECT_EQ(Sql(st(), "SELECT created_at FROM gateway_services").at(0).Text(0), "2026-05-28T20:26:40.5Z");

  mustCreate(svc("g0", "own", "zed", "o1", "members", false));
  EXPECT_FALSE(st().GetGatewayService(bg, "g0")->Enabled);

  // The first entry reuses the subdomain "app" under a new id, the second the id "g1" under a new
  // subdomain, so each hits a different uniqueness rule.
  for (const auto& dup : {svc("g2", "own", "app", "o1"), svc("g1", "own", "other", "o1")}) {
    auto r = st().CreateGatewayService(bg, dup);
    ASSERT_FALSE(r.has_value()) << dup.ID;
    // Callers have to recognise the conflict by its text; the error does not match the
    // ErrDuplicate sentinel.
    EXPECT_FALSE(base::Is(r.error(), ErrDuplicate));
    std::string text = r.error().Text();
    EXPECT_TRUE(text.starts_with("create gateway service: ")) << text;
    // Lowered before the search, because SQLite spells the word in capitals.
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    EXPECT_NE(text.find("unique"), std::string::npos) << text;
  }
  EXPECT_EQ(Sql(st(), "SELECT COUNT(*) FROM gateway_services").at(0).Int(0), 2);

  auto all = st().ListGatewayServices(bg);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  // By id g0 would come first; "app" before "zed" shows that the subdomain decides.
  EXPECT_EQ(all->at(0).Subdomain, "app");  // by subdomain
  auto mine = st().ListGatewayServicesByAccount(bg, "own");
  ASSERT_TRUE(mine.has_value());
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(mine->at(0).ID, "g0");
  EXPECT_EQ(st().GetGatewayService(bg, "nope").error().Text(), "store: not found");

  // An unreadable time leaves the zero time and the read succeeds.
  Script(st(), "UPDATE gateway_services SET updated_at = 'garbage' WHERE id = 'g1'");
  EXPECT_TRUE(st().GetGatewayService(bg, "g1")->UpdatedAt == base::Time{});
}

TEST_F(GatewayTest, GuardedWrites) {
  mustCreate(svc("g1", "pub", "app", "p1"));
  mustCreate(svc("g2", "pub", "web", "p1"));
  // Differs from servicesT0, so the checks below can tell an updated_at that moved from a
  // created_at that stayed.
  const base::Time t1 = servicesT0.Add(base::Duration(1'000'000'000));

  EXPECT_TRUE(base::Is(st().UpdateGatewayService(bg, "nope", "x", "p1", 1, "http", "members", t1).error(),
                       ErrNotFound));
  // g1 still holds "app" at this point, so moving g2 there must break the uniqueness rule. The
  // message carries the update prefix, not the one used for creation.
  auto taken = st().UpdateGatewayService(bg, "g2", "app", "p1", 1, "http", "members", t1);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().Text().starts_with("update gateway service: ")) << taken.error().Text();
  EXPECT_NE(taken.error().Text().find("UNIQUE"), std::string::npos);

  // Move g1 to another device: the device guards refuse, the service stays.
  ASSERT_TRUE(st().UpdateGatewayService(bg, "g1", "app2", "o1", 9000, "https_insecure", "passthrough", t1).has_value());
  auto moved = st().GetGatewayService(bg, "g1");
  EXPECT_EQ(moved->Subdomain, "app2");
  EXPECT_EQ(moved->DeviceID, "o1");
  EXPECT_EQ(moved->Port, 9000);
  // The new device o1 belongs to own, yet the service stays with pub: an update changes the device
  // without touching the owner.
  EXPECT_EQ(moved->AccountID, "pub");
  EXPECT_EQ(moved->UpdatedAt, t1);
  EXPECT_EQ(moved->CreatedAt, servicesT0);

  struct Case {
    std::string name;
    std::function<base::Result<void>()> op;
    bool notFound;
  };
  // After the update g1 sits on o1 in passthrough mode, so p1 and "members" are the outdated
  // values a slow caller might still hold. Those three writes must report ErrNotFound, while the
  // two unguarded ones accept a missing row.
  for (const auto& c : std::vector<Case>{
           {"disable on the old device", [&] { return st().DisableGatewayServiceIfDevice(bg, "g1", "p1", t1); }, true},
           {"delete on the old device", [&] { return st().DeleteGatewayServiceIfDevice(bg, "g1", "p1"); }, true},
           {"enable under a changed auth mode",
            [&] { return st().SetGatewayServiceEnabledIfAuthMode(bg, "g1", false, "members", t1); }, true},
           {"set enabled of a missing row", [&] { return st().SetGatewayServiceEnabled(bg, "nope", false, t1); },
            false},
           {"delete a missing row", [&] { return st().DeleteGatewayService(bg, "nope"); }, false},
       }) {
    auto r = c.op();
    if (c.notFound) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), "store: not found") << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    }
  }
  // Two of the refused writes would have switched g1 off and one would have deleted it, so an
  // enabled g1 shows that none took effect.
  EXPECT_TRUE(st().GetGatewayService(bg, "g1")->Enabled);

  ASSERT_TRUE(st().SetGatewayServiceEnabledIfAuthMode(bg, "g1", false, "passthrough", t1).has_value());
  EXPECT_FALSE(st().GetGatewayService(bg, "g1")->Enabled);
  // Switches g1 on again first; otherwise the guarded disable below would have nothing visible to
  // change.
  ASSERT_TRUE(st().SetGatewayServiceEnabled(bg, "g1", true, t1).has_value());
  ASSERT_TRUE(st().DisableGatewayServiceIfDevice(bg, "g1", "o1", t1).has_value());
  EXPECT_FALSE(st().GetGatewayService(bg, "g1")->Enabled);

  // Gives g1 a member so that the deletion has something to cascade to; without it the zero count
  // at the end would prove nothing.
  ASSERT_TRUE(st().AddGatewayServiceMember(bg, "g1", "mem").has_value());
  ASSERT_TRUE(st().DeleteGatewayServiceIfDevice(bg, "g1", "o1").has_value());
  EXPECT_TRUE(base::Is(st().GetGatewayService(bg, "g1").error(), ErrNotFound));
  EXPECT_EQ(Sql(st(), "SELECT COUNT(*) FROM gateway_service_members").at(0).Int(0), 0);  // cascade
}

TEST_F(GatewayTest, MembersAndAuthorization) {
  mustCreate(svc("on", "pub", "on", "p1"));
  mustCreate(svc("off", "pub", "off", "p1", "members", false));
  mustCreate(svc("own-svc", "own", "own-svc", "o1"));

  // One call covers both rules: "nobody" names no account and is skipped, and the repeated "mem"
  // gives one row.
  ASSERT_TRUE(st().SetGatewayServiceMembers(bg, "on", {"mem", "nobody", "mem"}).has_value());
  EXPECT_EQ(*st().ListGatewayServiceMembers(bg, "on"), (Strings{"mem"}));
  ASSERT_TRUE(st().AddGatewayServiceMember(bg, "on", "own").has_value());
  ASSERT_TRUE(st().AddGatewayServiceMember(bg, "on", "own").has_value());  // an existing pair stays
  // Makes pub both owner and member of "on", which the listing of authorized services below must
  // still return once.
  ASSERT_TRUE(st().AddGatewayServiceMember(bg, "on", "pub").has_value());  // the owner listed too
  EXPECT_EQ(*st().ListGatewayServiceMembers(bg, "on"), (Strings{"mem", "own", "pub"}));
  ASSERT_TRUE(st().AddGatewayServiceMember(bg, "off", "mem").has_value());
  auto fk = st().AddGatewayServiceMember(bg, "no-such-service", "mem");
  ASSERT_FALSE(fk.has_value());
  EXPECT_TRUE(fk.error().Text().starts_with("add gateway member: ")) << fk.error().Text();
  ASSERT_TRUE(st().RemoveGatewayServiceMember(bg, "on", "own").has_value());
  // The second removal finds no row and must succeed all the same.
  ASSERT_TRUE(st().RemoveGatewayServiceMember(bg, "on", "own").has_value());

  struct Case {
    std::string account, subdomain;
    bool want;
  };
  // own is refused on "on" because its membership was removed just above. "off" is refused to its
  // member and its owner alike because it is disabled, and "ON" shows that the case of the
  // subdomain counts.
  for (const auto& c : std::vector<Case>{
           {"pub", "on", true},   {"mem", "on", true},  {"own", "on", false},
           {"mem", "off", false}, {"pub", "off", false}, {"own", "own-svc", true},
           {"mem", "ON", false},  {"pub", "nope", false},
       }) {
    auto r = st().IsAccountAuthorizedForService(bg, c.account, c.subdomain);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.account << " " << c.subdomain;
  }

  auto authorized = st().ListAuthorizedSubdomainsForAccount(bg, "pub");
  ASSERT_TRUE(authorized.has_value()) << authorized.error().Text();
  ASSERT_EQ(authorized->size(), 1u);  // owner and member of "on": once; "off" is disabled
  EXPECT_EQ(authorized->at(0).ID, "on");
  // mem is listed on "on" and "off", but the disabled one does not count, which leaves one.
  EXPECT_EQ(st().ListAuthorizedSubdomainsForAccount(bg, "mem")->size(), 1u);

  ASSERT_TRUE(st().SetGatewayServiceMembers(bg, "on", {}).has_value());
  EXPECT_TRUE(st().ListGatewayServiceMembers(bg, "on")->empty());
  // A failing replacement leaves the members as they were.
  ASSERT_TRUE(st().SetGatewayServiceMembers(bg, "on", {"mem"}).has_value());
  // Fails for "own" alone, so with {"pub", "own"} the clearing and the first insert succeed before
  // the second insert aborts. Finding just mem afterwards shows that both earlier steps were
  // rolled back.
  Script(st(), "CREATE TRIGGER refuse_own BEFORE INSERT ON gateway_service_members WHEN NEW.account_id = 'own' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = st().SetGatewayServiceMembers(bg, "on", {"pub", "own"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("set gateway members: insert: ")) << failed.error().Text();
  EXPECT_EQ(*st().ListGatewayServiceMembers(bg, "on"), (Strings{"mem"}));
}

TEST_F(GatewayTest, ResolvedOwnDevices) {
  device("gone", "pub", "10.0.0.9");
  device("rev", "pub", "10.0.0.10");
  device("det", "pub", "10.0.0.11");
  Script(st(), "UPDATE devices SET revoked_at = '2026-02-01T00:00:00Z' WHERE id = 'rev';"
               "UPDATE devices SET detached_at = '2026-02-01T00:00:00Z' WHERE id = 'det';");
  // Disabled and passthrough at once: on the account's own device neither keeps a service out of
  // the resolved list.
  mustCreate(svc("a-live", "pub", "a", "p1", "passthrough", false));
  mustCreate(svc("b-rev", "pub", "b", "rev"));
  mustCreate(svc("c-det", "pub", "c", "det"));
  mustCreate(svc("d-gone", "pub", "d", "gone"));
  // Deleted after d-gone was created on it, which leaves a service pointing at no device. The
  // inner join then drops it from the resolved list.
  Script(st(), "DELETE FROM devices WHERE id = 'gone'");  // its services stay

  auto r = st().ListResolvedGatewayServices(bg);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0).Service.ID, "a-live");
  EXPECT_EQ(r->at(0).VIP, "10.0.0.1");
  EXPECT_FALSE(r->at(0).Service.Enabled);  // enabled does not matter here
  // The plain listing does not look at devices, so all four services are still there.
  EXPECT_EQ(st().ListGatewayServices(bg)->size(), 4u);
}

// A service on another account's device is routed only through an
// accepted share from that account that grants gateway publishing in a
// well-formed list, and never for a passthrough service.
TEST_F(GatewayTest, ResolvedThroughShares) {
  struct Case {
    std::string name, shareDevice, status, caps, authMode;
    bool routed;
  };
  // A member that is not text, or is blank after trimming, voids the share although the capability
  // stands beside it. The blank case is a space, a tab, U+3000 and U+00A0, which trims to nothing
  // with the set from spaceChars. The padded copy fails for another reason: trimming serves the
  // blank test alone, and the capability itself is compared exactly. Objects, bare strings and
  // malformed text are read as an empty list and so grant nothing.
  const std::vector<Case> cases = {
      {"device share", "o1", "accepted", R"(["share.gateway_publish"])", "members", true},
      {"whole-account share", "", "accepted", R"(["share.gateway_publish"])", "members", true},
      {"among others", "o1", "accepted", R"(["share.exit_node","share.gateway_publish","x.future"])", "members",
       true},
      {"empty string member", "o1", "accepted", R"(["share.gateway_publish",""])", "members", false},
      {"blank member", "o1", "accepted", "[\"share.gateway_publish\",\" \\t\\u3000\\u00a0\"]", "members", false},
      {"number member", "o1", "accepted", R"(["share.gateway_publish",5])", "members", false},
      {"null member", "o1", "accepted", R"(["share.gateway_publish",null])", "members", false},
      {"object", "o1", "accepted", R"({"share.gateway_publish":1})", "members", false},
      {"bare string", "o1", "accepted", R"("share.gateway_publish")", "members", false},
      {"not json", "o1", "accepted", "share.gateway_publish", "members", false},
      {"padded copy of the capability", "o1", "accepted", R"([" share.gateway_publish"])", "members", false},
      {"other capability", "o1", "accepted", R"(["share.terminal"])", "members", false},
      {"passthrough", "o1", "accepted", R"(["share.gateway_publish"])", "passthrough", false},
      {"pending", "o1", "pending", R"(["share.gateway_publish"])", "members", false},
      {"revoked", "o1", "revoked", R"(["share.gateway_publish"])", "members", false},
      {"share of another device", "o2", "accepted", R"(["share.gateway_publish"])", "members", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case reuses the ids "s", "on-o1" and "mine", so the rows of the previous one must go
    // first.
    Script(st(), "DELETE FROM cross_account_shares; DELETE FROM gateway_services;");
    share("s", c.shareDevice, c.status, c.caps);
    mustCreate(svc("on-o1", "pub", "x" + std::to_string(i), "o1", c.authMode));
    // A control on pub's own device, which must be listed in each case. It shows that a missing
    // "on-o1" comes from the share rules and not from an empty or failed listing.
    mustCreate(svc("mine", "pub", "y" + std::to_string(i), "p1", c.authMode));
    // The subdomains start with x and y, so "on-o1" sorts before "mine" whenever it is routed.
    const Strings want = c.routed ? Strings{"on-o1", "mine"} : Strings{"mine"};
    EXPECT_EQ(resolvedIDs(), want);
  }
  // Several broken shares side by side never fail the statement.
  Script(st(), "DELETE FROM cross_account_shares; DELETE FROM gateway_services;");
  // Both shares match o1, one by device and one through the whole account, so both malformed texts
  // are candidates for the capability test.
  share("s1", "o1", "accepted", "{");
  share("s2", "", "accepted", "[1,");
  mustCreate(svc("on-o1", "pub", "x", "o1"));
  EXPECT_TRUE(resolvedIDs().empty());
}

TEST_F(GatewayTest, ServicesOnOwnerDevices) {
  // Created first but sorted second, since "a-theirs" comes before "b-theirs"; the expected order
  // cannot come from insertion.
  mustCreate(svc("theirs", "pub", "b-theirs", "o1", "members", false));
  mustCreate(svc("theirs2", "pub", "a-theirs", "o2"));
  mustCreate(svc("mine", "own", "c-mine", "o1"));
  // Runs on pub's own device and is left out for that reason, while "mine" is left out because own
  // is itself the owner of the service.
  mustCreate(svc("elsewhere", "pub", "d-else", "p1"));
  Script(st(), "UPDATE devices SET revoked_at = '2026-02-01T00:00:00Z' WHERE id = 'o2'");
  auto r = st().ListGatewayServicesOnOwnerDevices(bg, "own");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(0).Service.ID, "theirs2");  // by subdomain; revoked and disabled not filtered
  EXPECT_EQ(r->at(0).VIP, "10.0.0.3");
  EXPECT_EQ(r->at(1).Service.ID, "theirs");
}

// A standby copy older than the gateway tables reads as empty.
TEST(GatewayStandby, MissingTables) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  // Stops the migrations before the gateway tables exist, so the queries below meet a missing
  // table rather than an empty one.
  MigrateUpTo(path, "044");
  auto s = Open(path, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto& st = **s;
  // Fetching a single service has no empty value to return, so it answers ErrNotFound; the
  // listings below come back empty and the authorization check says no.
  EXPECT_EQ(st.GetGatewayService(bg, "g").error().Text(), "store: not found");
  EXPECT_TRUE(st.ListGatewayServices(bg)->empty());
  EXPECT_TRUE(st.ListGatewayServicesByAccount(bg, "a")->empty());
  EXPECT_TRUE(st.ListGatewayServiceMembers(bg, "g")->empty());
  EXPECT_FALSE(*st.IsAccountAuthorizedForService(bg, "a", "x"));
  EXPECT_TRUE(st.ListResolvedGatewayServices(bg)->empty());
  EXPECT_TRUE(st.ListAuthorizedSubdomainsForAccount(bg, "a")->empty());
  EXPECT_TRUE(st.ListGatewayServicesOnOwnerDevices(bg, "a")->empty());
}

}  // namespace
}  // namespace store
