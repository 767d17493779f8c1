// The console's read models over a real database file of 1,000 and 10,000
// devices in 10 accounts: the fleet scope, the devices page in fleet mode
// and the topology page of one account. Every device has a public endpoint,
// three endpoint-history rows (the newest one open, seen now) and a link to
// the coordinator's own device; 5 % of the devices (all in the first
// account) are shared to the second, whose topology is measured. For the
// operations, exit-node and routes pages every device runs a current agent
// and has a state readback and a later state request still open, and each
// account a running and a queued upgrade. Reported per call, per device
// ("per_device", seconds) and as store statements per device (every
// connection counted).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "bench/benchutil.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_devices.h"
#include "internal/coordsvc/query/query_exitnodes.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/query/query_operations.h"
#include "internal/coordsvc/query/query_routes.h"
#include "internal/coordsvc/query/query_topology.h"
#include "internal/coordsvc/services.h"
#include "internal/store/statement_counter.h"
#include "internal/store/store.h"

namespace {

constexpr int kAccounts = 10;
// A state readback as a current agent sends it, with the route facts.
constexpr const char* kReadback =
    R"({"version":"v2.0.0","up":true,"exitNode":"","exemptIPs":["10.0.0.0/8"],"acceptRoutes":true,)"
    R"("installedSubnetRoutes":[],"forwardNAT":false,"splitDNS":false})";

// The services end before the store and its directory (the base).
struct fixture : bench::Store {
  std::shared_ptr<coordsvc::Services> svc;
  int devices = 0;

