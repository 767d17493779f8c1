// The peer filter, the hub and shared steps and the device-terminal block
// over a real database file.
#include "internal/coordapi/peerfilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/coordapi/devtermpeers.h"
#include "internal/coordapi/sharedpeers.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"

namespace coordapi {
namespace {

// Runs the peer filter, the governance checks and the device-terminal readers against expected
// lists, most of them over a real store opened afresh for each test. Tests that need the store use
// this fixture: accounts and devices go in through the store's own calls, raw SQL then sets the
// columns those calls do not cover, and the function under test reads the result back.
// Table-driven cases name themselves in the failure text, so a failing row can be found without a
// debugger. Several tests change the store step by step and ask again, so their statements cannot
// be reordered freely.
class PeerStore : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so no test runs with a null store.
  void SetUp() override {
    st_ = store::testing::OpenMigratedCopy(dir_);
    ASSERT_NE(st_, nullptr);
  }

  // Failure is recorded but does not stop the test: the caller then gets an empty account id, and
  // later checks fail as well.
  std::string account(const std::string& email) {
    auto id = st_->CreateAccount(ctx_, email, "x", false);
    EXPECT_TRUE(id.has_value());
    return id ? *id : std::string();
  }

  protocol::Device device(const std::string& id, const std::string& acct, int createdOffset = 0) {
    protocol::Device d;
    d.ID = id;
    d.AccountID = acct;
    d.Hostname = "host-" + id;
    d.OS = "linux";
    d.PublicKey = "pk-" + id;
    d.VirtualIP = "10.168.0." + std::to_string(++n_);
    d.CreatedAt = base::Time::Unix(1'700'000'000 + createdOffset + n_);
    EXPECT_TRUE(st_->CreateDevice(ctx_, d).has_value());
    return d;
  }

  void sql(const std::string& s) { store::testing::Script(*st_, s); }

  static std::vector<std::string> ids(const std::vector<protocol::Device>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.ID);
    return out;
  }
  // The pointer leads into the caller's list, so it holds only while that vector lives and is not
  // changed. Null means the id is absent.
  static const protocol::Device* find(const std::vector<protocol::Device>& list, const std::string& id) {
    for (const auto& d : list) {
      if (d.ID == id) return &d;
    }
    return nullptr;
  }

