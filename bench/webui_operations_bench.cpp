// The operations page over a real database file with one account of 1,000
// devices (half online, every device with a full state readback a minute
// old and a later "get_state" still open), seen by the console owner: the
// page and the table refresh (read model, rows, judged cells and render)
// and one device's state row ("ops_row"), each through the whole route
// table. "answer_bytes" is the gzip answer's size.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/benchutil.h"
#include "bench/consolebench.h"
#include "internal/base/context.h"
#include "internal/coordsvc/query/query_operations.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/session.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDevices = 1000;

constexpr std::string_view kState =
    R"({"multiRelay":true,"relayOnly":false,"qualityReroute":"enforce","up":true,"relayHealthy":true,)"
    R"("relaySelfHeal":true,"linkStability":true,"endpointSource":"stun","coordServers":["https://c1.example:8443",)"
    R"("https://c2.example:8443"],"overlayRouteOK":true,"datapathRepairs":1,"lastRepairAt":"2026-12-01T08:00:00Z",)"
    R"("coordCAStatus":"ok","certDirCAStatus":"ok","trustAnchors":["sha256:aa"],"trustAnchorCount":1,)"
    R"("clientCertNotAfter":"2027-12-01T00:00:00Z","clientCertSubject":"CN=d","upgradeConformance":"ok"})";

struct Fixture : bench::Console {
  Fixture() : bench::Console("webui-operations-bench") {
    auto ctx = base::Context::Background();
    const base::Time now = base::Time::Now();
    addDevices(kDevices, [&](int i, protocol::Device& d) {
      d.Hostname = "build-worker-" + std::to_string(i);
      d.Version = "v2.20.0";
      d.LastSeenAt = i % 2 == 0 ? now.Add(24h) : now.Add(-48h);  // half online all run long
    });
    for (int i = 0; i < kDevices; ++i) {
      const std::string n = std::to_string(i);
      auto ok = st->EnqueueDiagRequest(ctx, {.ID = "ctlreq_done_" + n, .AccountID = owner, .DeviceID = "dev-" + n,
                                             .Action = "get_state", .Status = "pending", .CreatedAt = now.Add(-2min),
                                             .ExpiresAt = now.Add(8min)});
      if (ok) {
        ok = st->SaveDiagResult(ctx, {.RequestID = "ctlreq_done_" + n, .DeviceID = "dev-" + n,
                                      .Output = std::string(kState), .CompletedAt = now.Add(-1min)});
      }
      if (ok) {
        ok = st->EnqueueDiagRequest(ctx, {.ID = "ctlreq_open_" + n, .AccountID = owner, .DeviceID = "dev-" + n,
                                          .Action = "get_state", .Status = "pending", .CreatedAt = now,
                                          .ExpiresAt = now.Add(10min)});
      }
      if (!ok) base::Fatal("bench fixture: " + ok.error().Text());
    }
    open({.LatestVersion = [] { return std::string("v2.21.0"); }, .Writable = true});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const std::string& target) {
  bench::runConsoleGET(state, fixture().routes, fixture().cookies, target);
}

void BM_OperationsPageGET(benchmark::State& state) { run(state, "/ui/operations"); }
BENCHMARK(BM_OperationsPageGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_OperationsTableGET(benchmark::State& state) { run(state, "/ui/operations/table"); }
BENCHMARK(BM_OperationsTableGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The read model's share of the table: the operations view alone.
void BM_OperationsReadModel(benchmark::State& state) {
  auto& f = fixture();
  const rbac::Subject owner{.IsOwner = true};
  for (auto _ : state) {
    auto v = f.srv->svc().Query.Operations(base::Context::Background(), owner, coordsvc::Scope{.Fleet = true});
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_OperationsReadModel)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_OperationsStateRowGET(benchmark::State& state) { run(state, "/ui/operations/state/dev-778"); }
BENCHMARK(BM_OperationsStateRowGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
