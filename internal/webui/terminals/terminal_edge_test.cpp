// The edge hand-off route and the return hop through the console, with a
// stand-in gateway host recording what reaches it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/coordsvc/fleet/termgw_client.h"
#include "internal/coordsvc/fleet/terminal_registry.h"
#include "internal/crypto/encoding.h"
#include "internal/httpd/testupstream.h"
#include "internal/termproto/termproto.h"
#include "internal/token/termgw.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/terminals/terminal_edge.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

// Returns the same set until a test swaps the pointer. The set is const through this pointer, so a
// test changes it by copying, editing the copy and assigning it.
class fixedRegistry : public coordsvc::TerminalRegistry {
 public:
  std::shared_ptr<const webterm::HostSet> set = std::make_shared<webterm::HostSet>();
  std::shared_ptr<const webterm::HostSet> Snapshot(const base::Context&) override { return set; }
};

// acct_a owns D (10.168.0.2) with terminal.use@self and is bound to h1,
// whose API is the stand-in gateway and whose public entry is
// "https://h1.example.test"; acct_b holds terminal.use@all and owns E.
class TerminalEdge : public testing::ConsoleFixture {
 protected:
  // The registry must hold its set before start() receives the dependencies, and the binding is
  // written last, once the devices and the server exist.
  void SetUp() override {
    ConsoleFixture::SetUp();
    create(device("D", "10.168.0.2"));
    create(device("E", "10.168.0.3", "acct_b"));
    grant("acct_a", {"terminal.use@self"});
    grant("acct_b", {"terminal.use@all"});
    registry_ = std::make_shared<fixedRegistry>();
    auto set = std::make_shared<webterm::HostSet>();
    set->Gen = 1;
    // The API URL and the public entry differ on purpose: the access list goes to the in-process
    // gateway, while the entry only appears in generated URLs and is never fetched.
    set->Hosts["h1"] = webterm::Host{.Name = "宿主一", .URL = "http://" + gateway_.Addr(), .Secret = hostSecret_,
                                     .PublicEntry = "https://h1.example.test"};
    // The 24h passed here does not set the open ticket's life, which the first test measures as 60
    // seconds.
    set->Issuers["h1"] = token::Issuer::NewIssuerWithSecrets({hostSecret_}, 24h);
    registry_->set = set;
    Deps d = consoleDeps();
    d.TerminalUpstream = "127.0.0.1:7681";
    d.TerminalRegistry = registry_;
    d.TermgwClient = std::make_shared<coordsvc::TermgwClient>();
    start(std::move(d));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against an unbound
    // device.
    ASSERT_TRUE(s_->SetDeviceTerminalHost(ctx_, "D", "acct_a", "h1"));
  }
  testing::Answer get(const std::string& account, const std::string& target, testing::HeaderList extra = {}) {
    extra.emplace_back("Cookie", "velta_session=" + token(account));
    return testing::serve(routes_, "GET", target, extra);
  }
  // The JSON string of the page's target block.
  static std::string targetOf(const std::string& page) {
    // The marker must match the template's tag exactly, otherwise the result is an empty string.
    // The block holds a JSON string, so parsing it also undoes the escapes.
    const std::string open = "<script type=\"application/json\" id=\"handoff-target\">";
    auto at = page.find(open);
    if (at == std::string::npos) return "";
    auto end = page.find("</script>", at);
    return nlohmann::json::parse(page.substr(at + open.size(), end - at - open.size())).get<std::string>();
  }
  // Takes the text between the first and last dot: in "h.p.s" these sit at 1 and 3, giving "p". It
  // only decodes; the signature is checked separately through VerifyTermgwOpen.
  static nlohmann::json claimsOf(const std::string& jwt) {
    auto a = jwt.find('.'), b = jwt.rfind('.');
    return nlohmann::json::parse(*crypto::Base64Decode(jwt.substr(a + 1, b - a - 1), crypto::Base64::RawURL));
  }
  // The address and device id must match those given to create(), or the argument would not
  // resolve to D.
  std::string slot(int n) { return termproto::DeriveTerminalSlotArg("10.168.0.2", "D", n); }

