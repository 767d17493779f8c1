/*
 * Checks the routes page end to end: devices and agent answers are written to the fixture's store,
 * Query's Routes is called, and the rows and conflicts it returns are compared. The first test
 * covers how agent version and newest answer decide each aspect's state. The second covers merging
 * declared with approved routes and the conflicts per account, then repeats the call with the
 * results table gone. Answers are dated back from the fixture's fixed now_, so online states and
 * the choice of the newest answer do not depend on the real clock.
 */
#include <gtest/gtest.h>

#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/query/query_readback_fixture_test.h"
#include "internal/coordsvc/query/query_routes.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using store::testing::Script;

class Routes : public testing::ReadbackViews {
 protected:
  // Asks as the owner for the whole fleet, so devices of every account come back. A failed call is
  // recorded and yields an empty view, which lets the test go on to its other checks.
  RoutesView routes() {
    auto v = svc_->Query.Routes(ctx_, owner_, Scope{.Fleet = true});
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    return v ? v->Value : RoutesView{};
  }
  template <typename Row>
  static const Row& rowOf(const std::vector<Row>& rows, const std::string& device) {
    // Finds rows by device id, so the tests do not depend on listing order. A missing row records
    // a failure and returns a static default row, which keeps the returned reference valid.
    for (const auto& r : rows) {
      if (r.ID == device) return r;
    }
    static const Row none;
    ADD_FAILURE() << "no row for " << device;
    return none;
  }
};

