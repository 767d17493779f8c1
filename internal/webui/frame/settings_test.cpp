/*
 * Checks the settings cache against an in-memory store whose keys can be given values or made to
 * fail. The first test feeds stored texts straight to the three readers and compares the parsed
 * value or the fallback. The second drives one cache through several refreshes, and its steps
 * depend on each other: the stored values, the pushes seen so far and the last good snapshot carry
 * over from one step to the next.
 */
#include "internal/webui/frame/settings.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/testlog.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

struct FakeSettings {
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, std::string, std::less<>> failing;  // key -> error text
  // The getter captures this, so the FakeSettings must outlive every cache built from it. Edits to
  // the maps show up at the next read.
  settingGetter getter() {
    return [this](const base::Context&, std::string_view key) -> base::Result<std::optional<std::string>> {
      // A failing key wins over a stored value, so a test can break a key without removing its
      // value.
      if (auto f = failing.find(key); f != failing.end()) return base::Fail(f->second);
      auto it = values.find(key);
      if (it == values.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
  }
};

// Open registration is true here on purpose of the later check: the cache must still report false
// before its first refresh.
const resolvedSettings kStart{.onlineThreshold = 120s, .vipRetention = 720h, .openRegistration = true,
                              .releaseFleetConcurrency = 1, .releaseManualConcurrency = 1, .releaseDownloadWait = 60s};

TEST(Settings, ParseRules) {
  FakeSettings f;
  auto ctx = base::Context::Background();
  struct DurCase {
    std::string stored;
    base::Duration want;
  };
  // The fallback is 120s, so each row wanting 120s is a refused text: zero, negative, a space
  // inside, empty or not a duration. "1.5h" shows that fractions are accepted.
  for (const auto& c : std::vector<DurCase>{{"90s", 90s}, {"720h", 720h}, {"1m30s", 90s}, {"0s", 120s}, {"-5s", 120s},
                                            {"90 s", 120s}, {"", 120s}, {"soon", 120s}, {"1.5h", 90min}}) {
    f.values["online_threshold"] = c.stored;
    auto [d, err] = readDuration(ctx, f.getter(), "online_threshold", 120s);
    EXPECT_EQ(d, c.want) << c.stored;
    EXPECT_FALSE(err);
  }
  struct IntCase {
    std::string stored;
    std::int64_t want;
  };
  // The fallback is 7, which no accepted row yields, so a 7 can only mean that the text was
  // refused.
  for (const auto& c : std::vector<IntCase>{{" 3 ", 3}, {"0", 0}, {"+4", 4}, {"-1", 7}, {"three", 7}, {"3x", 7}, {"", 7}}) {
    f.values["n"] = c.stored;
    EXPECT_EQ(readInt(ctx, f.getter(), "n", 7).first, c.want) << c.stored;
  }
  struct BoolCase {
    std::string stored;
    bool want;
  };
  // " true" is refused because readBool does not trim, whereas readInt accepts " 3 ".
  for (const auto& c : std::vector<BoolCase>{{"TRUE", true}, {"t", true}, {"1", true}, {"True", true}, {"yes", false},
                                             {" true", false}, {"F", false}}) {
    f.values["b"] = c.stored;
    EXPECT_EQ(readBool(ctx, f.getter(), "b", false).first, c.want) << c.stored;
  }
  EXPECT_EQ(readInt(ctx, f.getter(), "absent", 7).first, 7);
  // The read error must come back together with the fallback, not instead of it.
  f.failing["n"] = "disk I/O error";
  auto [n, err] = readInt(ctx, f.getter(), "n", 7);
  EXPECT_EQ(n, 7);
  ASSERT_TRUE(err);
}

TEST(Settings, SnapshotRefreshAndLimitPush) {
  FakeSettings f;
  std::vector<std::string> pushes;
  base::testing::LogCapture log;
  settingsCache c(kStart, f.getter(), [&](std::int64_t fleet, std::int64_t manual, base::Duration wait) {
    pushes.push_back(std::to_string(fleet) + "/" + std::to_string(manual) + "/" + base::FormatDuration(wait));
  });
  // Before any refresh: the start-up values, and open registration is off.
  EXPECT_EQ(c.onlineThreshold(), 120s);
  EXPECT_FALSE(c.openRegistration());
  auto ctx = base::Context::Background();
  c.refreshSettings(ctx);
  EXPECT_EQ(pushes, (std::vector<std::string>{"1/1/1m0s"}));  // the first refresh pushes the start-up limits once
  EXPECT_EQ(c.vipRetention(), 720h);
  EXPECT_EQ(c.releaseDownloadWait(), 60s);

  c.refreshSettings(ctx);  // nothing changed: no push
  EXPECT_EQ(pushes.size(), 1u);
  // Only the wait differs among the pushed limits, yet the push carries all three: "1/1/2m0s".
  f.values["release_download_wait"] = "2m";
  f.values["online_threshold"] = "90s";
  f.values["open_registration"] = "TRUE";
  c.refreshSettings(ctx);
  EXPECT_EQ(pushes, (std::vector<std::string>{"1/1/1m0s", "1/1/2m0s"}));
  EXPECT_EQ(c.onlineThreshold(), 90s);
  EXPECT_TRUE(c.openRegistration());

  // One failed read keeps the whole previous snapshot, even what was read well.
  f.values["online_threshold"] = "45s";
  // online_threshold now reads well as 45s while vip_retention fails, so the cache must stay at
  // 90s. Earlier log lines are taken first, so that exactly one line is left to check.
  f.failing["vip_retention"] = "database is locked";
  (void)log.take();
  c.refreshSettings(ctx);
  EXPECT_EQ(c.onlineThreshold(), 90s);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("webui: settings refresh skipped on store read error, keeping previous values: "
                          "<nil> / database is locked / <nil> / <nil> / <nil> / <nil>"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(pushes.size(), 2u);

  settingsCache none(kStart, f.getter());
  f.failing.clear();
  none.refreshSettings(ctx);  // without a push function nothing is pushed or logged about limits
  // The 45s stored before the failed refresh is still in the map, and this cache reads it once the
  // failure is cleared.
  EXPECT_EQ(none.onlineThreshold(), 45s);
}

}  // namespace
}  // namespace webui
