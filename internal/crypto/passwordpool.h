// The process's bcrypt work (password hashes, password and auth-key secret
// checks) runs on a few threads of its own with a bounded queue, so that a
// flood of logins cannot take the threads that answer everything else.
//
// Two ways in:
// - Post hands a job over and returns at once; a request handler parks its
//   answer, posts the bcrypt step and completes the answer from the job.
//   No request thread waits.
// - Run, Hash and Verify wait on the calling thread, for callers that
//   cannot hand their continuation over (a service operation in the middle
//   of its steps). At most Options::Blocking callers wait at once; size it
//   well below the request worker count.
// A full queue (or too many waiting callers) is refused at once with
// ErrPasswordPoolBusy; the caller answers "busy, retry later".
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/workerpool.h"

namespace crypto {

// "password work queue is full"
extern const base::Error ErrPasswordPoolBusy;

class PasswordPool {
 public:
  struct Options {
    std::size_t Threads = 2;    // bcrypt runs at once (at least 1)
    std::size_t Queue = 32;     // accepted jobs waiting for a free thread
    std::size_t Blocking = 4;   // callers of Run, Hash and Verify waiting at once
  };

  // The process's sizing: a quarter of the cores (at least one) hash at
  // once, 32 jobs wait, 4 callers block (a quarter of the request workers).
  static Options ProcessOptions();

  // Its end runs every accepted job, then joins the threads.
  explicit PasswordPool(Options o);
  PasswordPool(const PasswordPool&) = delete;
  PasswordPool& operator=(const PasswordPool&) = delete;

  // Queues job for a pool thread; false, without running it, when every
  // thread is busy and Queue jobs already wait. An accepted job always runs.
  bool Post(std::function<void()> job) { return workers_.Submit(std::move(job)); }

  // Runs work on a pool thread and waits for its value on this one.
  template <typename T>
  base::Result<T> Run(std::function<T()> work) {
    if (!enterBlocking()) return base::Fail(ErrPasswordPoolBusy);
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    auto done = task->get_future();
    const bool queued = Post([task] { (*task)(); });
    if (!queued) {
      leaveBlocking();
      return base::Fail(ErrPasswordPoolBusy);
    }
    T v = done.get();
    leaveBlocking();
    return v;
  }

  // HashPassword on the pool. Passwords refused for their length are
  // answered without queueing.
  base::Result<std::string> Hash(std::string_view password);
  // VerifyPassword (the same check serves auth-key secrets) on the pool.
  base::Result<bool> Verify(std::string_view hash, std::string_view secret);

 private:
  bool enterBlocking();
  void leaveBlocking();

  const std::size_t blockingLimit_;
  std::mutex mu_;
  std::size_t blocking_ = 0;  // guarded by mu_
  base::WorkerPool workers_;  // last: its end runs the jobs out first
};

}  // namespace crypto
