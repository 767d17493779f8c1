// The topology page through the console's route table: the page and its
// body for a member and for the owner, the matrix at its device bound and
// the notice past it, the pair-policy writes with their
// refusals and audit lines, the dial-override form's refusals, the route
// trace's queueing, and a hostile fixture whose names make no markup.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/base/url.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/frame/page_testutil_test.h"
#include "internal/webui/network/topology.h"

namespace webui {
namespace {

using namespace std::chrono_literals;
using html::testing::Token;
using html::testing::Tokenize;
using testing::byID;
using testing::form;
using testing::LogCapture;

// The owner's oA and oB (v1.71.0) and oOld (v1.70.9); acct_a's d1 and d2;
// acct_b's b1. Two relay regions, fra and ams. oA and oOld report a direct
// link to oB; nothing reports from oB.
class TopologyPage : public testing::ConsoleFixture {
 protected:
  // The tests below count on these exact rows: three owner devices give six matrix cells, and oOld
  // differs from the others in its version alone. The seeding comes before start(), so the console
  // comes up with the devices, links and regions in place.
  void SetUp() override {
    ConsoleFixture::SetUp();
    for (auto [id, vip, account, version] : std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
             {"oA", "10.0.2.1", "acct_owner", "v1.71.0"},
             {"oB", "10.0.2.2", "acct_owner", "v1.71.0"},
             {"oOld", "10.0.2.3", "acct_owner", "v1.70.9"},
             {"d1", "10.0.0.1", "acct_a", "v1.71.0"},
             {"d2", "10.0.0.2", "acct_a", "v1.71.0"},
             {"b1", "10.0.1.1", "acct_b", "v1.71.0"}}) {
      auto d = device(id, vip, account);
      d.Version = version;
      create(d);
    }
    // A peer that has not been seen lately makes its links stale, which changes the cell class and
    // takes the trace button away. One shared current timestamp keeps every seeded device online
    // for the test.
    store::testing::Script(*s_, "UPDATE devices SET last_seen_at = '" + base::Time::Now().FormatRFC3339Nano() + "'");
    // Both rows carry the same endpoint and state, so a different answer for oOld can only come
    // from its version. The endpoint is also the target that the Traceroute test expects in the
    // queued request.
    for (const char* reporter : {"oA", "oOld"}) {
      store::LinkStatusRow l{.ReporterDeviceID = reporter, .PeerDeviceID = "oB", .Mode = "direct",
                             .LastHandshake = base::Time::Now(), .Endpoint = "203.0.113.5:41641",
                             .ReportedAt = base::Time::Now(), .LinkState = "direct_preferred"};
      // A fatal failure here leaves SetUp before start(), and gtest then skips the test body, so
      // no test runs on half a fixture.
      ASSERT_TRUE(s_->UpsertLinkStatus(ctx_, l));
    }
    Deps d = consoleDeps();
    // The names differ from the ids, so a test can tell which of the two the page prints. The
    // address of ams is used again in DialOverrideForm as the address that an override for fra
    // collides with.
    d.DerpRegions = {{.RegionID = "fra", .RegionName = "Frankfurt", .Hostname = "192.0.2.10", .Port = 443},
                     {.RegionID = "ams", .RegionName = "Amsterdam", .Hostname = "192.0.2.20", .Port = 443}};
    start(std::move(d));
  }
  testing::Answer put(const std::string& account, const std::string& path, const std::string& body) {
    return call(account, "PUT", path, body);
  }
  // Reads the table itself instead of the page, one string per row, such as "oA:oB relay-only
  // fra". A row without a region ends in a space, as in "d1:d2 blocked ", and the expected values
  // must keep it. Sorting on the whole string makes the comparison independent of insertion order.
  std::vector<std::string> policies() {
    std::vector<std::string> out;
    for (const auto& row : store::testing::Sql(*s_, "SELECT device_a || ':' || device_b || ' ' || policy || ' ' || "
                                                    "COALESCE(relay_region, '') FROM pair_link_policy ORDER BY 1")) {
      out.push_back(row.Text(0));
    }
    return out;
  }
};

TEST_F(TopologyPage, PairPolicyRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // Each body breaks one rule and keeps the rest valid, so the exact text shows which check
  // answered. The device "nope" is well formed and distinct from oA, so it passes the form checks
  // and fails only when the device is looked up.
  for (const auto& c : std::vector<Case>{
           {form({{"device_a", "oA"}, {"device_b", "oA"}, {"policy", "blocked"}}), 400,
            "valid distinct device_a, device_b required\n"},
           {form({{"device_a", ""}, {"device_b", "oB"}, {"policy", "blocked"}}), 400,
            "valid distinct device_a, device_b required\n"},
           {form({{"device_a", "oA"}, {"device_b", "oB"}, {"policy", "sideways"}}), 400, "invalid policy\n"},
           {form({{"device_a", "oA"}, {"device_b", "oB"}, {"policy", "direct-only"}, {"relay_region", "fra"}}), 400,
            "relay_region is only allowed with policy=relay-only\n"},
           {form({{"device_a", "oA"}, {"device_b", "oB"}, {"policy", "relay-only"}, {"relay_region", "nyc"}}), 400,
            "relay_region is not a known DERP region\n"},
           {form({{"device_a", "oA"}, {"device_b", "nope"}, {"policy", "blocked"}}), 400, "device not found\n"},
       }) {
    auto a = put("acct_owner", "/ui/admin/pair-policy", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.text) << c.body;
  }
  // A refusal must leave the table untouched, so this runs after all the cases and before anything
  // is stored.
  EXPECT_TRUE(policies().empty());

  // A revoked device cannot get a policy, but its pair can be cleared.
  store::testing::Script(*s_, "UPDATE devices SET revoked_at = '2026-01-02T00:00:00Z' WHERE id = 'oOld'");
  // A revoked device gets the same answer as an id that was never there.
  auto a = put("acct_owner", "/ui/admin/pair-policy", form({{"device_a", "oA"}, {"device_b", "oOld"}, {"policy", "blocked"}}));
  EXPECT_EQ(std::make_pair(a.status, a.body), std::make_pair(400, std::string("device not found\n")));
  // The put above was refused, so this pair has no row at all. The delete still answers 200, which
  // means clearing does not depend on a stored policy or on both devices being active.
  EXPECT_EQ(call("acct_owner", "DELETE", "/ui/admin/pair-policy/oA/oOld").status, 200);
}

TEST_F(TopologyPage, PairPolicySetClearAndAudit) {
  // Opened before the first write, since the counts below are totals for the test and not for the
  // last request.
  LogCapture log;
  // The devices are sent in reverse order on purpose. The row is stored under the sorted pair
  // oA:oB, while the audit line keeps the order of the request, oB:oA.
  auto a = put("acct_owner", "/ui/admin/pair-policy",
               form({{"device_a", "oB"}, {"device_b", "oA"}, {"policy", "relay-only"}, {"relay_region", "fra"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  const auto toks = Tokenize(a.body);
  ASSERT_NE(byID(toks, "topology-body"), nullptr);
  ASSERT_NE(byID(toks, "topology-matrix"), nullptr);
  // The cell shows the region's name, although the form sent and the table keeps the id fra.
  EXPECT_NE(a.body.find("R→Frankfurt"), std::string::npos);
  // The ledger under the body rides along out of band, with the new row.
  const Token* ledger = byID(toks, "policies-section");
  ASSERT_NE(ledger, nullptr);
  // Attr returns a pointer that is null when the attribute is absent, so it is asserted before the
  // next line reads through it. With this attribute htmx swaps the section by its id, apart from
  // the request's own target.
  ASSERT_NE(ledger->Attr("hx-swap-oob"), nullptr);
  EXPECT_EQ(*ledger->Attr("hx-swap-oob"), "true");
  EXPECT_NE(a.body.find("Reset All (1)"), std::string::npos);
  EXPECT_EQ(policies(), (std::vector<std::string>{"oA:oB relay-only fra"}));
  EXPECT_EQ(log.count("admin: owner@example.test pair-relay-only oB:oA ok"), 1);

  // "auto" clears it; auto on a pair without a policy is a no-op that is
  // still audited.
  for (int i = 0; i < 2; ++i) {
    // The first pass removes the fra row and the second finds nothing to remove. Both answer with
    // the text of a ledger without policies, and both write an audit line, hence the count of two
    // below.
    a = put("acct_owner", "/ui/admin/pair-policy", form({{"device_a", "oA"}, {"device_b", "oB"}, {"policy", "auto"}}));
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("没有生效中的覆盖策略"), std::string::npos);
  }
  EXPECT_TRUE(policies().empty());
  EXPECT_EQ(log.count("admin: owner@example.test pair-auto oA:oB ok"), 2);

  // The ledger: a delete and a reset of everything the caller governs.
  for (auto [x, y, p] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"oA", "oB", "blocked"}, {"oA", "oOld", "direct-only"}, {"d1", "d2", "blocked"}}) {
    // Three rows for three ways out: the delete takes oA:oB, the member's reset takes d1:d2, and
    // the owner's reset takes what is left, oA:oOld. ASSERT stops the test early if one of them
    // was never stored.
    ASSERT_EQ(put("acct_owner", "/ui/admin/pair-policy", form({{"device_a", x}, {"device_b", y}, {"policy", p}})).status,
              200);
  }
  // The path names the pair in reverse and still hits the row stored as oA:oB. As with the put,
  // the audit line repeats the order of the request.
  a = call("acct_owner", "DELETE", "/ui/admin/pair-policy/oB/oA");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(byID(Tokenize(a.body), "policies-section"), nullptr);
  EXPECT_EQ(log.count("admin: owner@example.test pair-delete oB:oA ok"), 1);
  EXPECT_EQ(policies(), (std::vector<std::string>{"d1:d2 blocked ", "oA:oOld direct-only "}));

  // A member holding only pairpolicy.manage@self resets its own pairs only.
  grant("acct_a", {"pairpolicy.manage@self"});
  a = call("acct_a", "POST", "/ui/admin/pair-policy/reset-all");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(policies(), (std::vector<std::string>{"oA:oOld direct-only "}));
  // A reset is audited pair by pair, in the same form as a single delete and under the caller's
  // own address.
  EXPECT_EQ(log.count("admin: a@example.com pair-delete d1:d2 ok"), 1);
  // The member's ledger reads as having no policies although the owner's oA:oOld row still stands,
  // so it lists what the caller may govern and not the whole table.
  EXPECT_NE(a.body.find("没有生效中的覆盖策略"), std::string::npos);
  a = call("acct_owner", "POST", "/ui/admin/pair-policy/reset-all");
  EXPECT_TRUE(policies().empty());
}

TEST_F(TopologyPage, MemberPairRights) {
  grant("acct_a", {"pairpolicy.manage@self", "topology.view@self"});
  // Owning one end is not enough with an @self capability: d1 is the caller's own, b1 belongs to
  // acct_b, and the pair is refused. The next put, with both ends in acct_a, goes through.
  auto a = put("acct_a", "/ui/admin/pair-policy", form({{"device_a", "d1"}, {"device_b", "b1"}, {"policy", "blocked"}}));
  EXPECT_EQ(std::make_pair(a.status, a.body), std::make_pair(400, std::string("pair not allowed\n")));
  a = put("acct_a", "/ui/admin/pair-policy", form({{"device_a", "d1"}, {"device_b", "d2"}, {"policy", "blocked"}}));
  EXPECT_EQ(a.status, 200) << a.body;
  // The delete is bound by the same ownership rule as the put. No policy is stored for oA and oB
  // here, so the refusal is about the pair and not about a missing row.
  a = call("acct_a", "DELETE", "/ui/admin/pair-policy/oA/oB");
  EXPECT_EQ(std::make_pair(a.status, a.body), std::make_pair(400, std::string("pair not allowed\n")));
  // Without the capability the route gate answers.
  EXPECT_EQ(put("acct_b", "/ui/admin/pair-policy", form({{"device_a", "b1"}, {"device_b", "d1"}, {"policy", "auto"}}))
                .status,
            403);
}

TEST_F(TopologyPage, DialOverrideForm) {
  LogCapture log;
  // The device stays oA, and the port is passed as text so that input which is not a number
  // reaches the server unchanged.
  const auto set = [&](std::string_view region, std::string_view host, std::string_view port) {
    return put("acct_owner", "/ui/admin/derp-dial-override",
               form({{"device_id", "oA"}, {"region_id", region}, {"dial_host", host}, {"dial_port", port}}));
  };
  // Apart from "abc", these are strings that a lenient number parser would take in whole or in
  // part: a leading plus, digits with a tail, and an exponent.
  for (const char* port : {"abc", "+443", "443x", "4e2"}) {
    auto bad = set("fra", "192.0.2.99", port);
    // A bad field answers 200 with the message inside the returned markup, because htmx by default
    // does not swap in a 4xx answer. The requests further down that lack an id or name a foreign
    // device get a plain 400 text instead.
    ASSERT_EQ(bad.status, 200) << port;
    EXPECT_NE(bad.body.find("端口必须是数字"), std::string::npos) << port;
  }
  // A minus sign is accepted as part of a number, unlike the plus above, so "-5" reaches the range
  // check and gets its message. 70000 below fails the same check from the other end.
  auto a = set("fra", "192.0.2.99", "-5");
  EXPECT_NE(a.body.find("dial_port must be 1-65535"), std::string::npos);
  a = set("fra", "relay.example.com", "443");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("dial_host must be an IP literal (no hostnames: the routing hot path must not depend on DNS)"),
            std::string::npos);
  a = set("fra", "192.0.2.99", "70000");
  EXPECT_NE(a.body.find("dial_port must be 1-65535"), std::string::npos);
  // The other region's canonical address: a collision.
  a = set("fra", "192.0.2.20", "443");
  EXPECT_NE(a.body.find("dial address 192.0.2.20:443"), std::string::npos) << a.body;
  // None of the refusals above may leave an audit line. The search text is the bare action name,
  // so it would match a line with any outcome.
  EXPECT_EQ(log.count("derp-dial-override"), 0);

  a = set(" fra ", " 192.0.2.99 ", "8443");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.find("class=\"err"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("192.0.2.99:8443"), std::string::npos);
  // Saving an override does not make it effective. The state compares it with the address the
  // device reports using, and no such report from oA is set up here, so it shows as not in effect.
  EXPECT_NE(a.body.find("未生效"), std::string::npos);
  EXPECT_EQ(log.count("admin: owner@example.test derp-dial-override oA:fra ok"), 1);

  EXPECT_EQ(put("acct_owner", "/ui/admin/derp-dial-override", form({{"device_id", "oA"}})).body,
            "device_id / region_id required\n");
  grant("acct_b", {"device.dial_override@self"});
  // The capability lets acct_b past the route gate, but @self covers only its own devices. The
  // owner's oA is therefore answered like a device that does not exist.
  a = put("acct_b", "/ui/admin/derp-dial-override",
          form({{"device_id", "oA"}, {"region_id", "fra"}, {"dial_host", "192.0.2.5"}, {"dial_port", "1"}}));
  EXPECT_EQ(std::make_pair(a.status, a.body), std::make_pair(400, std::string("device not found\n")));
  // The override saved for oA and fra above is still there, so this refusal comes from whose
  // device it is and not from a missing override.
  a = call("acct_b", "DELETE", "/ui/admin/derp-dial-override/oA/fra");
  EXPECT_EQ(std::make_pair(a.status, a.body), std::make_pair(400, std::string("device not found\n")));

  a = call("acct_owner", "DELETE", "/ui/admin/derp-dial-override/oA/fra");
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("没有拨号覆盖"), std::string::npos);
  EXPECT_EQ(log.count("admin: owner@example.test derp-dial-override-delete oA:fra ok"), 1);
}

