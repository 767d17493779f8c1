// The exit-node page over a real database file with one account of 1,000
// devices (half online, every 20th an exit candidate, every device with a
// state readback naming an exit and its exempt lists, a "set_exit_node"
// status on every 10th), seen by the console owner: the page and each of
// its three polled fragments, every one rebuilding the whole page data
// from the read model, through the whole route table. "answer_bytes" is
// the gzip answer's size.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/benchutil.h"
#include "bench/consolebench.h"
#include "internal/base/context.h"
#include "internal/coordsvc/query/query_exitnodes.h"
#include "internal/coordsvc/services.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDevices = 1000;

std::string stateOf(int i) {
  const std::string exit = i % 20 == 0 ? "" : "dev-" + std::to_string(i / 20 * 20);
  return R"({"exitNode":")" + exit +
         R"(","exitLanAccess":true,"exemptIPs":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","fc00::/7","10.9.)" +
         std::to_string(i % 256) +
         R"(.0/24"],"installedBypassV4":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16"],"installedBypassV6":)"
         R"(["fc00::/7"],"exemptIPsLastStatus":"ok","exitNAT":true,"exitNATEgress":"eth0","exitNATIPv6":true,)"
         R"("exitNATForwarding":true,"up":true})";
}

struct Fixture : bench::Console {
  Fixture() : bench::Console("webui-exitnodes-bench") {
    auto ctx = base::Context::Background();
    const base::Time now = base::Time::Now();
    addDevices(kDevices, [&](int i, protocol::Device& d) {
      d.Hostname = "edge-" + std::to_string(i);
      d.Version = "v1.80.0";
      d.IsExitNodeCandidate = i % 20 == 0;
      d.LastSeenAt = i % 2 == 0 ? now.Add(24h) : now.Add(-48h);  // half online all run long
    });
    for (int i = 0; i < kDevices; ++i) {
      const std::string n = std::to_string(i);
      auto ok = st->EnqueueDiagRequest(ctx, {.ID = "ctlreq_done_" + n, .AccountID = owner, .DeviceID = "dev-" + n,
                                             .Action = "get_state", .Status = "pending", .CreatedAt = now.Add(-2min),
                                             .ExpiresAt = now.Add(8min)});
      if (ok) {
        ok = st->SaveDiagResult(ctx, {.RequestID = "ctlreq_done_" + n, .DeviceID = "dev-" + n, .Output = stateOf(i),
                                      .CompletedAt = now.Add(-1min)});
      }
      if (ok && i % 10 == 5) {
        ok = st->UpsertCommandStatus(ctx, {.RequestID = "ctl_" + n, .AccountID = owner, .DeviceID = "dev-" + n,
                                           .Action = "set_exit_node", .Lifecycle = "succeeded", .Reason = "ok",
                                           .CreatedAt = now.Add(-3min), .UpdatedAt = now.Add(-2min)});
      }
      if (!ok) base::Fatal("bench fixture: " + ok.error().Text());
    }
    open({.Writable = true});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const std::string& target) {
  bench::runConsoleGET(state, fixture().routes, fixture().cookies, target);
}

void BM_ExitNodesPageGET(benchmark::State& state) { run(state, "/ui/admin/exit-nodes"); }
BENCHMARK(BM_ExitNodesPageGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_ExitSupplyGET(benchmark::State& state) { run(state, "/ui/admin/exit-nodes/supply"); }
BENCHMARK(BM_ExitSupplyGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_ExitConsumeGET(benchmark::State& state) { run(state, "/ui/admin/exit-nodes/consume"); }
BENCHMARK(BM_ExitConsumeGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_ExitExemptGET(benchmark::State& state) { run(state, "/ui/admin/exit-nodes/exempt"); }
BENCHMARK(BM_ExitExemptGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The read model's share: the exit-node view alone.
void BM_ExitNodesReadModel(benchmark::State& state) {
  auto& f = fixture();
  const rbac::Subject owner{.IsOwner = true};
  for (auto _ : state) {
    auto v = f.srv->svc().Query.ExitNodes(base::Context::Background(), owner, coordsvc::Scope{.Fleet = true}, "");
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ExitNodesReadModel)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
