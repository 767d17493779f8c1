// The devices page through the console's route table: the page and the
// table refresh (count line, chips, search and filter), one device's panel
// and row (invisible answers like missing), the upgrade column, the menu's
// gates and a hostile note.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/url.h"
#include "internal/coordsvc/services.h"
#include "internal/httpd/exchange.h"
#include "internal/store/frame.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/frame/page_testutil_test.h"
#include "internal/webui/frame/testutil_test.h"
#include "internal/webui/frame/console_session.h"

namespace webui {
namespace {

using namespace std::chrono_literals;
using html::testing::Token;
using html::testing::Tokenize;
using testing::contains;

bool hasClass(const Token& t, std::string_view cls) {
  const std::string* c = t.Attr("class");
  if (!c) return false;
  std::string_view s = *c;
  while (!s.empty()) {
    auto sp = s.find(' ');
    if (s.substr(0, sp) == cls) return true;
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  return false;
}

bool isVoid(std::string_view n) { return n == "input" || n == "br" || n == "img" || n == "meta" || n == "link"; }

// The text of every element matching pick, each as one string.
template <typename Pick>
std::vector<std::string> texts(const std::vector<Token>& toks, Pick pick) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].kind != Token::StartTag || !pick(toks[i])) continue;
    std::string text;
    int depth = 0;
    for (std::size_t j = i; j < toks.size(); ++j) {
      const Token& t = toks[j];
      if (t.kind == Token::StartTag && !isVoid(t.name)) ++depth;
      if (t.kind == Token::EndTag && --depth == 0) break;
      if (t.kind == Token::Text) text += t.text;
      if (depth == 0) break;  // a void start tag
    }
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> byClass(const std::string& body, std::string_view cls) {
  return texts(Tokenize(body), [&](const Token& t) { return hasClass(t, cls); });
}

std::vector<std::string> attrsOf(const std::string& body, std::string_view cls, std::string_view attr) {
  std::vector<std::string> out;
  for (const auto& t : Tokenize(body)) {
    if (t.kind != Token::StartTag || !hasClass(t, cls)) continue;
    const std::string* v = t.Attr(attr);
    out.push_back(v ? *v : "<none>");
  }
  return out;
}

// The filter keys of the highlighted chips.
std::vector<std::string> pressed(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& t : Tokenize(body)) {
    if (t.kind == Token::StartTag && hasClass(t, "chip") && hasClass(t, "on")) out.push_back(*t.Attr("data-filter"));
  }
  return out;
}

constexpr std::string_view kHostile = "\"><img src=x onerror=window.__pwned=1>";

// acct_a (a@example.com, a member) with four devices: laptop-a online with
// a hostile note, b online exit candidate, c online suspended, d offline;
// acct_b (b@example.com) with one; the owner's account with none.
class DevicesPage : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    Deps deps = consoleDeps();
    deps.LatestVersion = [] { return std::string("v1.45.0"); };
    start(std::move(deps));
    grant("acct_a", {"device.view@self"});
    grant("acct_b", {"device.view@self"});

    auto laptop = device("d1", "10.0.0.1");
    laptop.Hostname = "laptop-a";
    laptop.Version = "v1.45.0";
    create(laptop);
    auto b = device("d2", "10.0.0.2");
    b.Hostname = "box-b";
    b.IsExitNodeCandidate = true;
    create(b);
    auto c = device("d3", "10.0.0.3");
    c.Hostname = "cam-c";
    create(c);
    auto d = device("d4", "10.0.0.4");
    d.Hostname = "desk-d";
    create(d);
    create(device("b1", "10.0.1.1", "acct_b"));
    const std::string now = base::Time::Now().FormatRFC3339Nano();
    store::testing::Script(*s_, "UPDATE devices SET last_seen_at = '" + now + "' WHERE id IN ('d1', 'd2', 'd3', 'b1')");
    setNote("d1", kHostile);
    ASSERT_TRUE(s_->SetDeviceSuspended(ctx_, "d3", true, "owner@example.test"));
  }
  void setNote(const std::string& id, std::string_view note) {
    std::string quoted;
    for (char c : note) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    store::testing::Script(*s_, "UPDATE devices SET note = '" + quoted + "' WHERE id = '" + id + "'");
  }
  testing::Answer get(const std::string& account, const std::string& path) {
    std::string cookie = "velta_session=" + webui::issueConsoleSession(*issuer_, account, 0)->Token + "; velta_csrf=" +
                         std::string(64, 'c');
    return testing::serve(routes_, "GET", path, {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}});
  }
  static std::vector<std::string> rowIDs(const std::string& body) {
    std::vector<std::string> out;
    for (const auto& t : Tokenize(body)) {
      if (t.kind == Token::StartTag && t.name == "tr" && t.Attr("data-dev-id")) out.push_back(*t.Attr("data-dev-id"));
    }
    return out;
  }
};

