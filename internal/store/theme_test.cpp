/*
 * These tests run the per-account console theme and exempt-list calls against a store holding one
 * account, then check results through the public getters and through raw SQL on the two tables.
 * The exempt list is saved against the version last read, so its tests follow that version from 0
 * upwards, through conflicts and through parallel saves. The theme has no version, so its test
 * checks only that the later write stays. The last test deletes the account and expects both rows
 * to go with it.
 */
#include "internal/store/theme.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/store/devicerows_testutil.h"

namespace store {
namespace {

class AccountPrefs : public testing::DeviceRowsTest {
 protected:
  // The account must exist before a test saves anything: a theme write for an id without an
  // account row fails on the foreign key, as the "nobody" case below shows.
  void SetUp() override {
    DeviceRowsTest::SetUp();
    Account("acct");
  }
};

using Strings = std::vector<std::string>;

TEST_F(AccountPrefs, ExemptDefaultsStartAtThePreset) {
  auto d = st().GetAccountExemptDefaults(bg, "acct");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->Entries, (Strings{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}));
  EXPECT_EQ(d->Version, 0);
  // The caller's copy is its own.
  d->Entries.push_back("203.0.113.0/24");
  d->Entries[0] = "changed";
  // A getter that handed out the shared preset would show "changed" and the fifth entry here.
  EXPECT_EQ(st().GetAccountExemptDefaults(bg, "acct")->Entries, LANLocalRanges());
  EXPECT_EQ(LANLocalRanges().size(), 4u);
  // Reading the preset must not store it; a row would move the account off version 0.
  EXPECT_EQ(One("SELECT COUNT(*) FROM account_exempt_defaults"), "0");
}

TEST_F(AccountPrefs, ExemptDefaultsSavesAgainstTheVersion) {
  struct Step {
    Strings entries;
    std::int64_t expected;
    bool conflict;
    std::string storedEntries;  // after the step
    std::string storedVersion;
  };
  // The version climbs 0, 1, 2 with the two good saves. With 2 stored, expecting 1, 0 or 3
  // conflicts alike, so a version that is too high is refused like a stale one. The last save
  // expects 2 and stores an empty list as version 3.
  const std::vector<Step> steps = {
      {{"192.168.1.0/24"}, 0, false, R"(["192.168.1.0/24"])", "1"},
      {{"10.1.0.0/16", "fd00::/8"}, 1, false, R"(["10.1.0.0/16","fd00::/8"])", "2"},
      {{"1.1.1.1/32"}, 1, true, R"(["10.1.0.0/16","fd00::/8"])", "2"},  // stale
      {{"1.1.1.1/32"}, 0, true, R"(["10.1.0.0/16","fd00::/8"])", "2"},
      {{"1.1.1.1/32"}, 3, true, R"(["10.1.0.0/16","fd00::/8"])", "2"},
      {{}, 2, false, "[]", "3"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    auto r = st().SetAccountExemptDefaults(bg, "acct", s.entries, s.expected);
    if (s.conflict) {
      ASSERT_FALSE(r.has_value()) << i;
      EXPECT_TRUE(r.error().SameAs(ErrVersionConflict)) << r.error().Text();
      EXPECT_EQ(r.error().Text(), "store: version conflict");
    } else {
      ASSERT_TRUE(r.has_value()) << i << ": " << r.error().Text();
      EXPECT_EQ(*r, s.expected + 1);
    }
    // Checked after conflicts too, which proves that a refused save left both list and version
    // alone.
    EXPECT_EQ(One("SELECT entries FROM account_exempt_defaults"), s.storedEntries) << i;
    EXPECT_EQ(One("SELECT version FROM account_exempt_defaults"), s.storedVersion) << i;
  }
  // The empty list reads back empty, not as the preset.
  auto d = st().GetAccountExemptDefaults(bg, "acct");
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->Entries.empty());
  EXPECT_EQ(d->Version, 3);
  // updated_at is whole-second RFC 3339 in UTC.
  EXPECT_TRUE(parseAnyTime(One("SELECT updated_at FROM account_exempt_defaults")).has_value());
  // A time such as 2026-05-19T08:30:00Z has 20 characters; fractional seconds would make it
  // longer.
  EXPECT_EQ(One("SELECT length(updated_at)"
                " FROM account_exempt_defaults"),
            "20");
}

TEST_F(AccountPrefs, ExemptDefaultsConcurrentSavesOnOneVersion) {
  constexpr int n = 6;
  // Results start as an error that is not a version conflict, so a slot no thread filled fails the
  // check below.
  std::vector<base::Result<std::int64_t>> results(n, base::Fail(base::Error("not run")));
  {
    // The jthreads join when this block closes, so the results are complete before they are read.
    // Each thread writes only its own slot and needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        results[i] = st().SetAccountExemptDefaults(bg, "acct", {"10.0." + std::to_string(i) + ".0/24"}, 0);
      });
    }
  }
  int won = -1;
  for (int i = 0; i < n; ++i) {
    if (results[i]) {
      EXPECT_EQ(won, -1) << "two saves on version 0 succeeded";
      EXPECT_EQ(*results[i], 1);
      won = i;
    } else {
      EXPECT_TRUE(results[i].error().SameAs(ErrVersionConflict)) << results[i].error().Text();
    }
  }
  ASSERT_NE(won, -1);
  auto d = st().GetAccountExemptDefaults(bg, "acct");
  ASSERT_TRUE(d.has_value());
  // The stored list must be the winner's own, not that of a save that reported a conflict.
  EXPECT_EQ(d->Entries, (Strings{"10.0." + std::to_string(won) + ".0/24"}));
  EXPECT_EQ(d->Version, 1);
}

