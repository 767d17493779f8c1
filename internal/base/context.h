// Context: a deadline and a cancellation signal carried from a request (or
// the server's life) into service and store calls and blocking waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/error.h"

namespace base {

// "context canceled" and "context deadline exceeded", as Go words them.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  static Context Background();

  // A child that is cancelled when the parent is, or when the returned
  // cancel function is called (idempotent, thread-safe).
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child with a deadline no later than the parent's.
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  std::optional<Clock::time_point> Deadline() const { return state_->deadline; }
  // Cancelled explicitly (or through a parent); a passed deadline is not
  // cancellation but shows in Done and Err.
  bool Cancelled() const { return state_->source.stop_requested(); }
  bool Done() const { return Cancelled() || DeadlinePassed(); }
  bool DeadlinePassed() const { return state_->deadline && Clock::now() >= *state_->deadline; }
  // nullopt while live; ErrCanceled or ErrDeadlineExceeded once done.
  std::optional<Error> Err() const;
  std::stop_token StopToken() const { return state_->source.get_token(); }

  // Waits on cv (with lock held by the caller) until pred() is true, the
  // context is cancelled or its deadline passes. Returns pred()'s last value.
  template <typename Pred>
  bool Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    auto token = StopToken();
    if (state_->deadline) return cv.wait_until(lock, token, *state_->deadline, pred);
    return cv.wait(lock, token, pred);
  }

  // Sleeps for d unless the context ends first; false when it ended.
  bool Sleep(Clock::duration d) const;

 private:
  // Cancels the child whose source it holds.
  struct stopChild {
    std::stop_source child;
    void operator()() noexcept { child.request_stop(); }
  };
  struct State {
    std::stop_source source;
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<State> parent;  // keeps the parent's source alive
    // Passes the parent's cancellation on. Only a parent that can be
    // cancelled has one made: a request's context, a child of the
    // background, is held for as long as the request (a parked poll for
    // its whole wait), so it keeps no room for one.
    std::unique_ptr<std::stop_callback<stopChild>> on_parent_stop;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static std::pair<Context, std::function<void()>> child(const Context& parent,
                                                         std::optional<Clock::time_point> deadline);
  std::shared_ptr<State> state_;
};

}  // namespace base
