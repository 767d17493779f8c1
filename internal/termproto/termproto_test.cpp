/*
 * Checks the terminal naming, path, preset and session-list functions against literal tables of
 * inputs and expected results. The functions are pure, so the tests share nothing but one long
 * device id and can run in any order. Names are followed from derivation through slot lookup to
 * validation, and the session lists are parsed against a fixed clock value. Cases sit mostly at
 * the edges: the 32-character and 256-byte limits, empty input, and numbers that are malformed or
 * out of range.
 */
#include "internal/termproto/termproto.h"

#include <gtest/gtest.h>

#include <limits>

namespace termproto {
namespace {

// 68 characters, well past the 32-character limit, so the cases using it show where the argument
// is cut.
const std::string kDevID = "dev_" + std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

TEST(TerminalNames, DerivesArgumentsAndSlots) {
  struct Case {
    std::string vip, fallback;
    int slot;
    std::string want;
  };
  // The slot suffix takes its room from the argument. With kDevID slot 1 keeps "dev" plus 29 hex
  // digits; slot 2 keeps 30 characters and adds "x2"; slot 10 keeps 29 and adds "x10", so the
  // total stays 32. An IPv4-mapped IPv6 address counts as IPv4, while a pure IPv6 address falls
  // back to the second argument.
  for (const auto& c : std::vector<Case>{
           {"10.168.0.5", "x", 1, "vip010168000005"},
           {"10.168.0.5", "x", 3, "vip010168000005x3"},
           {"::ffff:10.168.0.5", "x", 1, "vip010168000005"},
           {"fd7a:115c:a1e0::5", "Dev-Box_1", 1, "devbox1"},
           {"", kDevID, 1, "dev0123456789abcdef0123456789abc"},
           {"", kDevID, 2, "dev0123456789abcdef0123456789ax2"},
           {"not-an-ip", "--__!!", 1, "dev"},
           {"", "终端", 1, "dev"},
           {"", std::string(32, 'a'), 10, std::string(29, 'a') + "x10"},
           {"", "abc", 0, "abc"},
           {"", "abc", -4, "abc"},
       }) {
    EXPECT_EQ(DeriveTerminalSlotArg(c.vip, c.fallback, c.slot), c.want) << c.vip << " " << c.fallback << " " << c.slot;
  }
  EXPECT_EQ(DeriveTerminalArg("", kDevID).size(), 32u);
  // Forty letters are cut to 30 before "x5" is added, which still fits the 32 characters a session
  // name allows after "web-".
  EXPECT_TRUE(ValidWebtermSessionName("web-" + DeriveTerminalSlotArg("", std::string(40, 'z'), 5)));
}

TEST(TerminalNames, FindsTheSlotOfASessionName) {
  protocol::Device d;
  d.ID = "dev_a";
  d.VirtualIP = "10.168.0.5";
  EXPECT_EQ(DeviceHistoricalSlotForSessionName(d, "web-vip010168000005"), 1);
  EXPECT_EQ(DeviceHistoricalSlotForSessionName(d, "web-vip010168000005x5"), 5);
  // Slot 6 is well formed but lies outside the five slots searched, so it gives 0 like an
  // unrelated name.
  EXPECT_EQ(DeviceHistoricalSlotForSessionName(d, "web-vip010168000005x6"), 0);
  EXPECT_EQ(DeviceHistoricalSlotForSessionName(d, "vip010168000005"), 0);
  EXPECT_EQ(SlotForSessionName("", "DevA", "web-deva", 5), 1);
  // The fallback is lowered while deriving, but the session name is compared as given, so capitals
  // in it do not match.
  EXPECT_EQ(SlotForSessionName("", "DevA", "web-DevA", 5), 0);
}

TEST(TerminalNames, NormalizesUsersAndSessionNames) {
  EXPECT_EQ(NormalizeTerminalArg("Vip010"), "ip010");
  EXPECT_EQ(NormalizeTerminalArg(""), "");
  EXPECT_EQ(NormalizeTerminalArg(std::string(40, '7')), std::string(32, '7'));
  const std::string acct = "acct_" + std::string("0123456789abcdef0123456789abcdef");
  // The underscore is dropped before counting: "acct" plus 16 hex digits fills the 20 characters,
  // and "wt_" makes 23.
  EXPECT_EQ(WtUnixUser(acct), "wt_acct0123456789abcdef");
  EXPECT_EQ(WtUnixUser(acct).size(), 23u);
  EXPECT_EQ(WtUnixUser(""), "wt_");
  EXPECT_EQ(WtUnixUser("A_b-C"), "wt_b");
  // The name must match to its very end: a trailing newline is refused, as are a 33rd character
  // and a leading extra one.
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{
           {"web-a", true}, {"web-" + std::string(32, '0'), true}, {"web-" + std::string(33, '0'), false},
           {"web-", false}, {"web-A", false}, {"web-a\n", false}, {"xweb-a", false}}) {
    EXPECT_EQ(ValidWebtermSessionName(name), ok) << name;
  }
}

TEST(TerminalPaths, DeviceSegmentsAndEdgeEntries) {
  EXPECT_EQ(EncodeDevicePathSeg("X"), "d-X");
  struct Case {
    std::string path;
    DevicePathSeg want;
  };
  // "/d-/ws" has a device segment with an empty id, so Found is what tells it from a path without
  // one. A plain "d" segment does not count, and the empty segment before "d-Y" survives as the
  // trailing slash of "/d/ws/".
  for (const auto& c : std::vector<Case>{
           {"/d-X/ws", {"X", "/ws", true}},
           {"/d-X", {"X", "/", true}},
           {"/term/d-X/a/b", {"X", "/term/a/b", true}},
           {"/d-/ws", {"", "/ws", true}},
           {"/ws", {"", "/ws", false}},
           {"/d/ws//d-Y", {"Y", "/d/ws/", true}},
       }) {
    EXPECT_EQ(ParseDevicePathSeg(c.path), c.want) << c.path;
  }
  for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{
           {"https://edge.example.test:8443", true}, {"HTTPS://edge.example.test", true}, {"https:///x", false},
           {"http://edge.example.test", false}, {"https://a b/%zz", false}, {"", false}}) {
    EXPECT_EQ(IsHTTPSEdgeEntry(url), ok) << url;
  }
}

