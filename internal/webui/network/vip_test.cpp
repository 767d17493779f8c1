// Virtual IPs through the console's route table: the IP dialog's endpoint
// (its inline refusals, the audit line, the moved address), the reclaim
// page (revoked devices by age, the pool, the next addresses) with its five
// writes and their refusals, the endpoint history page, and hostile fields
// on both pages.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/url.h"
#include "internal/iputil/allocator.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/frame/page_testutil_test.h"
#include "internal/webui/network/vip.h"

namespace webui {
namespace {

using html::testing::Token;
using html::testing::Tokenize;
using testing::Answer;
using testing::contains;
using testing::LogCapture;
using testing::tagsWhere;
using testing::textWhere;

constexpr std::string_view kOverlay = "10.168.0.0/16";
// The handler's text plus the newline that ends the plain-text refusals, so the whole body can be
// compared.
constexpr std::string_view kNotInPool = "该 IP 已不在待回收列表中 —— 可能已被回收并重新分配给新设备。请刷新页面。\n";

// The buttons inside the element whose start tag has attr = value.
std::vector<Token> buttonsWhere(const std::vector<Token>& toks, std::string_view attr, std::string_view value) {
  // Keeps document order, which lets the tests address a device's two buttons by index: reclaim
  // first, restore second.
  std::vector<Token> out;
  for (Token& t : tagsWhere(toks, attr, value)) {
    if (t.name == "button") out.push_back(std::move(t));
  }
  return out;
}

const std::string& attrOf(const Token& t, std::string_view name) {
  // Static, because the function returns a reference that must outlive the call. The marker text
  // sets a missing attribute apart from an empty one and reads well in a failure message.
  static const std::string none = "<none>";
  return t.Attr(name) ? *t.Attr(name) : none;
}

// Times are set relative to the current clock, so the ages on the page come out the same whenever
// the test runs.
std::string ago(base::Duration d) { return base::Time::Now().Add(-d).FormatRFC3339(); }

TEST(VIPFormat, DurationsKindsAndWholeDays) {
  // The pairs sit on both sides of each unit's boundary: 59 and 60, 3599 and 3600, 86399 and
  // 86400. The remainder is dropped, so 3599 seconds are 59 minutes and not an hour.
  for (const auto& [s, want] : std::vector<std::pair<std::int64_t, std::string>>{
           {0, "0秒"}, {59, "59秒"}, {60, "1分"}, {3599, "59分"}, {3600, "1小时"}, {7200, "2小时"},
           {86399, "23小时"}, {86400, "1天"}, {10 * 86400 + 5, "10天"}}) {
    EXPECT_EQ(fmtDuration(s), want) << s;
  }
  // The operator field is judged before the country: the row from 美国 expects a data centre, not
  // 境外. Within 中国 the province decides next, which is why the 香港 and 台湾 rows expect 境外.
  for (const auto& [geo, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "未知"},
           {"中国·浙江·杭州·阿里云", "数据中心"},  // contains 云
           {"中国·广东·深圳·阿里", "数据中心"},    // exactly 阿里
           {"中国·北京·北京·腾讯", "数据中心"},
           {"美国·弗吉尼亚·Amazon.com, Inc.", "数据中心"},
           {"中国·上海·上海·Oracle Cloud", "数据中心"},
           {"中国·北京·北京·某某IDC", "数据中心"},
           {"中国·香港·香港·电讯盈科", "境外"},
           {"中国·台湾·台北·中华电信", "境外"},
           {"日本·东京·东京·NTT", "境外"},
           {"中国·江苏·南京·电信", "国内家宽"},
           {"中国", "国内家宽"},
           {"阿里", "数据中心"},        // one field is its own last field
           {"中国·浙江·阿里巴巴", "国内家宽"},  // not exactly 阿里 and no cloud word
       }) {
    EXPECT_EQ(endpointKind(geo), want) << geo;
  }
  using std::chrono::hours;
  // The values around a day and around the 30-day retention: 719 hours are still 29 days, 720 are
  // 30.
  EXPECT_EQ(wholeDays(hours(23)), 0);
  EXPECT_EQ(wholeDays(hours(24)), 1);
  EXPECT_EQ(wholeDays(hours(29 * 24 + 23)), 29);
  EXPECT_EQ(wholeDays(hours(30 * 24)), 30);
}

// acct_a's dev_a1 (10.168.0.5) and dev_a2 (10.168.0.6), acct_b's dev_b1
// (10.168.0.7); the console's allocator over the overlay 10.168.0.0/16
// built from these rows, unless a test starts the console itself.
class VIPPages : public testing::ConsoleFixture {
 protected:
  // The base fixture goes first, since it sets up the store that the devices are written to. No
  // console is started here, so a test can still add rows that the allocator has to see.
  void SetUp() override {
    ConsoleFixture::SetUp();
    create(device("dev_a1", "10.168.0.5"));
    create(device("dev_a2", "10.168.0.6"));
    create(device("dev_b1", "10.168.0.7", "acct_b"));
  }
  // Call it after the rows are in place, because the allocator takes its view of used addresses
  // from the store at this moment. A second call in the same test starts a console again with
  // other dependencies.
  void startWith(bool allocator = true, std::string v6prefix = {}) {
    Deps d = consoleDeps();
    if (allocator) {
      auto a = iputil::NewAllocator(ctx_, *s_, kOverlay);
      // A failed ASSERT returns from this helper alone, not from the test that called it.
      ASSERT_TRUE(a) << a.error().Text();
      alloc_ = *a;
      d.VIP = alloc_;
      d.OverlayCIDR = std::string(kOverlay);
    }
    d.IPv6Prefix = std::move(v6prefix);
    start(std::move(d));
  }
  // Writes the column directly, past the device service, so that a device can be given a
  // revocation time in the past.
  void revoke(const std::string& id, base::Duration age) {
    store::testing::Script(*s_, "UPDATE devices SET revoked_at = '" + ago(age) + "' WHERE id = '" + id + "'");
  }
  void orphan(const std::string& vip, const std::string& v6, const std::string& host, const std::string& source,
              const std::string& freed) {
    // Empty text becomes SQL NULL, as for an address or host name that was not recorded. Quotes
    // are not doubled here, so the helper takes plain values; the hostile row below is inserted
    // with its own quoting.
    auto q = [](const std::string& v) { return v.empty() ? std::string("NULL") : "'" + v + "'"; };
    store::testing::Script(*s_, "INSERT INTO reclaimable_vips (virtual_ip, virtual_ipv6, hostname, source, freed_at) "
                                "VALUES ('" + vip + "', " + q(v6) + ", " + q(host) + ", '" + source + "', '" + freed +
                                "')");
  }
  Answer changeVIP(const std::string& who, const std::string& id, std::string_view vip) {
    return call(who, "POST", "/ui/admin/devices/" + id + "/vip", "vip=" + base::QueryEscape(vip));
  }
  // Checks the status with EXPECT, because ASSERT cannot be used in a function that returns a
  // value.
  std::vector<Token> page(const std::string& who = "acct_owner") {
    auto a = call(who, "GET", "/ui/admin/vip-reclaim");
    EXPECT_EQ(a.status, 200) << a.body;
    return Tokenize(a.body);
  }

