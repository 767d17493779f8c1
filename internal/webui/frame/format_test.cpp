/*
 * Pins the exact results of the helpers that format.h declares by calling them directly, with no
 * server or store and no state shared between tests. Several tests walk a table of inputs and
 * wanted results and print the input on failure, so a bad row is named and the later rows still
 * run. The two ordering tests run a stable sort instead and compare the whole sequence, because
 * the comparators hold some different values equal and a single comparison would not show where
 * those end up.
 */
#include "internal/webui/frame/format.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace webui {
namespace {

using namespace std::chrono_literals;

// Each row goes through both readers, since canonicalFormInt is formInt with one more condition.
TEST(Format, FormIntIsWholeDecimalInRange) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string text;
    std::int64_t min, max;
    // The two differ only for "012" and "-0", which have a value but don't print back as written.
    std::optional<std::int64_t> want, canonical;
  };
  for (const auto& c : std::vector<Case>{
           {"12", 0, kMax, 12, 12},
           {"012", 0, kMax, 12, std::nullopt},
           {"0", 0, kMax, 0, 0},
           {"-5", kMin, kMax, -5, -5},
           {"-0", kMin, kMax, 0, std::nullopt},
           {"-5", 0, kMax, std::nullopt, std::nullopt},  // no sign where no negative is allowed
           {"5", 1, 4, std::nullopt, std::nullopt},
           {"1", 1, 4, 1, 1},
           {"4", 1, 4, 4, 4},
           {"9223372036854775807", kMin, kMax, kMax, kMax},
           {"9223372036854775808", kMin, kMax, std::nullopt, std::nullopt},
           {"+1", kMin, kMax, std::nullopt, std::nullopt},
           {"12abc", kMin, kMax, std::nullopt, std::nullopt},
           {"1e3", kMin, kMax, std::nullopt, std::nullopt},
           {"1.0", kMin, kMax, std::nullopt, std::nullopt},
           {" 1", kMin, kMax, std::nullopt, std::nullopt},
           {"1 ", kMin, kMax, std::nullopt, std::nullopt},
           {"0x10", kMin, kMax, std::nullopt, std::nullopt},
           {"", kMin, kMax, std::nullopt, std::nullopt},
           {"-", kMin, kMax, std::nullopt, std::nullopt},
           {"--1", kMin, kMax, std::nullopt, std::nullopt},
           {"\xef\xbc\x91", kMin, kMax, std::nullopt, std::nullopt},  // a full-width digit
       }) {
    EXPECT_EQ(formInt(c.text, c.min, c.max), c.want) << "\"" << c.text << "\"";
    EXPECT_EQ(canonicalFormInt(c.text, c.min, c.max), c.canonical) << "\"" << c.text << "\"";
  }
  // 400 digits are far beyond 64 bits and still pass: decimalDigits judges characters, not value,
  // and leaves overflow to formInt.
  EXPECT_TRUE(decimalDigits(std::string(400, '9')));
  EXPECT_FALSE(decimalDigits(""));
  // The sign is no digit here; formInt removes an allowed one before it asks.
  EXPECT_FALSE(decimalDigits("-1"));
}

