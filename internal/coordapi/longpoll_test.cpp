#include "internal/coordapi/longpoll.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace coordapi {
namespace {

// Jobs that hold their thread until let go, and what they saw.
struct heldJobs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;
  int running = 0, most = 0, released = 0, finished = 0;

  std::function<void()> job(std::string name) {
    return [this, name] {
      std::unique_lock lock(mu);
      started.push_back(name);
      most = std::max(most, ++running);
      const int turn = static_cast<int>(started.size());
      cv.notify_all();
      cv.wait(lock, [&] { return released >= turn; });
      --running;
      ++finished;
      cv.notify_all();
    };
  }
  // Waits until n jobs have started (or finished, for finished).
  void waitStarted(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started.size() >= n; });
  }
  void release(int upTo) {
    std::lock_guard lock(mu);
    released = upTo;
    cv.notify_all();
  }
  void waitFinished(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished >= n; });
  }
};

TEST(AnswerLine, RunsAsManyAsItsWidthAndTheWokenFirst) {
  heldJobs h;
  answerLine line(2, answerLine::kBytesInFlight);
  line.Push(answerLine::Lane::Ended, h.job("ended-1"));
  line.Push(answerLine::Lane::Ended, h.job("ended-2"));
  h.waitStarted(2);
  // Both threads are held: these wait, the woken one ahead of the ended
  // ones queued before it.
  line.Push(answerLine::Lane::Ended, h.job("ended-3"));
  line.Push(answerLine::Lane::Woken, h.job("woken-1"));
  line.Push(answerLine::Lane::Ended, h.job("ended-4"));
  {
    std::lock_guard lock(h.mu);
    EXPECT_EQ(h.started.size(), 2u);
  }
  h.release(1);
  h.waitStarted(3);
  h.release(2);
  h.waitStarted(4);
  h.release(3);
  h.waitStarted(5);
  h.release(5);
  h.waitFinished(5);
  std::lock_guard lock(h.mu);
  std::vector<std::string> first(h.started.begin(), h.started.begin() + 2);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"ended-1", "ended-2"}));
  EXPECT_EQ(std::vector<std::string>(h.started.begin() + 2, h.started.end()),
            (std::vector<std::string>{"woken-1", "ended-3", "ended-4"}));
  EXPECT_EQ(h.most, 2);
}

TEST(AnswerLine, TheServersLineIsNoWiderThanTheCoresItMayRunOn) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  }
  // On one core and on two (when this test may use two), from a thread
  // pinned to them as a process started under taskset is: the line builds
  // as many answers at once as there are cores, the rest wait their turn.
  for (std::size_t cores : {std::size_t{1}, std::size_t{2}}) {
    if (cores > cpus.size()) continue;
    SCOPED_TRACE(cores);
    heldJobs h;
    std::thread([&] {
      cpu_set_t few;
      CPU_ZERO(&few);
      for (std::size_t i = 0; i < cores; ++i) CPU_SET(cpus[i], &few);
      ASSERT_EQ(::sched_setaffinity(0, sizeof few, &few), 0);
      longPolls polls;
      for (int i = 0; i < answerLine::kWidth; ++i) polls.Line().Push(answerLine::Lane::Woken, h.job("woken"));
      h.waitStarted(cores);
      // Time for a thread beyond them to begin one, were there any.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      h.release(answerLine::kWidth);
      h.waitFinished(answerLine::kWidth);
    }).join();
    std::lock_guard lock(h.mu);
    EXPECT_EQ(h.most, static_cast<int>(cores));
  }
}

TEST(AnswerLine, EveryPushIsRunWhateverTheThreadsAreDoing) {
  // Pushes one at a time and held together, from several threads at once,
  // each waiting for its own to run before it pushes again, so that the
  // line's threads keep going idle and being woken, and some woken thread
  // finds its job already taken: no push may be left waiting with the
  // threads asleep.
  constexpr int kPushers = 4, kRounds = 300;
  for (int width : {1, 2, 3}) {
    SCOPED_TRACE(width);
    answerLine line(width, answerLine::kBytesInFlight);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> ran(kPushers, 0);
    std::atomic<bool> stalled{false};
    std::vector<std::thread> pushers;
    for (int p = 0; p < kPushers; ++p) {
      pushers.emplace_back([&, p] {
        auto job = [&, p] {
          std::lock_guard lock(mu);
          ++ran[p];
          cv.notify_all();
        };
        int pushed = 0;
        for (int i = 0; i < kRounds && !stalled; ++i) {
          const int n = (i + p) % 11;  // 0: one push alone; else a hold of n
          const auto lane = i % 3 == 0 ? answerLine::Lane::Woken : answerLine::Lane::Ended;
          if (n == 0) {
            line.Push(lane, job);
          } else {
            answerLine::Hold together(line);
            for (int k = 0; k < n; ++k) line.Push(lane, job);
          }
          pushed += n == 0 ? 1 : n;
          std::unique_lock lock(mu);
          if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return ran[p] == pushed; })) {
            ADD_FAILURE() << "round " << i << " of pusher " << p << ": " << ran[p] << " of " << pushed << " ran";
            stalled = true;
          }
        }
      });
    }
    for (auto& t : pushers) t.join();
  }
}

