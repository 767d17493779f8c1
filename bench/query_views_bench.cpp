// The console's read models over a real database file of 1,000 and 10,000
// devices in 10 accounts: the fleet scope, the devices page in fleet mode
// and the topology page of one account. Every device has a public endpoint,
// three endpoint-history rows (the newest one open, seen now) and a link to
// the coordinator's own device; 5 % of the devices (all in the first
// account) are shared to the second, whose topology is measured. Reported
// per call, and per device ("per_device", seconds).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "internal/coordsvc/query.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"

namespace {

constexpr int kAccounts = 10;

struct fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<coordsvc::Services> svc;
  std::vector<std::string> accounts;
  int devices = 0;

  explicit fixture(int n) : devices(n) {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("coord-query-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    st = *store::Open((dir / "coord.db").string(), false);
    auto ctx = base::Context::Background();
    for (int a = 0; a < kAccounts; ++a) {
      accounts.push_back(*st->CreateAccount(ctx, "user" + std::to_string(a) + "@example.com", "x", false));
    }
    const base::Time now = base::Time::Unix(1'800'000'000);
    auto filled = st->coreForTest().withTx(ctx, [&](store::Exec& db) -> base::Result<void> {
      for (int i = 0; i < n; ++i) {
        const std::string id = "dev-" + std::to_string(i);
        const std::string ip = "203.0." + std::to_string(i / 250 % 256) + "." + std::to_string(i % 250 + 1);
        protocol::Device d;
        d.ID = id;
        d.AccountID = accounts[i % kAccounts];
        d.Hostname = "host-" + std::to_string(i);
        d.OS = "linux";
        d.PublicKey = "pk-" + std::to_string(i) + "-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
        d.VirtualIP = "10.168." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        d.CreatedAt = base::Time::Unix(1'700'000'000 + i);
        d.LastSeenAt = now.Add(-std::chrono::seconds(i % 300));
        TRY(store::insertDevice(db, d));
        TRY(db.Exec("UPDATE devices SET public_endpoint = ? WHERE id = ?", ip + ":41641", id));
        for (int h = 0; h < 3; ++h) {
          const std::string seen = store::rfc3339Sec(now.Add(-std::chrono::hours(2 - h)));
          TRY(db.Exec("INSERT INTO device_endpoint_history (device_id, ip, first_seen, last_seen, open_since, geo) "
                      "VALUES (?, ?, ?, ?, ?, '')",
                      id, h == 2 ? ip : "198.51.100." + std::to_string(h + 1), seen, seen,
                      h == 2 ? std::optional<std::string>(seen) : std::nullopt));
        }
        if (i > 0) {
          TRY(db.Exec("INSERT INTO link_status (reporter_device_id, peer_device_id, mode, reported_at, "
                      "rx_rate_bps, tx_rate_bps) VALUES (?, 'dev-0', 'direct', ?, 1000, 2000)",
                      id, store::rfc3339(now)));
        }
        if (i % 20 == 10) {
          TRY(db.Exec("INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, "
                      "status, created_at, updated_at, caps) VALUES (?, ?, ?, ?, 'accepted', ?, ?, '[]')",
                      "share-" + id, d.AccountID, accounts[(i + 1) % kAccounts], id, store::rfc3339(now),
                      store::rfc3339(now)));
        }
      }
      return {};
    });
    if (!filled) {
      fprintf(stderr, "fill: %s\n", filled.error().Text().c_str());
      std::abort();
    }
    svc = coordsvc::New(coordsvc::Deps{.Store = st,
                                       .Now = [now] { return now; },
                                       .OnlineThreshold = [] { return std::chrono::seconds(120); },
                                       .ServerVIP = "10.168.0.1"});
  }
  ~fixture() {
    svc.reset();
    st.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

fixture& shared(int n) {
  // The background context's state is made first, so that it outlives the
  // fixtures (statics end in reverse order) and the stores close with it.
  (void)base::Context::Background();
  static std::map<int, std::unique_ptr<fixture>> all;
  auto& f = all[n];
  if (!f) f = std::make_unique<fixture>(n);
  return *f;
}

const rbac::Subject kOwner{.AccountID = "", .IsOwner = true};

void perDevice(benchmark::State& state, int devices) {
  state.counters["per_device"] =
      benchmark::Counter(devices, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Fleet(benchmark::State& state) {
  auto& f = shared(static_cast<int>(state.range(0)));
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto v = f.svc->Query.Fleet(ctx, kOwner, coordsvc::Scope{.Fleet = true});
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
    if (!v || v->Value.Devices.size() <= static_cast<std::size_t>(f.devices / kAccounts)) {
      state.SkipWithError("topology");
    }
    benchmark::DoNotOptimize(v);
  }
  perDevice(state, f.devices / kAccounts);
}

BENCHMARK(BM_Fleet)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Devices)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Topology)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
