// The host reconciler's exchange and the owner's actions on managed relay
// hosts, through the real service layer over a copy of the migrated
// database: the owner's device dev1 ("host1") and another account's device
// dev2, a console origin, one terminal gateway host with a public entry,
// and a build source with v0.8.1 for amd64.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/json.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

// Both are operator entries: this one as the console origin given to the service, kGateway as the
// public entry of the gateway host that SetUp inserts. Any other origin is refused on
// confirmation.
constexpr const char* kConsole = "https://console.example.com";
constexpr const char* kGateway = "https://gw.example.com";

// Knows a single build. Any other version or architecture gives a null artifact, which a test
// reaches by reporting "riscv64" and then sees as "termgw_unavailable".
class oneBuild final : public RelayArtifactSource {
 public:
  std::string LatestTermRelayVersion() override { return "v0.8.1"; }
  std::shared_ptr<const RelayArtifact> TermRelayArtifact(std::string_view version, std::string_view arch) override {
    if (version != "v0.8.1" || arch != "amd64") return nullptr;
    return std::make_shared<RelayArtifact>(RelayArtifact{"v0.8.1", "termgw-linux-amd64", std::string(64, 'e'), 4096});
  }
};

// Each test gets its own database copy and service. The clock and the writable flag are read
// through lambdas that capture the fixture, so a test can change now_ or writable_ halfway and the
// next call sees it.
class RelayHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = dir_.File("coord.db");
    // Working on a copy keeps one test's rows out of the shared template and out of the other
    // tests.
    std::filesystem::copy_file(testing::migratedTemplate(), path);
    st_ = *store::Open(path, false);
    svc_ = New(Deps{.Store = st_,
                    .Now = [this] { return now_; },
                    .Writable = [this] { return writable_; },
                    .IsOwnerEmail = [](std::string_view e) { return e == "owner@example.com"; },
                    .DevTermConsoleOrigin = kConsole,
                    .RelayArtifacts = std::make_shared<oneBuild>()});
    // Eligibility hangs on the account's email: acct_o matches IsOwnerEmail above and acct_b does
    // not, so dev1 is eligible and dev2 is not.
    store::testing::Script(
        *st_, fmt::format("INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                          "('acct_o', 'owner@example.com', 'x', '2026-01-01T00:00:00Z'),"
                          "('acct_b', 'bob@example.com', 'x', '2026-01-01T00:00:00Z');"
                          "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
                          "VALUES ('dev1', 'acct_o', 'host1', 'linux', 'k1', '100.64.0.1', '2026-01-01T00:00:00Z'),"
                          "('dev2', 'acct_b', 'host2', 'linux', 'k2', '100.64.0.2', '2026-01-01T00:00:00Z');"));
    ASSERT_TRUE(st_->UpsertTermgwHost(bg_, {.HostID = "gw", .URL = "https://100.64.0.9", .PublicEntry = kGateway}, now_)
                    .has_value());
  }
  void TearDown() override { (void)st_->Close(); }

  rbac::Subject owner() const { return {.AccountID = "acct_o", .IsOwner = true}; }

  // A host that is ready for a token at generation gen.
  static protocol::TermRelayHostReport ready(std::int64_t gen, bool needToken = true) {
    // With needToken false the same report takes the "token_not_requested" path, which uses no
    // token budget.
    protocol::TermRelayHostReport r{.V = 1, .Generation = gen, .Phase = "idle", .NeedToken = needToken};
    r.Facts.Arch = "amd64";
    r.Facts.CaddyGroup = "caddy";
    // Both operator entries are reported, so a test can confirm dev1 on either one without
    // changing the report.
    r.Facts.EntryCandidates = {kConsole, kGateway};
    r.Facts.FrontDoor = {.Origin = kConsole, .Routes = 2, .Imports = 1};
    r.Facts.SnippetState = "current";
    r.Facts.CAReadable = true;
    return r;
  }
  base::Result<protocol::TermRelayHostPlan> report(const protocol::TermRelayHostReport& r,
                                                   const std::string& dev = "dev1") {
    return svc_->DevTerm.RelayHostPlan(bg_, dev, "198.51.100.7", r);
  }
  static std::string json(const protocol::TermRelayHostPlan& p) { return base::json::Encode(p).value(); }
  // A failed read marks the test as failed but lets it go on with an empty row. The error text is
  // safe to stream here, since gtest evaluates it just when the expectation fails.
  store::DevTermRelayHost row(const std::string& dev = "dev1") {
    auto r = st_->GetDevTermRelayHost(bg_, dev);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : store::DevTermRelayHost{};
  }
  store::DevTermRelay relay(const std::string& id) {
    auto r = st_->GetDevTermRelay(bg_, id);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : store::DevTermRelay{};
  }
  // Confirms dev1 as the page shows it, the relay in region "hk".
  base::Result<void> confirm(std::string origin = kConsole, RelayHostOpts opts = {.HomeRegionID = "hk"},
                             bool makeDefault = false) {
    // Generation and Desired are read fresh from the row, so this helper never runs into the
    // version conflict. Tests that want a stale page call ConfirmRelayHost directly.
    const auto r = row();
    return svc_->DevTerm.ConfirmRelayHost(
        bg_, owner(), "dev1",
        {.Generation = r.Generation, .Desired = r.Desired, .MakeDefault = makeDefault, .FrontDoorOK = true,
         .EntryOrigin = std::move(origin)},
        opts);
  }
  // Turns a result into one string, so that a failed comparison shows the whole error.
  static std::string text(const base::Result<void>& r) { return r ? "ok" : r.error().Text(); }

  store::testing::TempDir dir_;
  std::shared_ptr<store::sqliteStore> st_;
  std::shared_ptr<Services> svc_;
  base::Context bg_ = base::Context::Background();
  // A fixed start that moves only when a test assigns to it, which makes the rewrite window exact.
  base::Time now_ = base::Time::Unix(1'800'000'000);
  bool writable_ = true;
};