// The three aspects by agent version and readback: the gates, a false flag
// known, an absent or null flag unknown, undecodable or ill-shaped output,
// and a route action's answer carrying only some keys.
TEST_F(Routes, AspectStatesFromTheNewestReadback) {
  int n = 30;
  for (const char* id : {"dev_c", "dev_d", "dev_e", "dev_f", "dev_g"}) device(id, "10.168.0." + std::to_string(n++));
  set("dev_a", "version = 'v1.72.0'");
  // Exactly at the accept gate and below the other two: the forwardNAT and splitDNS values of true
  // must not show.
  result("rq_a", "dev_a", "get_state",
         R"({"acceptRoutes":true,"installedSubnetRoutes":["10.30.0.0/24"],"routeAcceptPeers":["dev_b"],)"
         R"("excludedSubnetRoutes":["10.31.0.0/24"],"forwardNAT":true,"splitDNS":true})",
         60s);
  set("dev_b", "version = 'v1.90.0'");
  // Above all gates: false counts as known, null as unknown, and the unrelated key "other" does no
  // harm.
  result("rq_b", "dev_b", "get_state",
         R"({"acceptRoutes":false,"forwardNAT":null,"splitDNS":false,"splitDNSActive":["corp.example"],)"
         R"("splitDNSUnreachable":["lab.example"],"other":{"x":1}})",
         60s);
  set("dev_c", "version = 'v1.90.0'");
  // Valid JSON without any of the flags: a usable readback that still leaves all three aspects
  // unknown.
  result("rq_c", "dev_c", "get_state", R"({"version":"v1.90.0"})", 60s);
  set("dev_d", "version = ''");
  // An empty version passes no gate, so the three true flags are ignored.
  result("rq_d", "dev_d", "get_state", R"({"acceptRoutes":true,"forwardNAT":true,"splitDNS":true})", 60s);
  set("dev_e", "version = 'v1.90.0'");
  // Fails at parsing, unlike dev_g's answer, which parses but has a value of the wrong type.
  result("rq_e", "dev_e", "get_state", "not json", 60s);
  set("dev_f", "version = 'v1.90.0'");
  result("rq_f1", "dev_f", "get_state", R"({"acceptRoutes":true,"forwardNAT":false,"splitDNS":true})", 60s);
  // Completed 30 s before now against 60 s for rq_f1, so it replaces that answer as a whole:
  // forward NAT turns on, while acceptRoutes and splitDNS are not carried over and become unknown.
  result("rq_f2", "dev_f", "set_forward_nat", R"({"forwardNAT":true,"forwardNATActive":["10.1.0.0/16"]})", 30s);
  set("dev_g", "version = 'v1.90.0'");
  // The string "yes" is no boolean, which also discards the well-formed splitDNS.
  result("rq_g", "dev_g", "get_state", R"({"acceptRoutes":"yes","splitDNS":true})", 60s);

  auto v = routes();
  // The flags follow the order of the checks below. dev_m1 keeps the fixture's version and has no
  // answer, so it stands for an untouched device.
  struct Case {
    std::string id;
    std::string forward, accept, split;
    bool forwardOn, acceptOn, splitOn, needsUpgrade, splitNeedsUpgrade;
  };
  for (const auto& c : std::vector<Case>{
           {"dev_a", "needsUpgrade", "known", "needsUpgrade", false, true, false, true, true},
           {"dev_b", "unknown", "known", "known", false, false, false, false, false},
           {"dev_c", "unknown", "unknown", "unknown", false, false, false, false, false},
           {"dev_d", "needsUpgrade", "needsUpgrade", "needsUpgrade", false, false, false, true, true},
           {"dev_e", "unknown", "unknown", "unknown", false, false, false, false, false},
           {"dev_f", "known", "unknown", "unknown", true, false, false, false, false},
           {"dev_g", "unknown", "unknown", "unknown", false, false, false, false, false},
           {"dev_m1", "needsUpgrade", "needsUpgrade", "needsUpgrade", false, false, false, true, true}}) {
    // Names the device in any failure of this round.
    SCOPED_TRACE(c.id);
    const auto& adv = rowOf(v.Advertise, c.id);
    const auto& acc = rowOf(v.Accept, c.id);
    EXPECT_EQ(adv.ForwardState, c.forward);
    EXPECT_EQ(acc.State, c.accept);
    EXPECT_EQ(acc.SplitDNSState, c.split);
    EXPECT_EQ(adv.ForwardOn, c.forwardOn);
    EXPECT_EQ(acc.AcceptOn, c.acceptOn);
    EXPECT_EQ(acc.SplitDNSOn, c.splitOn);
    EXPECT_EQ(adv.NeedsUpgrade, c.needsUpgrade);
    EXPECT_EQ(acc.SplitNeedsUpgrade, c.splitNeedsUpgrade);
  }
  const auto& a = rowOf(v.Accept, "dev_a");
  EXPECT_EQ(a.Installed, std::vector<std::string>{"10.30.0.0/24"});
  EXPECT_EQ(a.AcceptPeers, std::vector<std::string>{"dev_b"});
  EXPECT_EQ(a.ExcludedRoutes, std::vector<std::string>{"10.31.0.0/24"});
  EXPECT_TRUE(a.SplitDNSActive.empty());  // below its gate
  const auto& b = rowOf(v.Accept, "dev_b");
  // The lists are shown although dev_b reports splitDNS as false.
  EXPECT_EQ(b.SplitDNSActive, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(b.SplitDNSUnreachable, std::vector<std::string>{"lab.example"});
  EXPECT_EQ(rowOf(v.Advertise, "dev_f").ForwardActive, std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_TRUE(rowOf(v.Accept, "dev_g").Installed.empty());
}

// Declared and approved routes merged, and the conflicts of each account in
// the order of its first device: acct_o with a pending route, a route two
// devices advertise with approval and no online acceptor; acct_m with an
// online acceptor and the same route (nothing to report); acct_x with
// acceptors and no route.
TEST_F(Routes, ApprovalsAndConflicts) {
  // The fixture has only acct_o and acct_m, so the third account is added before its devices.
  Script(*st_,
         "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
         "('acct_x', 'x@example.com', 'x', '2026-01-01T00:00:00Z')");
  device("dev_c", "10.168.0.12");
  device("dev_x1", "10.168.0.40", "acct_x");
  device("dev_x2", "10.168.0.41", "acct_x");
  device("dev_x3", "10.168.0.42", "acct_x");
  const std::string accepting = R"({"acceptRoutes":true})";
  // Has no WHERE and so touches every device; it must run before the lines that set single devices
  // back to an hour ago. 10 s lies within the 120 s online window, 1 h outside it.
  Script(*st_, "UPDATE devices SET version = 'v1.90.0', last_seen_at = '" + ago(10s) + "'");
  set("dev_a",
      R"(advertised_routes = '["10.20.0.0/24","10.20.0.0/24","10.9.0.0/24"]', )"
      R"(approved_routes = '["10.20.0.0/24","10.99.0.0/24"]', advertise_enabled = 0)");
  set("dev_b", R"(advertised_routes = '["10.20.0.0/24"]', approved_routes = '["10.20.0.0/24"]', advertise_enabled = 1)");
  set("dev_c", "last_seen_at = '" + ago(1h) + "'");
  // Accepts routes but is offline, so acct_o still has no online acceptor.
  result("rq_c", "dev_c", "get_state", accepting, 60s);
  set("dev_m1", R"(advertised_routes = '["10.20.0.0/24"]', approved_routes = '["10.20.0.0/24"]')");
  // Advertises the same route as acct_o's devices, yet makes no duplicate, since routes are
  // compared within one account only.
  result("rq_m1", "dev_m1", "get_state", accepting, 60s, "acct_m");
  result("rq_x1", "dev_x1", "get_state", accepting, 60s, "acct_x");
  set("dev_x2", "last_seen_at = '" + ago(1h) + "'");
  // Offline, but listed in acct_x's conflict beside dev_x1, which triggers it.
  result("rq_x2", "dev_x2", "get_state", accepting, 60s, "acct_x");
  // Known not to accept, so it is left out of that conflict.
  result("rq_x3", "dev_x3", "get_state", R"({"acceptRoutes":false})", 60s, "acct_x");

  auto v = routes();
  const auto& a = rowOf(v.Advertise, "dev_a");
  // CIDRs keeps the stored repeat; Routes below drops it.
  EXPECT_EQ(a.CIDRs, (std::vector<std::string>{"10.20.0.0/24", "10.20.0.0/24", "10.9.0.0/24"}));
  ASSERT_EQ(a.Routes.size(), 3u);
  EXPECT_EQ(a.Routes[0].CIDR, "10.20.0.0/24");
  EXPECT_TRUE(a.Routes[0].Declared && a.Routes[0].Approved);
  EXPECT_EQ(a.Routes[1].CIDR, "10.9.0.0/24");
  EXPECT_TRUE(a.Routes[1].Declared && !a.Routes[1].Approved);
  EXPECT_EQ(a.Routes[2].CIDR, "10.99.0.0/24");
  EXPECT_TRUE(!a.Routes[2].Declared && a.Routes[2].Approved);
  EXPECT_EQ(a.PendingCount, 1);
  EXPECT_FALSE(a.AdvertiseOn);
  EXPECT_TRUE(a.Online);
  const auto& c = rowOf(v.Advertise, "dev_c");
  EXPECT_TRUE(c.CIDRs.empty());
  EXPECT_TRUE(c.Routes.empty());
  EXPECT_EQ(c.PendingCount, 0);

  // Compares the whole list, so order counts: acct_o's three conflicts, none for acct_m, then
  // acct_x's one.
  EXPECT_EQ(v.Conflicts, (std::vector<RouteConflict>{
                             {"pending_approval", "10.9.0.0/24", {"dev_a"}},
                             {"duplicate_advertise", "10.20.0.0/24", {"dev_a", "dev_b"}},
                             {"advertise_without_acceptor", "10.20.0.0/24", {"dev_a", "dev_b"}},
                             {"accept_without_advertiser", "", {"dev_x1", "dev_x2"}},
                         }));

  // Without readbacks no acceptor is known: acct_m's route lacks one and
  // acct_x has nothing to report.
  Script(*st_, "ALTER TABLE diag_results RENAME TO diag_results_gone");
  // The call still succeeds without the results table; the readbacks are just missing.
  v = routes();
  EXPECT_EQ(rowOf(v.Accept, "dev_x1").State, "unknown");
  // acct_o's three stay, as its only acceptor was offline anyway; acct_m gains one and acct_x
  // loses its own.
  ASSERT_EQ(v.Conflicts.size(), 4u);
  EXPECT_EQ(v.Conflicts.back(), (RouteConflict{"advertise_without_acceptor", "10.20.0.0/24", {"dev_m1"}}));
}

}  // namespace
}  // namespace coordsvc
