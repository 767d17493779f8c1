#include "internal/base/workerpool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testheld.h"

namespace base {
namespace {

using base::testing::HeldJob;

// The jobs' marks in the order they ran.
struct ranOrder {
  std::mutex mu;
  std::vector<std::string> marks;
  std::function<void()> job(std::string mark) {
    return [this, mark] {
      std::lock_guard lock(mu);
      marks.push_back(mark);
    };
  }
};

TEST(WorkerPool, BoundedQueueRefusesPastItAndLeavesTheJobToTheCaller) {
  struct Case {
    std::size_t threads, queue;
  };
  for (const auto& c : std::vector<Case>{{1, 0}, {1, 2}, {3, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, queue " << c.queue);
    HeldJob h;
    std::atomic<int> ran{0};
    {
      WorkerPool pool({.Threads = c.threads, .Queue = c.queue});
      // Every worker busy: then exactly queue jobs wait.
      std::vector<std::unique_ptr<HeldJob>> holds;
      for (std::size_t i = 1; i < c.threads; ++i) {
        holds.push_back(std::make_unique<HeldJob>());
        ASSERT_TRUE(pool.Submit(holds.back()->job()));
        holds.back()->started.wait();
      }
      ASSERT_TRUE(pool.Submit(h.job()));
      h.started.wait();
      for (std::size_t i = 0; i < c.queue; ++i) EXPECT_TRUE(pool.Submit([&] { ++ran; }));
      std::function<void()> refused = [&] { ran += 100; };
      EXPECT_FALSE(pool.Submit(std::move(refused)));
      ASSERT_TRUE(refused) << "a refused job stays with its caller";
      h.release.set_value();
      for (auto& o : holds) o->release.set_value();
    }  // the end runs what was accepted
    EXPECT_EQ(ran.load(), static_cast<int>(c.queue));
  }
}

TEST(WorkerPool, OneWorkerRunsJobsInTheOrderTheyCame) {
  ranOrder order;
  HeldJob h;
  {
    WorkerPool pool({.Threads = 1});
    ASSERT_TRUE(pool.Submit(h.job()));
    h.started.wait();
    for (const char* m : {"a", "b", "c", "d"}) ASSERT_TRUE(pool.Submit(order.job(m)));
    h.release.set_value();
  }
  EXPECT_EQ(order.marks, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(WorkerPool, StopRunsWhatWaitsAndWhatItSubmitsThenRefuses) {
  ranOrder order;
  HeldJob h;
  WorkerPool pool({.Threads = 1});
  ASSERT_TRUE(pool.Submit(h.job()));
  h.started.wait();
  ASSERT_TRUE(pool.Submit([&] {
    order.job("queued")();
    // Submitted while the pool stops: still run, by the worker draining it.
    EXPECT_TRUE(pool.Submit(order.job("follow-up")));
  }));
  std::thread stopper([&] { EXPECT_EQ(pool.Stop(), 0u); });
  // Time for the stop to begin while the worker is held (were it late, the
  // follow-up would still have to run).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  h.release.set_value();
  stopper.join();
  EXPECT_EQ(order.marks, (std::vector<std::string>{"queued", "follow-up"}));
  std::function<void()> late = order.job("late");
  EXPECT_FALSE(pool.Submit(std::move(late)));
  ASSERT_TRUE(late);
  EXPECT_EQ(pool.Stop(), 0u);
}

TEST(WorkerPool, DropStopFinishesTheJobInHandAndCountsTheRest) {
  std::atomic<int> ran{0};
  HeldJob h;
  WorkerPool pool({.Threads = 1, .Stop = WorkerPool::AtStop::Drop});
  ASSERT_TRUE(pool.Submit([&] {
    h.job()();
    ++ran;
  }));
  h.started.wait();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&] { ran += 100; }));
  std::size_t dropped = 99;
  std::thread stopper([&] { dropped = pool.Stop(); });
  // Refused as soon as the stop begins, while the job in hand still runs.
  while (pool.Submit([&] { ran += 1000; })) std::this_thread::yield();
  h.release.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 1);
  // The jobs that got in before the stop began, and any taken in the race
  // with it above, are dropped unrun.
  EXPECT_GE(dropped, 3u);
}

TEST(WorkerPool, AFaultingJobIsReportedAndTheWorkerGoesOn) {
  std::mutex mu;
  std::vector<std::string> faults;
  std::atomic<int> ran{0};
  {
    WorkerPool pool({.Threads = 1, .OnFault = [&](const char* what) {
                       std::lock_guard lock(mu);
                       faults.emplace_back(what);
                     }});
    ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(pool.Submit([] { throw 7; }));
    ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  }
  EXPECT_EQ(faults, (std::vector<std::string>{"boom", "unknown exception"}));
  EXPECT_EQ(ran.load(), 1);
}

// A profile or top tells the pools apart by their threads' names; a name
// past the kernel's 15 bytes is cut, not refused (the thread would keep the
// process's name).
TEST(WorkerPool, ItsThreadsCarryItsName) {
  struct Case {
    std::string name, seen;
  };
  for (const auto& c : std::vector<Case>{{"worker", "worker"}, {"metrics listener worker", "metrics listene"}}) {
    std::mutex mu;
    std::vector<std::string> seen;
    {
      WorkerPool pool({.Threads = 2, .Name = c.name});
      for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pool.Submit([&] {
          char text[16] = {};
          ::pthread_getname_np(::pthread_self(), text, sizeof text);
          std::lock_guard lock(mu);
          seen.emplace_back(text);
        }));
      }
    }
    EXPECT_EQ(seen, std::vector<std::string>(4, c.seen)) << c.name;
  }
}

}  // namespace
}  // namespace base
