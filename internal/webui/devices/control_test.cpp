// Device control through the console's route table: the vocabulary's
// refusals, the retired switches, the parameters, the bulk route's outcome
// answer, the explicit upgrade target and the one-click upgrade's re-drawn
// row with its notice; and the two notice writers on their own.
#include "internal/webui/devices/control.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/url.h"
#include "internal/webui/frame/console_fixture_test.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

// acct_a's devices at several agent versions: new (v2.31.0), old
// (v2.30.0), reroute (v1.94.0) and up (v2.5.0) online, away (v2.5.0)
// offline; the caller is the owner.
class Control : public testing::ConsoleFixture {
 protected:
  // Devices are created first, then their times and notes are written straight into the store, and
  // start() comes last. The latest version, v2.40.0, lies above all five agent versions, so no
  // device counts as already current in an upgrade test.
  void SetUp() override {
    ConsoleFixture::SetUp();
    for (auto [id, vip, version] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"new", "10.0.0.1", "v2.31.0"},
             {"old", "10.0.0.2", "v2.30.0"},
             {"reroute", "10.0.0.3", "v1.94.0"},
             {"up", "10.0.0.4", "v2.5.0"},
             {"away", "10.0.0.5", "v2.5.0"}}) {
      auto d = device(id, vip);
      d.Version = version;
      create(d);
    }
    const std::string now = base::Time::Now().FormatRFC3339Nano();
    // A fresh last_seen_at is what makes these four online. The note goes to the same four, so
    // notices name them 书房, while away has no note and appears under its host name, host-away.
    store::testing::Script(*s_, "UPDATE devices SET note = '书房', last_seen_at = '" + now + "' WHERE id != 'away'");
    store::testing::Script(*s_, "UPDATE devices SET last_seen_at = '2026-01-01T00:00:00Z' WHERE id = 'away'");
    Deps d = consoleDeps();
    d.LatestVersion = [] { return std::string("v2.40.0"); };
    start(std::move(d));
  }
  // Posts as the owner. The HX-Request header decides the form of the answer: with it an upgrade
  // click gets the redrawn row, without it a redirect, which is the default here.
  testing::Answer control(const std::string& id, const std::string& body, bool htmx = false) {
    testing::HeaderList h;
    if (htmx) h.emplace_back("HX-Request", "true");
    return call("acct_owner", "POST", "/ui/devices/" + id + "/control", body, h);
  }
  // Here the header is on by default, unlike in control(), because the JSON outcome list is sent
  // to htmx requests and a plain form post is redirected.
  testing::Answer bulk(const std::string& body, bool htmx = true) {
    testing::HeaderList h;
    if (htmx) h.emplace_back("HX-Request", "true");
    return call("acct_owner", "POST", "/ui/devices/control-bulk", body, h);
  }
  // Counts the queued rows of one action over all devices, so the number adds up through a test.
  int commands(const std::string& action) {
    auto rows = store::testing::Sql(*s_, "SELECT COUNT(*) FROM diag_requests WHERE action = '" + action + "'");
    return static_cast<int>(rows[0].Int(0));
  }
};

TEST_F(Control, SingleDeviceRefusals) {
  struct Case {
    std::string body, text;
  };
  // The cases run against new, whose v2.31.0 is exactly the version from which both retired
  // switches are fixed on. The value of on is matched by case, so TRUE is refused. Target v2.35.0
  // is below the latest v2.40.0 and still counts as unavailable.
  for (const auto& c : std::vector<Case>{
           {"action=set_multi_relay&on=true", "set_multi_relay 已退役(自 agent v2.31.0 起恒开),未下发"},
           {"action=set_link_stability&on=false", "set_link_stability 已退役(自 agent v2.31.0 起恒开),未下发"},
           {"action=set_relay_only&on=TRUE", "on must be true or false"},
           {"action=set_quality_reroute&mode=strict", "mode must be off, measure or enforce"},
           {"action=vpn_down", "vpn_down 已暂时禁用(会永久打死该设备的中继数据面,需重启 agent 进程恢复)"},
           {"action=set_exit_node", "出口节点动作请使用 /ui/admin/exit-nodes"},
           {"action=reapply_exit_node", "出口节点动作请使用 /ui/admin/exit-nodes"},
           {"action=set_split_dns&on=true", "路由治理动作请使用 /ui/admin/routes"},
           {"action=set_longlived", "登录长期有效开关请使用 /ui/operations 的对应按钮"},
           {"action=end_device_terminal", "end_device_terminal 只经设备终端页"},
           {"action=wg_peers", "not a control action"},
           {"action=trigger_upgrade&target_version=v1.92.0", "指定版本推送被拒绝: skipped_below_floor"},
           {"action=trigger_upgrade&target_version=v2.35.0", "指定版本推送被拒绝: skipped_version_unavailable"},
       }) {
    auto a = control("new", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body, c.text + "\n") << c.body;
  }
  // The mode itself is valid, so the refusal comes from the agent version, v1.94.0. The same
  // device accepts mode=measure in SingleDeviceEnqueues.
  auto enforce = control("reroute", "action=set_quality_reroute&mode=enforce");
  EXPECT_EQ(enforce.body, "quality-reroute enforce 需要更新的 agent 版本(需升级)\n");
  // A refusal has to come before the queue write: neither the bad mode nor the enforce request may
  // leave a row behind.
  EXPECT_EQ(commands("set_quality_reroute"), 0);
  EXPECT_EQ(commands("set_multi_relay"), 0);
  // An agent older than the explicit-target version cannot take one.
  auto oldAgent = control("reroute", "action=trigger_upgrade&target_version=v2.35.0");
  // The same target gave new the answer skipped_version_unavailable. The old agent gets the
  // version text instead, so the agent's ability is checked before the target.
  EXPECT_EQ(oldAgent.body, "该设备的 agent 版本不支持指定版本推送(需升级)\n");
  EXPECT_EQ(control("ghost", "action=get_state").status, 404);
}

