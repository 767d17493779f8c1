// The console shell: navigation gates, the account menu, the read-only
// state, the per-page assets, the dialogs, the account filter, and data
// that tries to break out of its place.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/webui/html/testing.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui {
namespace {

using html::testing::Shape;
using html::testing::Token;
using html::testing::Tokenize;

// Builds a frame by hand, with no server or store. What is not set keeps its default: no theme, a
// device count of 0, writable, not the owner.
baseData frame(std::vector<std::string> caps = {}) {
  baseData f;
  f.Email = "ann@example.test";
  f.CSRF = html::Secret("tok123");
  f.Active = "help";
  f.CoordVersion = "1.2.3";
  f.SystemThemeLabel = "跟随系统";
  // Keeps the rule of the real frame that Caps is absent, not empty, when there are no
  // capabilities.
  if (!caps.empty()) {
    f.Caps.emplace();
    for (auto& c : caps) f.Caps->emplace(c, true);
  }
  return f;
}

// Renders header, a marker paragraph and footer into one builder in page order, so that the tests
// see a whole document and not fragments.
std::string page(const baseData& f) {
  html::Builder b;
  templates::header(b, f);
  b("<p>content</p>");
  templates::footer(b, f);
  // Take consumes the builder; the markup is copied into a string of its own before the temporary
  // result is gone.
  return std::string(std::move(b).Take().str());
}

// Collects the keys in document order, so comparing the vector checks which entries show and also
// their sequence.
std::vector<std::string> navKeys(const std::vector<Token>& toks) {
  std::vector<std::string> keys;
  for (const auto& t : toks) {
    if (t.kind == Token::StartTag && t.Attr("data-nav")) keys.push_back(*t.Attr("data-nav"));
  }
  return keys;
}

// Returns the first match or null. The whole attribute value must match, so class "acct-btn" does
// not find "acct-btn current". The pointer refers into toks and is invalid once that vector is
// reassigned.
const Token* find(const std::vector<Token>& toks, std::string_view name, std::string_view attr, std::string_view value) {
  for (const auto& t : toks) {
    if (t.kind == Token::StartTag && t.name == name && t.Attr(attr) && *t.Attr(attr) == value) return &t;
  }
  return nullptr;
}

// The text following the start tag matched by name/attr/value.
std::string textAfter(const std::vector<Token>& toks, std::string_view name, std::string_view attr,
                      std::string_view value) {
  // Writing the bound as i + 1 < size() avoids the wrap-around that size() - 1 would give on an
  // empty vector.
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    const auto& t = toks[i];
    // A match that is not directly followed by text is skipped and the search goes on, so an empty
    // result can mean a missing tag or a tag without leading text.
    if (t.kind == Token::StartTag && t.name == name && t.Attr(attr) && *t.Attr(attr) == value &&
        toks[i + 1].kind == Token::Text)
      return toks[i + 1].text;
  }
  return "";
}

// Takes scripts that have a src, and stylesheet links; inline scripts and preload links stay out,
// which is why the fonts are counted separately below.
std::vector<std::string> assetURLs(const std::vector<Token>& toks) {
  std::vector<std::string> out;
  for (const auto& t : toks) {
    if (t.kind != Token::StartTag) continue;
    if (t.name == "script" && t.Attr("src")) out.push_back(*t.Attr("src"));
    if (t.name == "link" && t.Attr("rel") && *t.Attr("rel") == "stylesheet") out.push_back(*t.Attr("href"));
  }
  return out;
}

