// The per-poll path of a managed relay host: every plan poll records the
// host's report, and in the steady state the report is unchanged and its
// last write is within the five-minute throttle, so nothing is written.
//
// A real database file of 10,000 devices, 1,000 of them relay hosts with a
// full row (all 25 columns) and a terminal-gateway adoption row.
// BM_UnchangedRelayHostReport sends one host's unchanged report;
// BM_UnchangedRelayHostReportWithTtyd also carries the unchanged
// terminal-gateway part. "rows_written" counts the rows the connection
// changed per report (SQLite's total_changes), which must stay 0.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "bench/benchutil.h"
#include "internal/store/store.h"

namespace {

constexpr int kDevices = 10'000;
constexpr int kHosts = 1'000;
constexpr auto kThrottle = std::chrono::minutes(5);
const base::Time kNow = base::Time::Unix(1'800'000'000);
const std::string kFacts =
    R"({"os":"debian","arch":"amd64","agent":"1.42.0","relay":{"installed":true,"version":"0.9.3","unit":"active"},)"
    R"("caddy":{"installed":true,"version":"2.6.2"},"ports":[443,8443],"disk_free_mb":18233})";

struct fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::sqliteStore> st;

  fixture() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("coord-relay-host-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    st = *store::Open((dir / "coord.db").string(), false);
    auto ctx = base::Context::Background();
    auto acct = *st->CreateAccount(ctx, "owner@example.com", "x", false);
    const std::string at = store::rfc3339(kNow);
    auto filled = st->coreForTest().withTx(ctx, [&](store::Exec& db) -> base::Result<void> {
      for (int i = 0; i < kDevices; ++i) {
        TRY(db.Exec("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
                    "VALUES (?, ?, ?, 'linux', ?, ?, ?)",
                    "dev-" + std::to_string(i), acct, "host-" + std::to_string(i), "pk-" + std::to_string(i),
                    "10.168." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), at));
      }
      return {};
    });
    if (!filled) std::abort();
    for (int i = 0; i < kHosts; ++i) {
      if (!st->UpsertDevTermRelayHostReport(ctx, device(i), report(), kThrottle, kNow)) std::abort();
    }
    // Every column holds a value, as on an adopted host after an apply.
    const std::string fixed = store::termgwFixed(kNow);
    auto full = st->coreForTest().withConn(ctx, [&](store::Exec& db) {
      return db.Exec(
          "UPDATE devterm_relay_hosts SET relay_id = 'relay-' || device_id, desired = 'on', generation = 3, "
          "make_default = 1, confirmed_at = ?1, confirmed_by = 'owner@example.com', front_door_confirmed_at = ?1, "
          "token_gen = 3, token_count = 1, token_issued_at = ?1, adopt_state = 'adopted', adopt_gen = 2, "
          "apply_gen = 1, applied_gen = 1, apply_clicked_at = ?1, front_door_mode = 'external', "
          "apply_target_json = '{\"ref\":\"v0.9.3\"}'",
          fixed);
    });
    if (!full) std::abort();
  }
  ~fixture() {
    (void)st->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static std::string device(int i) { return "dev-" + std::to_string(i * (kDevices / kHosts)); }
  static store::DevTermRelayHostReportRow report(bool ttyd = true) {
    store::DevTermRelayHostReportRow r{.Phase = "running", .Reason = "", .FactsJSON = kFacts, .Remote = "198.51.100.7"};
    if (ttyd) r.Ttyd = store::TermgwHostAdoptReportRow{.AppliedGen = 1, .Phase = "running", .FactsJSON = kFacts};
    return r;
  }
};

fixture& shared() {
  static fixture f;
  return f;
}

void run(benchmark::State& state, bool ttyd) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  const auto rep = fixture::report(ttyd);
  const auto now = kNow.Add(std::chrono::minutes(1));
  const std::int64_t before = bench::totalChanges(*f.st);
  std::int64_t n = 0, written = 0;
  for (auto _ : state) {
    auto w = f.st->UpsertDevTermRelayHostReport(ctx, fixture::device(static_cast<int>(n % kHosts)), rep, kThrottle, now);
    if (!w) {
      state.SkipWithError(w.error().Text().c_str());
      break;
    }
    written += *w;
    ++n;
  }
  state.counters["rows_written"] =
      benchmark::Counter(static_cast<double>(bench::totalChanges(*f.st) - before), benchmark::Counter::kAvgIterations);
  state.counters["answered_written"] = static_cast<double>(written);
}

void BM_UnchangedRelayHostReport(benchmark::State& state) { run(state, false); }
void BM_UnchangedRelayHostReportWithTtyd(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_UnchangedRelayHostReport)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnchangedRelayHostReportWithTtyd)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