TEST_F(Control, SingleDeviceEnqueues) {
  // The set_multi_relay body is the one new refuses. At v2.30.0, just under the retirement
  // version, it is still a real command and gets queued.
  for (const std::string body : {"action=set_multi_relay&on=true", "action=set_relay_only&on=false",
                                 "action=repair_datapath"}) {
    auto a = control("old", body);
    EXPECT_EQ(a.status, 303) << body << " " << a.body;
    EXPECT_EQ(a.headers.Get("Location"), "/ui/disconnects");
  }
  EXPECT_EQ(control("reroute", "action=set_quality_reroute&mode=measure").status, 303);
  EXPECT_EQ(commands("set_multi_relay"), 1);
  EXPECT_EQ(commands("set_quality_reroute"), 1);
  auto rows = store::testing::Sql(*s_, "SELECT params FROM diag_requests WHERE action = 'set_relay_only'");
  ASSERT_EQ(rows.size(), 1u);
  // The form text on=false is stored as a JSON boolean, not as the string "false".
  EXPECT_EQ(rows[0].Text(0), R"({"on":false})");
  // The state route is a second way to queue get_state; its row lands in the same table that
  // commands() counts.
  auto state = call("acct_owner", "POST", "/ui/devices/old/state");
  EXPECT_EQ(state.status, 303);
  EXPECT_EQ(commands("get_state"), 1);
}

TEST_F(Control, BulkOutcomes) {
  // With no ids the request still succeeds, and outcomes is null rather than an empty array.
  auto none = bulk("action=vpn_up");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(none.body, "{\"outcomes\":null}\n");
  auto plain = bulk("action=vpn_up", false);
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.headers.Get("Location"), "/ui/devices");

  // The retired switch goes to the older agent only; the sent ones first,
  // duplicates and empty ids dropped.
  auto retired = bulk("action=set_multi_relay&on=true&deviceIds=new&deviceIds=old&deviceIds=&deviceIds=new");
  // Four ids arrive: new, old, an empty one and new again. Two outcomes come back, and old stands
  // ahead of new although new was sent first.
  EXPECT_EQ(retired.body,
            "{\"outcomes\":[{\"DeviceID\":\"old\",\"Result\":\"enqueued\"},"
            "{\"DeviceID\":\"new\",\"Result\":\"skipped_retired\"}]}\n");

  // These actions need confirm=yes in bulk; any other value, such as no, counts as unconfirmed.
  // The check answers for the whole request, before any outcome is listed.
  EXPECT_EQ(bulk("action=vpn_down&deviceIds=old").body, "this action requires confirmation\n");
  EXPECT_EQ(bulk("action=set_relay_only&on=true&deviceIds=old").body, "this action requires confirmation\n");
  EXPECT_EQ(bulk("action=trigger_upgrade&deviceIds=old&confirm=no").body, "this action requires confirmation\n");
  // Confirmation gets vpn_down past the first check, but the action stays disabled. The
  // single-device route refuses it with a 400, whereas bulk reports it per device.
  EXPECT_EQ(bulk("action=vpn_down&confirm=yes&deviceIds=old&deviceIds=up").body,
            "{\"outcomes\":[{\"DeviceID\":\"old\",\"Result\":\"skipped_disabled\"},"
            "{\"DeviceID\":\"up\",\"Result\":\"skipped_disabled\"}]}\n");
  // online_only skips away, last seen at a fixed old time, and still queues up.
  EXPECT_EQ(bulk("action=get_state&offline=online_only&deviceIds=away&deviceIds=up").body,
            "{\"outcomes\":[{\"DeviceID\":\"away\",\"Result\":\"skipped_offline\"},"
            "{\"DeviceID\":\"up\",\"Result\":\"enqueued\"}]}\n");
  // All or nothing: one unknown id refuses the whole request.
  auto unknown = bulk("action=get_state&deviceIds=up&deviceIds=ghost");
  EXPECT_EQ(unknown.status, 404);
  // The one row is from the online_only request above. A count of 2 would mean that up had been
  // queued before ghost was found missing.
  EXPECT_EQ(commands("get_state"), 1);
  EXPECT_EQ(bulk("action=set_accept_routes&on=true&deviceIds=up").body, "路由治理动作请使用 /ui/admin/routes\n");
}

