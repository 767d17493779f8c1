// The topology page over a real database file with one account of 100
// devices, every ordered pair reporting a link (9,900 rows: most direct and
// live, some relayed through one of two regions, some degraded), a pair
// policy on every tenth pair, seen by the console owner: the page and the
// body refresh through the whole route table, gzip and raw.
// "answer_bytes" is the answer's size (the page holds the CSRF token, so it
// goes out uncompressed; the body gzip); "matrix_bytes_per_cell" the raw
// matrix table's bytes per cell.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/benchutil.h"
#include "bench/consolebench.h"
#include "internal/base/context.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/session.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDevices = 100;

struct Fixture : bench::Console {
  Fixture() : bench::Console("webui-topology-bench") {
    auto ctx = base::Context::Background();
    const base::Time now = base::Time::Now();
    // Reports and sightings an hour ahead: fresh for the whole run.
    const std::string seen = store::rfc3339(now.Add(1h));
    addDevices(kDevices, [&](int i, protocol::Device& d) {
      d.Hostname = "edge-node-" + std::to_string(i);
      d.Version = "v1.72.0";
      d.LastSeenAt = now.Add(1h);
    });
    auto filled = st->coreForTest().withTx(ctx, [&](store::Exec& db) -> base::Result<void> {
      for (int i = 0; i < kDevices; ++i) {
        for (int j = 0; j < kDevices; ++j) {
          if (i == j) continue;
          const int k = i * kDevices + j;
          const bool relay = k % 7 == 0;
          const char* state = k % 11 == 0 ? "direct_degrade" : relay ? "relay_only" : "direct_preferred";
          TRY(db.Exec("INSERT INTO link_status (reporter_device_id, peer_device_id, mode, last_handshake, rx_bytes, "
                      "tx_bytes, endpoint, reported_at, direct_rtt_ms, rx_rate_bps, tx_rate_bps, relay_region_id, "
                      "relay_rtt_ms, loss_pct, direct_jitter_ms, link_state, settled, raddr_match_total, "
                      "raddr_mismatch_total) VALUES (?, ?, ?, ?, 123456789, 98765432, ?, ?, 12, 1500, 900, ?, 38, "
                      "0, 3, ?, 1, 400, 3)",
                      "dev-" + std::to_string(i), "dev-" + std::to_string(j), relay ? "relay" : "direct", seen,
                      relay ? std::string("derp:fra") : "198.51.100." + std::to_string(j + 1) + ":41641", seen,
                      relay ? (k % 2 ? "fra" : "ams") : "", state));
          if (j > i && k % 10 == 0) {
            const std::string x = "dev-" + std::to_string(i), y = "dev-" + std::to_string(j);
            auto [a, b] = store::orderedPair(x, y);
            TRY(db.Exec("INSERT INTO pair_link_policy (device_a, device_b, policy, updated_at, "
                        "updated_by_admin_email, relay_region) VALUES (?, ?, 'relay-only', ?, 'owner@example.test', "
                        "'fra')",
                        std::string(a), std::string(b), seen));
          }
        }
      }
      return {};
    });
    if (!filled) base::Fatal("bench fixture: " + filled.error().Text());
    open({.DerpRegions = {{.RegionID = "fra", .RegionName = "Frankfurt", .Hostname = "192.0.2.10", .Port = 443},
                          {.RegionID = "ams", .RegionName = "Amsterdam", .Hostname = "192.0.2.20", .Port = 443}},
          .Writable = true});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_TopologyPageGET(benchmark::State& state) {
  auto& f = fixture();
  bench::runConsoleGET(state, f.routes, f.cookies, "/ui/topology?account=" + f.owner);
}
BENCHMARK(BM_TopologyPageGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_TopologyBodyGET(benchmark::State& state) {
  auto& f = fixture();
  bench::runConsoleGET(state, f.routes, f.cookies, "/ui/topology/body?account=" + f.owner);
}
BENCHMARK(BM_TopologyBodyGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The body uncompressed, with the size of its matrix table per cell.
void BM_TopologyBodyRawGET(benchmark::State& state) {
  auto& f = fixture();
  auto w = bench::consoleGET(f.routes, f.cookies, "/ui/topology/body?account=" + f.owner, false);
  const std::string& body = w.Body();
  const auto from = body.find("<table class=\"topo-matrix\"");
  const auto to = body.find("</table>", from);
  if (from == std::string::npos || to == std::string::npos) {
    state.SkipWithError("no matrix in the body");
    return;
  }
  for (auto _ : state) {
    auto again = bench::consoleGET(f.routes, f.cookies, "/ui/topology/body?account=" + f.owner, false);
    benchmark::DoNotOptimize(again.Body());
  }
  state.counters["matrix_bytes_per_cell"] =
      static_cast<double>(to - from) / static_cast<double>(kDevices * kDevices);
  state.counters["body_raw_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_TopologyBodyRawGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
