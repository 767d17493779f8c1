// Opening a device-terminal window: the launch page's view over hand-made
// rows, the launch route and the open endpoint over the real service, and
// the cross-origin renew endpoint with its gate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/testlog.h"
#include "internal/webui/terminals/devterm_fixture_test.h"
#include "internal/webui/terminals/devterm.h"
#include "internal/webui/terminals/devterm_launch.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/frame/page_testutil_test.h"

namespace webui {
namespace {

using coordsvc::DeviceTerminalRow;
using coordsvc::DeviceTerminalsView;
using html::testing::Token;
using html::testing::Tokenize;
using testing::byID;
using testing::contains;

// ---- the view

// An openable own Linux device, default user alice heading the eligible
// list, five empty slots opening through r1.
DeviceTerminalRow ownRow() {
  DeviceTerminalRow r;
  r.DeviceID = "D";
  r.Label = "web01";
  r.Online = true;
  r.OS = "linux";
  r.Supported = true;
  r.Role = "owner";
  r.ShellUser = "alice";
  r.EligibleUsers = {"alice", "bob"};
  r.Helper = "running";
  r.Openable = true;
  r.DefaultRelayID = "r1";
  for (int i = 0; i < 5; ++i) {
    // Only the launch relay is set. RelayID, the relay of a running window, stays empty, so no
    // relay note appears until a test fills it.
    r.Slots[i].Slot = i + 1;
    r.Slots[i].OpenRelayID = "r1";
  }
  return r;
}

// r1 is online and r2 is not, so a test reaches the offline branch just by asking for r2. The row
// is copied, and later edits to the caller's row need a new view.
DeviceTerminalsView viewWith(const DeviceTerminalRow& row) {
  DeviceTerminalsView v;
  v.Mode = "on";
  v.Relays = {{.RelayID = "r1", .Name = "东京", .EntryOrigin = "https://r1.example", .IsDefault = true, .Online = true},
              {.RelayID = "r2", .Name = "香港", .EntryOrigin = "https://r2.example", .Online = false}};
  v.Rows = {row};
  return v;
}

// The defaults stand for a click in the console on slot 1 with nothing picked, so each test names
// only what differs.
templates::devtermLaunchView launchView(const DeviceTerminalRow& row, std::string_view relay = "",
                                        std::string_view user = "", bool sameOrigin = true,
                                        std::int64_t slot = 1) {
  DeviceTerminalsView v = viewWith(row);
  return devtermLaunchViewOf(v, v.Rows[0], slot, relay, user, sameOrigin, html::Secret("tok"));
}

// The constant in devterm_launch.cpp sits in an unnamed namespace and cannot be reached from here,
// so the text is repeated and has to match it exactly.
const std::string kHint = "请回设备终端列表在这一槽的「中转」格里换一台";

// Walks the relay lookup through its outcomes (found and online, found but offline, unknown, none
// for the slot) and checks how each one sets the reason, CanOpen and Auto.
TEST(DevTermLaunchView, RelayAndReason) {
  struct Case {
    std::string name, relay;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*edit)(DeviceTerminalRow&);
    bool sameOrigin;
    std::string relayName, relayID, reason;
    bool canOpen, autoStart;
  };
  const auto none = [](DeviceTerminalRow&) {};
  // Asking for r2 gives CanOpen without Auto, because the relay is listed but offline. "nope" and
  // the cleared OpenRelayID both miss, yet get different names and reasons, since only the first
  // leaves an id behind. The offline device still shows its relay, but the device's reason
  // replaces any relay reason.
  for (const auto& c : std::vector<Case>{
           {"slot's relay, from the console", "", none, true, "东京", "r1", "", true, true},
           {"typed address", "", none, false, "东京", "r1", "", true, false},
           {"requested offline relay", "r2", none, true, "香港", "r2", "中转 香港 当前离线," + kHint + "(不会自动切换)",
            true, false},
           {"unknown relay requested", "nope", none, true, "未知中转", "",
            "所选中转不可用(不在可用的中转里)," + kHint, false, false},
           {"no relay for the slot", "", [](DeviceTerminalRow& r) { r.Slots[0].OpenRelayID.clear(); }, true,
            "默认中转", "", "默认中转不可用," + kHint, false, false},
           {"device offline", "",
            [](DeviceTerminalRow& r) {
              r.Online = false;
              r.Openable = false;
            },
            true, "东京", "r1", "设备离线,暂时打不开", false, false},
       }) {
    DeviceTerminalRow row = ownRow();
    c.edit(row);
    const auto d = launchView(row, c.relay, "", c.sameOrigin);
    EXPECT_EQ(d.RelayName, c.relayName) << c.name;
    EXPECT_EQ(d.RelayID, c.relayID) << c.name;
    // The id, the known flag and the entry address have to appear together or not at all.
    EXPECT_EQ(d.RelayKnown, !c.relayID.empty()) << c.name;
    EXPECT_EQ(d.Entry.empty(), c.relayID.empty()) << c.name;
    EXPECT_EQ(d.Reason, c.reason) << c.name;
    EXPECT_EQ(d.CanOpen, c.canOpen) << c.name;
    EXPECT_EQ(d.Auto, c.autoStart) << c.name;
  }
  // No active relay at all.
  DeviceTerminalsView v = viewWith(ownRow());
  // The row still points at r1, so the lookup misses with an id in hand. The expected text shows
  // that the empty list is tested before the unknown relay.
  v.Relays.clear();
  EXPECT_EQ(devtermLaunchViewOf(v, v.Rows[0], 1, "", "", true, html::Secret("t")).Reason, "还没有可用的中转");
}

// Compares the relay of the slot's window with the one this launch goes through. The standby text
// changes only when the two are the same; the note appears only when they differ.
TEST(DevTermLaunchView, RelayNoteAndStandbyText) {
  struct Case {
    std::string name, slotRelay, trouble, requested, note, standby;
  };
  const std::string plain = "备用服务器上不能临时换中转,请回设备终端列表用默认中转打开";
  // The requested relay is empty in each case, so the launch always goes through r1. "r-old" is
  // not in the view's list, while r2 is listed and can therefore be named in the note.
  for (const auto& c : std::vector<Case>{
           {"no window", "", "", "", "", plain},
           {"window on the launch relay", "r1", "", "",
            "", "备用服务器上不能经原中转 东京 进入,请回设备终端列表,在这一槽的「中转」格里选默认中转再进入"},
           {"window on a deleted relay", "r-old", "inactive", "", "(原中转已停用)", plain},
           {"window on an offline relay", "r2", "offline", "", "(原 香港 不可达)", plain},
           {"window on another relay", "r2", "", "", "(原中转 香港)", plain},
       }) {
    DeviceTerminalRow row = ownRow();
    // The note depends on RelayID alone; the state is set along with it so that the row describes
    // a slot that really has a window.
    row.Slots[0].State = c.slotRelay.empty() ? "empty" : "detached";
    row.Slots[0].RelayID = c.slotRelay;
    row.Slots[0].RelayTrouble = c.trouble;
    const auto d = launchView(row, c.requested);
    EXPECT_EQ(d.RelayNote, c.note) << c.name;
    EXPECT_EQ(d.StandbyText, c.standby) << c.name;
  }
}

TEST(DevTermLaunchView, Users) {
  DeviceTerminalRow row = ownRow();
  // The default user heading the list is no pick.
  auto d = launchView(row, "", "alice");
  // The page would otherwise treat the default as a deliberate choice. The name shown is still
  // alice, taken from the row's ShellUser instead of the request.
  EXPECT_EQ(d.PickUser, "");
  EXPECT_EQ(d.UserName, "alice");
  EXPECT_EQ(d.Title, "web01 · 以 alice 打开 · 东京");
  d = launchView(row, "", "bob");
  // bob is eligible but is not the default, so the pick survives and is also the name shown.
  EXPECT_EQ(d.PickUser, "bob");
  EXPECT_EQ(d.UserName, "bob");
  // Without a default user.
  row.ShellUser.clear();
  // Neither a pick nor a default is left, so the generic label stands in for a name.
  EXPECT_EQ(launchView(row).UserName, "默认用户");
  // A slot with a session keeps its user whatever is asked.
  row = ownRow();
  // The session's user is deliberately outside the eligible list, which shows that the name comes
  // from the slot and not from the row or the request.
  row.Slots[0].State = "in_use";
  row.Slots[0].User = "carol";
  d = launchView(row, "", "bob");
  EXPECT_TRUE(d.SessionUser);
  EXPECT_EQ(d.UserName, "carol");
  EXPECT_EQ(d.PickUser, "");
  row.Slots[0].User.clear();
  // A session without a recorded user gets its own label. Falling back to the row's default alice
  // would name an account the window may not run under.
  EXPECT_EQ(launchView(row).UserName, "会话用户");

  // A user bound to guests, one of them dedicated: both warnings, once.
  row = ownRow();
  // Both shares bind alice, the user the page would open as, so each warning has two possible
  // causes and must still appear only once.
  row.Shared = {{.ShareID = "s1", .GranteeEmail = "g@example.test", .User = "alice", .Bound = true, .Dedicated = true},
                {.ShareID = "s2", .GranteeEmail = "h@example.test", .User = "alice", .Bound = true, .Dedicated = true}};
  d = launchView(row);
  ASSERT_EQ(d.Warn.size(), 2u);
  // Only the beginning is compared, because the text after the first address depends on how
  // devtermBoundTo joins several guests.
  EXPECT_TRUE(d.Warn[0].starts_with("alice 已共享给 g@example.test")) << d.Warn[0];
  EXPECT_EQ(d.Warn[1], "alice 标为对方的专用账号:撤销 / 到期 / 改用户时会结束这个账号的全部进程,包括你的窗口");
}

TEST(DevTermLaunchView, GuestRows) {
  DeviceTerminalRow row = ownRow();
  row.Role = "grantee";
  row.ShellUser = "bob";
  // With no eligible list, devtermDefaultPicked would keep any requested name. PickUser can
  // therefore stay empty for "eve" only because a guest's request is dropped beforehand.
  row.EligibleUsers.clear();
  auto d = launchView(row, "", "eve");
  EXPECT_EQ(d.Role, "grantee");
  EXPECT_EQ(d.PickUser, "");  // the owner chose the user
  EXPECT_EQ(d.UserName, "bob");
  EXPECT_EQ(d.UserNote, "(主人设定)");
  EXPECT_TRUE(d.CanOpen);
  // Guest windows full: an empty slot cannot open, one with a session can.
  row.GranteeReason = "slots_full";
  d = launchView(row);
  EXPECT_FALSE(d.CanOpen);
  // The relay is online and the page came from the console, so Auto is off purely because CanOpen
  // is.
  EXPECT_FALSE(d.Auto);
  EXPECT_EQ(d.Reason, devtermGranteeReasonText(row));
  EXPECT_FALSE(d.Reason.empty());
  // Slot 2 lives at index 1. The row's reason is still "slots_full", but going back to an existing
  // session needs no further window.
  row.Slots[1].State = "detached";
  row.Slots[1].User = "bob";
  d = launchView(row, "", "", true, 2);
  EXPECT_TRUE(d.CanOpen);
  EXPECT_EQ(d.Reason, "");
  // The note about the owner's choice belongs to the configured user; a session shows its own user
  // without it.
  EXPECT_EQ(d.UserNote, "");
}

// Covers the two halves of the path separately: the "d-" prefix with a non-empty id, and a slot
// that is in range and written in its one canonical form.
TEST(DevTermLaunchPath, Parse) {
  struct Case {
    std::string dev, slot;
    bool valid;
    std::string id;
    std::int64_t n;
  };
  // "01" and "+1" are the number 1 written differently and are refused, so one slot has one
  // address. The id itself may hold a space or a dash.
  for (const auto& c : std::vector<Case>{{"d-D", "1", true, "D", 1},
                                         {"d-dev 1", "5", true, "dev 1", 5},
                                         {"d-d-", "3", true, "d-", 3},
                                         {"D", "1", false, "", 0},
                                         {"d-", "1", false, "", 0},
                                         {"d-D", "0", false, "", 0},
                                         {"d-D", "6", false, "", 0},
                                         {"d-D", "01", false, "", 0},
                                         {"d-D", "+1", false, "", 0},
                                         {"d-D", "", false, "", 0}}) {
    const auto p = parseDevTermLaunchPath(c.dev, c.slot);
    EXPECT_EQ(p.Valid, c.valid) << c.dev << "/" << c.slot;
    // A good device half beside a bad slot, such as "d-D" with "6", must still leave the id empty;
    // nothing half parsed gets out.
    EXPECT_EQ(p.DeviceID, c.id) << c.dev << "/" << c.slot;
    EXPECT_EQ(p.Slot, c.n) << c.dev << "/" << c.slot;
  }
}

// ---- the routes

class DevTermOpen : public testing::DevTermConsoleFixture {
 protected:
  // A signed-in GET with the fetch site given (none: no header).
  testing::Answer launch(const std::string& path, const std::string& site = "same-origin") {
    testing::HeaderList h = {{"Cookie", "velta_session=" + token("acct_a")}};
    // An empty site leaves the header out altogether, which is a different request from one with
    // an empty value.
    if (!site.empty()) h.emplace_back("Sec-Fetch-Site", site);
    return testing::serve(routes_, "GET", "/ui/admin/devterm/launch/" + path, h);
  }
  // A signed-in JSON post to the open endpoint with these headers besides
  // the session's cookies and CSRF header.
  testing::Answer open(const std::string& body,
                       testing::HeaderList extra = {{"Origin", std::string(testing::kConsoleOrigin)},
                                                    {"Sec-Fetch-Site", "same-origin"}}) {
    // The CSRF header is derived from the very token the cookie carries, so both belong to the
    // same session.
    const std::string tok = token("acct_a");
    testing::HeaderList h = {{"Cookie", "velta_session=" + tok},
                             {"X-CSRF-Token", csrfTokenOf(tok)},
                             {"Content-Type", "application/json"}};
    // The argument replaces the default pair as a whole: a caller that passes only Sec-Fetch-Site
    // sends no Origin.
    h.insert(h.end(), extra.begin(), extra.end());
    return testing::serve(routes_, "POST", "/ui/admin/devterm/open", h, body);
  }
  // The renew credential of a fresh window on D's slot 1 through r1.
  std::string renewCredential() {
    auto a = open(R"({"d":"D","slot":1,"relay":"r1"})");
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a string. Callers see an empty credential on failure.
    EXPECT_EQ(a.status, 200) << a.body;
    std::string renew;
    auto ok = base::json::DecodeValue(a.body, [&](const base::json::Val& v) {
      return base::json::Get(v, "renew", &renew);
    });
    EXPECT_TRUE(ok.has_value());
    return renew;
  }
  // A renewal as the relay's page sends it from origin.
  testing::Answer renew(const std::string& origin, const std::string& credential, testing::HeaderList h = {},
                        bool cookie = true) {
    // The session cookie can be left out, to tell the gate's refusals from those for a missing
    // session.
    if (cookie) h.emplace_back("Cookie", "velta_session=" + token("acct_a"));
    if (!origin.empty()) h.emplace_back("Origin", origin);
    return testing::serve(routes_, "POST", "/ui/admin/devterm/renew", h,
                          "{\"renew\":" + base::json::Quote(credential) + "}");
  }
  static testing::HeaderList relayHeaders(std::string site = "same-site") {
    // These are the headers the gate asks for. "same-site" is the passing value here: a relay's
    // page is another origin than the console, so "same-origin" is refused just as "cross-site"
    // is.
    testing::HeaderList h = {{"Content-Type", "application/json"}, {"X-Devterm-Renew", "1"}};
    if (!site.empty()) h.emplace_back("Sec-Fetch-Site", std::move(site));
    return h;
  }
};

void expectLaunchHeaders(const testing::Answer& a, const std::string& what) {
  EXPECT_EQ(a.headers.Get("Cross-Origin-Opener-Policy"), "same-origin") << what;
  EXPECT_EQ(a.headers.Get("Referrer-Policy"), "no-referrer") << what;
}

TEST_F(DevTermOpen, LaunchRefusalsCarryTheLaunchHeaders) {
  // E exists but belongs to acct_b, while launch signs in as acct_a.
  create(device("E", "10.168.0.9", "acct_b"));
  // The first five fail in the path parser. "d-X/1" names no device and "d-E/1" another account's;
  // both parse and fail only at the row lookup. The identical body keeps the two from being told
  // apart.
  for (const std::string path : {"D/1", "d-/1", "d-D/0", "d-D/6", "d-D/01", "d-X/1", "d-E/1"}) {
    auto a = launch(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
    expectLaunchHeaders(a, path);
  }
  // The same path answers 200 while the switch is on, so this 404 comes from the switch alone.
  ASSERT_TRUE(s_->SetSetting(ctx_, "devterm_mode", "off", base::Time::Now()));
  auto hidden = launch("d-D/1");
  EXPECT_EQ(hidden.status, 404);
  expectLaunchHeaders(hidden, "hidden page");
}

TEST_F(DevTermOpen, LaunchPage) {
  auto a = launch("d-D/1");
  ASSERT_EQ(a.status, 200) << a.body;
  expectLaunchHeaders(a, "page");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  auto toks = Tokenize(a.body);
  const Token* main = byID(toks, "dt-launch");
  ASSERT_NE(main, nullptr);
  // The three conditions for starting by itself all hold: the slot can open, the fetch site is
  // same-origin, and the fixture marked r1 as seen.
  EXPECT_EQ(*main->Attr("data-auto"), "1");
  EXPECT_EQ(*main->Attr("data-relay-id"), "r1");
  EXPECT_EQ(*main->Attr("data-entry"), "https://r1.example");
  EXPECT_EQ(*main->Attr("data-relay-name"), "Relay r1");
  EXPECT_EQ(*main->Attr("data-device"), "D");
  EXPECT_EQ(*main->Attr("data-slot"), "1");
  EXPECT_EQ(*main->Attr("data-ping"), "/dt/ping");
  EXPECT_EQ(*main->Attr("data-landing"), "/dt/");
  EXPECT_FALSE(main->Attr("data-csrf")->empty());
  // A null pointer means the attribute is absent, not empty: alice is the default and so no pick,
  // and an owner's page names no role.
  EXPECT_EQ(main->Attr("data-user"), nullptr);
  EXPECT_EQ(main->Attr("data-role"), nullptr);
  EXPECT_TRUE(contains(a.body, "正在连接…"));
  int scripts = 0;
  for (const Token& t : toks) {
    if (t.kind != Token::StartTag || t.name != "script") continue;
    ++scripts;
    ASSERT_NE(t.Attr("src"), nullptr);  // no inline script
    EXPECT_EQ(*t.Attr("src"), "/ui/static/v2/devterm-launch.js");
  }
  EXPECT_EQ(scripts, 1);
  // "disabled" is a boolean attribute that works by being present, so the check is for its absence
  // and not for a value.
  EXPECT_EQ(byID(toks, "dt-open")->Attr("disabled"), nullptr);

  // A typed address never starts by itself.
  a = launch("d-D/1", "none");
  ASSERT_EQ(a.status, 200);
  // The token list is a temporary that lives to the end of this statement, so the pointer into it
  // must not be kept.
  EXPECT_EQ(*byID(Tokenize(a.body), "dt-launch")->Attr("data-auto"), "0");
  EXPECT_TRUE(contains(a.body, "确认无误后点「打开」"));

  // An unknown relay is never echoed.
  a = launch("d-D/1?relay=nope%22x&user=bob");
  // An unknown relay still gets a page, with the reason on it and the button disabled, rather than
  // an error. The query value decodes to one with a quote in it, which would show up if it reached
  // the markup.
  ASSERT_EQ(a.status, 200);
  toks = Tokenize(a.body);
  // main pointed into the list that was just replaced, so it has to be looked up again.
  main = byID(toks, "dt-launch");
  // The id and entry attributes are present but empty, while the relay name is left out entirely.
  EXPECT_EQ(*main->Attr("data-relay-id"), "");
  EXPECT_EQ(*main->Attr("data-entry"), "");
  EXPECT_EQ(main->Attr("data-relay-name"), nullptr);
  EXPECT_EQ(*main->Attr("data-user"), "bob");
  EXPECT_FALSE(contains(a.body, "nope"));
  EXPECT_TRUE(contains(a.body, "未知中转"));
  EXPECT_TRUE(contains(a.body, "所选中转不可用(不在可用的中转里),"));
  EXPECT_NE(byID(toks, "dt-open")->Attr("disabled"), nullptr);
}

TEST_F(DevTermOpen, OpenRefusedUnlessSameOrigin) {
  struct Case {
    std::string name;
    testing::HeaderList headers;
  };
  // Each case breaks a single condition and keeps the other one right. The look-alike differs from
  // the console's origin only in its port, 8081 against 8080.
  for (const auto& c : std::vector<Case>{
           {"no Origin", {{"Sec-Fetch-Site", "same-origin"}}},
           {"typed-address fetch site", {{"Origin", std::string(testing::kConsoleOrigin)}, {"Sec-Fetch-Site", "none"}}},
           {"a look-alike origin", {{"Origin", "http://127.0.0.1:8081"}, {"Sec-Fetch-Site", "same-origin"}}},
           {"not an origin", {{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}},
       }) {
    // A new capture for each case keeps one request's audit lines out of the next comparison.
    base::testing::LogCapture log;
    auto a = open(R"({"d":"D","slot":1,"relay":"r1"})", c.headers);
    EXPECT_EQ(a.status, 403) << c.name;
    EXPECT_EQ(a.body, "{\"error\":\"forbidden\"}\n") << c.name;
    const std::string why = " - err=rejected: cross-origin request (Origin / Sec-Fetch-Site)";
    // One refusal writes two audit lines, first for devterm.open and then for devterm.open_relay;
    // the comparison fixes their number and order.
    EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: a@example.com devterm.open" + why,
                                                      "admin: a@example.com devterm.open_relay" + why}))
        << c.name;
  }
}