  // Declared before the store, since members are destroyed in reverse: the fixture lets go of the
  // store first and of its directory afterwards.
  store::testing::TempDir dir_;
  std::shared_ptr<store::sqliteStore> st_;
  base::Context ctx_ = base::Context::Background();
  // Devices made so far. GoogleTest builds a new fixture for each test, so the numbering starts
  // again at zero every time.
  int n_ = 0;
};

TEST(RouteFilters, ApprovedSubsetByAdvertiseFlag) {
  // The last two fields are the expected answers: what a peer is told, then what the device itself
  // is told.
  struct Case {
    std::string name;
    std::vector<std::string> advertised, approved;
    bool enabled;
    std::vector<std::string> peer, self;
  };
  for (const auto& c : std::vector<Case>{
           {"enabled keeps advertised order", {"10.2.0.0/16", "10.1.0.0/16"}, {"10.1.0.0/16", "10.2.0.0/16"}, true,
            {"10.2.0.0/16", "10.1.0.0/16"}, {"10.2.0.0/16", "10.1.0.0/16"}},
           {"not advertising hides from peers only", {"10.1.0.0/16"}, {"10.1.0.0/16"}, false, {}, {"10.1.0.0/16"}},
           {"unapproved shown to nobody", {"10.1.0.0/16", "10.9.0.0/16"}, {"10.1.0.0/16"}, true, {"10.1.0.0/16"},
            {"10.1.0.0/16"}},
           {"exact text only", {"10.1.0.0/16"}, {"10.1.0.0/24"}, true, {}, {}},
           {"nothing approved", {"10.1.0.0/16"}, {}, true, {}, {}},
       }) {
    protocol::Device d;
    d.AdvertisedRoutes = c.advertised;
    d.ApprovedRoutes = c.approved;
    d.AdvertiseEnabled = c.enabled;
    EXPECT_EQ(peerPublishableRoutes(d), c.peer) << c.name;
    EXPECT_EQ(selfPublishableRoutes(d), c.self) << c.name;
  }
}

// The narrow copy an entry is made from writes exactly as the device
// itself (its advertised routes aside, which each entry sets itself).
TEST(RouteFilters, PeerEntryFieldsKeepEveryWrittenField) {
  // Fields are filled with non-default values so that one the copy forgets shows up as a
  // difference in the encoded text. The advertised routes stay unset because the copy leaves them
  // out by design. A new field that peer entries carry should be given a value here too.
  protocol::Device d;
  d.ID = "dev-1";
  d.AccountID = "acct-1";
  d.Hostname = "host";
  d.OS = "linux";
  d.PublicKey = "pk-1-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  d.VirtualIP = "10.168.0.2";
  d.CreatedAt = base::Time::Unix(1700000000, 5);
  // The fraction of a second is deliberate: a copy that rounded the time to whole seconds would
  // encode differently.
  d.LastSeenAt = base::Time::Unix(1700000100, 120000000);
  d.Endpoint = "192.0.2.1:41641";
  d.VirtualIPv6 = "fd7a:115c:a1e0::2";
  d.IsExitNodeCandidate = true;
  d.DNSForwarderActive = true;
  d.Tags = {"tag:a", "tag:b"};
  d.AdvertiseEnabled = true;
  d.ApprovedRoutes = {"10.9.0.0/16"};
  d.PublicEndpoint = "198.51.100.7:41641";
  d.StaticEndpoint = true;
  d.SplitDNSRules = {{"corp.", "10.0.0.53"}};
  d.LocalEndpoints = {"192.168.1.2:41641"};
  d.LocalEndpointsInfo = {{"192.168.1.2:41641", "eth0", "lan"}};
  d.Version = "1.2.3";
  d.KeyExpiryDisabled = true;
  d.FailoverCapable = true;
  d.DerpDialActual = {{"r1", "relay1:443"}};
  d.HomeRegionID = "r1";
  d.PreferredRegion = "r2";
  d.LinkPolicy = "direct-only";
  d.LinkPolicyRegion = "r3";
  d.AgentSessionID = "abcdef";
  d.DetachedAt = base::Time::Unix(1700000200);
  d.TermRelay = "relay-a";
  d.DevTerm = protocol::DevTermConfig{.Enabled = true, .OwnerUser = "owner", .Viewers = {"v1"}};
  const auto entry = peerEntryFields(d);
  EXPECT_TRUE(entry.AdvertisedRoutes.empty());
  EXPECT_TRUE(entry.ApprovedRoutes.empty());
  // The approved routes are set on the device and empty in the copy, yet both must encode alike,
  // so this also pins that approved routes are never written.
  EXPECT_EQ(*base::json::Encode(entry), *base::json::Encode(d));
}

TEST_F(PeerStore, FilteredListAppliesSuspensionDetachPolicyAndFailover) {
  auto a = account("a@example.com");
  device("self", a);
  device("plain", a);
  device("blocked", a);
  device("relayonly", a);
  device("direct", a);
  device("suspended", a);
  device("detached", a);
  device("relayany", a);
  // Every device first gets the same direct endpoint, so a later difference in an entry's endpoint
  // comes from the pair policy. Fail-over is switched on for the caller and for one peer, which
  // lets the list show both a capable and an incapable entry.
  sql("UPDATE devices SET last_endpoint = '192.0.2.9:41641';"
      "UPDATE devices SET detached_at = '2026-01-01T00:00:00Z' WHERE id = 'detached';"
      "UPDATE devices SET public_endpoint = '198.51.100.7:41641', home_region_id = 'r2', failover_capable = 1 "
      "WHERE id = 'plain';"
      "UPDATE devices SET failover_capable = 1 WHERE id = 'self';");
  ASSERT_TRUE(st_->SetDeviceSuspended(ctx_, "suspended", true, "admin@example.com").has_value());
  // The four pairs are stored with the caller sometimes first and sometimes second. Each must take
  // effect when the caller asks, which holds only if a pair is looked up without regard to order.
  ASSERT_TRUE(st_->SetPairPolicy(ctx_, "blocked", "self", "blocked", "", "admin").has_value());
  ASSERT_TRUE(st_->SetPairPolicy(ctx_, "self", "relayonly", "relay-only", "r1", "admin").has_value());
  ASSERT_TRUE(st_->SetPairPolicy(ctx_, "self", "relayany", "relay-only", "", "admin").has_value());
  ASSERT_TRUE(st_->SetPairPolicy(ctx_, "direct", "self", "direct-only", "", "admin").has_value());

  // The batched form and the one-read-per-peer form give the same list.
  auto batched = buildPeerListFiltered(ctx_, *st_, "self", a);
  ASSERT_TRUE(batched.has_value()) << batched.error().Text();
  // Eight devices go in and four come out: the caller, the blocked, the suspended and the detached
  // one are missing. The rest keep their creation order.
  EXPECT_EQ(ids(*batched), (std::vector<std::string>{"plain", "relayonly", "direct", "relayany"}));

  const auto* plain = find(*batched, "plain");
  ASSERT_NE(plain, nullptr);
  // The stored public endpoint reaches a peer only as this flag; the address itself must stay
  // blank in the entry.
  EXPECT_TRUE(plain->StaticEndpoint);
  EXPECT_EQ(plain->PublicEndpoint, "");
  EXPECT_EQ(plain->HomeRegionID, "r2");
  // An entry is capable when both the caller and the peer are: here both columns are 1, while the
  // relay-only peer below has 0 and so shows false.
  EXPECT_TRUE(plain->FailoverCapable);
  EXPECT_EQ(plain->LinkPolicy, "");

  const auto* relay = find(*batched, "relayonly");
  EXPECT_EQ(relay->Endpoint.value_or(""), "derp:pk-relayonly");
  EXPECT_EQ(relay->LinkPolicy, "relay-only");
  EXPECT_EQ(relay->LinkPolicyRegion, "r1");
  EXPECT_FALSE(relay->FailoverCapable);  // the peer is not capable
  // A relay-only policy stored without a region is still valid, and the entry's region stays
  // empty.
  EXPECT_EQ(find(*batched, "relayany")->LinkPolicyRegion, "");

  const auto* direct = find(*batched, "direct");
  EXPECT_EQ(direct->LinkPolicy, "direct-only");
  // Direct-only marks the entry but leaves its endpoint as stored.
  EXPECT_EQ(direct->Endpoint.value_or(""), "192.0.2.9:41641");

  // Per-peer rewrite over the store gives the same entries.
  for (const auto& e : *batched) {
    // Starts again from the stored row, so the rewrite is applied once to unfiltered data and not
    // a second time to a finished entry. The comparison covers just the three fields the pair
    // policy governs, because the list also changes others, such as the public endpoint.
    auto raw = st_->GetDevice(ctx_, e.ID);
    ASSERT_TRUE(raw.has_value());
    auto drop = rewritePeerForPairPolicy(ctx_, *st_, "self", *raw);
    ASSERT_TRUE(drop.has_value());
    EXPECT_FALSE(*drop);
    EXPECT_EQ(raw->Endpoint, e.Endpoint) << e.ID;
    EXPECT_EQ(raw->LinkPolicy, e.LinkPolicy) << e.ID;
    EXPECT_EQ(raw->LinkPolicyRegion, e.LinkPolicyRegion) << e.ID;
  }
  auto blocked = st_->GetDevice(ctx_, "blocked");
  ASSERT_TRUE(blocked.has_value());
  // True tells the caller to leave the peer out; the entry's own contents are not checked in that
  // case.
  EXPECT_TRUE(*rewritePeerForPairPolicy(ctx_, *st_, "self", *blocked));

  // Self not fail-over capable: no entry is.
  sql("UPDATE devices SET failover_capable = 0 WHERE id = 'self';");
  auto again = buildPeerListFiltered(ctx_, *st_, "self", a);
  ASSERT_TRUE(again.has_value());
  for (const auto& e : *again) EXPECT_FALSE(e.FailoverCapable) << e.ID;

  // A suspended self sees no own-account peers.
  ASSERT_TRUE(st_->SetDeviceSuspended(ctx_, "self", true, "admin").has_value());
  auto none = buildPeerListFiltered(ctx_, *st_, "self", a);
  // A suspended caller gets a successful empty answer, not an error.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(PeerStore, SuspendedPeersLeftOutHoweverManyAreSuspended) {
  // Fewer suspended devices than the account's rows are looked up in the
  // listing, more are matched row by row; each answer, asked twice, sees
  // the suspensions of that moment.
  auto a = account("a@example.com");
  // The second account exists to raise the number of suspended devices past the first account's
  // four rows without touching its peers.
  auto b = account("b@example.com");
  for (const char* id : {"self", "p1", "p2", "p3"}) device(id, a);
  std::vector<std::string> others;
  // The new id is passed on as a reference into the vector, which is fine because the device is
  // stored before the next append can move the strings.
  for (int i = 0; i < 10; ++i) device(others.emplace_back(fmt::format("b{}", i)), b);
  // A fatal assertion inside a lambda leaves just the lambda, so a failed change does not end the
  // test; the list check after it still runs.
  auto suspend = [&](const std::string& id, bool on) {
    ASSERT_TRUE(st_->SetDeviceSuspended(ctx_, id, on, "admin").has_value());
  };
  // Steps build on each other: each change applies to the suspensions left by the steps before it,
  // and the wanted list describes the total. Inserting or moving a step alters what the later ones
  // mean.
  struct step {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> want;
  };
  // The listing has four rows, the caller's included, and the steps cross that number in both
  // directions. The suspended counts run 0, 1, 11, 12, 10, 2, 3 and 11, so the 1, 2 and 3 are
  // looked up in the listing and the counts from 10 up are matched row by row.
  const std::vector<step> steps = {
      {"none suspended", [] {}, {"p1", "p2", "p3"}},
      {"one of the account", [&] { suspend("p2", true); }, {"p1", "p3"}},
      {"more elsewhere than the account has rows",
       [&] {
         for (const auto& id : others) suspend(id, true);
       },
       {"p1", "p3"}},
      {"and another of the account", [&] { suspend("p3", true); }, {"p1"}},
      {"the account's lifted, the others kept",
       [&] {
         suspend("p2", false);
         suspend("p3", false);
       },
       {"p1", "p2", "p3"}},
      {"only elsewhere, fewer than the rows",
       [&] {
         for (std::size_t i = 2; i < others.size(); ++i) suspend(others[i], false);
       },
       {"p1", "p2", "p3"}},
      {"one of the account again", [&] { suspend("p1", true); }, {"p2", "p3"}},
      {"and every other again",
       [&] {
         for (const auto& id : others) suspend(id, true);
       },
       {"p2", "p3"}},
  };
  for (const auto& s : steps) {
    s.change();
    // Nothing changes between the two asks, so the second may be served from the index kept for
    // the first and must still give the same list.
    for (int ask = 0; ask < 2; ++ask) {
      auto got = buildPeerListFiltered(ctx_, *st_, "self", a);
      ASSERT_TRUE(got.has_value()) << s.name << ": " << got.error().Text();
      EXPECT_EQ(ids(*got), s.want) << s.name << ", asked " << ask + 1 << " times";
    }
  }
}

TEST(Governance, DialOverrideGrantsAndVisibility) {
  // Every subject belongs to acct-a, so a case turns on its grants, its owner flag and the device
  // it is given.
  auto subject = [](std::vector<std::string> caps, bool owner = false) {
    rbac::Subject s;
    s.AccountID = "acct-a";
    s.IsOwner = owner;
    s.Caps = rbac::NewCapSet(caps);
    return s;
  };
  protocol::Device own;
  own.ID = "d1";
  own.AccountID = "acct-a";
  // The copies keep the id d1 and differ in the account alone, which shows that self scope is
  // decided by the account and not by the device id.
  protocol::Device other = own;
  other.AccountID = "acct-b";
  protocol::Device orphan = own;
  // A device without an account must match nobody's self scope.
  orphan.AccountID = "";
  struct Case {
    std::string name;
    rbac::Subject who;
    const protocol::Device* dev;
    bool want;
  };
  const auto self = subject({"device.dial_override@self"});
  const auto all = subject({"device.dial_override@all"});
  // A null device stands for a request that names none: the owner and the @all grant pass, the
  // @self grant does not, as there is no account to compare. The last row holds a grant for a
  // different capability on the caller's own device and is refused.
  for (const auto& c : std::vector<Case>{
           {"owner without device", subject({}, true), nullptr, true},
           {"self scope own device", self, &own, true},
           {"self scope other account", self, &other, false},
           {"self scope device without account", self, &orphan, false},
           {"self scope without device", self, nullptr, false},
           {"all scope other account", all, &other, true},
           {"all scope without device", all, nullptr, true},
           {"no grant", subject({"device.view@self"}), &own, false},
       }) {
    EXPECT_EQ(callerMayGovernDevice(c.who, c.dev), c.want) << c.name;
  }
}

TEST_F(PeerStore, VisibleDevicesAndPairRefs) {
  auto a = account("a@example.com");
  auto b = account("b@example.com");
  auto da = device("da", a);
  device("da2", a);
  auto db = device("db", b);

  rbac::Subject member;
  member.AccountID = a;
  auto v = visibleDeviceIDs(ctx_, *st_, member, a);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->All);
  EXPECT_TRUE(v->Has("da") && v->Has("da2"));
  EXPECT_FALSE(v->Has("db"));
  // An empty account id gives an empty set rather than an error or the whole fleet, so a request
  // without an account sees nothing.
  auto empty = visibleDeviceIDs(ctx_, *st_, member, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IDs.empty());
  EXPECT_FALSE(empty->Has("da"));
  rbac::Subject viewer = member;
  viewer.Caps = rbac::NewCapSet({"device.view@all"});
  // The fleet-wide grant decides before the account matters, hence the empty account id here.
  EXPECT_TRUE(visibleDeviceIDs(ctx_, *st_, viewer, "")->All);