TEST_F(Control, UpgradeClickRedrawsTheRow) {
  // An upgrade that is not sent still answers 200, because the body is the redrawn row; the notice
  // in the header tells the user what happened.
  auto a = control("away", "action=trigger_upgrade", true);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("data-dev-id=\"away\""), std::string::npos);
  EXPECT_EQ(a.body.find("trigger_upgrade"), std::string::npos);  // no button while offline
  auto trigger = nlohmann::json::parse(a.headers.Get("HX-Trigger"));
  EXPECT_EQ(trigger["v2Notice"]["msg"], "host-away 已离线,升级未下发。设备上线后请重试。");
  EXPECT_EQ(trigger["v2Notice"]["kind"], "warn");
  EXPECT_EQ(trigger.size(), 1u);

  // layout=card selects the card markup for the redrawn device. This one is online and below
  // v2.40.0, so the upgrade is queued and the notice is of kind ok.
  auto card = control("up", "action=trigger_upgrade&layout=card", true);
  ASSERT_EQ(card.status, 200);
  EXPECT_NE(card.body.find("dev-card"), std::string::npos) << card.body;
  auto ok = nlohmann::json::parse(card.headers.Get("HX-Trigger"));
  EXPECT_EQ(ok["v2Notice"]["msg"], "书房 已加入升级队列");
  EXPECT_EQ(ok["v2Notice"]["kind"], "ok");

  // Without the htmx header the answer is the redirect, whatever the result.
  auto plain = control("away", "action=trigger_upgrade");
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.headers.Get("Location"), "/ui/disconnects");
}

TEST(ControlNotices, ControlTrigger) {
  struct Case {
    std::vector<std::string> results;
    std::string msg;  // empty: the plain event
  };
  // The notice is not simply that of the last result: skipped_unsupported wins over a later
  // failed, while skipped_below_floor gives way to failed. Retired and already-current skips
  // beside an enqueued one raise no notice.
  for (const auto& c : std::vector<Case>{
           {{"enqueued"}, ""},
           {{"enqueued", "skipped_retired", "skipped_already_current"}, ""},
           {{"skipped_offline"}, "设备已离线,命令未下发。设备上线后请重试。"},
           {{"enqueued", "skipped_unsupported", "failed"}, "该设备的 agent 版本过低,不支持这个操作。请先升级该设备。"},
           {{"skipped_below_floor", "failed"}, "命令入队失败,请重试。"},
       }) {
    std::vector<coordsvc::Outcome> outcomes;
    for (const auto& r : c.results) outcomes.push_back({"d", r});
    httpd::Response w;
    writeControlTrigger(w, "routesChanged", outcomes);
    const std::string h = w.Header().Get("HX-Trigger");
    // Without a notice the header is the bare event name, which is not valid JSON, so it is
    // compared as text before the parse below.
    if (c.msg.empty()) {
      EXPECT_EQ(h, "routesChanged");
      continue;
    }
    auto j = nlohmann::json::parse(h);
    // With a notice the header becomes an object, and the original event has to remain as a key or
    // its listeners would no longer fire.
    EXPECT_EQ(j["routesChanged"], true);
    EXPECT_EQ(j["v2Notice"]["msg"], c.msg);
    EXPECT_EQ(j["v2Notice"]["kind"], "warn");
    for (unsigned char ch : h) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F);  // a header stays printable ASCII
  }
}

TEST(ControlNotices, UpgradeTrigger) {
  struct Case {
    std::string result, msg, kind;
  };
  // Enqueued is the one result of kind ok. An empty result gets a general text, and
  // skipped_below_floor, which has no sentence of its own, is shown as its code in brackets.
  for (const auto& c : std::vector<Case>{
           {"enqueued", "客厅 已加入升级队列", "ok"},
           {"", "客厅 的升级未下发。", "warn"},
           {"skipped_busy", "已有升级任务在进行中(一次只跑一个),客厅 未加入升级队列。请等它结束后重试。", "warn"},
           {"skipped_paused", "升级已全局暂停,客厅 的升级未下发。请先到「设备操作」页解锁。", "warn"},
           {"skipped_already_current", "客厅 已是最新版本,无需升级。", "warn"},
           {"skipped_below_floor", "客厅 的升级未下发(skipped_below_floor)。", "warn"},
       }) {
    httpd::Response w;
    writeUpgradeTrigger(w, "客厅", c.result);
    auto j = nlohmann::json::parse(w.Header().Get("HX-Trigger"));
    EXPECT_EQ(j.size(), 1u);
    EXPECT_EQ(j["v2Notice"]["msg"], c.msg) << c.result;
    EXPECT_EQ(j["v2Notice"]["kind"], c.kind);
  }
}

}  // namespace
}  // namespace webui
