// The hand-off of a secret from a write to the page after it: one per
// session, taken once, gone when too old, bounded in the sessions it holds.
#include "internal/webui/frame/secret_handoff.h"

#include <gtest/gtest.h>

#include <string>

namespace webui {
namespace {

using clock = secretHandoff::clock;

secretHandoff::item itemOf(const std::string& v) { return {html::Secret(v), "note " + v}; }

// Folds the result into one string, "value/note" or "-" for nothing, so that the tables can
// compare both fields at once.
std::string take(secretHandoff& h, const std::string& session, clock::time_point now) {
  auto it = h.Take(session, now);
  return it ? it->Value.Value() + "/" + it->Note : "-";
}

TEST(SecretHandoff, OneSessionTakesItsOwnOnceWhileFresh) {
  // Times are passed in rather than read from the clock, so ages of minutes are tested without
  // waiting.
  const clock::time_point t0 = clock::time_point{} + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::chrono::seconds age;
    const char* reader;
    const char* want;
  };
  // The limit itself is already too old: with a kTTL of 300 seconds, an item aged 299 is handed
  // over and one aged 300 is not.
  for (const Case& c : {Case{"fresh, own session", std::chrono::seconds(0), "s1", "k/note k"},
                        Case{"just inside its time", secretHandoff::kTTL - std::chrono::seconds(1), "s1", "k/note k"},
                        Case{"too old", secretHandoff::kTTL, "s1", "-"},
                        Case{"another session", std::chrono::seconds(0), "s2", "-"}}) {
    secretHandoff h;
    h.Put("s1", itemOf("k"), t0);
    EXPECT_EQ(take(h, c.reader, t0 + c.age), c.want) << c.name;
    EXPECT_EQ(take(h, c.reader, t0 + c.age), "-") << c.name << ": never twice";
  }
}

TEST(SecretHandoff, ANewerOneReplacesTheSessionsAndTheOldestMakesRoom) {
  const clock::time_point t0 = clock::time_point{} + std::chrono::hours(1);
  secretHandoff h;
  h.Put("s", itemOf("first"), t0);
  h.Put("s", itemOf("second"), t0);
  EXPECT_EQ(take(h, "s", t0), "second/note second");

  // The map is empty here, since "s" was taken above. The loop fills all 1024 places, stamped 0 to
  // 1023 ms, and "late" at 2 s finds none free. Nothing has expired yet, so the oldest, "s0", is
  // evicted and "s1" stays.
  for (std::size_t i = 0; i < secretHandoff::kCap; i++) {
    h.Put("s" + std::to_string(i), itemOf(std::to_string(i)), t0 + std::chrono::milliseconds(i));
  }
  h.Put("late", itemOf("late"), t0 + std::chrono::seconds(2));
  EXPECT_EQ(take(h, "s0", t0 + std::chrono::seconds(2)), "-");
  EXPECT_EQ(take(h, "s1", t0 + std::chrono::seconds(2)), "1/note 1");
  EXPECT_EQ(take(h, "late", t0 + std::chrono::seconds(2)), "late/note late");
}

}  // namespace
}  // namespace webui