// Follows the first report of a device, the devices that are refused, the rewrite window, and the
// read-only state, in which the call fails before anything else is looked at.
TEST_F(RelayHostTest, FirstReportsAndWhoIsTurnedAway) {
  testing::LogCapture log;
  const protocol::TermRelayHostReport first{.V = 1, .Phase = "idle", .Facts = {.Arch = "amd64"}};
  auto plan = report(first);
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  // Comparing the whole JSON also proves what is absent: generation 0, the relay id and the reason
  // are left out of the encoded plan.
  EXPECT_EQ(json(*plan),
            R"({"v":1,"eligible":true,"desired":"off","pollAfterSec":120,"ttydSupported":true,"adoptSupported":true})");
  const auto created = row();
  EXPECT_EQ(created.Desired, "off");
  EXPECT_EQ(created.Generation, 0);
  EXPECT_EQ(created.Phase, "idle");
  EXPECT_EQ(created.ReportRemote, "198.51.100.7");

  // Another account's device: the long interval and no row.
  plan = report(first, "dev2");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(json(*plan), R"({"v":1,"eligible":false,"pollAfterSec":21600})");
  EXPECT_TRUE(IsNotFound(st_->GetDevTermRelayHost(bg_, "dev2").error()));
  // An unknown device gets the same answer as a known but ineligible one, so the reply does not
  // tell them apart.
  EXPECT_EQ(json(report(first, "nobody").value()), R"({"v":1,"eligible":false,"pollAfterSec":21600})");

  // Unlike ineligibility, a bad version is an error and yields no plan.
  auto v0 = report({.V = 0, .Phase = "idle"});
  ASSERT_FALSE(v0.has_value());
  EXPECT_EQ(v0.error().Text(), "bad_request: 上报的 v 必须 ≥ 1");

  // The same report is written again only once five minutes have passed.
  now_ = now_.Add(std::chrono::minutes(4));
  ASSERT_TRUE(report(first).has_value());
  EXPECT_EQ(row().ReportedAt, created.ReportedAt);
  // Now exactly five minutes after the first write, as the skipped report did not move ReportedAt.
  // The edge of the window already counts as passed.
  now_ = now_.Add(std::chrono::minutes(1));
  ASSERT_TRUE(report(first).has_value());
  EXPECT_EQ(row().ReportedAt, now_);
  // A phase outside the host's set is kept as "unknown"; a host never
  // turned on leaves no phase audits.
  ASSERT_TRUE(report({.V = 1, .Phase = "dancing"}).has_value());
  EXPECT_EQ(row().Phase, "unknown");
  // The capture has been open since the first report, so this covers every exchange so far, the
  // changed phase included.
  EXPECT_TRUE(log.audits().empty()) << log.audits().front();

  writable_ = false;
  auto standby = report(first);
  ASSERT_FALSE(standby.has_value());
  EXPECT_EQ(CodeOf(standby.error()), "standby_read_only");
}

