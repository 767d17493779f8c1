/*
 * Checks the terminals page at three levels: the plain functions that choose titles, slots,
 * options and row order; the HTTP routes, driven through a fixture; and the template rendered
 * directly with hostile values. Page tests first arrange shares, notes, bindings and session
 * listings on the fixture, then issue a request, because the rendered row depends on that state at
 * the time of the call. The HTML that comes back is tokenized, and parseRow reduces one device's
 * table row to plain fields. Literal substring checks cover what lies outside a row, such as
 * account cards and the global block.
 */
#include "internal/webui/terminals/terminals.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/coordsvc/fleet/terminal_registry.h"
#include "internal/termgwclient/fakehost_test.h"
#include "internal/webterm/tmux.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/terminals/terminals_fixture_test.h"

namespace webui {
namespace {

using namespace std::chrono_literals;
using html::testing::Token;
using testing::TerminalsPage;
using testing::fakeSessions;

// ---- the view-model rules

TEST(TerminalsRules, IdleTexts) {
  // The cases sit on both sides of each unit change, and the value is cut down, never rounded:
  // 7199 seconds is one second short of two hours and still reads 1h, and 200000 / 86400 = 2.3
  // reads 2d. A negative idle time counts as under a minute.
  for (const auto& [secs, want] : std::vector<std::pair<std::int64_t, std::string>>{
           {-5, "<1m"}, {0, "<1m"}, {59, "<1m"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"}, {7199, "1h"},
           {86399, "23h"}, {86400, "1d"}, {200000, "2d"}}) {
    EXPECT_EQ(webtermIdleText(secs), want) << secs;
  }
}

// A title is the short address followed by a label. The note wins when anything of it is left
// after cleaning; otherwise the label is the slot number and device name.
TEST(TerminalsRules, TabTitles) {
  std::string han;
  for (int i = 0; i < 44; ++i) han += "终";  // 132 bytes of three-byte characters
  struct Case {
    std::string note, name, ip;
    int slot;
    std::string want;
  };
  // A note made of digits gets a # in front, since 3.7 followed directly by 42 would read as the
  // address 3.742. Other notes are joined without a separator. The slot number shows only when
  // there is no usable note, so the first row's slot 1 leaves no trace in 3.7build.
  for (const auto& c : std::vector<Case>{
           {" build\x01 ", "web01", "10.168.3.7", 1, "3.7build"},
           {"42", "web01", "10.168.3.7", 1, "3.7#42"},
           {"", "web01", "10.168.3.7", 2, "3.7#2.web01"},
           {" \x7f\xc2\x85 ", " web01 ", " 10.168.3.7 ", 2, "3.7#2.web01"},  // a note of control characters only
           {"", "web01", "fd00::1", 3, "fd00::1#3.web01"},                    // not dotted: the whole address
       }) {
    EXPECT_EQ(terminalSlotTabTitle(c.note, c.name, c.ip, c.slot), c.want) << c.note;
  }
  // 120 bytes at most, never half a character: 40 of the 44.
  const std::string cut = sanitizeTitleLabel(han);
  EXPECT_EQ(cut.size(), 120u);
  EXPECT_EQ(cut, han.substr(0, 120));
  // One byte plus 39 characters of three bytes makes 118; a fortieth character would end at byte
  // 121, past the limit. The cut therefore falls back to 118 bytes, which is "a" and the first 117
  // bytes of han.
  EXPECT_EQ(sanitizeTitleLabel("a" + han), "a" + han.substr(0, 117));  // byte 120 inside a character
  // The bytes c2 9f are one control character in UTF-8, so a filter that looks at single ASCII
  // bytes would miss it. With nothing left, the fixed word stands in for an empty label.
  EXPECT_EQ(sanitizeTitleLabel(" \t\x02\xc2\x9f "), "terminal");
  EXPECT_EQ(lastTwoOctets("10.168.3.7"), "3.7");
  // Text without four dotted parts comes back unchanged.
  EXPECT_EQ(lastTwoOctets("web"), "web");
}

// Builds a slot whose session state is known; a test that needs the unknown state sets SessUnknown
// itself afterwards.
templates::terminalSlot slot(int n, bool live = false, std::string note = {}) {
  templates::terminalSlot s;
  s.Slot = n;
  s.HasSession = live;
  s.Note = std::move(note);
  return s;
}

// Reduces the slot pointers to their numbers, so that a failed comparison prints a readable order
// instead of addresses.
std::vector<int> order(const std::vector<const templates::terminalSlot*>& v) {
  std::vector<int> out;
  for (const auto* s : v) out.push_back(s->Slot);
  return out;
}

// Slots with a note come first, live or not, then live ones without a note, and last the lowest
// slot that is neither, so there is a free one to open. Within each of these the slot number
// decides.
TEST(TerminalsRules, VisibleSlots) {
  struct Case {
    std::string name;
    std::vector<templates::terminalSlot> slots;
    std::vector<int> want;
  };
  // In "live 3, note 5" the note puts 5 ahead of the live 3, and 1 follows as the lowest free
  // slot. In "all taken" no free slot remains: the noted 3 leads and the live 1, 2, 4 and 5 follow
  // in number order.
  for (auto& c : std::vector<Case>{
           {"nothing live or noted", {slot(1), slot(2), slot(3), slot(4), slot(5)}, {1}},
           {"live 3", {slot(1), slot(2), slot(3, true), slot(4), slot(5)}, {3, 1}},
           {"live 3, note 5", {slot(1), slot(2), slot(3, true), slot(4), slot(5, false, "n")}, {5, 3, 1}},
           {"live 1 and 2", {slot(1, true), slot(2, true), slot(3), slot(4), slot(5)}, {1, 2, 3}},
           {"noted live before live", {slot(1, true), slot(2, true, "b"), slot(3), slot(4), slot(5)}, {2, 1, 3}},
           {"all taken", {slot(1, true), slot(2, true), slot(3, false, "c"), slot(4, true), slot(5, true)},
            {3, 1, 2, 4, 5}},
       }) {
    templates::terminalDeviceRow row;
    row.Slots = c.slots;
    EXPECT_EQ(order(row.VisibleSlots()), c.want) << c.name;
  }
  // An unknown state shows all five and no count.
  templates::terminalDeviceRow unknown;
  for (int n = 1; n <= 5; ++n) {
    unknown.Slots.push_back(slot(n));
    // The flag is set on each slot, as it is kept per slot and not on the row.
    unknown.Slots.back().SessUnknown = true;
  }
  EXPECT_EQ(order(unknown.VisibleSlots()), (std::vector<int>{1, 2, 3, 4, 5}));
  // The empty text matters: saying that there are no terminals would be a claim the failed lookup
  // can't support.
  EXPECT_EQ(unknown.TermCountText(), "");
  templates::terminalDeviceRow counted;
  // Only live slots enter the count, so slots 2 and 3 give two.
  counted.Slots = {slot(1), slot(2, true), slot(3, true), slot(4), slot(5)};
  EXPECT_EQ(counted.TermCountText(), "2 个终端");
  counted.Slots = {slot(1), slot(2), slot(3), slot(4), slot(5)};
  EXPECT_EQ(counted.TermCountText(), "无终端");
}

// A relay entry is offered when the host has a front-door label and is neither the row's own host
// nor coord. A stored choice that fails these rules is still listed, with a flag that tells why,
// so the select can show what is saved.
TEST(TerminalsRules, EntryOptions) {
  webterm::HostSet set;
  set.Hosts["a"] = {.Name = "Host A", .EdgeLabel = "a"};
  set.Hosts["b"] = {.Name = ""};  // no front-door label
  set.Hosts["coord"] = {.Name = "本机(当前 coord)", .EdgeLabel = "coord"};
  set.Hosts["r"] = {.Name = "Row", .EdgeLabel = "r"};
  set.Entries["r"]["a"] = "https://a.edge.test/relay/r";
  // The letters are joined in the fixed order S, N, U, so a combination of flags has exactly one
  // spelling in the expected strings.
  auto flags = [](const templates::entryOption& o) {
    return std::string(o.Stale ? "S" : "") + (o.NotProvisioned ? "N" : "") + (o.Unlabeled ? "U" : "");
  };
  struct Case {
    std::string stored;
    std::vector<std::string> want;  // id:name:flags
  };
  // For row host r, only a qualifies: b lacks a label, coord is excluded despite having one, and r
  // is the row itself. Storing b appends it as unlabeled, with its ID in place of the empty name.
  // Storing x, which is not in the host set, appends it as stale.
  for (const auto& c : std::vector<Case>{{"", {"a:Host A:"}},
                                         {"a", {"a:Host A:"}},
                                         {"b", {"a:Host A:", "b:b:U"}},
                                         {"x", {"a:Host A:", "x:x:S"}}}) {
    std::vector<std::string> got;
    for (const auto& o : buildDeviceEntryOptions(set, "r", c.stored)) got.push_back(o.ID + ":" + o.Name + ":" + flags(o));
    EXPECT_EQ(got, c.want) << c.stored;
  }
  // From a row host without a relay entry to a, a is not provisioned.
  auto fromB = buildDeviceEntryOptions(set, "b", "");
  ASSERT_EQ(fromB.size(), 2u);
  // Entries holds nothing under b, so both candidates carry N. They are still offered, and r
  // appears here because the row host is now b.
  EXPECT_EQ(fromB[0].ID + flags(fromB[0]) + fromB[1].ID + flags(fromB[1]), "aNrN");
  std::vector<std::string> hosts;
  for (const auto& h : buildDeviceHostOptions(set)) hosts.push_back(h.ID);
  // The host select is wider than the entry select: b without a label and coord are both valid
  // places to run terminals.
  EXPECT_EQ(hosts, (std::vector<std::string>{"a", "b", "coord", "r"}));
}

TEST(TerminalsRules, RowOrderByOpenCountThenAddress) {
  auto dev = [](std::string id, std::string vip) {
    protocol::Device d;
    d.ID = std::move(id);
    d.VirtualIP = std::move(vip);
    return d;
  };
  const std::vector<protocol::Device> devs = {dev("v6", "fd00::1"), dev("ten", "10.168.0.10"), dev("nine", "10.168.0.9"),
                                              dev("busy", "10.168.0.50"), dev("two", "10.168.0.2")};
  std::vector<std::string> got;
  // The counts run parallel to devs, so busy has two open terminals and two has one. The result
  // holds indexes into devs, not devices. Among the three with no terminal, nine precedes ten by
  // number and the IPv6 address comes last.
  for (std::size_t i : terminalRowOrder(devs, {0, 0, 0, 2, 1})) got.push_back(devs[i].ID);
  EXPECT_EQ(got, (std::vector<std::string>{"busy", "two", "nine", "ten", "v6"}));
}

// ---- the page over a store, a stand-in session manager and host set

// One slot line of a rendered row.
struct slotLine {
  int slot = 0;
  std::string label, dot, dotTitle, link, href, target;
};
// found tells a missing row apart from a row whose fields are merely empty, so tests assert it
// before they trust the rest.
struct listedRow {
  bool found = false;
  std::string count;
  std::string sharedFrom;
  bool entrySelect = false, hostSelect = false;
  std::vector<slotLine> slots;
};

// Finds the device's table row by its id, then reads tokens up to the next closing tr. Count,
// sharing text and selects belong to the row; label, dot and link go to the slot opened most
// recently.
listedRow parseRow(const std::string& html, const std::string& deviceID) {
  listedRow v;
  auto toks = html::testing::Tokenize(html);
  std::size_t i = 0;
  for (; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.kind == Token::StartTag && t.name == "tr" && t.Attr("id") && *t.Attr("id") == "term-row-" + deviceID) break;
  }
  if (i == toks.size()) return v;
  v.found = true;
  // Takes text only from the token right after the start tag. An element that begins with a nested
  // tag therefore yields an empty string, as does one without content.
  auto textAfter = [&](std::size_t k) { return k + 1 < toks.size() && toks[k + 1].kind == Token::Text ? toks[k + 1].text : ""; };
  auto cls = [](const Token& t) { return t.Attr("class") ? *t.Attr("class") : std::string(); };
  for (++i; i < toks.size() && !(toks[i].kind == Token::EndTag && toks[i].name == "tr"); ++i) {
    const Token& t = toks[i];
    if (t.kind != Token::StartTag) continue;
    const std::string c = cls(t);
    if (c.find("term-count") != std::string::npos) v.count = textAfter(i);
    if (c.find("term-shared-from") != std::string::npos) v.sharedFrom = textAfter(i);
    if (t.name == "select" && t.Attr("name") && *t.Attr("name") == "entry_id") v.entrySelect = true;
    if (t.name == "select" && t.Attr("name") && *t.Attr("name") == "host") v.hostSelect = true;
    // The class is compared whole here. A substring search would also match term-slot-label and
    // start a second slot in the middle of the first.
    if (c == "term-slot") v.slots.push_back({.slot = std::stoi(*t.Attr("data-slot"))});
    // Anything before the first slot belongs to the row itself, and calling back() on an empty
    // vector would be undefined behaviour.
    if (v.slots.empty()) continue;
    if (c == "term-slot-label") v.slots.back().label = textAfter(i);
    // A prefix match, because the dot may carry further class names after the first.
    if (c.starts_with("term-dot")) {
      v.slots.back().dot = textAfter(i);
      v.slots.back().dotTitle = t.Attr("title") ? *t.Attr("title") : "";
    }
    if (t.name == "a") {
      v.slots.back().link = textAfter(i);
      v.slots.back().href = *t.Attr("href");
      v.slots.back().target = t.Attr("target") ? *t.Attr("target") : "";
    }
  }
  return v;
}

std::vector<int> slotNumbers(const listedRow& v) {
  std::vector<int> out;
  for (const auto& s : v.slots) out.push_back(s.slot);
  return out;
}

TEST_F(TerminalsPage, AFreshDeviceShowsOneSlotToOpen) {
  auto a = call("acct_owner", "GET", "/ui/admin/terminals");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("<h1>服务器终端</h1>"), std::string::npos);
  EXPECT_NE(a.body.find("id=\"acct-grp-acct_owner\" data-account=\"acct_owner\" open"), std::string::npos);
  EXPECT_NE(a.body.find("账号: owner@example.test"), std::string::npos);
  auto row = parseRow(a.body, "D");
  ASSERT_TRUE(row.found);
  ASSERT_EQ(row.slots.size(), 1u);
  const slotLine& s = row.slots[0];
  EXPECT_EQ(s.label, "#1");
  EXPECT_EQ(s.dot, "✕");
  EXPECT_EQ(s.dotTitle, "未开启");
  EXPECT_EQ(s.link, "开启");
  EXPECT_EQ(s.target, "_blank");
  EXPECT_EQ(s.href, "/ui/admin/terminal/d-D/?arg=vip010168000002&titleFixed=0.2%231.web01");
  EXPECT_EQ(row.count, "无终端");
  EXPECT_TRUE(row.hostSelect && row.entrySelect);
  // Every account's card, the owner's own open; the filter lists them all.
  EXPECT_NE(a.body.find("id=\"acct-grp-acct_a\" data-account=\"acct_a\">"), std::string::npos);
  // The filter starts on the choice for all accounts because the request named none.
  EXPECT_NE(a.body.find("<option value=\"all\" selected>所有账号</option>"), std::string::npos);
  EXPECT_NE(a.body.find("id=\"terminals-global\""), std::string::npos);
  EXPECT_NE(a.body.find("name=\"webterm_max\""), std::string::npos);  // the owner's settings card
}

TEST_F(TerminalsPage, LiveAndNotedSlotsComeFirst) {
  // Only the first name fits the device: its vip part matches and x3 marks slot 3. The second
  // session belongs to no slot of this row, so the count stays at one although two sessions exist.
  sessions_->byAccount["acct_owner"] = {{.Name = "web-vip010168000002x3", .Attached = false, .IdleSeconds = 3600},
                                        {.Name = "web-other", .Attached = true}};
  // Slot 5 gets a note but no session, which is enough to bring it to the front of the row.
  note("D", "acct_owner", 5, "build");
  auto a = call("acct_owner", "GET", "/ui/admin/terminals/row?device_id=D");
  ASSERT_EQ(a.status, 200) << a.body;
  auto row = parseRow(a.body, "D");
  EXPECT_EQ(slotNumbers(row), (std::vector<int>{5, 3, 1}));
  EXPECT_EQ(row.count, "1 个终端");
  ASSERT_EQ(row.slots.size(), 3u);
  EXPECT_EQ(row.slots[0].label, "build");
  // A note alone doesn't make a slot live, so the link still offers to open it, while slot 3 with
  // its session offers to enter.
  EXPECT_EQ(row.slots[0].link, "开启");
  EXPECT_NE(row.slots[0].href.find("titleFixed=0.2build"), std::string::npos) << row.slots[0].href;
  EXPECT_EQ(row.slots[1].link, "进入");
  EXPECT_EQ(row.slots[1].dot, "○");
  // 3600 idle seconds pass through the same idle text rule as above and come out as 1h.
  EXPECT_EQ(row.slots[1].dotTitle, "空闲 1h");
  EXPECT_NE(a.body.find("name=\"name\" value=\"web-vip010168000002x3\""), std::string::npos);  // its kill form
  EXPECT_NE(a.body.find("关闭「web01 #3」?"), std::string::npos);
}

TEST_F(TerminalsPage, AMemberSeesOnlyTheOwnGroupThenTheSharedIn) {
  shareTerminal("acct_owner", "acct_a", "D");
  // The filter can't widen a member's view: naming another account, asking for all and asking for
  // nothing must give the same two groups.
  for (const char* target : {"/ui/admin/terminals/body?account=acct_owner", "/ui/admin/terminals/body?account=all",
                             "/ui/admin/terminals/body"}) {
    auto a = call("acct_a", "GET", target);
    ASSERT_EQ(a.status, 200) << a.body;
    const auto own = a.body.find("id=\"acct-grp-acct_a\" data-account=\"acct_a\" open");
    const auto shared = a.body.find("id=\"acct-grp-shared-in\" data-account=\"shared-in\" open");
    ASSERT_NE(own, std::string::npos) << target;
    ASSERT_NE(shared, std::string::npos) << target;
    // Both positions are known to exist here, so the comparison really tests the order of the
    // groups.
    EXPECT_LT(own, shared);
    EXPECT_EQ(a.body.find("acct-grp-acct_owner"), std::string::npos);
    EXPECT_NE(a.body.find("共享给我的设备"), std::string::npos);
    EXPECT_NE(a.body.find("id=\"terminals-global\""), std::string::npos);
    EXPECT_EQ(a.body.find("name=\"webterm_max\""), std::string::npos);  // no settings card for a member
    auto row = parseRow(a.body, "D");
    ASSERT_TRUE(row.found);
    EXPECT_EQ(row.sharedFrom, "共享自 owner@example.test");
    // The grantee may choose where the own terminals run but not the relay entry, so only the host
    // select is drawn on a shared row.
    EXPECT_FALSE(row.entrySelect);
    EXPECT_TRUE(row.hostSelect);
    // The grantee's own session decides the shared slot.
    ASSERT_FALSE(row.slots.empty());
    EXPECT_NE(row.slots[0].href.find("arg=vip010168000002"), std::string::npos);
  }
  // A row of another account's device, an unknown one and none at all.
  for (const auto& [target, status, body] : std::vector<std::tuple<std::string, int, std::string>>{
           {"/ui/admin/terminals/row?device_id=b1", 404, "device not found\n"},
           {"/ui/admin/terminals/row?device_id=nope", 404, "device not found\n"},
           {"/ui/admin/terminals/row", 400, "device_id required\n"}}) {
    // Another account's device and a device that doesn't exist give the same status and body, so
    // the answer doesn't reveal which IDs are in use.
    auto a = call("acct_a", "GET", target);
    EXPECT_EQ(a.status, status) << target;
    EXPECT_EQ(a.body, body) << target;
  }
  // The single-row route must keep the sharing label as well, since its answer replaces the row on
  // the page.
  auto sharedRow = call("acct_a", "GET", "/ui/admin/terminals/row?device_id=D");
  ASSERT_EQ(sharedRow.status, 200);
  EXPECT_EQ(parseRow(sharedRow.body, "D").sharedFrom, "共享自 owner@example.test");
}

TEST_F(TerminalsPage, FiltersOfAViewerWhoSeesAll) {
  struct Case {
    std::string filter;
    bool global;
    std::vector<std::string> groups;
  };
  // For a viewer who sees all accounts, shared-in is no group of its own and acts like no filter.
  // An unknown account still yields one card under the requested ID instead of an empty page.
  for (const auto& c : std::vector<Case>{{"", true, {"acct_a", "acct_b", "acct_owner"}},
                                         {"all", true, {"acct_a", "acct_b", "acct_owner"}},
                                         {"shared-in", true, {"acct_a", "acct_b", "acct_owner"}},
                                         {"acct_b", false, {"acct_b"}},
                                         {"gone", false, {"gone"}}}) {
    auto a = call("acct_owner", "GET", "/ui/admin/terminals/body?account=" + c.filter);
    ASSERT_EQ(a.status, 200) << a.body;
    std::vector<std::string> groups;
    // Each account card is a details element with a data-account attribute, so collecting these
    // gives the groups in page order.
    for (const auto& t : html::testing::Tokenize(a.body)) {
      if (t.kind == Token::StartTag && t.name == "details" && t.Attr("data-account")) groups.push_back(*t.Attr("data-account"));
    }
    EXPECT_EQ(groups, c.groups) << c.filter;
    // The global block and the notice about a single account exclude each other: exactly one of
    // them appears for each filter.
    EXPECT_EQ(a.body.find("id=\"terminals-global\"") != std::string::npos, c.global) << c.filter;
    EXPECT_EQ(a.body.find("已筛选到单个账号") != std::string::npos, !c.global) << c.filter;
  }
  auto one = call("acct_owner", "GET", "/ui/admin/terminals/body?account=acct_b");
  EXPECT_NE(one.body.find("data-account=\"acct_b\" open"), std::string::npos);
  auto gone = call("acct_owner", "GET", "/ui/admin/terminals/body?account=gone");
  EXPECT_NE(gone.body.find("未知账号"), std::string::npos);
  EXPECT_NE(gone.body.find("这个账号不存在或已被删除(<code>gone</code>)"), std::string::npos);
  // The card for an unknown account carries only its message, with no theme form and no device
  // table.
  EXPECT_EQ(gone.body.find("name=\"color_background\""), std::string::npos);
  EXPECT_EQ(gone.body.find("<table"), std::string::npos);
}

TEST_F(TerminalsPage, UnknownStatesShowFiveSlotsToEnter) {
  // D bound to a host nobody listens on; a1's local listing fails.
  registerHost("h1", "http://127.0.0.1:1");
  // Two causes of an unknown state are set up side by side: D's remote host refuses the
  // connection, and the session manager fails for acct_a. Both must end in the same display.
  bind("D", "acct_owner", "h1");
  sessions_->failing.insert("acct_a");
  auto page = call("acct_owner", "GET", "/ui/admin/terminals");
  ASSERT_EQ(page.status, 200) << page.body;
  for (const std::string id : {"D", "a1"}) {
    auto row = parseRow(page.body, id);
    // All five slots are shown because none can be ruled out as live, and the links say enter
    // rather than open.
    EXPECT_EQ(slotNumbers(row), (std::vector<int>{1, 2, 3, 4, 5})) << id;
    EXPECT_EQ(row.count, "") << id;
    for (const auto& s : row.slots) {
      EXPECT_EQ(s.dot, "?");
      EXPECT_EQ(s.link, "进入");
    }
  }
  EXPECT_NE(page.body.find("宿主不可达:无法读取该账号在远端终端宿主上的会话状态,下方槽位状态显示为未知"), std::string::npos);
  // A device bound to a named host gets that host at the end of its title: %20%40h1 decodes to a
  // space and @h1.
  EXPECT_NE(parseRow(page.body, "D").slots[0].href.find("titleFixed=0.2%231.web01%20%40h1"), std::string::npos);
  // Only the owner's group has the alert; b1 is unaffected.
  EXPECT_EQ(parseRow(page.body, "b1").count, "无终端");
  // The single-row route does its own lookup of the session state, so it is checked apart from the
  // full page.
  auto row = call("acct_owner", "GET", "/ui/admin/terminals/row?device_id=D");
  EXPECT_EQ(parseRow(row.body, "D").slots.size(), 5u);
  // The member's own listing failing marks the global block.
  auto member = call("acct_a", "GET", "/ui/admin/terminals");
  ASSERT_EQ(member.status, 200);
  EXPECT_EQ(parseRow(member.body, "a1").count, "");
}

// The note pen is drawn once on the page; every slot's button (five a
// device here) and a row swapped in later point at that drawing.
TEST_F(TerminalsPage, SlotPensPointAtThePagesOneDrawing) {
  sessions_->failing.insert("acct_owner");  // five slots a device
  struct pens {
    int drawings = 0;   // the symbol the buttons use
    int buttons = 0;    // note buttons
    int pointing = 0;   // of those, drawn by reference and with no path of their own
  };
  // A small state machine: a note button's start tag resets the two flags, tags inside it set
  // them, and its end tag adds the result to the totals. Tags outside a note button count only
  // when they are the shared symbol.
  const auto scan = [](const std::string& html) {
    pens p;
    bool inButton = false, ref = false, path = false;
    for (const auto& t : html::testing::Tokenize(html)) {
      if (t.kind == Token::StartTag && t.name == "symbol" && t.Attr("id") && *t.Attr("id") == "term-pen") ++p.drawings;
      if (t.kind == Token::StartTag && t.name == "button" && t.Attr("class") && *t.Attr("class") == "slot-note-edit") {
        inButton = true;
        ref = path = false;
      } else if (inButton && t.kind == Token::StartTag) {
        ref = ref || (t.name == "use" && t.Attr("href") && *t.Attr("href") == "#term-pen");
        path = path || t.name == "path";
      } else if (inButton && t.kind == Token::EndTag && t.name == "button") {
        inButton = false;
        ++p.buttons;
        // The condition adds 0 or 1, so pointing equals buttons only if each button uses the
        // reference and holds no path.
        p.pointing += ref && !path;
      }
    }
    return p;
  };
  auto page = call("acct_owner", "GET", "/ui/admin/terminals");
  ASSERT_EQ(page.status, 200) << page.body;
  const pens onPage = scan(page.body);
  EXPECT_EQ(onPage.drawings, 1);
  // A lower bound, as the page also lists devices of other accounts, whose slots add buttons of
  // their own.
  EXPECT_GE(onPage.buttons, 5);
  EXPECT_EQ(onPage.pointing, onPage.buttons);
  auto row = call("acct_owner", "GET", "/ui/admin/terminals/row?device_id=D");
  ASSERT_EQ(row.status, 200) << row.body;
  const pens inRow = scan(row.body);
  // The row fragment must not bring the symbol along; swapped into a page that has it, it would
  // create a second element with the same id.
  EXPECT_EQ(inRow.drawings, 0);
  EXPECT_EQ(inRow.buttons, 5);
  EXPECT_EQ(inRow.pointing, 5);
}

TEST_F(TerminalsPage, RemoteListingsAreAskedOncePerRender) {
  termgwclient::testing::FakeHost h1("h1", secret_);
  // The first session names its owner's user and the second leaves it empty, which is what the a1
  // checks below depend on.
  h1.Script("/api/sessions", {.Body = R"([{"Name":"web-vip010168000002","Attached":true,"IdleSeconds":0,)"
                                      R"("OwnerUser":"wt_acctowner"},{"Name":"web-vip010168000007","Attached":false,)"
                                      R"("IdleSeconds":120,"OwnerUser":""}])"});
  registerHost("h1", h1.URL());
  bind("D", "acct_owner", "h1");
  bind("a1", "acct_a", "h1");
  auto page = call("acct_owner", "GET", "/ui/admin/terminals");
  ASSERT_EQ(page.status, 200) << page.body;
  // Two devices of two accounts are bound to h1, yet one listing has to serve both within a
  // render.
  EXPECT_EQ(h1.CallsTo("/api/sessions").size(), 1u);
  auto d = parseRow(page.body, "D");
  EXPECT_EQ(d.count, "1 个终端");
  ASSERT_FALSE(d.slots.empty());
  EXPECT_EQ(d.slots[0].dotTitle, "已连接");
  // a1 was never shared out: its session without an owner counts.
  EXPECT_EQ(parseRow(page.body, "a1").count, "1 个终端");
  shareTerminal("acct_a", "acct_b", "a1");
  auto again = call("acct_owner", "GET", "/ui/admin/terminals/body?account=acct_a");
  // The listing is unchanged, but once the device is shared a session without an owner no longer
  // counts for acct_a.
  EXPECT_EQ(parseRow(again.body, "a1").count, "无终端");
}

TEST_F(TerminalsPage, TheReturnHop) {
  // wtret becomes the arg of the terminal URL, and a parameter with the wtc_ prefix is passed on
  // without it: wtc_titleFixed=x arrives as titleFixed=x.
  auto hop = call("acct_owner", "GET", "/ui/admin/terminals?wtret=vip010168000002&wtc_titleFixed=x");
  ASSERT_EQ(hop.status, 302) << hop.body;
  EXPECT_EQ(hop.headers.Get("Location"), "/ui/admin/terminal/d-D/?arg=vip010168000002&titleFixed=x");
  // A stamp 30 seconds in the past counts as recent, and the same request then renders the page
  // instead of redirecting.
  const std::string fresh = std::to_string(base::Time::Now().Unix() - 30);
  auto stay = call("acct_owner", "GET", "/ui/admin/terminals?wtret=vip010168000002&wtc_titleFixed=x&wtts=" + fresh);
  EXPECT_EQ(stay.status, 200);
}

TEST_F(TerminalsPage, TheOutOfBandAnswerIsWholeOrNothing) {
  auto row = templates::terminalDeviceRow{.DeviceID = "D", .Name = "web01"};
  httpd::Request r = *httpd::Request::Make("GET", "/");
  {
    httpd::Response w;
    ASSERT_TRUE(writeRowGlobalOOB(*srv_, w, r, row, templates::terminalsView{}));
    EXPECT_EQ(w.Status(), 200);
    // With this header htmx leaves the request's own target alone, and only the elements marked
    // hx-swap-oob are placed.
    EXPECT_EQ(w.Header().Get("HX-Reswap"), "none");
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
    const std::string& body = w.Body();
    // The table wrapper is needed because an HTML parser drops a tr that stands outside a table.
    EXPECT_TRUE(body.starts_with("<table><tbody><tr id=\"term-row-D\" data-id=\"D\" hx-swap-oob=\"outerHTML\">")) << body;
    EXPECT_NE(body.find("</tr></tbody></table><div id=\"terminals-global\" hx-swap-oob=\"outerHTML\">"),
              std::string::npos);
  }
  srv_->tmplV2 = nullptr;  // no template set: neither fragment renders
  httpd::Response w;
  // A false return comes with an untouched response, body and headers alike, so the caller is
  // still free to send an error.
  EXPECT_FALSE(writeRowGlobalOOB(*srv_, w, r, row, templates::terminalsView{}));
  EXPECT_TRUE(w.Body().empty());
  EXPECT_TRUE(w.Header().Get("HX-Reswap").empty());
}

TEST(TerminalsTemplates, HostileFieldsStayData) {
  // The value tries to leave an attribute, a tag and a JSON string, and ends in U+2028, which some
  // JavaScript parsers treat as a line break.
  const std::string evil = "\"'><script>alert(1)</script><img src=x onerror=alert(2)>{\"a\":\"}]\u2028";
  templates::terminalsView v;
  v.Active = "terminals";
  v.CSRF = html::Secret(std::string(64, 'c'));
  v.Caps = std::map<std::string, bool, std::less<>>{{"terminal.config@all", true}};
  v.ShowGlobal = true;
  v.Filter = evil;
  v.AccountOptions = {{evil, evil}};
  v.Webterm.EnvError = evil;
  templates::terminalDeviceRow row{.CanConfig = true, .DeviceID = evil, .Name = evil, .VIP = evil, .Preset = evil,
                                   .CSRF = v.CSRF};
  for (int n = 1; n <= 5; ++n) {
    // Even slots are live and odd ones are not, so both forms of a slot line are rendered with the
    // hostile text.
    templates::terminalSlot s = slot(n, n % 2 == 0, evil);
    s.SessionName = evil;
    s.IdleText = evil;
    // Unlike the other fields this one stays a proper path, as the loop below requires each link
    // to begin with /ui/. The percent-escaped quote and bracket must not break the attribute.
    s.EnterURL = "/ui/admin/terminal/d-x/?arg=" + std::string("%22%3E");
    row.Slots.push_back(s);
  }
  row.Hosts = {{evil, evil}};
  row.CurrentHost = evil;
  row.Entries = {{.ID = evil, .Name = evil, .Stale = true}};
  row.CanNote = true;
  row.SharedIn = true;
  row.SharedFromEmail = evil;
  templates::terminalAccountGroup g{.Email = evil, .AccountID = evil, .Bg = evil, .FontFamily = evil, .ThemeOK = evil,
                                    .ThemeErr = evil, .CSRF = v.CSRF, .HostErr = evil};
  g.Devices = {row};
  v.Accounts = {g};
  auto out = consoleTemplates()->Render("terminals", v);
  ASSERT_TRUE(out) << out.error().Text();
  std::size_t rows = 0;
  // The check works on tokens, not on text: escaped markup may appear in the output, but it must
  // not parse into an element or an event handler.
  for (const auto& t : html::testing::Tokenize(out->str())) {
    if (t.kind != Token::StartTag) continue;
    EXPECT_NE(t.name, "img");
    EXPECT_EQ(t.Attr("onerror"), nullptr);
    if (t.name == "script") {
      EXPECT_NE(t.Attr("src"), nullptr) << "inline script";
    }
    // The id must decode back to the full hostile string. This proves that the text was escaped
    // and kept, not stripped or cut.
    if (t.name == "tr" && t.Attr("id") && *t.Attr("id") == "term-row-" + evil) ++rows;
    for (const char* a : {"hx-post", "hx-get", "href", "src"}) {
      if (const std::string* u = t.Attr(a)) {
        if (t.name == "use" && *u == "#term-pen") continue;  // the note pen's drawing on the page
        EXPECT_EQ(u->rfind("/ui/", 0), 0u) << a << "=" << *u;
      }
    }
  }
  // Exactly one match also guards the loop against passing on output that never contained the row.
  EXPECT_EQ(rows, 1u);
}

}  // namespace
}  // namespace webui
