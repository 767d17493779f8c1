/*
 * Runs the relay entry functions against an in-memory settings store, whose values map the tests
 * fill and read directly. That lets them check the exact stored text, start from values Set would
 * not write, and count writes. Setting fail_read makes reads fail, to show that a store error
 * reaches the caller unchanged. Each test builds its own store, so no order between them is
 * needed.
 */
#include "internal/relayentries/relayentries.h"

#include <gtest/gtest.h>

#include "internal/base/testcontext.h"
#include "internal/base/testsettings.h"

namespace relayentries {
namespace {

using MemSettings = base::testing::MemSettings<SettingsStore>;

using base::testing::bg;
// A fixed time for the writes; no test reads it back.
const base::Time at = base::Time::Unix(1'780'000'000);

// Letters beyond ASCII are folded too, and the trailing slash stays, so URLs with and without it
// have different keys.
TEST(RelayEntries, URLKeyTrimsAndLowers) {
  EXPECT_EQ(URLKey("  HTTPS://Relay.Example/\t"), "https://relay.example/");
  EXPECT_EQ(URLKey("https://ÄRZTE.example"), "https://ärzte.example");
  EXPECT_EQ(URLKey(""), "");
}

TEST(RelayEntries, SetTrimsKeepsFirstPairAndStoresInOrder) {
  MemSettings s;
  // The first entry matches the second only after trimming " h1 ". The third also uses e1 but on
  // another host, so it is a pair of its own.
  ASSERT_TRUE(Set(bg, s,
                  {{" h1 ", "e1", " https://R1.example "},
                   {"h1", "e1", "https://other.example"},  // same pair: dropped
                   {"h2", "e1", "https://r2.example"}},
                  at)
                  .has_value());
  // The text is compared whole, which fixes key order and spacing, and shows that R1 keeps its
  // capital.
  EXPECT_EQ(s.values[std::string(ListKey)],
            R"([{"host_id":"h1","entry_id":"e1","url":"https://R1.example"},)"
            R"({"host_id":"h2","entry_id":"e1","url":"https://r2.example"}])");
  auto got = Get(bg, s);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<Entry>{{"h1", "e1", "https://R1.example"}, {"h2", "e1", "https://r2.example"}}));
}

// In the second case a valid entry comes before the bad one, so keeping the good part would show
// up as a write. In the third the URLs differ only in case and spaces. The "required" messages
// quote the fields untrimmed, the duplicate message trimmed.
TEST(RelayEntries, SetRefusesAndStoresNothing) {
  struct Case {
    std::vector<Entry> entries;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{{"h1", "e1", "   "}},
            "relayentries: host_id, entry_id and url are all required (got {HostID:h1 EntryID:e1 URL:   })"},
           {{{"h1", "e1", "https://a.example"}, {" ", "e2", "https://b.example"}},
            "relayentries: host_id, entry_id and url are all required (got {HostID:  EntryID:e2 URL:https://b.example})"},
           {{{"h1", "e1", "https://Relay.example"}, {"h2", "e9", "  https://relay.EXAMPLE "}},
            R"(relayentries: duplicate entry URL "https://relay.EXAMPLE" (host_id="h2" entry_id="e9") — )"
            R"(同一个前门已被 host_id="h1" entry_id="e1" 的 "https://Relay.example" 占用)"},
       }) {
    MemSettings s;
    // Seeded directly and not through SetSetting, so the write count still starts at 0.
    s.values[std::string(ListKey)] = "[]";
    auto r = Set(bg, s, c.entries, at);
    ASSERT_FALSE(r.has_value()) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_EQ(s.writes, 0);
    EXPECT_EQ(s.values[std::string(ListKey)], "[]");
  }
}

// Clearing the list writes "[]" and does not leave the setting blank, though Get reads both as
// empty.
TEST(RelayEntries, EmptyListStoresBrackets) {
  MemSettings s;
  ASSERT_TRUE(Set(bg, s, {}, at).has_value());
  EXPECT_EQ(s.values[std::string(ListKey)], "[]");
  auto got = Get(bg, s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST(RelayEntries, GetReadsBlankAsEmptyAndReportsDamage) {
  for (const auto& stored : std::vector<std::optional<std::string>>{std::nullopt, "", " \n\t "}) {
    MemSettings s;
    if (stored) s.values[std::string(ListKey)] = *stored;
    auto got = Get(bg, s);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_TRUE(got->empty());
  }
  // Four kinds of damage: no JSON at all, an object in place of the list, a number as host_id, and
  // an element that is not an object.
  for (const std::string stored : {"not json", R"({"host_id":"h1"})", R"([{"host_id":1}])", "[1]"}) {
    MemSettings s;
    s.values[std::string(ListKey)] = stored;
    auto got = Get(bg, s);
    ASSERT_FALSE(got.has_value()) << stored;
    // Only the prefix is fixed, since the rest of the text comes from the decoder.
    EXPECT_TRUE(got.error().Text().starts_with("relayentries: parse stored list: ")) << got.error().Text();
  }
  MemSettings broken;
  broken.fail_read = true;
  auto got = Get(bg, broken);
  ASSERT_FALSE(got.has_value());
  // A failed read keeps its own error, without the parse prefix.
  EXPECT_TRUE(got.error().SameAs(broken.read_err));
}

// Near misses such as "true", "01" and " 1" are off without being an error.
TEST(RelayEntries, SwitchIsOnOnlyForOne) {
  struct Case {
    std::optional<std::string> stored;
    bool on;
  };
  for (const auto& c : std::vector<Case>{
           {"1", true}, {"0", false}, {"true", false}, {"01", false}, {" 1", false}, {std::nullopt, false}}) {
    MemSettings s;
    if (c.stored) s.values[std::string(EnabledKey)] = *c.stored;
    auto on = Enabled(bg, s);
    ASSERT_TRUE(on.has_value());
    EXPECT_EQ(*on, c.on) << c.stored.value_or("<absent>");
  }
  MemSettings s;
  ASSERT_TRUE(SetEnabled(bg, s, true, at).has_value());
  EXPECT_EQ(s.values[std::string(EnabledKey)], "1");
  ASSERT_TRUE(SetEnabled(bg, s, false, at).has_value());
  EXPECT_EQ(s.values[std::string(EnabledKey)], "0");
  // A failed read is reported as an error and not passed off as "off".
  s.fail_read = true;
  auto on = Enabled(bg, s);
  ASSERT_FALSE(on.has_value());
  EXPECT_TRUE(on.error().SameAs(s.read_err));
}

}  // namespace
}  // namespace relayentries