  httpd::testing::Upstream gateway_;
  std::shared_ptr<fixedRegistry> registry_;
  // Shared by the registry's issuer and the verifying issuer in the test, which is what lets the
  // ticket check out on both sides.
  const std::string hostSecret_ = std::string(40, 's');
};

TEST_F(TerminalEdge, HandsTheOwnerOffToTheHostsEntryWithAFreshTicket) {
  // "host=x" is there to be dropped, and the encoded space in titleFixed shows how each URL writes
  // it.
  auto a = get("acct_a", "/ui/admin/terminal-edge/d-D/?arg=" + slot(1) + "&titleFixed=a%20b&host=x");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("正在连接 宿主一…"), std::string::npos);
  EXPECT_NE(a.body.find("<script src=\"/ui/static/v2/handoff.js\"></script>"), std::string::npos);
  const std::string target = targetOf(a.body);
  // The encoded query comes out in key order, so the ticket sits between arg and titleFixed, and
  // the test can cut it out by prefix and suffix.
  const std::string prefix = "https://h1.example.test/open?arg=" + slot(1) + "&ticket=";
  ASSERT_TRUE(target.starts_with(prefix)) << target;
  const std::string rest = target.substr(prefix.size());
  // The target writes the space as "+", while the retry and proxy links checked below write it as
  // %20.
  ASSERT_TRUE(rest.ends_with("&titleFixed=a+b")) << target;
  const std::string ticket = rest.substr(0, rest.size() - std::string("&titleFixed=a+b").size());

  // Plays the host's part: a separate issuer that shares nothing with the console except the host
  // secret.
  auto hostIssuer = token::Issuer::NewIssuerWithSecrets({hostSecret_}, 24h);
  auto claims = hostIssuer->VerifyTermgwOpen(ticket, "h1");
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->Account, "acct_a");
  EXPECT_EQ(claims->JTI.size(), 32u);
  auto raw = claimsOf(ticket);
  EXPECT_EQ(raw["aud"], "termgw-open");
  EXPECT_EQ(raw["thost"], "h1");
  EXPECT_EQ(raw["exp"].get<std::int64_t>() - raw["iat"].get<std::int64_t>(), 60);
  EXPECT_FALSE(issuer_->VerifyTermgwOpen(ticket, "h1"));  // the host's secret, not the console's

  // The host got its access list first.
  auto seen = gateway_.Requests();
  // Must be an ASSERT, since the next lines index the first request.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/acl");
  // Retry through the edge and the proxy road, spaces as %20, carried keys only.
  EXPECT_NE(a.body.find("href=\"/ui/admin/terminal-edge/d-D/?arg=" + slot(1) + "&amp;titleFixed=a%20b\""),
            std::string::npos);
  EXPECT_NE(a.body.find("href=\"/ui/admin/terminal/d-D/?arg=" + slot(1) + "&amp;titleFixed=a%20b\""),
            std::string::npos);
}

// Each row breaks one condition of getTerminalEdge, and all of them must show the same failure
// page, with only the status telling them apart.
TEST_F(TerminalEdge, RefusalsAndTheProxyRoad) {
  // F is inserted without being bound to a host, so its well-formed request passes the ownership
  // checks and ends at the local-host 404.
  store::testing::Script(*s_, "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
                              "VALUES ('F', 'acct_a', 'f', 'linux', 'pk-f', '10.168.0.4', '2026-01-01T00:00:00Z')");
  // Serves two rows: on D's path it is a slot of the wrong device (403), on F's path it is the
  // right one (404).
  const std::string f1 = termproto::DeriveTerminalSlotArg("10.168.0.4", "F", 1);
  struct Case {
    std::string who, target;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"acct_a", "/ui/admin/terminal-edge/d-D/?arg=" + slot(1) + std::string(257 - slot(1).size(), '-'), 403},
           {"acct_a", "/ui/admin/terminal-edge/d-D/?arg=%zz", 403},
           {"acct_a", "/ui/admin/terminal-edge/d-D/", 403},                           // no argument
           {"acct_a", "/ui/admin/terminal-edge/d-D/?arg=" + f1, 403},                 // another device's slot
           {"acct_a", "/ui/admin/terminal-edge/d-D/?arg=" + slot(1) + "&arg=a%0Ab", 403},
           {"acct_b", "/ui/admin/terminal-edge/d-D/?arg=" + slot(1), 403},            // into a member's slot
           {"acct_a", "/ui/admin/terminal-edge/?arg=" + slot(1), 404},                // no device
           {"acct_a", "/ui/admin/terminal-edge/d-F/?arg=" + f1, 404},                 // served by coord
       }) {
    auto a = get(c.who, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_NE(a.body.find("打不开这个终端"), std::string::npos) << c.target;
  }
  // An http-only entry is no edge.
  auto set = std::make_shared<webterm::HostSet>(*registry_->set);
  // Edits a copy of the set, then swaps it in. Only the scheme changes, so the 404 comes from the
  // HTTPS check.
  set->Hosts["h1"].PublicEntry = "http://h1.example.test";
  registry_->set = set;
  EXPECT_EQ(get("acct_a", "/ui/admin/terminal-edge/d-D/?arg=" + slot(1)).status, 404);
  // Holds for the http-only case too, because the entry is checked before the access list is
  // pushed.
  EXPECT_TRUE(gateway_.Requests().empty());
}