  // The allocator instance the console uses as well, so a test can look at the free addresses
  // after a request. It is set by startWith when an allocator is asked for.
  std::shared_ptr<iputil::Allocator> alloc_;
};

TEST_F(VIPPages, ChangeVIPRefusesInlineAndMovesWithItsAuditLine) {
  startWith();
  // One refused move: the device, the address asked for and the exact paragraph the dialog gets.
  struct Case {
    std::string id, vip, body;
  };
  // The cases cover the unchanged address, three invalid ones, an address held by dev_b1 and an
  // unknown device. The quoted input in the fourth case also shows that the message is escaped.
  for (const auto& c : std::vector<Case>{
           {"dev_a1", "10.168.0.5", "<p class=\"err\">新 IP 与当前相同</p>"},
           {"dev_a1", "192.168.0.9", "<p class=\"err\">IP 非法:iputil: 192.168.0.9 not in overlay range 10.168.0.0/16</p>"},
           {"dev_a1", "10.168.0.0", "<p class=\"err\">IP 非法:iputil: 10.168.0.0 is the network address</p>"},
           {"dev_a1", " 10.168.0.9", "<p class=\"err\">IP 非法:iputil: &#34; 10.168.0.9&#34; is not an IPv4 address</p>"},
           {"dev_a1", "10.168.0.7", "<p class=\"err\">该 IP 已被占用</p>"},
           {"dev_none", "10.168.0.9", "<p class=\"err\">设备不存在</p>"},
       }) {
    auto a = changeVIP("acct_owner", c.id, c.vip);
    EXPECT_EQ(a.status, 200) << c.vip;
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.body, c.body) << c.vip;
    // Without the event the page does not take a refusal for a completed move.
    EXPECT_EQ(a.headers.Get("HX-Trigger"), "");
  }
  // The refusals above left the stored address alone.
  EXPECT_EQ(column("dev_a1", "virtual_ip"), "10.168.0.5");

  LogCapture logs;
  auto a = changeVIP("acct_owner", "dev_a1", "10.168.0.9");
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(a.headers.Get("HX-Trigger"), "vipChanged");
  EXPECT_EQ(logs.count("admin: owner@example.test change-vip dev_a1:10.168.0.5->10.168.0.9 ok"), 1);
  EXPECT_EQ(column("dev_a1", "virtual_ip"), "10.168.0.9");
  // The old address went back to the allocator, the new one is taken.
  EXPECT_EQ(alloc_->PeekFree(5), (std::vector<std::string>{"10.168.0.1", "10.168.0.2", "10.168.0.3", "10.168.0.4",
                                                          "10.168.0.5"}));
  // A refusal is audited with its failure.
  EXPECT_EQ(changeVIP("acct_owner", "dev_a1", "10.168.0.7").status, 200);
  EXPECT_EQ(logs.count("admin: owner@example.test change-vip dev_a1:10.168.0.9->10.168.0.7 err="), 1);
  // A move the store cannot write is a failure, not a refusal: a failing
  // status with the dialog's text, and a log line that says why.
  store::testing::Script(*s_, "CREATE TRIGGER refuse_moves BEFORE UPDATE OF virtual_ip ON devices "
                              "BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  // The address is valid and free, so the trigger on the update is what makes this move fail.
  auto failed = changeVIP("acct_owner", "dev_a1", "10.168.0.2");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.body, "更新失败,请重试\n");
  EXPECT_EQ(logs.count("webui: change vip dev_a1: "), 1);
  // The failed write left the device on the address it had.
  EXPECT_EQ(column("dev_a1", "virtual_ip"), "10.168.0.9");
}

TEST_F(VIPPages, ChangeVIPOfRevokedAndOtherAccountsDevicesAndWithoutAllocator) {
  startWith();
  // Revoked after the start: the device keeps its address, so the allocator built earlier still
  // has the right picture.
  revoke("dev_b1", std::chrono::hours(1));
  // A member holding vip.reclaim@global moves a revoked device of another account.
  grant("acct_a", {"vip.reclaim@global"});
  auto a = changeVIP("acct_a", "dev_b1", "10.168.0.20");
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(column("dev_b1", "virtual_ip"), "10.168.0.20");
  // Without the gate's capability the route refuses before the handler.
  EXPECT_EQ(changeVIP("acct_b", "dev_b1", "10.168.0.21").status, 403);

  // Starts the console again without an allocator. The handler then refuses before it looks at the
  // device or the address.
  startWith(false);
  EXPECT_EQ(changeVIP("acct_owner", "dev_a1", "10.168.0.9").body, "<p class=\"err\">改 IP 功能不可用</p>");
}

