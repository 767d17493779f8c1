// The adoption and apply clicks of the device-terminal card over the real
// service: the owner's device h1 runs the relay m1 by hand, h2 serves the
// terminal gateway host "gw"; what the hosts report goes through the host
// exchange, and every sheet is posted back exactly as it was rendered.
#include <gtest/gtest.h>

#include <regex>

#include "internal/base/url.h"
#include "internal/coordsvc/core/deps.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/services.h"
#include "internal/protocol/termhost.h"
#include "internal/store/frame.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/servers/servers_devterm.h"
#include "internal/webui/servers/templates/servers_devterm.h"

namespace webui {
namespace {

using testing::Answer;
using testing::ConsoleFixture;

// The same value stands in the seeded join-token row and in the facts h1 reports, which ties the
// hand-run relay to m1. Changing only one side would break that link.
const std::string kTok(64, 'c');
const std::string kSHA(64, 'b');
// The relay row's entry_origin and the only entry candidate h1 reports both use this, so the two
// agree.
constexpr const char* kEntry = "https://m1.example.com";

// Two managed builds of the terminal gateway for amd64.
class twoBuilds final : public coordsvc::RelayArtifactSource {
 public:
  std::string LatestTermRelayVersion() override { return "v0.8.1"; }
  std::shared_ptr<const coordsvc::RelayArtifact> TermRelayArtifact(std::string_view version,
                                                                   std::string_view arch) override {
    // Any other version, or an architecture other than amd64, has no artifact and yields null. The
    // reports in this file all say amd64 so that a build can be found.
    if ((version != "v0.8.0" && version != "v0.8.1") || arch != "amd64") return nullptr;
    // The digests are eees for v0.8.1 and effs for v0.8.0, and neither equals the digest of a's
    // that ttyd() reports as the running binary.
    const char digit = version == "v0.8.1" ? 'e' : 'f';
    return std::make_shared<coordsvc::RelayArtifact>(
        coordsvc::RelayArtifact{std::string(version), "termgw-linux-amd64", std::string(64, digit), 4096});
  }
};

// The fixture joins a real service, the test store and the console over one clock. Tests move a
// host forward by calling exchange with a new report, click through adopt, and read the outcome
// both from the returned card and from the tables.
class ServersDevTermAdopt : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    // The relay row and its join token are stamped with the fixture's own clock, in the store's
    // text format, so the relay counts as just seen when the service compares times.
    const std::string at = store::termgwFixed(now_);
    store::testing::Script(
        *s_,
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
        "('h1', 'acct_owner', 'edge-1', 'linux', 'pk-h1', '100.64.9.1', '2026-01-01T00:00:00Z'),"
        "('h2', 'acct_owner', 'term-2', 'linux', 'pk-h2', '100.64.9.2', '2026-01-01T00:00:00Z');"
        "INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, virtual_ip, static_endpoint, "
        "home_region_id, cert_serial, created_at, updated_at, last_seen_at) VALUES "
        "('m1', 'Relay one', '" + std::string(kEntry) + "', 0, 'active', '100.64.0.50', '203.0.113.5:443', 'hk', "
        "'ab', '" + at + "', '" + at + "', '" + at + "');"
        "INSERT INTO devterm_relay_join_tokens (token_hash, relay_id, expires_at, used_at) VALUES "
        "('" + kTok + "', 'm1', '" + at + "', '" + at + "');");
    // The URL uses h2's virtual address and port 8443, the same pair ttyd() reports as Listen.
    // That is how the registered host "gw" and the reporting device fit together.
    ASSERT_TRUE(s_->UpsertTermgwHost(ctx_, {.HostID = "gw", .URL = "https://100.64.9.2:8443",
                                            .PublicEntry = "https://gw.example.com"}, now_)
                    .has_value());
    // The service reads now_ through the lambda at each call rather than copying it once, so a
    // test that changed now_ would be seen at once. Writable is constantly true, which lets the
    // confirm clicks through to the store.
    svc_ = coordsvc::New(coordsvc::Deps{
        .Store = s_,
        .Now = [this] { return now_; },
        .Writable = [] { return true; },
        .IsOwnerEmail = [](std::string_view e) { return e == "owner@example.test"; },
        .DevTermConsoleOrigin = "https://console.example.com",
        .RelayArtifacts = std::make_shared<twoBuilds>(),
        .FleetCoordURLs = [] { return std::vector<std::string>{"https://coord.example.com:8443"}; }});
    // The service has to be placed in the console's dependencies before start, which takes them
    // over by move; setting d.Svc afterwards would have no effect.
    auto d = consoleDeps();
    d.Svc = svc_;
    start(std::move(d));
  }

