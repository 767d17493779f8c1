// Topology notifier: the cost of a Bump that wakes many parked long polls,
// of a Bump that wakes none while many wait elsewhere, and what one parked
// asynchronous waiter costs in time and memory.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <vector>

#include "internal/topology/notifier.h"

namespace {

// What a long poll captures: the deferred response it will complete.
struct Poll {
  std::atomic<std::uint64_t> answered{0};
};

void park(topology::Notifier& n, std::string_view key, std::uint64_t since, const std::shared_ptr<Poll>& p,
          std::vector<topology::WaitHandle>& out) {
  auto w = n.WaitAsync(key, since, [p](std::uint64_t v) noexcept { p->answered.store(v, std::memory_order_relaxed); });
  out.push_back(std::move(w.Handle));
}

void BM_BumpWakesWaiters(benchmark::State& state) {
  const auto waiters = static_cast<int>(state.range(0));
  topology::Notifier n;
  auto poll = std::make_shared<Poll>();
  std::vector<topology::WaitHandle> handles;
  handles.reserve(waiters);
  for (auto _ : state) {
    state.PauseTiming();
    handles.clear();
    auto since = n.Version("acct");
    for (int i = 0; i < waiters; ++i) park(n, "acct", since, poll, handles);
    state.ResumeTiming();
    n.Bump("acct");
  }
  handles.clear();
  state.SetItemsProcessed(state.iterations() * waiters);
  state.counters["ns_per_woken_waiter"] =
      benchmark::Counter(static_cast<double>(state.iterations() * waiters),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BumpWakesWaiters)->Arg(1)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_BumpOfAnotherKey(benchmark::State& state) {
  topology::Notifier n;
  auto poll = std::make_shared<Poll>();
  std::vector<topology::WaitHandle> handles;
  for (int i = 0; i < 10'000; ++i) park(n, "busy", 0, poll, handles);
  for (auto _ : state) n.Bump("quiet");
  handles.clear();
}
BENCHMARK(BM_BumpOfAnotherKey);

// Park and cancel one waiter: what a poll that times out costs.
void BM_ParkThenCancel(benchmark::State& state) {
  topology::Notifier n;
  auto poll = std::make_shared<Poll>();
  // 10,000 others already waiting on the key.
  std::vector<topology::WaitHandle> handles;
  for (int i = 0; i < 10'000; ++i) park(n, "acct", 0, poll, handles);
  for (auto _ : state) {
    auto w = n.WaitAsync("acct", 0, [poll](std::uint64_t) noexcept {});
    w.Handle.Cancel();
  }
  handles.clear();
}
BENCHMARK(BM_ParkThenCancel);

// Heap bytes per parked waiter (node, callback and allocator overhead;
// the caller's WaitHandle of 16 bytes not counted).
void BM_MemoryPerWaiter(benchmark::State& state) {
  constexpr int kWaiters = 10'000;
  double perWaiter = 0;
  for (auto _ : state) {
    topology::Notifier n;
    auto poll = std::make_shared<Poll>();
    n.Bump("acct");
    std::vector<topology::WaitHandle> handles;
    handles.reserve(kWaiters);
    // First waiter creates the key's wait list; count from the second on.
    park(n, "acct", 1, poll, handles);
    auto before = mallinfo2().uordblks;
    for (int i = 1; i < kWaiters; ++i) park(n, "acct", 1, poll, handles);
    auto after = mallinfo2().uordblks;
    perWaiter = static_cast<double>(after - before) / (kWaiters - 1);
    handles.clear();
  }
  state.counters["heap_bytes_per_waiter"] = perWaiter;
  state.counters["node_bytes"] = sizeof(topology::detail::FnNode<std::shared_ptr<Poll>>);
  state.counters["handle_bytes"] = sizeof(topology::WaitHandle);
}
BENCHMARK(BM_MemoryPerWaiter)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
