// Device control from the console over a real database file with one
// account of 1,000 online devices, seen by the console owner, through the
// whole route table: the bulk request for all 1,000 ("get_state"; the
// per-device authorisation reads each device, the control service gates
// each and writes 1,000 commands in one transaction), and single-device
// actions (a control command, a note, a suspension and its lift).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/benchutil.h"
#include "bench/consolebench.h"
#include "internal/base/url.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/session.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDevices = 1000;

struct Fixture : bench::Console {
  std::string bulkBody;

  Fixture() : bench::Console("webui-control-bench") {
    const base::Time now = base::Time::Now();
    addDevices(kDevices, [&](int, protocol::Device& d) {
      d.Version = "v2.30.0";
      d.LastSeenAt = now.Add(24h);  // online all run long
    });
    open({.Writable = true});
    bulkBody = "action=get_state";
    for (int i = 0; i < kDevices; ++i) bulkBody += "&deviceIds=dev-" + std::to_string(i);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void expect(benchmark::State& state, const httpd::Response& w, int status) {
  if (w.Status() != status) state.SkipWithError(("status " + std::to_string(w.Status()) + ": " + w.Body()).c_str());
}

void BM_BulkControl1000(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto w = f.post("/ui/devices/control-bulk", f.bulkBody);
    expect(state, w, 200);
    if (w.Body().find("\"failed\"") != std::string::npos) state.SkipWithError("a device failed");
    benchmark::DoNotOptimize(w.Body());
  }
  state.counters["devices"] = kDevices;
}
BENCHMARK(BM_BulkControl1000)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SingleControl(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) expect(state, f.post("/ui/devices/dev-500/control", "action=repair_datapath"), 303);
}
BENCHMARK(BM_SingleControl)->Unit(benchmark::kMicrosecond);

void BM_SingleNote(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  for (auto _ : state) {
    expect(state, f.post("/ui/devices/dev-501/note", "note=" + base::QueryEscape("书房 " + std::to_string(i++))), 204);
  }
}
BENCHMARK(BM_SingleNote)->Unit(benchmark::kMicrosecond);

void BM_SingleSuspendAndLift(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    expect(state, f.post("/ui/admin/devices/dev-502/suspend", ""), 204);
    expect(state, f.post("/ui/admin/devices/dev-502/unsuspend", ""), 204);
  }
  state.counters["actions_per_iteration"] = 2;
}
BENCHMARK(BM_SingleSuspendAndLift)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
