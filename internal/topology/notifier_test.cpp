/*
 * Checks version counting, blocking and asynchronous waits, cancellation and the exported gauge.
 * Tests build their own Notifier, so versions start at 0 and a since above the current version
 * stands for a poll from before a restart. Callbacks run on the thread that calls Bump, which lets
 * single-threaded tests read the results as soon as Bump returns. Handles are declared after their
 * notifier and so destroyed before it, because dropping one still locks the notifier. The gauge
 * alone is shared by the whole process.
 */
#include "internal/topology/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "internal/metrics/metrics.h"

namespace topology {
namespace {

using namespace std::chrono_literals;

// Hands the cancel function out through a parameter, so a caller can keep the context and end it
// explicitly when its wait is over.
base::Context withTimeout(std::chrono::milliseconds d, std::function<void()>& cancel) {
  auto [ctx, c] = base::Context::WithTimeout(base::Context::Background(), d);
  cancel = c;
  return ctx;
}

TEST(Keys, ReservedKeysBeginWithAZeroByte) {
  EXPECT_EQ(MgmtHubWakeKey.size(), 14u);
  EXPECT_EQ(MgmtHubWakeKey, std::string_view("\0mgmt-hub-wake", 14));
  // The lengths are explicit because a plain C string would end at the leading zero byte. Here 15
  // bytes of prefix and 3 of id make 18.
  EXPECT_EQ(DevtermRelayKey("r-1"), std::string_view("\0devterm-relay:r-1", 18));
  Notifier n;
  n.Bump(MgmtHubWakeKey);
  EXPECT_EQ(n.Version(MgmtHubWakeKey), 1u);
  // Without the zero byte the same text is a different key, so an account of that name is not
  // woken by the hub's bumps.
  EXPECT_EQ(n.Version("mgmt-hub-wake"), 0u);
  EXPECT_EQ(n.Version(DevtermRelayKey("r-1")), 0u);
}

TEST(Notifier, VersionsCountBumpsPerKeyAndTrackTheMaximum) {
  Notifier n;
  EXPECT_EQ(n.Version("a"), 0u);
  for (int i = 0; i < 3; ++i) n.Bump("a");
  n.Bump("b");
  EXPECT_EQ(n.Version("a"), 3u);
  EXPECT_EQ(n.Version("b"), 1u);
  EXPECT_EQ(n.MaxVersion(), 3u);
  n.Bump("b");
  // The second bump takes b from 1 to 2, still below a's 3: the maximum is taken over keys and is
  // not a count of all bumps.
  EXPECT_EQ(n.MaxVersion(), 3u);
}

TEST(Notifier, WaitReturnsAtOnceWhenTheVersionIsAlreadyAboveSince) {
  Notifier n;
  n.Bump("acct");
  n.Bump("acct");
  struct Case {
    std::uint64_t since;
    std::uint64_t want;
  };
  for (auto c : std::vector<Case>{{0, 2}, {1, 2}}) {
    std::function<void()> cancel;
    // An already-ended context must not matter when nothing needs waiting.
    auto ctx = withTimeout(0ms, cancel);
    auto r = n.Wait(ctx, "acct", c.since);
    EXPECT_EQ(r.Version, c.want);
    // The streamed text is evaluated only when the check fails, that is, when Err holds a value,
    // so the dereference is never reached on an empty one.
    EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
    cancel();
  }
}

TEST(Notifier, WaitAtTheCurrentVersionBlocksUntilTheNextBump) {
  Notifier n;
  n.Bump("acct");
  std::atomic<bool> returned{false};
  WaitResult got;
  std::thread t([&] {
    got = n.Wait(base::Context::Background(), "acct", 1);
    returned = true;
  });
  // Gives the thread time to park. The sleep cannot make the test fail by being too short: a late
  // Wait would find version 2 and return it at once.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  n.Bump("acct");
  // The join orders the thread's plain write to got before the reads below.
  t.join();
  EXPECT_EQ(got.Version, 2u);
  EXPECT_FALSE(got.Err.has_value());
}

TEST(Notifier, WaitEndsWithTheContextAndReportsWhy) {
  Notifier n;
  n.Bump("acct");
  {
    std::function<void()> cancel;
    auto ctx = withTimeout(30ms, cancel);
    // A since from before a restart: versions began again at 0.
    auto r = n.Wait(ctx, "acct", 500);
    // The wait was parked under 500 and the context ended it, so the answer is the key's real
    // version, from which the client can resume, and not the since it sent.
    EXPECT_EQ(r.Version, 1u);
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_TRUE(base::Is(*r.Err, base::ErrDeadlineExceeded)) << r.Err->Text();
    cancel();
  }
  {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(20ms);
      c();
    });
    // Here since equals the version, so the waiter sits on the key's ready list; the case above
    // used the later map. Both ways of unlinking on cancel are covered.
    auto r = n.Wait(ctx, "acct", 1);
    t.join();
    EXPECT_EQ(r.Version, 1u);
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_TRUE(base::Is(*r.Err, base::ErrCanceled)) << r.Err->Text();
  }
  // The next poll with the version it was given proceeds normally.
  n.Bump("acct");
  auto r = n.Wait(base::Context::Background(), "acct", 1);
  EXPECT_EQ(r.Version, 2u);
}

