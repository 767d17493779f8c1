// The subnet routes page through the console's route table: the rules of
// the approval form, the seven writes with their refusals, the three
// sections' branches keyed on the readback states, the lifecycle badges
// (confirmed from readbacks as the page renders, also on a read-only box),
// the warnings per kind and a hostile fixture.
#include <gtest/gtest.h>

#include <algorithm>

#include <latch>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/url.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/frame/page_testutil_test.h"
#include "internal/webui/network/subnet_routes.h"

namespace webui {
namespace {

using namespace std::chrono_literals;
using html::testing::Token;
using html::testing::Tokenize;
using testing::contains;
using testing::tagsWhere;
using testing::textWhere;
using strings = std::vector<std::string>;

TEST(RouteApproval, ApplyAppendsOrDropsKeepingOrder) {
  struct Case {
    strings approved, targets;
    bool approve;
    strings want;
  };
  for (const auto& c : std::vector<Case>{
           {{"10.1.0.0/16", "10.2.0.0/16"}, {"10.3.0.0/16", "10.1.0.0/16", "10.4.0.0/16"}, true,
            {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16", "10.4.0.0/16"}},
           {{"10.1.0.0/16", "10.2.0.0/16", "10.1.0.0/16"}, {}, true, {"10.1.0.0/16", "10.2.0.0/16"}},
           {{"10.1.0.0/16", "10.2.0.0/16", "10.1.0.0/16"}, {"10.1.0.0/16"}, false, {"10.2.0.0/16"}},
           {{"10.1.0.0/16"}, {"10.9.0.0/16"}, false, {"10.1.0.0/16"}},  // not approved: unchanged
           {{}, {"10.9.0.0/16", "10.9.0.0/16"}, true, {"10.9.0.0/16"}},
       }) {
    EXPECT_EQ(applyRouteApproval(c.approved, c.targets, c.approve), c.want);
  }
}

TEST(RouteApproval, RevokeTakesStoredTextVerbatim) {
  struct Case {
    strings approved, requested;
    strings want;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           // A stored non-canonical entry is revoked by its exact text.
           {{"192.168.1.7/24", "10.0.0.0/8"}, {"192.168.1.7/24"}, {"192.168.1.7/24"}, ""},
           // Others are canonicalised, after the verbatim ones.
           {{"10.0.0.0/8"}, {"172.16.1.1/12", "10.0.0.0/8"}, {"10.0.0.0/8", "172.16.0.0/12"}, ""},
           // A stored entry that is no longer valid still matches.
           {{"junk"}, {"junk"}, {"junk"}, ""},
           {{"10.0.0.0/8"}, {"junk"}, {}, "not a valid CIDR: \"junk\""},
       }) {
    auto got = revokeTargets(c.approved, c.requested);
    // A non-empty err marks a refused case. The ASSERT stops the test before error() is read from
    // a result that holds a value.
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    // The streamed error text is evaluated only when the assertion fails, so error() is not called
    // on a successful result.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// acct_a: adv (v1.90.0, advertises two CIDRs, one approved), acc (v1.90.0,
// accepts), mid (v1.86.0), low (v1.72.0), old (v1.71.0), off (v1.90.0,
// offline), all but off online; acct_b: its own b1. The caller is the
// owner; the overlay is 10.168.0.0/16.
class RoutesPage : public testing::ConsoleFixture {
 protected:
  // The order matters: devices, their last-seen times and routes are written first, then
  // configure() runs, then the console starts. RoutesStandby makes the store read-only in
  // configure(), so a fixture write moved behind that call would fail there.
  void SetUp() override {
    ConsoleFixture::SetUp();
    struct Dev {
      std::string id, vip, version, account;
    };
    for (const auto& d : std::vector<Dev>{{"adv", "10.168.0.2", "v1.90.0", "acct_a"},
                                          {"acc", "10.168.0.3", "v1.90.0", "acct_a"},
                                          {"mid", "10.168.0.4", "v1.86.0", "acct_a"},
                                          {"low", "10.168.0.5", "v1.72.0", "acct_a"},
                                          {"old", "10.168.0.6", "v1.71.0", "acct_a"},
                                          {"off", "10.168.0.7", "v1.90.0", "acct_a"},
                                          {"b1", "10.168.1.1", "v1.90.0", "acct_b"}}) {
      // The version is set before create() because the upgrade hints and the refused agent
      // commands of the tests below depend on it.
      auto dev = device(d.id, d.vip, d.account);
      dev.Version = d.version;
      create(dev);
    }
    // Online or offline comes from last_seen_at alone: "off" gets a fixed time in the past, the
    // other devices the current time. The update names no account, so b1 is online as well.
    store::testing::Script(*s_, "UPDATE devices SET last_seen_at = '" + base::Time::Now().FormatRFC3339Nano() +
                                    "' WHERE id <> 'off'; UPDATE devices SET last_seen_at = '2026-01-01T00:00:00Z' "
                                    "WHERE id = 'off'");
    // One CIDR is approved and one left pending, which gives adv both kinds of row at once. Tests
    // that count pending CIDRs or warnings start from this state.
    routes("adv", R"(["192.168.1.0/24","10.9.0.0/16"])", R"(["192.168.1.0/24"])");
    Deps d = consoleDeps();
    d.OverlayCIDR = "10.168.0.0/16";
    // writable() and configure() are virtual and called from SetUp, not from a constructor, so the
    // overrides of a derived fixture take effect. configure() sees the finished Deps and may still
    // change it before it is moved into start().
    d.Writable = writable();
    configure(d);
    start(std::move(d));
  }
  virtual bool writable() { return true; }
  virtual void configure(Deps&) {}

  void routes(const std::string& device, const std::string& advertised, const std::string& approved) {
    store::testing::Script(*s_, "UPDATE devices SET advertised_routes = '" + advertised + "', approved_routes = '" +
                                    approved + "' WHERE id = '" + device + "'");
  }
  // The device's newest state readback.
  void readback(const std::string& device, const std::string& output, base::Time at = base::Time::Now()) {
    // The counter keeps request ids unique when a device gets several readbacks in one test. The
    // request row is queued first and the result then saved under the same id. A result counts as
    // the newest only if its time is later than those saved before it, so a test that passes its
    // own time has to keep that order.
    const std::string id = "rb_" + device + std::to_string(++seq_);
    ASSERT_TRUE(s_->EnqueueDiagRequest(ctx_, store::DiagRequestRow{.ID = id, .AccountID = column(device, "account_id"),
                                                                   .DeviceID = device, .Action = "get_state",
                                                                   .Status = "pending", .CreatedAt = at.Add(-1s),
                                                                   .ExpiresAt = at.Add(1min)}));
    ASSERT_TRUE(s_->SaveDiagResult(ctx_, store::DiagResultRow{.RequestID = id, .DeviceID = device, .Output = output,
                                                              .CompletedAt = at}));
  }
  // Stores a command as if it had been sent at a chosen time, so that tests can place it on either
  // side of the age limits without waiting. The account is fixed, so the device must belong to
  // acct_a. A failed command gets the reason "boom", which the badge test looks for.
  void status(const std::string& id, const std::string& device, const std::string& action, const std::string& lifecycle,
              base::Time created, base::Time updated) {
    ASSERT_TRUE(s_->UpsertCommandStatus(
        ctx_, store::CommandStatusRow{.RequestID = id, .AccountID = "acct_a", .DeviceID = device, .Action = action,
                                      .Lifecycle = lifecycle, .Reason = lifecycle == "failed" ? "boom" : "",
                                      .ConfirmDeadline = created.Add(90s), .CreatedAt = created,
                                      .UpdatedAt = updated}));
  }
  std::string lifecycleOf(const std::string& id) {
    auto rows = store::testing::Sql(*s_, "SELECT lifecycle FROM command_status WHERE request_id = '" + id + "'");
    return rows.empty() ? "<none>" : rows[0].Text(0);
  }
  testing::Answer post(const std::string& path, const std::string& body) {
    return call("acct_owner", "POST", path, body);
  }
  testing::Answer get(const std::string& path) { return call("acct_owner", "GET", path); }

  // Number of readbacks made so far, used only to build their ids.
  int seq_ = 0;
};

TEST_F(RoutesPage, AdvertiseStoresCanonicalRoutesOrShowsTheError) {
  auto a = post("/ui/admin/routes/acc/advertise", "routes=" + base::QueryEscape("192.168.1.7/24, 192.168.1.0/24"));
  ASSERT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(a.headers.Get("HX-Trigger"), "routesChanged");
  EXPECT_EQ(column("acc", "advertised_routes"), R"(["192.168.1.0/24"])");
  ASSERT_EQ(post("/ui/admin/routes/acc/advertise", "routes=64.0.0.0%2F2%0A10.2.0.0%2F16").status, 204);
  EXPECT_EQ(column("acc", "advertised_routes"), R"(["64.0.0.0/2","10.2.0.0/16"])");

  struct Case {
    std::string routes, err;
  };
  // A refused form is answered with status 200 and the error block, since htmx by default does not
  // swap in a 4xx answer. In the fourth case one entry is valid and one is not: the whole text is
  // refused, not just the bad part.
  for (const auto& c : std::vector<Case>{
           {"0.0.0.0/0", "\"0.0.0.0/0\" 形同默认路由,留给出口节点机制,不能作为子网路由"},
           {"128.0.0.0/1", "\"128.0.0.0/1\" 形同默认路由,留给出口节点机制,不能作为子网路由"},
           {"fd00::/64", "\"fd00::/64\" 是 IPv6 网段,子网路由只支持 IPv4"},
           {"10.1.0.0/16,nope", "\"nope\" 不是合法的 IPv4 网段(应形如 10.0.0.0/24)"},
           // New inside the overlay: the service's refusal, in the same block.
           {"10.168.5.0/24", "子网路由不能落在 mesh 内网网段之内(10.168.0.0/16):10.168.5.0/24"},
       }) {
    auto e = post("/ui/admin/routes/acc/advertise", "routes=" + base::QueryEscape(c.routes));
    EXPECT_EQ(e.status, 200) << c.routes;
    // Without the trigger the sections are not refetched, as nothing has changed.
    EXPECT_EQ(e.headers.Get("HX-Trigger"), "") << c.routes;
    const auto toks = Tokenize(e.body);
    // Guards the access to toks[0]; the error block has to be the outermost element of the answer.
    ASSERT_FALSE(toks.empty());
    EXPECT_EQ(toks[0].Attr("id") ? *toks[0].Attr("id") : "", "routes-advertise-err") << e.body;
    EXPECT_EQ(textWhere(toks, "id", "routes-advertise-err"), "路由错误:" + c.err) << c.routes;
    // Compared after every refusal with the routes stored before the loop, so a partial write
    // would show at the case that made it.
    EXPECT_EQ(column("acc", "advertised_routes"), R"(["64.0.0.0/2","10.2.0.0/16"])") << c.routes;
  }

  // An empty text clears the routes; the approval stays and shows.
  ASSERT_EQ(post("/ui/admin/routes/adv/advertise", "routes=").status, 204);
  // Cleared routes are stored as an empty JSON list, not as NULL.
  EXPECT_EQ(column("adv", "advertised_routes"), "[]");
  EXPECT_EQ(column("adv", "approved_routes"), R"(["192.168.1.0/24"])");
  EXPECT_TRUE(contains(textWhere(Tokenize(get("/ui/admin/routes/advertise").body), "data-device-id", "adv"),
                       "192.168.1.0/24 已批准(未广播)"));
  // An empty text would be valid for a known device, so the 404 comes from the device id alone.
  EXPECT_EQ(post("/ui/admin/routes/nosuch/advertise", "routes=").status, 404);
}

TEST_F(RoutesPage, ApproveAndRevoke) {
  auto url = [](const std::string& dev) { return "/ui/admin/routes/" + dev + "/approve-route"; };
  // Inside the overlay: the service's 400; the approval before stays.
  auto in = post(url("adv"), "cidr=10.168.5.0%2F24&on=true");
  // Unlike the advertise form, this write answers a refusal with a 400 and plain text.
  EXPECT_EQ(in.status, 400);
  EXPECT_EQ(in.body, "子网路由不能落在 mesh 内网网段之内(10.168.0.0/16):10.168.5.0/24\n");
  EXPECT_EQ(column("adv", "approved_routes"), R"(["192.168.1.0/24"])");

  // "全部批准" of three pending CIDRs: one write appending all three.
  routes("acc", R"(["10.1.0.0/16","10.2.0.0/16","10.3.0.0/16"])", R"([])");
  auto page = get("/ui/admin/routes/advertise");
  const std::string row = textWhere(Tokenize(page.body), "data-device-id", "acc");
  // The count in the row and the hidden fields below come from the same pending list: one cidr
  // field for each CIDR in advertised order, then a single "on" for all of them.
  EXPECT_TRUE(contains(row, "待批 3 条"));
  EXPECT_TRUE(contains(page.body, "<input type=\"hidden\" name=\"cidr\" value=\"10.1.0.0/16\"><input type=\"hidden\" "
                                  "name=\"cidr\" value=\"10.2.0.0/16\"><input type=\"hidden\" name=\"cidr\" "
                                  "value=\"10.3.0.0/16\"><input type=\"hidden\" name=\"on\" value=\"true\">"));
  // The trigger counts updates of the approved_routes column. It is created after routes() has
  // prepared the row, so only the request under test is counted. Three separate writes would leave
  // the same final list but a count of 3, and could stop halfway through.
  store::testing::Script(*s_, "CREATE TABLE writes (n INTEGER); INSERT INTO writes VALUES (0); CREATE TRIGGER "
                              "count_writes AFTER UPDATE OF approved_routes ON devices BEGIN UPDATE writes SET n = n + 1; END");
  auto all = post(url("acc"), "cidr=10.1.0.0%2F16&cidr=10.2.0.0%2F16&cidr=10.3.0.0%2F16&on=true");
  ASSERT_EQ(all.status, 204) << all.body;
  EXPECT_EQ(all.headers.Get("HX-Trigger"), "routesChanged");
  EXPECT_EQ(column("acc", "approved_routes"), R"(["10.1.0.0/16","10.2.0.0/16","10.3.0.0/16"])");
  EXPECT_EQ(store::testing::Sql(*s_, "SELECT n FROM writes")[0].Text(0), "1");

  // Revoking one not approved: unchanged, still 204. A stored
  // non-canonical entry goes by its exact text.
  ASSERT_EQ(post(url("acc"), "cidr=10.9.0.0%2F16&on=false").status, 204);
  // Revoking is idempotent: a CIDR that is not in the list leaves the stored text as it was.
  EXPECT_EQ(column("acc", "approved_routes"), R"(["10.1.0.0/16","10.2.0.0/16","10.3.0.0/16"])");
  routes("acc", "[]", R"(["10.1.2.3/16","10.2.0.0/16"])");
  // "no" revokes just as "false" does: approval needs the exact word "true".
  ASSERT_EQ(post(url("acc"), "cidr=10.1.2.3%2F16&on=no").status, 204);
  EXPECT_EQ(column("acc", "approved_routes"), R"(["10.2.0.0/16"])");

  struct Case {
    std::string device, body;
    int status;
    std::string text;
  };
  // The "+" of the second case decodes to a space, so a blank CIDR counts as none at all. "nope"
  // is refused for a revocation too, because it is not a stored entry of acc; a stored "nope"
  // would be revocable. "%zz" is no valid percent escape and fails before any field is read.
  for (const auto& c : std::vector<Case>{
           {"acc", "on=true", 400, "cidr required"},
           {"acc", "cidr=+&on=true", 400, "cidr required"},
           {"acc", "cidr=nope&on=true", 400, "invalid cidr: not a valid CIDR: \"nope\""},
           {"acc", "cidr=nope&on=false", 400, "invalid cidr: not a valid CIDR: \"nope\""},
           {"acc", "cidr=%zz", 400, "bad form"},
           {"nosuch", "cidr=10.0.0.0%2F8&on=true", 404, "device not found"},
       }) {
    auto r = post(url(c.device), c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
}

// An approval and a revocation of one device at the same time both stand:
// neither edit of the approved list is undone by the other's write.
TEST_F(RoutesPage, RacingApprovalAndRevocationUndoNothing) {
  const std::string url = "/ui/admin/routes/acc/approve-route";
  // Built once, before the threads start; both of them only read it.
  const testing::HeaderList h = session(token("acct_owner"));
  // A lost update needs an unlucky interleaving, so the race is repeated from the same starting
  // lists. One round passing would prove little.
  for (int round = 0; round < 150; ++round) {
    routes("acc", R"(["10.1.0.0/16","10.2.0.0/16"])", R"(["10.1.0.0/16"])");
    testing::Answer approve{}, revoke{};
    // Both threads wait here until the other has arrived, so that the two requests overlap instead
    // of running one after the other.
    std::latch start(2);
    {
      // The inner block ends the lifetime of both jthreads, which joins them, so the answers are
      // complete when they are read below. The threads only fill their own answer; the assertions
      // stay on the test's thread, because an ASSERT returns only from the function it stands in.
      std::jthread a([&] {
        start.arrive_and_wait();
        approve = testing::serve(routes_, "POST", url, h, "cidr=10.2.0.0%2F16&on=true");
      });
      std::jthread b([&] {
        start.arrive_and_wait();
        revoke = testing::serve(routes_, "POST", url, h, "cidr=10.1.0.0%2F16&on=false");
      });
    }
    ASSERT_EQ(approve.status, 204) << "round " << round << ": " << approve.body;
    ASSERT_EQ(revoke.status, 204) << "round " << round << ": " << revoke.body;
    // Either order ends in the same list: approving first gives 10.1 and 10.2, then 10.1 goes;
    // revoking first gives an empty list, then 10.2 is added. A write based on a stale read would
    // leave both CIDRs, or none.
    ASSERT_EQ(column("acc", "approved_routes"), R"(["10.2.0.0/16"])") << "round " << round;
  }
}

TEST_F(RoutesPage, AdvertiseSwitchAndSplitRules) {
  // Only the exact "true" switches on; "yes", "1" and an empty value are stored as off. The second
  // "true" sets the column back to 1, so that the "1" after it has something to switch off. The
  // old device is used on purpose: this switch is a column on the console's side and needs no
  // agent version.
  for (const auto& [on, stored] : std::vector<std::pair<std::string, std::string>>{
           {"true", "1"}, {"yes", "0"}, {"true", "1"}, {"1", "0"}, {"", "0"}}) {
    auto a = post("/ui/admin/routes/old/advertise-enable", "on=" + on);
    ASSERT_EQ(a.status, 204) << on;
    EXPECT_EQ(a.headers.Get("HX-Trigger"), "routesChanged");
    EXPECT_EQ(column("old", "advertise_enabled"), stored) << on;
  }

  auto rules = [&](const std::string& json) {
    return post("/ui/admin/routes/acc/split-dns-rules", "rules=" + base::QueryEscape(json));
  };
  // Both fields are trimmed, and the suffix is lowercased and loses its trailing dot: "
  // Corp.Example. " is stored as corp.example.
  auto a = rules(R"([{"domainSuffix":" Corp.Example. ","dnsServerIP":" 10.1.1.1 "}])");
  ASSERT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(a.headers.Get("HX-Trigger"), "routesChanged");
  const std::string stored = R"([{"domainSuffix":"corp.example","dnsServerIP":"10.1.1.1"}])";
  // The parsed values are compared, so key order and spacing of the stored text do not matter.
  EXPECT_EQ(nlohmann::json::parse(column("acc", "split_dns_rules")), nlohmann::json::parse(stored));

  // Both rules are wrong, but only the first error is reported, and the rules are counted from 1
  // for the reader. The quotes arrive as &#34; because the text is escaped for HTML.
  auto bad = rules(R"([{"domainSuffix":"*.corp","dnsServerIP":"10.1.1.1"},{"domainSuffix":"ok.example","dnsServerIP":"x"}])");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, "分流规则错误:第 1 条规则:域名后缀 &#34;*.corp&#34; 不合法(不能含 *、/、空格或 ..)");
  EXPECT_EQ(rules(R"([{"domainSuffix":"ok.example","dnsServerIP":"fd00::53"}])").body,
            "分流规则错误:第 1 条规则:&#34;fd00::53&#34; 不是 IPv4 的 DNS 服务器地址");
  // A text that does not parse, or is not a list, gives a 400, whereas a well-formed list with a
  // bad rule gives a 200 with a message for the form.
  auto broken = rules("[");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with("invalid rules JSON: ")) << broken.body;
  EXPECT_EQ(rules(R"({"domainSuffix":"x"})").status, 400);
  // None of the four refused requests above has touched the stored rules.
  EXPECT_EQ(nlohmann::json::parse(column("acc", "split_dns_rules")), nlohmann::json::parse(stored));

  // An empty list (or field) deletes every rule.
  ASSERT_EQ(rules("[]").status, 204);
  // Either form of "no rules" is accepted, an empty list or NULL; column() shows the latter as
  // "<NULL>".
  EXPECT_TRUE(column("acc", "split_dns_rules") == "[]" || column("acc", "split_dns_rules") == "<NULL>")
      << column("acc", "split_dns_rules");
  // The rule is stored again, so that the request with the empty field has something to delete.
  ASSERT_EQ(rules(stored).status, 204);
  ASSERT_EQ(post("/ui/admin/routes/acc/split-dns-rules", "rules=").status, 204);
  EXPECT_TRUE(column("acc", "split_dns_rules") == "[]" || column("acc", "split_dns_rules") == "<NULL>");
}

// These switches do not change a device column; they queue a command for the agent and record it
// as dispatched. If the device is offline or its agent too old, nothing is queued, yet the answer
// is still a 204, and the reason travels as a notice in the trigger header.
TEST_F(RoutesPage, AgentSwitchesQueueOrExplain) {
  struct Case {
    std::string path, device, on;
    int status;
    std::string action;     // queued, empty for none
    std::string notice;     // in HX-Trigger, empty for none
  };
  // The versions sit around the limits of each command. accept works on v1.72.0 but not on
  // v1.71.0; forward-nat is refused on v1.72.0; split-dns is refused even on v1.86.0 and works on
  // v1.90.0. "off" runs v1.90.0, so its refusal can only come from being offline.
  for (const auto& c : std::vector<Case>{
           {"forward-nat", "adv", "true", 204, "set_forward_nat", ""},
           {"accept", "acc", "false", 204, "set_accept_routes", ""},
           {"split-dns", "acc", "true", 204, "set_split_dns", ""},
           {"forward-nat", "off", "true", 204, "", "设备已离线,命令未下发。设备上线后请重试。"},
           {"forward-nat", "low", "true", 204, "", "该设备的 agent 版本过低,不支持这个操作。请先升级该设备。"},
           {"split-dns", "mid", "true", 204, "", "该设备的 agent 版本过低,不支持这个操作。请先升级该设备。"},
           {"accept", "low", "true", 204, "set_accept_routes", ""},
           {"accept", "old", "true", 204, "", "该设备的 agent 版本过低,不支持这个操作。请先升级该设备。"},
       }) {
    // Starts each case from empty tables, so that the row counts below belong to this request
    // alone.
    store::testing::Script(*s_, "DELETE FROM diag_requests; DELETE FROM command_status");
    auto a = post("/ui/admin/routes/" + c.device + "/" + c.path, "on=" + c.on);
    ASSERT_EQ(a.status, c.status) << c.path << " " << c.device;
    const std::string trigger = a.headers.Get("HX-Trigger");
    EXPECT_TRUE(contains(trigger, "routesChanged")) << trigger;
    if (c.notice.empty()) {
      // Without a notice the header is the bare event name; with one it is a JSON object that
      // holds both the event and the notice.
      EXPECT_EQ(trigger, "routesChanged");
    } else {
      auto j = nlohmann::json::parse(trigger);
      EXPECT_EQ(j["v2Notice"]["msg"], c.notice) << trigger;
      EXPECT_EQ(j["v2Notice"]["kind"], "warn") << trigger;
    }
    auto queued = store::testing::Sql(*s_, "SELECT action, params FROM diag_requests");
    auto rows = store::testing::Sql(*s_, "SELECT lifecycle FROM command_status");
    // A refused command leaves neither a queued request nor a status row. A status row alone would
    // show a command as open that no agent will ever answer.
    if (c.action.empty()) {
      EXPECT_TRUE(queued.empty()) << c.device;
      EXPECT_TRUE(rows.empty()) << c.device;
      continue;
    }
    ASSERT_EQ(queued.size(), 1u) << c.device;
    EXPECT_EQ(queued[0].Text(0), c.action);
    // The value is passed on as a JSON boolean, not as a string.
    EXPECT_EQ(queued[0].Text(1), "{\"on\":" + c.on + "}");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Text(0), "dispatched");
  }
  // Unlike advertise-enable, which reads anything but "true" as off, the agent switches refuse
  // other words. adv is online and new enough, so the 400 can only come from the value.
  for (const char* path : {"accept", "forward-nat", "split-dns"}) {
    auto a = post(std::string("/ui/admin/routes/adv/") + path, "on=yes");
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.body, "on must be true or false\n") << path;
    EXPECT_EQ(post(std::string("/ui/admin/routes/nosuch/") + path, "on=true").status, 404) << path;
  }
}

TEST_F(RoutesPage, SectionsBranchOnTheReadbackStates) {
  routes("acc", R"(["10.50.0.0/16"])", R"(["10.50.0.0/16"])");
  routes("mid", R"(["10.60.0.0/16"])", "[]");
  routes("off", R"(["10.70.0.0/16"])", "[]");
  // Only adv has broadcasting switched on, so the other rows offer to start it. The rules go to
  // adv, acc and mid, whose readbacks and versions lead to three different split DNS cells.
  store::testing::Script(*s_, "UPDATE devices SET advertise_enabled = 1 WHERE id = 'adv';"
                              "UPDATE devices SET split_dns_rules = '[{\"domainSuffix\":\"corp.example\","
                              "\"dnsServerIP\":\"10.1.1.1\"}]' WHERE id IN ('adv', 'acc', 'mid')");
  // The healthy case: forwarding is on with its one segment active, and the DNS server is
  // reachable.
  readback("adv", R"({"forwardNAT":true,"forwardNATActive":["192.168.1.0/24"],"acceptRoutes":false,"splitDNS":true,)"
                  R"("splitDNSActive":["10.1.1.1"]})");
  // The degraded case: the switches are on, but the readback lists a skipped CIDR, an excluded
  // route and an unreachable DNS server. The rows have to show these as partial, not as working.
  readback("acc", R"({"forwardNAT":true,"forwardNATSkipped":["10.50.0.0/16"],"acceptRoutes":true,)"
                  R"("installedSubnetRoutes":["192.168.1.0/24 via 10.168.0.2"],"routeAcceptPeers":["adv"],)"
                  R"("excludedSubnetRoutes":["10.9.0.0/16"],"splitDNS":true,"splitDNSUnreachable":["10.1.1.1"]})");
  readback("mid", R"({"ok":true})");  // lacks every switch
  auto page = get("/ui/admin/routes");
  ASSERT_EQ(page.status, 200) << page.body;
  const auto toks = Tokenize(page.body);

  // Per section, per device, the texts of its row.
  auto rowIn = [&](const std::string& section, const std::string& device) {
    // Fetches one section rather than reading the whole page, because a device has a row in both
    // tables and their texts would mix. Fetching anew on every call also lets the later b1 check
    // see rows changed in between.
    auto sec = get("/ui/admin/routes/" + section);
    return textWhere(Tokenize(sec.body), "data-device-id", device);
  };
  struct Case {
    std::string section, device;
    strings has, hasNot;
  };
  // What a cell offers depends on several facts together. mid can forward but has not reported the
  // switch, so it shows "unknown" and still offers to turn it on; low is too old and gets only the
  // upgrade hint. "off" keeps the broadcast switch, which lives on the console, but loses those
  // that need the agent.
  for (const auto& c : std::vector<Case>{
           {"advertise", "adv", {"192.168.1.0/24", "撤销批准", "10.9.0.0/16 待批", "批准", "待批 1 条", "全部批准",
                                 "✓ 广播中", "✓ 开(1 段)", "取消广播", "关闭转发", "编辑"}, {"开启转发"}},
           {"advertise", "acc", {"部分 CIDR 未转发(出口为 overlay 或路由无法解析)", "10.50.0.0/16", "开启广播", "关闭转发",
                                 "— 未广播"}, {"开启转发"}},
           {"advertise", "mid", {"—/未知(无回读)", "开启转发"}, {"需升级"}},
           {"advertise", "low", {"需升级", "—", "编辑", "开启广播"}, {"开启转发", "先配广播 CIDR"}},
           {"advertise", "old", {"需升级", "编辑"}, {"开启转发"}},
           {"advertise", "off", {"离线", "开启广播"}, {"开启转发"}},
           {"advertise", "b1", {"先配广播 CIDR", "编辑"}, {"开启转发"}},
           {"accept", "adv", {"— 关", "接受路由", "corp.example → 10.1.1.1", "✓ 开 1 条", "关闭分流"}, {"状态未知"}},
           {"accept", "acc", {"✓ 开", "192.168.1.0/24 via 10.168.0.2", "本机名单:adv", "本机名单已拒绝:10.9.0.0/16",
                              "停止接受", "部分 DNS server 路由不可达", "10.1.1.1", "关闭分流"}, {"接受路由"}},
           {"accept", "mid", {"状态未知", "接受路由", "需升级", "编辑分流规则"}, {"✓ 开", "— 关", "开启分流"}},
           {"accept", "low", {"状态未知", "需升级"}, {"关"}},
           {"accept", "old", {"需升级"}, {"接受路由", "状态未知"}},
           {"accept", "off", {"离线", "—/未知", "编辑分流规则"}, {"接受路由"}},
           {"accept", "b1", {"状态未知", "接受路由", "先配置分流规则"}, {"开启分流"}},
       }) {
    const std::string row = rowIn(c.section, c.device);
    // An unknown section or device would give an empty text, and the hasNot checks would then pass
    // without testing anything.
    EXPECT_FALSE(row.empty()) << c.section << " " << c.device;
    for (const auto& s : c.has) EXPECT_TRUE(contains(row, s)) << c.section << " " << c.device << " lacks " << s << ": " << row;
    for (const auto& s : c.hasNot) EXPECT_FALSE(contains(row, s)) << c.section << " " << c.device << " has " << s << ": " << row;
  }
  // A known, settled accept switch shows the check mark, drawn as an icon.
  const auto advAccept = tagsWhere(Tokenize(get("/ui/admin/routes/accept").body), "data-device-id", "adv");
  EXPECT_TRUE(std::any_of(advAccept.begin(), advAccept.end(), [](const Token& t) {
    return t.name == "svg" && t.Attr("class") && *t.Attr("class") == "icon icon-check";
  }));
  // Split DNS with rules but no readback of the switch offers no direction.
  readback("b1", R"({"acceptRoutes":false})");
  store::testing::Script(*s_, "UPDATE devices SET split_dns_rules = '[{\"domainSuffix\":\"x.example\","
                              "\"dnsServerIP\":\"10.1.1.2\"}]' WHERE id = 'b1'");
  const std::string b1 = rowIn("accept", "b1");
  EXPECT_TRUE(contains(b1, "—/未知(无回读)")) << b1;
  // With the state unknown, a button for one direction could ask for what is already set.
  EXPECT_FALSE(contains(b1, "开启分流")) << b1;
  // The hover title of the active servers.
  EXPECT_TRUE(contains(page.body, "title=\"可达 DNS server:10.1.1.1\""));
  // The edit buttons carry what the dialogs fill in.
  EXPECT_TRUE(contains(page.body, "data-device-id=\"adv\" data-name=\"host-adv\" data-cidrs=\"192.168.1.0/24 10.9.0.0/16\""));
  // The rules are JSON inside an attribute, so their quotes have to be escaped; otherwise the
  // attribute would end at the first one.
  EXPECT_TRUE(contains(page.body, "data-rules=\"[{&#34;domainSuffix&#34;:&#34;corp.example&#34;,&#34;dnsServerIP&#34;:"
                                  "&#34;10.1.1.1&#34;}]\""));

  // The page: two accounts, so the filter, the owners' e-mails and the
  // refetches carrying the selection; the dialogs outside the sections.
  EXPECT_TRUE(contains(page.body, "全部账号"));
  EXPECT_TRUE(contains(textWhere(toks, "data-device-id", "b1"), "b@example.com"));
  EXPECT_TRUE(contains(page.body, "id=\"routes-advertise-wrap\" hx-get=\"/ui/admin/routes/advertise\""));
  EXPECT_TRUE(contains(page.body, "hx-vals=\"{&#34;account&#34;:&#34;&#34;}\""));
  EXPECT_TRUE(contains(page.body, "hx-sync=\"#routes-accept-wrap:queue first\""));
  EXPECT_TRUE(contains(page.body, "/ui/static/v2/routes.js"));
  // The dialogs come after the last section. Inside one, a refetch that replaces the section would
  // take an open dialog along.
  EXPECT_LT(page.body.find("id=\"routes-conflicts\""), page.body.find("id=\"routes-advertise-dialog\""));
  EXPECT_TRUE(contains(textWhere(toks, "id", "routes-conflicts"), "待批准"));

  // Narrowed to acct_b: its device only, the filter still shown.
  auto narrow = get("/ui/admin/routes?account=acct_b");
  EXPECT_FALSE(contains(narrow.body, "host-adv"));
  EXPECT_TRUE(contains(narrow.body, "hx-vals=\"{&#34;account&#34;:&#34;acct_b&#34;}\""));
  // A filter naming no account shows all.
  EXPECT_TRUE(contains(get("/ui/admin/routes/advertise?account=acct_zz").body, "host-adv"));
  // Fragments: the section alone.
  for (const char* f : {"advertise", "accept", "conflicts"}) {
    auto a = get(std::string("/ui/admin/routes/") + f);
    ASSERT_EQ(a.status, 200) << f;
    // The answer must begin with the section element itself, as it takes the place of the one on
    // the page.
    EXPECT_TRUE(a.body.starts_with(std::string("<section class=\"card rt-section\" id=\"routes-") + f + "\"")) << a.body;
    EXPECT_FALSE(contains(a.body, "<html"));
  }
}

TEST_F(RoutesPage, WarningsPerKind) {
  // Fetches the fragment again on each call, so that every change of routes or readbacks below
  // shows in the next text.
  auto warnings = [&]() {
    const auto toks = Tokenize(get("/ui/admin/routes/conflicts").body);
    return textWhere(toks, "id", "routes-conflicts");
  };
  // The devices are named by their names, as the page's rows show them.
  store::testing::Script(*s_, "UPDATE devices SET hostname = '路由器' WHERE id = 'adv'; "
                              "UPDATE devices SET hostname = '客厅电脑' WHERE id = 'acc'");
  // adv: 10.9.0.0/16 pending; 192.168.1.0/24 approved, no acceptor yet.
  EXPECT_EQ(warnings(),
            "③ 不一致告警 2待批准:网段10.9.0.0/16已由设备申报,但尚未批准 —— coord 不会把它下发给任何接受方。"
            "在①区块点「批准」后生效。(涉及设备:路由器)广播但无接受方:网段192.168.1.0/24已广播,但没有在线设备开启接受。"
            "(涉及设备:路由器)");
  // acc also advertises it, approved; and accepts: no more "no acceptor".
  routes("acc", R"(["192.168.1.0/24"])", R"(["192.168.1.0/24"])");
  readback("acc", R"({"acceptRoutes":true})");
  const std::string dup = warnings();
  EXPECT_TRUE(contains(dup, "重复广播:网段192.168.1.0/24被多台设备广播(车队按先到先得选路,其余被忽略)。(涉及设备:客厅电脑、路由器)"))
      << dup;
  EXPECT_FALSE(contains(dup, "广播但无接受方"));
  // Nothing approved any more, an acceptor online: the account-wide kind.
  routes("adv", "[]", "[]");
  // Both columns are emptied on both devices, which ends the pending and the duplicate warnings.
  // The readback of acc still says it accepts, so exactly one warning is left.
  routes("acc", "[]", "[]");
  EXPECT_EQ(warnings(), "③ 不一致告警 1接受但无广播:有在线设备开启接受,但无任何设备广播网段。(涉及设备:客厅电脑)");
  // A newer readback replaces the accepting one. With no acceptor and no routes nothing is
  // inconsistent, and the heading carries no count.
  readback("acc", R"({"acceptRoutes":false})");
  EXPECT_EQ(warnings(), "③ 不一致告警✓ 无不一致。");
}

// The translator recognises whole messages by their shape and carries the quoted part over in its
// escaped form, as in "a\"b". Rule numbers shift from 0-based to 1-based: "rule 2" becomes the
// third rule. A message that fits only in part, with an unclosed quote, trailing words or a rule
// number that is no number, comes back unchanged.
TEST(RoutesErrorText, TheValidatorsMessagesInChinese) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"not a valid CIDR: \"nope\"", "\"nope\" 不是合法的 IPv4 网段(应形如 10.0.0.0/24)"},
           {"not a valid CIDR: \"a\\\"b\"", "\"a\\\"b\" 不是合法的 IPv4 网段(应形如 10.0.0.0/24)"},
           {"IPv6 CIDR not supported: \"fd00::/64\"", "\"fd00::/64\" 是 IPv6 网段,子网路由只支持 IPv4"},
           {"default-route-shaped CIDR is reserved for the exit-node mechanism: \"0.0.0.0/1\"",
            "\"0.0.0.0/1\" 形同默认路由,留给出口节点机制,不能作为子网路由"},
           {"rule 0: empty domain suffix", "第 1 条规则:域名后缀为空"},
           {"rule 2: suffix has surrounding whitespace", "第 3 条规则:域名后缀前后有空白"},
           {"rule 0: invalid suffix \"*.corp\" (no wildcard/slash/..)",
            "第 1 条规则:域名后缀 \"*.corp\" 不合法(不能含 *、/、空格或 ..)"},
           {"rule 1: empty label in \"a..b\"", "第 2 条规则:\"a..b\" 中有空的一段(多余的点)"},
           {"rule 0: label \"-x\" in \"-x.corp\" has leading/trailing hyphen",
            "第 1 条规则:\"-x.corp\" 中的 \"-x\" 不能以连字符开头或结尾"},
           {"rule 0: label \"a_b\" in \"a_b.corp\" contains invalid character '_'",
            "第 1 条规则:\"a_b.corp\" 中的 \"a_b\" 含非法字符 '_'(只允许小写字母、数字和连字符)"},
           {"rule 0: \"x\" is not an IPv4 DNS server", "第 1 条规则:\"x\" 不是 IPv4 的 DNS 服务器地址"},
           // Other messages (the service's own, already Chinese) stay as they are.
           {"子网路由不能落在 mesh 内网网段之内(10.168.0.0/16):10.168.5.0/24",
            "子网路由不能落在 mesh 内网网段之内(10.168.0.0/16):10.168.5.0/24"},
           {"rule x: empty domain suffix", "rule x: empty domain suffix"},
           {"not a valid CIDR: \"unterminated", "not a valid CIDR: \"unterminated"},
           {"not a valid CIDR: \"a\" and more", "not a valid CIDR: \"a\" and more"},
       }) {
    EXPECT_EQ(routesErrorText(in), out) << in;
  }
}

