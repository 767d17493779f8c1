// The download pump: the few threads that run every download's work and
// its timers.
#include "internal/release/pump.h"

#include "internal/base/threadname.h"

namespace release {

// Reading from the page cache and handing a piece to asio take
// microseconds; two threads keep a loopback link busy and leave the disk
// one spare reader.
constexpr int kPumpThreads = 2;

streamPump& streamPump::Get() {
  // Never destroyed: connections may still hand it work while the process
  // ends.
  static streamPump* pump = new streamPump(kPumpThreads);
  return *pump;
}

streamPump::streamPump(int threads) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this](std::stop_token st) {
      base::NameThisThread("release pump");
      run(st);
    });
  }
}

streamPump::~streamPump() {
  for (auto& t : threads_) t.request_stop();
  cv_.notify_all();
  threads_.clear();
}

void streamPump::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    ready_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

std::uint64_t streamPump::At(Clock::time_point at, std::function<void()> fn) {
  std::uint64_t id;
  bool first;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    auto it = timers_.emplace(std::pair{at, id}, std::move(fn)).first;
    due_.emplace(id, at);
    first = it == timers_.begin();
    if (first) ++front_changes_;
  }
  if (first) cv_.notify_all();  // a sleeper may wait for a later one
  return id;
}

void streamPump::Cancel(std::uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto d = due_.find(id);
  if (d == due_.end()) return;
  auto t = timers_.find({d->second, id});
  dropped = std::move(t->second);
  timers_.erase(t);
  due_.erase(d);
}

void streamPump::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    std::function<void()> fn;
    if (!ready_.empty()) {
      fn = std::move(ready_.front());
      ready_.pop_front();
    } else if (!timers_.empty() && timers_.begin()->first.first <= Clock::now()) {
      auto it = timers_.begin();
      fn = std::move(it->second);
      due_.erase(it->first.second);
      timers_.erase(it);
    } else {
      // Woken by work, or by a timer that is now the first to fall due.
      const std::uint64_t seen = front_changes_;
      auto wake = [&] { return !ready_.empty() || front_changes_ != seen; };
      if (timers_.empty()) cv_.wait(lock, stop, wake);
      else cv_.wait_until(lock, stop, Clock::time_point(timers_.begin()->first.first), wake);  // a copy: the node may go
      continue;
    }
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace release