// One long story whose blocks depend on each other. The generation goes from 0 to 1 on confirming,
// to 2 on turning on again and to 3 on retrying, and the reports in between must name the current
// one.
TEST_F(RelayHostTest, TheOwnerConfirmsAndTheHostEnrolsItsRelay) {
  // The owner's actions need a row, and a row comes from a report. No token is asked for, since
  // nothing is confirmed yet.
  ASSERT_TRUE(report(ready(0, false)).has_value());
  {
    testing::LogCapture log;
    // Turning on a host that was never confirmed is refused with its own error, and here the
    // refusal leaves no audit line.
    auto on = svc_->DevTerm.SetRelayHost(bg_, owner(), "dev1", true, 0);
    ASSERT_FALSE(on.has_value());
    EXPECT_TRUE(base::Is(on.error(), ErrRelayHostNeedsConfirm));
    EXPECT_EQ(row().Desired, "off");
    EXPECT_TRUE(log.audits().empty());
  }
  {
    testing::LogCapture log;
    ASSERT_EQ(text(confirm()), "ok");
    EXPECT_EQ(log.audits(), (std::vector<std::string>{
                                "admin: owner@example.com devterm.relay_host_confirm dev1:host1:https://console.example.com ok"}));
  }
  auto bound = row();
  // No relay id was given, so it is taken from the host name.
  EXPECT_EQ(bound.RelayID, "host1");
  EXPECT_EQ(bound.Desired, "on");
  EXPECT_EQ(bound.Generation, 1);
  EXPECT_EQ(bound.ConfirmedBy, "owner@example.com");
  EXPECT_TRUE(bound.ConfirmedAt && bound.FrontDoorConfirmedAt);
  auto r = relay("host1");
  EXPECT_EQ(r.State, "pending");
  EXPECT_EQ(r.Name, "host1");
  EXPECT_EQ(r.EntryOrigin, kConsole);
  EXPECT_EQ(r.HomeRegionID, "hk");

  // Three tokens in this generation, each replacing the one before.
  std::string last;
  {
    testing::LogCapture log;
    // Every round must give a different token, and storing the new one must remove the previous
    // hash. That way at most one token per relay is usable, and a retry does not leave older ones
    // valid.
    for (int i = 0; i < 3; ++i) {
      auto plan = report(ready(1));
      ASSERT_TRUE(plan.has_value()) << plan.error().Text();
      EXPECT_EQ(plan->JoinToken.size(), 47u);
      EXPECT_TRUE(plan->JoinToken.starts_with("dtj_"));
      EXPECT_EQ(plan->Reason, "");
      EXPECT_EQ(plan->HomeRegionID, "hk");
      EXPECT_EQ(plan->RelayID, "host1");
      EXPECT_EQ(plan->EntryOrigin, kConsole);
      EXPECT_TRUE(plan->FrontDoorAllowed);
      EXPECT_TRUE(plan->FrontDoorConfirmed);
      EXPECT_EQ(plan->KnownCaddyVersions, (std::vector<std::string>{"v2.11.4"}));
      ASSERT_TRUE(plan->Termgw.has_value());
      EXPECT_EQ(plan->Termgw->Version, "v0.8.1");
      EXPECT_EQ(plan->Termgw->File, "termgw-linux-amd64");
      EXPECT_EQ(plan->Termgw->Size, 4096);
      EXPECT_NE(last, plan->JoinToken);
      if (!last.empty()) {
        EXPECT_TRUE(IsNotFound(st_->GetDevTermRelayJoinToken(bg_, devTermJoinTokenHash(last)).error()));
      }
      last = plan->JoinToken;
      EXPECT_TRUE(st_->GetDevTermRelayJoinToken(bg_, devTermJoinTokenHash(last)).has_value());
    }
    // The exhausted budget is a normal answer: the plan succeeds, with an empty token and a
    // reason.
    auto fourth = report(ready(1));
    ASSERT_TRUE(fourth.has_value());
    EXPECT_EQ(fourth->JoinToken, "");
    EXPECT_EQ(fourth->Reason, "token_budget");

    // The phase did not change: only the three tokens are audited.
    const auto lines = log.audits();
    // Issuing audits failures too, so three lines for four requests also show that the fourth was
    // stopped by the gate before it reached the issuing step.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "admin: host:dev1 devterm.relay_host_token host1:" + devTermJoinTokenHash(last).substr(0, 8) +
                            " ok");
    // The token's clear text must not turn up in any audit line; its hash prefix above is all that
    // may.
    for (const auto& l : lines) EXPECT_EQ(l.find(last), std::string::npos) << l;
  }

  // A host still working on generation 0 is told so.
  EXPECT_EQ(report(ready(0)).value().Reason, "generation_mismatch");

  // Enrolled and running: nothing to hand out, whether asked or not.
  store::testing::Script(*st_, fmt::format("UPDATE devterm_relays SET state = 'active', virtual_ip = '100.64.0.50', "
                                           "cert_serial = 'ab', last_seen_at = '{}' WHERE relay_id = 'host1'",
                                           store::termgwFixed(now_)));
  {
    testing::LogCapture log;
    // The two rounds are stopped for different reasons, one because the relay is no longer pending
    // and one because no token was requested, but both must leave the reason empty.
    for (bool ask : {true, false}) {
      auto running = ready(1, ask);
      running.Phase = "running";
      auto plan = report(running);
      ASSERT_TRUE(plan.has_value());
      EXPECT_EQ(plan->Reason, "") << ask;
      EXPECT_EQ(plan->JoinToken, "") << ask;
    }
    // One line for two reports: the first changes the phase from idle to running, and the second
    // finds it unchanged.
    EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: host:dev1 devterm.relay_host_phase dev1:running ok"}));
  }
  // Same running host, but its architecture has no build. The missing build then shows up as the
  // reason, although no token is blocked by it.
  auto noBuild = ready(1, false);
  noBuild.Phase = "running";
  noBuild.Facts.Arch = "riscv64";
  EXPECT_EQ(report(noBuild).value().Reason, "termgw_unavailable");

  // Off: the relay is disabled, the generation stays.
  {
    testing::LogCapture log;
    // The 99 matches no generation and still succeeds, so turning off does not depend on the page
    // being up to date. Disabling the relay gets an audit line of its own, ahead of the one for
    // the host.
    ASSERT_EQ(text(svc_->DevTerm.SetRelayHost(bg_, owner(), "dev1", false, 99)), "ok");
    EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: owner@example.com devterm.relay_disable host1 ok",
                                                      "admin: owner@example.com devterm.relay_host_set dev1:off ok"}));
  }
  EXPECT_EQ(row().Desired, "off");
  EXPECT_EQ(row().Generation, 1);
  EXPECT_EQ(relay("host1").State, "disabled");
  EXPECT_EQ(report(ready(1)).value().Desired, "off");

  // On again with the shown generation: the same relay, pending anew.
  EXPECT_EQ(text(svc_->DevTerm.SetRelayHost(bg_, owner(), "dev1", true, 0)),
            "bad_state: 页面已过期:这台宿主刚被改过,请刷新再试: store: version conflict");
  ASSERT_EQ(text(svc_->DevTerm.SetRelayHost(bg_, owner(), "dev1", true, 1)), "ok");
  EXPECT_EQ(row().Generation, 2);
  // The relay has to enrol again: it is back to pending and its old certificate serial is cleared.
  EXPECT_EQ(relay("host1").State, "pending");
  EXPECT_EQ(relay("host1").CertSerial, "");
  // Already on: nothing written, still audited.
  {
    testing::LogCapture log;
    ASSERT_EQ(text(svc_->DevTerm.SetRelayHost(bg_, owner(), "dev1", true, 2)), "ok");
    EXPECT_EQ(row().Generation, 2);
    EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: owner@example.com devterm.relay_host_set dev1:on ok"}));
  }
  // A fresh budget with every new generation.
  EXPECT_EQ(report(ready(2)).value().JoinToken.size(), 47u);
  ASSERT_EQ(text(svc_->DevTerm.RetryRelayHost(bg_, owner(), "dev1", 2)), "ok");
  EXPECT_EQ(row().Generation, 3);
  // The retry just above moved the row from 2 to 3, so sending the same request twice fails the
  // second time instead of starting another generation.
  EXPECT_EQ(text(svc_->DevTerm.RetryRelayHost(bg_, owner(), "dev1", 2)),
            "bad_state: 页面已过期:这台宿主刚被改过,请刷新再试: store: version conflict");

  // Confirming an "on" row again keeps its generation and its relay; an
  // origin written differently but the same is accepted, another one not.
  ASSERT_EQ(text(confirm("HTTPS://Console.Example.COM:443")), "ok");
  EXPECT_EQ(row().Generation, 3);
  EXPECT_EQ(text(confirm(kGateway)), "bad_request: 这台宿主的托管中转入口固定为 https://console.example.com;"
                                     "换入口先在「高级」里删掉中转 host1");

  // A relay deleted while the row still names it.
  store::testing::Script(*st_, "DELETE FROM devterm_relays WHERE relay_id = 'host1'");
  // The host row keeps naming host1 after the delete. The exchange then returns a plan with a
  // reason, while a retry asks for a new confirmation because there is no relay left to reset.
  EXPECT_EQ(report(ready(3)).value().Reason, "relay_missing");
  EXPECT_TRUE(base::Is(svc_->DevTerm.RetryRelayHost(bg_, owner(), "dev1", 3).error(), ErrRelayHostNeedsConfirm));
}

