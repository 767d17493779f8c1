// The app gateway's route work: Generate over 1,000 enabled services (half
// behind the sign-in, half plain, a quarter to HTTPS targets), and one
// real apply against caddy on loopback (the candidate validated alone,
// promoted and the proxy reloaded) with the validate and reload times
// reported as counters ("validate_s", "reload_s", seconds).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "bench/benchutil.h"
#include "internal/gateway/applier.h"
#include "internal/gateway/caddyproc_test.h"
#include "internal/gateway/routes.h"

namespace {

// Every field is derived from the index alone, so a given n yields the same list on each call.
// IDs, subdomains, devices and VIPs differ per service, while the account repeats every 10 and the
// port every 1,000.
std::vector<store::ResolvedGatewayService> services(int n) {
  std::vector<store::ResolvedGatewayService> out;
  for (int i = 0; i < n; ++i) {
    store::ResolvedGatewayService r;
    r.Service.ID = "gws_" + std::to_string(i);
    r.Service.AccountID = "acct-" + std::to_string(i % 10);
    r.Service.Subdomain = "svc-" + std::to_string(i);
    r.Service.DeviceID = "dev-" + std::to_string(i);
    r.Service.Port = 8000 + i % 1000;
    // A multiple of 4 is also even, so each https_insecure service is a members one too: 0 gives
    // https_insecure with members, 2 gives http with members, 1 and 3 give http with passthrough.
    r.Service.Scheme = i % 4 == 0 ? "https_insecure" : "http";
    r.Service.AuthMode = i % 2 == 0 ? "members" : "passthrough";
    r.Service.Enabled = true;
    r.VIP = "10.168." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    out.push_back(std::move(r));
  }
  return out;
}

void BM_Generate(benchmark::State& state) {
  ::setenv("COORD_GW_ROOT_DOMAIN", "gw.example.test", 1);
  // Built before the loop, so making the list isn't part of the measured time.
  auto in = services(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto g = gateway::Generate(in, "127.0.0.1:9444", "s3cret-value-of-some-length", "10.168.0.1");
    bytes = g.Text.size();
    benchmark::DoNotOptimize(g);
  }
  state.counters["route_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Generate)->Arg(1000)->Unit(benchmark::kMillisecond);

// Times each proxy command of the wrapped runner.
class timedRunner final : public gateway::Runner {
 public:
  explicit timedRunner(std::shared_ptr<gateway::Runner> r) : r_(std::move(r)) {}
  base::Result<void> Reload() override {
    auto t = std::chrono::steady_clock::now();
    auto ok = r_->Reload();
    // Added whether or not the command succeeded; the wrapped result is returned unchanged.
    reload += std::chrono::steady_clock::now() - t;
    return ok;
  }
  base::Result<void> Validate(const std::string& path) override {
    auto t = std::chrono::steady_clock::now();
    auto ok = r_->Validate(path);
    validate += std::chrono::steady_clock::now() - t;
    return ok;
  }
  // Running totals over the runner's whole life, kept as seconds in a double; BM_RealApply reads
  // them once its loop has ended.
  std::chrono::duration<double> validate{0}, reload{0};

 private:
  std::shared_ptr<gateway::Runner> r_;
};

void BM_RealApply(benchmark::State& state) {
  if (!gateway::testing::onPath("caddy")) {
    state.SkipWithError("caddy is not installed");
    return;
  }
  bench::TempDir dir("coord-gateway-bench");
  std::filesystem::create_directories(dir / "caddy");
  std::filesystem::create_directories(dir / "run");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "home/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "home/config").c_str(), 1);
  ::setenv("COORD_GW_ROOT_DOMAIN", "gw.example.test", 1);
  gateway::Paths paths{.CandidatePath = (dir / "routes.caddy.candidate").string(),
                       .LivePath = (dir / "routes.caddy").string(),
                       .StagingCaddyfile = (dir / "run/staging.Caddyfile").string(),
                       .StatusPath = (dir / "run/apply-status.json").string()};
  { std::ofstream(paths.LivePath) << gateway::EmptyRoutes; }
  {
    // Declared after dir and in an inner scope, so it is destroyed before the directory holding
    // its files.
    gateway::testing::CaddyProcess caddy((dir / "caddy").string(), paths.LivePath);
    if (!caddy.Start()) {
      state.SkipWithError("caddy did not start");
    } else {
      auto in = services(static_cast<int>(state.range(0)));
      auto runner = std::make_shared<timedRunner>(
          gateway::NewCaddyRunner(base::Context::Background(), caddy.mainConfig()));
      // The callback refers to the local list, which must outlive the applier, and copies it on
      // each call; copies made during Apply count in its time.
      auto a = gateway::NewApplier([&]() -> base::Result<std::vector<store::ResolvedGatewayService>> { return in; },
                                   "127.0.0.1:9444", "s3cret", "10.168.0.1", paths, runner);
      for (auto _ : state) {
        if (a->Apply().Result != "ok") state.SkipWithError("apply failed");
      }
      const double n = static_cast<double>(state.iterations());
      // Means per apply, not per command: validations totalling 0.6 s over 3 iterations report
      // 0.2, however many each apply ran.
      state.counters["validate_s"] = runner->validate.count() / n;
      state.counters["reload_s"] = runner->reload.count() / n;
    }
  }
}
// The iteration count is fixed at 3, so the library doesn't pick its own number of applies.
BENCHMARK(BM_RealApply)->Arg(2)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
