/*
 * Exercises the device terminal card of the servers page, from its text helpers to its write
 * routes. The plain tests run tables through the helpers; the fixture tests send requests to a
 * started console and compare status, body and stored rows. Within a fixture test the order
 * matters: refusals that must leave nothing stored come before the first accepted write, and later
 * checks build on what earlier posts saved.
 */
#include "internal/webui/servers_devterm.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/base/url.h"
#include "internal/crypto/sha256.h"
#include "internal/store/testutil.h"
#include "internal/webui/console_fixture_test.h"

namespace webui {
namespace {

using testing::Answer;
using testing::ConsoleFixture;

// Runs of separators count as one and empty pieces are dropped, so "a, b\nc,,d" gives four items
// and a string of separators alone gives none. Input order is kept.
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

TEST(DevTermTexts, StatesTimesAndManagedVersion) {
  EXPECT_EQ(devtermRelayStateText("active"), "已注册");
  EXPECT_EQ(devtermRelayStateText("pending"), "待注册");
  EXPECT_EQ(devtermRelayStateText("disabled"), "已停用");
  // A state without a translation comes back unchanged, so a new state shows its raw name rather
  // than a blank.
  EXPECT_EQ(devtermRelayStateText("weird"), "weird");
  EXPECT_EQ(devtermKeyStateText("active"), "签名中");
  EXPECT_EQ(devtermKeyStateText("verify"), "只验证(下发、不签)");
  EXPECT_EQ(devtermKeyStateText("retired"), "已退役");
  EXPECT_EQ(devtermKeyStateText("lost"), "lost");

  EXPECT_EQ(devtermFmtTime(std::nullopt), "—");
  // A default-constructed time is treated like a missing one and gives the same dash.
  EXPECT_EQ(devtermFmtTime(base::Time()), "—");
  const std::string t = devtermFmtTime(base::Time::Unix(1772892300, 0));
  // The instant is 14:05 UTC on 7 March 2026. The pattern leaves hour and minute open, so the text
  // may be in another zone as long as the date stays on the 6th or 7th.
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(2026-03-0[67] \d\d:\d\d)"))) << t;

  struct Case {
    coordsvc::RelayTermgwView v;
    std::string want;
  };
  // A non-empty Setting selects the pinned wording and an empty one the follow-latest wording.
  // Each is tried with and without an available version to name.
  for (const auto& c : std::vector<Case>{
           {{.Setting = "v1.2.3", .Latest = "v1.3.0"}, "固定 v1.2.3(最新可用:v1.3.0)"},
           {{.Setting = "v1.2.3", .PinnedUnavailable = true}, "固定 v1.2.3(最新可用:暂无托管件)"},
           {{.Latest = "v1.3.0"}, "跟最新可用版本:v1.3.0"},
           {{}, "跟最新可用版本(暂无托管件)"},
       }) {
    EXPECT_EQ(devtermManagedTermgwText(c.v), c.want) << c.want;
  }
}

// SetUp starts a writable console for each test; a test that needs other dependencies calls start
// again.
class ServersDevTerm : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    start(consoleDeps());
  }
  Answer post(const std::string& route, const std::string& body, const std::string& account = "acct_owner") {
    return call(account, "POST", "/ui/admin/servers/" + route, body);
  }
  Answer card(const std::string& account = "acct_owner") { return call(account, "GET", "/ui/admin/servers/devterm"); }
  // An empty optional means that the key has no stored value, which the refusal checks rely on.
  std::optional<std::string> setting(const std::string& key) { return *s_->GetSetting(ctx_, key); }
  static bool has(const Answer& a, std::string_view s) { return a.body.find(s) != std::string::npos; }
  // Builds a form body in the order given: {{"mode", "pilot"}, {"pilot_devices", ""}} becomes
  // mode=pilot&pilot_devices=. Values are escaped but keys are not, so keys must be plain names.
  static std::string form(std::initializer_list<std::pair<const char*, std::string>> kv) {
    std::string out;
    for (const auto& [k, v] : kv) {
      if (!out.empty()) out += '&';
      out += std::string(k) + "=" + base::QueryEscape(v);
    }
    return out;
  }
};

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
  // A missing and an empty mode share one message, while an unknown value gets another.
  for (const auto& r : std::vector<Refusal>{
           {"", "mode 必须显式为 off / pilot / on"},
           {"mode=", "mode 必须显式为 off / pilot / on"},
           {"mode=bogus", "开关值或试点名单不合法"},
       }) {
    SCOPED_TRACE(r.body);
    auto got = post("devterm-mode", r.body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, r.want + "\n");
    // This holds because no mode has been accepted yet; moving the successful post above the loop
    // would break it.
    EXPECT_EQ(setting("devterm_mode"), std::nullopt);
  }

  // The account list is the splitter table's first input. It comes back one name per line in the
  // textarea and is stored as a JSON array.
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

TEST_F(ServersDevTerm, IdleReclaimIsACanonicalInteger) {
  const std::string consoleText = "sec 必须是整数秒(600 – 2592000)";
  struct Case {
    std::string sec;
    int status;
    std::string want;
  };
  // Two refusals are told apart. Text that is not a canonical integer gets the first message,
  // including "-0" and a number too large for 64 bits. "-5" is canonical, so it gets as far as the
  // range check, as does 2592001, one above the limit.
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
    // The value has to go through form(): a raw "+" in a form body decodes to a space, so "+600"
    // would otherwise repeat the " 600" case.
    auto got = post("devterm-idle-reclaim", form({{"sec", c.sec}}));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.want + "\n");
  }
  auto ok = post("devterm-idle-reclaim", "sec=86400");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(has(ok, "data-idle-sec=\"86400\""));
  // 86400 seconds divided by 3600 is 24, shown as whole hours.
  EXPECT_TRUE(has(ok, "<strong>24小时</strong>")) << ok.body;
  EXPECT_TRUE(has(ok, "空闲回收已更新"));
}