TEST_F(DevicesPage, CountLineChipsAndRows) {
  // The owner with acct_a selected: the suspension shows (the read model
  // marks it for fleet viewers).
  auto a = get("acct_owner", "/ui/devices?account=acct_a");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(byClass(a.body, "dev-count"), std::vector<std::string>{"4 台 · 3 在线 · 1 离线"});
  EXPECT_EQ(byClass(a.body, "chip"),
            (std::vector<std::string>{"全部 4", "在线 3", "离线 1", "出口候选 1", "已拉黑 1"}));
  EXPECT_EQ(pressed(a.body), std::vector<std::string>{"all"});
  EXPECT_EQ(rowIDs(a.body), (std::vector<std::string>{"d1", "d2", "d3", "d4"}));
  EXPECT_TRUE(contains(a.body, "<option value=\"acct_a\" selected>a@example.com</option>"));
  EXPECT_TRUE(contains(a.body, "data-bulk=\"kick\""));
  // Cards in two groups, online first.
  EXPECT_EQ(byClass(a.body, "dev-group-head"), (std::vector<std::string>{"在线 · 3", "离线 · 1"}));
  EXPECT_EQ(attrsOf(a.body, "dev-card", "data-dev-id"), (std::vector<std::string>{"d1", "d2", "d3", "d4"}));
  // The row marks the client reads.
  for (const auto& t : Tokenize(a.body)) {
    if (t.kind != Token::StartTag || t.name != "tr" || !t.Attr("data-dev-id")) continue;
    const std::string& id = *t.Attr("data-dev-id");
    EXPECT_EQ(t.Attr("data-online") != nullptr, id != "d4") << id;
    EXPECT_EQ(t.Attr("data-suspended") != nullptr, id == "d3") << id;
    EXPECT_NE(t.Attr("data-may-delete"), nullptr) << id;
    if (id == "d1") {
      EXPECT_EQ(*t.Attr("data-name"), kHostile);
    }
  }
  auto all = get("acct_owner", "/ui/devices");
  EXPECT_TRUE(contains(all.body, "<option value=\"\">全部账号</option>"));
  EXPECT_EQ(rowIDs(all.body), (std::vector<std::string>{"d1", "d2", "d3", "d4", "b1"}));

  // A member: its own devices, no account select, no bulk kick, no delete mark.
  auto m = get("acct_a", "/ui/devices");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(rowIDs(m.body), (std::vector<std::string>{"d1", "d2", "d3", "d4"}));
  EXPECT_EQ(byClass(m.body, "dev-count"), std::vector<std::string>{"4 台 · 3 在线 · 1 离线"});
  EXPECT_FALSE(contains(m.body, "全部账号"));
  EXPECT_FALSE(contains(m.body, "data-bulk=\"kick\""));
  EXPECT_FALSE(contains(m.body, "data-may-delete"));
  EXPECT_TRUE(contains(m.body, "data-reauth-expires-in=\"0\""));
}

