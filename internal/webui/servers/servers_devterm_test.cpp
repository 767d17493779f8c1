/*
 * Exercises the device-terminal card at two levels. The plain tests call the text, view and
 * failure helpers directly and compare exact strings. The fixture tests start a console over a
 * test store, send requests as a chosen account, and read the status and the HTML or refusal text;
 * some then look into the store to see what was written or left alone. Sentences are spelled out
 * in full, so a change of wording in the console or the service shows up here. Most fixture tests
 * depend on their order of requests, since later steps read the state that earlier ones stored.
 */
#include "internal/webui/servers/servers_devterm.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/base/url.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/store/frame.h"
#include "internal/crypto/sha256.h"
#include "internal/store/testutil.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/frame/page_testutil_test.h"

namespace webui {
namespace {

using testing::Answer;
using testing::ConsoleFixture;
using testing::form;

// Commas and white space separate in any mix and length, and empty pieces are dropped: "a,
// b\nc,,d" gives four names, while a text of separators alone gives an empty list.
TEST(DevTermSplitList, CommasAndAnyWhiteSpace) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"a, b\nc,,d", {"a", "b", "c", "d"}},
           {"a  b", {"a", "b"}},
           {"", {}},
           {" ,\n\t, ", {}},
           {"acct_1\r\nacct_2\n", {"acct_1", "acct_2"}},
           {"x\u3000y\u00a0z", {"x", "y", "z"}},  // ideographic and no-break space
           {"设备一,设备二", {"设备一", "设备二"}},
           {"a;b", {"a;b"}},  // nothing else separates
       }) {
    EXPECT_EQ(devtermSplitList(c.in), c.want) << c.in;
  }
}

// Each lookup is also asked for a state it does not know, and has to give back the raw word rather
// than an empty cell.
TEST(DevTermTexts, StatesTimesAndManagedVersion) {
  EXPECT_EQ(devtermRelayStateText("active"), "已注册");
  EXPECT_EQ(devtermRelayStateText("pending"), "待注册");
  EXPECT_EQ(devtermRelayStateText("disabled"), "已停用");
  EXPECT_EQ(devtermRelayStateText("weird"), "weird");
  EXPECT_EQ(devtermKeyStateText("active"), "签名中");
  EXPECT_EQ(devtermKeyStateText("verify"), "只验证(下发、不签)");
  EXPECT_EQ(devtermKeyStateText("retired"), "已退役");
  EXPECT_EQ(devtermKeyStateText("lost"), "lost");

  // A missing time and a zero time must look alike, so that a row never shows a date from the
  // start of the epoch.
  EXPECT_EQ(devtermFmtTime(std::nullopt), "—");
  EXPECT_EQ(devtermFmtTime(base::Time()), "—");
  // This second is 14:05 UTC on 2026-03-07. Hour and minute are left open in the pattern, so it
  // checks the layout down to the minute and not the zone used for display.
  const std::string t = devtermFmtTime(base::Time::Unix(1772892300, 0));
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(2026-03-0[67] \d\d:\d\d)"))) << t;

  struct Case {
    coordsvc::RelayTermgwView v;
    std::string want;
  };
  // A non-empty Setting means a pinned version, an empty one means following the latest. Each is
  // tried with and without an available build, since the wording differs in all four.
  for (const auto& c : std::vector<Case>{
           {{.Setting = "v1.2.3", .Latest = "v1.3.0"}, "固定 v1.2.3(最新可用:v1.3.0)"},
           {{.Setting = "v1.2.3", .PinnedUnavailable = true}, "固定 v1.2.3(最新可用:暂无托管件)"},
           {{.Latest = "v1.3.0"}, "跟最新可用版本:v1.3.0"},
           {{}, "跟最新可用版本(暂无托管件)"},
       }) {
    EXPECT_EQ(devtermManagedTermgwText(c.v), c.want) << c.want;
  }
}