// Capabilities and NavDevTerm are varied independently; "shares" and "board" are expected even
// with no capability at all.
TEST(Shell, NavigationFollowsTheGates) {
  struct Case {
    std::string name;
    std::vector<std::string> caps;
    bool devterm;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"device.view@self",     "terminal.use@self",  "topology.view@self",
                                        "route.govern@global",  "exitnode.govern@global", "gateway.manage@self",
                                        "disconnect.view@self", "server.settings@global", "device.control@all"};
  for (const auto& c : std::vector<Case>{
           {"member with two views", {"device.view@self", "topology.view@self"}, false,
            {"devices", "topology", "shares", "board"}},
           {"no capability at all", {}, false, {"shares", "board"}},
           {"everything but the device terminal", all, false,
            {"devices", "terminals", "topology", "routes", "exit", "gateway", "disconnects", "servers", "operations",
             "shares", "board"}},
           {"device terminal visible", {"terminal.use@self"}, true, {"terminals", "devterm", "shares", "board"}},
       }) {
    baseData f = frame(c.caps);
    // Set directly, since the template trusts the field and does not work the gate out again: the
    // third case holds terminal.use@self and still shows no "devterm" entry.
    f.NavDevTerm = c.devterm;
    EXPECT_EQ(navKeys(Tokenize(page(f))), c.want) << c.name;
  }
}

TEST(Shell, DeviceCounterActiveItemAndAccountButton) {
  baseData f = frame({"device.view@self"});
  f.Active = "devices";
  auto toks = Tokenize(page(f));
  // A count of 0 stands for "not computed", so no counter element may be drawn.
  EXPECT_EQ(find(toks, "span", "class", "nav-count"), nullptr);
  const Token* dev = find(toks, "a", "data-nav", "devices");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(*dev->Attr("class"), "nav-item active");
  EXPECT_EQ(*dev->Attr("href"), "/ui/devices");
  EXPECT_EQ(*find(toks, "a", "data-nav", "board")->Attr("class"), "nav-item");
  // Not an account page: the account button is not the current place.
  EXPECT_EQ(find(toks, "summary", "class", "acct-btn")->Attr("aria-current"), nullptr);

  f.NavDeviceCount = 7;
  // This key belongs to an account page, so the account button now carries the "current" mark that
  // it lacked above.
  f.Active = "reclaim";
  // Starts with a two-byte letter: the avatar has to take the whole character, not its first byte,
  // and raise it to "É".
  f.Email = "émile@example.test";
  f.IsAdmin = true;
  toks = Tokenize(page(f));
  EXPECT_EQ(textAfter(toks, "span", "class", "nav-count"), "7");
  EXPECT_NE(find(toks, "summary", "class", "acct-btn current"), nullptr);
  EXPECT_EQ(textAfter(toks, "span", "class", "avatar"), "É");
  EXPECT_EQ(textAfter(toks, "span", "class", "acct-email"), "émile@example.test");
  EXPECT_EQ(textAfter(toks, "span", "class", "acct-role"), "owner");
  // IsAdmin and the active page key do not bring up this link; the frame holds no capability but
  // device.view@self.
  EXPECT_EQ(find(toks, "a", "href", "/ui/admin/vip-reclaim"), nullptr);
}

TEST(Shell, ThemeAttributeAndReadOnlyState) {
  baseData f = frame();
  // A null attr means that the attribute must be missing: an empty theme and "auto" both leave
  // data-theme out.
  for (auto [theme, attr] : std::vector<std::pair<std::string, const char*>>{
           {"", nullptr}, {"auto", nullptr}, {"dark", "dark"}, {"oled", "oled"}}) {
    f.SystemTheme = theme;
    auto toks = Tokenize(page(f));
    // Index 1 is expected to be the html start tag, which the next line asserts before the value
    // is used.
    const std::string* got = toks[1].Attr("data-theme");
    ASSERT_EQ(toks[1].name, "html");
    EXPECT_EQ(*toks[1].Attr("lang"), "zh");
    if (attr) {
      ASSERT_NE(got, nullptr) << theme;
      EXPECT_EQ(*got, attr);
    } else {
      EXPECT_EQ(got, nullptr) << theme;
    }
  }

  // The button text is the label followed by "主题", so "深色" becomes "深色主题".
  f.SystemThemeLabel = "深色";
  auto toks = Tokenize(page(f));
  const Token* theme = find(toks, "form", "action", "/ui/v2/prefs/theme");
  ASSERT_NE(theme, nullptr);
  EXPECT_EQ(*theme->Attr("method"), "post");
  EXPECT_EQ(textAfter(toks, "button", "title", "切换到下一个主题"), "深色主题");
  EXPECT_EQ(find(toks, "div", "class", "ro-banner"), nullptr);

  f.IsReadOnly = true;
  toks = Tokenize(page(f));
  EXPECT_EQ(textAfter(toks, "div", "class", "ro-banner"), "⚠ 此 coord 为只读 standby —— 设备控制、策略、IP 等写操作已禁用。");
  // On a read-only box the whole theme form goes and a disabled button takes its place, so there
  // is nothing left to submit.
  EXPECT_EQ(find(toks, "form", "action", "/ui/v2/prefs/theme"), nullptr);
  const Token* btn = find(toks, "button", "title", "只读 standby:主题偏好写入已禁用");
  ASSERT_NE(btn, nullptr);
  // disabled is a boolean attribute: its presence counts, not its value.
  EXPECT_NE(btn->Attr("disabled"), nullptr);
  // Logout still works on a read-only box, with its token.
  const Token* logout = find(toks, "form", "action", "/ui/logout");
  ASSERT_NE(logout, nullptr);
  EXPECT_NE(find(toks, "input", "value", "tok123"), nullptr);
}

