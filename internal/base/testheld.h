// A job that holds its worker until released, for the tests of pools.
// Declare it before the pool, whose end waits for the job in hand.
#pragma once

#include <functional>
#include <future>
#include <latch>

namespace base::testing {

struct HeldJob {
  std::latch started{1};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::function<void()> job() {
    return [this, released = released] {
      started.count_down();
      released.wait();
    };
  }
};

}  // namespace base::testing
