/*
 * Exercises the theme and font validators, the stored theme's two readings, the baking of enter
 * URLs, the relay entry rules and the choice of a device's entry. Cases are mostly table rows run
 * through a loop, and expected URLs and validation errors are largely compared as whole strings,
 * so a change of wording, escaping or key order shows up as a failure. The entry test hands one
 * throttle and hand-made times from call to call, so its calls depend on their order.
 */
#include "internal/webui/terminals/terminal_enter.h"

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/webui/terminals/terminal_theme.h"

namespace webui {
namespace {

TEST(TerminalTheme, Validators) {
  struct Case {
    std::string bg, fg, cursor, sel, err;  // err empty: accepted
  };
  // Rows two to five each spoil one colour and expect that colour's label in the message. The last
  // row leaves all four empty and expects the background's message, so the background is reported
  // ahead of the others.
  for (const auto& c : std::vector<Case>{
           {"#ABCDEF", "#abcdef", "#012345", "#6789aB", ""},
           {"#abc", "#abcdef", "#abcdef", "#abcdef", "背景 颜色必须是 #RRGGBB 十六进制"},
           {"#abcdef", "abcdef0", "#abcdef", "#abcdef", "前景 颜色必须是 #RRGGBB 十六进制"},
           {"#abcdef", "#abcdef", "#abcdeg", "#abcdef", "光标 颜色必须是 #RRGGBB 十六进制"},
           {"#abcdef", "#abcdef", "#abcdef", "#abcdef0", "选区 颜色必须是 #RRGGBB 十六进制"},
           {"", "", "", "", "背景 颜色必须是 #RRGGBB 十六进制"},
       }) {
    auto r = validateTerminalColors(c.bg, c.fg, c.cursor, c.sel);
    if (c.err.empty()) {
      // The ASSERT ends the test on an error, so the dereference below it only runs on a value.
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Background, c.bg);  // the case kept
    } else {
      ASSERT_FALSE(r) << c.bg;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  struct Size {
    std::string in;
    int out;
    std::string err;
  };
  // Leading zeros parse ("08" is 8), while a sign, a space, a decimal point or an empty string is
  // "not an integer". The twenty-digit number overflows and gets that same message, not the range
  // one. 7 and 33 sit one step outside the accepted 8 to 32.
  for (const auto& c : std::vector<Size>{
           {"08", 8, ""},
           {"32", 32, ""},
           {"13", 13, ""},
           {"+8", 0, "字号必须是整数"},
           {" 8", 0, "字号必须是整数"},
           {"8.0", 0, "字号必须是整数"},
           {"", 0, "字号必须是整数"},
           {"99999999999999999999", 0, "字号必须是整数"},
           {"7", 0, "字号必须在 8–32 之间"},
           {"33", 0, "字号必须在 8–32 之间"},
       }) {
    auto r = validateFontSize(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    }
  }
  for (const auto& [family, label] : kTerminalFontFamilies) EXPECT_TRUE(validateFontFamily(family)) << family;
  // Unlike the families in the loop above, this one must be refused; the message quotes it with
  // its inner double quotes written as \".
  auto bad = validateFontFamily("Consolas, \"Courier New\",monospace");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "不支持的字体: \"Consolas, \\\"Courier New\\\",monospace\"");
}

TEST(TerminalTheme, StoredThemeForFormAndInjection) {
  const terminalColors defaults;
  struct Case {
    std::string stored;
    terminalColors form;
    std::optional<std::string> injected;
  };
  const std::string full =
      R"({"background":"#000000","foreground":"#FFFFFF","cursor":"#111111","selectionBackground":"#222222"})";
  // The two readings differ on a partly bad theme: the form takes the stored theme whole or falls
  // back to the defaults, while the injected JSON keeps each good known colour and drops the rest.
  // With no good colour left the result is nullopt, not "{}". Injected keys come out sorted, hence
  // "cursor" ahead of "foreground" in the first row.
  for (const auto& c : std::vector<Case>{
           {full, {"#000000", "#FFFFFF", "#111111", "#222222"},
            R"({"background":"#000000","cursor":"#111111","foreground":"#FFFFFF","selectionBackground":"#222222"})"},
           // A bad cursor: the whole default theme in the editor, the three good colours injected.
           {R"({"background":"#000000","foreground":"#ffffff","cursor":"red","selectionBackground":"#222222"})",
            defaults, R"({"background":"#000000","foreground":"#ffffff","selectionBackground":"#222222"})"},
           {R"({"background":"#000000","extra":"#123456"})", defaults, R"({"background":"#000000"})"},
           {R"({"background":"red"})", defaults, std::nullopt},
           {"not json", defaults, std::nullopt},
           {R"(["#000000"])", defaults, std::nullopt},
           {R"({"background":1})", defaults, std::nullopt},
       }) {
    EXPECT_EQ(terminalColorsFromStored(c.stored), c.form) << c.stored;
    EXPECT_EQ(injectedThemeFromStored(c.stored), c.injected) << c.stored;
  }
}

TEST(EnterURL, QueryEncodingAndBaking) {
  // Keys are added out of order and come out sorted, while the two "arg" values keep their order.
  // The "+" in "a b+c" must become "%2B" and the space "%20", so the two stay distinct.
  base::Values q;
  q.Add("titleFixed", "a b+c");
  q.Add("arg", "x y");
  q.Add("arg", "ls -la");
  q.Add("fontFamily", "Menlo,Monaco,Consolas,monospace");
  EXPECT_EQ(encodeQuerySpaceAsPct(q),
            "arg=x%20y&arg=ls%20-la&fontFamily=Menlo%2CMonaco%2CConsolas%2Cmonospace&titleFixed=a%20b%2Bc");

  base::Values themed;
  themed.Set("theme", R"({"background":"#000000"})");
  themed.Set("fontSize", "14");
  themed.Set("fontFamily", "Menlo,Monaco,Consolas,monospace");
  struct Case {
    std::string name, title, preset, host, seg;
    bool edge, own;
    std::string url;
    bool viaEdge;
  };
  const std::string font = "fontFamily=Menlo%2CMonaco%2CConsolas%2Cmonospace&fontSize=14&theme=%7B%22background%22%3A%22%23000000%22%7D";
  // The host suffix appears for "h1" but not for "coord", and an empty title gives no titleFixed
  // at all, not even a bare " @h1". The edge path needs all three of an edge entry, the viewer's
  // own session and a device segment; the rows take away the last two in turn. A preset of 257
  // bytes is dropped and the URL is still built.
  for (const auto& c : std::vector<Case>{
           {"own host", "my box", "", "coord", "d-D", false, true,
            "/ui/admin/terminal/d-D/?arg=vip1&" + font + "&titleFixed=my%20box", false},
           {"gateway host", "my box", "htop", "h1", "d-D", false, true,
            "/ui/admin/terminal/d-D/?arg=vip1&arg=htop&" + font + "&titleFixed=my%20box%20%40h1", false},
           {"edge, own session", "t", "", "h1", "d-D", true, true,
            "/ui/admin/terminal-edge/d-D/?arg=vip1&" + font + "&titleFixed=t%20%40h1", true},
           {"edge, an administrator", "t", "", "h1", "d-D", true, false,
            "/ui/admin/terminal/d-D/?arg=vip1&" + font + "&titleFixed=t%20%40h1", false},
           {"a preset too long is left out", "", std::string(257, 'a'), "h1", "d-D", false, true,
            "/ui/admin/terminal/d-D/?arg=vip1&" + font, false},
           {"no device segment never goes to the edge", "", "", "h1", "", true, true,
            "/ui/admin/terminal/?arg=vip1&" + font, false},
       }) {
    // The base values are taken by value, so themed stays as it was and one row's arg or title
    // can't leak into the next.
    auto [url, edge] = bakeEnterURLFromBase(themed, "vip1", c.title, c.preset, c.host, c.seg, c.edge, c.own);
    EXPECT_EQ(url, c.url) << c.name;
    EXPECT_EQ(edge, c.viaEdge) << c.name;
  }
  // "wtts" and "ticket" are not carried keys and must vanish from the fallback URL, while "arg"
  // and "titleFixed" stay.
  base::Values src;
  src.Add("arg", "a");
  src.Add("wtts", "1");
  src.Add("ticket", "t");
  src.Add("titleFixed", "a b");
  EXPECT_EQ(proxyFallbackURL("D", src), "/ui/admin/terminal/d-D/?arg=a&titleFixed=a%20b");
  EXPECT_EQ(proxyFallbackURL("", src), "");
  EXPECT_TRUE(requestPresetsValid({}));
  // One bad preset, here with a line break in it, fails the whole list.
  EXPECT_FALSE(requestPresetsValid({"ok", "a\nb"}));
  EXPECT_EQ(resolveInjectedPreset(""), std::nullopt);
  EXPECT_EQ(resolveInjectedPreset("htop"), "htop");
}

TEST(EnterURL, EdgeLabelsAndRelayEntries) {
  // 32 bytes is the longest label accepted; the 33-byte one below gets the length message, not the
  // shape one.
  for (const std::string& ok : std::vector<std::string>{"", "h1", "a", "edge-01", std::string(32, 'a')})
    EXPECT_TRUE(validateEdgeLabel(ok)) << ok;
  EXPECT_EQ(validateEdgeLabel(std::string(33, 'a')).error().Text(),
            "前门标签 \"" + std::string(33, 'a') + "\" 超过 32 字节");
  for (const std::string bad : {"-a", "a-", "A1", "a.b", "a_b", "中"}) {
    auto r = validateEdgeLabel(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().find("形状非法") != std::string::npos) << bad;
  }
  struct Case {
    std::string target, relay, suffix, out;
  };
  // The out column holds the URL or the error text, whichever the call gives. Target and relay are
  // checked by the same label rule, but the message says which of the two failed.
  for (const auto& c : std::vector<Case>{
           {"h1", "r1", "edge.example", "https://r1.edge.example/relay/h1"},
           {"", "r1", "s", "推导转发入口:目标标签(\"\")与中继标签(\"r1\")都不得为空 —— 未设前门标签的宿主不上矩阵"},
           {"h1", "r1", "", "推导转发入口:域名后缀为空(应当来自 Deps.edgeSuffix(),它永不返回空)"},
           {"h1", "h1", "s", "推导转发入口:目标与中继是同一台盒(\"h1\")—— 对角线无意义"},
           {"coord", "r1", "s", "推导转发入口:coord 既不能当目标也不能当中继"},
           {"H1", "r1", "s",
            "推导转发入口:目标标签不合法:前门标签 \"H1\" 形状非法:只允许小写字母、数字与中间的连字符,首尾必须是字母或数字,且不得含点"},
           {"h1", "r.1", "s",
            "推导转发入口:中继标签不合法:前门标签 \"r.1\" 形状非法:只允许小写字母、数字与中间的连字符,首尾必须是字母或数字,且不得含点"},
       }) {
    auto r = deriveRelayEntryURL(c.target, c.relay, c.suffix);
    EXPECT_EQ(r ? *r : r.error().Text(), c.out) << c.target << " " << c.relay;
  }
}

TEST(EnterURL, DeviceEntryAndItsLogThrottle) {
  webterm::HostSet set;
  set.Hosts["h1"] = webterm::Host{.Name = "h1", .PublicEntry = "https://h1.example.test"};
  set.Entries["h1"]["e1"] = "https://r1.edge.example/relay/h1";
  entryLogThrottle th;
  const base::Time t0 = base::Time::Unix(1'800'000'000);
  using P = std::pair<std::string, bool>;
  // In turn: an unknown host gives an empty URL, and a switch that is off or an empty entry ID
  // gives the public entry; only the last call finds the relay entry.
  EXPECT_EQ(resolveDeviceEntry(set, "h9", "e1", true, th, t0), (P{"", false}));
  EXPECT_EQ(resolveDeviceEntry(set, "h1", "e1", false, th, t0), (P{"https://h1.example.test", false}));
  EXPECT_EQ(resolveDeviceEntry(set, "h1", "", true, th, t0), (P{"https://h1.example.test", false}));
  EXPECT_EQ(resolveDeviceEntry(set, "h1", "e1", true, th, t0), (P{"https://r1.edge.example/relay/h1", true}));

  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  // With a 60-second window, second 0 logs with +0, seconds 10 and 59 are counted, second 60 logs
  // again with +2, and 61 is counted anew: two lines from five calls. The URL falls back to the
  // public entry each time, logged or not.
  for (int s : {0, 10, 59, 60, 61}) {
    EXPECT_EQ(resolveDeviceEntry(set, "h1", "gone", true, th, t0.Add(std::chrono::seconds(s))),
              (P{"https://h1.example.test", false}));
  }
  // The sink refers to the local vector, so it is taken off before the vector goes out of scope.
  base::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("webui: relay entry \"gone\" not found for host \"h1\" in the resolved snapshot, falling "
                          "back to direct (+0 more for this pair since the last line; further occurrences suppressed "
                          "for 1m0s)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("(+2 more for this pair"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace webui