// The expected order is the common stylesheet, the page's own stylesheet, htmx, the poll gate, the
// app script and last the page's own script. Either page asset may be missing: "help" has no
// script, "topology" no stylesheet, and an unknown key neither.
TEST(Shell, PageAssetsInOrder) {
  struct Case {
    std::string active;
    std::vector<std::string> want;
  };
  const std::string css = "/ui/static/v2/app.css", htmx = "/ui/static/v2/htmx.min.js",
                    gate = "/ui/static/v2/poll-gate.js", app = "/ui/static/v2/app.js";
  for (const auto& c : std::vector<Case>{
           {"help", {css, "/ui/static/v2/pages/help.css", htmx, gate, app}},
           {"board", {css, "/ui/static/v2/pages/board.css", htmx, gate, app}},
           {"topology", {css, htmx, gate, app, "/ui/static/v2/topology.js"}},
           {"routes", {css, "/ui/static/v2/pages/routes.css", htmx, gate, app, "/ui/static/v2/routes.js"}},
           {"operations", {css, "/ui/static/v2/pages/operations.css", htmx, gate, app, "/ui/static/v2/operations.js"}},
           {"shares", {css, "/ui/static/v2/pages/shares.css", htmx, gate, app, "/ui/static/v2/shares.js"}},
           {"nosuchpage", {css, htmx, gate, app}},
       }) {
    baseData f = frame();
    f.Active = c.active;
    auto toks = Tokenize(page(f));
    EXPECT_EQ(assetURLs(toks), c.want) << c.active;
    // The body class is exactly the page key, for an unknown key too.
    const Token* body = find(toks, "body", "class", c.active);
    ASSERT_NE(body, nullptr) << c.active;
  }
  // Exactly the two fonts are preloaded.
  auto toks = Tokenize(page(frame()));
  int preloads = 0;
  for (const auto& t : toks) {
    // Reads rel without a null check, so each link tag of the page is expected to have one.
    if (t.kind == Token::StartTag && t.name == "link" && *t.Attr("rel") == "preload") ++preloads;
  }
  EXPECT_EQ(preloads, 2);
}

// Either rename scope brings up the note dialog, while the IP dialog depends on
// vip.reclaim@global; the rows show that neither capability opens the other's dialog.
TEST(Shell, DialogsFollowTheirCapabilities) {
  struct Case {
    std::vector<std::string> caps;
    bool ip, note;
  };
  for (const auto& c : std::vector<Case>{{{}, false, false},
                                         {{"vip.reclaim@global"}, true, false},
                                         {{"device.rename@self"}, false, true},
                                         {{"device.rename@all"}, false, true}}) {
    auto toks = Tokenize(page(frame(c.caps)));
    EXPECT_EQ(find(toks, "dialog", "id", "ip-dialog") != nullptr, c.ip) << ::testing::PrintToString(c.caps);
    EXPECT_EQ(find(toks, "dialog", "id", "note-dialog") != nullptr, c.note) << ::testing::PrintToString(c.caps);
    // The confirm dialog, the detail drawer and the status area are in the page whatever the
    // capabilities are.
    EXPECT_NE(find(toks, "dialog", "id", "confirm-dialog"), nullptr);
    EXPECT_NE(find(toks, "aside", "aria-label", "设备详情"), nullptr);
    EXPECT_NE(find(toks, "div", "role", "status"), nullptr);
  }
  // With both capabilities the dialogs stand together, and their input fields can be told apart by
  // placeholder and name.
  auto toks = Tokenize(page(frame({"vip.reclaim@global", "device.rename@self"})));
  EXPECT_NE(find(toks, "input", "placeholder", "新 IP 如 10.168.0.50"), nullptr);
  const Token* note = find(toks, "input", "name", "note");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(*note->Attr("maxlength"), "128");
  EXPECT_EQ(*note->Attr("placeholder"), "如:客厅的小电视");
}