TEST(AnswerLine, BeginsNoAnswerWhileItsBudgetOfBytesIsSpent) {
  // One thread, 100 bytes: an answer built and not yet sent holds its
  // bytes, not the thread; the next job waits for those bytes to leave.
  answerLine line(1, 100);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  std::vector<std::shared_ptr<void>> inFlight;
  auto job = [&](std::string name, std::size_t bytes) {
    return [&, name, bytes] {
      auto held = line.Charge(bytes);
      std::lock_guard lock(mu);
      ran.push_back(name);
      inFlight.push_back(std::move(held));
      cv.notify_all();
    };
  };
  auto waitRan = [&](std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ran.size() >= n; });
  };
  line.Push(answerLine::Lane::Ended, job("small", 40));
  waitRan(1);
  line.Push(answerLine::Lane::Ended, job("large", 70));  // under the budget when begun: 110 after
  waitRan(2);
  line.Push(answerLine::Lane::Ended, job("next", 10));
  line.Push(answerLine::Lane::Woken, job("woken", 10));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ran.size(), 2u);  // the thread is free, the bytes are spent
    inFlight[1].reset();       // the large one left: 40 in flight
  }
  waitRan(4);
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"small", "large", "woken", "next"}));
}

TEST(AnswerLine, AHoldHandsItsPushesOverTogetherAtItsEnd) {
  answerLine line(1, answerLine::kBytesInFlight);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  auto job = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      ran.push_back(name);
      cv.notify_all();
    };
  };
  {
    answerLine::Hold together(line);
    line.Push(answerLine::Lane::Ended, job("ended-1"));
    line.Push(answerLine::Lane::Woken, job("woken-1"));
    {
      answerLine::Hold inner(line);  // nested: the outer one hands over
      line.Push(answerLine::Lane::Ended, job("ended-2"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mu);
    EXPECT_TRUE(ran.empty()) << "a held push ran before its hold ended";
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return ran.size() == 3; });
  // Handed over at once: the woken one goes first, as if pushed together.
  EXPECT_EQ(ran, (std::vector<std::string>{"woken-1", "ended-1", "ended-2"}));
}

TEST(PollTimers, DeadlinesOfOneTickEndTogetherAtItsEndAndNeverBefore) {
  using Clock = pollTimers::Clock;
  const auto tick = std::chrono::duration_cast<Clock::duration>(pollTimers::kTick);
  // A tick that begins at least 50 ms from now; deadlines at its start and
  // inside it (one of them cancelled), and one in the tick after it.
  const auto begin = Clock::time_point((Clock::now() + std::chrono::milliseconds(50)).time_since_epoch() / tick * tick + tick);
  const auto end = begin + tick;
  const auto quarter = tick / 4;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> ran;  // deadline, when run
  std::vector<pollTimers::Key> keys;
  answerLine line(1, answerLine::kBytesInFlight);
  pollTimers timers(line);
  for (auto deadline : {begin + Clock::duration(1), begin + quarter, begin + quarter * 2, end, end + quarter}) {
    keys.push_back(timers.Add(deadline, [&, deadline] {
      std::lock_guard lock(mu);
      ran.emplace_back(deadline, Clock::now());
      cv.notify_all();
    }));
  }
  timers.Cancel(keys[1]);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ran.size() == 4; }));
  lock.unlock();
  std::this_thread::sleep_for(tick * 2);
  lock.lock();
  ASSERT_EQ(ran.size(), 4u) << "a cancelled deadline ran";
  for (const auto& [deadline, when] : ran) {
    EXPECT_GE(when, deadline) << "a deadline ended early";
    // A deadline on a boundary ends there; one after it at the next.
    EXPECT_GE(when, deadline <= end ? end : end + tick) << "a deadline ended before the end of its tick";
  }
  EXPECT_EQ(ran.back().first, end + quarter);
}

}  // namespace
}  // namespace coordapi
