/*
 * Pins down both version readers with tables of inputs and expected results. The strict comparison
 * is checked for numeric ordering, for the exact wording of each refusal and for which argument
 * gets the blame when one or both are malformed. The lenient reader is checked on texts the strict
 * one would refuse, segment by segment. Since refusal texts are compared whole, changing a message
 * in the parser means changing its row here.
 */
#include "internal/semver/semver.h"

#include <gtest/gtest.h>

namespace semver {
namespace {

// Several rows would fail under plain text comparison, such as v1.10.0 against v1.9.9. The last
// row uses 4294967295, the largest value a segment can hold.
TEST(Compare, OrdersByMajorMinorPatch) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  for (const auto& c : std::vector<Case>{
           {"v1.10.0", "v1.9.9", 1},
           {"v1.9.9", "v1.10.0", -1},
           {"v2.0.0", "v2.0.0", 0},
           {"v0.0.0", "v0.0.1", -1},
           {"v2.0.0", "v1.99.99", 1},
           {"v1.2.10", "v1.2.9", 1},
           {"v4294967295.0.0", "v4294967294.9.9", 1},
       }) {
    auto got = Compare(c.a, c.b);
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.a << " " << c.b << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
  }
}

// The rows reach each refusal in turn: prefix, segment count, non-digits, leading zero and range.
// The newline row also shows that the quoted input is escaped in the message.
TEST(Compare, RefusesMalformedWithItsReason) {
  struct Case {
    const char* version;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {"", R"(semver: malformed version: "" (want "vMAJOR.MINOR.PATCH"))"},
           {"1.2.3", R"(semver: malformed version: "1.2.3" (want "vMAJOR.MINOR.PATCH"))"},
           {"V1.2.3", R"(semver: malformed version: "V1.2.3" (want "vMAJOR.MINOR.PATCH"))"},
           {"v1.2", R"(semver: malformed version: "v1.2" (want 3 segments, got 2))"},
           {"v1.2.3.4", R"(semver: malformed version: "v1.2.3.4" (want 3 segments, got 4))"},
           {"v", R"(semver: malformed version: "v" (want 3 segments, got 1))"},
           {"v1.02.3", R"(semver: malformed version: "v1.02.3" (segment 2 "02" has a leading zero))"},
           {"v1..3", R"(semver: malformed version: "v1..3" (segment 2 "" is not a decimal integer))"},
           {"v1.2.3-rc1", R"(semver: malformed version: "v1.2.3-rc1" (segment 3 "3-rc1" is not a decimal integer))"},
           {"v+1.2.3", R"(semver: malformed version: "v+1.2.3" (segment 1 "+1" is not a decimal integer))"},
           {"v1.2.4294967296",
            R"(semver: malformed version: "v1.2.4294967296" (segment 3 "4294967296": strconv.ParseUint: parsing "4294967296": value out of range))"},
           {"v1.2.\n", R"(semver: malformed version: "v1.2.\n" (segment 3 "\n" is not a decimal integer))"},
       }) {
    // The second argument is valid, so the refusal can only come from the version under test.
    auto got = Compare(c.version, "v1.0.0");
    ASSERT_FALSE(got.has_value()) << c.version;
    EXPECT_EQ(got.error().Text(), c.text);
    // Matching text does not prove the sentinel is in the cause chain, so that is tested
    // separately.
    EXPECT_TRUE(base::Is(got.error(), ErrMalformedVersion)) << c.version;
  }
}

// First both arguments are malformed and the message must quote the first; then only the second
// is, and it must be quoted instead.
TEST(Compare, ReportsTheFirstMalformedArgument) {
  auto both = Compare("1.0.0", "v1.0");
  ASSERT_FALSE(both.has_value());
  EXPECT_NE(both.error().Text().find("\"1.0.0\""), std::string::npos) << both.error().Text();
  auto second = Compare("v1.0.0", "v1.0");
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Text().find("\"v1.0\""), std::string::npos) << second.error().Text();
}

// Covers the edges of splitting: a trailing dot adds an empty last segment, a leading dot an empty
// first one, and an upper-case "V" is not dropped, so its segment has no digits.
TEST(ParseLax, ReadsLeadingDigitsOfEverySegment) {
  struct Case {
    const char* text;
    std::vector<LaxSegment> want;
  };
  for (const auto& c : std::vector<Case>{
           {"v1.2.3-rc1", {{1, true}, {2, true}, {3, true}}},
           {"1.x", {{1, true}, {0, false}}},
           {"", {{0, false}}},
           {"vv1", {{0, false}}},
           {"v1.2.3.4", {{1, true}, {2, true}, {3, true}, {4, true}}},
           {"v10.", {{10, true}, {0, false}}},
           {".5", {{0, false}, {5, true}}},
           {"v007.0", {{7, true}, {0, true}}},
           {"V1.2", {{0, false}, {2, true}}},
       }) {
    EXPECT_EQ(ParseLax(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace semver