  // h1 running m1 by hand, able to adopt and apply.
  static protocol::TermRelayHostReport manual(protocol::TermHostProgress progress = {}) {
    protocol::TermRelayHostReport r{.V = 1, .Phase = "manual"};
    r.Facts.Arch = "amd64";
    r.Facts.EntryCandidates = {kEntry};
    r.Facts.Adopt = protocol::TermRelayAdoptFacts{.RelayID = "m1",
                                                  .VirtualIP = "100.64.0.50",
                                                  .TokenHash = kTok,
                                                  .Unit = {.Name = "relay_unit", .Class = "equivalent"},
                                                  .ExecProgram = "opt_termgw",
                                                  .Rendered = {{"relay_unit", kSHA}, {"relay_env", kSHA}},
                                                  .Caps = {"facts", "adopt", "apply"},
                                                  .Progress = std::move(progress)};
    return r;
  }
  // h2 serving "gw" on its overlay address, with the legacy pieces
  // still to remove when legacy is set.
  static protocol::TermRelayHostReport ttyd(protocol::TermHostProgress progress, bool legacy = false) {
    protocol::TermRelayHostReport r{.V = 1, .Phase = "idle"};
    r.Facts.Arch = "amd64";
    r.Ttyd = protocol::TermgwTtydFacts{.HostID = "gw",
                                       .Listen = "100.64.9.2:8443",
                                       .Files = {{.Name = "termgw_unit", .Class = "equivalent"}},
                                       .BinarySHA256 = std::string(64, 'a'),
                                       .Caps = {"facts", "adopt", "apply"},
                                       .Progress = std::move(progress)};
    if (legacy) r.Ttyd->Legacy = {.State = "pending"};
    return r;
  }
  // The function returns void because ASSERT_TRUE needs that. A failure here ends only this
  // helper, not the test that called it, so later expectations may fail as well.
  void exchange(const std::string& dev, const protocol::TermRelayHostReport& r) {
    auto p = svc_->DevTerm.RelayHostPlan(ctx_, dev, "198.51.100.7", r);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
  }

  // Every action goes through here, release and apply included, always as the owner. The body is
  // passed on unchanged, so callers must escape it themselves.
  Answer adopt(const std::string& route, const std::string& body) {
    return call("acct_owner", "POST", "/ui/admin/servers/" + route, body);
  }
  static constexpr const char* kRelay = "devterm-relay-hosts/adopt";
  static constexpr const char* kTtyd = "termgw-host-adopt";

