// An agent's device-terminal status report through IngestStatus on a real
// database file: 5 windows (two of them guest windows, one owner window
// attached through a registered relay) and 32 eligible users, the helper
// running. BM_IngestUnchangedStatus posts the same report again (the
// steady state: no row rewritten, nothing audited, nothing recorded anew);
// BM_IngestChangedStatus changes one window's idle time each time, so the
// row is rewritten.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/benchutil.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"

namespace {

const base::Time kNow = base::Time::Unix(1'800'000'000);

struct fixture : bench::Store {
  std::shared_ptr<coordsvc::Services> svc;
  protocol::DevTermStatus status;

  fixture() : bench::Store("coord-devterm-status-bench", 1) {
    auto ctx = base::Context::Background();
    if (!st->CreateDevice(ctx, bench::numberedDevice(0, accounts[0]))) std::abort();
    auto relay = st->coreForTest().withConn(ctx, [&](store::Exec& db) {
      return db.Exec(
          "INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, updated_at) "
          "VALUES ('r1', 'one', 'https://r1', 1, 'active', ?1, ?1)",
          store::rfc3339(kNow));
    });
    if (!relay) std::abort();
    svc = coordsvc::New(coordsvc::Deps{.Store = st, .Now = [] { return kNow; }, .Writable = [] { return true; }});
    status = protocol::DevTermStatus{.V = 1, .Supported = true, .Listener = "ok", .Helper = "running",
                                     .HelperProto = 3, .EffectiveOwnerUser = "user0", .LocalHardening = "ok"};
    for (int i = 0; i < 32; ++i) status.EligibleUsers.push_back("user" + std::to_string(i));
    for (int slot = 1; slot <= 3; ++slot) {
      status.Sessions.push_back({.Viewer = accounts[0], .Role = "owner", .Slot = slot, .SID = "w" + std::to_string(slot),
                                 .User = "user0", .CreatedAt = kNow, .Attached = slot == 1 ? 1 : 0,
                                 .Relays = slot == 1 ? std::vector<std::string>{"r1"} : std::vector<std::string>{},
                                 .IdleSec = 10});
    }
    for (int slot = 1; slot <= 2; ++slot) {
      status.Sessions.push_back({.Viewer = "guest-acct", .Role = "grantee", .Share = "share-1", .Slot = slot,
                                 .SID = "g" + std::to_string(slot), .User = "user1", .CreatedAt = kNow,
                                 .Relays = std::vector<std::string>{}, .IdleSec = 10});
    }
    if (!svc->DevTerm.IngestStatus(ctx, "dev-0", status)) std::abort();
  }
  ~fixture() { svc.reset(); }
};

void BM_IngestUnchangedStatus(benchmark::State& state) {
  fixture f;
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = f.svc->DevTerm.IngestStatus(ctx, "dev-0", f.status);
    if (!r) std::abort();
  }
}
BENCHMARK(BM_IngestUnchangedStatus);

void BM_IngestChangedStatus(benchmark::State& state) {
  fixture f;
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    ++f.status.Sessions[4].IdleSec;
    auto r = f.svc->DevTerm.IngestStatus(ctx, "dev-0", f.status);
    if (!r) std::abort();
  }
}
BENCHMARK(BM_IngestChangedStatus);

}  // namespace

BENCHMARK_MAIN();
