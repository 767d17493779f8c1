// Long polls that hold no thread while they wait: the timer thread that
// ends parked polls at their deadline, the line on which their answers are
// built and sent a few at a time (the two held together by the API server,
// longPolls), and the parking of one deferred answer on a key of the
// topology notifier.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/threadname.h"
#include "internal/httpd/httpd.h"

namespace topology {
class Notifier;
}

namespace coordapi {

// The answers of ended polls, built a few at a time and sent without a
// thread each. When the deadlines of thousands of polls parked together
// pass in the same second, or one change wakes them all, building every
// answer at once would hold them all in memory (hundreds of kilobytes each
// for a large account) while the clients take them a few at a time.
// Instead each answer waits its turn here and is built only when one of
// the line's threads is free and the answers built before it that their
// sockets have not yet taken stay under a budget of bytes; the thread hands
// the answer to its connection and goes on, so how many answers leave at
// once is set by their bytes, not by the threads. The answers to a rise of
// the version go before those to a deadline or a departure: they carry
// news. A thread of the line hands the answers it builds in a row to the
// I/O threads a few at a time (httpd::SendBatch), not one hand-off each.
class answerLine {
 public:
  enum class Lane { Woken, Ended };

 private:
  // What a Hold on this thread keeps for its line.
  struct pendingJobs {
    answerLine* line = nullptr;
    std::vector<std::pair<Lane, std::function<void()>>> jobs;
  };
  static pendingJobs*& held() {
    static thread_local pendingJobs* p = nullptr;
    return p;
  }

 public:
  // Answers being built at once in the process, at most (a server's line
  // is as wide as WidthForThisProcess).
  static constexpr int kWidth = 16;
  // Bytes of built answers not yet taken by their sockets past which no
  // answer is begun (about 160 answers of a 1,000-device account).
  static constexpr std::size_t kBytesInFlight = 64 << 20;

  answerLine(int width, std::size_t budget) : budget_(budget) {
    for (int i = 0; i < width; ++i) {
      th_.emplace_back([this] {
        base::NameThisThread("answer line");
        run();
      });
    }
  }
  ~answerLine() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : th_) t.join();
  }

  // As wide as the cores this process may run on, up to kWidth: threads
  // beyond them build nothing sooner, and while one of them holds a lock
  // that another needs (the notifier's, the stamps') and is preempted, the
  // other sleeps and is woken for it.
  static int WidthForThisProcess();

  void Push(Lane lane, std::function<void()> job) {
    if (auto* h = held(); h != nullptr && h->line == this) {
      h->jobs.emplace_back(lane, std::move(job));
      return;
    }
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      (lane == Lane::Woken ? woken_ : ended_).push_back(std::move(job));
      wake = idle_ > woken_up_;
      woken_up_ += wake;
    }
    if (wake) cv_.notify_one();
  }

  // While one lives on a thread, what that thread pushes on the line is
  // held and handed over at its end in one go, waking one of the line's
  // threads for every kJobsPerWake answers instead of one for each: the
  // deadlines of one tick of the timers end together.
  class Hold {
   public:
    explicit Hold(answerLine& line) : line_(line) {
      if (held() == nullptr) {
        held() = &pending_;
        pending_.line = &line;
      }
    }
    ~Hold() {
      if (held() != &pending_) return;
      held() = nullptr;
      line_.pushAll(std::move(pending_.jobs));
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    answerLine& line_;
    pendingJobs pending_;
  };
  // Answers one thread of the line builds in a row for one hand-off to the
  // I/O threads, and held pushes per thread woken.
  static constexpr int kJobsPerWake = 8;

  // Counts bytes as in flight until the last copy of the handle is gone.
  // Its release runs on an I/O thread once the answer's bytes have left:
  // it takes the line's lock only when the budget it frees was spent.
  std::shared_ptr<void> Charge(std::size_t bytes) {
    in_flight_.fetch_add(bytes, std::memory_order_relaxed);
    return std::shared_ptr<void>(nullptr, [this, bytes](void*) {
      const std::size_t was = in_flight_.fetch_sub(bytes, std::memory_order_acq_rel);
      // Only a budget that was spent and is not now holds a thread back
      // that has work: otherwise every waiting thread waits for an answer
      // to be pushed, and waking them all for each answer that left (a
      // few hundred a second when a fleet re-polls) does nothing but cost
      // wake-ups. The lock orders the wake-up after a thread that found
      // the budget spent has begun to wait.
      if (was >= budget_ && was - bytes < budget_) {
        { std::lock_guard lock(mu_); }
        cv_.notify_all();
      }
    });
  }

 private:
  void pushAll(std::vector<std::pair<Lane, std::function<void()>>> jobs) {
    if (jobs.empty()) return;
    std::size_t wakes = 0;
    {
      std::lock_guard lock(mu_);
      for (auto& [lane, job] : jobs) (lane == Lane::Woken ? woken_ : ended_).push_back(std::move(job));
      // One thread for every kJobsPerWake answers, counting those already
      // woken and not yet at work among them; a thread at work is not
      // counted: it may be building a large answer.
      const std::size_t want = (jobs.size() + kJobsPerWake - 1) / kJobsPerWake;
      wakes = std::min(want, idle_ - woken_up_);
      woken_up_ += wakes;
    }
    for (std::size_t i = 0; i < wakes; ++i) cv_.notify_one();
  }

  // The answers to deadlines a thread builds while work is waiting leave
  // together, at most kJobsPerWake at a time, and always before the thread
  // waits (for work or for the budget: held answers count against it until
  // they leave). An answer to a rise of the version leaves at once: those
  // come by the thousand when a large account changes, hundreds of
  // kilobytes each, and held together they would spend the budget and
  // leave in bursts.
  void run() {
    httpd::SendBatch sends;
    std::unique_lock lock(mu_);
    auto ready = [&] {
      return (!woken_.empty() || !ended_.empty()) && in_flight_.load(std::memory_order_acquire) < budget_;
    };
    int built = 0;
    for (;;) {
      if (!ready()) {
        if (built > 0) {
          lock.unlock();
          sends.Flush();
          built = 0;
          lock.lock();
          continue;
        }
        // A push wakes a thread only when more are idle than have been
        // woken and not yet come to take work: no two wake for one job.
        ++idle_;
        while (!stop_ && !ready()) {
          cv_.wait(lock);
          if (woken_up_ > 0) --woken_up_;  // its wake-up is spent, whoever took the job
        }
        --idle_;
        if (stop_) return;
      }
      const bool news = !woken_.empty();
      auto& q = news ? woken_ : ended_;
      auto job = std::move(q.front());
      q.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      if (news || ++built >= kJobsPerWake) {
        sends.Flush();
        built = 0;
      }
      lock.lock();
    }
  }

  const std::size_t budget_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> woken_, ended_;
  std::atomic<std::size_t> in_flight_{0};
  std::size_t idle_ = 0;      // threads waiting for work (or for the budget)
  std::size_t woken_up_ = 0;  // of them, those notified and not yet back at work
  bool stop_ = false;
  std::vector<std::thread> th_;  // last: stopped and joined first
};

