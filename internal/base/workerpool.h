// A fixed number of threads running the jobs handed to them, in the order
// they came: the request workers of the HTTP layer, the bcrypt threads, the
// per-host queues of remote kills. Each user sizes its own.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace base {

class WorkerPool {
 public:
  // What the pool's end does with the jobs still waiting.
  enum class AtStop {
    Run,   // runs them, and those they submit in turn, before the threads end
    Drop,  // refuses new jobs at once; the jobs in hand finish, the rest is dropped
  };
  struct Options {
    std::size_t Threads = 1;  // at least one
    // Jobs that may wait beyond one for each thread not running a job;
    // empty: no bound.
    std::optional<std::size_t> Queue;
    AtStop Stop = AtStop::Run;
    // Called on the worker when a job throws; the worker goes on with the
    // next. Unset, an exception ends the process.
    std::function<void(const char* what)> OnFault;
    // What its threads are named (base::NameThisThread); empty: left as
    // the process's.
    std::string Name;
  };

  explicit WorkerPool(Options o);
  // Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job for a worker. False when the queue is full or the pool has
  // stopped; job is then left as it was, for the caller to run or drop.
  bool Submit(std::function<void()>&& job);

  // Ends the pool as Options::Stop says and joins the threads; returns how
  // many waiting jobs were dropped (to the first caller; later ones wait for
  // the end and return 0).
  std::size_t Stop();
  // Begins that end without waiting for it, so that several pools end
  // together; Stop joins.
  void RequestStop();

 private:
  struct sleeper;
  void run();
  void runJob(std::function<void()>& job);

  const Options opts_;
  const std::size_t n_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<sleeper*> idle_;  // workers asleep, the latest last
  std::size_t busy_ = 0;        // workers running a job
  std::size_t running_ = 0;     // workers not yet ended
  bool stop_ = false;
  std::mutex join_mu_;  // held while the threads are joined
  std::vector<std::thread> threads_;
};

}  // namespace base
