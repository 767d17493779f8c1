#include "internal/coordapi/longpoll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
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
  answerLine line(2);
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

}  // namespace
}  // namespace coordapi
