// A terminal relay's peer list over a real database file of 10,000
// devices in 10 accounts, each with a stored plan (its owner the only
// viewer) on one of ten active relays: the relay asked for carries 1,000
// of the 10,000 rows. Half the devices have an endpoint and a home region;
// the switch is on and one ticket signing key is active.
//
// BM_RelayPeers is the whole answer (switch, plan rows, device reads, keys,
// the last-seen write); its parts: BM_PlanQuery the relay's plan rows,
// BM_DeviceReads the one read of the 1,000 devices the answer makes,
// BM_TouchSeen the last-seen write. BM_DeviceReadsOneByOne reads the same
// devices one statement each, for comparison.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "internal/coordsvc/core/deps.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_keys.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"

namespace {

constexpr int kAccounts = 10;
constexpr int kDevices = 10'000;
constexpr int kRelays = 10;
constexpr int kCarried = kDevices / kRelays;
const base::Time kNow = base::Time::Unix(1'800'000'000);
const std::string kRelay = "r-0";

struct fixture : bench::Store {
  std::shared_ptr<coordsvc::Services> svc;
  std::vector<std::string> carried;  // the device ids planned on kRelay

  fixture() : bench::Store("coord-devterm-relay-peers-bench", kAccounts) {
    auto ctx = base::Context::Background();
    const std::string at = store::rfc3339(kNow);
    fill([&](store::Exec& db) -> base::Result<void> {
      for (int r = 0; r < kRelays; ++r) {
        const std::string id = "r-" + std::to_string(r);
        TRY(db.Exec("INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, "
                    "updated_at) VALUES (?, ?, ?, ?, 'active', ?, ?)",
                    id, id, "https://" + id + ".example.com", r == 0 ? 1 : 0, at, at));
      }
      for (int i = 0; i < kDevices; ++i) {
        protocol::Device d = bench::numberedDevice(i, accounts[i % kAccounts]);
        d.LastSeenAt = kNow;
        d.Version = "v2.42.0";
        TRY(store::insertDevice(db, d));
        const std::string relay = "r-" + std::to_string(i % kRelays);
        if (relay == kRelay) carried.push_back(d.ID);
        TRY(db.Exec("INSERT INTO devterm_peer_plan (device_id, enabled, oacct, viewers, relay_ids, computed_at, "
                    "plan_hash) VALUES (?, 1, ?, ?, ?, ?, ?)",
                    d.ID, d.AccountID, R"([{"vacct":")" + d.AccountID + R"(","role":"owner","share":""}])",
                    R"([")" + relay + R"("])", at, "h-" + d.ID));
      }
      TRY(db.Exec("UPDATE devices SET last_endpoint = '198.51.100.7:41641', home_region_id = 'hk' "
                  "WHERE CAST(substr(id, 5) AS INTEGER) % 2 = 0"));
      TRY(db.Exec("INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'on', ?)", at));
      return {};
    });
    svc = coordsvc::New(coordsvc::Deps{.Store = st,
                                       .Now = [] { return kNow; },
                                       .Writable = [] { return true; },
                                       .DevTermSecrets = {std::string(32, 's')},
                                       .DevTermConsoleOrigin = "https://console.example.com"});
    if (auto k = coordsvc::RunOnceEnsureTicketKey(*svc, ctx); !k) {
      fprintf(stderr, "ticket key: %s\n", k.error().Text().c_str());
      std::abort();
    }
  }
};

fixture& shared() {
  (void)base::Context::Background();  // outlives the fixture (statics end in reverse order)
  static fixture f;
  return f;
}

void BM_RelayPeers(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  std::size_t n = 0;
  for (auto _ : state) {
    auto list = f.svc->DevTerm.RelayPeers(ctx, kRelay);
    if (!list) {
      state.SkipWithError(list.error().Text().c_str());
      break;
    }
    n = list->Peers ? list->Peers->size() : 0;
    benchmark::DoNotOptimize(list);
  }
  if (n != static_cast<std::size_t>(kCarried)) state.SkipWithError("not every carried device listed");
}
BENCHMARK(BM_RelayPeers)->Unit(benchmark::kMillisecond);

void BM_PlanQuery(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  std::size_t n = 0;
  for (auto _ : state) {
    auto rows = f.st->ListDevTermPeerPlansForRelay(ctx, kRelay);
    if (!rows) {
      state.SkipWithError(rows.error().Text().c_str());
      break;
    }
    n = rows->size();
    benchmark::DoNotOptimize(rows);
  }
  if (n != static_cast<std::size_t>(kCarried)) state.SkipWithError("not every carried row listed");
}
BENCHMARK(BM_PlanQuery)->Unit(benchmark::kMillisecond);

void BM_DeviceReads(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  std::size_t n = 0;
  for (auto _ : state) {
    auto devices = f.st->ListDevicesByIDs(ctx, f.carried);
    if (!devices) {
      state.SkipWithError(devices.error().Text().c_str());
      break;
    }
    n = devices->size();
    benchmark::DoNotOptimize(devices);
  }
  if (n != static_cast<std::size_t>(kCarried)) state.SkipWithError("not every carried device read");
}
BENCHMARK(BM_DeviceReads)->Unit(benchmark::kMillisecond);

void BM_DeviceReadsOneByOne(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    for (const auto& id : f.carried) {
      auto d = f.st->GetDevice(ctx, id);
      if (!d) {
        state.SkipWithError(d.error().Text().c_str());
        return;
      }
      benchmark::DoNotOptimize(d);
    }
  }
}
BENCHMARK(BM_DeviceReadsOneByOne)->Unit(benchmark::kMillisecond);

void BM_TouchSeen(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    if (auto t = f.st->TouchDevTermRelaySeen(ctx, kRelay, kNow); !t) {
      state.SkipWithError(t.error().Text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_TouchSeen)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