// Calls terminalReturnHop directly, so no cookie or routing is involved and the session has to be
// attached by hand.
TEST_F(TerminalEdge, ReturnHop) {
  // Read once, while the function reads its own clock later. Ages can only grow in between: 61
  // stays past the gap, and 30 leaves half a minute to spare.
  const std::int64_t now = base::Time::Now().Unix();
  struct Case {
    std::string name, query, site;
    std::string want;  // "" none, "edge", "proxy"
  };
  // Slot 2 with one carried key; the expected URLs show "wtc_" stripped from its name.
  const std::string base = "wtret=" + slot(2) + "&wtc_titleFixed=a%20b";
  for (const auto& c : std::vector<Case>{
           {"plain", base, "", "edge"},
           {"same-origin", base, "same-origin", "edge"},
           {"cross-site", base, "cross-site", "proxy"},
           {"same-site", base, "same-site", "proxy"},
           {"wtret of 65", "wtret=" + std::string(65, 'a'), "", ""},
           {"two presets", base + "&wtc_arg=a&wtc_arg=b", "", ""},
           {"30 s", base + "&wtts=" + std::to_string(now - 30), "", ""},
           {"61 s", base + "&wtts=" + std::to_string(now - 61), "", "edge"},
           {"future", base + "&wtts=" + std::to_string(now + 600), "", "edge"},
           {"general", "wtret=general", "", ""},
       }) {
    auto r = httpd::Request::Make("GET", "/ui/admin/terminals?" + c.query);
    sessionInfo s;
    s.AccountID = "acct_a";
    s.Subject = rbac::Subject{.AccountID = "acct_a", .Caps = rbac::NewCapSet({"terminal.use@self"})};
    // The key must be the one the console reads the session from, and the value a shared pointer
    // to a const sessionInfo.
    r->SetValue("webui.session", std::make_shared<const sessionInfo>(std::move(s)));
    // An empty site leaves the header out altogether, which is the case of a browser that does not
    // send it.
    if (!c.site.empty()) r->MutableHeader().Set("Sec-Fetch-Site", c.site);
    auto hop = terminalReturnHop(*srv_, *r);
    if (c.want.empty()) {
      EXPECT_FALSE(hop) << c.name << ": " << hop.value_or("");
      continue;
    }
    ASSERT_TRUE(hop) << c.name;
    if (c.want == "edge") {
      // Only the prefix is compared, because the value after "wtts=" depends on the clock.
      EXPECT_TRUE(hop->starts_with("/ui/admin/terminal-edge/d-D/?arg=" + slot(2) + "&titleFixed=a%20b&wtts="))
          << c.name << ": " << *hop;
    } else {
      // Compared in full: the proxy URL keeps carried keys only, so it has no stamp that could
      // vary.
      EXPECT_EQ(*hop, "/ui/admin/terminal/d-D/?arg=" + slot(2) + "&titleFixed=a%20b") << c.name;
    }
  }
}

}  // namespace
}  // namespace webui
