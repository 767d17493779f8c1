// Context: a deadline and a cancellation signal carried from a request (or
// the server's life) into service and store calls and blocking waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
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
  // A token handed out is a listener the context cannot count: a context
  // that gave one out is never cancelled by CancelUnheard.
  std::stop_token StopToken() const {
    if (state_->source.stop_possible()) state_->heard.fetch_or(State::kUncounted, std::memory_order_relaxed);
    return state_->source.get_token();
  }

  // Cancels the context here and now when nothing listens for it (no hook
  // or child of it held, no token handed out), so that no listener's
  // callback can run on this thread; otherwise false, changing nothing.
  bool CancelUnheard() const;

  // Waits on cv (with lock held by the caller) until pred() is true, the
  // context is cancelled or its deadline passes. Returns pred()'s last value.
  template <typename Pred>
  bool Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    listening held(*state_);
    auto token = state_->source.get_token();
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
  template <typename Fn>
  struct counted;
  struct State {
    // heard: the hooks and children held (low bits), a token handed out,
    // and a cancel by CancelUnheard begun.
    static constexpr std::uint32_t kUncounted = 1u << 31;
    static constexpr std::uint32_t kClaimed = 1u << 30;
    std::atomic<std::uint32_t> heard{0};
    std::stop_source source;
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<State> parent;  // keeps the parent's source alive
    // Passes the parent's cancellation on. Only a parent that can be
    // cancelled has one made: a request's context, a child of the
    // background, is held for as long as the request (a parked poll for
    // its whole wait), so it keeps no room for one.
    std::unique_ptr<counted<stopChild>> on_parent_stop;
  };
  // A listener about to be made on s's token is counted (when s can be
  // cancelled at all). A cancel by CancelUnheard under way is waited out,
  // so that the listener sees it at once, here, and not on the cancelling
  // thread.
  static bool hear(State& s) {
    if (!s.source.stop_possible()) return false;
    if (s.heard.fetch_add(1, std::memory_order_acq_rel) & State::kClaimed) {
      while (!s.source.stop_requested()) std::this_thread::yield();
    }
    return true;
  }
  static void unhear(State& s) { s.heard.fetch_sub(1, std::memory_order_acq_rel); }
  // A wait's listener, counted while the wait lasts.
  struct listening {
    State& s;
    const bool heard;
    explicit listening(State& st) : s(st), heard(hear(st)) {}
    ~listening() {
      if (heard) unhear(s);
    }
    listening(const listening&) = delete;
    listening& operator=(const listening&) = delete;
  };
  // A callback on a state's token, counted while it is held.
  template <typename Fn>
  struct counted {
    std::shared_ptr<State> on;
    std::optional<std::stop_callback<Fn>> cb;
    counted(std::shared_ptr<State> s, Fn fn) : on(std::move(s)) {
      if (hear(*on)) cb.emplace(on->source.get_token(), std::move(fn));
    }
    ~counted() {
      if (!cb) return;
      cb.reset();
      unhear(*on);
    }
    counted(const counted&) = delete;
    counted& operator=(const counted&) = delete;
  };

 public:
  // Runs fn once, on the thread that cancels the context (at once, on the
  // calling thread, when it already is), unless the hook is dropped first;
  // the context counts its hooks while they are held.
  template <typename Fn>
  class Hook {
   public:
    Hook(const Context& ctx, Fn fn) : hook_(ctx.state_, std::move(fn)) {}

   private:
    counted<Fn> hook_;
  };

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static std::pair<Context, std::function<void()>> child(const Context& parent,
                                                         std::optional<Clock::time_point> deadline);
  std::shared_ptr<State> state_;
};

}  // namespace base
