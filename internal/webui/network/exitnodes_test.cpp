// The exit-node page's pure pieces: the drift check between desired and
// installed bypass sets, the lifecycle badge's lingering, the exempt-list
// line format with its validation and limit, and the coordinator entries
// of a never-saved default table.
#include "internal/webui/network/exitnodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webui {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(ExitDrift, DesiredAgainstInstalled) {
  struct Case {
    // The desired list mixes both address families, while the installed lists come apart, one per
    // family.
    Strings desired, v4, v6;
    bool drift;
  };
  for (const auto& c : std::vector<Case>{
           // IPv6 counts only once some IPv6 bypass is installed.
           {{"fd00::1"}, {}, {}, false},
           {{"fd00::1"}, {}, {"2001:db8::/32"}, true},
           {{"fd00::1"}, {}, {"fd00::/8"}, false},
           // IPv4 is always examined.
           {{"10.1.2.3"}, {"10.0.0.0/8"}, {}, false},
           {{"10.1.2.3"}, {}, {}, true},
           {{"10.0.0.0/8"}, {"10.0.0.0/16"}, {}, true},  // installed narrower than desired
           {{"10.0.0.0/16"}, {"10.0.0.0/8"}, {}, false},
           {{"::ffff:10.1.2.3"}, {"10.0.0.0/8"}, {}, false},  // mapped: IPv4
           {{"192.168.1.1"}, {"10.0.0.0/8", "192.168.0.0/16"}, {}, false},
           {{"not an ip"}, {}, {}, false},  // no network: ignored
           // An installed entry that is no network covers only its own text.
           {{"10.1.2.3"}, {"junk", "10.0.0.0/8"}, {}, false},
           {{"10.1.2.3"}, {"junk"}, {}, true},
           {{"10.1.2.3", "10.2.0.0/16", "10.3.0.1"}, {"10.1.2.3/32", "10.2.0.0/16", "10.3.0.0/24"}, {}, false},
           {{"10.1.2.3", "10.2.0.0/16", "10.4.0.1"}, {"10.1.2.3/32", "10.2.0.0/16", "10.3.0.0/24"}, {}, true},
           {{"10.1.2.3", "fd00::1"}, {"10.0.0.0/8"}, {"fd00::/8"}, false},
           {{}, {}, {}, false},
       }) {
    // The rows carry no names, so the message prints all three lists to tell which one failed.
    EXPECT_EQ(exemptDrift(c.desired, c.v4, c.v6), c.drift)
        << ::testing::PrintToString(c.desired) << " v4 " << ::testing::PrintToString(c.v4) << " v6 "
        << ::testing::PrintToString(c.v6);
  }
  // Entries that are no network compare as text.
  EXPECT_TRUE(bypassCovers("x", "x"));
  EXPECT_FALSE(bypassCovers("10.0.0.0/8", "x"));
  // Networks of different families do not cover each other.
  EXPECT_FALSE(bypassCovers("10.0.0.0/8", "fd00::1"));
  // A bare IPv4 address spans the same network as its /32, so the spelling does not matter.
  EXPECT_TRUE(bypassCovers("10.1.2.3", "10.1.2.3/32"));
}

