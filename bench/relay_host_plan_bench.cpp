// The host reconciler's exchange in its steady state: a managed host whose
// relay is enrolled and running posts the same report every two minutes,
// and the coordinator answers with its plan (eligibility, the throttled
// report upsert that writes nothing, the row and relay reads, the build
// choice, the operator entries and the token gate).
//
// A real database file of 10,000 devices of the console owner, 50 of them
// managed relay hosts confirmed through the service layer, each with its
// own terminal gateway host entry and an active relay.
// BM_UnchangedRelayHostPlan sends one host's unchanged report; the
// "rows_written" counter (SQLite's total_changes per call) must stay 0.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "bench/benchutil.h"
#include "internal/coordsvc/devterm.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"

namespace {

constexpr int kDevices = 10'000;
constexpr int kHosts = 50;
const base::Time kNow = base::Time::Unix(1'800'000'000);
constexpr const char* kConsole = "https://console.example.com";

class oneBuild final : public coordsvc::RelayArtifactSource {
 public:
  std::string LatestTermRelayVersion() override { return "v0.8.1"; }
  std::shared_ptr<const coordsvc::RelayArtifact> TermRelayArtifact(std::string_view version,
                                                                   std::string_view arch) override {
    if (version != "v0.8.1" || arch != "amd64") return nullptr;
    return build_;
  }

 private:
  std::shared_ptr<const coordsvc::RelayArtifact> build_ = std::make_shared<coordsvc::RelayArtifact>(
      coordsvc::RelayArtifact{"v0.8.1", "termgw-linux-amd64", std::string(64, 'e'), 9'000'000});
};

void must(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "relay_host_plan_bench: %s failed\n", what);
    std::abort();
  }
}

struct fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<coordsvc::Services> svc;
  base::Time now = kNow;

  static std::string device(int host) { return "dev-" + std::to_string(host * (kDevices / kHosts)); }
  static std::string gateway(int host) { return "https://gw-" + std::to_string(host) + ".example.com"; }
  static protocol::TermRelayHostReport report(int host) {
    protocol::TermRelayHostReport r{.V = 1, .Generation = 1, .Phase = "running"};
    r.Facts.Arch = "amd64";
    r.Facts.CaddyVersion = "v2.11.4";
    r.Facts.CaddyGroup = "caddy";
    r.Facts.EntryCandidates = {kConsole, gateway(host)};
    r.Facts.FrontDoor = {.Origin = gateway(host), .Routes = 2, .Imports = 1};
    r.Facts.SnippetState = "current";
    r.Facts.CAReadable = true;
    r.Facts.TermgwVersion = "v0.8.1";
    r.Facts.TermgwSHA256 = std::string(64, 'e');
    r.Facts.UnitActive = true;
    r.Facts.SelfCheck = {{"entry", true}, {"relay", true}, {"ca", true}};
    return r;
  }

  fixture() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("coord-relay-host-plan-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    st = *store::Open((dir / "coord.db").string(), false);
    svc = coordsvc::New(coordsvc::Deps{.Store = st,
                                       .Now = [this] { return now; },
                                       .IsOwnerEmail = [](std::string_view e) { return e == "owner@example.com"; },
                                       .DevTermConsoleOrigin = kConsole,
                                       .RelayArtifacts = std::make_shared<oneBuild>()});
    auto ctx = base::Context::Background();
    auto acct = st->CreateAccount(ctx, "owner@example.com", "x", false);
    must(acct.has_value(), "account");
    const std::string at = store::rfc3339(kNow);
    auto filled = st->coreForTest().withTx(ctx, [&](store::Exec& db) -> base::Result<void> {
      for (int i = 0; i < kDevices; ++i) {
        TRY(db.Exec("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
                    "VALUES (?, ?, ?, 'linux', ?, ?, ?)",
                    "dev-" + std::to_string(i), *acct, "host-" + std::to_string(i), "pk-" + std::to_string(i),
                    "10.168." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), at));
      }
      return {};
    });
    must(filled.has_value(), "devices");
    const rbac::Subject owner{.AccountID = *acct, .IsOwner = true};
    for (int h = 0; h < kHosts; ++h) {
      must(st->UpsertTermgwHost(ctx, {.HostID = "gw-" + std::to_string(h), .URL = "https://10.169.0.1",
                                      .PublicEntry = gateway(h)}, kNow)
               .has_value(),
           "termgw host");
    }
    for (int h = 0; h < kHosts; ++h) {
      auto first = report(h);
      first.Generation = 0;
      first.Phase = "idle";
      must(svc->DevTerm.RelayHostPlan(ctx, device(h), "198.51.100.7", first).has_value(), "first report");
      must(svc->DevTerm
               .ConfirmRelayHost(ctx, owner, device(h),
                                 {.Desired = "off", .FrontDoorOK = true, .EntryOrigin = gateway(h)},
                                 {.HomeRegionID = "hk"})
               .has_value(),
           "confirm");
    }
    auto active = st->coreForTest().withConn(ctx, [&](store::Exec& db) {
      return db.Exec("UPDATE devterm_relays SET state = 'active', virtual_ip = '10.170.0.' || rowid, "
                     "cert_serial = 'ab', last_seen_at = ?",
                     store::termgwFixed(kNow));
    });
    must(active.has_value(), "activate relays");
    // The report as it stays from now on.
    for (int h = 0; h < kHosts; ++h) {
      must(svc->DevTerm.RelayHostPlan(ctx, device(h), "198.51.100.7", report(h)).has_value(), "running report");
    }
    now = kNow.Add(std::chrono::minutes(2));
  }
  ~fixture() {
    (void)st->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

fixture& shared() {
  static fixture f;
  return f;
}

void BM_UnchangedRelayHostPlan(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  std::vector<protocol::TermRelayHostReport> reports;
  for (int h = 0; h < kHosts; ++h) reports.push_back(fixture::report(h));
  const std::int64_t before = bench::totalChanges(*f.st);
  std::int64_t n = 0;
  for (auto _ : state) {
    const int h = static_cast<int>(n % kHosts);
    auto plan = f.svc->DevTerm.RelayHostPlan(ctx, fixture::device(h), "198.51.100.7", reports[h]);
    if (!plan || plan->Desired != "on" || !plan->Reason.empty() || !plan->JoinToken.empty()) {
      state.SkipWithError(plan ? ("unexpected plan " + plan->String()).c_str() : plan.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(plan);
    ++n;
  }
  state.counters["rows_written"] =
      benchmark::Counter(static_cast<double>(bench::totalChanges(*f.st) - before), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_UnchangedRelayHostPlan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