  // The hidden fields of the form with that id, as the browser posts them.
  static std::string sheetBody(const std::string& html, const std::string& id) {
    // The text from the id up to the next closing form tag is searched, so other forms on the card
    // add no fields. An unknown id gives an empty body, and posting that is refused as an unknown
    // action.
    const std::size_t at = html.find("id=\"" + id + "\"");
    if (at == std::string::npos) return {};
    const std::string form = html.substr(at, html.find("</form>", at) - at);
    // Only hidden inputs written with exactly this attribute order match. A visible checkbox such
    // as irreversible_ok is left out, just as a browser leaves out an unticked one, and the
    // terminal host test depends on that.
    static const std::regex input(R"re(<input type="hidden" name="([a-z_]+)" value="([^"]*)">)re");
    std::string out;
    for (std::sregex_iterator it(form.begin(), form.end(), input), end; it != end; ++it) {
      // The token is dropped so that the result can be compared with a fixed string made of the
      // sheet's own fields.
      if ((*it)[1] == "csrf_token") continue;
      out += (out.empty() ? "" : "&") + std::string((*it)[1]) + "=" + base::QueryEscape((*it)[2].str());
    }
    return out;
  }
  static bool has(const Answer& a, std::string_view s) { return a.body.find(s) != std::string::npos; }
  std::string col(const std::string& sql) {
    auto rows = store::testing::Sql(*s_, sql);
    return rows.empty() ? "<none>" : rows[0].Text(0);
  }

  std::shared_ptr<coordsvc::Services> svc_;
  // The clock stands still during each test, so staleness seen here comes from changed generations
  // and never from elapsed time.
  base::Time now_ = base::Time::Unix(1'800'000'000);
};

// Each body has one or more bad fields, and the expected text is that of the field checked first.
// For example, confirm_apply with adopt_gen=0 and apply_gen=0 but no generation must name
// generation, although apply_gen is fine.
TEST_F(ServersDevTermAdopt, LooseFieldsAreRefusedInOrderBeforeTheService) {
  exchange("h1", manual());
  exchange("h2", ttyd({}));
  const std::string actions =
      "action 必须是 adopt / readopt / confirm_adopt / confirm_readopt / release / apply / reapply / confirm_apply / "
      "confirm_reapply";
  const std::string adoptGen = "adopt_gen 必须是整数(页面渲染时的接管代号);请刷新再试";
  const std::string generation = "generation 必须是整数(页面渲染时的代号);请刷新再试";
  const std::string applyGen = "apply_gen 必须是整数(页面渲染时的应用代号);请刷新再试";
  struct Case {
    std::string route, body, want;
  };
  for (const auto& c : std::vector<Case>{
           {kRelay, "device_id=h1&action=ADOPT", actions},
           {kRelay, "device_id=h1&action=adopt%20", actions},
           {kRelay, "device_id=h1&action=", actions},
           {kRelay, "device_id=h1", actions},
           {kTtyd, "device_id=h2&action=Release&adopt_gen=0", actions},
           {kRelay, "device_id=h1&action=release", adoptGen},
           {kRelay, "device_id=h1&action=release&adopt_gen=1.0", adoptGen},
           {kTtyd, "device_id=h2&action=release&adopt_gen=", adoptGen},
           // adopt_gen first, then generation, then apply_gen or desired.
           {kRelay, "device_id=h1&action=confirm_apply", adoptGen},
           {kRelay, "device_id=h1&action=confirm_apply&adopt_gen=0&apply_gen=0", generation},
           {kRelay, "device_id=h1&action=confirm_adopt&adopt_gen=0&generation=x&desired=off", generation},
           {kRelay, "device_id=h1&action=confirm_reapply&adopt_gen=0&generation=1", applyGen},
           {kRelay, "device_id=h1&action=confirm_adopt&adopt_gen=0&generation=1",
            "desired 必须是 on / off(页面渲染时的期望);请刷新再试"},
           {kRelay, "device_id=h1&action=confirm_readopt&adopt_gen=0&generation=1&desired=adopt",
            "desired 必须是 on / off(页面渲染时的期望);请刷新再试"},
           {kTtyd, "device_id=h2&action=confirm_apply&adopt_gen=0&generation=1", applyGen},
           {kTtyd, "device_id=h2&action=confirm_adopt&adopt_gen=0&desired=on",
            "desired 必须是 none / adopt(页面渲染时的期望);请刷新再试"},
       }) {
    SCOPED_TRACE(c.route + " " + c.body);
    auto got = adopt(c.route, c.body);
    EXPECT_EQ(got.status, 400);
    // The whole body is compared, including the newline the response adds, so a second refusal
    // written after the first would be caught.
    EXPECT_EQ(got.body, c.want + "\n");
  }
  // None of the sixteen refused posts may leave a trace: the relay host still has no adoption
  // state and the terminal host still wants none.
  EXPECT_EQ(col("SELECT adopt_state FROM devterm_relay_hosts WHERE device_id = 'h1'"), "");
  EXPECT_EQ(col("SELECT desired FROM termgw_host_adopt WHERE device_id = 'h2'"), "none");
}

TEST_F(ServersDevTermAdopt, RelayAdoptionSheetConfirmedThenReleased) {
  exchange("h1", manual());
  auto card = call("acct_owner", "GET", "/ui/admin/servers/devterm");
  ASSERT_EQ(card.status, 200) << card.body;
  EXPECT_TRUE(has(card, "data-adopt=\"adoptable\"")) << card.body;
  EXPECT_TRUE(has(card, "data-adopt-action=\"adopt\"")) << card.body;

  // The first step needs no generation and writes nothing.
  auto sheet = adopt(kRelay, "device_id=%20h1%20&action=adopt");
  // The posted id is " h1 " with encoded spaces, yet the sheet shows h1, which covers the trimming
  // on the way in.
  ASSERT_EQ(sheet.status, 200) << sheet.body;
  EXPECT_TRUE(has(sheet, "id=\"srv-devterm-adopt-confirm\" data-adopt-confirm=\"h1\" data-readopt=\"0\""))
      << sheet.body;
  EXPECT_TRUE(has(sheet, "原位接管 edge-1 的手工中转 m1 —— 先确认这几点"));
  EXPECT_FALSE(has(sheet, "srv-devterm-flash"));
  // The generation is read from the table rather than written as a number, because it depends on
  // how the report exchange moved the row.
  const std::string gen = col("SELECT generation FROM devterm_relay_hosts WHERE device_id = 'h1'");
  const std::string posted = sheetBody(sheet.body, "srv-devterm-adopt-confirm");
  // The sheet must carry the values it was rendered from: the row's generation, desired=off
  // because the relay was never switched on here, and adoption generation 0 because there has been
  // no adoption.
  EXPECT_EQ(posted, "device_id=h1&action=confirm_adopt&generation=" + gen + "&desired=off&adopt_gen=0");
  EXPECT_EQ(col("SELECT adopt_state FROM devterm_relay_hosts WHERE device_id = 'h1'"), "");

  auto done = adopt(kRelay, posted);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(has(done, "已接管:宿主对账器约 2 分钟内预置托管件(不重启;单元与环境文件的换渲染记「待应用」)"));
  EXPECT_FALSE(has(done, "srv-devterm-adopt-confirm"));
  EXPECT_EQ(col("SELECT adopt_state FROM devterm_relay_hosts WHERE device_id = 'h1'"), "adopted");
  // The same sheet a second time: the row moved on.
  auto again = adopt(kRelay, posted);
  // The status is 400, not 409: the service noticed the moved generation itself, before any bare
  // store conflict could arise.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "页面已过期:这台宿主刚被改过,请刷新再试\n");

  // Adopted: the row is locked to the adoption actions, release included.
  auto locked = call("acct_owner", "GET", "/ui/admin/servers/devterm");
  ASSERT_EQ(locked.status, 200);
  EXPECT_TRUE(has(locked, "data-adopt-action=\"release\"")) << locked.body;
  EXPECT_FALSE(has(locked, "/ui/admin/servers/devterm-relay-hosts/set")) << locked.body;
  // The confirm above moved the adoption generation on from the sheet's 0, so the release has to
  // use the current value from the table.
  const std::string adoptGen = col("SELECT adopt_gen FROM devterm_relay_hosts WHERE device_id = 'h1'");
  auto released = adopt(kRelay, "device_id=h1&action=release&adopt_gen=" + adoptGen);
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_TRUE(has(released, "已开始释放托管:宿主下一轮删各件的托管头(中转照常在跑);宿主报回手工中转后 coord 自动解绑"));
  EXPECT_EQ(col("SELECT adopt_state FROM devterm_relay_hosts WHERE device_id = 'h1'"), "releasing");
  // The repeated release is answered by the state, not by a stale page: while the host is
  // releasing, the service says so, even though the adoption generation posted is the earlier one.
  auto twice = adopt(kRelay, "device_id=h1&action=release&adopt_gen=" + adoptGen);
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "这台宿主正在释放托管:等宿主去掉托管头、报回手工中转后自动解绑\n");
}

TEST_F(ServersDevTermAdopt, RelayApplySheetCarriesTheGenerations) {
  exchange("h1", manual());
  // The two clicks are nested: the inner post returns the sheet, sheetBody turns it into the
  // confirm body, and the outer post sends it. If no sheet came back the body would be empty and
  // the outer status would not be 200.
  ASSERT_EQ(adopt(kRelay, sheetBody(adopt(kRelay, "device_id=h1&action=adopt").body, "srv-devterm-adopt-confirm"))
                .status,
            200);
  // The host now reports that it has carried out adoption generation 1 and waits for an apply.
  // Without this report the card would have no reason to offer the apply action checked next.
  exchange("h1", manual({.AdoptGen = 1, .Phase = "apply_pending"}));
  auto card = call("acct_owner", "GET", "/ui/admin/servers/devterm");
  EXPECT_TRUE(has(card, "data-adopt-action=\"apply\"")) << card.body;

  auto sheet = adopt(kRelay, "device_id=h1&action=apply");
  ASSERT_EQ(sheet.status, 200) << sheet.body;
  EXPECT_TRUE(has(sheet, "id=\"srv-devterm-apply-confirm\" data-apply-confirm=\"h1\" data-relay=\"1\" data-reapply=\"0\""))
      << sheet.body;
  const std::string posted = sheetBody(sheet.body, "srv-devterm-apply-confirm");
  const std::string gen = col("SELECT generation FROM devterm_relay_hosts WHERE device_id = 'h1'");
  // The apply generation is read before the confirm click, so the same value serves twice: first
  // as the valid one in the sheet, then as the outdated one in the reapply below.
  const std::string applyGen = col("SELECT apply_gen FROM devterm_relay_hosts WHERE device_id = 'h1'");
  EXPECT_EQ(posted, "device_id=h1&action=confirm_apply&generation=" + gen + "&adopt_gen=1&apply_gen=" + applyGen);
  auto done = adopt(kRelay, posted);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(has(done, "已点「应用」:宿主对账器约 2 分钟内执行(恰一次重启;核验不过自动换回;15 分钟内有效)"));
  // The apply generation of the sheet before this click is stale now.
  auto stale = adopt(kRelay, "device_id=h1&action=confirm_reapply&generation=" + gen + "&adopt_gen=1&apply_gen=" +
                                 applyGen);
  // This is the service's refusal, so the status is 400 with the same words a bare conflict would
  // get with 409.
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.body, "页面已过期:这台宿主的托管 / 应用状态刚变过,请刷新再试\n");
}

TEST_F(ServersDevTermAdopt, TerminalHostAdoptionNeedsTheAcknowledgement) {
  // The legacy pieces are reported as pending, which is what makes the sheet ask for the
  // irreversible_ok tick.
  exchange("h2", ttyd({}, true));
  auto card = call("acct_owner", "GET", "/ui/admin/servers/devterm");
  ASSERT_EQ(card.status, 200) << card.body;
  EXPECT_TRUE(has(card, "data-ttyd-host=\"gw\" data-adopt=\"adoptable\"")) << card.body;
  EXPECT_TRUE(has(card, "data-ttyd-action=\"adopt\""));

  auto sheet = adopt(kTtyd, "device_id=h2&action=adopt");
  ASSERT_EQ(sheet.status, 200) << sheet.body;
  EXPECT_TRUE(has(sheet, "id=\"srv-devterm-ttyd-confirm\" data-ttyd-confirm=\"h2\" data-readopt=\"0\""));
  // The tick is a required, visible input and not a hidden field, so it is missing from the body
  // that sheetBody collects below and has to be added by hand.
  EXPECT_TRUE(has(sheet, "name=\"irreversible_ok\" value=\"1\" required")) << sheet.body;
  const std::string posted = sheetBody(sheet.body, "srv-devterm-ttyd-confirm");
  EXPECT_EQ(posted, "device_id=h2&action=confirm_adopt&adopt_gen=0&desired=none");
  // A browser would stop this post because the box is required. Sending it anyway shows that the
  // service refuses on its own, and the next line shows that nothing was stored.
  auto unticked = adopt(kTtyd, posted);
  EXPECT_EQ(unticked.status, 400);
  EXPECT_EQ(col("SELECT desired FROM termgw_host_adopt WHERE device_id = 'h2'"), "none");
  // The same sheet is still valid, because the refused post did not move the adoption generation;
  // only the tick is added.
  auto done = adopt(kTtyd, posted + "&irreversible_ok=1");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(has(done, "已接管:宿主对账器约 2 分钟内执行(不重启;要重启的件记「待应用」)"));
  EXPECT_EQ(col("SELECT desired FROM termgw_host_adopt WHERE device_id = 'h2'"), "adopt");

  // Apply: the sheet has no host-row generation.
  exchange("h2", [] {
    auto r = ttyd({.AdoptGen = 1, .Phase = "apply_pending"});
    r.Ttyd->Files = {{.Name = "termgw_unit", .Class = "restart_needed"}};
    r.Ttyd->Rendered = {{"termgw_unit", kSHA}};
    return r;
  }());
  auto apply = adopt(kTtyd, "device_id=h2&action=apply");
  ASSERT_EQ(apply.status, 200) << apply.body;
  EXPECT_TRUE(has(apply, "data-apply-confirm=\"h2\" data-relay=\"0\" data-reapply=\"0\"")) << apply.body;
  const std::string applyBody = sheetBody(apply.body, "srv-devterm-apply-confirm");
  // The search text cannot match by accident: adopt_gen= and apply_gen= do not contain
  // "generation=", so a hit would mean a real host-row generation field.
  EXPECT_EQ(applyBody.find("generation="), std::string::npos) << applyBody;
  EXPECT_EQ(adopt(kTtyd, applyBody).status, 200);

  // Release twice: the second post's adoption generation is stale.
  const std::string adoptGen = col("SELECT adopt_gen FROM termgw_host_adopt WHERE device_id = 'h2'");
  auto released = adopt(kTtyd, "device_id=h2&action=release&adopt_gen=" + adoptGen);
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_TRUE(has(released, "已释放托管:宿主下一轮删托管头与本机接管态(文件原样,零 systemctl)"));
  auto twice = adopt(kTtyd, "device_id=h2&action=release&adopt_gen=" + adoptGen);
  // Unlike the relay, a terminal host has no releasing answer here: the first release already
  // moved the adoption generation, so the second post is simply out of date.
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "页面已过期:这台终端宿主的托管状态刚变过,请刷新再试\n");
}