TEST(Shell, AccountFilterOnlyWithMoreThanOneAccount) {
  auto render = [](const std::vector<templates::accountOpt>& opts, std::string_view applied) {
    html::Builder b;
    // The tag is left open on purpose: account_include writes an attribute into it, and the ">"
    // follows afterwards.
    b("<div id=\"sec\"");
    templates::account_include(b, opts, applied);
    b("></div>");
    templates::account_filter(b, opts, applied);
    return Tokenize(std::move(b).Take().str());
  };
  // With a single account both templates must write nothing, although an account is applied; what
  // is left is the div's start and end tag.
  auto one = render({{"a1", "a@x"}}, "a1");
  EXPECT_EQ(one.size(), 2u);  // the bare div
  EXPECT_EQ(one[0].Attr("hx-vals"), nullptr);

  auto two = render({{"a1", "a@x"}, {"a2", "b@x"}}, "a2");
  // Compared as parsed JSON, so spacing and escaping inside the attribute do not matter.
  EXPECT_EQ(nlohmann::json::parse(*two[0].Attr("hx-vals")), nlohmann::json({{"account", "a2"}}));
  const Token* form = find(two, "form", "method", "get");
  ASSERT_NE(form, nullptr);
  // A form without an action submits to the page it stands on, so one filter serves whichever page
  // includes it.
  EXPECT_EQ(form->Attr("action"), nullptr);
  EXPECT_EQ(textAfter(two, "option", "value", ""), "全部账号");
  EXPECT_EQ(find(two, "option", "value", "a1")->Attr("selected"), nullptr);
  // Only the applied account is marked selected; "a1" above must not be.
  EXPECT_NE(find(two, "option", "value", "a2")->Attr("selected"), nullptr);
  EXPECT_EQ(textAfter(two, "option", "value", "a2"), "b@x");
}

TEST(Shell, HostileValuesStayData) {
  // Mixes both quote marks, a tag end, a script element, the line separator U+2028, a piece of
  // JSON, a closing textarea and a ready-made entity. The "&amp;" has to come back as those five
  // characters, which fails if the text is not escaped.
  const std::string evil = "\"'><script>alert(1)</script>\u2028{\"x\":1}</textarea>&amp;";
  baseData plain = frame({"vip.reclaim@global", "device.rename@self", "device.view@self"});
  plain.SystemTheme = "dark";
  plain.NavDeviceCount = 2;
  plain.Active = "plainkey";  // no page assets, no current item
  // A copy of plain, so the two pages differ in values and not in which parts are shown. The theme
  // of plain is "dark" for the same reason: data-theme has to be present in both.
  baseData bad = plain;
  bad.Email = evil + "@example.test";
  bad.SystemTheme = evil;
  bad.SystemThemeLabel = evil;
  bad.CoordVersion = evil;
  bad.CSRF = html::Secret(evil);
  bad.Active = evil;

  const std::string page_bad = page(bad);
  auto toks = Tokenize(page_bad);
  // The same tags and attributes as with plain values.
  EXPECT_EQ(Shape(toks), Shape(Tokenize(page(plain))));
  // The tokenizer undoes the escaping, so getting the exact input back shows that the value was
  // neither cut nor altered.
  EXPECT_EQ(*toks[1].Attr("data-theme"), evil);
  EXPECT_EQ(textAfter(toks, "span", "class", "acct-email"), bad.Email);
  EXPECT_EQ(textAfter(toks, "span", "class", "ver-pill"), evil);
  EXPECT_EQ(textAfter(toks, "button", "title", "切换到下一个主题"), evil + "主题");
  const Token* body = find(toks, "body", "class", evil);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(*body->Attr("data-csrf"), evil);
  // Two layers are at work, JSON inside an HTML attribute: the value must survive the tokenizer
  // and then the JSON parser.
  EXPECT_EQ(nlohmann::json::parse(*body->Attr("hx-headers")), nlohmann::json({{"X-CSRF-Token", evil}}));
  // A page key off the lists names no asset of its own.
  EXPECT_EQ(assetURLs(toks).size(), 4u);
  // Looks at the raw markup, so this check does not depend on how the tokenizer reads the page.
  EXPECT_EQ(page_bad.find("<script>alert"), std::string::npos);
}

