// Long polls that hold no thread: the timer thread that ends parked polls
// at their deadline and the line their answers are written on.
#include "internal/coordapi/longpoll.h"

#include <sched.h>

#include <atomic>
#include <memory>
#include <optional>

#include "internal/base/context.h"
#include "internal/coordapi/respond.h"
#include "internal/httpd/sendlimit.h"
#include "internal/topology/notifier.h"

namespace coordapi {

namespace {

// An answer made of two callbacks, holding the key its poll waits on.
class fnAnswer final : public longPollAnswer {
 public:
  fnAnswer(std::string key, std::function<void(httpd::Response&, std::uint64_t)> fill,
           std::function<void()> whenGone)
      : key_(std::move(key)), fill_(std::move(fill)), whenGone_(std::move(whenGone)) {}
  std::string_view Key() const { return key_; }
  void Fill(httpd::Response& w, std::uint64_t version) override { fill_(w, version); }
  void Gone() override {
    if (whenGone_) whenGone_();
  }

 private:
  std::string key_;
  std::function<void(httpd::Response&, std::uint64_t)> fill_;
  std::function<void()> whenGone_;
};

// One parked poll. The notifier's callback owns it while it waits and the
// completion while the answer is filled; the timer and the cancellation
// callback hold it weakly.
struct parkedPoll : std::enable_shared_from_this<parkedPoll> {
  // Ends the wait when the client leaves.
  struct endOnCancel {
    std::weak_ptr<parkedPoll> poll;
    void operator()() const noexcept {
      if (auto p = poll.lock()) p->fire(std::nullopt);
    }
  };

  longPolls* polls = nullptr;
  topology::Notifier* n = nullptr;
  std::string_view key;  // held by answerer
  httpd::Deferred deferred;
  std::shared_ptr<longPollAnswer> answerer;

  std::atomic<bool> fired{false};
  std::mutex mu;  // guards handle and timer
  topology::WaitHandle handle;
  std::optional<pollTimers::Key> timer;
  // A hook the request's context counts: once the poll is answered and
  // gone, nothing listens for the request and the connection ends it
  // where it is.
  std::optional<base::Context::Hook<endOnCancel>> onCancel;

  // By the timer, whose deadline is gone from the timers already.
  struct byTimer {};

  void fire(std::optional<std::uint64_t> version) noexcept { fire(version, true); }
  void fire(byTimer) noexcept { fire(std::nullopt, false); }

  void fire(std::optional<std::uint64_t> version, bool cancelTimer) noexcept {
    if (fired.exchange(true)) return;
    {
      std::lock_guard lock(mu);
      handle.Cancel();
      if (timer && cancelTimer) polls->Timers().Cancel(*timer);
    }
    const auto lane = version ? answerLine::Lane::Woken : answerLine::Lane::Ended;
    polls->Line().Push(lane, [self = shared_from_this()] { self->answer(); });
  }

  // On the answer line: builds the answer and hands it to the connection;
  // its bytes count against the line's budget until they have left.
  void answer() {
    auto held = std::make_shared<std::shared_ptr<void>>();
    deferred.CompleteHereThenSend(
        [&](httpd::Response& w) {
          // An answer to a client that has left would reach nobody: it is
          // not built (a departure ends the wait at once, and so does a
          // shutdown that had to close the connection).
          if (deferred.ClientGone()) {
            answerer->Gone();
            return;
          }
          w.SetWriteDeadline(pollTimers::Clock::now() + kAnswerSendWait);
          httpd::LimitUnsent(w, kAnswerUnsentBytes);
          // The key's version now, as a waiter that wakes reads it: a write
          // that bumped the key again while this answer waited its turn is
          // in the rows read after this, so the answer carries its version
          // and the client does not come back at once for a second one.
          answerer->Fill(w, n->Version(key));
          *held = polls->Line().Charge(w.Body().size());
        },
        [held] { held->reset(); });
  }
};

}  // namespace

int answerLine::WidthForThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return kWidth;
  return std::clamp(CPU_COUNT(&set), 1, kWidth);
}

void parkLongPoll(longPolls& polls, topology::Notifier& n, std::string_view key, std::uint64_t since,
                  pollTimers::Clock::time_point deadline, httpd::Deferred deferred,
                  std::shared_ptr<longPollAnswer> answer) {
  auto poll = std::make_shared<parkedPoll>();
  poll->polls = &polls;
  poll->n = &n;
  poll->key = key;
  poll->deferred = deferred;
  poll->answerer = std::move(answer);
  std::weak_ptr<parkedPoll> weak = poll;

  std::optional<std::uint64_t> ready;
  {
    std::lock_guard lock(poll->mu);
    auto aw = n.WaitAsync(poll->key, since, [poll](std::uint64_t v) { poll->fire(v); });
    if (aw.Ready) {
      ready = aw.Ready;
    } else {
      poll->handle = std::move(aw.Handle);
      poll->timer = polls.Timers().Add(deadline, [weak] {
        if (auto p = weak.lock()) p->fire(parkedPoll::byTimer{});
      });
    }
  }
  if (ready) return poll->fire(*ready);
  // A client that leaves ends the wait (at once when it already has).
  poll->onCancel.emplace(deferred.Context(), parkedPoll::endOnCancel{weak});
}

void parkLongPoll(longPolls& polls, topology::Notifier& n, std::string key, std::uint64_t since,
                  pollTimers::Clock::time_point deadline, httpd::Deferred deferred,
                  std::function<void(httpd::Response& w, std::uint64_t version)> fill,
                  std::function<void()> whenGone) {
  auto answer = std::make_shared<fnAnswer>(std::move(key), std::move(fill), std::move(whenGone));
  const std::string_view held = answer->Key();
  parkLongPoll(polls, n, held, since, deadline, std::move(deferred), std::move(answer));
}

void answerLongPoll(longPolls& polls, topology::Notifier& n, std::string_view key, std::uint64_t since,
                    pollTimers::Clock::time_point deadline, httpd::Request& r, httpd::Response& w,
                    std::shared_ptr<longPollAnswer> answer) {
  if (auto deferred = w.Defer()) {
    return parkLongPoll(polls, n, key, since, deadline, deferred, std::move(answer));
  }
  if (auto v = n.Version(key); v > since) return answer->Fill(w, v);
  auto [wctx, cancel] = base::Context::WithDeadline(r.ctx(), deadline);
  auto res = n.Wait(wctx, key, since);
  cancel();
  if (res.Err && !base::Is(*res.Err, base::ErrDeadlineExceeded) && !base::Is(*res.Err, base::ErrCanceled)) {
    return writeError(w, 500, "internal", "wait failed");
  }
  answer->Fill(w, res.Version);
}

void answerLongPoll(longPolls& polls, topology::Notifier& n, std::string key, std::uint64_t since,
                    pollTimers::Clock::time_point deadline, httpd::Request& r, httpd::Response& w,
                    std::function<void(httpd::Response& w, std::uint64_t version)> fill,
                    std::function<void()> whenGone) {
  auto answer = std::make_shared<fnAnswer>(std::move(key), std::move(fill), std::move(whenGone));
  const std::string_view held = answer->Key();
  answerLongPoll(polls, n, held, since, deadline, r, w, std::move(answer));
}

}  // namespace coordapi