TEST_F(ServersDevTerm, OwnerSwitchNeedsAnExplicitGrant) {
  // The owner switch is not drawn while the mode is off, so the mode must be changed first.
  ASSERT_EQ(post("devterm-mode", "mode=on").status, 200);
  auto c = card();
  ASSERT_TRUE(has(c, "/ui/admin/servers/devterm-owner-self")) << c.body;
  EXPECT_TRUE(has(c, "name=\"grant\" value=\"1\""));
  EXPECT_TRUE(has(c, "未授予"));

  const std::string refusal = "grant 必须显式为 \"1\" 或 \"0\"(这是授权开关:缺字段不等于撤销)";
  // The field must appear exactly once and be exactly "1" or "0". Even a repeat with the same
  // value is refused.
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
  // The form always offers the opposite of the current state, so after a grant it carries 0, and
  // after the revocation it carries 1 again.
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
  EXPECT_EQ(post("devterm-owner-self", "grant=1", "acct_a").status, 403);
}

TEST_F(ServersDevTerm, JoinTokenShownOnlyInItsAnswer) {
  // The spaces around r9 are deliberate: the stored row and the card must both show the trimmed
  // id.
  auto saved = post("devterm-relays/save",
                    form({{"relay_id", " r9 "}, {"name", "Relay nine"}, {"entry_origin", "https://term.example.com"},
                          {"is_default", "1"}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(has(saved, "中转已登记"));
  // The answer contains the plain join token, so caches must not keep it.
  EXPECT_EQ(saved.headers.Get("Cache-Control"), "no-store");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(saved.body, m, std::regex(R"(id="srv-devterm-token">([^<]+)<)"))) << saved.body;
  // Copied out because m points into saved.body and is filled again by the search in the reissue
  // answer.
  const std::string token = m[1];
  auto rows = store::testing::Sql(*s_, "SELECT token_hash, relay_id FROM devterm_relay_join_tokens");
  ASSERT_EQ(rows.size(), 1u);
  // The table holds the hash of the token, so the plain value can be checked only by hashing what
  // the page showed.
  EXPECT_EQ(rows[0].Text(0), crypto::SHA256Hex(token));
  EXPECT_EQ(rows[0].Text(1), "r9");
  EXPECT_TRUE(has(saved, "data-relay=\"r9\" data-state=\"pending\""));
  EXPECT_TRUE(has(saved, "待注册"));
  EXPECT_TRUE(has(saved, "默认"));

  auto again = card();
  ASSERT_EQ(again.status, 200);
  EXPECT_FALSE(has(again, "srv-devterm-token"));
  EXPECT_FALSE(has(again, token));
  // Never enrolled: no address, no certificate, never seen.
  EXPECT_TRUE(has(again, "<td>—</td><td>—</td><td>—</td>")) << again.body;

  auto fresh = post("devterm-relays/join-token", "relay_id=r9");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_TRUE(has(fresh, "已重发加入令牌"));
  ASSERT_TRUE(std::regex_search(fresh.body, m, std::regex(R"(id="srv-devterm-token">([^<]+)<)")));
  // Reissuing must produce a new token, not show the first one again.
  EXPECT_NE(std::string(m[1]), token);

  auto disabled = post("devterm-relays/disable", "relay_id=r9");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_TRUE(has(disabled, "data-relay=\"r9\" data-state=\"disabled\""));
  EXPECT_FALSE(has(disabled, "srv-devterm-token"));
}

TEST_F(ServersDevTerm, GuardedWritesRefuseBeforeTheService) {
  struct Case {
    std::string route, body, want;
  };
  // The cases cover missing, unknown, repeated and blank fields. Confirmation words are
  // case-sensitive, so REVOKE fails, and a version of %20 decodes to a space and counts as blank.
  // A repeated version is refused even when both copies agree.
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
  // No setting with this prefix may exist after the whole table, so one query covers all the
  // refusals.
  EXPECT_TRUE(store::testing::Sql(*s_, "SELECT 1 FROM coord_settings WHERE key LIKE 'devterm%'").empty());
}

// Starts the console a second time, now with Writable off, in place of the one from SetUp.
TEST_F(ServersDevTerm, ReadOnlyStandbyDisablesEveryButton) {
  auto d = consoleDeps();
  d.Writable = false;
  start(std::move(d));
  auto c = card();
  ASSERT_EQ(c.status, 200) << c.body;
  std::size_t buttons = 0, disabled = 0;
  // Cuts each start tag from "<button" to the next ">", so the count relies on no button attribute
  // containing that character. The search resumes one character further on, which keeps the loop
  // moving.
  for (std::size_t at = c.body.find("<button"); at != std::string::npos; at = c.body.find("<button", at + 1)) {
    ++buttons;
    const std::string tag = c.body.substr(at, c.body.find('>', at) - at);
    if (tag.find("disabled title=\"只读 standby:写操作已禁用\"") != std::string::npos) ++disabled;
  }
  // Without this check a card with no buttons would pass, since zero equals zero.
  EXPECT_GT(buttons, 0u);
  EXPECT_EQ(disabled, buttons);
  auto refused = post("devterm-mode", "mode=on");
  // The post is sent directly, without the page, to show that the server refuses the write itself
  // and does not rely on disabled buttons.
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "此 coord 为只读 standby,写操作已禁用\n");
}

}  // namespace
}  // namespace webui