// Each refusal must leave the host row as it was, which lets all cases share one setup and lets
// the last confirmation still succeed.
TEST_F(RelayHostTest, ConfirmationRefusals) {
  ASSERT_TRUE(report(ready(0)).has_value());
  // r0 takes the gateway origin without being the default, so that origin is known to the operator
  // and yet not free.
  store::testing::Script(*st_, "INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, "
                               "created_at, updated_at) VALUES ('r0', 'r0', 'https://gw.example.com', 0, 'active', "
                               "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  struct tc {
    std::string origin;
    RelayHostOpts opts;
    bool makeDefault;
    // A prefix of the expected error, since some messages go on after it. The audit check uses the
    // full text that came back.
    std::string want;
  };
  const std::vector<tc> cases = {
      {"not an origin", {}, false, "devterm_bad_origin: 请选择这台宿主的入口源"},
      {"https://other.example.com", {}, false,
       "devterm_bad_origin: 入口源不是这台宿主上报的运营方前门(PublicEntry 或控制台源)"},
      {kGateway, {}, true, "bad_request: 只有入口是控制台源的中转能设为默认"},
      {kGateway, {}, false, "duplicate: 入口源 https://gw.example.com 已被中转 r0 占用;在「高级」里删掉旧行后再试"},
      {kConsole, {.RelayID = "Host_1"}, false,
       "bad_request: 中转 id 只能是小写字母、数字与连字符(字母数字开头,≤ 32)"},
      {kConsole, {.StaticEndpoint = "host1.example:443"}, false, "bad_request: 固定端点必须是 ip:port"},
      {kConsole, {.HomeRegionID = "HK"}, false, "bad_request: home region 不合法"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    const std::string got = text(confirm(c.origin, c.opts, c.makeDefault));
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    // A refused confirmation is audited with the device alone as target, without the host name and
    // origin that a successful one adds.
    EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: owner@example.com devterm.relay_host_confirm dev1 err=" +
                                                      got}));
  }
  // Another default relay is refused before the origin is looked at.
  store::testing::Script(*st_, "UPDATE devterm_relays SET is_default = 1 WHERE relay_id = 'r0'");
  // The same arguments were refused above for not using the console origin. Getting the other
  // message now shows which check comes first.
  EXPECT_EQ(text(confirm(kGateway, {}, true)), "duplicate: 已有默认中转 r0;同源的第二台请走「替换默认中转」");

  // The generation is right but the row is "off", so the desired state shown on the page is part
  // of the version check as well.
  EXPECT_EQ(text(svc_->DevTerm.ConfirmRelayHost(bg_, owner(), "dev1", {.Generation = 0, .Desired = "on"}, {})),
            "bad_state: 页面已过期:这台宿主刚被改过,请刷新再试: store: version conflict");
  EXPECT_EQ(text(svc_->DevTerm.ConfirmRelayHost(bg_, {.AccountID = "acct_b"}, "dev1", {.Desired = "off"}, {})),
            "forbidden: 只有控制台 owner 能启用或停用托管中转");
  // dev2 exists but has never reported, and without a host row there is nothing to confirm.
  EXPECT_EQ(text(svc_->DevTerm.ConfirmRelayHost(bg_, owner(), "dev2", {.Desired = "off"}, {})),
            "not_found: 这台设备还没有上报过宿主信息");
  EXPECT_EQ(row().RelayID, "");
  EXPECT_EQ(row().Desired, "off");

  // A given relay id and static endpoint are taken as they are.
  ASSERT_EQ(text(confirm(kConsole, {.StaticEndpoint = "[2001:db8::1]:443", .RelayID = "edge-1"})), "ok");
  EXPECT_EQ(relay("edge-1").StaticEndpoint, "[2001:db8::1]:443");
  EXPECT_EQ(row().RelayID, "edge-1");
}

