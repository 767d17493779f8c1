// Contexts: the background context, children with a cancel or a deadline,
// and the two sentinel errors a done context reports.
#include "internal/base/context.h"

#include <thread>

namespace base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    // Without a stop state stop_possible() is false, so children register no callback on it.
    s->source = std::stop_source(std::nostopstate);
    return s;
  }();
  return Context(bg);
}

std::pair<Context, std::function<void()>> Context::child(const Context& parent,
                                                         std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->deadline = parent.state_->deadline;
  // The earlier deadline wins: a parent ending in 5s caps a requested 10s.
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  if (parent.state_->source.stop_possible()) {
    // A parent already cancelled runs the callback right here, so the child starts out cancelled.
    s->on_parent_stop = std::make_unique<counted<stopChild>>(parent.state_, stopChild{s->source});
  }
  // This copy shares the stop state, so the cancel function works even after the Context is gone.
  std::stop_source src = s->source;
  return {Context(std::move(s)), [src]() mutable { src.request_stop(); }};
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  return child(parent, std::nullopt);
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return child(parent, deadline);
}

bool Context::CancelUnheard() const {
  if (!state_->source.stop_possible()) return true;  // nothing to cancel
  std::uint32_t none = 0;
  // Succeeds only from zero: a held hook, child or wait, or a token once given out, fails it. The
  // claim stays set, so a second call returns false.
  if (!state_->heard.compare_exchange_strong(none, State::kClaimed, std::memory_order_acq_rel)) return false;
  state_->source.request_stop();
  return true;
}

std::optional<Error> Context::Err() const {
  if (Cancelled()) return ErrCanceled;
  if (DeadlinePassed()) return ErrDeadlineExceeded;
  return std::nullopt;
}

bool Context::Sleep(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = Clock::now() + d;
  listening held(*state_);
  auto token = state_->source.get_token();
  auto end = until;
  if (state_->deadline && *state_->deadline < end) end = *state_->deadline;
  // The false predicate leaves only cancellation or end to finish the wait. With d of 10s and a
  // deadline 3s away, Done() is true at 3s and the result false.
  cv.wait_until(lock, token, end, [] { return false; });
  return !Done() && Clock::now() >= until;
}

}  // namespace base