TEST_F(DevicesPage, TableRefreshSearchAndFilter) {
  struct Case {
    std::string query;
    std::vector<std::string> rows;
    std::string countLine;
    std::string pressed;
  };
  for (const auto& c : std::vector<Case>{
           {"?filter=Online", {"d1", "d2", "d3", "d4"}, "4 台 · 3 在线 · 1 离线", "all"},
           {"?q=lap", {"d1"}, "1 台 · 1 在线 · 0 离线", "all"},
           {"?q=%20LAP%20&filter=online", {"d1"}, "1 台 · 1 在线 · 0 离线", "online"},
           {"?filter=offline", {"d4"}, "1 台 · 0 在线 · 1 离线", "offline"},
           {"?filter=suspended", {"d3"}, "1 台 · 1 在线 · 0 离线", "suspended"},
           {"?filter=exit&q=zzz", {}, "0 台 · 0 在线 · 0 离线", "exit"},
       }) {
    auto a = get("acct_owner", "/ui/devices/table" + c.query + "&account=acct_a");
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(rowIDs(a.body), c.rows) << c.query;
    EXPECT_EQ(byClass(a.body, "dev-count"), std::vector<std::string>{c.countLine}) << c.query;
    // The chips count every listed device whatever the search.
    EXPECT_EQ(byClass(a.body, "chip"),
              (std::vector<std::string>{"全部 4", "在线 3", "离线 1", "出口候选 1", "已拉黑 1"}))
        << c.query;
    EXPECT_EQ(pressed(a.body), std::vector<std::string>{c.pressed}) << c.query;
    // Count and chips out of band; no page shell.
    EXPECT_EQ(attrsOf(a.body, "dev-count", "hx-swap-oob"), std::vector<std::string>{"true"}) << c.query;
    EXPECT_EQ(attrsOf(a.body, "chips", "hx-swap-oob"), std::vector<std::string>{"true"}) << c.query;
    EXPECT_FALSE(contains(a.body, "<html")) << c.query;
  }
  auto none = get("acct_a", "/ui/devices/table?q=zzz");
  ASSERT_FALSE(byClass(none.body, "dev-empty").empty()) << none.body;
  EXPECT_EQ(byClass(none.body, "dev-empty")[0].substr(0, 24), "没有匹配的设备。");
  store::testing::Script(*s_,
                         "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                         "('acct_c', 'c@example.com', 'x', '2026-01-01T00:00:00Z')");
  grant("acct_c", {"device.view@self"});
  auto empty = get("acct_c", "/ui/devices/table");
  EXPECT_TRUE(contains(empty.body, "还没有设备。"));
  EXPECT_TRUE(contains(empty.body, "<code>velta up</code>"));

  // The suspended chip goes with the last suspended device, also under its filter.
  ASSERT_TRUE(s_->SetDeviceSuspended(ctx_, "d3", false, "owner@example.test"));
  auto after = get("acct_owner", "/ui/devices/table?filter=suspended&account=acct_a");
  EXPECT_EQ(byClass(after.body, "chip"), (std::vector<std::string>{"全部 4", "在线 3", "离线 1", "出口候选 1"}));
  EXPECT_TRUE(rowIDs(after.body).empty());
}

TEST_F(DevicesPage, PanelAndRowOfVisibleDevicesOnly) {
  struct Case {
    const char* account;
    std::string path;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"acct_b", "/ui/v2/devices/d1/panel", 404},       // another account's device
           {"acct_b", "/ui/v2/devices/d1/row", 404},
           {"acct_a", "/ui/v2/devices/nope/panel", 404},     // no such device
           {"acct_a", "/ui/v2/devices/d1/panel", 200},
           {"acct_owner", "/ui/v2/devices/b1/panel?account=acct_a", 200},  // the fleet, whatever is selected
           {"acct_owner", "/ui/v2/devices/d4/row?account=acct_b", 200},
       }) {
    auto a = get(c.account, c.path);
    EXPECT_EQ(a.status, c.status) << c.account << " " << c.path;
    if (c.status == 404) {
      EXPECT_EQ(a.body, "404 page not found\n") << c.path;
    }
  }
  auto panel = get("acct_a", "/ui/v2/devices/d4/panel");
  EXPECT_TRUE(contains(panel.body, "data-panel-id=\"d4\""));
  EXPECT_TRUE(contains(panel.body, "<dt>VIP (IPv4)</dt><dd class=\"mono\">10.0.0.4</dd>"));
  EXPECT_EQ(byClass(panel.body, "pill"), std::vector<std::string>{"离线"});
  EXPECT_EQ(byClass(panel.body, "panel-close"), std::vector<std::string>{"关闭"});
  auto row = get("acct_owner", "/ui/v2/devices/d4/row");
  EXPECT_EQ(rowIDs(row.body), std::vector<std::string>{"d4"});
  EXPECT_FALSE(contains(row.body, "dev-card"));
}