// Covers two kinds of relay that these actions must not take over: one installed by hand, known
// from the report, and one adopted in place, known from the host row.
TEST_F(RelayHostTest, HostsTheOneClickRelayLeavesAlone) {
  // A relay installed by hand on the host.
  auto manual = ready(0);
  manual.Phase = "manual";
  ASSERT_TRUE(report(manual).has_value());
  EXPECT_EQ(text(svc_->DevTerm.SetRelayHost(bg_, owner(), "dev1", true, 0)),
            "bad_state: 这台宿主有手动部署的中转,一键启用不接管它");
  EXPECT_EQ(text(confirm()), "bad_state: 这台宿主有手动部署的中转,一键启用不接管它");

  // A relay adopted in place refuses every action, turning off included.
  store::testing::Script(*st_, "INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, "
                               "created_at, updated_at) VALUES ('m1', 'm1', 'https://m1.example.com', 0, 'active', "
                               "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');"
                               "UPDATE devterm_relay_hosts SET relay_id = 'm1', desired = 'on', generation = 1, "
                               "adopt_state = 'adopted', front_door_mode = 'external', confirmed_at = '" +
                                   store::termgwFixed(now_) + "' WHERE device_id = 'dev1'");
  const std::string refused =
      "bad_state: 这台宿主的中转 m1 是原位接管的:通用开关、确认与「重试」不可用(它们会把中转打回待注册或停用);"
      "要停先「释放托管」,再走中转表的停用";
  testing::LogCapture log;
  EXPECT_EQ(text(svc_->DevTerm.SetRelayHost(bg_, owner(), "dev1", false, 1)), refused);
  EXPECT_EQ(text(svc_->DevTerm.SetRelayHost(bg_, owner(), "dev1", true, 1)), refused);
  EXPECT_EQ(text(confirm()), refused);
  EXPECT_EQ(text(svc_->DevTerm.RetryRelayHost(bg_, owner(), "dev1", 1)), refused);
  // All four refusals are audited, and the checks after this show that they changed neither the
  // host row nor the relay.
  EXPECT_EQ(log.audits().size(), 4u);
  EXPECT_EQ(row().Desired, "on");
  EXPECT_EQ(relay("m1").State, "active");
  // Its plan offers no front door of ours and no token.
  auto plan = report(ready(1));
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->FrontDoorAllowed);
  // The row is on and its generation matches, so what withholds the token is the adoption.
  EXPECT_EQ(plan->Reason, "adopt_in_place");
}

