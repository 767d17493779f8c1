// The operations page's writes through the console's route table: the
// control route's refusals, grant check and outcome order, the long-lived
// flag with its status rows, diagnostics, the upgrade pause, resume and
// stop; the batch card and the pause banner as the page renders them, with
// hostile names and pause texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <string>
#include <vector>

#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/frame/page_testutil_test.h"
#include "internal/webui/operations/operations.h"

namespace webui {
namespace {

using namespace std::chrono_literals;
using html::testing::Token;
using html::testing::Tokenize;
using testing::contains;

// Runs the write routes against a real store and checks three things together: the answer, the
// rows left in the tables and the page rendered afterwards. The fixture creates six devices whose
// versions, accounts and last-seen times pick the branch a request takes, then starts the console.
// The tests post through one helper that can act as the page script or as a plain form, and read
// results back with SQL. Status rows are sometimes inserted directly to reach states quickly. The
// banner texts are tested as plain functions without the fixture.
constexpr std::string_view kHostile = "\"><img src=x onerror=window.__pwned=1>";

// acct_a's devices: new (v2.31.0), old (v2.30.0), up (v2.5.0) online, away
// (v2.5.0) offline, ancient (v1.43.9) online; acct_b: b1 online. The
// member acct_a holds device.control@all and device.longlived@self but no
// fleet grant.
class OpsActions : public testing::ConsoleFixture {
 protected:
  // The base fixture goes first because the store and helpers used here come from it. Devices,
  // last-seen times and grants are in place before the console starts.
  void SetUp() override {
    ConsoleFixture::SetUp();
    // The versions sit on both sides of the limits: v2.31.0 has the retired switches and v2.30.0
    // does not, while v1.43.9 is below the remote-control floor.
    for (auto [id, vip, version, account] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
             {"new", "10.0.0.1", "v2.31.0", "acct_a"},
             {"old", "10.0.0.2", "v2.30.0", "acct_a"},
             {"up", "10.0.0.3", "v2.5.0", "acct_a"},
             {"away", "10.0.0.4", "v2.5.0", "acct_a"},
             {"ancient", "10.0.0.5", "v1.43.9", "acct_a"},
             {"b1", "10.0.0.6", "v2.5.0", "acct_b"}}) {
      auto d = device(id, vip, account);
      d.Version = version;
      create(d);
    }
    const std::string now = base::Time::Now().FormatRFC3339Nano();
    // Online or offline follows from last_seen_at, so a current time and one far in the past set
    // the two states without an agent.
    store::testing::Script(*s_, "UPDATE devices SET last_seen_at = '" + now + "' WHERE id != 'away'");
    store::testing::Script(*s_, "UPDATE devices SET last_seen_at = '2026-01-01T00:00:00Z' WHERE id = 'away'");
    // The differing scopes matter: with "self" the member may switch the long-lived flag on its
    // own devices but not on b1.
    grant("acct_a", {"device.control@all", "device.longlived@self"});
    Deps d = consoleDeps();
    // A fixed release keeps the upgrade target and the "latest (v2.40.0)" option predictable.
    d.LatestVersion = [] { return std::string("v2.40.0"); };
    start(std::move(d));
  }
  // The htmx argument decides the form of the answer: with the header the control, flag and stop
  // routes return JSON, without it a redirect.
  testing::Answer post(const std::string& path, const std::string& body, bool htmx = true,
                       const std::string& account = "acct_owner") {
    testing::HeaderList h;
    if (htmx) h.emplace_back("HX-Request", "true");
    return call(account, "POST", path, body, h);
  }
  // Reads the first column of the first row, so it also serves for a single value; the query must
  // return at least one row.
  int count(const std::string& sql) { return static_cast<int>(store::testing::Sql(*s_, sql)[0].Int(0)); }
  // A failed read and a missing key both give an empty string. The two dereferences unwrap the
  // result and then the optional inside it.
  std::string setting(const std::string& key) {
    auto v = s_->GetSetting(ctx_, key);
    return v && *v ? **v : std::string();
  }
  // Writes the status row directly, past the routes, so an upgrade can be queued under a known id
  // even while the pause is on. A failed assertion here leaves this helper, not the calling test.
  void queuedUpgrade(const std::string& id, const std::string& device) {
    const base::Time now = base::Time::Now();
    ASSERT_TRUE(s_->UpsertCommandStatus(ctx_, store::CommandStatusRow{.RequestID = id,
                                                                      .AccountID = "acct_a",
                                                                      .DeviceID = device,
                                                                      .Action = "trigger_upgrade",
                                                                      .Lifecycle = "queued",
                                                                      .Target = "v2.40.0",
                                                                      .CreatedAt = now,
                                                                      .UpdatedAt = now}));
  }
  // Joins state and reason with a space so that one comparison covers both; the row must exist.
  std::string lifecycle(const std::string& id) {
    return store::testing::Sql(*s_, "SELECT lifecycle || ' ' || reason FROM command_status WHERE request_id = '" +
                                        id + "'")[0]
        .Text(0);
  }
};

// Each body passes the checks before the one it is meant to fail. The last names a known device
// beside a missing one, so it gets as far as authorization and is refused there.
TEST_F(OpsActions, ControlRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"action=set_relay_only&on=true&deviceIds=up", 400, "this action requires confirmation"},
           {"action=vpn_down&deviceIds=up", 400, "this action requires confirmation"},
           {"action=trigger_upgrade&confirm=no&deviceIds=up", 400, "this action requires confirmation"},
           {"action=set_exit_node&deviceIds=up", 400, "出口节点动作请使用 /ui/admin/exit-nodes"},
           {"action=set_longlived&deviceIds=up", 400, "登录长期有效开关请使用 /ui/operations 的对应按钮"},
           {"action=wg_peers&deviceIds=up", 400, "not a control action"},
           {"action=set_relay_self_heal&on=yes&deviceIds=up", 400, "on must be true or false"},
           {"action=vpn_up&deviceIds=up&deviceIds=ghost", 404, "device not found"},
       }) {
    SCOPED_TRACE(c.body);
    auto a = post("/ui/operations/control", c.body);
    EXPECT_EQ(a.status, c.status);
    // The comparison is exact, including the newline that ends the refusal text.
    EXPECT_EQ(a.body, c.text + "\n");
  }
  // Nothing was queued, not even for the known device beside the missing one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM diag_requests"), 0);
  // The status table is checked as well as the request table, since a command can leave a row in
  // both.
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_status"), 0);
}