TEST_F(DevTermOpen, OpenAnswersTheTickets) {
  auto a = open(R"({"d":"D","slot":1,"relay":"r1"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  // Unlike the renew endpoint, this one is for the console's own pages and grants no other origin
  // access to the tickets.
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), "");
  std::string ticket, renewCred, entry;
  ASSERT_TRUE(base::json::DecodeValue(a.body, [&](const base::json::Val& v) -> base::Result<void> {
    TRY(base::json::Get(v, "ticket", &ticket));
    TRY(base::json::Get(v, "renew", &renewCred));
    return base::json::Get(v, "entry", &entry);
  }));
  EXPECT_FALSE(ticket.empty());
  EXPECT_FALSE(renewCred.empty());
  EXPECT_EQ(entry, "https://r1.example");

  // The decoding is strict: a slot given as a string, an unknown key, a second value after the
  // object and plain text all end in the same answer.
  for (const std::string body : {R"({"d":"D","slot":"1","relay":"r1"})", R"({"d":"D","slot":1,"relay":"r1","x":1})",
                                 R"({"d":"D","slot":1} {})", "not json"}) {
    auto bad = open(body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body, "{\"error\":\"bad_json\"}\n") << body;
  }
  // A service refusal keeps its code.
  auto refused = open(R"({"d":"D","slot":1,"relay":"r3"})");
  // The fixture has r3 disabled. The request itself is well formed and of the same origin, so the
  // refusal comes from the service as a conflict, not as a 400 or 403.
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"error\":\"devterm_relay_unavailable\"}\n");
}