// The limit is inclusive: a finished command of 300 s still shows its badge, one of 301 s does
// not. Open ones such as "dispatched" and "queued" keep theirs at any age tried here, even 24 h.
TEST(ExitBadge, FinishedCommandsLingerFiveMinutes) {
  // A fixed time passed in as now keeps the ages exact at the boundary.
  const base::Time now = base::Time::Unix(1'800'000'000);
  struct Case {
    std::string lifecycle;
    base::Duration age;
    bool shown;
  };
  for (const auto& c : std::vector<Case>{{"succeeded", 299s, true},
                                         {"succeeded", 301s, false},
                                         {"failed", 300s, true},
                                         {"timeout", 301s, false},
                                         {"dispatched", 24h, true},
                                         {"queued", 301s, true}}) {
    auto b = exitLifecycleBadge({.Lifecycle = c.lifecycle, .Reason = "why", .UpdatedAt = now.Add(-c.age)}, now);
    ASSERT_EQ(b.has_value(), c.shown) << c.lifecycle << " " << c.age.count();
    // A badge past its time is an empty optional, so there are no fields to check.
    if (b) {
      EXPECT_EQ(b->Class, "lc-" + c.lifecycle);
      EXPECT_EQ(b->Reason, "why");
      // The wording is left free; only an empty label fails.
      EXPECT_FALSE(b->Badge.empty());
    }
  }
}

TEST(ExemptLists, LinesAndValidation) {
  // Covers both line endings, blank and tab-only lines, and comments with or without a space after
  // the hash; what remains is trimmed at both ends.
  EXPECT_EQ(parseExemptLines("  10.0.0.0/8 \r\n# comment\r\n\r\n\t\n192.168.1.1\n#x"),
            (Strings{"10.0.0.0/8", "192.168.1.1"}));
  EXPECT_EQ(parseExemptLines(""), Strings{});

  struct Case {
    std::string text;
    // Read only when err is empty; a failing row compares the message alone.
    Strings want;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"10.1.2.3/8", {"10.0.0.0/8"}, ""},
           {"10.0.0.1\n10.0.0.1/32", {"10.0.0.1", "10.0.0.1/32"}, ""},
           {"10.0.0.1\n10.0.0.1\n10.0.0.0/8\n10.1.0.0/8", {"10.0.0.1", "10.0.0.0/8"}, ""},
           {"0.0.0.0/2", {"0.0.0.0/2"}, ""},
           {"FD00::1/64", {"fd00::/64"}, ""},
           {"0.0.0.0/0", {}, "默认路由形条目会绕过整个出口,已拒绝:\"0.0.0.0/0\""},
           {"::/0", {}, "默认路由形条目会绕过整个出口,已拒绝:\"::/0\""},
           {"128.0.0.0/1", {}, "默认路由形条目会绕过整个出口,已拒绝:\"128.0.0.0/1\""},
           {"10.0.0.1\nbogus\"<x>", {}, "非法 IP:\"bogus\\\"<x>\""},
           {"1.2.3.4/99", {}, "非法 CIDR:\"1.2.3.4/99\""},
       }) {
    auto got = validateExemptList(parseExemptLines(c.text));
    if (c.err.empty()) {
      // Must stop the test here on failure, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Text(), c.err) << c.text;
    }
  }

  // The limit counts entries after validation.
  auto numbered = [](int n) {
    Strings out;
    // Distinct addresses, so that no entry falls out as a repeat: i = 2000 gives 10.0.7.208.
    for (int i = 0; i < n; ++i) out.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    return out;
  };
  EXPECT_EQ(validateExemptList(numbered(2000))->size(), 2000u);
  auto over = validateExemptList(numbered(2001));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "条目过多(上限 2000)");
  // 2001 lines with one repeat leave 2000 entries, which is within the limit.
  Strings withRepeat = numbered(2000);
  withRepeat.push_back(withRepeat.front());
  EXPECT_TRUE(validateExemptList(withRepeat).has_value());

  // Every entry ends in a newline, the last one too, and an empty list gives no newline at all.
  EXPECT_EQ(exemptText({"10.0.0.0/8", "fc00::/7"}), "10.0.0.0/8\nfc00::/7\n");
  EXPECT_EQ(exemptText({}), "");
}

TEST(ExemptLists, CoordinatorEntriesOfANeverSavedTable) {
  const Strings coord = coordExemptEntries({"https://10.0.0.9:8443", "https://coord.example.test", "not a url %%",
                                            "https://[fd00::9]/", "http://10.0.0.9", "https://[::ffff:10.0.0.7]:443"});
  EXPECT_EQ(coord, (Strings{"10.0.0.9/32", "fd00::9/128", "10.0.0.7/32"}));
  const Strings base{"10.0.0.0/8", "10.0.0.9/32"};
  EXPECT_EQ(withCoordEntries(base, 0, coord), (Strings{"10.0.0.0/8", "10.0.0.9/32", "fd00::9/128", "10.0.0.7/32"}));
  // With 3 the base comes back untouched, so an entry taken out of a saved table is not put back.
  EXPECT_EQ(withCoordEntries(base, 3, coord), base);
}

}  // namespace
}  // namespace webui