TEST_F(DevicesPage, UpgradeColumn) {
  store::testing::Script(*s_, "UPDATE devices SET version = 'v1.44.0' WHERE id IN ('d2', 'd3', 'd4')");
  const base::Time now = base::Time::Now();
  const base::Time t0 = now.Add(-1h);
  auto upgrade = [&](const char* device, const char* lifecycle, base::Time created) {
    store::CommandStatusRow row;
    row.RequestID = std::string("req-") + device;
    row.AccountID = "acct_a";
    row.DeviceID = device;
    row.Action = std::string(store::kActionTriggerUpgrade);
    row.Lifecycle = lifecycle;
    row.Target = "v1.45.0";
    row.CreatedAt = created;
    row.UpdatedAt = now.Add(-1min);
    ASSERT_TRUE(s_->UpsertCommandStatus(ctx_, row));
  };
  upgrade("d2", "running", t0);
  upgrade("b1", "queued", t0);  // another account's line: not ahead of acct_a's
  upgrade("d3", "queued", t0.Add(1s));
  upgrade("d4", "queued", t0.Add(2s));
  auto member = get("acct_a", "/ui/devices/table");
  ASSERT_EQ(member.status, 200);
  auto badges = byClass(member.body, "badge");
  EXPECT_NE(std::find(badges.begin(), badges.end(), "排队中(前面还有 2 台)"), badges.end());

  // Without a queue row an older agent online offers the button only to a
  // holder of device.control@all (the owner); the member sees a badge.
  store::testing::Script(*s_, "DELETE FROM command_status");
  auto plain = get("acct_a", "/ui/devices/table?q=box-b");
  EXPECT_TRUE(byClass(plain.body, "upgrade-btn").empty());
  auto titles = attrsOf(plain.body, "badge", "title");
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "最新 v1.45.0"), 3);  // row, card line, card stat
  auto owner = get("acct_owner", "/ui/devices/table?q=box-b");
  EXPECT_EQ(byClass(owner.body, "upgrade-btn"), (std::vector<std::string>{"可升级", "可升级", "可升级"}));
  EXPECT_EQ(attrsOf(owner.body, "upgrade-btn", "hx-vals")[0], R"({"action":"trigger_upgrade","layout":"row"})");
  EXPECT_EQ(attrsOf(owner.body, "upgrade-btn", "hx-post")[0], "/ui/devices/d2/control");
  // The row and the card hold the question, target and swap their buttons inherit.
  for (const char* holder : {"dev-row", "dev-card"}) {
    EXPECT_EQ(attrsOf(owner.body, holder, "hx-confirm"),
              std::vector<std::string>{"升级 box-b 到最新版 v1.45.0?(加入串行升级队列)"});
    EXPECT_EQ(attrsOf(owner.body, holder, "hx-target"), std::vector<std::string>{"this"});
  }
  EXPECT_EQ(attrsOf(owner.body, "upgrade-btn", "hx-vals")[1], R"({"action":"trigger_upgrade","layout":"card"})");
  EXPECT_EQ(attrsOf(plain.body, "dev-row", "hx-confirm"), std::vector<std::string>{"<none>"});
}

TEST_F(DevicesPage, MenuGates) {
  // The owner: every danger item on another account's device, the removing
  // ones marked; a member with the device's own rights: settings and the
  // recoverable delete; a shared-in device: read-only.
  auto owner = get("acct_owner", "/ui/v2/devices/d2/row");
  EXPECT_EQ(byClass(owner.body, "menu-item"),
            (std::vector<std::string>{"取消出口候选", "长效登录", "踢下线", "拉黑", "删除(可恢复)", "彻底删除"}));
  EXPECT_EQ(attrsOf(owner.body, "menu-item", "data-removes"),
            (std::vector<std::string>{"<none>", "<none>", "d2", "<none>", "d2", "d2"}));
  EXPECT_EQ(attrsOf(owner.body, "menu-item", "hx-confirm")[3], "拉黑账号 a@example.com 的设备 box-b?");
  EXPECT_EQ(attrsOf(owner.body, "menu-item", "hx-delete")[5], "/ui/admin/devices/d2");
  EXPECT_EQ(attrsOf(owner.body, "menu-item", "data-toast")[0], "box-b 已取消出口候选");
  auto suspended = get("acct_owner", "/ui/v2/devices/d3/row");
  EXPECT_EQ(byClass(suspended.body, "menu-item")[3], "取消拉黑");

  grant("acct_a", {"device.delete@self", "device.exit_node@self"});
  auto member = get("acct_a", "/ui/v2/devices/d2/panel");
  EXPECT_EQ(byClass(member.body, "menu-item"), (std::vector<std::string>{"取消出口候选", "删除(可恢复)"}));
  auto memberRow = get("acct_a", "/ui/v2/devices/d2/row");
  EXPECT_TRUE(contains(memberRow.body, "data-may-delete"));

  auto bare = get("acct_b", "/ui/v2/devices/b1/row");
  EXPECT_EQ(byClass(bare.body, "menu-note"), std::vector<std::string>{"无可用操作"});

  store::testing::Script(*s_,
                         "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, "
                         "owner_device_id, status, created_at, updated_at) VALUES ('sh1', 'acct_a', 'acct_b', "
                         "'d2', 'accepted', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto shared = get("acct_b", "/ui/v2/devices/d2/row");
  ASSERT_EQ(shared.status, 200);
  EXPECT_TRUE(byClass(shared.body, "menu-item").empty());
  EXPECT_EQ(byClass(shared.body, "menu-note"), std::vector<std::string>{"只读 · 共享自 a@example.com"});
  EXPECT_EQ(byClass(shared.body, "shared-note").size(), 1u);
  EXPECT_TRUE(contains(shared.body, "data-shared"));
}

TEST_F(DevicesPage, HostileNoteStaysText) {
  // The same pages with a plain note have the same tags and attributes.
  grant("acct_a", {"device.rename@self"});  // the note-edit button carries the note too
  const std::vector<std::string> paths{"/ui/devices", "/ui/v2/devices/d1/panel", "/ui/v2/devices/d1/row"};
  std::vector<std::string> hostile;
  for (const auto& p : paths) hostile.push_back(get("acct_a", p).body);
  setNote("d1", "plain note");
  using html::testing::Shape;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(Shape(Tokenize(hostile[i])), Shape(Tokenize(get("acct_a", paths[i]).body))) << paths[i];
  }
  EXPECT_EQ(attrsOf(hostile[2], "note-edit", "data-note"), std::vector<std::string>{std::string(kHostile)});
  EXPECT_EQ(byClass(hostile[1], "panel-title")[0].substr(0, kHostile.size()), kHostile);
}

