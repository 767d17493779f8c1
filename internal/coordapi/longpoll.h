// Long polls that hold no thread while they wait: the process-wide timer
// thread that ends parked polls at their deadline, and the parking of one
// deferred answer on a key of the topology notifier.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "internal/httpd/httpd.h"

namespace topology {
class Notifier;
}

namespace coordapi {

// The deadlines of parked polls, kept by one thread for the whole process.
// A callback runs on that thread once its time has come, unless it was
// cancelled first; it must be short.
class pollTimers {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  static pollTimers& Get() {
    static pollTimers t;
    return t;
  }

  Key Add(Clock::time_point at, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    Key k{at, ++seq_};
    bool first = q_.empty() || k < q_.begin()->first;
    q_.emplace(k, std::move(fn));
    if (first) cv_.notify_one();
    return k;
  }

  void Cancel(const Key& k) {
    std::function<void()> drop;
    std::lock_guard lock(mu_);
    auto it = q_.find(k);
    if (it == q_.end()) return;
    drop = std::move(it->second);
    q_.erase(it);
  }

 private:
  pollTimers() : th_([this](std::stop_token st) { run(st); }) {}

  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (q_.empty()) {
        cv_.wait(lock, st, [&] { return !q_.empty(); });
        continue;
      }
      auto next = q_.begin()->first.first;
      if (Clock::now() < next) {
        cv_.wait_until(lock, st, next, [&] { return !q_.empty() && q_.begin()->first.first < next; });
        continue;
      }
      auto fn = std::move(q_.begin()->second);
      q_.erase(q_.begin());
      lock.unlock();
      if (fn) fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::function<void()>> q_;
  std::uint64_t seq_ = 0;
  std::jthread th_;  // last: stopped and joined first
};

// Answers a deferred response once the key's version rises above since,
// the deadline passes or the client leaves, whichever comes first: fill
// runs once on the worker pool with the version the wake-up carried, or
// the key's current version when the wait ended otherwise. When the
// connection is already closed by then, fill is not run (nobody would read
// the answer) and whenGone, when set, runs in its place. The notifier must
// outlive the wait.
void parkLongPoll(topology::Notifier& n, std::string key, std::uint64_t since,
                  pollTimers::Clock::time_point deadline, httpd::Deferred deferred,
                  std::function<void(httpd::Response& w, std::uint64_t version)> fill,
                  std::function<void()> whenGone = {});

// The whole long poll on key: answered at once when its version is already
// above since, else parked as above. A request with no connection to park
// (an in-process call) waits on its own thread instead; a wait that ends
// otherwise than by the deadline or the client's leaving answers 500
// "internal" "wait failed" without fill.
void answerLongPoll(topology::Notifier& n, std::string key, std::uint64_t since,
                    pollTimers::Clock::time_point deadline, httpd::Request& r, httpd::Response& w,
                    std::function<void(httpd::Response& w, std::uint64_t version)> fill,
                    std::function<void()> whenGone = {});

}  // namespace coordapi