// Covers the outcomes a permitted request can mix: sent, offline, unsupported, retired and below
// the version floor.
TEST_F(OpsActions, ControlOutcomes) {
  struct Case {
    std::string body, outcomes;
  };
  // In the first case five ids shrink to three outcomes: the second "up" and the empty id drop
  // out, and the rest keep the order of first appearance. A request without ids gives null, not an
  // empty list.
  for (const auto& c : std::vector<Case>{
           // Relay-only off needs no confirmation; online devices only, the
           // remote-control floor applies, a repeated id counts once.
           {"action=set_relay_only&on=false&deviceIds=up&deviceIds=away&deviceIds=ancient&deviceIds=up&deviceIds=",
            R"([{"DeviceID":"up","Result":"enqueued"},{"DeviceID":"away","Result":"skipped_offline"},)"
            R"({"DeviceID":"ancient","Result":"skipped_unsupported"}])"},
           // The retired switch: the sent ones first, then the retired.
           {"action=set_quality_reroute&mode=enforce&deviceIds=new&deviceIds=old",
            R"([{"DeviceID":"old","Result":"enqueued"},{"DeviceID":"new","Result":"skipped_retired"}])"},
           // The pinned version reaches the service's checks.
           {"action=trigger_upgrade&confirm=yes&target_version=v1.92.0&deviceIds=up",
            R"([{"DeviceID":"up","Result":"skipped_below_floor"}])"},
           {"action=vpn_up", "null"},
       }) {
    SCOPED_TRACE(c.body);
    auto a = post("/ui/operations/control", c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.body, R"({"outcomes":)" + c.outcomes + "}\n");
  }
  // The device ticked twice received one request, so repeats are removed before queuing and not
  // just in the answer.
  EXPECT_EQ(count("SELECT COUNT(*) FROM diag_requests WHERE action = 'set_relay_only' AND device_id = 'up'"), 1);
  // The device with the retired switch was reported but nothing was queued for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM diag_requests WHERE device_id = 'new'"), 0);
  // A plain form post is sent back to the page without outcomes.
  auto plain = post("/ui/operations/control", "action=vpn_up&deviceIds=up", false);
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.headers.Get("Location"), "/ui/operations");
}