// Name and id are both made from the host name but with different limits, and cutting the name
// must not leave half a UTF-8 character.
TEST_F(RelayHostTest, TheManagedRelaysNameAndID) {
  // 62 bytes of ASCII and three-byte characters: 64 bytes end inside the
  // second of them.
  const std::string longName = std::string(62, 'h') + "中文";
  store::testing::Script(*st_, "UPDATE devices SET hostname = '" + longName + "' WHERE id = 'dev1'");
  ASSERT_TRUE(report(ready(0)).has_value());
  ASSERT_EQ(text(confirm()), "ok");
  const std::string id = row().RelayID;
  // The id stops at 32 characters, well before the multi-byte part of the host name.
  EXPECT_EQ(id, std::string(32, 'h'));
  // The first Chinese character fills bytes 63 to 65, so a cut at 64 would split it. The name
  // falls back to the 62 bytes before it.
  EXPECT_EQ(relay(id).Name, std::string(62, 'h'));

  // A blank host name gives the relay id as name; a taken id gets a suffix.
  store::testing::Script(*st_, "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
                               "VALUES ('dev3', 'acct_o', '   ', 'linux', 'k3', '100.64.0.3', '2026-01-01T00:00:00Z')");
  auto r3 = ready(0);
  // The console origin now belongs to dev1's relay, and an origin can serve one relay, so dev3 has
  // to use the gateway.
  r3.Facts.EntryCandidates = {kGateway};
  ASSERT_TRUE(report(r3, "dev3").has_value());
  // Generation is left at 0, which matches a row that was never turned on.
  ASSERT_EQ(text(svc_->DevTerm.ConfirmRelayHost(bg_, owner(), "dev3",
                                                {.Desired = "off", .FrontDoorOK = true, .EntryOrigin = kGateway}, {})),
            "ok");
  EXPECT_EQ(row("dev3").RelayID, "relay");
  EXPECT_EQ(relay("relay").Name, "relay");
}

}  // namespace
}  // namespace coordsvc
