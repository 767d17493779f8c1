// A clock start for tests of the store's throttled lines.
#pragma once

#include <atomic>
#include <cstdint>

#include "internal/base/time.h"

namespace store::testing {

// Where a test's clock for the store's throttled lines starts
// (setThrottleClockForTest): an hour after the start handed out before it.
// The throttles remember their last line for the whole process, so a test
// run again (--gtest_repeat) starts past their interval, as on its first run.
inline base::Time ThrottleClockStart() {
  static std::atomic<std::int64_t> next{2'000'000'000};
  return base::Time::Unix(next.fetch_add(3600));
}

}  // namespace store::testing