// Follows the flag from refusal to stored switch, and checks that the device column and the status
// rows agree.
TEST_F(OpsActions, FlagSwitchesKeyExpiryWithOneStatusRowPerDevice) {
  EXPECT_EQ(post("/ui/operations/flag", "flag=longlived&flag_on=on&deviceIds=up").body, "unknown flag\n");
  // b1 belongs to acct_b, outside the member's own scope. The answer is the same as for an unknown
  // id, and the member's own device beside it stays untouched too.
  auto foreign = post("/ui/operations/flag", "flag=key_expiry&flag_on=on&deviceIds=up&deviceIds=b1", true, "acct_a");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "device not found\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_status"), 0);

  // The offline device is switched as well, because the handler does not ask whether a device is
  // online; the repeated id counts once.
  auto on = post("/ui/operations/flag", "flag=key_expiry&flag_on=on&deviceIds=up&deviceIds=away&deviceIds=up", true,
                 "acct_a");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body, R"({"outcomes":[{"DeviceID":"up","Result":"enqueued"},{"DeviceID":"away","Result":"enqueued"}]})"
                     "\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE key_expiry_disabled = 1"), 2);
  // Ordering by device id makes the row positions fixed: away first, then up. The last column is 1
  // when no confirmation deadline is stored.
  auto rows = store::testing::Sql(*s_,
                                  "SELECT request_id, account_id, action, lifecycle, reason, target, created_at, "
                                  "updated_at, confirm_deadline IS NULL FROM command_status ORDER BY device_id");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    // The token after the prefix is 64 lowercase hexadecimal digits.
    EXPECT_TRUE(RE2::FullMatch(row.Text(0), "flagreq_[0-9a-f]{64}")) << row.Text(0);
    EXPECT_EQ(row.Text(1), "acct_a");
    EXPECT_EQ(row.Text(2), "set_longlived");
    EXPECT_EQ(row.Text(3), "succeeded");
    EXPECT_EQ(row.Text(4), "");
    EXPECT_EQ(row.Text(5), "");
    EXPECT_EQ(row.Text(6), rows[0].Text(6));  // one time for the request
    EXPECT_EQ(row.Text(7), row.Text(6));
    EXPECT_EQ(row.Int(8), 1);
  }
  // The rows share their time but not their id, because a token is drawn for each device.
  EXPECT_NE(rows[0].Text(0), rows[1].Text(0));

  // Only "on" means long-lived: "true" switches key expiry back on.
  auto off = post("/ui/operations/flag", "flag=key_expiry&flag_on=true&deviceIds=up");
  EXPECT_EQ(off.body, R"({"outcomes":[{"DeviceID":"up","Result":"enqueued"}]})" "\n");
  EXPECT_EQ(count("SELECT key_expiry_disabled FROM devices WHERE id = 'up'"), 0);
  // Switching back adds a row under a new request id and leaves the earlier one in place, so this
  // device now has two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_status WHERE device_id = 'up'"), 2);
}

// Checks the page's allow-list, then the rows that a permitted request leaves.
TEST_F(OpsActions, DiagQueuesOneRequestPerDevice) {
  // None of these is on the page's list: log tails of other components, a control action, the
  // state readback and an empty value.
  for (const char* action : {"coord_log_tail", "derp_log_tail", "vpn_up", "get_state", ""}) {
    SCOPED_TRACE(action);
    auto a = post("/ui/operations/diag", std::string("diag_action=") + action + "&deviceIds=up");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "unknown action\n");
  }
  EXPECT_EQ(post("/ui/operations/diag", "diag_action=wg_peers&deviceIds=ghost").status, 404);
  // Traceroute is not offered by the page but accepted.
  auto a = post("/ui/operations/diag", "diag_action=traceroute&deviceIds=up&deviceIds=b1&deviceIds=up", false);
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.headers.Get("Location"), "/ui/disconnects");
  auto rows = store::testing::Sql(*s_,
                                  "SELECT device_id, account_id, action, params, status, substr(id, 1, 8) "
                                  "FROM diag_requests ORDER BY device_id");
  // Three ids with one repeated give two rows, across two different owners' accounts.
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.Text(1), "acct_owner");  // the reader's account
    EXPECT_EQ(row.Text(2), "traceroute");
    EXPECT_EQ(row.Text(4), "pending");
    EXPECT_EQ(row.Text(5), "diagreq_");
  }
  // Unlike control commands and the flag, diagnostics leave no row in the status table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_status"), 0);
  // Owner only.
  EXPECT_EQ(post("/ui/operations/diag", "diag_action=wg_peers&deviceIds=up", true, "acct_a").status, 403);
}

