// The operations page's writes over a real database file with one account
// of 1,000 online devices, seen by the console owner, each through the
// whole route table as the page script posts it (HX-Request, the CSRF
// header): the batch card for all 1,000 ticked devices (a setting through
// the control route, the long-lived login flag, a diagnostics action), and
// the stop of the fleet's upgrades with 200 of them queued ("paused": the
// same with the pause on, which the stop switches off). Each stop round
// queues its 200 rows again outside the timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/benchutil.h"
#include "bench/consolebench.h"
#include "internal/coordsvc/core/pause.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/frame/console_session.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDevices = 1000;
constexpr int kQueuedUpgrades = 200;

struct Fixture {
  bench::Store db{"webui-operations-actions-bench", 0};
  std::string owner;
  std::shared_ptr<token::Issuer> issuer;
  std::shared_ptr<webui::server> srv;
  httpd::Handler routes;
  std::string cookies, csrf;
  std::string ticked;  // "&deviceIds=dev-0&deviceIds=dev-1…"
  int round = 0;

  Fixture() {
    auto ctx = base::Context::Background();
    owner = *db.st->CreateAccount(ctx, "owner@example.test", "x", false);
    const base::Time now = base::Time::Now();
    auto filled = db.st->coreForTest().withTx(ctx, [&](store::Exec& x) -> base::Result<void> {
      for (int i = 0; i < kDevices; ++i) {
        protocol::Device d = bench::numberedDevice(i, owner);
        d.Version = "v2.30.0";
        TRY(store::insertDevice(x, d));
        TRY(bench::setLastSeen(x, d.ID, now.Add(24h)));  // online all run long
      }
      return {};
    });
    if (!filled) base::Fatal("bench fixture: " + filled.error().Text());
    issuer = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    srv = webui::newConsoleServer({.Store = std::make_shared<coordsvc::StoreWebReader>(db.st), .Tokens = issuer,
                                   .AdminEmail = "owner@example.test",
                                   .LatestVersion = [] { return std::string("v2.31.0"); }, .Writable = true});
    routes = srv->routes();
    bench::SignIn in = bench::signIn(*db.st, *issuer, owner);
    cookies = std::move(in.cookies);
    csrf = std::move(in.csrf);
    for (int i = 0; i < kDevices; ++i) ticked += "&deviceIds=dev-" + std::to_string(i);
  }

  // A signed-in same-origin POST from the page script.
  httpd::Response post(const std::string& target, std::string body) const {
    return bench::consolePOST(routes, cookies, csrf, target, std::move(body));
  }

  // 200 queued upgrades of the first devices, oldest first, in one
  // transaction; the pause switched on when asked.
  void queueUpgrades(bool paused) {
    auto ctx = base::Context::Background();
    const base::Time now = base::Time::Now();
    const std::string tag = std::to_string(round++);
    auto ok = db.st->coreForTest().withTx(ctx, [&](store::Exec& x) -> base::Result<void> {
      for (int i = 0; i < kQueuedUpgrades; ++i) {
        const std::string n = std::to_string(i);
        TRY(store::upsertCommandStatus(x, store::CommandStatusRow{.RequestID = "upgq_" + tag + "_" + n,
                                                                  .AccountID = owner,
                                                                  .DeviceID = "dev-" + n,
                                                                  .Action = std::string(store::kActionTriggerUpgrade),
                                                                  .Lifecycle = "queued",
                                                                  .Target = "v2.31.0",
                                                                  .CreatedAt = now.Add(std::chrono::seconds(i)),
                                                                  .UpdatedAt = now}));
      }
      return {};
    });
    if (ok && paused) {
      const std::string value = coordsvc::BuildPauseValue("manual", "", "", "", 0, "管理员手动暂停", now);
      ok = db.st->SetSetting(ctx, "upgrade_pause", value, now);
    }
    if (!ok) base::Fatal("bench fixture: " + ok.error().Text());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// 200 with every device's outcome "enqueued".
void expectEnqueued(benchmark::State& state, const httpd::Response& w) {
  if (w.Status() != 200) {
    state.SkipWithError(("status " + std::to_string(w.Status()) + ": " + w.Body()).c_str());
    return;
  }
  std::size_t n = 0;
  for (auto at = w.Body().find("\"enqueued\""); at != std::string::npos; at = w.Body().find("\"enqueued\"", at + 1)) {
    ++n;
  }
  if (n != kDevices) state.SkipWithError(("enqueued " + std::to_string(n) + ": " + w.Body().substr(0, 200)).c_str());
}

// "中继自愈" 开 → 应用到所选.
void BM_OperationsBatchSetting1000(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto w = f.post("/ui/operations/control", "action=set_relay_self_heal&on=true" + f.ticked);
    expectEnqueued(state, w);
    benchmark::DoNotOptimize(w.Body());
  }
  state.counters["devices"] = kDevices;
}
BENCHMARK(BM_OperationsBatchSetting1000)->Unit(benchmark::kMillisecond)->Iterations(20);

// "登录长期有效", switched on and off in turn.
void BM_OperationsBatchFlag1000(benchmark::State& state) {
  auto& f = fixture();
  bool on = true;
  for (auto _ : state) {
    auto w = f.post("/ui/operations/flag",
                    std::string("action=set_longlived&flag=key_expiry&flag_on=") + (on ? "on" : "off") + f.ticked);
    on = !on;
    expectEnqueued(state, w);
    benchmark::DoNotOptimize(w.Body());
  }
  state.counters["devices"] = kDevices;
}
BENCHMARK(BM_OperationsBatchFlag1000)->Unit(benchmark::kMillisecond)->Iterations(20);

// "采集所选" with wg_peers (a form post: 303 to the results).
void BM_OperationsBatchDiag1000(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto w = f.post("/ui/operations/diag", "diag_action=wg_peers" + f.ticked);
    if (w.Status() != 303) state.SkipWithError(("status " + std::to_string(w.Status()) + ": " + w.Body()).c_str());
  }
  state.counters["devices"] = kDevices;
}
BENCHMARK(BM_OperationsBatchDiag1000)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_OperationsUpgradeStop200(benchmark::State& state) {
  auto& f = fixture();
  const bool paused = state.range(0) != 0;
  const std::string want = "{\"queued\":" + std::to_string(kQueuedUpgrades) +
                           ",\"inflight\":0,\"picked\":0,\"unpaused\":" + (paused ? "true" : "false") + "}\n";
  for (auto _ : state) {
    state.PauseTiming();
    f.queueUpgrades(paused);
    state.ResumeTiming();
    auto w = f.post("/ui/operations/upgrade-stop", "csrf_token=" + f.csrf);
    if (w.Status() != 200 || w.Body() != want) {
      state.SkipWithError(("status " + std::to_string(w.Status()) + ": " + w.Body()).c_str());
    }
  }
  state.counters["queued"] = kQueuedUpgrades;
}
BENCHMARK(BM_OperationsUpgradeStop200)->ArgName("paused")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