TEST_F(DevTermOpen, RenewPreflight) {
  // No cookie is sent, because browsers send preflights without credentials; the answer cannot
  // depend on a session.
  auto pre = [&](const std::string& origin) {
    return testing::serve(routes_, "OPTIONS", "/ui/admin/devterm/renew", {{"Origin", origin}});
  };
  auto a = pre("https://r1.example");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  // The origin is named rather than given as "*", since browsers reject the wildcard for requests
  // with credentials. As the answer then differs by origin, Vary has to tell caches so.
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), "https://r1.example");
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_TRUE(contains(a.headers.Get("Vary"), "Origin"));
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Headers"), "Content-Type, X-Devterm-Renew");
  // An unknown origin, a disabled relay's and an empty one still get 204. The missing headers are
  // the refusal, and the browser enforces it by not sending the POST.
  for (const std::string origin : {"https://evil.example", "https://r3.example", ""}) {
    a = pre(origin);
    EXPECT_EQ(a.status, 204) << origin;
    EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), "") << origin;
    EXPECT_EQ(a.headers.Get("Access-Control-Allow-Methods"), "") << origin;
  }
}

TEST_F(DevTermOpen, RenewGate) {
  // The credential is good, so the refusals up to the last case come from the gate or the missing
  // session and not from the credential.
  const std::string cred = renewCredential();
  ASSERT_FALSE(cred.empty());
  struct Case {
    std::string name, origin;
    testing::HeaderList headers;
    bool cookie;
    int status;
    std::string body;
    bool cors;
    std::string audit;  // the rejection's reason; empty: no audit line
  };
  // The order of checks shows in the results. CORS headers appear once the origin is known to be a
  // relay's, even on a refusal. A cross-site request without a cookie gets 403 and not 401, so the
  // gate precedes the session check; it has no audit line, as there is no account to name. The
  // last case passes the gate, because r2 is an active relay, and fails because the credential was
  // issued for r1.
  for (const auto& c : std::vector<Case>{
           {"no Origin", "", relayHeaders(), true, 403, "forbidden", false, "missing Origin"},
           {"not a relay", "https://evil.example", relayHeaders(), true, 403, "forbidden", false,
            "unregistered Origin"},
           {"cross-site", "https://r1.example", relayHeaders("cross-site"), true, 403, "forbidden", true,
            "Sec-Fetch-Site cross-site"},
           {"same-origin from a relay", "https://r1.example", relayHeaders("same-origin"), true, 403, "forbidden",
            true, "Sec-Fetch-Site same-origin"},
           {"no custom header", "https://r1.example", {{"Content-Type", "application/json"}}, true, 403, "forbidden",
            true, "missing X-Devterm-Renew or JSON content type"},
           {"custom header true", "https://r1.example",
            {{"Content-Type", "application/json"}, {"X-Devterm-Renew", "true"}}, true, 403, "forbidden", true,
            "missing X-Devterm-Renew or JSON content type"},
           {"text/plain", "https://r1.example", {{"Content-Type", "text/plain"}, {"X-Devterm-Renew", "1"}}, true, 403,
            "forbidden", true, "missing X-Devterm-Renew or JSON content type"},
           {"cross-site without a cookie", "https://r1.example", relayHeaders("cross-site"), false, 403, "forbidden",
            true, ""},
           {"no cookie", "https://r1.example", relayHeaders(), false, 401, "unauthorized", true, ""},
           {"another relay's origin", "https://r2.example", relayHeaders(), true, 403, "devterm_renew_invalid", true,
            ""},
       }) {
    base::testing::LogCapture log;
    auto a = renew(c.origin, cred, c.headers, c.cookie);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, "{\"error\":\"" + c.body + "\"}\n") << c.name;
    // An origin that is not a relay's gets no CORS header, so its page cannot read even the error.
    EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), c.cors ? c.origin : "") << c.name;
    EXPECT_EQ(a.headers.Get("Access-Control-Allow-Credentials"), c.cors ? "true" : "") << c.name;
    std::vector<std::string> rejected;
    // Only the gate's own rejections are picked out; other audit lines of the request do not
    // matter here.
    for (const auto& l : log.audits()) {
      if (contains(l, "err=rejected: ")) rejected.push_back(l);
    }
    if (c.audit.empty()) {
      EXPECT_EQ(rejected, std::vector<std::string>{}) << c.name;
    } else {
      // Comparing the whole list also proves that a rejection is written once.
      EXPECT_EQ(rejected, std::vector<std::string>{"admin: a@example.com devterm.renew - err=rejected: " + c.audit})
          << c.name;
    }
  }
}