// Walks one store through the pause's life in order: on, on again, stop, on, unlock. Later steps
// depend on the state the earlier ones left.
TEST_F(OpsActions, PauseResumeAndStop) {
  queuedUpgrade("q1", "up");
  queuedUpgrade("q2", "old");
  auto paused = post("/ui/operations/upgrade-pause", "", false);
  EXPECT_EQ(paused.status, 303);
  EXPECT_EQ(paused.headers.Get("Location"), "/ui/operations");
  // The raw text is kept, not just the parsed value, so the second pause can be compared with it
  // exactly.
  const std::string first = setting("upgrade_pause");
  auto v = nlohmann::json::parse(first);
  EXPECT_EQ(v["state"], "on");
  EXPECT_EQ(v["source"], "manual");
  EXPECT_EQ(v["reason"], "管理员手动暂停");
  // The value is first written with 0 and then updated with the number cancelled, here q1 and q2.
  EXPECT_EQ(v["cancelled_count"], 2);
  EXPECT_TRUE(v["at"].is_string());
  // A manual pause has no kind, and the empty field is left out of the stored JSON.
  EXPECT_FALSE(v.contains("kind"));
  EXPECT_EQ(lifecycle("q1"), "cancelled 升级已暂停,排队已取消");

  // A second pause keeps the value and still cancels what was queued since.
  queuedUpgrade("q3", "up");
  EXPECT_EQ(post("/ui/operations/upgrade-pause", "", false).status, 303);
  // The whole value is unchanged, so the count stays 2 although q3 was cancelled by this second
  // call.
  EXPECT_EQ(setting("upgrade_pause"), first);
  EXPECT_EQ(lifecycle("q3"), "cancelled 升级已暂停,排队已取消");

  // The page while paused: the banner with the counts, the unlock and stop.
  auto page = call("acct_owner", "GET", "/ui/operations");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "升级已暂停 — 管理员手动暂停;于 " + v["at"].get<std::string>() +
                                      ";本次取消了 2 台排队。"));
  EXPECT_TRUE(contains(page.body, "关闭暂停(解锁)"));
  EXPECT_TRUE(contains(page.body, "升级不可用(已暂停,先解锁)"));

  // Stop while paused and idle, as the page sends it and as a plain form.
  auto stop = post("/ui/operations/upgrade-stop", "");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The counts are 0 because both pauses had already emptied the queue; the stop still has the
  // pause itself to clear.
  EXPECT_EQ(stop.body, "{\"queued\":0,\"inflight\":0,\"picked\":0,\"unpaused\":true}\n");
  EXPECT_EQ(nlohmann::json::parse(setting("upgrade_pause"))["state"], "off");
  queuedUpgrade("q4", "up");
  auto plain = post("/ui/operations/upgrade-stop", "", false);
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.headers.Get("Location"), "/ui/operations");
  // Compares the first ten characters, which are the state and the space after it, so the reason
  // is left open.
  EXPECT_EQ(lifecycle("q4").substr(0, 10), "cancelled ");

  // Pause again, then unlock: the queue is cleared and the pause is off.
  EXPECT_EQ(post("/ui/operations/upgrade-pause", "", false).status, 303);
  // Inserted while the pause is on, so that the unlock has something to clear.
  queuedUpgrade("q5", "up");
  EXPECT_EQ(post("/ui/operations/upgrade-resume", "", false).status, 303);
  EXPECT_EQ(nlohmann::json::parse(setting("upgrade_pause"))["state"], "off");
  // The reason differs from the one a pause writes, which shows which of the two cancelled the
  // row.
  EXPECT_EQ(lifecycle("q5"), "cancelled 已解锁,排队已清空");

  // The three need the pause right.
  for (const char* path : {"/ui/operations/upgrade-pause", "/ui/operations/upgrade-resume",
                           "/ui/operations/upgrade-stop"}) {
    // The member's device grants do not extend to the fleet's upgrade pause.
    EXPECT_EQ(post(path, "", true, "acct_a").status, 403) << path;
  }
}

