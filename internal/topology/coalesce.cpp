// The coalescer: folding the wake-ups of a key to at most one per
// interval, swept by its own thread.
#include "internal/topology/coalesce.h"

#include <vector>

#include "internal/topology/notifier.h"

namespace topology {

namespace {

// Above this many remembered keys, quiet ones are forgotten.
constexpr std::size_t kSweepAbove = 4096;

}  // namespace

Coalescer::Coalescer(std::shared_ptr<Notifier> n, Clock::duration interval)
    : n_(std::move(n)), interval_(interval), thread_([this](std::stop_token st) { run(st); }) {}

// Once the thread has joined, and with no caller still in Bump, due_ needs no lock. The pending
// flag allows a key one entry there, so a leftover key is bumped once.
Coalescer::~Coalescer() {
  thread_.request_stop();
  thread_.join();
  for (const auto& [at, key] : due_) n_->Bump(key);
}

void Coalescer::Bump(std::string_view key) {
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(std::string(key));
    if (it == keys_.end()) {
      if (keys_.size() >= kSweepAbove) sweep(now);
      it = keys_.emplace(std::string(key), keyState{}).first;
    } else if (it->second.pending) {
      return;  // the pending wake carries this change too
    } else if (now - it->second.last < interval_) {
      it->second.pending = true;
      // With an interval of 100 ms and a wake at 0, changes at 30 and 60 share one wake due at
      // 100.
      due_.emplace(it->second.last + interval_, it->first);
      cv_.notify_one();
      return;
    }
    it->second.last = now;
  }
  n_->Bump(key);
}

void Coalescer::sweep(Clock::time_point now) {
  // Forgetting such a key loses nothing: its next change wakes at once either way.
  std::erase_if(keys_, [&](const auto& e) { return !e.second.pending && now - e.second.last >= interval_; });
}

void Coalescer::run(std::stop_token stop) {
  std::vector<std::string> fire;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    const auto next = due_.begin()->first;
    if (Clock::now() < next) {
      // A nearer deadline can arrive during the wait: keys woken at 0 and 5 are due at 100 and
      // 105, yet the second may change again first.
      cv_.wait_until(lock, stop, next, [&] { return !due_.empty() && due_.begin()->first < next; });
      continue;
    }
    const auto now = Clock::now();
    while (!due_.empty() && due_.begin()->first <= now) {
      auto node = due_.extract(due_.begin());
      if (auto it = keys_.find(node.mapped()); it != keys_.end()) {
        // Reset before the unlock, so a change arriving during the bumps below schedules a new
        // wake.
        it->second.pending = false;
        it->second.last = now;
      }
      fire.push_back(std::move(node.mapped()));
    }
    // Notifier callbacks run inside n_->Bump; one that called back into this class would deadlock
    // on mu_.
    lock.unlock();
    for (const auto& key : fire) n_->Bump(key);
    fire.clear();
    lock.lock();
  }
}

}  // namespace topology