  // Same account: the store is not asked. Across accounts, a self-scoped
  // pair manager must prove the share.
  rbac::Subject pm = member;
  pm.Caps = rbac::NewCapSet({"pairpolicy.manage@self"});
  auto same = pairRefFor(ctx_, *st_, pm, da, *st_->GetDevice(ctx_, "da2"));
  // No error and a false flag is also what a skipped lookup leaves behind: within one account the
  // flag carries no news about sharing.
  EXPECT_FALSE(same.Err.has_value());
  EXPECT_FALSE(same.Ref.SharedMesh);
  // Here the lookup runs and finds no share. That is a plain false; the error is kept for a lookup
  // that failed.
  auto cross = pairRefFor(ctx_, *st_, pm, da, db);
  EXPECT_FALSE(cross.Err.has_value());
  EXPECT_FALSE(cross.Ref.SharedMesh);
  // The share runs from the second account to the first and starts as pending. It is accepted in
  // the name of the grantee account, and the same pair reference then turns from false to true.
  store::CrossAccountShareRow s;
  s.ID = "sh1";
  s.OwnerAccountID = b;
  s.GranteeAccountID = a;
  s.Status = "pending";
  ASSERT_TRUE(st_->CreateShare(ctx_, s).has_value());
  ASSERT_TRUE(st_->AcceptShareWithDevTermRev(ctx_, "sh1", a, 0, base::Time::Now()).has_value());
  EXPECT_TRUE(pairRefFor(ctx_, *st_, pm, da, db).Ref.SharedMesh);
}

