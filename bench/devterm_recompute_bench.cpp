// Re-planning every device-terminal plan over a real database file of
// 10,000 devices in 10 accounts: each device supported, seen now, its
// owner holding the terminal capability (the only viewer) and choosing one
// of two active relays; the switch on.
//
// BM_RecomputeAllFirst is the pass over an empty plan table (every plan
// written, its owner, the management hub and its relay woken);
// BM_RecomputeAllUnchanged the pass over plans already in step (no write,
// no wake). Both report "per_device" (seconds).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "bench/benchutil.h"
#include "internal/coordsvc/core/deps.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"

namespace {

// Times DevTerm.recomputeAll on a seeded store, once with the plan table emptied before each pass
// and once with the plans already in place. Both benchmarks use one static fixture, whose service
// runs on a frozen clock and reports its wakes to a counting bumper. Each benchmark sets that
// counter to zero before the work it checks, then compares the count with what the pass must give.
// A mismatch marks the run as failed instead of letting its time stand.
constexpr int kAccounts = 10;
constexpr int kDevices = 10'000;
const base::Time kNow = base::Time::Unix(1'800'000'000);

class countingBumper final : public coordsvc::TopologyBumper {
 public:
  void Bump(std::string_view) override { n.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<long> n{0};
};

struct fixture : bench::Store {
  // The fixture keeps its own reference so that the benchmarks can reset and read the count after
  // the service has received the same object.
  std::shared_ptr<countingBumper> bumps = std::make_shared<countingBumper>();
  std::shared_ptr<coordsvc::Services> svc;

  fixture() : bench::Store("coord-devterm-recompute-bench", kAccounts) {
    const std::string at = store::rfc3339(kNow);
    fill([&](store::Exec& db) -> base::Result<void> {
      TRY(db.Exec("INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, "
                  "updated_at) VALUES ('r-1', 'one', 'https://r1', 1, 'active', ?, ?), "
                  "('r-2', 'two', 'https://r2', 0, 'active', ?, ?)",
                  at, at, at, at));
      for (int i = 0; i < kDevices; ++i) {
        const std::string id = "dev-" + std::to_string(i);
        protocol::Device d = bench::numberedDevice(i, accounts[i % kAccounts]);
        d.LastSeenAt = kNow;
        d.Version = "v2.42.0";
        TRY(store::insertDevice(db, d));
        TRY(db.Exec("INSERT INTO devterm_status (device_id, reported_at, content_hash, body) "
                    "VALUES (?, ?, 'h', '{\"v\":1,\"supported\":true}')",
                    id, at));
        // The parity of i picks the relay and, through i % kAccounts, also fixes the parity of the
        // account index, so one account's devices all choose the same relay: devices 3, 13 and 23
        // belong to accounts[3] and take r-2.
        TRY(db.Exec("INSERT INTO devterm_relay_choice (device_id, viewer_account_id, relay_id, updated_at) "
                    "VALUES (?, ?, ?, ?)",
                    id, d.AccountID, i % 2 == 0 ? "r-1" : "r-2", at));
      }
      for (const auto& a : accounts) {
        TRY(db.Exec("INSERT INTO account_capabilities (account_id, capability) VALUES (?, 'terminal.use@self')", a));
      }
      TRY(db.Exec("INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'on', ?)", at));
      return {};
    });
    svc = coordsvc::New(coordsvc::Deps{
        .Store = st, .Now = [] { return kNow; }, .Writable = [] { return true; }, .Topology = bumps});
  }

  // A failed listing gives -1, which can't equal kDevices, so callers need no separate error
  // check.
  long plans() {
    auto rows = st->ListDevTermPeerPlans(base::Context::Background());
    return rows ? static_cast<long>(rows->size()) : -1;
  }
};

fixture& shared() {
  (void)base::Context::Background();  // outlives the fixture (statics end in reverse order)
  static fixture f;
  return f;
}

void perDevice(benchmark::State& state) {
  // The rate flag yields devices per second over all iterations and kInvert turns it round: two
  // passes in 4 seconds make 20,000 / 4 = 5,000 per second, shown as 0.0002.
  state.counters["per_device"] =
      benchmark::Counter(kDevices, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RecomputeAllFirst(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    auto cleared = f.st->coreForTest().withConn(ctx, [](store::Exec& db) -> base::Result<void> {
      TRY(db.Exec("DELETE FROM devterm_peer_plan"));
      return {};
    });
    if (!cleared) state.SkipWithError("clear plans");
    // Resetting here, on every iteration, means the check after the loop sees only the last pass:
    // 3 wakes for each of 10,000 devices, 30,000 in all.
    f.bumps->n = 0;
    state.ResumeTiming();
    auto r = f.svc->DevTerm.recomputeAll(ctx);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  if (f.plans() != kDevices || f.bumps->n != 3L * kDevices) state.SkipWithError("not every plan written and woken");
  perDevice(state);
}
BENCHMARK(BM_RecomputeAllFirst)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_RecomputeAllUnchanged(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  // Runs one untimed pass so that the plans exist even when this benchmark runs alone; its wakes
  // are then wiped from the count.
  if (auto r = f.svc->DevTerm.recomputeAll(ctx); !r || f.plans() != kDevices) {
    state.SkipWithError("first pass");
    return;
  }
  f.bumps->n = 0;
  for (auto _ : state) {
    auto r = f.svc->DevTerm.recomputeAll(ctx);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  if (f.bumps->n != 0) state.SkipWithError("an unchanged pass woke somebody");
  perDevice(state);
}
BENCHMARK(BM_RecomputeAllUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
