// The few threads that run every download's work (internal to release).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace release {

// Reads the next piece of a file and hands it to its connection, starts a
// download whose wait for a slot ended, ends a wait at its budget. Nothing
// here blocks on a client: a download waiting for a slot, or for its client
// to take the last piece, holds no thread, so the thread count stays the
// same whatever the number of downloads.
class streamPump {
 public:
  using Clock = std::chrono::steady_clock;
  // The process's pump, started at first use and never stopped.
  static streamPump& Get();

  explicit streamPump(int threads);
  ~streamPump();
  streamPump(const streamPump&) = delete;
  streamPump& operator=(const streamPump&) = delete;

  // Runs fn on a pump thread, in the order posted.
  void Post(std::function<void()> fn);
  // Runs fn on a pump thread once at has passed, unless cancelled first.
  std::uint64_t At(Clock::time_point at, std::function<void()> fn);
  void Cancel(std::uint64_t id);

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> ready_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> timers_;
  std::unordered_map<std::uint64_t, Clock::time_point> due_;
  std::uint64_t next_id_ = 0;
  std::uint64_t front_changes_ = 0;  // a new timer became the first due
  std::vector<std::jthread> threads_;
};

}  // namespace release
