// Admin force actions and pair link policies over HTTP on loopback.
#include <gtest/gtest.h>

#include "internal/coordapi/agentapi_fixture_test.h"
#include "internal/coordsvc/services.h"

namespace coordapi {
namespace {

using testing::AgentAPI;
using testing::LogCapture;

// Sends HTTP requests to the admin device and pair policy routes, then checks the answers together
// with the database rows, the captured log and the topology versions. The fixture adds an owner
// account and a full service layer to what AgentAPI provides. Account a may force and delete any
// device but manage only its own pairs, account b may manage only its own pairs, and the owner
// reaches everything. Tests bring about failures and revoked devices by running SQL directly, past
// the service, and several rely on the order of their cases because these share one database.
class AdminForce : public AgentAPI {
 protected:
  // The base SetUp must run first: the store, the server, the context and the accounts used below
  // come from it.
  void SetUp() override {
    AgentAPI::SetUp();
    auto owner = st_->CreateAccount(ctx_, "owner@example.com", "x", false);
    ASSERT_TRUE(owner.has_value());
    owner_ = *owner;
    // No capability is granted to owner_ here; the tests count on this address for its fleet-wide
    // reach.
    srv_->AdminEmail = "owner@example.com";
    // The service layer as start-up builds it, with the online window the
    // self-device match uses.
    coordsvc::Deps d;
    d.Store = st_;
    d.Writable = [] { return true; };
    // Wraps the same topo_ whose versions the tests read, so bumps made by the service are counted
    // along with those of the handlers.
    d.Topology = coordsvc::NotifierBumper(topo_);
    // Two minutes. The test of the caller's own machine sets last_seen_at to the current time so
    // that a1 falls inside this window.
    d.OnlineThreshold = [] { return base::Duration(std::chrono::seconds(120)); };
    srv_->Svc = coordsvc::New(std::move(d));
    // A single region in lower case lets the refusal table use "R1" as an unknown one.
    srv_->DerpRegions = {protocol::DerpRegion{.RegionID = "r1", .RegionName = "one",
                                              .Hostname = "relay1.example.com", .Port = 443, .TLS = true}};
    // The scopes differ on purpose for the tests: "@all" lets alice suspend b1, which belongs to
    // account b, while "@self" keeps her pair policies within her own account.
    for (const char* cap : {"device.force@all", "device.delete@all", "pairpolicy.manage@self"}) {
      ASSERT_TRUE(st_->GrantCapability(ctx_, acctA_, cap).has_value());
    }
    ASSERT_TRUE(st_->GrantCapability(ctx_, acctB_, "pairpolicy.manage@self").has_value());
  }

  void sql(const std::string& script) { store::testing::Script(*st_, script); }

