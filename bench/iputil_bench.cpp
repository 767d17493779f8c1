// Overlay allocator: one Allocate with the Release that puts the address
// back, on a /16 that is 99 % full, with the free addresses scattered over
// the whole range, and a PeekFree of ten on the same range.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "internal/iputil/allocator.h"

namespace {

struct lists final : iputil::devStore {
  std::vector<std::string> held;
  base::Result<std::vector<std::string>> ListAllVirtualIPs(const base::Context&) override { return held; }
  base::Result<std::vector<std::string>> ListReclaimableVIPs(const base::Context&) override {
    return std::vector<std::string>{};
  }
};

std::shared_ptr<iputil::Allocator> nearlyFull(double fill) {
  lists s;
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(0, 1);
  for (std::uint32_t off = 1; off < 65536; ++off) {
    if (u(rng) < fill) s.held.push_back(base::Addr::FromUint32(0x0aa80000u + off).String());
  }
  return *iputil::NewAllocator(base::Context::Background(), s, "10.168.0.0/16");
}

void BM_AllocateReleaseNearlyFull(benchmark::State& state) {
  auto a = nearlyFull(0.99);
  for (auto _ : state) {
    auto ip = a->Allocate();
    benchmark::DoNotOptimize(ip);
    (void)a->Release(*ip);
  }
}
BENCHMARK(BM_AllocateReleaseNearlyFull);

// Filling the last 1 % one address at a time, as registrations would.
void BM_FillLastPercent(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto a = nearlyFull(0.99);
    state.ResumeTiming();
    int n = 0;
    while (a->Allocate()) ++n;
    benchmark::DoNotOptimize(n);
    state.counters["allocs"] = n;
  }
}
BENCHMARK(BM_FillLastPercent)->Unit(benchmark::kMicrosecond);

void BM_PeekFreeTenNearlyFull(benchmark::State& state) {
  auto a = nearlyFull(0.99);
  for (auto _ : state) benchmark::DoNotOptimize(a->PeekFree(10));
}
BENCHMARK(BM_PeekFreeTenNearlyFull);

}  // namespace

BENCHMARK_MAIN();