TEST_F(VIPPages, ReclaimPageListsRevokedByAgeThePoolAndTheQueue) {
  // The two ages lie on either side of the 30-day retention, so the page must show one device as
  // still held and the other as reclaimable.
  revoke("dev_a1", std::chrono::hours(29 * 24 + 23));
  revoke("dev_b1", std::chrono::hours(31 * 24));
  store::testing::Script(*s_, "UPDATE devices SET note = '客厅' WHERE id = 'dev_b1'");
  // 50 hours are two whole days, the age expected in this row further down.
  orphan("10.168.0.30", "", "old-host", "device-removed", ago(std::chrono::hours(50)));
  // A time that cannot be parsed stands for an unset one. The row also has a stored IPv6 address,
  // which must be shown as it is.
  orphan("10.168.0.31", "fd00:1::1f", "", "legacy-orphan", "not a time");
  startWith();
  auto toks = page();
  EXPECT_TRUE(contains(textWhere(toks, "id", "vr-body"), "已删除设备保留 30 天后可回收;回收 = 彻底删除并释放 VIP。"));

  // The text of the device's whole row, so the checks do not depend on the order of its columns.
  const std::string young = textWhere(toks, "data-device-id", "dev_a1");
  EXPECT_TRUE(contains(young, "host-dev_a1")) << young;
  EXPECT_TRUE(contains(young, "a@example.com")) << young;
  EXPECT_TRUE(contains(young, "29 天")) << young;
  EXPECT_TRUE(contains(young, "保留中")) << young;
  EXPECT_TRUE(contains(young, "提前回收")) << young;
  auto youngButtons = buttonsWhere(toks, "data-device-id", "dev_a1");
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(youngButtons.size(), 2u);
  const Token& early = youngButtons[0];
  EXPECT_EQ(attrOf(early, "hx-post"), "/ui/admin/vip-reclaim/dev_a1");
  // Compared as parsed JSON, so spacing in the attribute does not matter. This value is what makes
  // the handler skip the retention.
  EXPECT_EQ(nlohmann::json::parse(attrOf(early, "hx-vals")), nlohmann::json({{"early", "true"}}));
  EXPECT_EQ(attrOf(early, "hx-confirm"), "未满保留期,确认提前彻底回收 host-dev_a1 的 10.168.0.5?不可恢复。");
  EXPECT_EQ(attrOf(early, "data-cf-title"), "提前回收(未满保留期)");
  EXPECT_NE(early.Attr("data-cf-danger"), nullptr);
  EXPECT_EQ(attrOf(early, "data-toast"), "已提前回收并释放 VIP");
  // Every button takes the region out of the answer and puts it in place.
  const Token* region = nullptr;
  // Keeps a pointer into the token list, which stays unchanged while the pointer is in use.
  for (const auto& t : toks) {
    if (t.kind == Token::StartTag && attrOf(t, "id") == "vr-body") region = &t;
  }
  ASSERT_NE(region, nullptr);
  for (const char* a : {"hx-target", "hx-select"}) EXPECT_EQ(attrOf(*region, a), "#vr-body");
  // The answer is a full page; the region picked from it replaces the old region as a whole,
  // including the element that carries these attributes.
  EXPECT_EQ(attrOf(*region, "hx-swap"), "outerHTML");
  const Token& restore = youngButtons[1];
  EXPECT_EQ(attrOf(restore, "hx-post"), "/ui/admin/vip-reclaim/dev_a1/restore");
  EXPECT_EQ(attrOf(restore, "hx-confirm"), "恢复 host-dev_a1?它将以原 VIP 回到 mesh。");
  EXPECT_EQ(attrOf(restore, "data-toast"), "已恢复,设备以原 VIP 回到 mesh");

  // Past the retention, with a note: the note names it, the host name nowhere.
  const std::string old = textWhere(toks, "data-device-id", "dev_b1");
  EXPECT_TRUE(contains(old, "31 天")) << old;
  EXPECT_TRUE(contains(old, "可回收")) << old;
  EXPECT_TRUE(contains(old, "确认回收")) << old;
  EXPECT_FALSE(contains(old, "host-dev_b1")) << old;
  auto oldButtons = buttonsWhere(toks, "data-device-id", "dev_b1");
  ASSERT_EQ(oldButtons.size(), 2u);
  // No values are sent past the retention: the handler then reads early as false and the service
  // accepts the device by its age.
  EXPECT_EQ(oldButtons[0].Attr("hx-vals"), nullptr);
  EXPECT_EQ(attrOf(oldButtons[0], "hx-post"), "/ui/admin/vip-reclaim/dev_b1");
  EXPECT_EQ(attrOf(oldButtons[0], "hx-confirm"), "确认回收 客厅 的 10.168.0.7?彻底删除、不可恢复。");
  EXPECT_EQ(attrOf(oldButtons[0], "data-cf-title"), "彻底回收设备");
  EXPECT_EQ(attrOf(oldButtons[0], "data-toast"), "已彻底删除并释放 VIP");
  EXPECT_EQ(attrOf(oldButtons[1], "hx-confirm"), "恢复 客厅?它将以原 VIP 回到 mesh。");
  // The visible text was checked above; the attributes are searched too, because the confirmation
  // texts also name the device.
  for (const Token& t : tagsWhere(toks, "data-device-id", "dev_b1")) {
    for (const auto& [k, v] : t.attrs) EXPECT_FALSE(contains(v, "host-dev_b1")) << k;
  }

  // The pool: no IPv6 prefix, so only the stored IPv6 shows; an unset time is a dash.
  const std::string o1 = textWhere(toks, "data-vip", "10.168.0.30");
  EXPECT_TRUE(contains(o1, "—")) << o1;
  EXPECT_TRUE(contains(o1, "device-removed")) << o1;
  EXPECT_TRUE(contains(o1, "old-host")) << o1;
  EXPECT_TRUE(contains(o1, " · 2 天")) << o1;
  const std::string o2 = textWhere(toks, "data-vip", "10.168.0.31");
  EXPECT_TRUE(contains(o2, "fd00:1::1f")) << o2;
  EXPECT_TRUE(contains(o2, "legacy-orphan")) << o2;
  const std::string orphans = textWhere(toks, "id", "vr-orphans");
  // The bulk button carries the number of pool rows, two here.
  EXPECT_TRUE(contains(orphans, "批量确认回收(2)")) << orphans;
  // An orphan has a single button: with no device behind it there is nothing to restore.
  auto orphanButtons = buttonsWhere(toks, "data-vip", "10.168.0.30");
  ASSERT_EQ(orphanButtons.size(), 1u);
  const Token& one = orphanButtons[0];
  EXPECT_EQ(attrOf(one, "hx-post"), "/ui/admin/vip-reclaim/orphan");
  // The address travels in the form value and not in the path, which is the same for the whole
  // pool.
  EXPECT_EQ(nlohmann::json::parse(attrOf(one, "hx-vals")), nlohmann::json({{"vip", "10.168.0.30"}}));
  EXPECT_EQ(attrOf(one, "data-toast"), "10.168.0.30 已进入可用池");

  // The queue: ten addresses, numbered from #1, the lowest free first.
  const std::string next = textWhere(toks, "id", "vr-next");
  EXPECT_TRUE(contains(next, "#1 10.168.0.1")) << next;
  EXPECT_TRUE(contains(next, "#4 10.168.0.4")) << next;
  EXPECT_TRUE(contains(next, "#5 10.168.0.8")) << next;  // 5, 6 and 7 are held
  EXPECT_TRUE(contains(next, "#10 10.168.0.13")) << next;
  EXPECT_FALSE(contains(next, "#11")) << next;

  // With an IPv6 prefix a pool row without a stored address gets a derived one.
  startWith(true, "fd7a:115c:a1e0:ab12::/64");
  // The derived address ends in the IPv4 address's last byte: 30 is 1e in hexadecimal.
  EXPECT_TRUE(contains(textWhere(page(), "data-vip", "10.168.0.30"), "fd7a:115c:a1e0:ab12::1e"));
}