TEST(TerminalPresets, LengthThenCharacters) {
  const std::string length = "预设不能超过 256 字符";
  const std::string chars = "预设含非法字符(仅限可打印 ASCII 0x20–0x7e)";
  struct Case {
    std::string preset, err;
  };
  // 100 characters of three bytes each: under 256 characters but over 256 bytes. The expected
  // length error shows that bytes are counted and that length is judged before the character set.
  std::string chinese;
  while (chinese.size() < 300) chinese += "终";
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {std::string(256, '~'), ""},
                                         {std::string(257, 'a'), length},
                                         {"ls\t-l", chars},
                                         {"echo 终", chars},
                                         {"a\x7f", chars},
                                         {chinese, length}}) {
    auto r = ValidatePreset(c.preset);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << c.preset;
    } else {
      ASSERT_FALSE(r.has_value()) << c.preset;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // Comparing vectors also fixes the order of the keys.
  EXPECT_EQ(ReturnCarryKeys(), (std::vector<std::string>{"theme", "fontSize", "fontFamily", "titleFixed"}));
}

TEST(TerminalSessions, ParsesListsAndFloorsIdleTime) {
  const std::int64_t now = 1'800'000'000;
  // web-a was active 50 seconds before now. web-b's activity lies 50 seconds ahead, so its idle
  // time is floored at 0. Leading blanks are accepted.
  auto list = parseWebtermSessions("  web-a 1 1799999950\nother 0 1799999950\nweb-b 0 1800000050\n\n", now);
  EXPECT_EQ(list, (std::vector<Session>{{"web-a", true, 50}, {"web-b", false, 0}}));
  EXPECT_TRUE(parseWebtermSessions("", now).empty());
  EXPECT_TRUE(parseWebtermSessions("web-a 1\n", now).empty());
  // Garbage activity values never overflow and never go negative.
  const auto max = std::numeric_limits<std::int64_t>::max();
  // An activity that is not a whole decimal number, or does not fit 64 bits, counts as 0, so the
  // idle time equals now. The smallest 64-bit value would overflow the subtraction and gives the
  // maximum instead; the largest gives a negative difference, floored at 0.
  for (const auto& [activity, idle] : std::vector<std::pair<std::string, std::int64_t>>{
           {"-9223372036854775808", max}, {"9223372036854775807", 0}, {"99999999999999999999", now},
           {"abc", now}, {"+1799999990", 10}, {"+-5", now}, {"1e3", now}}) {
    auto got = parseWebtermSessions("web-a 2 " + activity, now);
    ASSERT_EQ(got.size(), 1u) << activity;
    EXPECT_EQ(got[0].IdleSeconds, idle) << activity;
  }
  // A line without the fourth field is kept with creation time 0, and so is one whose numbers
  // cannot be read.
  auto hosts = parseHostSessions("web-a 0 1799999000 1700000000\nweb-b 3 1799999990\nweb-c 1 x y\n", now);
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].CreatedUnix, 1'700'000'000);
  EXPECT_EQ(hosts[0].IdleSeconds, 1000);
  EXPECT_FALSE(hosts[0].Attached);
  EXPECT_EQ(hosts[1].CreatedUnix, 0);
  EXPECT_EQ(hosts[2].CreatedUnix, 0);
}