  // The base is built first and supplies st and accounts. Device i belongs to account i % 10, so
  // 1,000 devices put 100 in each account.
  explicit fixture(int n) : bench::Store("coord-query-bench", kAccounts), devices(n) {
    auto ctx = base::Context::Background();
    // A fixed clock, also handed to the services below, so the ages of the rows stay the same
    // however long the benchmark runs.
    const base::Time now = base::Time::Unix(1'800'000'000);
    // One transaction for the whole fill saves a commit per row. A failing TRY leaves the lambda
    // with its error, which is reported after the call.
    auto filled = st->coreForTest().withTx(ctx, [&](store::Exec& db) -> base::Result<void> {
      for (int i = 0; i < n; ++i) {
        const std::string id = "dev-" + std::to_string(i);
        const std::string ip = "203.0." + std::to_string(i / 250 % 256) + "." + std::to_string(i % 250 + 1);
        protocol::Device d = bench::numberedDevice(i, accounts[i % kAccounts]);
        // Ages run from 0 to 299 s, so against the 120 s online threshold the fleet is a mix of
        // recent and stale devices.
        d.LastSeenAt = now.Add(-std::chrono::seconds(i % 300));
        d.Version = "v2.0.0";
        TRY(store::insertDevice(db, d));
        TRY(db.Exec("UPDATE devices SET public_endpoint = ? WHERE id = ?", ip + ":41641", id));
        for (int h = 0; h < 3; ++h) {
          const std::string seen = store::rfc3339Sec(now.Add(-std::chrono::hours(2 - h)));
          TRY(db.Exec("INSERT INTO device_endpoint_history (device_id, ip, first_seen, last_seen, open_since, geo) "
                      "VALUES (?, ?, ?, ?, ?, '')",
                      id, h == 2 ? ip : "198.51.100." + std::to_string(h + 1), seen, seen,
                      h == 2 ? std::optional<std::string>(seen) : std::nullopt));
        }
        // dev-0 is the peer of all these links and gets none to itself, so 1,000 devices make 999
        // rows.
        if (i > 0) {
          TRY(db.Exec("INSERT INTO link_status (reporter_device_id, peer_device_id, mode, reported_at, "
                      "rx_rate_bps, tx_rate_bps) VALUES (?, 'dev-0', 'direct', ?, 1000, 2000)",
                      id, store::rfc3339(now)));
        }
        // The operations page's facts: a state readback a minute old, a
        // later state request still open, and the account's upgrade queue
        // (its first device running, the next queued).
        const std::string rb = "rb-" + id, open = "open-" + id;
        // The order in time matters: the finished request is created 70 s ago and answered 60 s
        // ago, and the open one follows 10 s ago, so it is the later of the two.
        const std::string created = store::rfc3339Sec(now.Add(-std::chrono::seconds(70)));
        TRY(db.Exec("INSERT INTO diag_requests (id, account_id, device_id, action, params, status, created_by, "
                    "created_at, expires_at) VALUES (?, ?, ?, 'get_state', '', 'done', 'ui', ?, ?)",
                    rb, d.AccountID, id, created, store::rfc3339Sec(now.Add(std::chrono::minutes(9)))));
        TRY(db.Exec("INSERT INTO diag_results (request_id, device_id, output, error, bytes, completed_at) "
                    "VALUES (?, ?, ?, '', 30, ?)",
                    rb, id, kReadback, store::rfc3339Sec(now.Add(-std::chrono::seconds(60)))));
        TRY(db.Exec("INSERT INTO diag_requests (id, account_id, device_id, action, params, status, created_by, "
                    "created_at, expires_at) VALUES (?, ?, ?, 'get_state', '', 'pending', 'ui', ?, ?)",
                    open, d.AccountID, id, store::rfc3339Sec(now.Add(-std::chrono::seconds(10))),
                    store::rfc3339Sec(now.Add(std::chrono::minutes(9)))));
        // The open request is in both tables under the same id. Its lifecycle here is the one
        // BM_Operations expects on the first device.
        TRY(db.Exec("INSERT INTO command_status (request_id, account_id, device_id, action, lifecycle, "
                    "confirm_deadline, created_at, updated_at) VALUES (?, ?, ?, 'get_state', 'dispatched', ?, ?, ?)",
                    open, d.AccountID, id, store::rfc3339Sec(now.Add(std::chrono::seconds(80))),
                    store::rfc3339Sec(now.Add(-std::chrono::seconds(10))),
                    store::rfc3339Sec(now.Add(-std::chrono::seconds(10)))));
        // The first 20 devices cover each account twice: 0 to 9 are running, 10 to 19 queued. Ages
        // fall with i, so account 0 has dev-0 running from 300 s ago and dev-10 queued from 290 s
        // ago.
        if (i < 2 * kAccounts) {
          TRY(db.Exec("INSERT INTO command_status (request_id, account_id, device_id, action, lifecycle, target, "
                      "baseline, created_at, updated_at) VALUES (?, ?, ?, 'trigger_upgrade', ?, 'v2.1.0', "
                      "'v2.0.0', ?, ?)",
                      "up-" + id, d.AccountID, id, i < kAccounts ? "running" : "queued",
                      store::rfc3339Sec(now.Add(-std::chrono::seconds(300 - i))),
                      store::rfc3339Sec(now.Add(-std::chrono::seconds(300 - i)))));
        }
        // i % 20 == 10 implies i % 10 == 0, so the owner is always accounts[0] and the grantee
        // accounts[1]. 1,000 devices make 50 shares.
        if (i % 20 == 10) {
          TRY(db.Exec("INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, "
                      "status, created_at, updated_at, caps) VALUES (?, ?, ?, ?, 'accepted', ?, ?, '[]')",
                      "share-" + id, d.AccountID, accounts[(i + 1) % kAccounts], id, store::rfc3339(now),
                      store::rfc3339(now)));
        }
      }
      return {};
    });
    // Without a complete fill the figures would mean nothing, so the process stops here.
    if (!filled) {
      fprintf(stderr, "fill: %s\n", filled.error().Text().c_str());
      std::abort();
    }
    svc = coordsvc::New(coordsvc::Deps{.Store = st,
                                       .Now = [now] { return now; },
                                       .OnlineThreshold = [] { return std::chrono::seconds(120); },
                                       .ServerVIP = "10.168.0.1"});
  }
};

fixture& shared(int n) {
  // The background context's state is made first, so that it outlives the
  // fixtures (statics end in reverse order) and the stores close with it.
  (void)base::Context::Background();
  // One fixture per size, filled on first use and kept until exit. The benchmarks call this before
  // their timed loop, so the fill is not measured, and those of the same size share one database.
  static std::map<int, std::unique_ptr<fixture>> all;
  auto& f = all[n];
  if (!f) f = std::make_unique<fixture>(n);
  return *f;
}

const rbac::Subject kOwner{.AccountID = "", .IsOwner = true};

// The flags multiply the device count by the iterations, divide by the time and invert the result,
// giving seconds per device: 1,000 devices, 50 iterations and 2 s come to 0.00004.
void perDevice(benchmark::State& state, int devices) {
  state.counters["per_device"] =
      benchmark::Counter(devices, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Call it after the loop, when state.iterations() is final. 1,200 statements in 100 iterations
// over 1,000 devices give 0.012. If a page needs a fixed number of statements, the figure falls
// tenfold from 1,000 to 10,000 devices.
void statementsPerDevice(benchmark::State& state, const store::testing::StatementCounter& c, int devices) {
  state.counters["statements_per_device"] =
      static_cast<double>(c.Statements()) / static_cast<double>(state.iterations()) / devices;
}

void BM_Fleet(benchmark::State& state) {
  auto& f = shared(static_cast<int>(state.range(0)));
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto v = f.svc->Query.Fleet(ctx, kOwner, coordsvc::Scope{.Fleet = true});
    // The size check keeps an error or a partial answer from passing as a fast one. v is tested
    // first because the rest dereferences it.
    if (!v || v->Devices.size() != static_cast<std::size_t>(f.devices)) state.SkipWithError("fleet");
    benchmark::DoNotOptimize(v);
  }
  perDevice(state, f.devices);
}

void BM_Devices(benchmark::State& state) {
  auto& f = shared(static_cast<int>(state.range(0)));
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto v = f.svc->Query.Devices(ctx, kOwner, coordsvc::Scope{.Fleet = true});
    // Looks at the second entry because the fill writes no link row for dev-0.
    if (!v || v->Value.Devices.size() != static_cast<std::size_t>(f.devices) ||
        v->Value.Devices[1].CrossCheck != "ok" || !v->Value.Devices[1].HasServerLink) {
      state.SkipWithError("devices");
    }
    benchmark::DoNotOptimize(v);
  }
  perDevice(state, f.devices);
}

void BM_Topology(benchmark::State& state) {
  auto& f = shared(static_cast<int>(state.range(0)));
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto v = f.svc->Query.Topology(ctx, kOwner, coordsvc::Scope{.Fleet = true}, f.accounts[1]);
    // The account's own devices alone are not enough: at 1,000 devices it owns 100, and the shares
    // from accounts[0] must add to that.
    if (!v || v->Value.Devices.size() <= static_cast<std::size_t>(f.devices / kAccounts)) {
      state.SkipWithError("topology");
    }
    benchmark::DoNotOptimize(v);
  }
  // Divides by the account's own devices, 100 of 1,000, leaving out those shared to it.
  perDevice(state, f.devices / kAccounts);
}

void BM_Operations(benchmark::State& state) {
  auto& f = shared(static_cast<int>(state.range(0)));
  auto ctx = base::Context::Background();
  // Created after shared(), so the statements of the fill are not counted.
  store::testing::StatementCounter count(*f.st);
  for (auto _ : state) {
    auto v = f.svc->Query.Operations(ctx, kOwner, coordsvc::Scope{.Fleet = true});
    // UpgradeQueued must be 10, one for each account: the running upgrades do not count towards
    // it.
    if (!v || v->Value.Devices.size() != static_cast<std::size_t>(f.devices) || !v->Value.Devices[0].HasReadback ||
        v->Value.Devices[0].Command.Lifecycle != "dispatched" || v->Value.UpgradeQueued != kAccounts) {
      state.SkipWithError("operations");
    }
    benchmark::DoNotOptimize(v);
  }
  perDevice(state, f.devices);
  statementsPerDevice(state, count, f.devices);
}

void BM_ExitNodes(benchmark::State& state) {
  auto& f = shared(static_cast<int>(state.range(0)));
  auto ctx = base::Context::Background();
  store::testing::StatementCounter count(*f.st);
  for (auto _ : state) {
    auto v = f.svc->Query.ExitNodes(ctx, kOwner, coordsvc::Scope{.Fleet = true}, f.accounts[1]);
    // The list must cover the whole fleet although one account is named. The first device must
    // count all the others as consumers, 999 of 1,000.
    if (!v || v->Value.Devices.size() != static_cast<std::size_t>(f.devices) || !v->Value.Devices[0].HasSupply ||
        !v->Value.Devices[0].HasExempt || v->Value.Devices[0].ConsumerCount != f.devices - 1) {
      state.SkipWithError("exit nodes");
    }
    benchmark::DoNotOptimize(v);
  }
  perDevice(state, f.devices);
  statementsPerDevice(state, count, f.devices);
}

void BM_Routes(benchmark::State& state) {
  auto& f = shared(static_cast<int>(state.range(0)));
  auto ctx = base::Context::Background();
  store::testing::StatementCounter count(*f.st);
  for (auto _ : state) {
    auto v = f.svc->Query.Routes(ctx, kOwner, coordsvc::Scope{.Fleet = true});
    // The fill stores a readback for each device, so one row per device is required and the first
    // must have a known state.
    if (!v || v->Value.Accept.size() != static_cast<std::size_t>(f.devices) || v->Value.Accept[0].State != "known") {
      state.SkipWithError("routes");
    }
    benchmark::DoNotOptimize(v);
  }
  perDevice(state, f.devices);
  statementsPerDevice(state, count, f.devices);
}

// The argument selects the fixture in shared(). Comparing per_device at the two sizes shows how
// the cost grows: a level figure means linear growth, a rising one means worse.
BENCHMARK(BM_Fleet)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Devices)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Topology)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Operations)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExitNodes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Routes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