TEST_F(DevTermOpen, RenewAnswersAFreshTicket) {
  // The same credential serves all the renewals below, so a renewal must not use it up.
  const std::string cred = renewCredential();
  // Another spelling of r1's origin; the answer repeats it as sent.
  for (const std::string origin : {"https://r1.example", "https://R1.example:443"}) {
    // The capital letter and the explicit default port normalise to r1's origin. The header still
    // has to repeat the sent spelling, since the browser compares it with its own origin as text.
    auto a = renew(origin, cred, relayHeaders());
    ASSERT_EQ(a.status, 200) << origin << ": " << a.body;
    EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), origin);
    EXPECT_TRUE(contains(a.body, "{\"ticket\":\"")) << a.body;
  }
  // Browsers that send no fetch site pass the gate.
  EXPECT_EQ(renew("https://r1.example", cred, relayHeaders("")).status, 200);
  // Sent without the renew helper, which can only build a body with the one key. The extra key
  // makes the decoding fail before the credential "x" could matter.
  auto bad = testing::serve(routes_, "POST", "/ui/admin/devterm/renew",
                       {{"Cookie", "velta_session=" + token("acct_a")}, {"Origin", "https://r1.example"},
                        {"Content-Type", "application/json"}, {"X-Devterm-Renew", "1"}},
                       R"({"renew":"x","more":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"bad_json\"}\n");
  // The error carries the CORS header as well, so that the relay's page can read which error it
  // got.
  EXPECT_EQ(bad.headers.Get("Access-Control-Allow-Origin"), "https://r1.example");
}

}  // namespace
}  // namespace webui
