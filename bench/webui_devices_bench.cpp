// The devices page over a real database file with one account of 1,000
// devices (half online, tags, endpoints, LAN addresses, an older agent
// version), seen by the console owner, the viewer with the largest rows
// (every menu item, the owner's e-mail, the one-click upgrade): the page
// and the table refresh (read model, views and render; "raw_bytes_per_device"
// and "gzip_bytes" of the table), one device's panel and row (each builds
// the whole visible list), and what ten tabs polling the table every 10 s
// cost ("ten_tabs_core_pct": ten refreshes per 10 s on one core).
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/benchutil.h"
#include "bench/consolebench.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDevices = 1000;

struct Fixture : bench::Console {
  Fixture() : bench::Console("webui-devices-bench") {
    const base::Time now = base::Time::Now();
    addDevices(kDevices, [&](int i, protocol::Device& d) {
      d.Hostname = "build-worker-" + std::to_string(i);
      d.OS = i % 3 == 0 ? "windows" : "linux";
      d.Endpoint = "198.51.100." + std::to_string(i % 250 + 1) + ":41641";
      d.LocalEndpoints = {"192.168.1." + std::to_string(i % 250 + 1) + ":41641"};
      d.Tags = {"tag:ci", "tag:rack-" + std::to_string(i % 16)};
      d.Version = "v1.44.0";
      d.LastSeenAt = i % 2 == 0 ? now.Add(24h) : now.Add(-48h);  // half online all run long
      d.OnlineSinceAt = now.Add(-3h);
    });
    open({.LatestVersion = [] { return std::string("v1.45.0"); }, .Writable = true});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const std::string& target) {
  bench::runConsoleGET(state, fixture().routes, fixture().cookies, target);
}

void BM_DevicesPageGET(benchmark::State& state) { run(state, "/ui/devices"); }
BENCHMARK(BM_DevicesPageGET)->Unit(benchmark::kMillisecond);

void BM_DevicesTableGET(benchmark::State& state) {
  auto& f = fixture();
  const auto start = std::chrono::steady_clock::now();
  run(state, "/ui/devices/table");
  const double perCall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                         static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  const auto raw = f.get("/ui/devices/table", false);
  const auto packed = f.get("/ui/devices/table", true);
  state.counters["raw_bytes_per_device"] = static_cast<double>(raw.Body().size()) / kDevices;
  state.counters["gzip_bytes"] = static_cast<double>(packed.Body().size());
  state.counters["gzipped"] = packed.Header().Get("Content-Encoding") == "gzip" ? 1 : 0;
  // Ten tabs, one refresh each per 10 s: ten calls per 10 s of one core.
  state.counters["ten_tabs_core_pct"] = perCall * 10 / 10.0 * 100;
}
BENCHMARK(BM_DevicesTableGET)->Unit(benchmark::kMillisecond);

void BM_DevicePanelGET(benchmark::State& state) { run(state, "/ui/v2/devices/dev-777/panel"); }
BENCHMARK(BM_DevicePanelGET)->Unit(benchmark::kMillisecond);

void BM_DeviceRowGET(benchmark::State& state) { run(state, "/ui/v2/devices/dev-777/row"); }
BENCHMARK(BM_DeviceRowGET)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
