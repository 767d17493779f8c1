// Wake-ups of one key folded to at most one per interval: the first change
// of a quiet key wakes its long polls at once, and the changes that follow
// within the interval are delivered together by one wake at the interval's
// end. For writers that may change a key many times a second (a device
// roaming between endpoints) without each change re-sending every peer
// list of the account. The long polls themselves are untouched.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace topology {

class Notifier;

class Coalescer {
 public:
  using Clock = std::chrono::steady_clock;

  Coalescer(std::shared_ptr<Notifier> n, Clock::duration interval);
  // Delivers the wakes still pending at once, then stops.
  ~Coalescer();
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Bumps the key now when it was not bumped within the interval, else
  // once at the end of the interval.
  void Bump(std::string_view key);

 private:
  struct keyState {
    Clock::time_point last;
    bool pending = false;
  };
  void run(std::stop_token stop);
  // Forgets keys that have been quiet for a whole interval (under mu_).
  void sweep(Clock::time_point now);

  std::shared_ptr<Notifier> n_;
  const Clock::duration interval_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<std::string, keyState> keys_;
  std::multimap<Clock::time_point, std::string> due_;
  std::jthread thread_;  // last: it runs over the members above
};

}  // namespace topology