TEST_F(AccountPrefs, ExemptDefaultsStoredForms) {
  struct Case {
    std::string stored;
    bool ok;
    Strings want;
  };
  for (const auto& c : std::vector<Case>{{"null", true, {}},
                                         {"[]", true, {}},
                                         {R"(["10.0.0.0/8","::1/128"])", true, {"10.0.0.0/8", "::1/128"}},
                                         {"not json", false, {}},
                                         {R"({"a":1})", false, {}},
                                         {"[1,2]", false, {}}}) {
    // The row is written by SQL to reach forms the setter would not produce, and the old one is
    // removed first so that one row exists per case.
    testing::Script(st(), "DELETE FROM account_exempt_defaults");
    testing::Script(st(), "INSERT INTO account_exempt_defaults (account_id, entries, version, updated_at) "
                          "VALUES ('acct', '" + c.stored + "', 7, '2026-05-19T08:30:00Z')");
    auto d = st().GetAccountExemptDefaults(bg, "acct");
    if (!c.ok) {
      ASSERT_FALSE(d.has_value()) << c.stored;
      // Finding the prefix at position 0 means the error starts with it.
      EXPECT_EQ(d.error().Text().rfind("decode account exempt defaults: ", 0), 0u) << d.error().Text();
      continue;
    }
    ASSERT_TRUE(d.has_value()) << c.stored << ": " << d.error().Text();
    EXPECT_EQ(d->Entries, c.want) << c.stored;
    EXPECT_EQ(d->Version, 7);
  }
}

TEST_F(AccountPrefs, ThemeLastWriterWins) {
  auto none = st().GetAccountSystemTheme(bg, "acct");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, (std::pair<std::string, bool>{"", false}));

  ASSERT_TRUE(st().SetAccountSystemTheme(bg, "acct", "dark", At("2026-05-19T08:30:00Z")).has_value());
  ASSERT_TRUE(st().SetAccountSystemTheme(bg, "acct", "oled", At("2026-05-19T08:31:00.5Z")).has_value());
  auto got = st().GetAccountSystemTheme(bg, "acct");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::pair<std::string, bool>{"oled", true}));
  // The theme's time keeps its half second, unlike the whole-second time of the exempt list.
  EXPECT_EQ(One("SELECT updated_at FROM account_system_theme"), "2026-05-19T08:31:00.5Z");

  auto orphan = st().SetAccountSystemTheme(bg, "nobody", "dark", At("2026-05-19T08:30:00Z"));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().Text(), "set account system theme: FOREIGN KEY constraint failed");
}

TEST_F(AccountPrefs, RowsGoWithTheAccount) {
  ASSERT_TRUE(st().SetAccountSystemTheme(bg, "acct", "light", At("2026-05-19T08:30:00Z")).has_value());
  ASSERT_TRUE(st().SetAccountExemptDefaults(bg, "acct", {"10.0.0.0/8"}, 0).has_value());
  testing::Script(st(), "DELETE FROM accounts WHERE id = 'acct'");
  EXPECT_EQ(One("SELECT (SELECT COUNT(*) FROM account_system_theme) + (SELECT COUNT(*) FROM account_exempt_defaults)"),
            "0");
  // With the row gone the account reads as never saved, back at version 0.
  EXPECT_EQ(st().GetAccountExemptDefaults(bg, "acct")->Version, 0);
}

}  // namespace
}  // namespace store