TEST_F(TopologyPage, Traceroute) {
  auto a = call("acct_owner", "POST", "/ui/topology/traceroute", form({{"reporter", "oA"}, {"peer", "oB"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "");
  // Kept in a named string because the match results hold iterators into it, and m[1] is read
  // further down. Matching against a temporary would leave them dangling.
  const std::string to = a.headers.Get("HX-Redirect");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(to, m, std::regex("/ui/disconnects\\?focus=(diagreq_[0-9a-f]{64})"))) << to;
  // The id was matched as a fixed prefix and 64 hex digits just above, so it can be joined into
  // the SQL text without quoting.
  const auto rows = store::testing::Sql(
      *s_, "SELECT device_id, account_id, action, params FROM diag_requests WHERE id = '" + m[1].str() + "'");
  ASSERT_EQ(rows.size(), 1u);
  // The trace is queued for the reporting end of the link, since that is the device whose path to
  // the peer is in question.
  EXPECT_EQ(rows[0].Text(0), "oA");
  EXPECT_EQ(rows[0].Text(1), "acct_owner");
  EXPECT_EQ(rows[0].Text(2), "traceroute");
  // The stored text is compared as it is, so key order and spacing count. The target is the
  // endpoint from the link report in SetUp, not the peer's virtual address.
  EXPECT_EQ(rows[0].Text(3), R"({"target":"203.0.113.5:41641","maxHops":30,"path":"direct"})");

  struct Case {
    std::string account, reporter, peer;
    int status;
    std::string text;
  };
  // The order of answers matters here. oB and oA both exist, but only oA has reported, so the
  // reverse direction is a 400. oOld has a report and fails on its version, one step below
  // v1.71.0. A pair across two accounts and an unknown reporter get the same 404.
  for (const auto& c : std::vector<Case>{
           {"acct_owner", "oB", "oA", 400, "该链路暂无上报数据\n"},
           {"acct_owner", "oOld", "oB", 400, "agent 版本过低,需 ≥ v1.71.0\n"},
           {"acct_owner", "oA", "", 400, "reporter+peer required\n"},
           {"acct_owner", "oA", "d1", 404, "not found\n"},
           {"acct_owner", "ghost", "oB", 404, "not found\n"},
       }) {
    a = call(c.account, "POST", "/ui/topology/traceroute", form({{"reporter", c.reporter}, {"peer", c.peer}}));
    EXPECT_EQ(std::make_pair(a.status, a.body), std::make_pair(c.status, c.text)) << c.reporter << ">" << c.peer;
  }
  grant("acct_a", {"topology.trace@self"});
  // The link from oA to oB exists and was traced above, yet acct_a gets the answer given for an
  // unknown device, because its capability covers only its own account.
  a = call("acct_a", "POST", "/ui/topology/traceroute", form({{"reporter", "oA"}, {"peer", "oB"}}));
  EXPECT_EQ(std::make_pair(a.status, a.body), std::make_pair(404, std::string("not found\n")));
  // Two clicks, two requests; the refusals queued nothing.
  a = call("acct_owner", "POST", "/ui/topology/traceroute", form({{"reporter", "oA"}, {"peer", "oB"}}));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(store::testing::Sql(*s_, "SELECT COUNT(*) FROM diag_requests WHERE action = 'traceroute'")[0].Text(0), "2");
}

TEST_F(TopologyPage, PageForMemberAndOwner) {
  grant("acct_a", {"topology.view@self", "topology.trace@self"});
  // The member asks for another account on purpose. The page must fall back to the caller's own
  // devices without an error.
  auto a = call("acct_a", "GET", "/ui/topology?account=acct_owner");
  ASSERT_EQ(a.status, 200) << a.body;
  auto toks = Tokenize(a.body);
  EXPECT_EQ(byID(toks, "topo-account"), nullptr);
  ASSERT_NE(byID(toks, "topo-refresh"), nullptr);
  // The address for refreshing carries no account either, so the ignored parameter does not travel
  // on to later requests.
  EXPECT_EQ(*byID(toks, "topo-refresh")->Attr("hx-get"), "/ui/topology/body");
  EXPECT_EQ(a.body.find("host-oA"), std::string::npos);  // the parameter is ignored
  EXPECT_NE(a.body.find("host-d1"), std::string::npos);
  // The grant covers viewing and tracing only, so the two sections for managing policies and dial
  // overrides are left out of the page.
  EXPECT_EQ(byID(toks, "policies-section"), nullptr);
  EXPECT_EQ(byID(toks, "dial-override-section"), nullptr);
  // Both link reports come from the owner's devices, so acct_a has two nodes and no link to show.
  EXPECT_NE(a.body.find("暂无链路数据"), std::string::npos);

  a = call("acct_owner", "GET", "/ui/topology?account=acct_owner");
  ASSERT_EQ(a.status, 200) << a.body;
  toks = Tokenize(a.body);
  ASSERT_NE(byID(toks, "topo-account"), nullptr);
  // For the owner the chosen account is part of the refresh address. Without it a refresh would
  // lose the choice.
  EXPECT_EQ(*byID(toks, "topo-refresh")->Attr("hx-get"), "/ui/topology/body?account=acct_owner");
  std::vector<std::string> emails;
  std::string selected;
  for (const auto& t : toks) {
    if (t.kind != Token::StartTag || t.name != "option" || !t.Attr("value")) continue;
    // Other option elements may carry a value too, and the prefix picks out the account list.
    // Despite its name the vector holds account ids, in page order.
    if (t.Attr("value")->starts_with("acct_")) emails.push_back(*t.Attr("value"));
    // The presence of the attribute is what counts, whatever its value, so the pointer is tested
    // and not the text.
    if (t.Attr("selected")) selected = *t.Attr("value");
  }
  EXPECT_EQ(emails, (std::vector<std::string>{"acct_a", "acct_b", "acct_owner"}));
  EXPECT_EQ(selected, "acct_owner");
  ASSERT_NE(byID(toks, "policies-section"), nullptr);
  ASSERT_NE(byID(toks, "dial-override-section"), nullptr);
  ASSERT_NE(byID(toks, "topo-region-opts"), nullptr);
  // oA's report: a direct cell with its trace button; oOld's: "需升级".
  int cells = 0, picks = 0;
  for (const auto& t : toks) {
    // Cells on the diagonal carry no data-a attribute, so three devices give 3 x 3 - 3 = 6 counted
    // cells. All six can be picked, because the owner may set a policy on each pair.
    if (t.kind != Token::StartTag || t.name != "td" || !t.Attr("data-a")) continue;
    ++cells;
    picks += t.Attr("class")->find("pick") != std::string::npos;
    if (*t.Attr("data-a") == "oA" && *t.Attr("data-b") == "oB") {
      EXPECT_EQ(*t.Attr("class"), "c cell-direct pick");
    }
  }
  EXPECT_EQ(cells, 6);
  EXPECT_EQ(picks, 6);
  EXPECT_NE(a.body.find("路由跟踪(直连)"), std::string::npos);
  EXPECT_NE(a.body.find("— 需升级"), std::string::npos);

  // The body route honours the account parameter for the owner, so it shows acct_a's devices and
  // none of the owner's own.
  a = call("acct_owner", "GET", "/ui/topology/body?account=acct_a");
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("host-d1"), std::string::npos);
  EXPECT_EQ(a.body.find("host-oA"), std::string::npos);
  EXPECT_NE(byID(Tokenize(a.body), "topology-body"), nullptr);
}

// The owner's account grows to the matrix's bound, then one past it: the
// matrix gives way to a notice that keeps the matrix's id, the link table
// and the ledgers stay, and a pair-policy edit still answers the element
// the page swaps.
TEST_F(TopologyPage, MatrixBoundAndPast) {
  // Counts the cells off the diagonal, as in the page test above: a table of n devices gives n *
  // (n - 1), and the notice gives 0.
  const auto matrixCells = [](const std::vector<Token>& toks) {
    int n = 0;
    for (const auto& t : toks) n += t.kind == Token::StartTag && t.name == "td" && t.Attr("data-a") != nullptr;
    return n;
  };
  const auto grow = [&](std::size_t to) {
    auto have = std::stoul(store::testing::Sql(*s_, "SELECT COUNT(*) FROM devices WHERE account_id = 'acct_owner'")[0]
                               .Text(0));
    for (; have < to; ++have) create(device(fmt::format("m{:04}", have), fmt::format("10.0.{}.{}", 3 + have / 250,
                                                                                    1 + have % 250), "acct_owner"));
    // Runs over all devices again, so the new rows are online and the older ones do not go stale
    // while the account grows.
    store::testing::Script(*s_, "UPDATE devices SET last_seen_at = '" + base::Time::Now().FormatRFC3339Nano() + "'");
  };

  grow(kMatrixMaxNodes);
  auto a = call("acct_owner", "GET", "/ui/topology?account=acct_owner");
  ASSERT_EQ(a.status, 200);
  auto toks = Tokenize(a.body);
  ASSERT_NE(byID(toks, "topology-matrix"), nullptr);
  EXPECT_EQ(byID(toks, "topology-matrix")->name, "table");
  // With the bound at 200 this is 200 * 199 = 39800 cells. The bound itself still gets a matrix.
  EXPECT_EQ(matrixCells(toks), static_cast<int>(kMatrixMaxNodes * (kMatrixMaxNodes - 1)));
  EXPECT_EQ(a.body.find("不再绘制矩阵"), std::string::npos);

  grow(kMatrixMaxNodes + 1);
  // The full page and the body route must agree, since a refresh puts the body's answer where the
  // page's first one stood.
  for (const char* path : {"/ui/topology?account=acct_owner", "/ui/topology/body?account=acct_owner"}) {
    a = call("acct_owner", "GET", path);
    ASSERT_EQ(a.status, 200) << path;
    toks = Tokenize(a.body);
    // The notice takes over the id of the table, so a swap aimed at that id finds an element on
    // either side of the bound. Only the tag name tells the two apart.
    const Token* notice = byID(toks, "topology-matrix");
    ASSERT_NE(notice, nullptr) << path;
    EXPECT_EQ(notice->name, "div") << path;
    EXPECT_EQ(matrixCells(toks), 0) << path;
    // The text spells out 201 and 200, so a change to kMatrixMaxNodes needs a change here as well.
    EXPECT_NE(a.body.find("本账号共 201 台设备,超过连通性矩阵的上限 200 台,不再绘制矩阵。"), std::string::npos) << path;
    EXPECT_NE(a.body.find("路由跟踪(直连)"), std::string::npos) << path;  // the link table stays
  }
  a = call("acct_owner", "GET", "/ui/topology?account=acct_owner");
  toks = Tokenize(a.body);
  EXPECT_NE(byID(toks, "policies-section"), nullptr);
  EXPECT_NE(byID(toks, "dial-override-section"), nullptr);

  a = put("acct_owner", "/ui/admin/pair-policy",
          form({{"device_a", "oA"}, {"device_b", "m0150"}, {"policy", "relay-only"}, {"relay_region", "ams"},
                {"account", "acct_owner"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  // Stored in sorted order again: "m0150" comes before "oA", although the form sent oA first.
  EXPECT_EQ(policies(), (std::vector<std::string>{"m0150:oA relay-only ams"}));
  toks = Tokenize(a.body);
  ASSERT_NE(byID(toks, "topology-matrix"), nullptr);
  EXPECT_EQ(byID(toks, "topology-matrix")->name, "div");
  const Token* ledger = byID(toks, "policies-section");
  ASSERT_NE(ledger, nullptr);
  EXPECT_NE(ledger->Attr("hx-swap-oob"), nullptr);
  EXPECT_NE(a.body.find("Reset All (1)"), std::string::npos);
  // Cleared from the ledger as well.
  a = call("acct_owner", "DELETE", "/ui/admin/pair-policy/oA/m0150");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(policies().empty());
}

TEST_F(TopologyPage, HostileNamesMakeNoMarkup) {
  // Closes a quoted attribute and its tag, then opens elements of its own, so it would show up in
  // attribute values as well as in text. It holds no single quote, which would end the SQL literal
  // it is pasted into below.
  const std::string evil = "\"><script>alert(1)</script><img src=x onerror=alert(2)>";
  store::testing::Script(*s_, "UPDATE devices SET hostname = '" + evil + "', note = '' WHERE id = 'oB';"
                              "UPDATE accounts SET email = 'x\"><b>@example.test' WHERE id = 'acct_b'");
  // Written straight to the store, so the markup in the region id and in the last argument does
  // not have to pass the form's checks.
  ASSERT_TRUE(s_->SetDerpDialOverride(ctx_, "oB", "<em>", "192.0.2.1", 1, "<u>@x"));
  // Gives the pair ledger a row that involves oB, so the hostile hostname has one more place to
  // appear.
  ASSERT_EQ(put("acct_owner", "/ui/admin/pair-policy", form({{"device_a", "oA"}, {"device_b", "oB"}, {"policy", "blocked"}}))
                .status,
            200);
  auto a = call("acct_owner", "GET", "/ui/topology");
  ASSERT_EQ(a.status, 200) << a.body;
  // Looks at parsed start tags and not at the raw text. An escaped name stays text, while a leaked
  // one would turn up here as an element or an onerror attribute.
  for (const auto& t : Tokenize(a.body)) {
    if (t.kind != Token::StartTag) continue;
    EXPECT_NE(t.name, "img");
    EXPECT_NE(t.name, "em");
    EXPECT_NE(t.name, "u");
    if (t.name == "script") {
      // The page may load scripts of its own by address, so script tags as such are allowed. The
      // one in the hostname has no src and would be caught here.
      EXPECT_TRUE(t.Attr("src")) << "inline script";
    }
    EXPECT_EQ(t.Attr("onerror"), nullptr);
  }
  // Shows that the name was printed, in escaped form. Without this the checks above would also
  // pass on a page that left the name out.
  EXPECT_NE(a.body.find("&lt;script&gt;"), std::string::npos);
}

}  // namespace
}  // namespace webui
