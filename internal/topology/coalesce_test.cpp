#include "internal/topology/coalesce.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "internal/topology/notifier.h"

namespace topology {
namespace {

using namespace std::chrono_literals;

// Waits (generously) until the key's version is above since.
std::uint64_t waitAbove(Notifier& n, std::string_view key, std::uint64_t since) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
  auto r = n.Wait(ctx, key, since);
  cancel();
  return r.Version;
}

TEST(Coalescer, TheFirstChangeWakesAtOnceAndABurstWakesOnceMore) {
  auto n = std::make_shared<Notifier>();
  {
    Coalescer c(n, 1h);
    c.Bump("acct");
    EXPECT_EQ(n->Version("acct"), 1u);  // no delay for a quiet key
    for (int i = 0; i < 50; ++i) c.Bump("acct");
    EXPECT_EQ(n->Version("acct"), 1u);  // folded, due at the interval's end
    c.Bump("other");
    EXPECT_EQ(n->Version("other"), 1u);  // keys are apart
  }
  // A pending wake is delivered, once, when the coalescer stops.
  EXPECT_EQ(n->Version("acct"), 2u);
  EXPECT_EQ(n->Version("other"), 1u);
}

TEST(Coalescer, TheFoldedWakeComesAtTheIntervalsEnd) {
  auto n = std::make_shared<Notifier>();
  Coalescer c(n, 20ms);
  c.Bump("acct");
  c.Bump("acct");
  c.Bump("acct");
  EXPECT_GE(waitAbove(*n, "acct", 1), 2u);
  // Quiet again after the interval: the next change wakes at once.
  std::this_thread::sleep_for(50ms);
  const auto before = n->Version("acct");
  c.Bump("acct");
  EXPECT_GT(n->Version("acct"), before);
}

TEST(Coalescer, AZeroIntervalWakesEveryTime) {
  auto n = std::make_shared<Notifier>();
  Coalescer c(n, Coalescer::Clock::duration::zero());
  for (int i = 0; i < 5; ++i) c.Bump("acct");
  EXPECT_EQ(n->Version("acct"), 5u);
}

}  // namespace
}  // namespace topology