TEST(Format, HumanizeDuration) {
  struct Case {
    // Finer than a second, so that 59900ms and -1ns reach the function unrounded and its own
    // truncation is what gets tested.
    base::Duration d;
    const char* want;
  };
  // The two negative rows take different ways to "0秒": -5s is raised to zero, while -1ns already
  // truncates to zero. 3659s + 1h is 7259 seconds, whose 59 left over make no minute.
  const Case cases[] = {
      {0s, "0秒"},
      {59900ms, "59秒"},  // truncated, not rounded
      {60s, "1分"},
      {61s, "1分1秒"},
      {3599s, "59分59秒"},
      {3600s, "1小时"},
      {3661s, "1小时1分"},  // seconds dropped from an hour on
      {3659s + 1h, "2小时"},
      {-5s, "0秒"},
      {-1ns, "0秒"},
      {48h + 30min, "48小时30分"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(humanizeDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

// The two functions are checked as a pair: the hostname must show up exactly once, as the name
// when there is no note and as the line under it when there is one.
TEST(Format, DisplayName) {
  EXPECT_EQ(devname("host-a", ""), "host-a");
  EXPECT_EQ(devsub("host-a", ""), "");
  EXPECT_EQ(devname("host-a", "我的笔记本"), "我的笔记本");
  EXPECT_EQ(devsub("host-a", "我的笔记本"), "host-a");
}

TEST(Format, SplitRulesJSON) {
  EXPECT_EQ(splitRulesJSON({}), "[]");
  EXPECT_EQ(splitRulesJSON({{"corp.example", "10.0.0.53"}, {"a\"<b>", "::1"}}),
            R"([{"domainSuffix":"corp.example","dnsServerIP":"10.0.0.53"},)"
            R"({"domainSuffix":"a\"\u003cb\u003e","dnsServerIP":"::1"}])");
}

TEST(Format, RoleLabel) {
  EXPECT_EQ(roleLabel("admin"), "管理员");
  EXPECT_EQ(roleLabel("owner"), "所有者");
  EXPECT_EQ(roleLabel("member"), "成员");
  // The match is case-sensitive, and an unknown role gets the member label rather than an error.
  EXPECT_EQ(roleLabel("Admin"), "成员");
  EXPECT_EQ(roleLabel(""), "成员");
}

TEST(Format, OSKind) {
  struct Case {
    const char* os;
    const char* want;
  };
  // The rows in other capitals fall through to "linux", the answer for any text without a known
  // prefix, the empty one included.
  const Case cases[] = {
      {"macOS 14.2", "mac"},      {"darwin", "mac"},         {"Darwin 23", "linux"},  // case-sensitive
      {"MacOS", "linux"},         {"iOS 17", "ios"},         {"ios", "ios"},
      {"IOS", "linux"},           {"Windows 11", "win"},     {"windows", "win"},
      {"WINDOWS", "linux"},       {"Ubuntu 22.04", "linux"}, {"", "linux"},
      {"macios", "mac"},  // mac is tested first
  };
  for (const auto& c : cases) EXPECT_EQ(oskind(c.os), c.want) << c.os;
}

TEST(Format, Initial) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The row of invalid bytes splits its literal because "a" is a hex digit and would otherwise be
  // read as part of the \xfe escape. The truncated sequence fails byte by byte until the text is
  // used up, which gives "?".
  const Case cases[] = {
      {"_alice@example.com", "A"},
      {"bob@example.com", "B"},
      {"9lives@example.com", "9"},
      {"张三@example.com", "张"},  // a character without case is kept
      {"__é@x", "É"},
      {"ǆemal", "Ǆ"},  // a digraph's upper case
      {"ßx", "ß"},  // no single-character upper case: unchanged
      {"ωmega", "Ω"},
      {"ᾀx", "ᾈ"},  // the simple mapping, though the full upper case is two characters
      {"ᾳ", "ᾼ"},
      {"\U0001E4D0x", "\U0001E4D0"},  // a letter since Unicode 15.0 (Nag Mundari)
      {"--٣", "٣"},  // Arabic-Indic digit three
      {"\xff\xfe" "a", "A"},  // invalid bytes skipped
      {"\xe5\xbc", "?"},  // a truncated sequence is no letter
      {"@._-+", "?"},
      {"", "?"},
      {"😀x", "X"},  // an emoji is no letter
  };
  for (const auto& c : cases) EXPECT_EQ(initial(c.in), c.want) << c.in;
}

// Calls the two table lookups directly, at places where a wrong step of the binary search or a
// wrong range end would show.
TEST(Format, UnicodeTableEdges) {
  EXPECT_TRUE(isLetterOrDigit(U'0'));
  EXPECT_TRUE(isLetterOrDigit(U'z'));
  EXPECT_FALSE(isLetterOrDigit(U'_'));
  EXPECT_FALSE(isLetterOrDigit(U'²'));  // a superscript is no decimal digit
  EXPECT_TRUE(isLetterOrDigit(U'\U00020000'));  // CJK extension B
  // The highest code point lies after the start of the last range, so the lookup has to refuse it
  // by that range's upper end.
  EXPECT_FALSE(isLetterOrDigit(0x10FFFF));
  EXPECT_EQ(toUpper(U'a'), U'A');
  EXPECT_EQ(toUpper(U'A'), U'A');
  // U+0101 maps to U+0100, while U+0100 must stay as it is; a lookup that ignored the stride could
  // shift both.
  EXPECT_EQ(toUpper(U'ā'), U'Ā');  // alternating pairs
  EXPECT_EQ(toUpper(U'Ā'), U'Ā');
  EXPECT_EQ(toUpper(U'я'), U'Я');
  // A code point above 0xFFFF, which would be cut short if a step narrowed it to 16 bits.
  EXPECT_EQ(toUpper(U'\U00010428'), U'\U00010400');  // Deseret
}

TEST(Format, VIPOrder) {
  EXPECT_EQ(vipKey("10.0.0.9"), 0x0A000009u);
  // The mapped IPv6 form must give the same key as the plain address, or one device could sort in
  // two places.
  EXPECT_EQ(vipKey("::ffff:10.0.0.9"), 0x0A000009u);
  EXPECT_FALSE(vipKey("fd00::1"));
  EXPECT_FALSE(vipKey(""));
  EXPECT_FALSE(vipKey("10.0.0.256"));

  std::vector<std::string> v = {"fd00::1", "10.0.0.10", "", "10.0.0.9", "junk"};
  // The sort has to be stable: the three texts that are not IPv4 compare as equal, and only
  // stability fixes their order.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return vipLess(a, b); });
  EXPECT_EQ(v, (std::vector<std::string>{"10.0.0.9", "10.0.0.10", "fd00::1", "", "junk"}));
  EXPECT_FALSE(vipLess("junk", "10.0.0.1"));
  // An address is not less than itself, which the standard sorts require of a comparator.
  EXPECT_FALSE(vipLess("10.0.0.1", "10.0.0.1"));
}

TEST(Format, LessByAccountVIP) {
  struct Row {
    std::string group, addr, name;
  };
  // "z" has the lowest address but the later group, so it shows that the group is compared first.
  // "q" and "p" share an address, and "b" and "a" have none, so in both pairs the name decides.
  std::vector<Row> rows = {
      {"b@x", "10.0.0.1", "z"}, {"a@x", "10.0.0.10", "m"}, {"a@x", "10.0.0.9", "q"},
      {"a@x", "", "b"},         {"a@x", "", "a"},          {"a@x", "10.0.0.9", "p"},
  };
  std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
    return lessByAccountVIP(x.group, y.group, x.addr, y.addr, x.name, y.name);
  });
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"p", "q", "m", "a", "b", "z"}));
}

TEST(Format, RegionNameResolver) {
  std::vector<protocol::DerpRegion> regions{
      {"ams", "Amsterdam", "a", 443, true, "", 0},
      {"fra", "", "f", 443, true, "", 0},
      {"ams", "Amsterdam 2", "a2", 443, true, "", 0},  // a later id replaces the earlier one
  };
  auto name = MakeRegionNameResolver(regions);
  // With no regions, each id must come back as itself, and the empty id as empty text.
  auto none = MakeRegionNameResolver({});
  struct Case {
    std::string id, want, wantNone;
  };
  // "fra" is known but has no name and "nyc" is unknown; both must show the id, so a page is not
  // left with a blank label.
  for (const auto& c : std::vector<Case>{
           {"", "", ""}, {"ams", "Amsterdam 2", "ams"}, {"fra", "fra", "fra"}, {"nyc", "nyc", "nyc"}}) {
    EXPECT_EQ(name(c.id), c.want) << c.id;
    EXPECT_EQ(none(c.id), c.wantNone) << c.id;
  }
}

}  // namespace
}  // namespace webui