TEST_F(PeerStore, HubEntriesAndActivityWindow) {
  auto a = account("a@example.com");
  auto b = account("b@example.com");
  device("self", a);
  device("ownhub", a);
  device("hub-b", b);
  device("fresh", b);
  device("edge", b);
  device("stale", b);
  device("never", b);
  device("susp", b);
  // The clock is passed in as a fixed time, so the one-second difference at the window's edge does
  // not depend on how fast the test runs.
  const auto now = base::Time::Unix(1'800'000'000);
  // Gives a time the stated number of seconds before the fixed clock, as text, because it is
  // pasted straight into the SQL below.
  auto at = [&](int ago) { return now.Add(-std::chrono::seconds(ago)).FormatRFC3339Nano(); };
  // With a window of 120 seconds, "edge" at exactly 120 still counts as active and "stale" at 121
  // does not. The other account's hub is also 121 seconds old, yet it is expected in both cases,
  // so the window does not apply to hubs.
  sql("UPDATE devices SET is_management_server = 1, public_endpoint = '203.0.113.1:1', home_region_id = 'r1' "
      "WHERE id IN ('ownhub', 'hub-b');"
      "UPDATE devices SET last_seen_at = '" + at(5) + "' WHERE id = 'fresh';"
      "UPDATE devices SET last_seen_at = '" + at(120) + "' WHERE id = 'edge';"
      "UPDATE devices SET last_seen_at = '" + at(121) + "' WHERE id IN ('stale', 'hub-b');");
  // The suspension is handed over as a set and not stored, so the function must go by its
  // argument. This device was never seen, just like "never", which is listed; the set is what
  // keeps it out.
  deviceIDSet suspended{"susp"};

  struct Case {
    std::string name;
    bool hub;
    std::vector<std::string> want;
  };
  // The hub in the caller's own account appears in neither list, since this step adds devices of
  // other accounts.
  for (const auto& c : std::vector<Case>{
           {"plain device sees other accounts' hubs", false, {"self", "hub-b"}},
           {"hub sees the active fleet", true, {"self", "hub-b", "edge", "fresh", "never"}},
       }) {
    // Each case gets its own reads, because they keep what they have read for the length of one
    // answer.
    peerReads reads(*st_);
    std::vector<protocol::Device> list{*st_->GetDevice(ctx_, "self")};
    auto out = appendManagementServerPeers(ctx_, reads, a, c.hub, suspended, std::chrono::seconds(120), now, list);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    // Hubs first, then the fleet in host-name order.
    EXPECT_EQ(ids(*out), c.want) << c.name;
    const auto* hub = find(*out, "hub-b");
    ASSERT_NE(hub, nullptr);
    // The row has a host name, a system, a public address and a last-seen time, and the entry must
    // give away none of them. What remains is the static-endpoint flag and the home region.
    EXPECT_EQ(hub->Hostname, "");
    EXPECT_EQ(hub->OS, "");
    EXPECT_TRUE(hub->StaticEndpoint);
    EXPECT_EQ(hub->PublicEndpoint, "");
    EXPECT_EQ(hub->HomeRegionID, "r1");
    EXPECT_FALSE(hub->LastSeenAt.has_value());
  }
}

TEST_F(PeerStore, SharedPeersBothSidesWithCaps) {
  auto owner = account("owner@example.com");
  auto grantee = account("grantee@example.com");
  device("o1", owner);
  device("o2", owner);
  device("o3", owner);
  device("g1", grantee);
  device("g2", grantee);
  sql("UPDATE devices SET advertised_routes = '[\"10.5.0.0/16\"]', approved_routes = '[\"10.5.0.0/16\"]', "
      "advertise_enabled = 1, is_exit_node_candidate = 1 WHERE id IN ('o1', 'o2');");
  // Creates a share from the owner to the grantee, accepting it on request. An empty device id
  // makes it cover the whole owner account; otherwise it covers that one device.
  auto share = [&](const std::string& id, const std::string& dev, std::vector<std::string> caps, bool accept) {
    store::CrossAccountShareRow s;
    s.ID = id;
    s.OwnerAccountID = owner;
    s.GranteeAccountID = grantee;
    s.OwnerDeviceID = dev;
    s.Status = "pending";
    s.Caps = caps;
    ASSERT_TRUE(st_->CreateShare(ctx_, s).has_value());
    if (accept) {
      ASSERT_TRUE(st_->AcceptShareWithDevTermRev(ctx_, id, grantee, 0, base::Time::Now()).has_value());
    }
  };
  // The shares overlap on purpose: o1 is covered by the account share and by its own, each
  // bringing a different capability, while the share naming o3 stays pending and must add nothing.
  share("s-acct", "", {"share.exit_node"}, true);
  share("s-dev", "o1", {"share.subnet_routes"}, true);
  share("s-pend", "o3", {"share.subnet_routes"}, false);
  // The two devices belong to different accounts, so this checks that pair policies reach across a
  // share.
  ASSERT_TRUE(st_->SetPairPolicy(ctx_, "g1", "o2", "blocked", "", "admin").has_value());

  // Grantee side: o1 has the union of both grants, o2 is blocked, o3 only
  // the whole-account grant (its own share is pending).
  {
    peerReads reads(*st_);
    // The list passed in is kept and the shared peers are appended to it, which is why g1 itself
    // comes first.
    auto out = appendSharedPeers(ctx_, reads, "g1", grantee, {*st_->GetDevice(ctx_, "g1")});
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(ids(*out), (std::vector<std::string>{"g1", "o1", "o3"}));
    const auto* o1 = find(*out, "o1");
    // The route comes from the device's own share and the exit-node flag below from the account
    // share, so both holding on one entry proves that the grants are joined.
    EXPECT_EQ(o1->AdvertisedRoutes, std::vector<std::string>{"10.5.0.0/16"});
    EXPECT_TRUE(o1->IsExitNodeCandidate);
    EXPECT_EQ(o1->Hostname, "");
    EXPECT_EQ(o1->HomeRegionID, "");
    EXPECT_TRUE(find(*out, "o3")->AdvertisedRoutes.empty());
  }
  // Owner side: a whole-account share shows the grantee's devices to every
  // owner device, without capabilities.
  {
    peerReads reads(*st_);
    auto out = appendSharedPeers(ctx_, reads, "o3", owner, {});
    ASSERT_TRUE(out.has_value());
    // The policy blocks g1 for o2 alone, so o3 still sees it.
    EXPECT_EQ(ids(*out), (std::vector<std::string>{"g1", "g2"}));
    EXPECT_FALSE(find(*out, "g1")->IsExitNodeCandidate);
  }
  // A suspended caller device gets no shared peers.
  ASSERT_TRUE(st_->SetDeviceSuspended(ctx_, "g1", true, "admin").has_value());
  {
    peerReads reads(*st_);
    auto out = appendSharedPeers(ctx_, reads, "g1", grantee, {});
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
  }
}

// A device-terminal source with fixed rows.
class fakeDevTerm final : public DevTermPeerSource {
 public:
  std::map<std::string, DevTermPlan> plans;
  std::map<std::string, DevTermRelayInfo> relays;
  std::vector<protocol::DevTermKey> keys;
  // An id with no row fails with the same not-found error as the store's source, so readers take
  // the same path with either. The id is copied because the map's default ordering cannot look up
  // a view.
  base::Result<DevTermPlan> PlanRow(const base::Context&, std::string_view id) override {
    auto it = plans.find(std::string(id));
    if (it == plans.end()) return base::Fail(store::ErrNotFound);
    return it->second;
  }
  // Answers alike for every id, so a missing device shows itself through its plan and not through
  // its settings.
  base::Result<DevTermDeviceSettings> DeviceSettings(const base::Context&, std::string_view) override {
    return DevTermDeviceSettings{"root", "guest"};
  }
  base::Result<DevTermRelayInfo> Relay(const base::Context&, std::string_view id) override {
    auto it = relays.find(std::string(id));
    if (it == relays.end()) return base::Fail(store::ErrNotFound);
    return it->second;
  }
  base::Result<std::vector<protocol::DevTermKey>> WireKeys(const base::Context&) override { return keys; }
};

TEST_F(PeerStore, DevTermModeBlockAndRelays) {
  struct ModeCase {
    std::optional<std::string> mode;
    bool on;
  };
  // The unset case has to come first: settings stay in the store, and once a mode is written the
  // later rows can no longer see it missing.
  for (const auto& c : std::vector<ModeCase>{{std::nullopt, false}, {"off", false}, {"pilot", true}, {"on", true}}) {
    if (c.mode) {
      ASSERT_TRUE(st_->SetSetting(ctx_, kDevTermModeSetting, *c.mode, base::Time::Now()).has_value());
    }
    EXPECT_EQ(devTermPeersOn(ctx_, *st_), c.on) << c.mode.value_or("unset");
  }

  struct IdleCase {
    std::string value;
    std::int64_t want;
  };
  fakeDevTerm src;
  // The relay list holds the awkward cases together: r1 twice, "gone" with no row and r3 in a
  // draining state. The expected peers are r1 and r2, once each, so a bad entry is passed over
  // without losing the others.
  src.plans["dev"] = DevTermPlan{
      .Enabled = true,
      .Viewers = {{.AccountID = "acct-owner", .Role = "owner"},
                  {.AccountID = "acct-guest", .Role = "grantee", .Share = "sh1", .User = "u", .Exp = 9, .Since = 3}},
      .RelayIDs = {"r1", "r2", "r1", "gone", "r3"}};
  // Enabled and with an active relay, but without viewers: such a device must get no relay peers.
  src.plans["noviewers"] = DevTermPlan{.Enabled = true, .RelayIDs = {"r1"}};
  src.relays["r1"] = {.ID = "r1", .State = "active", .WGPublicKey = "wg1", .VirtualIP = "10.168.9.1",
                      .StaticEndpoint = "203.0.113.9:51820", .HomeRegionID = "r-home"};
  src.relays["r2"] = {.ID = "r2", .State = "active", .WGPublicKey = "wg2", .VirtualIP = "10.168.9.2"};
  src.relays["r3"] = {.ID = "r3", .State = "draining", .WGPublicKey = "wg3", .VirtualIP = "10.168.9.3"};
  // A value outside the accepted range or not wholly numeric falls back to 86400 and is not
  // clamped: 599 gives 86400, while 600 is taken as it stands. "12x" is refused as a whole instead
  // of being read as 12.
  for (const auto& c : std::vector<IdleCase>{{"", 86400}, {"3600", 3600}, {"599", 86400}, {"2592001", 86400},
                                             {"12x", 86400}, {"600", 600}}) {
    ASSERT_TRUE(st_->SetSetting(ctx_, kDevTermIdleReclaimSetting, c.value, base::Time::Now()).has_value());
    auto cfg = devTermSelfConfig(ctx_, *st_, &src, "dev");
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->IdleReclaimSec, c.want) << c.value;
  }
  auto cfg = devTermSelfConfig(ctx_, *st_, &src, "dev");
  // Both roles are viewers, in plan order, but just the grantee also gets a guest entry.
  EXPECT_EQ(cfg->Viewers, (std::vector<std::string>{"acct-owner", "acct-guest"}));
  ASSERT_EQ(cfg->Guests.size(), 1u);
  EXPECT_EQ(cfg->Guests[0].Viewer, "acct-guest");
  EXPECT_EQ(cfg->GranteeMaxSessions, 5);
  EXPECT_EQ(cfg->OwnerUser, "root");
  // Without a plan row, or without a source at all, there is no block; a null source is an
  // accepted argument.
  EXPECT_FALSE(devTermSelfConfig(ctx_, *st_, &src, "missing").has_value());
  EXPECT_FALSE(devTermSelfConfig(ctx_, *st_, nullptr, "dev").has_value());

  auto relays = appendTermRelayPeers(ctx_, &src, "dev", {});
  EXPECT_EQ(ids(relays), (std::vector<std::string>{"relay_r1", "relay_r2"}));
  EXPECT_EQ(relays[0].Hostname, "devterm-relay-r1");
  // The relay's static address becomes the entry's endpoint and sets the flag. The second relay
  // has none, so its endpoint is absent rather than an empty string.
  EXPECT_EQ(relays[0].Endpoint.value_or(""), "203.0.113.9:51820");
  EXPECT_TRUE(relays[0].StaticEndpoint);
  EXPECT_EQ(relays[0].TermRelay, "r1");
  EXPECT_FALSE(relays[1].Endpoint.has_value());
  EXPECT_FALSE(relays[1].StaticEndpoint);
  EXPECT_TRUE(appendTermRelayPeers(ctx_, &src, "noviewers", {}).empty());

  // No keys gives an absent value rather than an empty list, which lets the caller tell the two
  // apart.
  EXPECT_FALSE(devTermKeysFor(ctx_, &src).has_value());
  src.keys = {{.Kid = "k1", .Pub = "AAAA", .State = "active"}};
  EXPECT_EQ(devTermKeysFor(ctx_, &src)->size(), 1u);
}