// The two builders need no server, so the cases hand them a PauseState directly.
TEST(OpsPauseBanner, HeadingAndAdvice) {
  struct Case {
    coordsvc::PauseState pause;
    std::string heading, advice;
  };
  // Shared by the cases whose kind is not "timeout".
  const std::string checkFirst = "解锁后队列已清空,被取消的不会自动续推;请先排查失败原因再重推。";
  // The first case has no address, time or count, so the heading names 某设备 and drops the optional
  // parts. The second fills all three. The last stores another reason, which a manual pause does
  // not show.
  for (const auto& c : std::vector<Case>{
           {{.On = true, .Source = "auto", .Kind = "failed", .Reason = "升级失败"},
            "升级已暂停 — 原因:某设备 升级失败(自动)。", checkFirst},
           {{.On = true, .Source = "auto", .Kind = "timeout", .DeviceVIP = "10.0.0.7", .Reason = "取件超时",
             .CancelledCount = 3, .At = "2026-12-01T08:00:00Z"},
            "升级已暂停 — 原因:10.0.0.7 取件超时(自动);于 2026-12-01T08:00:00Z;本次取消了 3 台排队。",
            "解锁后队列已清空,被取消的不会自动续推;超时不等于失败(设备可能睡眠/网络慢),同批可能同因,建议先排查再重推。"},
           {{.On = true, .Source = "error", .Reason = "暂停状态读取失败,已按暂停处理"},
            "升级已暂停 — 暂停状态读取失败,已按暂停处理。", checkFirst},
           {{.On = true, .Source = "manual", .Reason = "别的说法", .At = "2026-12-01T08:00:00.5Z"},
            "升级已暂停 — 管理员手动暂停;于 2026-12-01T08:00:00.5Z。", checkFirst},
       }) {
    EXPECT_EQ(pauseBannerHeading(c.pause), c.heading);
    EXPECT_EQ(pauseBannerAdvice(c.pause), c.advice);
  }
}