TEST_F(RoutesPage, BadgesFollowTheCommandsAndTheirAge) {
  // The page reads its own clock later than this one: the recent success
  // keeps half a minute of margin to the 300 s window, the aged one is past
  // it whatever the delay.
  const base::Time now = base::Time::Now();
  // c1 and c2 were created at the same moment and differ only in their update time, 270 s against
  // 301 s ago. The window of a success badge therefore runs from the last update, not from the
  // creation.
  status("c1", "adv", "set_forward_nat", "succeeded", now.Add(-10min), now.Add(-270s));
  status("c2", "acc", "set_accept_routes", "succeeded", now.Add(-10min), now.Add(-301s));
  status("c3", "acc", "set_split_dns", "failed", now.Add(-10min), now.Add(-30s));
  // No readback follows for mid, and the 90 s deadline is still 70 s away, so this one has to stay
  // open.
  status("c4", "mid", "set_accept_routes", "dispatched", now.Add(-20s), now.Add(-20s));
  // Dispatched, and a newer readback settles it as the page renders.
  status("c5", "low", "set_accept_routes", "dispatched", now.Add(-20s), now.Add(-20s));
  // Taken 15 s after c5 was created, and it reports the state c5 asked for; a readback from before
  // the command would say nothing about its effect.
  readback("low", R"({"acceptRoutes":true})", now.Add(-5s));

  // This first render is what confirms c5; the stored state is checked further down.
  const auto toks = Tokenize(get("/ui/admin/routes").body);
  // The badges' marks are icons; their words stay.
  EXPECT_TRUE(contains(textWhere(toks, "data-device-id", "adv"), "成功"));
  EXPECT_FALSE(contains(get("/ui/admin/routes").body, "✅"));
  const auto accept = Tokenize(get("/ui/admin/routes/accept").body);
  const std::string acc = textWhere(accept, "data-device-id", "acc");
  // acc has an aged success for one switch and a fresh failure for another in the same row: the
  // first badge is gone, the second shows with its reason.
  EXPECT_FALSE(contains(acc, "成功")) << acc;
  EXPECT_TRUE(contains(acc, "失败·boom")) << acc;
  EXPECT_TRUE(contains(textWhere(accept, "data-device-id", "mid"), "已下发"));
  // The confirmation is written to the store, not only drawn, so the state outlives this page.
  EXPECT_EQ(lifecycleOf("c5"), "succeeded");
  EXPECT_TRUE(contains(textWhere(accept, "data-device-id", "low"), "成功"));
  EXPECT_TRUE(contains(get("/ui/admin/routes/accept").body, "class=\"lc lc-failed\""));
  // The conflicts fragment advances nothing.
  status("c6", "adv", "set_forward_nat", "dispatched", now.Add(-20s), now.Add(-20s));
  readback("adv", R"({"forwardNAT":true})", now.Add(-5s));
  (void)get("/ui/admin/routes/conflicts");
  (void)get("/ui/admin/routes/accept");
  // Rendering the accept section does not settle c6 either, as a forward NAT command belongs to
  // the advertise section. Only that section's render, next, moves it on.
  EXPECT_EQ(lifecycleOf("c6"), "dispatched");
  (void)get("/ui/admin/routes/advertise");
  EXPECT_EQ(lifecycleOf("c6"), "succeeded");
}

