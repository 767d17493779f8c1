// Soft download gates: two pools, "fleet" and "manual", each letting a
// number of downloads stream at once; a download waits for a slot at most
// the wait budget and then streams anyway.
#include <chrono>

#include "internal/httpd/httpd.h"
#include "internal/release/release.h"

namespace release {

std::function<void()> softSem::holder() {
  // Gives the slot back once, however often it is called.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, once] {
    if (once->exchange(true)) return;
    {
      std::lock_guard lock(mu_);
      --used_;
    }
    cv_.notify_one();
  };
}

std::pair<std::function<void()>, std::string_view> softSem::acquire(const base::Context& ctx) {
  if (capacity_ <= 0) return {[] {}, "direct"};
  std::unique_lock lock(mu_);
  if (used_ < capacity_) {
    ++used_;
    return {holder(), "direct"};
  }
  auto deadline = std::chrono::steady_clock::now() + wait_;
  auto stop = ctx.StopToken();
  bool got = cv_.wait_until(lock, stop, deadline, [&] { return used_ < capacity_; });
  if (got) {
    ++used_;
    return {holder(), "waited"};
  }
  if (stop.stop_requested()) return {[] {}, "canceled"};
  return {[] {}, "overflow"};
}

int softSem::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::function<void()> downloadLimits::acquire(const base::Context& ctx, std::string_view pool) const {
  const auto& gate = pool == "manual" ? manual : fleet;
  auto start = std::chrono::steady_clock::now();
  std::pair<std::function<void()>, std::string_view> got{[] {}, "direct"};
  // The release function keeps its gate alive after a change of limits, so
  // the slot goes back to the gate it was taken from.
  if (gate) {
    got = gate->acquire(ctx);
    got.first = [g = gate, rel = std::move(got.first)] { rel(); };
  }
  if (obs) obs(pool, got.second, std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start));
  return std::move(got.first);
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
