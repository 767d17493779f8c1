// The device-terminal tick's share-grant reconciliation over a real
// database file: 500 devices in 10 accounts, each device shared (accepted,
// with "share.devterm") with two other accounts holding a one-day grant
// of "bob" (1,000 grants); every account holds the terminal capability,
// each device reported a ready status, the switch is on, one active
// default relay.
//
// BM_ReconcileSteady is one tick over plans already in step (sweep, expiry
// listing, listing of grants and plans, re-planning of the 500 devices
// with nothing to write). BM_ReconcileAllPlansWritten is one tick after the
// plan table was emptied (every plan written and its wake-ups counted).
// BM_SweepAndExpiryOnly and BM_ReplanOnly split the steady tick into its
// store work and its re-planning, for the re-planning's share.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "bench/benchutil.h"
#include "internal/coordsvc/core/deps.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_share.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"

namespace {

constexpr int kAccounts = 10;
constexpr int kDevices = 500;
const base::Time kNow = base::Time::Unix(1'800'000'000);

class countingBumper final : public coordsvc::TopologyBumper {
 public:
  void Bump(std::string_view) override { n.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<long> n{0};
};

struct fixture : bench::Store {
  std::shared_ptr<countingBumper> bumps = std::make_shared<countingBumper>();
  std::shared_ptr<coordsvc::Services> svc;

  fixture() : bench::Store("coord-devterm-share-reconcile-bench", kAccounts) {
    const std::string at = store::rfc3339(kNow);
    const std::string body =
        R"({"v":1,"supported":true,"helperProto":3,"localHardening":"ok","effectiveOwnerUser":"ubuntu",)"
        R"("eligibleUsers":["ubuntu","bob"]})";
    fill([&](store::Exec& db) -> base::Result<void> {
      TRY(db.Exec("INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, "
                  "updated_at) VALUES ('r-1', 'one', 'https://r1', 1, 'active', ?, ?)",
                  at, at));
      for (int i = 0; i < kDevices; ++i) {
        const std::string id = "dev-" + std::to_string(i);
        protocol::Device d = bench::numberedDevice(i, accounts[i % kAccounts]);
        d.LastSeenAt = kNow;
        d.Version = "v2.42.0";
        d.OS = "linux";
        TRY(store::insertDevice(db, d));
        TRY(db.Exec("INSERT INTO devterm_status (device_id, reported_at, content_hash, body) VALUES (?, ?, 'h', ?)",
                    id, at, body));
        for (int k = 1; k <= 2; ++k) {
          const std::string share = "share-" + std::to_string(i) + "-" + std::to_string(k);
          const std::string& grantee = accounts[(i + k) % kAccounts];
          TRY(db.Exec("INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, "
                      "status, created_at, updated_at, caps) VALUES (?, ?, ?, ?, 'accepted', ?, ?, "
                      "'[\"share.devterm\"]')",
                      share, d.AccountID, grantee, id, at, at));
          TRY(db.Exec("INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
                      "duration_sec, until_unix, since_unix, dedicated, rev, updated_at) "
                      "VALUES (?, ?, ?, 'bob', 0, 86400, ?, ?, 0, 1, ?)",
                      share, id, grantee, kNow.Unix() + 86400, kNow.Unix() - 60, at));
        }
      }
      for (const auto& a : accounts) {
        TRY(db.Exec("INSERT INTO account_capabilities (account_id, capability) VALUES (?, 'terminal.use@self')", a));
      }
      TRY(db.Exec("INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'on', ?)", at));
      return {};
    });
    svc = coordsvc::New(coordsvc::Deps{.Store = st,
                                       .Now = [] { return kNow; },
                                       .Writable = [] { return true; },
                                       .Topology = bumps,
                                       .OnlineThreshold = [] { return base::Duration(std::chrono::minutes(5)); }});
  }

  // Plans naming both guests of their device.
  long guestPlans() {
    auto rows = st->ListDevTermPeerPlans(base::Context::Background());
    if (!rows) return -1;
    long n = 0;
    for (const auto& r : *rows) {
      auto v = coordsvc::DecodeDevTermPlanViewers(r.Viewers);
      if (v && v->size() == 3) ++n;
    }
    return n;
  }
  void clearPlans() {
    auto cleared = st->coreForTest().withConn(base::Context::Background(), [](store::Exec& db) -> base::Result<void> {
      TRY(db.Exec("DELETE FROM devterm_peer_plan"));
      return {};
    });
    if (!cleared) std::abort();
  }
};

fixture& shared() {
  (void)base::Context::Background();  // outlives the fixture (statics end in reverse order)
  static fixture f;
  return f;
}

void inStep(benchmark::State& state, fixture& f) {
  auto r = f.svc->DevTerm.reconcileShareGrants(base::Context::Background());
  if (!r) state.SkipWithError(r.error().Text().c_str());
  if (f.guestPlans() != kDevices) state.SkipWithError("not every device planned with its two guests");
}

void BM_ReconcileSteady(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  inStep(state, f);
  f.bumps->n = 0;
  for (auto _ : state) {
    auto r = f.svc->DevTerm.reconcileShareGrants(ctx);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  if (f.bumps->n != 0) state.SkipWithError("a tick over plans in step woke somebody");
}
BENCHMARK(BM_ReconcileSteady)->Unit(benchmark::kMillisecond);

void BM_ReconcileAllPlansWritten(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    f.clearPlans();
    state.ResumeTiming();
    auto r = f.svc->DevTerm.reconcileShareGrants(ctx);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  if (f.guestPlans() != kDevices) state.SkipWithError("not every device planned with its two guests");
}
BENCHMARK(BM_ReconcileAllPlansWritten)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SweepAndExpiryOnly(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  inStep(state, f);
  for (auto _ : state) {
    // The tick's store work without the re-planning: the sweep, the expiry
    // listing and the device list.
    auto& st = f.svc->store();
    (void)st.DeleteOrphanDevTermShareGrants(ctx);
    (void)st.HoldDevTermShareGrantsOnDetachedDevices(ctx, "system", kNow);
    (void)st.ListDevTermShareGrantsExpireUnaudited(ctx, kNow);
    auto devices = f.svc->DevTerm.devicesWithGuests(ctx);
    benchmark::DoNotOptimize(devices);
  }
}
BENCHMARK(BM_SweepAndExpiryOnly)->Unit(benchmark::kMillisecond);

void BM_ReplanOnly(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  inStep(state, f);
  auto devices = f.svc->DevTerm.devicesWithGuests(ctx);
  if (devices.DeviceIDs.size() != static_cast<std::size_t>(kDevices)) state.SkipWithError("device list");
  for (auto _ : state) {
    auto r = f.svc->DevTerm.recomputePlanFor(ctx, "", devices.DeviceIDs);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_ReplanOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