// Under load every reader connection is busy and a page's read waits for
// one; when the browser leaves meanwhile its request is cancelled and the
// read gives up. That is logged as the client's leaving, not as an
// internal failure of the list. (The pages' service reads go to a second
// database here, whose readers are all held; the session's reads go to the
// first.)
TEST_F(DevicesPage, ACancelledRequestIsNotLoggedAsAnInternalFailure) {
  auto busy = store::testing::OpenMigratedCopy(dir_, "busy.db");
  ASSERT_NE(busy, nullptr);
  auto depsOwner = newConsoleServer(consoleDeps());
  coordsvc::Deps sd = depsOwner->fallbackServiceDeps();
  sd.Store = busy;
  sd.Reader = busy;
  Deps d = consoleDeps();
  d.Svc = coordsvc::New(std::move(sd));
  start(std::move(d));

  const int n = store::readerPoolSize();
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool release = false;
  std::vector<std::thread> holders;
  // Let go of the readers however the test ends.
  struct Releaser {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    std::vector<std::thread>& holders;
    ~Releaser() {
      {
        std::lock_guard l(mu);
        release = true;
      }
      cv.notify_all();
      for (auto& t : holders) t.join();
    }
  } releaser{mu, cv, release, holders};
  for (int i = 0; i < n; ++i) {
    holders.emplace_back([&] {
      (void)busy->coreForTest().withRead(ctx_, [&](store::Exec&) -> base::Result<void> {
        std::unique_lock l(mu);
        ++held;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(20), [&] { return release; });
        return {};
      });
    });
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return held == n; }));
  }
  auto [gone, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();  // the browser left while the request waited for a reader
  testing::LogCapture log;
  const std::string cookie = "velta_session=" + webui::issueConsoleSession(*issuer_, "acct_owner", 0)->Token +
                             "; velta_csrf=" + std::string(64, 'c');
  std::vector<int> statuses;
  for (const std::string path : {"/ui/devices", "/ui/v2/devices/d1/panel"}) {
    httpd::Headers hs;
    hs.Add("Host", "coord.test");
    hs.Add("Cookie", cookie);
    hs.Add("Sec-Fetch-Site", "same-origin");
    auto r = httpd::Request::Make("GET", path, {}, "");
    ASSERT_TRUE(r.has_value());
    httpd::detail::Exchange::Fill(*r, std::move(hs), "", "127.0.0.1:40000", false, std::nullopt, nullptr, gone);
    httpd::Response w;
    routes_(*r, w);
    statuses.push_back(w.Status());
  }
  EXPECT_EQ(statuses, (std::vector<int>{500, 500}));  // read by nobody
  EXPECT_EQ(log.count("context canceled"), 0) << log.text();
  EXPECT_EQ(log.count("webui: devices: request cancelled before its answer (client gone or server closing)"), 1)
      << log.text();
  EXPECT_EQ(log.count("webui: device device_panel: request cancelled before its answer"), 1) << log.text();
  EXPECT_EQ(log.count("webui: devterm PageVisible: request cancelled before its answer"), 2) << log.text();
}

}  // namespace
}  // namespace webui