TEST(Notifier, ABumpOfAnotherKeyWakesNobody) {
  Notifier n;
  std::atomic<int> fired{0};
  // Parked beside the blocking Wait below on the same list of key a, so one quiet period checks
  // both kinds of waiter.
  auto w = n.WaitAsync("a", 0, [&](std::uint64_t) noexcept { ++fired; });
  ASSERT_FALSE(w.Ready);
  std::function<void()> cancel;
  auto ctx = withTimeout(50ms, cancel);
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) {
      n.Bump("b");
      n.Bump(MgmtHubWakeKey);
      n.Bump(DevtermRelayKey("a"));
    }
  });
  auto r = n.Wait(ctx, "a", 0);
  other.join();
  cancel();
  EXPECT_EQ(fired.load(), 0);
  EXPECT_EQ(r.Version, 0u);
  EXPECT_TRUE(r.Err.has_value());
  // Waiting created the entry but left its version at 0.
  EXPECT_EQ(n.Version("a"), 0u);
  n.Bump("a");
  EXPECT_EQ(fired.load(), 1);
}

// Hammers the window between a waiter's check and its block: every Bump
// must be seen, so every waiter returns with a version above its since.
TEST(Notifier, ABumpBetweenCheckAndBlockIsNeverLost) {
  Notifier n;
  constexpr int kRounds = 2000;
  std::atomic<int> stuck{0};
  std::thread waiter([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::function<void()> cancel;
      // A lost wake would otherwise hang the test; the timeout turns it into an error that is
      // counted as stuck.
      auto ctx = withTimeout(5000ms, cancel);
      // Nothing is lost because park compares the version and links the waiter under the same
      // mutex that Bump holds while raising it.
      auto r = n.Wait(ctx, "acct", static_cast<std::uint64_t>(i));
      cancel();
      // Tests for above i, not for exactly i + 1, since more bumps may land before Wait reads the
      // version it returns.
      if (r.Err || r.Version <= static_cast<std::uint64_t>(i)) ++stuck;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // Bump only once the waiter can be at or before its check for round i.
    while (n.Version("acct") != static_cast<std::uint64_t>(i)) std::this_thread::yield();
    n.Bump("acct");
  }
  waiter.join();
  EXPECT_EQ(stuck.load(), 0);
  EXPECT_EQ(n.Version("acct"), static_cast<std::uint64_t>(kRounds));
}

TEST(Notifier, ManyBumpsWhileAsleepAreAnsweredOnceWithTheLatest) {
  Notifier n;
  std::vector<std::uint64_t> seen;
  auto w = n.WaitAsync("acct", 0, [&](std::uint64_t v) noexcept { seen.push_back(v); });
  ASSERT_FALSE(w.Ready);
  n.Bump("acct");
  n.Bump("acct");
  n.Bump("acct");
  // The first bump takes the waiter's list whole, so the next two find nobody to call. The
  // callback got 1, the version of the bump that fired it.
  EXPECT_EQ(seen, std::vector<std::uint64_t>{1});
  EXPECT_FALSE(w.Handle.Cancel());  // after the fire: nothing to stop
  // A poll that comes back with its old since gets the latest version, 3, in one answer.
  EXPECT_EQ(n.Wait(base::Context::Background(), "acct", 0).Version, 3u);
}

TEST(WaitAsync, FiresOnlyOnceTheVersionPassesSince) {
  struct Case {
    std::uint64_t bumpsBefore;
    std::uint64_t since;
    std::optional<std::uint64_t> ready;  // answered at once
    int bumpsToFire;                     // otherwise fired by this many more bumps
  };
  // In the last row the version is 2 and since is 5. Bumps to 3 and 4 touch nothing, the bump to 5
  // moves the waiter from later to ready, and the bump to 6 fires it: four bumps, and the callback
  // sees since + 1.
  for (const auto& c : std::vector<Case>{
           {0, 0, std::nullopt, 1},
           {3, 1, 3, 0},
           {3, 3, std::nullopt, 1},
           {2, 5, std::nullopt, 4},  // a since from before a restart
       }) {
    Notifier n;
    for (std::uint64_t i = 0; i < c.bumpsBefore; ++i) n.Bump("k");
    std::vector<std::uint64_t> fired;
    auto w = n.WaitAsync("k", c.since, [&](std::uint64_t v) noexcept { fired.push_back(v); });
    EXPECT_EQ(w.Ready, c.ready);
    EXPECT_EQ(static_cast<bool>(w.Handle), !c.ready.has_value());
    for (int i = 0; i < c.bumpsToFire; ++i) {
      EXPECT_TRUE(fired.empty()) << "since " << c.since << " fired early at bump " << i;
      n.Bump("k");
    }
    if (!c.ready) {
      EXPECT_EQ(fired, std::vector<std::uint64_t>{c.since + 1}) << "since " << c.since;
    } else {
      EXPECT_TRUE(fired.empty());
    }
    // One more bump shows that a fired waiter does not stay registered.
    n.Bump("k");
    EXPECT_LE(fired.size(), 1u);
  }
}

TEST(WaitAsync, CancelStopsTheCallbackAndFreesItsCaptures) {
  Notifier n;
  auto token = std::make_shared<int>(7);
  bool ran = false;
  auto w = n.WaitAsync("k", 0, [&ran, token](std::uint64_t) noexcept { ran = true; });
  // A waiter with a since from before a restart is kept apart; cancel it too.
  auto later = n.WaitAsync("k", 9, [token](std::uint64_t) noexcept {});
  // The local token and one copy in each parked callback.
  EXPECT_EQ(token.use_count(), 3);
  EXPECT_TRUE(w.Handle.Cancel());
  EXPECT_TRUE(later.Handle.Cancel());
  // Cancel destroys the callback itself, although both handles still hold their nodes; the
  // captures do not wait for the handles to go.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(w.Handle.Cancel());  // a second cancel is a no-op
  n.Bump("k");
  EXPECT_FALSE(ran);
  {
    // Dropping the handle cancels as well.
    auto dropped = n.WaitAsync("k", 1, [&ran, token](std::uint64_t) noexcept { ran = true; });
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
  n.Bump("k");
  EXPECT_FALSE(ran);
}

TEST(WaitAsync, CallbacksRunOutsideTheLockAndMayUseTheNotifier) {
  Notifier n;
  std::vector<AsyncWait> next;
  std::uint64_t seenVersion = 0;
  bool second = false;
  WaitHandle other;
  // Parked first, so it runs first: waiters are appended to the list and Bump walks it from the
  // head. Each notifier call in this callback takes the mutex, which would deadlock if Bump still
  // held it.
  auto w = n.WaitAsync("k", 0, [&](std::uint64_t v) noexcept {
    seenVersion = n.Version("k");
    n.Bump("elsewhere");
    // Cancels a waiter of the same fired batch before it has run.
    EXPECT_TRUE(other.Cancel());
    // The version is already v, so this waiter starts a fresh list. The running Bump walks the
    // list it took and cannot reach it; the next Bump does.
    next.push_back(n.WaitAsync("k", v, [&](std::uint64_t) noexcept { second = true; }));
  });
  other = std::move(n.WaitAsync("k", 0, [](std::uint64_t) noexcept { ADD_FAILURE() << "cancelled callback ran"; }).Handle);
  n.Bump("k");
  EXPECT_EQ(seenVersion, 1u);
  EXPECT_EQ(n.Version("elsewhere"), 1u);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_FALSE(second);
  n.Bump("k");
  EXPECT_TRUE(second);
}

TEST(WaitAsync, TenThousandWaitersAreAllWokenByOneBump) {
  constexpr int kWaiters = 10'000;
  Notifier n;
  n.Bump("acct");
  std::atomic<int> fired{0};
  // Plain elements suffice, as one Bump runs the callbacks one after another on this thread.
  std::vector<std::uint64_t> got(kWaiters, 0);
  std::vector<WaitHandle> handles;
  handles.reserve(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    auto w = n.WaitAsync("acct", 1, [&, i](std::uint64_t v) noexcept {
      got[i] = v;
      ++fired;
    });
    ASSERT_FALSE(w.Ready);
    // The handle must be kept: letting w destroy it at the end of the pass would cancel the wait.
    handles.push_back(std::move(w.Handle));
  }
  auto bystander = n.WaitAsync("other", 0, [](std::uint64_t) noexcept { ADD_FAILURE() << "woken by another key"; });
  n.Bump("acct");
  EXPECT_EQ(fired.load(), kWaiters);
  EXPECT_EQ(std::count(got.begin(), got.end(), 2u), kWaiters);
  for (auto& h : handles) EXPECT_FALSE(h.Cancel());
}

// Cancels race a Bump on another thread: each callback runs exactly once
// unless its Cancel reported success, and then never (checked after the
// Bump has finished, so a late run would show).
TEST(WaitAsync, CancelRacingABumpNeverRunsTwiceOrLate) {
  constexpr int kRounds = 300;
  constexpr int kPerRound = 64;
  for (int round = 0; round < kRounds; ++round) {
    Notifier n;
    struct Slot {
      std::atomic<int> runs{0};
      std::atomic<bool> cancelled{false};
    };
    std::vector<Slot> slots(kPerRound);
    std::vector<WaitHandle> handles;
    for (int i = 0; i < kPerRound; ++i) {
      auto w = n.WaitAsync("k", 0, [&slots, i](std::uint64_t) noexcept { ++slots[i].runs; });
      handles.push_back(std::move(w.Handle));
    }
    std::latch go(2);
    std::thread bumper([&] {
      go.arrive_and_wait();
      n.Bump("k");
    });
    go.arrive_and_wait();
    // Cancels go from the last waiter back while Bump walks from the first, so the two threads
    // tend to meet inside the list.
    for (int i = kPerRound - 1; i >= 0; --i) {
      slots[i].cancelled = handles[i].Cancel();
    }
    // Only after the join are the run counts final.
    bumper.join();
    handles.clear();
    for (auto& s : slots) {
      EXPECT_LE(s.runs.load(), 1);
      // Exactly one side wins each node: either the callback ran, or Cancel returned true.
      EXPECT_EQ(s.runs.load() == 1, !s.cancelled.load());
    }
  }
}

TEST(Notifier, DestroyedWithParkedWaitersDropsTheirCallbacks) {
  auto token = std::make_shared<int>(1);
  {
    Notifier n;
    auto w = n.WaitAsync("k", 0, [token](std::uint64_t) noexcept {});
    auto released = std::move(w.Handle);
    released.Cancel();
    auto kept = n.WaitAsync("k", 0, [token](std::uint64_t) noexcept {});
    // The first callback's copy went with its Cancel, leaving the local token and the copy in
    // kept.
    EXPECT_EQ(token.use_count(), 2);
    // Cancelled while the notifier is alive, so its destructor finds no parked waiter.
    kept.Handle.Cancel();
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Gauge, ShowsTheHighestVersionAndNeverDecreases) {
  auto scrape = [] {
    auto e = metrics::Default().Scrape(base::Context::Background());
    EXPECT_EQ(e.Status, 200);
    return e.Body;
  };
  auto before = scrape();
  EXPECT_NE(before.find("# HELP vpn_coord_topology_version Current topology version (monotonic max across accounts). "
                        "Useful for 'is the notifier alive?' alerting.\n"),
            std::string::npos)
      << before;
  EXPECT_NE(before.find("# TYPE vpn_coord_topology_version gauge\n"), std::string::npos) << before;
  // Other notifiers of this process may already have raised it.
  auto shown = [&] {
    auto body = scrape();
    auto at = body.find("\nvpn_coord_topology_version ");
    EXPECT_NE(at, std::string::npos) << body;
    // 28 is the length of the searched text: a newline, the 26-letter name and a space. The
    // leading newline skips the HELP and TYPE lines, where the name is not at the start.
    return std::stoull(body.substr(at + 28));
  };
  std::uint64_t start = shown();
  Notifier high;
  // A new notifier counts from 0, so it must first catch up with start. If start is 3, the bumps
  // to 1, 2 and 3 leave the gauge alone and those from 4 to 8 raise it.
  for (std::uint64_t i = 0; i < start + 5; ++i) high.Bump("acct");
  EXPECT_EQ(shown(), start + 5);
  Notifier low;
  // Publishes a maximum of 1, which is below the value shown and therefore ignored.
  low.Bump("acct");
  EXPECT_EQ(shown(), start + 5);
}

}  // namespace
}  // namespace topology
