/*
 * Checks the lax version comparison and the life of the stored upgrade pause, from building its
 * JSON to reading it back and switching it off. The first two tests need no store and compare
 * results with exact values. The PauseStore tests go through StoreSettings to a real settings
 * store, writing raw values with st_ and then calling the pause functions. A reader that fails on
 * purpose covers the read error.
 */
#include "internal/coordsvc/core/pause.h"

#include <gtest/gtest.h>

#include "internal/coordsvc/core/settings.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/store/settings.h"

namespace coordsvc {
namespace {

TEST(Pause, VersionAtLeast) {
  struct Case {
    std::string version, minimum;
    bool want;
  };
  // The rows mark the limits of the lax parsing. Two segments are too few, a "-rc1" suffix does
  // not lower a version, a missing "v" and outer spaces are accepted, but a doubled "v" is not. An
  // empty text on either side gives false.
  for (const auto& c : std::vector<Case>{{"v1.44.0", "v1.44.0", true},
                                         {"v1.44", "v1.44.0", false},
                                         {"v1.44.0-rc1", "v1.44.0", true},
                                         {"1.45.0", "v1.44.0", true},
                                         {"", "v1.44.0", false},
                                         {"v2.0.0", "v1.99.9", true},
                                         {" v1.43.9 ", "v1.44.0", false},
                                         {"v1.44.0.9", "v1.44.1", false},
                                         {"v1.x.0", "v1.0.0", false},
                                         {"v1.10.0", "v1.9.0", true},
                                         {"v1.44.0", "", false},
                                         {"vv1.44.0", "v1.44.0", false}}) {
    SCOPED_TRACE(c.version + " >= " + c.minimum);
    EXPECT_EQ(VersionAtLeast(c.version, c.minimum), c.want);
  }
  // The text after the digits of a segment is dropped, and a fourth segment is still returned,
  // although VersionAtLeast does not look at it.
  auto [segs, ok] = parseSemverTriple("v1.2.3rc.4");
  ASSERT_TRUE(ok);
  EXPECT_EQ(segs, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST(Pause, ValuesAndStopReason) {
  // The 120'000'000 nanoseconds show how fractions are treated: the stored "at" keeps them as
  // ".12", while the stop reason below shows whole seconds.
  const auto t = base::Time::Unix(1'735'787'045, 120'000'000);  // 2025-01-02T03:04:05.12Z
  EXPECT_EQ(BuildPauseValue("auto", "failed", "dev_a", "10.168.0.9", 0, "升级失败:x", t),
            R"({"state":"on","source":"auto","kind":"failed","device_id":"dev_a","device_vip":"10.168.0.9",)"
            R"("reason":"升级失败:x","at":"2025-01-02T03:04:05.12Z"})");
  EXPECT_EQ(BuildPauseValue("manual", "", "", "", 3, "a<b", t),
            R"({"state":"on","source":"manual","reason":"a\u003cb","cancelled_count":3,"at":"2025-01-02T03:04:05.12Z"})");
  EXPECT_EQ(StopReason(t), "已停止(管理员停止升级,于 2025-01-02 03:04:05 UTC)");
}

// Fails every read.
class BrokenReader final : public SettingReader {
 public:
  // Ignores the key and fails with a fixed text, so the wrapped message can be compared in full.
  base::Result<std::optional<std::string>> GetSetting(const base::Context&, std::string_view) override {
    return base::Fail(std::string("disk gone"));
  }
};

class PauseStore : public testing::StoreFixture {};

// Runs through the setting's possible contents: absent, valid, without a usable state, and
// undecodable. "null" belongs to the third group, since it decodes but leaves the state empty.
TEST_F(PauseStore, GetUpgradePauseReadsEveryShape) {
  auto ctx = base::Context::Background();
  StoreSettings settings(st_);
  struct Case {
    std::optional<std::string> stored;
    std::string err;  // empty: success
    bool on;
    std::string state;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "", false, "off"},
           {R"({"state":"off","at":"x"})", "", false, "off"},
           {R"({"state":"on","source":"auto","cancelled_count":4})", "", true, "on"},
           {R"({"state":"paused"})", "upgrade pause: missing/invalid state field", false, ""},
           {R"({"source":"auto"})", "upgrade pause: missing/invalid state field", false, ""},
           {"null", "upgrade pause: missing/invalid state field", false, ""},
           {"{broken", "decode upgrade pause: ", false, ""},
           {R"({"state":"on","cancelled_count":"4"})", "decode upgrade pause: ", false, ""},
       }) {
    SCOPED_TRACE(c.stored.value_or("(absent)"));
    if (c.stored) {
      ASSERT_TRUE(st_->SetSetting(ctx, store::UpgradePauseKey, *c.stored, base::Time::Unix(1)).has_value());
    } else {
      // The rows share one store, so the absent case has to delete the key instead of relying on
      // its place at the top of the table.
      ASSERT_TRUE(st_->DeleteSetting(ctx, store::UpgradePauseKey).has_value());
    }
    auto p = GetUpgradePause(ctx, settings);
    if (!c.err.empty()) {
      ASSERT_FALSE(p.has_value());
      // Only the beginning is compared, because the decoder's own message follows the "decode
      // upgrade pause: " prefix.
      EXPECT_TRUE(p.error().Text().starts_with(c.err)) << p.error().Text();
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->On, c.on);
    EXPECT_EQ(p->State, c.state);
  }
  BrokenReader broken;
  auto p = GetUpgradePause(ctx, broken);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "read upgrade pause: disk gone");
}

TEST_F(PauseStore, PauseOffKeepsOnlyStateAndAt) {
  auto ctx = base::Context::Background();
  StoreSettings settings(st_);
  // Stores a pause with every field filled first, so anything that switching off failed to clear
  // would show up in the final text.
  ASSERT_TRUE(st_->SetSetting(ctx, store::UpgradePauseKey,
                              BuildPauseValue("auto", "timeout", "d", "10.0.0.1", 2, "升级超时", base::Time::Unix(5)),
                              base::Time::Unix(5))
                  .has_value());
  const auto t = base::Time::Unix(1'735'787'045);
  ASSERT_TRUE(SetUpgradePauseOff(ctx, settings, t).has_value());
  // The time has no fraction here, so "at" ends in whole seconds, with no decimal point.
  EXPECT_EQ(**st_->GetSetting(ctx, store::UpgradePauseKey), R"({"state":"off","at":"2025-01-02T03:04:05Z"})");
}

}  // namespace
}  // namespace coordsvc