  // A second device of bob's.
  void addB2() {
    protocol::Device d;
    d.ID = "b2";
    d.AccountID = acctB_;
    d.Hostname = "b2";
    d.PublicKey = "pk-b2";
    d.VirtualIP = "10.168.0.9";
    d.CreatedAt = base::Time::Unix(1'700'000'100);
    // Written straight to the store, so account b's version is still 0 when the policy test
    // expects its first bump. A failed ASSERT leaves only this helper, not the test that called
    // it.
    ASSERT_TRUE(st_->CreateDevice(ctx_, d).has_value());
  }

  // Gives an empty string when the pair has no policy, and "<error>" plus a recorded failure when
  // the read fails, so the two cannot be confused. The ids may be given in either order.
  std::string policyOf(const std::string& a, const std::string& b) {
    auto p = st_->GetPairPolicy(ctx_, a, b);
    EXPECT_TRUE(p.has_value());
    return p ? *p : "<error>";
  }

  std::string owner_;
};

// The suffix follows the device id in the path. It is empty for the hard delete, which the method
// alone tells apart. The action only labels the trace output.
struct ForceRoute {
  std::string method, suffix, action;
};
const std::vector<ForceRoute> kForceRoutes = {
    {"POST", "/suspend", "suspend"},
    {"POST", "/unsuspend", "unsuspend"},
    {"POST", "/kick", "kick"},
    {"DELETE", "", "delete"},
};

TEST_F(AdminForce, TheCallersOwnMachineIsSpared) {
  // a1 answers for the request's source address: its overlay address,
  // seen just now.
  sql("UPDATE devices SET last_seen_at = '" + base::Time::Now().FormatRFC3339Nano() + "' WHERE id = 'a1';");
  LogCapture log;
  for (const auto& c : kForceRoutes) {
    SCOPED_TRACE(c.action);
    auto r = ask(c.method, "/admin/devices/a1" + c.suffix, bearer(acctA_) + "X-Forwarded-For: 10.168.0.1\r\n");
    expectRefusal(r, 400, "self_op_forbidden", "cannot perform on self");
  }
  // The refusal has to come before any effect: a1 is not revoked, no status row exists and nothing
  // was audited for any of the four routes.
  EXPECT_EQ(scalar("SELECT revoked_at FROM devices WHERE id = 'a1'"), "<null>");
  EXPECT_EQ(scalar("SELECT count(*) FROM device_status"), "0");
  EXPECT_EQ(log.text().find("admin: "), std::string::npos) << log.text();

  // From another address the same device is fair game.
  EXPECT_EQ(ask("POST", "/admin/devices/a1/suspend", bearer(acctA_) + "X-Forwarded-For: 198.51.100.7\r\n").status,
            204);
}

TEST_F(AdminForce, RevokedOrUnknownDevicesAreNotFound) {
  sql("UPDATE devices SET revoked_at = '2026-01-01T00:00:00Z' WHERE id = 'a2';");
  for (const auto& c : kForceRoutes) {
    // A revoked device and an id that never existed must give the same answer on each route.
    for (const std::string id : {"a2", "nope"}) {
      SCOPED_TRACE(c.action + " " + id);
      expectRefusal(ask(c.method, "/admin/devices/" + id + c.suffix, bearer(acctA_)), 404, "device_not_found",
                    "device not found");
    }
  }
  // The revoked row is still there: it cannot be hard-deleted this way.
  EXPECT_EQ(scalar("SELECT count(*) FROM devices WHERE id = 'a2'"), "1");
}

TEST_F(AdminForce, EachActionReachesTheDeviceServiceAndAuditsOk) {
  // The check is a query for a single value, compared as text with want once the request has
  // succeeded.
  struct Case {
    std::string method, path, action, device, check, want;
  };
  // The order counts: unsuspend follows the suspend of b1, so its "0" shows a flag that went from
  // 1 back to 0. The b1 cases also show alice acting on a device of another account.
  const std::vector<Case> cases = {
      {"POST", "/admin/devices/b1/suspend", "suspend", "b1",
       "SELECT suspended || ' ' || updated_by_admin_email FROM device_status WHERE device_id = 'b1'",
       "1 alice@example.com"},
      {"POST", "/admin/devices/b1/unsuspend", "unsuspend", "b1",
       "SELECT suspended FROM device_status WHERE device_id = 'b1'", "0"},
      {"POST", "/admin/devices/a2/kick", "kick", "a2",
       "SELECT revoked_at IS NOT NULL FROM devices WHERE id = 'a2'", "1"},
      {"DELETE", "/admin/devices/a3", "delete", "a3", "SELECT count(*) FROM devices WHERE id = 'a3'", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // A fresh capture for each case, so a line logged by an earlier one cannot satisfy the search
    // below.
    LogCapture log;
    auto r = ask(c.method, c.path, bearer(acctA_));
    ASSERT_EQ(r.status, 204) << r.body;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(scalar(c.check), c.want);
    EXPECT_NE(log.text().find("admin: alice@example.com " + c.action + " " + c.device + " ok"), std::string::npos)
        << log.text();
  }
}

TEST_F(AdminForce, FollowUpFailureSucceedsButAStoreFailureIsAudited) {
  {
    // The share grantees cannot be read after the suspension is written.
    sql("ALTER TABLE cross_account_shares RENAME TO shares_away;");
    LogCapture log;
    auto r = ask("POST", "/admin/devices/a2/suspend", bearer(acctA_));
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(scalar("SELECT suspended FROM device_status WHERE device_id = 'a2'"), "1");
    EXPECT_NE(log.text().find("coordapi: suspend a2: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("admin: alice@example.com suspend a2 ok"), std::string::npos) << log.text();
    // Putting the table back means that the failure in the second half can come only from the
    // trigger.
    sql("ALTER TABLE shares_away RENAME TO cross_account_shares;");
  }
  // The trigger stops inserts into device_status alone. The device is still found, so it is the
  // action's own write that fails, and that must give a 500 and an audited error.
  sql("CREATE TRIGGER no_status BEFORE INSERT ON device_status BEGIN SELECT RAISE(ABORT, 'status refused'); END;");
  LogCapture log;
  auto r = ask("POST", "/admin/devices/a3/suspend", bearer(acctA_));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(json(r)["code"], "internal");
  EXPECT_NE(json(r)["message"].get<std::string>().find("status refused"), std::string::npos) << r.body;
  EXPECT_NE(log.text().find("admin: alice@example.com suspend a3 err="), std::string::npos) << log.text();
}

TEST_F(AdminForce, PairPolicyRefusalsWriteNothing) {
  // An empty message skips the text comparison; it is used for the bad_json cases, where the
  // wording comes from the decoder.
  struct Case {
    std::string name, who, body;
    int status;
    std::string code, message;
  };
  const std::string a = acctA_, b = acctB_;
  const std::vector<Case> cases = {
      {"not json", a, "{", 400, "bad_json", ""},
      {"wrong type", a, R"({"device_a":1})", 400, "bad_json", ""},
      {"one side missing", a, R"({"device_a":"a1","policy":"blocked"})", 400, "bad_request",
       "device_a / device_b required"},
      {"same device", a, R"({"device_a":"a1","device_b":"a1","policy":"blocked"})", 400, "same_device",
       "device_a and device_b must differ"},
      {"policy case", a, R"({"device_a":"a1","device_b":"a2","policy":"Blocked"})", 400, "bad_policy",
       "policy must be one of: auto, relay-only, direct-only, blocked"},
      {"no policy", a, R"({"device_a":"a1","device_b":"a2"})", 400, "bad_policy",
       "policy must be one of: auto, relay-only, direct-only, blocked"},
      {"region without relay-only", a,
       R"({"device_a":"a1","device_b":"a2","policy":"direct-only","relay_region":"zz"})", 400, "bad_relay_region",
       "relay_region is only allowed with policy=relay-only"},
      {"unknown region", a, R"({"device_a":"a1","device_b":"a2","policy":"relay-only","relay_region":"R1"})", 400,
       "unknown_relay_region", "relay_region is not a known DERP region"},
      {"unknown device", a, R"({"device_a":"a1","device_b":"nope","policy":"blocked"})", 404, "device_not_found",
       "device not found"},
      {"two accounts", a, R"({"device_a":"a1","device_b":"b1","policy":"blocked"})", 400, "cross_account",
       "devices in different accounts"},
      {"another account's pair", b, R"({"device_a":"a1","device_b":"a2","policy":"blocked"})", 404,
       "device_not_found", "device not found"},
  };
  sql("UPDATE devices SET revoked_at = '2026-01-01T00:00:00Z' WHERE id = 'a3';");
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ask("PUT", "/admin/pair-policy", bearer(c.who), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json(r)["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(json(r)["message"], c.message);
    }
  }
  // a3 was revoked above. Setting a policy on a revoked device is refused, whereas deleting one is
  // allowed, as the delete test shows.
  auto revoked = ask("PUT", "/admin/pair-policy", bearer(acctA_), R"({"device_a":"a1","device_b":"a3","policy":"blocked"})");
  EXPECT_EQ(revoked.status, 404) << revoked.body;
  // Checked once after all the refusals, so a single case that wrote a row, an audit line or a
  // version bump fails the test here.
  EXPECT_EQ(scalar("SELECT count(*) FROM pair_link_policy"), "0");
  EXPECT_EQ(log.text().find("admin: "), std::string::npos) << log.text();
  EXPECT_EQ(topo_->Version(acctA_), 0u);
}

TEST_F(AdminForce, PairPolicySetReplacesAndAutoRemoves) {
  const std::string mine = bearer(acctA_);
  {
    LogCapture log;
    // The ids are sent as a2, a1 and stored as a1, a2, while the audit target keeps the order
    // sent, "a2:a1". The unknown field "extra" must not cause a refusal.
    auto r = ask("PUT", "/admin/pair-policy", mine,
                 R"({"device_a":"a2","device_b":"a1","policy":"relay-only","relay_region":"r1","extra":true})");
    ASSERT_EQ(r.status, 204) << r.body;
    EXPECT_NE(log.text().find("admin: alice@example.com pair-relay-only a2:a1 ok"), std::string::npos)
        << log.text();
  }
  EXPECT_EQ(scalar("SELECT device_a || ' ' || device_b || ' ' || policy || ' ' || relay_region || ' ' || "
                   "updated_by_admin_email FROM pair_link_policy"),
            "a1 a2 relay-only r1 alice@example.com");
  // Each successful write moves the account's version by exactly one, and the test keeps a running
  // count from here on. The hub key stays at 0 because a pair change concerns only its account.
  EXPECT_EQ(topo_->Version(acctA_), 1u);
  EXPECT_EQ(topo_->Version(topology::MgmtHubWakeKey), 0u);

  ASSERT_EQ(ask("PUT", "/admin/pair-policy", mine, R"({"device_a":"a1","device_b":"a2","policy":"blocked"})").status,
            204);
  // Replacing the policy drops the old region as well: "r1" does not survive the change to
  // blocked.
  EXPECT_EQ(scalar("SELECT policy || '|' || relay_region FROM pair_link_policy"), "blocked|");
  EXPECT_EQ(topo_->Version(acctA_), 2u);

  for (int i = 0; i < 2; ++i) {  // the second time there is no row left
    LogCapture log;
    auto r = ask("PUT", "/admin/pair-policy", mine, R"({"device_a":"a2","device_b":"a1","policy":"auto"})");
    ASSERT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(policyOf("a1", "a2"), "");
    EXPECT_NE(log.text().find("admin: alice@example.com pair-auto a2:a1 ok"), std::string::npos) << log.text();
  }
  // The count was 2 before the loop. The second "auto" removed nothing, yet it bumped the version
  // like the first, which gives 4.
  EXPECT_EQ(topo_->Version(acctA_), 4u);

  // The owner governs any pair.
  addB2();
  ASSERT_EQ(ask("PUT", "/admin/pair-policy", bearer(owner_), R"({"device_a":"b1","device_b":"b2","policy":"direct-only"})").status,
            204);
  // Set as b1, b2 and read as b2, b1, so this also checks that the order of the ids is ignored.
  EXPECT_EQ(policyOf("b2", "b1"), "direct-only");
  EXPECT_EQ(topo_->Version(acctB_), 1u);

  // A refused write is audited with its error.
  sql("CREATE TRIGGER no_pairs BEFORE INSERT ON pair_link_policy BEGIN SELECT RAISE(ABORT, 'pairs refused'); END;");
  LogCapture log;
  auto r = ask("PUT", "/admin/pair-policy", mine, R"({"device_a":"a1","device_b":"a3","policy":"blocked"})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(json(r)["code"], "internal");
  EXPECT_NE(log.text().find("admin: alice@example.com pair-blocked a1:a3 err="), std::string::npos) << log.text();
  // The refused insert returned before the bump, so the version is still the 4 reached earlier.
  EXPECT_EQ(topo_->Version(acctA_), 4u);
}

TEST_F(AdminForce, PairPolicyListShowsOnlyWhatTheCallerMaySee) {
  auto list = [&](const std::string& who) { return ask("GET", "/admin/pair-policy", bearer(who)); };
  // Nothing stored: null for a fleet-wide caller, an empty list otherwise.
  EXPECT_EQ(list(owner_).body, "null\n");
  // The raw bodies are compared because the difference between null and [] is the point here; the
  // closing newline belongs to the answer.
  EXPECT_EQ(list(acctB_).body, "[]\n");

  addB2();
  // These rows go straight to the store, so the test depends only on the listing. The second is
  // given as b2, b1 and comes back with b1 as DeviceA.
  ASSERT_TRUE(st_->SetPairPolicy(ctx_, "a1", "a2", "blocked", "", "alice@example.com").has_value());
  ASSERT_TRUE(st_->SetPairPolicy(ctx_, "b2", "b1", "relay-only", "r1", "owner@example.com").has_value());

  auto r = list(acctA_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto rows = json(r);
  ASSERT_EQ(rows.size(), 1u) << r.body;
  EXPECT_EQ(rows[0]["DeviceA"], "a1");
  EXPECT_EQ(rows[0]["DeviceB"], "a2");
  EXPECT_EQ(rows[0]["Policy"], "blocked");
  // An unset region is sent as an empty string; the key is not left out.
  EXPECT_EQ(rows[0]["RelayRegion"], "");
  EXPECT_EQ(rows[0]["UpdatedByAdminEmail"], "alice@example.com");
  EXPECT_TRUE(base::Time::ParseRFC3339(rows[0]["UpdatedAt"].get<std::string>()).has_value());

  rows = json(list(acctB_));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["DeviceA"], "b1");
  EXPECT_EQ(rows[0]["RelayRegion"], "r1");

  std::vector<std::string> all;
  for (const auto& row : json(list(owner_))) all.push_back(row["DeviceA"]);
  // The vectors are compared in order, so the order of the listing is checked as well as its
  // content.
  EXPECT_EQ(all, (std::vector<std::string>{"a1", "b1"}));
  EXPECT_EQ(list(acctEmpty_).status, 403);  // no pair-policy capability
}

TEST_F(AdminForce, PairPolicyDeleteWithDevicesGone) {
  ASSERT_TRUE(st_->SetPairPolicy(ctx_, "a1", "a2", "blocked", "", "alice@example.com").has_value());
  ASSERT_TRUE(st_->SetPairPolicy(ctx_, "a1", "a3", "direct-only", "", "alice@example.com").has_value());
  // Revoked by SQL rather than by a kick, so that no bump from the service disturbs the versions
  // counted below.
  sql("UPDATE devices SET revoked_at = '2026-01-01T00:00:00Z' WHERE id = 'a3';");
  struct Case {
    std::string name, who, path;
    int status;
    std::uint64_t versionA;  // account a's version afterwards
  };
  const std::string a = acctA_, b = acctB_, o = owner_;
  // The cases share one database and one version counter, so their order matters. Three refusals
  // leave account a at 0 and three deletes raise it to 1, 2 and 3. In gone/a1 the account comes
  // from the second id, since the first has no row. The last case finds no row for either id, so
  // it succeeds with the version still at 3.
  const std::vector<Case> cases = {
      {"same ids", a, "/admin/pair-policy/a1/a1", 400, 0},
      {"another account's pair", b, "/admin/pair-policy/a1/a2", 404, 0},
      {"one device gone, self scope", a, "/admin/pair-policy/a1/gone", 404, 0},
      {"own pair", a, "/admin/pair-policy/a2/a1", 204, 1},
      {"revoked device counts", a, "/admin/pair-policy/a3/a1", 204, 2},
      {"one device gone, owner", o, "/admin/pair-policy/gone/a1", 204, 3},
      {"both gone, owner: nobody woken", o, "/admin/pair-policy/gone/gone2", 204, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto r = ask("DELETE", c.path, bearer(c.who));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) expectRefusal(r, 400, "bad_request", "valid distinct a, b required");
    if (c.status == 404) expectRefusal(r, 404, "device_not_found", "device not found");
    EXPECT_EQ(topo_->Version(acctA_), c.versionA);
    // An audit line must appear exactly when the delete was carried out. The pairs with missing
    // devices count too, although no policy was stored for them.
    const bool audited = log.text().find(" pair-delete ") != std::string::npos;
    EXPECT_EQ(audited, c.status == 204) << log.text();
  }
  // The a1/a2 policy went with the "own pair" case and a1/a3 with the revoked device case.
  EXPECT_EQ(scalar("SELECT count(*) FROM pair_link_policy"), "0");
}

}  // namespace
}  // namespace coordapi
