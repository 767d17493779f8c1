/*
 * Tests reading and saving the coordinator URL list against an in-memory settings store. Reading
 * cases plant a raw string under the setting key and look at what Get returns; saving cases call
 * Set and then inspect the stored string or the count of writes. The store can also be told to
 * fail, which separates a read error from a value that does not decode.
 */
#include "internal/coordsrv/coordsrv.h"

#include <gtest/gtest.h>

#include "internal/base/testcontext.h"
#include "internal/base/testsettings.h"

namespace coordsrv {
namespace {

using MemSettings = base::testing::MemSettings<SettingsStore>;

using base::testing::bg;
// Shared by the reading tests; no stored list in the tables equals it, so a fallback cannot be
// confused with a stored value.
const std::vector<std::string> defaults = {"https://coord.example:8443", "http://10.168.0.1:8080"};

TEST(CoordServers, GetFallsBackToTheDefault) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, defaults},
           {"", defaults},
           {" \n\t", defaults},
           {"[]", defaults},
           {"null", defaults},
           {R"(["https://198.51.100.7:8443"])", {"https://198.51.100.7:8443"}},
           // Stored lists come back as they are, unchecked.
           {R"(["ftp://x", "ftp://x"])", {"ftp://x", "ftp://x"}},
       }) {
    MemSettings s;
    // With nullopt the key is left out altogether, which is a different case from a stored empty
    // string.
    if (c.stored) s.values[std::string(SettingKey)] = *c.stored;
    auto r = Get(bg, s, defaults);
    ASSERT_TRUE(r.has_value()) << c.stored.value_or("<absent>") << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.stored.value_or("<absent>");
  }
}

TEST(CoordServers, GetReportsUnreadableValues) {
  // Covers text that is not JSON, JSON of the wrong shape, and an array with one element of the
  // wrong type. A single bad element spoils the whole list.
  for (const std::string stored : {"not json", R"({"a":1})", R"(["a",1])"}) {
    MemSettings s;
    s.values[std::string(SettingKey)] = stored;
    auto r = Get(bg, s, defaults);
    ASSERT_FALSE(r.has_value()) << stored;
    EXPECT_TRUE(r.error().Text().starts_with("coordsrv: parse stored list: ")) << r.error().Text();
  }
  MemSettings s;
  s.fail_read = true;
  auto r = Get(bg, s, defaults);
  ASSERT_FALSE(r.has_value());
  // The store's error must come through without the "parse stored list" prefix.
  EXPECT_EQ(r.error().Text(), "read failed");
}

TEST(CoordServers, SetTrimsAndDropsRepeats) {
  struct Case {
    std::vector<std::string> in;
    std::string stored;
  };
  // In the first case the second entry equals the first once trimmed and the third is blank, so
  // one URL is left. The second keeps the upper-case scheme, path and query as typed, and the
  // repeat at the end does not move its first occurrence.
  for (const auto& c : std::vector<Case>{
           {{"https://198.51.100.7:8443", "  https://198.51.100.7:8443 ", ""}, R"(["https://198.51.100.7:8443"])"},
           {{"HTTP://b.example/path?q=1", "https://a.example", "HTTP://b.example/path?q=1"},
            R"(["HTTP://b.example/path?q=1","https://a.example"])"},
       }) {
    MemSettings s;
    ASSERT_TRUE(Set(bg, s, c.in, base::Time::Unix(5)).has_value());
    EXPECT_EQ(s.values[std::string(SettingKey)], c.stored);
  }
}

TEST(CoordServers, SetRefusesBadEntries) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{"https://ok.example", "ftp://198.51.100.7"},
            R"(coordsrv: invalid coord URL "ftp://198.51.100.7" (want http(s)://host[:port]))"},
           {{" https:// "}, R"(coordsrv: invalid coord URL " https:// " (want http(s)://host[:port]))"},
           {{"198.51.100.7:8443"}, R"(coordsrv: invalid coord URL "198.51.100.7:8443" (want http(s)://host[:port]))"},
           {{"", "  "}, "coordsrv: 至少保留 1 个 coord 服务器"},
           {{}, "coordsrv: 至少保留 1 个 coord 服务器"},
       }) {
    MemSettings s;
    auto r = Set(bg, s, c.in, base::Time::Unix(5));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    // A refusal must come before the store is touched, not merely leave the same value behind.
    EXPECT_EQ(s.writes, 0);
  }
  MemSettings s;
  auto r = Set(bg, s, {"mailto:x@y"}, base::Time::Unix(5));
  ASSERT_FALSE(r.has_value());
  // Checks the wrapped cause and not the text, since callers may tell refusals apart that way.
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidURL));
}

}  // namespace
}  // namespace coordsrv