// The helpers run while the table is being built, so each row already holds the finished text. The
// rows cover exact codes, codes with a detail, malformed details and unknown codes.
TEST(DevTermRelayHostTexts, ReasonsReportsAndProgress) {
  struct Case {
    std::string got, want;
  };
  for (const auto& c : std::vector<Case>{
           {devtermRelayHostReportedText("download_partial:5000000_of_10000000"),
            "下载中 50%(托管 termgw,5.0 / 10.0 MB,每轮续传)"},
           {devtermRelayHostReportedText("download_partial:5_of_0"), "下载中(托管 termgw,5_of_0)"},
           {devtermRelayHostReportedText("download_partial:05_of_10"), "下载中(托管 termgw,05_of_10)"},
           {devtermRelayHostReportedText("download_partial"), "下载中(托管 termgw,下一轮续传)"},
           {devtermRelayHostReportedText("selfcheck_failed:dt_ping"), "中转自检没过(检查项:经前门访问 /dt/ping 能通)"},
           {devtermRelayHostReportedText("selfcheck_failed:odd"), "中转自检没过(检查项:odd)"},
           {devtermRelayHostReportedText("selfcheck_failed:"), "selfcheck_failed:"},
           {devtermRelayHostReportedText("unit_failed:user"), "托管中转单元写入或启停失败:建不出中转用户"},
           {devtermRelayHostReportedText("unit_failed:start"), "托管中转单元写入或启停失败(start)"},
           {devtermRelayHostReportedText("coord_unreachable:3"), "对账器到不了 coord(试了 3 个地址)"},
           {devtermRelayHostReportedText("front_door_reload_failed:restarted"),
            "reload 本机 Caddy 时 Caddy 像是被重启而非 reload,本代内不再自动处理(请人工核对 Caddy)"},
           {devtermRelayHostReportedText("something_new:x"), "something_new:x"},
           {devtermRelayHostReasonText("entry_taken", "r7"), "入口已被中转 r7 占用(在「高级」里删掉旧行后再试)"},
           {devtermRelayHostReasonText("entry_taken", ""), "入口已被中转  占用(在「高级」里删掉旧行后再试)"},
           {devtermRelayHostReasonText("", "r7"), ""},
           {devtermRelayHostReasonText("no_caddy", ""), "本机没有可用的 Caddy"},  // a reported code as the reason
           {devtermRelayHostCategoryText("review"), "待复核(签过令牌仍没确认在跑,不自动转在线)"},
           {devtermRelayHostCategoryText("later"), "later"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(DevTermRelayHostFail, StalePagesAndOrigins) {
  // Spelled out again because the constant in the console code sits in an unnamed namespace and
  // cannot be reached from here.
  const std::string stale = "页面已过期:这台宿主刚被改过,请刷新再试";
  struct Case {
    std::string name;
    base::Error err;
    int status;
    std::string text;
  };
  // The first two cases carry the same conflict and the same sentence and differ only in the
  // wrapping: bare gives 409, wrapped in a service error gives 400. That pins the AsError test in
  // devtermBareConflict.
  for (const auto& c : std::vector<Case>{
           {"the store's conflict unchanged", store::ErrVersionConflict, 409, stale},
           {"the service's stale refusal", coordsvc::Wrap("bad_state", stale, store::ErrVersionConflict), 400, stale},
           {"a bad origin in the service's words", coordsvc::NewError("devterm_bad_origin", "入口 https://x 不是前门"), 400,
            "入口 https://x 不是前门"},
       }) {
    SCOPED_TRACE(c.name);
    httpd::Response w;
    devtermRelayHostFail(w, "devterm relay host set", c.err);
    EXPECT_EQ(w.Status(), c.status);
    // The refusal body ends in a newline that is not part of the message, here and in the route
    // tests below.
    EXPECT_EQ(w.Body(), c.text + "\n");
  }
}

TEST(DevTermRelayHostTexts, RowView) {
  // Reason and the last report time are left unset on purpose: they lead to the fixed drift
  // sentence and to the dash.
  coordsvc::DevTermRelayHostRow row{.DeviceID = "h1", .Label = "edge", .Generation = 7, .Desired = "on",
                                    .Category = "degraded", .IneligibleReason = "suspended",
                                    .CoordViaText = "经 mesh", .CAFromText = "CA 来自计划"};
  auto v = devtermRelayHostViewOf(row);
  EXPECT_TRUE(v.On);
  EXPECT_EQ(v.Tone, "warn");
  EXPECT_EQ(v.ReasonText, "注册后本机前门 / 片段有漂移(中转仍在服务)");
  EXPECT_EQ(v.Ineligible, "设备已挂起(解除挂起后才能启用)");
  EXPECT_EQ(v.SeenAt, "—");
  EXPECT_EQ(v.CoordPath, "经 mesh · CA 来自计划");
  row.Category = "failed";
  // This code is in neither table as a whole, so the text shows that the row's reason travels
  // through both lookups to the split at the colon.
  row.Reason = "unit_failed:user";
  // With the second part gone, the path must lose its separator too.
  row.CAFromText.clear();
  v = devtermRelayHostViewOf(row);
  EXPECT_EQ(v.Tone, "danger");
  EXPECT_EQ(v.ReasonText, "托管中转单元写入或启停失败:建不出中转用户");
  EXPECT_EQ(v.CoordPath, "经 mesh");
}

// Each test gets a writable console in SetUp. The helpers only shorten the routes and default to
// the owner account, so a test that needs another account names it.
class ServersDevTerm : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    // Runs after the base set-up. A test that needs other dependencies calls start again, as the
    // standby test does.
    start(consoleDeps());
  }
  // The body is sent as it stands, so callers can post missing, repeated or badly encoded fields;
  // form() is used where the values need encoding.
  Answer post(const std::string& route, const std::string& body, const std::string& account = "acct_owner") {
    return call(account, "POST", "/ui/admin/servers/" + route, body);
  }
  Answer card(const std::string& account = "acct_owner") { return call(account, "GET", "/ui/admin/servers/devterm"); }
  // Reads the store directly, past the console. nullopt means the key was never written, which is
  // how the tests prove that a refusal changed nothing.
  std::optional<std::string> setting(const std::string& key) { return *s_->GetSetting(ctx_, key); }
  static bool has(const Answer& a, std::string_view s) { return a.body.find(s) != std::string::npos; }
};

// Starts from an empty store, so the mode reads "off" although no setting exists yet.
TEST_F(ServersDevTerm, CardAndModeSwitch) {
  auto c = card();
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_TRUE(has(c, "id=\"srv-devterm\"")) << c.body;
  EXPECT_TRUE(has(c, "data-devterm-mode=\"off\""));
  EXPECT_TRUE(has(c, "还没有登记任何中转"));
  EXPECT_FALSE(has(c, "devterm-owner-self"));  // the owner switch waits for a mode other than off

  struct Refusal {
    std::string body;
    std::string want;
  };
  // A missing and an empty mode are refused with one text, an unknown word with another. All three
  // must leave the setting unwritten, which is checked after each one.
  for (const auto& r : std::vector<Refusal>{
           {"", "mode 必须显式为 off / pilot / on"},
           {"mode=", "mode 必须显式为 off / pilot / on"},
           {"mode=bogus", "开关值或试点名单不合法"},
       }) {
    SCOPED_TRACE(r.body);
    auto got = post("devterm-mode", r.body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, r.want + "\n");
    EXPECT_EQ(setting("devterm_mode"), std::nullopt);
  }

  // The list goes in with mixed separators and an empty piece, and comes back as one name per line
  // in the text area and as a plain JSON array in the store.
  auto ok = post("devterm-mode", form({{"mode", "pilot"}, {"pilot_accounts", "a, b\nc,,d"}, {"pilot_devices", ""}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(has(ok, "data-devterm-mode=\"pilot\""));
  EXPECT_TRUE(has(ok, "设备终端开关已更新"));
  EXPECT_TRUE(has(ok, "a\nb\nc\nd</textarea>")) << ok.body;
  auto stored = setting("devterm_pilot");
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(R"("accounts":["a","b","c","d"])"), std::string::npos) << *stored;

  // The flash lives only in the answer of its write.
  EXPECT_FALSE(has(card(), "设备终端开关已更新"));
}

// Tells two refusals apart: text that is not an integer in its plain form, and a proper integer
// outside 600 to 2592000.
TEST_F(ServersDevTerm, IdleReclaimIsACanonicalInteger) {
  const std::string consoleText = "sec 必须是整数秒(600 – 2592000)";
  struct Case {
    std::string sec;
    int status;
    std::string want;
  };
  // "+600", "0600" and " 600" name an allowed number but are not written plainly, and the
  // twenty-digit value does not fit 64 bits. "-5" is well formed, so it gets the range text
  // instead.
  for (const auto& c : std::vector<Case>{
           {"+600", 400, consoleText},
           {"0600", 400, consoleText},
           {" 600", 400, consoleText},
           {"6e2", 400, consoleText},
           {"", 400, consoleText},
           {"-0", 400, consoleText},
           {"99999999999999999999", 400, consoleText},
           {"-5", 400, "空闲回收必须在 600 到 2592000 秒之间"},
           {"2592001", 400, "空闲回收必须在 600 到 2592000 秒之间"},
       }) {
    SCOPED_TRACE(c.sec);
    auto got = post("devterm-idle-reclaim", form({{"sec", c.sec}}));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.want + "\n");
  }
  // 86400 seconds are 24 times 3600, hence the 24 hours looked for below.
  auto ok = post("devterm-idle-reclaim", "sec=86400");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(has(ok, "data-idle-sec=\"86400\""));
  EXPECT_TRUE(has(ok, "<strong>24小时</strong>")) << ok.body;
  EXPECT_TRUE(has(ok, "空闲回收已更新"));
}

TEST_F(ServersDevTerm, OwnerSwitchNeedsAnExplicitGrant) {
  // The mode has to leave "off" first, because the owner switch is not drawn before that.
  ASSERT_EQ(post("devterm-mode", "mode=on").status, 200);
  auto c = card();
  ASSERT_TRUE(has(c, "/ui/admin/servers/devterm-owner-self")) << c.body;
  // The hidden value is what the button would do next, so it is 1 while nothing is granted and
  // turns to 0 after the grant.
  EXPECT_TRUE(has(c, "name=\"grant\" value=\"1\""));
  EXPECT_TRUE(has(c, "未授予"));

  const std::string refusal = "grant 必须显式为 \"1\" 或 \"0\"(这是授权开关:缺字段不等于撤销)";
  // Near misses must be refused and never taken as a revocation. Even "1" sent twice is refused,
  // since a repeated field does not count as one clear answer.
  for (const std::string body : {"", "grant=", "grant=true", "grant=01", "grant=1&grant=1"}) {
    SCOPED_TRACE(body);
    auto got = post("devterm-owner-self", body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, refusal + "\n");
  }
  auto granted = post("devterm-owner-self", "grant=1");
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_TRUE(has(granted, "已为 owner 账号授予 terminal.use@self"));
  EXPECT_TRUE(has(granted, "已授予"));
  EXPECT_TRUE(has(granted, "name=\"grant\" value=\"0\""));
  auto revoked = post("devterm-owner-self", "grant=0");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_TRUE(has(revoked, "已撤销 owner 账号的 terminal.use@self"));
  EXPECT_TRUE(has(revoked, "name=\"grant\" value=\"1\""));

  // A holder of the settings capability sees the card, never the switch,
  // and the owner-only posts are refused before the handler.
  grant("acct_a", {"server.settings@global"});
  auto other = card("acct_a");
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_FALSE(has(other, "/ui/admin/servers/devterm-owner-self"));
  EXPECT_FALSE(has(other, "/ui/admin/servers/devterm-managed-termgw"));
  // 403 instead of a 400 or 200 shows that a well-formed body does not help an account that lacks
  // the right.
  EXPECT_EQ(post("devterm-owner-self", "grant=1", "acct_a").status, 403);
}

// The clear token appears in one answer and the store keeps only its hash, so a lost token can be
// replaced but not looked up.
TEST_F(ServersDevTerm, JoinTokenShownOnlyInItsAnswer) {
  // The padded " r9 " must be stored as "r9"; the token row and the later requests all use the
  // trimmed id.
  auto saved = post("devterm-relays/save",
                    form({{"relay_id", " r9 "}, {"name", "Relay nine"}, {"entry_origin", "https://term.example.com"},
                          {"is_default", "1"}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(has(saved, "中转已登记"));
  // This answer contains a usable token, so it must not be kept by a cache.
  EXPECT_EQ(saved.headers.Get("Cache-Control"), "no-store");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(saved.body, m, std::regex(R"(id="srv-devterm-token">([^<]+)<)"))) << saved.body;
  // Copied out of the match because m is filled again by the second search further down.
  const std::string token = m[1];
  auto rows = store::testing::Sql(*s_, "SELECT token_hash, relay_id FROM devterm_relay_join_tokens");
  ASSERT_EQ(rows.size(), 1u);
  // Hashing the token from the page and comparing it with the column proves that the shown token
  // and the stored one belong together.
  EXPECT_EQ(rows[0].Text(0), crypto::SHA256Hex(token));
  EXPECT_EQ(rows[0].Text(1), "r9");
  EXPECT_TRUE(has(saved, "data-relay=\"r9\" data-state=\"pending\""));
  EXPECT_TRUE(has(saved, "待注册"));
  EXPECT_TRUE(has(saved, "默认"));

  auto again = card();
  ASSERT_EQ(again.status, 200);
  // The first check looks for the token's element, the second for its value anywhere else on the
  // card.
  EXPECT_FALSE(has(again, "srv-devterm-token"));
  EXPECT_FALSE(has(again, token));
  // Never enrolled: no address, no certificate, never seen.
  EXPECT_TRUE(has(again, "<td>—</td><td>—</td><td>—</td>")) << again.body;

  auto fresh = post("devterm-relays/join-token", "relay_id=r9");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_TRUE(has(fresh, "已重发加入令牌"));
  ASSERT_TRUE(std::regex_search(fresh.body, m, std::regex(R"(id="srv-devterm-token">([^<]+)<)")));
  // Issuing again must make a new token, not repeat the first one.
  EXPECT_NE(std::string(m[1]), token);

  auto disabled = post("devterm-relays/disable", "relay_id=r9");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_TRUE(has(disabled, "data-relay=\"r9\" data-state=\"disabled\""));
  EXPECT_FALSE(has(disabled, "srv-devterm-token"));
}

// Every body here is stopped with 400, and the query at the end checks that none of them left a
// devterm setting behind.
TEST_F(ServersDevTerm, GuardedWritesRefuseBeforeTheService) {
  struct Case {
    std::string route, body, want;
  };
  // The confirmation words are compared exactly, so "REVOKE" and "yes" fail. A version of "%20" is
  // blank after trimming, and a repeated action or version is refused even when both copies agree.
  for (const auto& c : std::vector<Case>{
           {"devterm-key-rotate", "step=emergency", "step 必须是 add_verify / promote / retire(紧急吊销走单独的按钮)"},
           {"devterm-key-rotate", "", "step 必须是 add_verify / promote / retire(紧急吊销走单独的按钮)"},
           {"devterm-key-revoke", "", "紧急吊销要在确认框里输入 revoke"},
           {"devterm-key-revoke", "confirm=REVOKE", "紧急吊销要在确认框里输入 revoke"},
           {"devterm-relays/replace-default", "old_relay_id=r1&relay_id=r2&confirm=yes",
            "替换默认中转要在确认框里输入 replace"},
           {"devterm-managed-termgw", "", "action 必须显式为 pin(固定到填的版本)或 latest(改回跟最新)"},
           {"devterm-managed-termgw", "action=pin&action=pin&version=v1.0.0",
            "action 必须显式为 pin(固定到填的版本)或 latest(改回跟最新)"},
           {"devterm-managed-termgw", "action=unpin", "action 必须显式为 pin(固定到填的版本)或 latest(改回跟最新)"},
           {"devterm-managed-termgw", "action=pin&version=%20", "固定要填版本号(vX.Y.Z);解除固定用「改回跟最新」"},
           {"devterm-managed-termgw", "action=pin&version=v1.0.0&version=v1.0.0",
            "固定要填版本号(vX.Y.Z);解除固定用「改回跟最新」"},
       }) {
    SCOPED_TRACE(c.route + " " + c.body);
    auto got = post(c.route, c.body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, c.want + "\n");
  }
  EXPECT_TRUE(store::testing::Sql(*s_, "SELECT 1 FROM coord_settings WHERE key LIKE 'devterm%'").empty());
}

TEST_F(ServersDevTerm, RelayHostSwitchConfirmAndStalePage) {
  // The host is written straight into the tables: switched off, at generation 2, with one entry
  // candidate in its reported facts. The requests below depend on that 2.
  store::testing::Script(*s_,
                         "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
                         "('h1', 'acct_owner', 'edge-1', 'linux', 'pk-h1', '100.64.9.1', '2026-01-01T00:00:00Z');"
                         "INSERT INTO devterm_relay_hosts (device_id, desired, generation, phase, facts_json, reported_at, "
                         "created_at, updated_at) VALUES ('h1', 'off', 2, 'idle', "
                         "'{\"arch\":\"amd64\",\"entryCandidates\":[\"https://gw.example.com\"]}', "
                         "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto c = card();
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_TRUE(has(c, "id=\"srv-devterm-hosts\""));
  EXPECT_TRUE(has(c, "data-host=\"h1\"")) << c.body;

  struct Refusal {
    std::string route, body, want;
  };
  // Each body has one faulty field, so the answer shows which check caught it. "%201" decodes to "
  // 1" and is refused because the switch value is not trimmed, and "ON" fails because case counts.
  for (const auto& r : std::vector<Refusal>{
           {"set", "device_id=h1&generation=2&on=true", "on 必须显式为 \"1\"(启用)或 \"0\"(停用)"},
           {"set", "device_id=h1&generation=2&on=%201", "on 必须显式为 \"1\"(启用)或 \"0\"(停用)"},
           {"set", "device_id=h1&generation=2", "on 必须显式为 \"1\"(启用)或 \"0\"(停用)"},
           {"set", "device_id=h1&generation=x&on=1", "generation 必须是整数(页面渲染时的代号);请刷新再试"},
           {"retry", "device_id=h1&generation=", "generation 必须是整数(页面渲染时的代号);请刷新再试"},
           {"confirm", "device_id=h1&generation=2&desired=ON", "desired 必须是 on / off(页面渲染时的期望);请刷新再试"},
       }) {
    SCOPED_TRACE(r.route + " " + r.body);
    auto got = post("devterm-relay-hosts/" + r.route, r.body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, r.want + "\n");
  }

  // Switching on a host never confirmed answers the card with the dialog.
  auto on = post("devterm-relay-hosts/set", "device_id=h1&generation=2&on=1");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(has(on, "id=\"srv-devterm-confirm\" class=\"srv-devterm-confirm\""));
  EXPECT_TRUE(has(on, "data-confirm-host=\"h1\""));
  EXPECT_FALSE(has(on, "srv-devterm-flash"));
  // The same dialog through the card's GET.
  auto dialog = call("acct_owner", "GET", "/ui/admin/servers/devterm?confirm_host=%20h1%20");
  ASSERT_EQ(dialog.status, 200) << dialog.body;
  EXPECT_TRUE(has(dialog, "data-confirm-host=\"h1\""));
  // Still 2, so the attempt above did not advance the generation and the dialog can be confirmed
  // with the value it shows.
  EXPECT_TRUE(has(dialog, "name=\"generation\" value=\"2\""));

  // An old generation is a stale page.
  auto stale = post("devterm-relay-hosts/confirm", "device_id=h1&generation=1&desired=off&entry_origin=https://gw.example.com");
  EXPECT_EQ(stale.status, 400) << stale.body;
  EXPECT_EQ(stale.body, "页面已过期:这台宿主刚被改过,请刷新再试\n");
}

TEST_F(ServersDevTerm, ReadOnlyStandbyDisablesEveryButton) {
  auto d = consoleDeps();
  // Set before start, and the console is started anew with it, because SetUp has already started a
  // writable one.
  d.Writable = false;
  start(std::move(d));
  auto c = card();
  ASSERT_EQ(c.status, 200) << c.body;
  std::size_t buttons = 0, disabled = 0;
  // Walks over each opening button tag and cuts it off at its ">", so a title belonging to a later
  // element is not counted. Starting again at at + 1 keeps the search moving.
  for (std::size_t at = c.body.find("<button"); at != std::string::npos; at = c.body.find("<button", at + 1)) {
    ++buttons;
    const std::string tag = c.body.substr(at, c.body.find('>', at) - at);
    if (tag.find("disabled title=\"只读 standby:写操作已禁用\"") != std::string::npos) ++disabled;
  }
  // Without this a card with no buttons at all would pass, as zero equals zero.
  EXPECT_GT(buttons, 0u);
  EXPECT_EQ(disabled, buttons);
  // Disabled buttons only affect the page, so the write is also posted directly. The same body is
  // accepted on a writable console, which leaves standby as the reason for the 503.
  auto refused = post("devterm-mode", "mode=on");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "此 coord 为只读 standby,写操作已禁用\n");
}

}  // namespace
}  // namespace webui