// The deadlines of parked polls, kept by one thread. A callback runs on
// that thread once its time has come, unless it was cancelled first; it
// must be short. The thread wakes on the tick boundaries (kTick apart) and
// runs every callback whose deadline has passed by then, so a deadline is
// met up to one tick late, never early: the deadlines of a fleet that
// re-polls (thousands a second) end a tick's worth at a time, with one
// wake-up of this thread and their answers pushed on the line together.
class pollTimers {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  static constexpr std::chrono::milliseconds kTick{20};

  // The answers of the polls that end together go on the line together.
  explicit pollTimers(answerLine& line)
      : line_(line), th_([this](std::stop_token st) {
          base::NameThisThread("poll timers");
          run(st);
        }) {}

  // Every poll that parks adds a deadline, and nearly every one ends by
  // it: the entries are made and freed outside the lock, which the
  // workers that park and this thread share.
  Key Add(Clock::time_point at, std::function<void()> fn) {
    auto entry = [&] {
      entries one;
      return one.extract(one.emplace(Key{}, std::move(fn)).first);
    }();
    std::lock_guard lock(mu_);
    Key k{at, ++seq_};
    bool first = q_.empty() || k < q_.begin()->first;
    entry.key() = k;
    q_.insert(std::move(entry));
    if (first) cv_.notify_one();
    return k;
  }

  void Cancel(const Key& k) {
    entries::node_type drop;  // freed after the lock
    std::lock_guard lock(mu_);
    auto it = q_.find(k);
    if (it == q_.end()) return;
    drop = q_.extract(it);
  }

 private:
  // The first tick boundary at or after t, at which its callback runs.
  static Clock::time_point boundary(Clock::time_point t) {
    const auto tick = std::chrono::duration_cast<Clock::duration>(kTick);
    return Clock::time_point((t.time_since_epoch() + tick - Clock::duration(1)) / tick * tick);
  }

