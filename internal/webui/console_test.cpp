/*
 * Checks how newConsoleServer completes and wires its dependencies, what the gateway handler
 * leaves unanswered, the tag, label and colour patterns, and the devices page with the device
 * terminal switched off. The ConsoleServer fixture opens a migrated store in a temporary directory
 * for each test, and deps() wraps it in a reader next to a token issuer. The devices page test
 * uses ConsoleFixture instead and sends its request as an account with granted rights.
 */
#include "internal/webui/frame/console.h"

#include <gtest/gtest.h>

#include "internal/coordsvc/services.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/frame/tables.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

class ConsoleServer : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = store::testing::OpenMigratedCopy(dir_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use st_ without
    // a null check.
    ASSERT_NE(st_, nullptr);
    issuer_ = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
  }
  // Each call gives a new Deps over the same store and issuer, so a test can change its copy
  // freely.
  Deps deps() { return Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(st_), .Tokens = issuer_}; }

  // Declared first because members are destroyed in reverse order: the fixture lets go of the
  // store before the directory is removed.
  store::testing::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<store::sqliteStore> st_;
  std::shared_ptr<token::Issuer> issuer_;
};

TEST_F(ConsoleServer, FillsTheDefaultsOfZeroValuesAndKeepsGivenOnes) {
  auto s = newConsoleServer(deps());
  EXPECT_EQ(s->deps.OnlineThreshold, 120s);
  EXPECT_EQ(s->deps.VIPRetention, 720h);
  EXPECT_EQ(s->deps.ReleaseDownloadWait, 60s);
  ASSERT_TRUE(s->deps.RegionName);
  // The default RegionName hands the id back unchanged.
  EXPECT_EQ(s->deps.RegionName("sha-1"), "sha-1");
  EXPECT_EQ(s->deps.GwStatusPath, "/run/caddy-gateway/apply-status.json");
  EXPECT_EQ(s->deps.EdgeHostSuffixes, std::vector<std::string>{std::string(kDefaultEdgeHostSuffix)});
  EXPECT_EQ(s->deps.WebtermEnvPath, "");  // the server keeps its own
  EXPECT_EQ(s->webtermEnvPath, "/etc/velta-webterm/webterm.env");
  EXPECT_TRUE(s->login && s->settings && s->gwOneTime);

  // These values differ from the defaults above, so a fill that overwrote a given value would fail
  // below.
  Deps d = deps();
  d.OnlineThreshold = 5s;
  d.VIPRetention = 2h;
  d.ReleaseDownloadWait = 7s;
  d.RegionName = [](std::string_view id) { return "region " + std::string(id); };
  d.GwStatusPath = "/tmp/status.json";
  d.EdgeHostSuffixes = {"a.example", "b.example"};
  d.WebtermEnvPath = "/tmp/webterm.env";
  s = newConsoleServer(std::move(d));
  EXPECT_EQ(s->deps.OnlineThreshold, 5s);
  EXPECT_EQ(s->deps.VIPRetention, 2h);
  EXPECT_EQ(s->deps.ReleaseDownloadWait, 7s);
  EXPECT_EQ(s->deps.RegionName("sha"), "region sha");
  EXPECT_EQ(s->deps.GwStatusPath, "/tmp/status.json");
  EXPECT_EQ(s->deps.EdgeHostSuffixes, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(s->webtermEnvPath, "/tmp/webterm.env");
}

TEST_F(ConsoleServer, WithoutSvcBuildsAFallBackServiceLayerOverTheSameStoreAndSettings) {
  // Written before the server is built and unlike the defaults of 120s and 720h, so reading back
  // 45s and 3h shows that they came from the store.
  ASSERT_TRUE(st_->SetSetting(ctx_, "online_threshold", "45s", base::Time::Now()));
  ASSERT_TRUE(st_->SetSetting(ctx_, "vip_retention", "3h", base::Time::Now()));
  Deps d = deps();
  d.AdminEmail = "Owner@Example.test";
  d.ServerVIP = "100.64.0.1";
  d.OverlayCIDR = "100.64.0.0/10";
  auto s = newConsoleServer(std::move(d));
  ASSERT_TRUE(s->deps.Svc);
  EXPECT_EQ(&s->svc(), s->deps.Svc.get());
  // The service layer reads the console's current settings, not the start-up values.
  EXPECT_EQ(s->svc().OnlineThreshold(), 45s);

  coordsvc::Deps fd = s->fallbackServiceDeps();
  EXPECT_EQ(fd.Store, st_);
  EXPECT_EQ(fd.Reader, st_);
  EXPECT_EQ(fd.OnlineThreshold(), 45s);
  EXPECT_EQ(fd.VIPRetention(), 3h);
  EXPECT_FALSE(fd.Writable());  // the console's Writable (false unless given)
  EXPECT_TRUE(fd.IsOwnerEmail("owner@example.test"));
  EXPECT_FALSE(fd.IsOwnerEmail("member@example.test"));
  EXPECT_EQ(fd.ServerVIP, "100.64.0.1");
  EXPECT_EQ(fd.OverlayCIDR, "100.64.0.0/10");
  // What the console was not given stays out.
  EXPECT_FALSE(fd.Topology || fd.VIP || fd.Terminals || fd.Gateway || fd.TerminalRegistry);
  EXPECT_FALSE(fd.Now);  // New fills the clock

  // The service layer's own writable check follows the console's.
  EXPECT_FALSE(s->svc().writable());
}

TEST_F(ConsoleServer, TheGatewayServerBuildsItsFallBackOnceOnFirstUse) {
  // The minimal tag picks the constructor that fills no defaults and builds no service layer;
  // svc() then builds one and keeps it in svcFallback.
  auto s = std::make_shared<server>(deps(), server::minimal{});
  EXPECT_FALSE(s->deps.Svc);
  EXPECT_FALSE(s->login || s->settings || s->gwOneTime);
  EXPECT_EQ(s->deps.OnlineThreshold, base::Duration::zero());  // no defaults on the plain copy
  coordsvc::Services* first = &s->svc();
  // The same address on the second call proves that the layer was kept and not built again.
  EXPECT_EQ(&s->svc(), first);
  EXPECT_EQ(s->svcFallback.get(), first);
}

TEST_F(ConsoleServer, AStoreThatIsNotTheFullStoreIsFatalWhenAFallBackIsNeeded) {
  Deps d = deps();
  d.Store = std::make_shared<coordsvc::StoreWebReader>(nullptr);  // the reads, no store behind them
  // EXPECT_DEATH runs the call in a child process and matches the text against its error output,
  // so this test binary lives on.
  EXPECT_DEATH((void)newConsoleServer(d), "not the full store");
}

TEST_F(ConsoleServer, TheGatewayListenerServesNoConsolePath) {
  auto h = GatewayAuthHandler(deps());
  // Even the two /gw/ paths answer 404 with these Deps, which set just Store and Tokens.
  for (const char* target : {"/ui/login", "/ui/static/v2/htmx.min.js", "/", "/gw/authorize", "/gw/callback"}) {
    auto r = httpd::Request::Make("GET", target, {}, "");
    ASSERT_TRUE(r);
    httpd::Response w;
    h(*r, w);
    EXPECT_EQ(w.Status(), 404) << target;
  }
}

TEST(ConsoleTables, Patterns) {
  struct Case {
    bool (*ok)(std::string_view);
    std::string_view in;
    bool want;
  };
  // A tag takes lower-case letters, "_" and "-", while an edge label refuses "_" and a hyphen at
  // either end. The colour "0af9c3f" has the right length of seven characters, so it fails for the
  // missing "#"; the others fail on five digits, seven digits or a "g".
  for (const auto& c : std::vector<Case>{
           {authKeyTagOK, "ci_runner-2", true}, {authKeyTagOK, "", false},      {authKeyTagOK, "CI", false},
           {authKeyTagOK, "a b", false},        {authKeyTagOK, "é", false},     {edgeLabelOK, "a", true},
           {edgeLabelOK, "edge-01", true},      {edgeLabelOK, "-a", false},     {edgeLabelOK, "a-", false},
           {edgeLabelOK, "a_b", false},         {edgeLabelOK, "A1", false},     {edgeLabelOK, "", false},
           {terminalColorOK, "#0aF9c3", true},  {terminalColorOK, "#0af9c", false}, {terminalColorOK, "0af9c3f", false},
           {terminalColorOK, "#0af9cg", false}, {terminalColorOK, "#0af9c30", false}}) {
    EXPECT_EQ(c.ok(c.in), c.want) << c.in;
  }
}

// With the device-terminal switch off the devices page names no device
// terminal, in its navigation or its cells.
class SwitchedOffConsole : public testing::ConsoleFixture {};

TEST_F(SwitchedOffConsole, TheDevicesPageNamesNoDeviceTerminal) {
  start(consoleDeps());
  // The account holds terminal.use@self, so the missing text below is due to the switch and not to
  // a missing right.
  grant("acct_a", {"terminal.use@self", "device.view@self"});
  ASSERT_TRUE(s_->SetSetting(ctx_, "devterm_mode", "off", base::Time::Now()));
  auto devices = call("acct_a", "GET", "/ui/devices");
  // Checked first, since an error page would lack the text as well and let the search below pass.
  ASSERT_EQ(devices.status, 200);
  EXPECT_EQ(devices.body.find("设备终端"), std::string::npos);
}

}  // namespace
}  // namespace webui
