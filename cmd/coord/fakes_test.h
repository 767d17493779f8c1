// Fakes shared by the start-up tests: a clock whose sleeps advance it
// along a script; the tests capture the process log with
// base::testing::LogCapture.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "cmd/coord/loops.h"
#include "internal/base/testlog.h"
#include "internal/base/time.h"

namespace coordcmd {

// A clock whose sleeps advance it; once maxSleeps sleeps are used up, the
// next one calls cancel (which ends the loop's context) and fails. A body
// models a slow pass by moving now itself.
struct scriptedClock {
  base::Time now = base::Time::Unix(1'800'000'000);
  std::vector<base::Duration> sleeps;
  std::size_t maxSleeps = 0;
  std::function<void()> cancel;
  loopClock clock() {
    return loopClock{
        .Now = [this] { return now; },
        .Sleep = [this](const base::Context&, base::Duration d) {
          if (sleeps.size() == maxSleeps) {
            cancel();
            return false;
          }
          sleeps.push_back(d);
          now = now.Add(d);
          return true;
        },
    };
  }
};

}  // namespace coordcmd