// Fills the fields a device or an admin can supply with markup, stored directly because the forms
// would refuse most of it. The page is then checked token by token: a search for "onerror" would
// be no use, since the escaped text rightly contains that word.
TEST_F(RoutesPage, HostileFieldsStayData) {
  const std::string evil = "\"><img src=x onerror=alert(1)><script>x</script>";
  const std::string q = base::QueryEscape(evil);
  store::testing::Script(*s_, "UPDATE devices SET note = 'n" + std::string("\"><img src=x onerror=alert(1)>") +
                                  "', hostname = 'h<script>x</script>' WHERE id = 'adv'");
  // The raw strings need their own delimiter, because alert(1)" contains the sequence that would
  // end a plain one.
  routes("adv", R"J(["\"><b onclick=x>1","javascript:alert(1)"])J", R"J(["</td><i>"])J");
  // The doubled quote is SQL's escape for one single quote, so the stored server address begins
  // with a quote character and tries to break out of a single-quoted attribute.
  store::testing::Script(*s_, R"J(UPDATE devices SET split_dns_rules = '[{"domainSuffix":"\"]}<svg onload=x>",)J"
                              R"J("dnsServerIP":"'' onmouseover=x "}]' WHERE id = 'adv')J");
  readback("adv", nlohmann::json{{"acceptRoutes", true},
                                 {"installedSubnetRoutes", {evil}},
                                 {"routeAcceptPeers", {evil}},
                                 {"excludedSubnetRoutes", {evil}},
                                 {"forwardNAT", true},
                                 {"forwardNATSkipped", {evil}},
                                 {"splitDNS", true},
                                 {"splitDNSActive", {evil}},
                                 {"splitDNSUnreachable", {evil}}}
                      .dump());
  auto page = get("/ui/admin/routes");
  ASSERT_EQ(page.status, 200) << page.body;
  auto plain = get("/ui/admin/routes?account=acct_a");
  // Both the unfiltered page and the one narrowed to the account of adv are checked, as each of
  // them renders the hostile row.
  for (const auto* body : {&page.body, &plain.body}) {
    for (const auto& t : Tokenize(*body)) {
      if (t.kind != Token::StartTag) continue;
      // The page itself uses no img, i or b element, so any such tag must have come from the data.
      EXPECT_NE(t.name, "img");
      // The page's own icons are the only drawings.
      if (t.name == "svg") {
        EXPECT_TRUE(t.Attr("class") && t.Attr("class")->starts_with("icon icon-"));
      }
      EXPECT_NE(t.name, "i");
      EXPECT_NE(t.name, "b");
      for (const char* a : {"onerror", "onclick", "onload", "onmouseover"}) {
        EXPECT_EQ(t.Attr(a), nullptr) << a;
      }
      // A script element without src would be an inline script, which the page does not use; an
      // injected one would show here.
      if (t.name == "script") {
        EXPECT_NE(t.Attr("src"), nullptr);
      }
      // URLs stay on the console's own paths.
      for (const char* a : {"href", "hx-post", "hx-get", "src"}) {
        // A javascript: value taken from the routes would fail this check, as it starts with
        // neither "/" nor "#".
        if (auto v = t.Attr(a)) {
          EXPECT_TRUE(v->starts_with("/") || v->starts_with("#")) << a << "=" << *v;
        }
      }
      // Parsing with exceptions off gives a discarded value on bad JSON, so a broken attribute
      // fails the check instead of throwing.
      if (auto v = t.Attr("hx-vals")) {
        EXPECT_FALSE(nlohmann::json::parse(*v, nullptr, false).is_discarded());
      }
      if (auto v = t.Attr("data-rules")) {
        auto j = nlohmann::json::parse(*v, nullptr, false);
        // Rows without rules have to carry a list too, since the dialog reads this attribute as
        // JSON.
        ASSERT_TRUE(j.is_array()) << *v;
        if (*t.Attr("data-device-id") == "adv") {
          // The hostile suffix must come back unchanged after HTML and JSON decoding: escaping may
          // neither break the attribute nor alter the data.
          EXPECT_EQ(j.at(0).at("domainSuffix"), "\"]}<svg onload=x>");
        }
      }
    }
  }
  // The texts arrive as text.
  EXPECT_TRUE(contains(textWhere(Tokenize(page.body), "id", "routes-accept"), evil));
  EXPECT_TRUE(contains(textWhere(Tokenize(page.body), "id", "routes-advertise"), "\"><b onclick=x>1"));
  // A hostile account filter value does not reach the markup.
  auto filt = get("/ui/admin/routes?account=" + q);
  // The value names no account, so it falls back to showing all of them and is not an error.
  EXPECT_EQ(filt.status, 200);
  EXPECT_FALSE(contains(filt.body, "<img src=x"));
}