TEST_F(VIPPages, EmptyListsAndAFailedPoolRead) {
  // With no allocator the preview stays empty and shows its own text, while the rest of the page
  // works as usual.
  startWith(false);
  auto toks = page();
  EXPECT_TRUE(contains(textWhere(toks, "id", "vr-revoked"), "没有已删除的设备。"));
  EXPECT_TRUE(contains(textWhere(toks, "id", "vr-orphans"), "没有孤儿 IP。"));
  EXPECT_FALSE(contains(textWhere(toks, "id", "vr-orphans"), "批量确认回收"));
  EXPECT_TRUE(contains(textWhere(toks, "id", "vr-next"), "暂无可派发 IP(地址池已满或分配器未就绪)。"));
  // The row is there before the table is renamed, so an empty list afterwards comes from the
  // failed read and not from an empty pool. page() also checks that the answer is still a 200.
  orphan("10.168.0.30", "", "", "device-removed", ago(std::chrono::hours(1)));
  store::testing::Script(*s_, "ALTER TABLE reclaimable_vips RENAME TO reclaimable_vips_gone");
  EXPECT_TRUE(contains(textWhere(page(), "id", "vr-orphans"), "没有孤儿 IP。"));
}

TEST_F(VIPPages, ReclaimAndRestoreRefusalsAndSuccess) {
  // dev_a1 is an hour short of the retention and dev_b1 a day past it, while dev_a2 stays live;
  // the refusals below rest on these three states.
  revoke("dev_a1", std::chrono::hours(29 * 24 + 23));
  revoke("dev_b1", std::chrono::hours(31 * 24));
  startWith();
  LogCapture logs;
  // One refused request with its status and exact text.
  struct Case {
    std::string who, path, body;
    int status;
    std::string text;
  };
  // "early=yes" gets the same answer as no value at all. An unknown device is refused before the
  // service is called, with the same text for reclaim and restore.
  for (const auto& c : std::vector<Case>{
           {"acct_owner", "/ui/admin/vip-reclaim/dev_a1", "", 400, "device not yet past retention; use early reclaim\n"},
           {"acct_owner", "/ui/admin/vip-reclaim/dev_a1", "early=yes", 400,
            "device not yet past retention; use early reclaim\n"},
           {"acct_owner", "/ui/admin/vip-reclaim/dev_a2", "", 400, "device is not deleted\n"},
           {"acct_owner", "/ui/admin/vip-reclaim/dev_none", "", 404, "device not found\n"},
           {"acct_owner", "/ui/admin/vip-reclaim/dev_none/restore", "", 404, "device not found\n"},
       }) {
    auto a = call(c.who, "POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(a.body, c.text) << c.path;
  }
  // Both tries on dev_a1 reached the service, so both are audited, as is the one on the live
  // dev_a2.
  EXPECT_EQ(logs.count("admin: owner@example.test reclaim dev_a1 err="), 2);
  EXPECT_EQ(logs.count("admin: owner@example.test reclaim dev_a2 err="), 1);

  // A holder of vip.reclaim@global alone: the page, but no device action.
  grant("acct_b", {"vip.reclaim@global"});
  // The page itself opens under this grant; the handlers of the device actions ask for
  // device.delete as well.
  EXPECT_EQ(call("acct_b", "GET", "/ui/admin/vip-reclaim").status, 200);
  // The list includes the caller's own dev_b1, so the refusal comes from the missing grant and not
  // from the account. It reads exactly like the answer for a device that does not exist.
  for (const std::string p : {"/ui/admin/vip-reclaim/dev_b1", "/ui/admin/vip-reclaim/dev_b1/restore",
                              "/ui/admin/vip-reclaim/dev_a1"}) {
    auto a = call("acct_b", "POST", p, "early=true");
    EXPECT_EQ(a.status, 404) << p;
    EXPECT_EQ(a.body, "device not found\n") << p;
  }
  // device.delete@self reaches its own devices only.
  grant("acct_b", {"device.delete@self"});
  // The caller now holds a grant on its own account, but dev_a1 belongs to acct_a.
  EXPECT_EQ(call("acct_b", "POST", "/ui/admin/vip-reclaim/dev_a1", "early=true").status, 404);
  // No early value is needed, since the device was revoked 31 days ago.
  auto own = call("acct_b", "POST", "/ui/admin/vip-reclaim/dev_b1");
  EXPECT_EQ(own.status, 200) << own.body;
  // A reclaim deletes the device row itself, not just its address.
  EXPECT_EQ(column("dev_b1", "id"), "<no row>");
  EXPECT_EQ(logs.count("admin: b@example.com reclaim dev_b1 ok"), 1);
  EXPECT_TRUE(tagsWhere(Tokenize(own.body), "data-device-id", "dev_b1").empty());
  // Its address is free at once: the queue starts with it.
  EXPECT_EQ(alloc_->PeekFree(5)[4], "10.168.0.7");

  // Early reclaim of the young one; restoring a live device leaves it as it was.
  auto early = call("acct_owner", "POST", "/ui/admin/vip-reclaim/dev_a1", "early=true");
  EXPECT_EQ(early.status, 200) << early.body;
  EXPECT_EQ(column("dev_a1", "id"), "<no row>");
  // dev_a2 was not revoked in this test. The restore counts as a success and is audited as one,
  // and the columns below show that nothing changed.
  auto live = call("acct_owner", "POST", "/ui/admin/vip-reclaim/dev_a2/restore");
  EXPECT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(logs.count("admin: owner@example.test restore dev_a2 ok"), 1);
  EXPECT_EQ(column("dev_a2", "revoked_at"), "<NULL>");
  EXPECT_EQ(column("dev_a2", "virtual_ip"), "10.168.0.6");
}

TEST_F(VIPPages, RestoreBringsARevokedDeviceBackWithItsAddress) {
  // Revoked two hours ago, with its address also placed in the pool: the restore has to clear the
  // revocation and take the address back out of the pool.
  revoke("dev_a1", std::chrono::hours(2));
  orphan("10.168.0.5", "", "host-dev_a1", "device-removed", ago(std::chrono::hours(1)));
  startWith();
  auto a = call("acct_owner", "POST", "/ui/admin/vip-reclaim/dev_a1/restore");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(column("dev_a1", "revoked_at"), "<NULL>");
  // The device returns on its old address, not on the next free one.
  EXPECT_EQ(column("dev_a1", "virtual_ip"), "10.168.0.5");
  auto toks = Tokenize(a.body);
  // The answer is the page after the restore, so the device has already left the list of revoked
  // ones.
  EXPECT_TRUE(tagsWhere(toks, "data-device-id", "dev_a1").empty());
  EXPECT_TRUE(textWhere(toks, "data-vip", "10.168.0.5").empty());  // it left the pool
}

TEST_F(VIPPages, OrphanReclaimOnceThenNotInPoolAndInBulk) {
  // Inserted before the start, so the allocator is built with these three addresses taken.
  orphan("10.168.0.30", "", "", "device-removed", ago(std::chrono::hours(1)));
  orphan("10.168.0.31", "", "", "legacy-orphan", ago(std::chrono::hours(2)));
  orphan("10.168.0.32", "", "", "legacy-orphan", ago(std::chrono::hours(3)));
  startWith();
  // The allocator counts pool rows as taken until they are reclaimed.
  auto free40 = [&](std::string_view ip) {
    auto v = alloc_->PeekFree(40);
    return std::find(v.begin(), v.end(), ip) != v.end();
  };
  // The baseline for the check after the reclaim, where the same address must be free.
  EXPECT_FALSE(free40("10.168.0.30"));
  // The holder of vip.reclaim@global alone reclaims orphans.
  grant("acct_b", {"vip.reclaim@global"});
  LogCapture logs;
  // An empty form stops at the handler's own check, before the service or the audit log is
  // involved.
  EXPECT_EQ(call("acct_b", "POST", "/ui/admin/vip-reclaim/orphan", "").body, "missing vip\n");
  // The caller holds no device.delete grant; none is asked for, because a pool address has no
  // device whose account could be checked.
  auto first = call("acct_b", "POST", "/ui/admin/vip-reclaim/orphan", "vip=10.168.0.30");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(textWhere(Tokenize(first.body), "data-vip", "10.168.0.30").empty());
  EXPECT_EQ(logs.count("admin: b@example.com reclaim-orphan 10.168.0.30 ok"), 1);
  // The same request again: the row has left the pool, so the service reports nothing reclaimed
  // and the handler answers 409.
  auto again = call("acct_b", "POST", "/ui/admin/vip-reclaim/orphan", "vip=10.168.0.30");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, kNotInPool);
  EXPECT_EQ(logs.count("admin: b@example.com reclaim-orphan 10.168.0.30 err=not in pool"), 1);
  // Reclaiming one address freed that one alone; its neighbour in the pool is still taken.
  EXPECT_TRUE(free40("10.168.0.30"));
  EXPECT_FALSE(free40("10.168.0.31"));

  // Two rows are left at this point, and the lines below expect one audit entry for each.
  auto bulk = call("acct_owner", "POST", "/ui/admin/vip-reclaim/bulk");
  EXPECT_EQ(bulk.status, 200) << bulk.body;
  EXPECT_TRUE(contains(textWhere(Tokenize(bulk.body), "id", "vr-orphans"), "没有孤儿 IP。"));
  EXPECT_EQ(logs.count("admin: owner@example.test reclaim-orphan 10.168.0.31 ok"), 1);
  EXPECT_EQ(logs.count("admin: owner@example.test reclaim-orphan 10.168.0.32 ok"), 1);
  // The "*" line belongs to a failed bulk run, so a clean one must not write it.
  EXPECT_EQ(logs.count("reclaim-orphan * "), 0);
  // Read from the table directly, since the page would show an empty list after a failed read too.
  EXPECT_EQ(store::testing::Sql(*s_, "SELECT COUNT(*) FROM reclaimable_vips")[0].Text(0), "0");
}

