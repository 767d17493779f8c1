// The worker pool: its threads, each asleep on a futex word of its own
// while there is nothing to do, and the queue they take jobs from.
#include "internal/base/workerpool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>

#include "internal/base/threadname.h"

namespace base {

// One waiting worker: it sleeps on its own futex word, so a job wakes
// exactly one idle worker with one system call (a condition variable
// shared by all takes two or three) and never a busy one.
struct WorkerPool::sleeper {
  void Wait() {
    while (woken.exchange(0, std::memory_order_acquire) == 0)
      ::syscall(SYS_futex, &woken, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
  void Wake() {
    woken.store(1, std::memory_order_release);
    ::syscall(SYS_futex, &woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  std::atomic<std::uint32_t> woken{0};
};

WorkerPool::WorkerPool(Options o) : opts_(std::move(o)), n_(std::max<std::size_t>(1, opts_.Threads)) {
  running_ = n_;
  threads_.reserve(n_);
  for (std::size_t i = 0; i < n_; ++i) {
    threads_.emplace_back([this] {
      if (!opts_.Name.empty()) NameThisThread(opts_.Name);
      run();
    });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()>&& job) {
  sleeper* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    // Stopping, a pool that runs what waits takes jobs for as long as one
    // of its workers is there to run them.
    if (stop_ && (opts_.Stop == AtStop::Drop || running_ == 0)) return false;
    // Each waiting job has a worker about to take it or a place in the queue.
    if (opts_.Queue && queue_.size() >= n_ - busy_ + *opts_.Queue) return false;
    queue_.push_back(std::move(job));
    // The worker that went idle last, its cache still warm; a busy pool is
    // not woken at all: its workers take the queue in turn.
    if (!idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
    }
  }
  if (wake) wake->Wake();  // outside the lock: the worker takes the job at once
  return true;
}

void WorkerPool::RequestStop() {
  std::vector<sleeper*> idle;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
    idle.swap(idle_);
  }
  for (auto* w : idle) w->Wake();
}

std::size_t WorkerPool::Stop() {
  RequestStop();
  std::lock_guard joining(join_mu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
  }
  return dropped.size();
}

void WorkerPool::run() {
  sleeper me;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop_ && (queue_.empty() || opts_.Stop == AtStop::Drop)) {
      --running_;
      return;
    }
    if (queue_.empty()) {
      // Whoever takes this worker off the idle list wakes it, once.
      idle_.push_back(&me);
      lock.unlock();
      me.Wait();
      lock.lock();
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    runJob(job);
    job = nullptr;  // whatever the job holds goes before the next one starts
    lock.lock();
    --busy_;
  }
}

void WorkerPool::runJob(std::function<void()>& job) {
  if (!opts_.OnFault) return job();
  try {
    job();
  } catch (const std::exception& e) {
    opts_.OnFault(e.what());
  } catch (...) {
    opts_.OnFault("unknown exception");
  }
}

}  // namespace base