// No host has reported anything in this test, so h1 is a known device without terminal facts,
// while nope is no device at all. Both are 404s worded by the service, each for its own route.
TEST_F(ServersDevTermAdopt, SheetRefusalsAreTheServicesAnswers) {
  struct Case {
    std::string route, body;
    int status;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {kRelay, "device_id=nope&action=adopt", 404, "这台设备还没有上报过宿主信息"},
           {kTtyd, "device_id=h1&action=readopt", 404, "这台设备还没有上报过 ttyd 路事实"},
       }) {
    SCOPED_TRACE(c.route + " " + c.body);
    auto got = adopt(c.route, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.want + "\n");
  }
  // A global server settings grant is not enough to open even the first sheet, although that step
  // writes nothing; adoption belongs to the owner.
  grant("acct_a", {"server.settings@global"});
  EXPECT_EQ(call("acct_a", "POST", std::string("/ui/admin/servers/") + kRelay, "device_id=h1&action=adopt").status,
            403);
}

// The fail functions are called directly with each kind of error, without a console or a store.
// The pairs with the same text but statuses 409 and 400 pin down which errors count as bare
// conflicts and which are the service's own refusals.
TEST(DevTermAdoptFail, ConflictsAndServiceRefusals) {
  const std::string ttydStale = "页面已过期:这台终端宿主的托管状态刚变过,请刷新再试";
  const std::string applyStale = "页面已过期:这台宿主的托管 / 应用状态刚变过,请刷新再试";
  struct Case {
    std::string name;
    std::function<void(httpd::Response&)> answer;
    int status;
    std::string text;
  };
  // The two owner-facing extremes are covered too: a service message must reach the page
  // unchanged, and an owner-only refusal must become 403 with the message of the error itself.
  for (const auto& c : std::vector<Case>{
           {"terminal host: the store's conflict unchanged",
            [](httpd::Response& w) { devtermTtydAdoptFail(w, "termgw host release", store::ErrVersionConflict); },
            409, ttydStale},
           {"terminal host: the service's stale refusal",
            [](httpd::Response& w) { devtermTtydAdoptFail(w, "termgw host release", coordsvc::ErrTermgwAdoptStale()); },
            400, ttydStale},
           {"apply: the store's conflict unchanged",
            [](httpd::Response& w) {
              devtermHostApplyFail(w, "termgw host confirm_apply", store::ErrVersionConflict, false);
            },
            409, applyStale},
           {"apply: the service's stale refusal",
            [](httpd::Response& w) {
              devtermHostApplyFail(w, "devterm relay host confirm_apply", coordsvc::ErrApplyStale(), true);
            },
            400, applyStale},
           {"relay apply: a bad origin in the service's words",
            [](httpd::Response& w) {
              devtermHostApplyFail(w, "devterm relay host confirm_apply",
                                   coordsvc::NewError("devterm_bad_origin", "入口 https://x 不是前门"), true);
            },
            400, "入口 https://x 不是前门"},
           {"not the owner",
            [](httpd::Response& w) {
              devtermHostApplyFail(w, "termgw host confirm_apply", coordsvc::ErrApplyOwnerOnly, false);
            },
            403, coordsvc::AsError(coordsvc::ErrApplyOwnerOnly)->Msg},
       }) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh response, so neither status nor body can carry over from the one
    // before.
    httpd::Response w;
    c.answer(w);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.text + "\n");
  }
}