TEST_F(VIPPages, AnAccountsHeldAddressesAreReclaimedAtOnce) {
  // Two devices for acct_a and one for acct_b, revoked a few hours ago and so far short of the
  // retention. The account's button must reclaim them without waiting for it.
  revoke("dev_a1", std::chrono::hours(1));
  revoke("dev_a2", std::chrono::hours(2));
  revoke("dev_b1", std::chrono::hours(3));
  startWith();
  LogCapture logs;
  auto toks = page();
  auto accountButton = buttonsWhere(toks, "data-account-id", "acct_a");
  // One button per account, however many devices it holds; the number appears in the confirmation
  // text below.
  ASSERT_EQ(accountButton.size(), 1u);
  EXPECT_EQ(attrOf(accountButton[0], "hx-post"), "/ui/admin/vip-reclaim/account");
  EXPECT_EQ(nlohmann::json::parse(attrOf(accountButton[0], "hx-vals")), nlohmann::json({{"account", "acct_a"}}));
  EXPECT_EQ(attrOf(accountButton[0], "hx-confirm"),
            "确认彻底回收账号 a@example.com 的全部 2 台已删除设备并释放其 VIP?不可恢复。");
  EXPECT_NE(accountButton[0].Attr("data-cf-danger"), nullptr);

  struct Case {
    std::string who, body;
    int status;
    std::string text;
  };
  // The second grant reaches acct_b's own devices, so the refusal below turns on the account named
  // in the form.
  grant("acct_b", {"vip.reclaim@global", "device.delete@self"});
  for (const auto& c : std::vector<Case>{
           {"acct_owner", "", 400, "missing account\n"},
           {"acct_b", "account=acct_a", 404, "device not found\n"},  // not its own account
       }) {
    auto a = call(c.who, "POST", "/ui/admin/vip-reclaim/account", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.text);
  }
  // The refused requests left the devices in place.
  EXPECT_EQ(column("dev_a1", "id"), "dev_a1");

  // The answer is a 200 although both devices are only hours past their revocation, because the
  // handler reclaims with early set.
  auto done = call("acct_owner", "POST", "/ui/admin/vip-reclaim/account", "account=acct_a");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(column("dev_a1", "id"), "<no row>");
  EXPECT_EQ(column("dev_a2", "id"), "<no row>");
  EXPECT_EQ(column("dev_b1", "id"), "dev_b1");  // another account's stays
  // Each device has its own audit line, as if it had been reclaimed on its own.
  EXPECT_EQ(logs.count("admin: owner@example.test reclaim dev_a1 ok"), 1);
  EXPECT_EQ(logs.count("admin: owner@example.test reclaim dev_a2 ok"), 1);
  EXPECT_TRUE(buttonsWhere(Tokenize(done.body), "data-account-id", "acct_a").empty());
  // Both addresses are free at once.
  const auto next = alloc_->PeekFree(2);
  EXPECT_EQ(next, (std::vector<std::string>{"10.168.0.1", "10.168.0.2"}));
  // Addresses 1 to 4 were free before, so index 4 is the first one that the reclaim released.
  EXPECT_EQ(alloc_->PeekFree(6)[4], "10.168.0.5");
}