// The batch card by retired-switch mode and upgrade state; hostile device
// names and pause texts make no tag or attribute.
TEST_F(OpsActions, BatchCardBannerAndHostileTexts) {
  // The text has no single quote, so it can stand inside the SQL literal unchanged.
  store::testing::Script(*s_, "UPDATE devices SET note = '" + std::string(kHostile) + "' WHERE id = 'up'");
  // Written to the setting directly because the pause route only produces manual pauses, whose
  // banner would not print these fields.
  const std::string pause = nlohmann::json{{"state", "on"},      {"source", "auto"}, {"kind", "timeout"},
                                           {"device_vip", kHostile}, {"reason", kHostile},
                                           {"at", "</p><script>alert(1)</script>"}}
                                .dump();
  ASSERT_TRUE(s_->SetSetting(ctx_, "upgrade_pause", pause, base::Time::Now()));
  auto a = call("acct_owner", "GET", "/ui/operations");
  ASSERT_EQ(a.status, 200) << a.body;
  // The page is read as tokens, since an escaped text still contains words such as "onerror"; only
  // a real tag or attribute counts.
  const auto toks = Tokenize(a.body);
  int scripts = 0;
  for (const auto& t : toks) {
    EXPECT_FALSE(t.kind == Token::StartTag && t.name == "img");
    EXPECT_EQ(t.Attr("onerror"), nullptr);
    // Scripts with a src attribute are left out; an inline one would have to come from the pause's
    // time text.
    if (t.kind == Token::StartTag && t.name == "script" && !t.Attr("src")) ++scripts;
  }
  EXPECT_EQ(scripts, 0);
  std::string banner;
  bool inBanner = false;
  // Collects the text from the banner's opening tag on. An inner div may close first, so the loop
  // ends only at a closing div after the unlock label has been seen.
  for (const auto& t : toks) {
    if (t.kind == Token::StartTag && t.Attr("id") && *t.Attr("id") == "ops-pause-banner") inBanner = true;
    if (inBanner && t.kind == Token::Text) banner += t.text;
    if (inBanner && t.kind == Token::EndTag && t.name == "div" && banner.find("解锁)") != std::string::npos) break;
  }
  // The token text is already unescaped, so it is compared with the raw string.
  EXPECT_TRUE(contains(banner, std::string("原因:") + std::string(kHostile) + " " + std::string(kHostile) + "(自动)"));
  EXPECT_TRUE(contains(banner, "超时不等于失败"));
  EXPECT_TRUE(contains(a.body, "class=\"ops-pause-banner is-timeout\""));

  // Mixed fleet: the retired rows keep their toggles with the qualifier;
  // the owner gets the diagnostics select and the long-lived row.
  EXPECT_TRUE(contains(a.body, "仅对 &lt; v2.31.0 的设备生效"));
  // With versions on both sides of v2.31.0 the static wording must not appear.
  EXPECT_FALSE(contains(a.body, "已退役(自 v2.31.0 恒开)"));
  EXPECT_TRUE(contains(a.body, "<select name=\"diag_action\""));
  EXPECT_TRUE(contains(a.body, "data-flag=\"key_expiry\""));
  EXPECT_TRUE(contains(a.body, "<option value=\"\" selected>latest (v2.40.0)</option>"));

  // Every device at v2.31.0: the retired rows are static; the member gets
  // no diagnostics, and without the pause right no counts, stop or unlock.
  store::testing::Script(*s_, "UPDATE devices SET version = 'v2.31.0'");
  ASSERT_TRUE(s_->SetSetting(ctx_, "upgrade_pause", R"({"state":"off"})", base::Time::Now()));
  auto m = call("acct_a", "GET", "/ui/operations");
  ASSERT_EQ(m.status, 200) << m.body;
  std::size_t retired = 0;
  // Counts occurrences by searching again from one past the last match; without the increment the
  // loop would find the same place forever.
  for (std::size_t at = 0; (at = m.body.find("已退役(自 v2.31.0 恒开)", at)) != std::string::npos; ++at) ++retired;
  EXPECT_EQ(retired, 3u);
  EXPECT_TRUE(contains(m.body, "仅 owner 可用(采集诊断是调试/开发功能)。"));
  EXPECT_FALSE(contains(m.body, "ops-upgrade-counts"));
  EXPECT_FALSE(contains(m.body, "data-upgrade-stop"));
  EXPECT_FALSE(contains(m.body, "升级不可用"));

  // The owner while an upgrade runs: the counts, the indicator, the stop
  // button shown and the upgrade action disabled.
  ASSERT_TRUE(s_->UpsertCommandStatus(ctx_, store::CommandStatusRow{.RequestID = "run1", .AccountID = "acct_a",
                                                                    .DeviceID = "old", .Action = "trigger_upgrade",
                                                                    .Lifecycle = "running", .Target = "v2.40.0",
                                                                    .CreatedAt = base::Time::Now(),
                                                                    .UpdatedAt = base::Time::Now()}));
  // One running row and no queued one give 0 queued and 1 in flight, and the state reads
  // "running".
  auto r = call("acct_owner", "GET", "/ui/operations/table");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(contains(r.body, "<span id=\"ops-upgrade-counts\" hidden data-upgrade-status data-queued=\"0\" "
                               "data-inflight=\"1\">running</span>"));
  EXPECT_TRUE(contains(r.body, "● 升级任务执行中"));
  // The table alone does not include the action card, so the full page is fetched for the stop
  // button and the disabled upgrade action.
  auto o = call("acct_owner", "GET", "/ui/operations");
  EXPECT_TRUE(contains(o.body, "<button type=\"button\" class=\"btn danger ops-stop\" data-upgrade-stop>停止升级"));
  EXPECT_TRUE(contains(o.body, "data-act=\"trigger_upgrade\" disabled title=\"任务执行中\""));
  EXPECT_TRUE(contains(o.body, "升级不可用(任务执行中)"));
}

}  // namespace
}  // namespace webui