TEST_F(RoutesPage, EmptyFleetSaysSoInEverySection) {
  // Removes the devices of both accounts, so the sections show their empty texts and there is
  // nothing left to warn about.
  store::testing::Script(*s_, "DELETE FROM devices");
  const auto toks = Tokenize(get("/ui/admin/routes").body);
  EXPECT_TRUE(contains(textWhere(toks, "id", "routes-advertise"), "暂无设备广播网段。本账号下还没有任何设备 —— 设备加入后即可在此配置广播 CIDR。"));
  EXPECT_TRUE(contains(textWhere(toks, "id", "routes-accept"), "暂无设备。本账号下还没有任何设备。"));
  EXPECT_TRUE(contains(textWhere(toks, "id", "routes-conflicts"), "✓ 无不一致。"));
}

// A standby: the store is a read-only replica; the page renders, the
// confirmation of an open command is judged but not written.
class RoutesStandby : public RoutesPage {
 protected:
  // Reaches the console through Deps.Writable, separately from the read-only store set below.
  bool writable() override { return false; }
  void configure(Deps&) override {
    const base::Time now = base::Time::Now();
    // The same setup as a command that a writable console would confirm: open, with a newer
    // readback that matches it. Both rows must be stored before SetReadOnly(), which is why this
    // happens in configure() and not in the test.
    status("s1", "acc", "set_accept_routes", "dispatched", now.Add(-20s), now.Add(-20s));
    readback("acc", R"({"acceptRoutes":true})", now.Add(-5s));
    ASSERT_TRUE(s_->SetReadOnly().has_value());
  }
};

TEST_F(RoutesStandby, PageRendersWithoutWriting) {
  auto page = get("/ui/admin/routes");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(textWhere(Tokenize(get("/ui/admin/routes/accept").body), "data-device-id", "acc"), "✓ 开"));
  // The row above already shows the new state from the readback, while the stored command stays
  // open: rendering judged it without trying to write.
  EXPECT_EQ(lifecycleOf("s1"), "dispatched");
  for (const char* f : {"advertise", "accept", "conflicts"}) {
    EXPECT_EQ(get(std::string("/ui/admin/routes/") + f).status, 200) << f;
  }
  // Writes are refused before any handler.
  EXPECT_EQ(post("/ui/admin/routes/acc/forward-nat", "on=true").status, 503);
}

}  // namespace
}  // namespace webui