  void run(std::stop_token st) {
    std::vector<entries::node_type> due;
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (q_.empty()) {
        cv_.wait(lock, st, [&] { return !q_.empty(); });
        continue;
      }
      const auto at = boundary(q_.begin()->first.first);
      if (Clock::now() < at) {
        cv_.wait_until(lock, st, at, [&] { return !q_.empty() && boundary(q_.begin()->first.first) < at; });
        continue;
      }
      const auto now = Clock::now();
      while (!q_.empty() && boundary(q_.begin()->first.first) <= now) due.push_back(q_.extract(q_.begin()));
      lock.unlock();
      {
        answerLine::Hold together(line_);
        for (auto& entry : due) {
          if (auto& fn = entry.mapped()) fn();
          entry = {};
        }
      }
      due.clear();
      lock.lock();
    }
  }

  using entries = std::map<Key, std::function<void()>>;

  std::mutex mu_;
  std::condition_variable_any cv_;
  entries q_;
  std::uint64_t seq_ = 0;
  answerLine& line_;
  std::jthread th_;  // last: stopped and joined first
};

// The long polls of one API server: the line their answers are built on
// (as wide and with as large a budget as the process allows) and the
// timers of their deadlines. It must outlive every poll parked on it: the
// server's handlers hold the server, and with it this, until the HTTP
// server that carries the polls has ended.
class longPolls {
 public:
  longPolls() : timers_(line_) {}
  longPolls(const longPolls&) = delete;
  longPolls& operator=(const longPolls&) = delete;
  answerLine& Line() { return line_; }
  pollTimers& Timers() { return timers_; }

 private:
  answerLine line_{answerLine::WidthForThisProcess(), answerLine::kBytesInFlight};
  pollTimers timers_;  // after the line, which it pushes on: it ends first
};

// How long the write of an answer from the line may take before the
// connection is closed: a client that stops reading must not hold the
// line's budget.
inline constexpr std::chrono::seconds kAnswerSendWait{30};

// Bytes of an answer from the line that its socket may hold before they
// go out to the client. Its socket would otherwise queue a whole answer
// of hundreds of kilobytes at once and the line would count it as gone,
// so thousands of answers ended together would sit in socket buffers
// whether or not their clients read; held back, the rest stays charged to
// the line's budget until the client's side takes it.
inline constexpr std::size_t kAnswerUnsentBytes = 64 << 10;

// What a parked poll answers with, held by the poll while it waits: Fill
// builds the answer with the key's version; Gone runs in its place when
// the client has left.
class longPollAnswer {
 public:
  virtual ~longPollAnswer() = default;
  virtual void Fill(httpd::Response& w, std::uint64_t version) = 0;
  virtual void Gone() {}
};

// Answers a deferred response once the key's version rises above since,
// the deadline passes or the client leaves, whichever comes first: fill
// runs once on the answer line with the key's version at its turn (at
// least the one a wake-up carried: bumps that came while the answer waited
// are answered by it, not by one more answer each). When the connection is
// already closed by then, fill is not run (nobody would read the answer)
// and whenGone, when set, runs in its place. The notifier and the long
// polls must outlive the wait.
void parkLongPoll(longPolls& polls, topology::Notifier& n, std::string key, std::uint64_t since,
                  pollTimers::Clock::time_point deadline, httpd::Deferred deferred,
                  std::function<void(httpd::Response& w, std::uint64_t version)> fill,
                  std::function<void()> whenGone = {});
// The same with the answer's state in one object (Fill and Gone as fill
// and whenGone above). The poll keeps no copy of key: it must stay valid
// for as long as the answer lives (text the answer holds, or a constant).
void parkLongPoll(longPolls& polls, topology::Notifier& n, std::string_view key, std::uint64_t since,
                  pollTimers::Clock::time_point deadline, httpd::Deferred deferred,
                  std::shared_ptr<longPollAnswer> answer);

// The whole long poll on key, parked as above; answered at its turn on the
// line when its version is already above since. A request with no
// connection to park (an in-process call) is answered on its own thread,
// at once or after a wait; a wait that ends otherwise than by the deadline
// or the client's leaving answers 500 "internal" "wait failed" without
// fill.
void answerLongPoll(longPolls& polls, topology::Notifier& n, std::string key, std::uint64_t since,
                    pollTimers::Clock::time_point deadline, httpd::Request& r, httpd::Response& w,
                    std::function<void(httpd::Response& w, std::uint64_t version)> fill,
                    std::function<void()> whenGone = {});
// key as for the object form of parkLongPoll.
void answerLongPoll(longPolls& polls, topology::Notifier& n, std::string_view key, std::uint64_t since,
                    pollTimers::Clock::time_point deadline, httpd::Request& r, httpd::Response& w,
                    std::shared_ptr<longPollAnswer> answer);

}  // namespace coordapi