// The registry finds templates by name, and "sidebar" has to render alone from a frame, without
// header or footer.
TEST(Shell, RegisteredByName) {
  html::Registry r;
  templates::registerAll(r);
  for (auto name : {"header", "sidebar", "footer"}) EXPECT_TRUE(r.Has(name)) << name;
  auto side = r.Render("sidebar", frame());
  ASSERT_TRUE(side.has_value());
  EXPECT_TRUE(side->HasSecret());  // the forms carry the CSRF token
}

TEST(Shell, IconsAreInertDrawings) {
  html::Builder b;
  // "<x>" is no known system and must still yield a drawing, as the total below counts it.
  for (auto k : {"mac", "ios", "win", "linux", "<x>"}) templates::icon_os(b, k);
  templates::icon_refresh(b);
  templates::icon_servers(b);
  templates::icon_x(b);
  templates::icon_pen(b);
  templates::icon_check(b);
  templates::icon_clock(b);
  templates::icon_monitor(b);
  templates::icon_globe(b);
  templates::icon_palette(b);
  int svgs = 0;
  for (const auto& t : Tokenize(std::move(b).Take().str())) {
    if (t.kind != Token::StartTag) continue;
    if (t.name == "svg") {
      ++svgs;
      EXPECT_EQ(*t.Attr("aria-hidden"), "true");
    }
    // Holds for every start tag inside the drawings, not just svg: no attribute name may begin
    // with "on", the prefix of event handlers.
    for (const auto& [k, v] : t.attrs) EXPECT_FALSE(k.starts_with("on")) << k;
  }
  // Five from icon_os and one from each of the nine other icons.
  EXPECT_EQ(svgs, 14);
}

// A status mark that needs an emoji font is drawn as its icon; the words
// stay text, escaped like any.
TEST(Shell, StatusMarksDrawnAsIcons) {
  // An empty icon means that no svg may be drawn. The last row puts the mark at the end of the
  // words, where it stays plain text.
  struct Case {
    std::string in, icon, text;
  };
  for (const auto& c : std::vector<Case>{
           {"✅成功", "icon icon-check", "成功"},
           {"❌失败", "icon icon-x", "失败"},
           {"⏱超时", "icon icon-clock", "超时"},
           {"❌<b>x</b>", "icon icon-x", "<b>x</b>"},
           {"排队中", "", "排队中"},
           {"成功✅", "", "成功✅"},
       }) {
    html::Builder b;
    templates::glyph_text(b, c.in);
    const std::string out(std::move(b).Take().str());
    std::string icon, text;
    for (const auto& t : Tokenize(out)) {
      // icon stays empty when no svg appears, which is what the rows without an icon compare with.
      if (t.kind == Token::StartTag && t.name == "svg") icon = *t.Attr("class");
      if (t.kind == Token::StartTag) {
        // Markup from the input would surface here as a b tag; the "<b>x</b>" case passes only if
        // it arrives as text.
        EXPECT_TRUE(t.name == "svg" || t.name == "path" || t.name == "circle") << out;
      }
      // Joined over all text tokens, so the result does not depend on how the tokenizer splits the
      // words.
      if (t.kind == Token::Text) text += t.text;
    }
    EXPECT_EQ(icon, c.icon) << c.in;
    EXPECT_EQ(text, c.text) << c.in;
  }
}

}  // namespace
}  // namespace webui