TEST_F(VIPPages, HostileFieldsStayDataOnTheReclaimPage) {
  // Closes an attribute in either kind of quotes, opens elements, breaks out of a JSON string and
  // ends with the line separator U+2028.
  const std::string evil = "\"'><script>alert(1)</script><img src=x onerror=alert(2)>{\"a\":\"}]\u2028";
  // Doubles the single quotes and wraps the value for SQL, so a'b becomes 'a''b'. The step of two
  // skips the pair just made; a smaller one would find the inserted quote again and loop without
  // end.
  auto sqlq = [](std::string v) {
    for (std::size_t i = 0; (i = v.find('\'', i)) != std::string::npos; i += 2) v.insert(i, "'");
    return "'" + v + "'";
  };
  // One device short of the retention and one past it, so both forms of the reclaim button are
  // built from hostile fields.
  revoke("dev_a1", std::chrono::hours(1));
  revoke("dev_a2", std::chrono::hours(40 * 24));
  // The device ID goes into the buttons' paths, so it gets a "/../" as well. The second device
  // gets a note, which the page shows in place of the host name.
  store::testing::Script(*s_, "UPDATE devices SET hostname = " + sqlq(evil) + ", id = " + sqlq("d\"'<x>/../" + evil) +
                                  " WHERE id = 'dev_a1';"
                                  "UPDATE devices SET note = " + sqlq("javascript:alert(3)" + evil) +
                                  " WHERE id = 'dev_a2';"
                                  "UPDATE accounts SET email = " + sqlq(evil + "@x") + " WHERE id = 'acct_a'");
  // An ordinary row next to the hostile one, which also has a time that cannot be parsed.
  orphan("10.168.0.40", "", "", "device-removed", ago(std::chrono::hours(1)));
  store::testing::Script(*s_, "INSERT INTO reclaimable_vips (virtual_ip, virtual_ipv6, hostname, source, freed_at) "
                              "VALUES (" + sqlq(evil) + ", " + sqlq(evil) + ", " + sqlq(evil) + ", " + sqlq(evil) +
                              ", 'x')");
  startWith();
  auto toks = page();
  int buttons = 0;
  for (const auto& t : toks) {
    if (t.kind != Token::StartTag) continue;
    // The page has no images of its own, and the element x can come from nowhere but the device
    // ID, so either tag would mean that a field was read as markup.
    EXPECT_NE(t.name, "img");
    EXPECT_NE(t.name, "x");
    EXPECT_EQ(t.Attr("onerror"), nullptr);
    // The page's own scripts are loaded by src, so a script tag without one must have come from a
    // field.
    if (t.name == "script") {
      EXPECT_NE(t.Attr("src"), nullptr) << "inline script";
    }
    if (t.Attr("hx-post")) {
      ++buttons;
      // The ID must stay one escaped segment under the page's own path; a raw "/../" could lead
      // the request to another route.
      EXPECT_EQ(t.Attr("hx-post")->rfind("/ui/admin/vip-reclaim/", 0), 0u) << *t.Attr("hx-post");
      EXPECT_FALSE(contains(*t.Attr("hx-post"), "/../")) << *t.Attr("hx-post");
    }
    if (t.Attr("hx-vals")) {
      // Parsed without exceptions, so broken JSON shows up as a failed check and the loop goes on.
      auto j = nlohmann::json::parse(*t.Attr("hx-vals"), nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << *t.Attr("hx-vals");
    }
  }
  // Two devices with two buttons each, their account's button, two
  // orphans and the bulk button.
  EXPECT_EQ(buttons, 8);
  bool sawEvilOrphan = false;
  for (const auto& t : toks) {
    // Finds the hostile orphan's button by a fragment that survives the encoding, then checks that
    // the parsed value equals the original text exactly.
    if (t.kind == Token::StartTag && t.Attr("hx-vals") && contains(*t.Attr("hx-vals"), "alert(1)")) {
      EXPECT_EQ(nlohmann::json::parse(*t.Attr("hx-vals"))["vip"], evil);
      sawEvilOrphan = true;
    }
  }
  // Without this the check inside the loop could pass by not running at all.
  EXPECT_TRUE(sawEvilOrphan);
}

// acct_a's dev_a1 with three addresses (the open one started 90 s ago
// with 30 closed seconds); dev_b1 of acct_b with one.
class EndpointPage : public VIPPages {
 protected:
  // Starts the console as its last step, so the tests of this fixture begin with a running one.
  void SetUp() override {
    VIPPages::SetUp();
    const std::string now = base::Time::Now().FormatRFC3339Nano();
    // An empty open time is stored as NULL and marks an address that is no longer in use. Values
    // go into the statement unescaped, so they must hold no single quote.
    auto row = [&](const std::string& dev, const std::string& ip, const std::string& first, const std::string& last,
                   int active, const std::string& open, int sessions, const std::string& geo) {
      store::testing::Script(*s_, "INSERT INTO device_endpoint_history (device_id, ip, first_seen, last_seen, "
                                  "active_seconds, open_since, sessions, geo) VALUES ('" + dev + "', '" + ip + "', '" +
                                  first + "', '" + last + "', " + std::to_string(active) + ", " +
                                  (open.empty() ? std::string("NULL") : "'" + open + "'") + ", " +
                                  std::to_string(sessions) + ", '" + geo + "')");
    };
    // The open stretch is added to the closed one: 30 + 90 = 120 seconds, shown as 2 minutes. A
    // slow test run has almost a minute before the text would change.
    row("dev_a1", "203.0.113.7", "2026-03-01T08:00:00Z", now, 30, ago(std::chrono::seconds(90)), 3,
        "中国·江苏·南京·电信");
    // Last seen at 10:15:30 and without a region label; the page cuts the seconds and shows the
    // label and the kind as unknown.
    row("dev_a1", "198.51.100.2", "2026-02-01T08:00:00Z", "2026-02-20T10:15:30Z", 7200, "", 2, "");
    // The last two times straddle midnight within two minutes, so a shift of the time zone or a
    // rounding up would show in the dates.
    row("dev_a1", "192.0.2.9", "2026-01-05T23:59:00Z", "2026-01-06T00:00:59Z", 86400 * 3, "", 1,
        "中国·浙江·杭州·阿里云");
    row("dev_b1", "203.0.113.99", "2026-01-01T00:00:00Z", now, 5, "", 1, "日本·东京");
    startWith();
  }
};

TEST_F(EndpointPage, RowsNewestFirstWithTheCurrentOneMarked) {
  // The narrow grant is enough here, since the device belongs to the caller's own account.
  grant("acct_a", {"device.endpoint_history@self"});
  auto a = call("acct_a", "GET", "/ui/devices/dev_a1/endpoints");
  ASSERT_EQ(a.status, 200) << a.body;
  auto toks = Tokenize(a.body);
  EXPECT_TRUE(contains(textWhere(toks, "id", "ep-device"), "host-dev_a1 · 10.168.0.5"));
  std::vector<std::string> rows;
  for (const auto& t : toks) {
    if (t.kind == Token::StartTag && t.name == "tr") rows.push_back(attrOf(t, "class"));
  }
  // ASSERT, because rows[1] is read next.
  ASSERT_EQ(rows.size(), 4u);  // the head and three rows
  EXPECT_EQ(rows[1], "ep-current");
  const std::string body = textWhere(toks, "id", "ep-table");
  // The text of the table is compared with its cells joined and nothing in between: address,
  // region, kind, then the first day.
  const auto cur = body.find("203.0.113.7中国·江苏·南京·电信国内家宽2026-03-01");
  ASSERT_NE(cur, std::string::npos) << body;
  EXPECT_TRUE(contains(body, "● 当前2分3")) << body;
  // Without a label both the region and the kind read 未知; 7200 seconds are 2 hours, and the final
  // 2 is the number of sessions.
  EXPECT_TRUE(contains(body, "198.51.100.2未知未知2026-02-012026-02-20 10:152小时2")) << body;
  EXPECT_TRUE(contains(body, "192.0.2.9中国·浙江·杭州·阿里云数据中心2026-01-052026-01-06 00:003天1")) << body;
  // The first and the last match are the same one, so exactly one row carries the marker.
  EXPECT_EQ(body.find("● 当前"), body.rfind("● 当前"));
  // The rows stand in descending order of their last-seen time: now, 20 February, 6 January.
  EXPECT_GT(body.find("198.51.100.2"), cur);
  EXPECT_GT(body.find("192.0.2.9"), body.find("198.51.100.2"));
  // The back link.
  bool back = false;
  for (const auto& t : toks) back |= t.name == "a" && attrOf(t, "href") == "/ui/devices";
  EXPECT_TRUE(back);
}

TEST_F(EndpointPage, LongHistoriesArePaged) {
  // Row i is last seen i minutes after midnight, so the highest address is the newest: row 119 is
  // at 01:59 and comes first.
  for (int i = 0; i < 120; ++i) {
    store::testing::Script(*s_, fmt::format("INSERT INTO device_endpoint_history (device_id, ip, first_seen, "
                                            "last_seen, sessions) VALUES ('dev_a2', '198.18.0.{}', "
                                            "'2026-01-01T00:00:00Z', '2026-01-01T{:02}:{:02}:00Z', 1)",
                                            i, i / 60, i % 60));
  }
  // Returns the number of data rows, and the pager and table texts joined by "|", which marks
  // where the pager ends.
  auto rowsOf = [&](const std::string& query) {
    auto a = call("acct_owner", "GET", "/ui/devices/dev_a2/endpoints" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    auto toks = Tokenize(a.body);
    int rows = -1;  // the head row
    // The comparison adds 1 for each table row; starting at -1 takes the head row off again.
    for (const auto& t : toks) rows += t.kind == Token::StartTag && t.name == "tr";
    return std::make_pair(rows, textWhere(toks, "id", "ep-pager") + "|" + textWhere(toks, "id", "ep-table"));
  };
  // A page request with the row count, the exact pager text and an address that must be on that
  // page.
  struct Case {
    std::string query;
    int rows;
    std::string pager, first;
  };
  // 120 rows at 50 a page make pages of 50, 50 and 20. The newest rows of the three pages end in
  // 119, 69 and 19. A page that is negative or not a number gives the first one.
  for (const auto& c : std::vector<Case>{
           {"", 50, "第1/3页·共120条下一页", "198.18.0.119"},
           {"?page=2", 50, "上一页第2/3页·共120条下一页", "198.18.0.69"},
           {"?page=3", 20, "上一页第3/3页·共120条", "198.18.0.19"},
           {"?page=9", 20, "上一页第3/3页·共120条", "198.18.0.19"},  // past the end: the last page
           {"?page=-1", 50, "第1/3页·共120条下一页", "198.18.0.119"},
           {"?page=x", 50, "第1/3页·共120条下一页", "198.18.0.119"},
       }) {
    SCOPED_TRACE(c.query);
    auto [rows, text] = rowsOf(c.query);
    // Spaces are dropped from the text, so the layout of the pager's template does not matter.
    std::erase(text, ' ');
    EXPECT_EQ(rows, c.rows);
    // The "|" right after the expected text means that the pager ends there; an extra link to a
    // next page on the last one would fail.
    EXPECT_TRUE(text.starts_with(c.pager + "|")) << text.substr(0, 200);
    if (!c.first.empty()) {
      EXPECT_TRUE(contains(text, c.first)) << text.substr(0, 200);
    }
  }
  // A short history has no pager.
  EXPECT_TRUE(textWhere(Tokenize(call("acct_owner", "GET", "/ui/devices/dev_a1/endpoints").body), "id", "ep-pager")
                  .empty());
}

TEST_F(EndpointPage, OtherAccountsRevokedAndMissingDevicesAreTheSame404) {
  // Reaches the caller's own account only, so that each ID below fails for a different reason.
  grant("acct_a", {"device.endpoint_history@self"});
  revoke("dev_a2", std::chrono::hours(1));
  // Another account's device, a revoked one of the caller's own and an unknown one. The answers
  // are alike, so they do not tell which IDs exist.
  for (const std::string id : {"dev_b1", "dev_a2", "dev_none"}) {
    auto a = call("acct_a", "GET", "/ui/devices/" + id + "/endpoints");
    EXPECT_EQ(a.status, 404) << id;
    EXPECT_EQ(a.body, "404 page not found\n") << id;
  }
  // The fleet-wide grant reads another account's device; the owner reads any.
  grant("acct_a", {"device.endpoint_history@all"});
  EXPECT_EQ(call("acct_a", "GET", "/ui/devices/dev_b1/endpoints").status, 200);
  EXPECT_EQ(call("acct_owner", "GET", "/ui/devices/dev_b1/endpoints").status, 200);
  // No history: the empty-table text.
  store::testing::Script(*s_, "UPDATE devices SET revoked_at = NULL WHERE id = 'dev_a2'");
  // dev_a2 is live again and has no history rows in this fixture, so the page opens with an empty
  // table.
  auto empty = call("acct_a", "GET", "/ui/devices/dev_a2/endpoints");
  EXPECT_TRUE(contains(textWhere(Tokenize(empty.body), "id", "ep-table"),
                       "暂无记录(该设备尚未上报过出口 IP,或功能刚上线)。"));
}

TEST_F(EndpointPage, HostileLabelsAndNamesStayData) {
  // Holds no single quote, which is why it can be put into the SQL text below as it is.
  const std::string evil = "\"><img src=x onerror=alert(1)></td><script>alert(2)</script>";
  store::testing::Script(*s_, "UPDATE device_endpoint_history SET geo = '" + evil + "', ip = '" + evil +
                                  "' WHERE device_id = 'dev_b1';"
                                  "UPDATE devices SET hostname = '" + evil + "', note = '" + evil +
                                  "' WHERE id = 'dev_b1'");
  auto a = call("acct_owner", "GET", "/ui/devices/dev_b1/endpoints");
  ASSERT_EQ(a.status, 200) << a.body;
  auto toks = Tokenize(a.body);
  for (const auto& t : toks) {
    if (t.kind != Token::StartTag) continue;
    EXPECT_NE(t.name, "img");
    EXPECT_EQ(t.Attr("onerror"), nullptr);
    if (t.name == "script") {
      EXPECT_NE(t.Attr("src"), nullptr) << "inline script";
    }
  }
  // The texts of the address and region cells come back unchanged and side by side. The label has
  // no separator and does not start with 中国, so its kind is 境外.
  EXPECT_TRUE(contains(textWhere(toks, "id", "ep-table"), evil + evil + "境外"));
}

}  // namespace
}  // namespace webui
