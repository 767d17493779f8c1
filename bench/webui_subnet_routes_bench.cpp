// The subnet routes page over a real database file with one account of
// 1,000 devices (half online, each advertising two CIDRs of which one is
// approved, split-DNS rules on every 4th, every device with a state
// readback of its route switches), seen by the console owner: the page and
// each of its three fragments through the whole route table. On every 10th
// device one command of each chain ("set_forward_nat", "set_accept_routes",
// "set_split_dns") stays "timeout" against an older readback, so every
// render judges 100 commands per chain from the readbacks and reads the
// status rows again: the light-command confirmation is in every figure.
// "answer_bytes" is the gzip answer's size.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/benchutil.h"
#include "bench/consolebench.h"
#include "internal/base/context.h"
#include "internal/coordsvc/query/query_routes.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/session.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDevices = 1000;

std::string stateOf(int i) {
  const std::string n = std::to_string(i % 250);
  return R"({"acceptRoutes":)" + std::string(i % 3 == 0 ? "true" : "false") +
         R"(,"installedSubnetRoutes":["192.168.)" + n + R"(.0/24 via 10.168.0.9"],"routeAcceptPeers":["dev-1"],)"
         R"("forwardNAT":true,"forwardNATActive":["192.168.)" + n + R"(.0/24"],"forwardNATSkipped":[],)"
         R"("splitDNS":)" + std::string(i % 4 == 0 ? "true" : "false") +
         R"(,"splitDNSActive":["10.1.1.1"],"splitDNSUnreachable":[],"up":true})";
}

struct Fixture : bench::Console {
  Fixture() : bench::Console("webui-subnet-routes-bench") {
    auto ctx = base::Context::Background();
    const base::Time now = base::Time::Now();
    addDevices(kDevices, [&](int i, protocol::Device& d) {
      d.Hostname = "site-" + std::to_string(i);
      d.Version = "v1.90.0";
      d.LastSeenAt = i % 2 == 0 ? now.Add(24h) : now.Add(-48h);  // half online all run long
      const std::string n = std::to_string(i % 250), m = std::to_string(i / 250);
      d.AdvertisedRoutes = {"192.168." + n + ".0/24", "172.16." + m + "." + std::to_string(i % 256) + "/32"};
      d.ApprovedRoutes = {"192.168." + n + ".0/24"};
      d.AdvertiseEnabled = true;
      if (i % 4 == 0) d.SplitDNSRules = {{"corp.example", "10.1.1.1"}, {"lab.example", "10.1.1.2"}};
    });
    for (int i = 0; i < kDevices; ++i) {
      const std::string n = std::to_string(i), dev = "dev-" + n;
      auto ok = st->EnqueueDiagRequest(ctx, {.ID = "ctlreq_done_" + n, .AccountID = owner, .DeviceID = dev,
                                             .Action = "get_state", .Status = "pending", .CreatedAt = now.Add(-10min),
                                             .ExpiresAt = now.Add(8min)});
      if (ok) {
        ok = st->SaveDiagResult(ctx, {.RequestID = "ctlreq_done_" + n, .DeviceID = dev, .Output = stateOf(i),
                                      .CompletedAt = now.Add(-9min)});
      }
      for (const char* action : {"set_forward_nat", "set_accept_routes", "set_split_dns"}) {
        if (!ok || i % 10 != 3) break;
        ok = st->UpsertCommandStatus(ctx, {.RequestID = std::string("ctl_") + action + n, .AccountID = owner,
                                           .DeviceID = dev, .Action = action, .Lifecycle = "timeout",
                                           .Reason = "窗口内未确认生效", .ConfirmDeadline = now.Add(-3min),
                                           .CreatedAt = now.Add(-5min), .UpdatedAt = now.Add(-3min)});
      }
      if (!ok) base::Fatal("bench fixture: " + ok.error().Text());
    }
    open({.OverlayCIDR = "10.168.0.0/16", .Writable = true});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const std::string& target) {
  bench::runConsoleGET(state, fixture().routes, fixture().cookies, target);
}

void BM_RoutesPageGET(benchmark::State& state) { run(state, "/ui/admin/routes"); }
BENCHMARK(BM_RoutesPageGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_RoutesAdvertiseGET(benchmark::State& state) { run(state, "/ui/admin/routes/advertise"); }
BENCHMARK(BM_RoutesAdvertiseGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_RoutesAcceptGET(benchmark::State& state) { run(state, "/ui/admin/routes/accept"); }
BENCHMARK(BM_RoutesAcceptGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_RoutesConflictsGET(benchmark::State& state) { run(state, "/ui/admin/routes/conflicts"); }
BENCHMARK(BM_RoutesConflictsGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The read model's share: the routes view alone.
void BM_RoutesReadModel(benchmark::State& state) {
  auto& f = fixture();
  const rbac::Subject owner{.IsOwner = true};
  for (auto _ : state) {
    auto v = f.srv->svc().Query.Routes(base::Context::Background(), owner, coordsvc::Scope{.Fleet = true});
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RoutesReadModel)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