// The process's source over the device-terminal tables, as the peer list
// reads it.
TEST_F(PeerStore, StoreDevTermSourceReadsTheStoredRows) {
  // Viewers and relay ids are stored as JSON text. The second viewer leaves out the optional
  // fields and must still be read, whereas the "broken" row holds a JSON null where a list
  // belongs.
  sql("INSERT INTO devterm_peer_plan (device_id, enabled, oacct, viewers, relay_ids, computed_at, plan_hash) VALUES "
      "('dev', 1, 'o', '[{\"vacct\":\"g\",\"role\":\"grantee\",\"share\":\"s1\",\"user\":\"bob\","
      "\"exp\":900,\"since\":7,\"dedicated\":true},{\"vacct\":\"o\",\"role\":\"owner\",\"share\":\"\"}]', "
      "'[\"r1\"]', '2026-01-01T00:00:00Z', 'h'), "
      "('broken', 1, 'o', '[]', 'null', '2026-01-01T00:00:00Z', 'h');"
      "INSERT INTO devterm_device_settings (device_id, owner_user, updated_at) "
      "VALUES ('dev', 'root', '2026-01-01T00:00:00Z');"
      "INSERT INTO devterm_relays (relay_id, name, entry_origin, state, wg_public_key, virtual_ip, static_endpoint, "
      "home_region_id, created_at, updated_at) VALUES ('r1', 'one', 'https://r1', 'active', 'wg1', '10.168.9.1', "
      "'203.0.113.9:51820', 'r-home', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto src = StoreDevTermPeerSource(st_);

  auto plan = src->PlanRow(ctx_, "dev");
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_TRUE(plan->Enabled);
  ASSERT_EQ(plan->Viewers.size(), 2u);
  const auto& g = plan->Viewers[0];
  EXPECT_EQ(std::tie(g.AccountID, g.Role, g.Share, g.User, g.Exp, g.Since, g.Dedicated),
            std::make_tuple(std::string("g"), std::string("grantee"), std::string("s1"), std::string("bob"),
                            std::int64_t{900}, std::int64_t{7}, true));
  EXPECT_EQ(plan->Viewers[1].AccountID, "o");
  EXPECT_EQ(plan->RelayIDs, (std::vector<std::string>{"r1"}));

  auto broken = src->PlanRow(ctx_, "broken");
  ASSERT_FALSE(broken.has_value());
  // An unreadable plan and a missing one carry different errors, so a damaged row is not mistaken
  // for a device without a plan.
  EXPECT_TRUE(base::Is(broken.error(), ErrDevTermPlanUnreadable)) << broken.error().Text();
  auto none = src->PlanRow(ctx_, "none");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), store::ErrNotFound));

  EXPECT_EQ(src->DeviceSettings(ctx_, "dev").value().OwnerUser, "root");
  EXPECT_TRUE(base::Is(src->DeviceSettings(ctx_, "none").error(), store::ErrNotFound));
  auto relay = src->Relay(ctx_, "r1");
  ASSERT_TRUE(relay.has_value()) << relay.error().Text();
  EXPECT_EQ(std::tie(relay->ID, relay->State, relay->WGPublicKey, relay->VirtualIP, relay->StaticEndpoint,
                     relay->HomeRegionID),
            std::make_tuple(std::string("r1"), std::string("active"), std::string("wg1"), std::string("10.168.9.1"),
                            std::string("203.0.113.9:51820"), std::string("r-home")));
  EXPECT_TRUE(base::Is(src->Relay(ctx_, "r9").error(), store::ErrNotFound));
  // An empty key table is a successful empty answer at this level; the reader above turns it into
  // an absent value.
  EXPECT_TRUE(src->WireKeys(ctx_).value().empty());
  const std::string zeros = "x'" + std::string(64, '0') + "'";
  // Inserted out of order and in three states, so the result shows both the sorting by key id and
  // the filter: "ka" and "kb" are listed, the retired "k0" is not.
  sql("INSERT INTO devterm_ticket_keys (kid, public_key, private_enc, state, created_at) VALUES "
      "('kb', " + zeros + ", x'01', 'active', '2026-01-01T00:00:00Z'), "
      "('ka', " + zeros + ", x'01', 'verify', '2026-01-01T00:00:00Z'), "
      "('k0', " + zeros + ", x'01', 'retired', '2026-01-01T00:00:00Z')");
  auto keys = src->WireKeys(ctx_);
  ASSERT_TRUE(keys.has_value()) << keys.error().Text();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(std::tie((*keys)[0].Kid, (*keys)[0].State, (*keys)[1].Kid, (*keys)[1].State),
            std::tie("ka", "verify", "kb", "active"));
  // The 64 hex digits make a 32-byte key, which takes 44 characters in padded base64: 43 and one
  // "=".
  EXPECT_EQ((*keys)[0].Pub, std::string(43, 'A') + "=");

  // Through the peer list's readers.
  auto cfg = devTermSelfConfig(ctx_, *st_, src.get(), "dev");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Viewers, (std::vector<std::string>{"g", "o"}));
  EXPECT_EQ(cfg->OwnerUser, "root");
  // The unreadable plan yields no block at all, not one with empty lists.
  EXPECT_FALSE(devTermSelfConfig(ctx_, *st_, src.get(), "broken").has_value());
  EXPECT_EQ(ids(appendTermRelayPeers(ctx_, src.get(), "dev", {})), (std::vector<std::string>{"relay_r1"}));
  auto listed = devTermKeysFor(ctx_, src.get());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
}

}  // namespace
}  // namespace coordapi