TEST(TerminalSessions, WireFormUsesTheFieldNames) {
  HostWebtermSession h;
  h.Name = "web-a";
  h.Attached = true;
  h.IdleSeconds = 7;
  h.SocketPath = "/tmp/tmux-1001/wt_x";
  h.OwnerUID = 1001;
  h.OwnerGID = 1002;
  h.OwnerUser = "wt_x";
  h.CreatedUnix = 1'700'000'000;
  h.Origin = "account";
  h.Host = "h1";
  const std::string want =
      R"({"Name":"web-a","Attached":true,"IdleSeconds":7,"SocketPath":"/tmp/tmux-1001/wt_x","OwnerUID":1001,)"
      R"("OwnerGID":1002,"OwnerUser":"wt_x","CreatedUnix":1700000000,"Origin":"account","Host":"h1"})";
  // Compared as text, so the order of the keys is fixed too, with the Session fields first.
  EXPECT_EQ(base::json::Encode(h).value_or(""), want);
  std::vector<HostWebtermSession> back;
  ASSERT_TRUE(base::json::Decode("[" + want + "]", &back).has_value());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], h);
  EXPECT_EQ(base::json::Encode(Session{"web-b", false, 0}).value_or(""),
            R"({"Name":"web-b","Attached":false,"IdleSeconds":0})");
}

TEST(TerminalSessions, DropCredentialsNeedTwoPositiveIDs) {
  EXPECT_EQ(parseDropCreds("1001", "1002"), (std::pair<std::uint32_t, std::uint32_t>{1001, 1002}));
  // Both ids must pass: 4294967296 is 2^32, one more than 32 bits hold, and a group name such as
  // "staff" is not looked up.
  for (const auto& [u, g] : std::vector<std::pair<std::string, std::string>>{
           {"0", "1002"}, {"1001", "staff"}, {"1001", "0"}, {"-1", "5"}, {"4294967296", "5"}, {"", "5"}}) {
    EXPECT_FALSE(parseDropCreds(u, g).has_value()) << u << " " << g;
  }
}

}  // namespace
}  // namespace termproto