// The last two rows cover the fallback: a known name outside the styled groups and an empty
// category both come out muted.
TEST(DevTermAdoptTexts, BadgeClasses) {
  for (const auto& [category, want] : std::vector<std::pair<std::string, std::string>>{
           {"managed", "v2-badge online"},
           {"drift", "v2-badge warn"},
           {"failed", "v2-badge danger"},
           {"adoptable", ""},
           {"adopting", ""},
           {"releasing", ""},
           {"apply_pending", ""},
           {"unsupported", "v2-muted"},
           {"", "v2-muted"},
       }) {
    EXPECT_EQ(devtermAdoptClass(category), want) << category;
  }
}

// A locked row (an adopted or releasing manual relay) offers only the
// adoption actions; on a standby every one of them is disabled.
TEST(DevTermAdoptTemplate, LockedRowsOfferOnlyTheAdoptionActions) {
  // The card is rendered straight from hand-filled views, so the template's rules are tested apart
  // from the service. The flag is set on the card and on the host row, since each view has its own
  // copy.
  auto render = [](bool readOnly) {
    templates::devtermServerCard c;
    c.IsReadOnly = readOnly;
    c.ShowRelayHosts = true;
    // The row is made to look as if it could be switched and retried: it is on, has a generation
    // and sets CanRetry. Only the Locked flag of the adoption view below should keep those forms
    // away.
    templates::devtermRelayHostView h{.DeviceID = "h1", .Label = "edge-1", .Generation = 4, .Desired = "on",
                                      .On = true, .Category = "manual", .Manual = true, .CanRetry = true};
    // CanReapply is set and an apply permission is not, so exactly two forms are expected: release
    // and reapply.
    h.Adopt = templates::devtermRelayAdoptView{.Category = "managed", .Text = "托管 · 正常",
                                               .Class = "v2-badge online", .RelayID = "m1",
                                               .RelayName = "Relay one", .IsDefault = true, .AdoptGen = 3,
                                               .Locked = true, .CanRelease = true, .CanReapply = true};
    h.IsReadOnly = readOnly;
    c.RelayHosts.push_back(h);
    html::Builder b;
    templates::servers_devterm(b, c);
    return std::string(std::move(b).Take().str());
  };
  const std::string html = render(false);
  EXPECT_EQ(html.find("devterm-relay-hosts/set"), std::string::npos) << html;
  EXPECT_EQ(html.find("devterm-relay-hosts/retry"), std::string::npos);
  EXPECT_NE(html.find("data-adopt=\"managed\">托管 · 正常"), std::string::npos) << html;
  EXPECT_NE(html.find("中转 Relay one · 默认中转"), std::string::npos);
  EXPECT_NE(html.find("data-adopt-action=\"reapply\""), std::string::npos);
  // The quotes belong to the search text, so the reapply form found just above does not count as a
  // match for apply.
  EXPECT_EQ(html.find("data-adopt-action=\"apply\""), std::string::npos);
  EXPECT_NE(html.find("hx-confirm=\"释放 edge-1 的中转 m1 的托管:宿主下一轮删各件的托管头(零 systemctl),报回手工中转后 "
                      "coord 才解绑;中转照常在跑、默认标记不变。继续?\""),
            std::string::npos)
      << html;
  // The row's generation is 4 and its adoption generation is 3; finding 3 in the release form
  // proves that the template used the right one.
  EXPECT_NE(html.find("name=\"action\" value=\"release\"><input type=\"hidden\" name=\"adopt_gen\" value=\"3\">"),
            std::string::npos)
      << html;
  const std::string standby = render(true);
  std::size_t adoptForms = 0, disabled = 0;
  // Each search starts one character after the last hit, so every adoption form is visited once
  // and the loop ends when none is left.
  for (std::size_t at = standby.find("data-adopt-action="); at != std::string::npos;
       at = standby.find("data-adopt-action=", at + 1)) {
    ++adoptForms;
    // The first button after the attribute belongs to that form. Only its opening tag is cut out,
    // so a disabled mark on some later button cannot be credited to this one.
    const std::size_t button = standby.find("<button", at);
    const std::string tag = standby.substr(button, standby.find('>', button) - button);
    if (tag.find("disabled title=\"只读 standby:写操作已禁用\"") != std::string::npos) ++disabled;
  }
  // The exact count comes first, because comparing disabled with adoptForms alone would also pass
  // if no form had been rendered.
  EXPECT_EQ(adoptForms, 2u);
  EXPECT_EQ(disabled, adoptForms);
}

}  // namespace
}  // namespace webui
