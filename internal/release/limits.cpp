// Soft download gates: two pools, "fleet" and "manual", each letting a
// number of downloads stream at once; a download waits for a slot at most
// the wait budget and then streams anyway.
#include <chrono>
#include <future>
#include <stop_token>

#include "internal/httpd/httpd.h"
#include "internal/release/pump.h"
#include "internal/release/release.h"

namespace release {

struct softSem::waiter {
  Granted granted;
  bool resolved = false;  // under mu_
  std::list<std::shared_ptr<waiter>>::iterator pos;
  std::uint64_t timer = 0;
  std::shared_ptr<std::stop_callback<std::function<void()>>> onStop;
};

std::function<void()> softSem::holder() {
  // Gives the slot back once, however often it is called.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, once] {
    if (!once->exchange(true)) giveBack();
  };
}

// A freed slot goes straight to the oldest waiter, if any.
void softSem::giveBack() {
  std::shared_ptr<waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      --used_;
      return;
    }
    next = waiters_.front();
    claim(*next);
  }
  deliver(next, "waited");
}

// Under mu_: the waiter leaves the queue and goes one way only.
void softSem::claim(waiter& w) {
  w.resolved = true;
  waiters_.erase(w.pos);
}

void softSem::resolve(const std::shared_ptr<waiter>& w, std::string_view outcome) {
  {
    std::lock_guard lock(mu_);
    if (w->resolved) return;
    claim(*w);
  }
  deliver(w, outcome);
}

void softSem::deliver(const std::shared_ptr<waiter>& w, std::string_view outcome) {
  std::uint64_t timer;
  std::shared_ptr<std::stop_callback<std::function<void()>>> onStop;
  {
    std::lock_guard lock(mu_);
    timer = w->timer;
    onStop = std::move(w->onStop);
  }
  auto& pump = streamPump::Get();
  if (timer != 0 && outcome != "overflow") pump.Cancel(timer);
  std::function<void()> release = [] {};
  if (outcome == "waited") release = holder();
  // Run on the pump: the wait may end on a canceller's or an I/O thread.
  // The stop callback is dropped there too, never inside its own call.
  pump.Post([w, release = std::move(release), outcome, onStop = std::move(onStop)]() mutable {
    w->granted(std::move(release), outcome);
    onStop.reset();
  });
}

void softSem::acquireAsync(const base::Context& ctx, Granted granted) {
  if (capacity_ <= 0) return granted([] {}, "direct");
  auto w = std::make_shared<waiter>();
  bool free = false;
  {
    std::lock_guard lock(mu_);
    free = used_ < capacity_;
    if (free) {
      ++used_;
    } else {
      w->granted = std::move(granted);
      w->pos = waiters_.insert(waiters_.end(), w);
    }
  }
  if (free) return granted(holder(), "direct");
  // The timer and the stop callback hold the waiter weakly: the queue owns
  // it until its wait ends.
  std::weak_ptr<waiter> weak = w;
  auto end = [this, weak](std::string_view outcome) {
    if (auto live = weak.lock()) resolve(live, outcome);
  };
  auto timer = streamPump::Get().At(std::chrono::steady_clock::now() + wait_, [end] { end("overflow"); });
  auto onStop = std::make_shared<std::stop_callback<std::function<void()>>>(
      ctx.StopToken(), std::function<void()>([end] { end("canceled"); }));
  {
    std::lock_guard lock(mu_);
    if (!w->resolved) {
      w->timer = timer;
      w->onStop = std::move(onStop);
      return;
    }
  }
  // Ended already (a slot came free, or the context was done): nothing
  // took the timer, and onStop goes with this frame.
  streamPump::Get().Cancel(timer);
}

std::pair<std::function<void()>, std::string_view> softSem::acquire(const base::Context& ctx) {
  std::promise<std::pair<std::function<void()>, std::string_view>> done;
  auto got = done.get_future();
  acquireAsync(ctx, [&done](std::function<void()> release, std::string_view outcome) {
    done.set_value({std::move(release), outcome});
  });
  return got.get();
}

int softSem::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

int softSem::Waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiters_.size());
}

void downloadLimits::acquireAsync(const base::Context& ctx, std::string_view pool,
                                  std::function<void(std::function<void()> release)> granted) const {
  const auto& gate = pool == "manual" ? manual : fleet;
  auto start = std::chrono::steady_clock::now();
  auto report = [obs = obs, pool = std::string(pool), start](std::string_view outcome) {
    if (obs) obs(pool, outcome, std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start));
  };
  if (!gate) {
    report("direct");
    return granted([] {});
  }
  // The release function keeps its gate alive after a change of limits, so
  // the slot goes back to the gate it was taken from.
  gate->acquireAsync(ctx, [g = gate, report, granted = std::move(granted)](std::function<void()> rel,
                                                                           std::string_view outcome) {
    report(outcome);
    granted([g, rel = std::move(rel)] { rel(); });
  });
}

std::function<void()> downloadLimits::acquire(const base::Context& ctx, std::string_view pool) const {
  std::promise<std::function<void()>> done;
  auto got = done.get_future();
  acquireAsync(ctx, pool, [&done](std::function<void()> release) { done.set_value(std::move(release)); });
  return got.get();
}

std::string_view classifyDownload(std::string_view name) {
  if (name.find("-install.") != std::string_view::npos || name.ends_with(".msi")) return "manual";
  return "fleet";
}

std::string_view poolForRequest(const httpd::Request& r, std::string_view name) {
  if (r.Query("via") == "web") return "manual";
  return classifyDownload(name);
}

void Service::SetDownloadLimits(int fleet, int manual, base::Duration wait) {
  std::lock_guard lock(limitsMu_);
  if (wait <= base::Duration::zero()) wait = std::chrono::seconds(60);
  auto next = std::make_shared<downloadLimits>();
  if (fleet > 0) next->fleet = std::make_shared<softSem>(fleet, wait);
  if (manual > 0) next->manual = std::make_shared<softSem>(manual, wait);
  if (auto cur = limits_.load()) next->obs = cur->obs;
  limits_.store(std::move(next));
}

void Service::SetDownloadSlotObserver(SlotObserver obs) {
  std::lock_guard lock(limitsMu_);
  auto next = std::make_shared<downloadLimits>();
  if (auto cur = limits_.load()) {
    next->fleet = cur->fleet;
    next->manual = cur->manual;
  }
  next->obs = std::move(obs);
  limits_.store(std::move(next));
}

}  // namespace release
