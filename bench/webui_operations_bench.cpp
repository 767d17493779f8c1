// The operations page over a real database file with one account of 1,000
// devices (half online, every device with a full state readback a minute
// old and a later "get_state" still open), seen by the console owner: the
// page and the table refresh (read model, rows, judged cells and render)
// and one device's state row ("ops_row"), each through the whole route
// table. "answer_bytes" is the gzip answer's size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "internal/base/context.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"
#include "internal/webui/console.h"
#include "internal/webui/session.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDevices = 1000;

constexpr std::string_view kState =
    R"({"multiRelay":true,"relayOnly":false,"qualityReroute":"enforce","up":true,"relayHealthy":true,)"
    R"("relaySelfHeal":true,"linkStability":true,"endpointSource":"stun","coordServers":["https://c1.example:8443",)"
    R"("https://c2.example:8443"],"overlayRouteOK":true,"datapathRepairs":1,"lastRepairAt":"2026-12-01T08:00:00Z",)"
    R"("coordCAStatus":"ok","certDirCAStatus":"ok","trustAnchors":["sha256:aa"],"trustAnchorCount":1,)"
    R"("clientCertNotAfter":"2027-12-01T00:00:00Z","clientCertSubject":"CN=d","upgradeConformance":"ok"})";

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<token::Issuer> issuer;
  std::shared_ptr<webui::server> srv;
  httpd::Handler routes;
  std::string cookies;

  Fixture() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("webui-operations-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    st = *store::Open((dir / "coord.db").string(), false);
    auto ctx = base::Context::Background();
    const std::string owner = *st->CreateAccount(ctx, "owner@example.test", "x", false);
    const base::Time now = base::Time::Now();
    auto filled = st->coreForTest().withTx(ctx, [&](store::Exec& db) -> base::Result<void> {
      for (int i = 0; i < kDevices; ++i) {
        const std::string n = std::to_string(i);
        protocol::Device d;
        d.ID = "dev-" + n;
        d.AccountID = owner;
        d.Hostname = "build-worker-" + n;
        d.OS = "linux";
        d.PublicKey = "pk-" + n + "-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
        d.VirtualIP = "10.168." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        d.Version = "v2.20.0";
        d.CreatedAt = base::Time::Unix(1'700'000'000 + i);
        d.LastSeenAt = i % 2 == 0 ? now.Add(24h) : now.Add(-48h);  // half online all run long
        TRY(store::insertDevice(db, d));
      }
      return {};
    });
    if (!filled) base::Fatal("bench fixture: " + filled.error().Text());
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
    issuer = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    srv = webui::newConsoleServer({.Store = std::make_shared<coordsvc::StoreWebReader>(st), .Tokens = issuer,
                                   .AdminEmail = "owner@example.test",
                                   .LatestVersion = [] { return std::string("v2.21.0"); }, .Writable = true});
    routes = srv->routes();
    cookies = "velta_session=" + issuer->IssueWithSrc(owner, "login")->Token + "; velta_csrf=" + webui::randomToken();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  httpd::Response get(const std::string& target) const {
    httpd::Headers hd;
    hd.Add("Host", "coord.test");
    hd.Add("Cookie", cookies);
    hd.Add("Accept-Encoding", "gzip");
    auto r = httpd::Request::Make("GET", target, std::move(hd));
    httpd::Response w;
    routes(*r, w);
    return w;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const std::string& target) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto w = f.get(target);
    if (w.Status() != 200) state.SkipWithError(("status " + std::to_string(w.Status())).c_str());
    bytes = w.Body().size();
    benchmark::DoNotOptimize(w.Body());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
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
