// The access list of one terminal gateway host with 10,000 bindings over a
// real database file: 5,000 devices of 10 owner accounts, each bound to the
// host by its owner and by one of 100 grantees (device i by grantee i % 100).
// Every grantee holds a whole-account share of every owner; the shares of
// one grantee in ten lack "share.terminal", so their 500 bindings are left
// out (9,500 rows).
//
// BM_BuildACLFor builds the snapshot (the two binding reads, one share read
// per grantee, the filter and the sort); BM_EncodeACL writes it as the JSON
// body of the push; BM_ContentKey digests it. The aim for the build and the
// encoding together is at most 100 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench/benchutil.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/fleet/terminal_acl.h"
#include "internal/store/store.h"

namespace {

constexpr int kOwners = 10;
constexpr int kGrantees = 100;
constexpr int kDevices = 5'000;
const base::Time kNow = base::Time::Unix(1'800'000'000);

struct fixture : bench::Store {
  std::shared_ptr<coordsvc::Services> svc;

  fixture() : bench::Store("coord-terminal-acl-bench", kOwners + kGrantees) {
    auto ctx = base::Context::Background();
    const std::string at = store::rfc3339(kNow);
    auto filled = st->coreForTest().withTx(ctx, [&](store::Exec& db) -> base::Result<void> {
      for (int i = 0; i < kDevices; ++i) {
        protocol::Device d = bench::numberedDevice(i, accounts[i % kOwners]);
        d.ID = "dev_" + std::to_string(100'000 + i);  // ids that sort as the numbers do
        d.CreatedAt = kNow;
        TRY(store::insertDevice(db, d));
        const std::string& grantee = accounts[kOwners + i % kGrantees];
        TRY(db.Exec("INSERT INTO device_terminal_host (device_id, viewer_account_id, host) VALUES (?, ?, 'h1'), "
                    "(?, ?, 'h1')",
                    d.ID, d.AccountID, d.ID, grantee));
      }
      for (int g = 0; g < kGrantees; ++g) {
        for (int o = 0; o < kOwners; ++o) {
          TRY(db.Exec("INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, "
                      "status, created_at, updated_at, caps) VALUES (?, ?, ?, NULL, 'accepted', ?, ?, ?)",
                      "share-" + std::to_string(g) + "-" + std::to_string(o), accounts[o], accounts[kOwners + g], at,
                      at, g % 10 == 0 ? R"(["share.ssh"])" : R"(["share.ssh","share.terminal"])"));
        }
      }
      return {};
    });
    if (!filled) {
      fprintf(stderr, "fill: %s\n", filled.error().Text().c_str());
      std::abort();
    }
    svc = coordsvc::New(coordsvc::Deps{.Store = st, .Now = [] { return kNow; }});
  }
};

fixture& shared() {
  (void)base::Context::Background();  // outlives the fixture
  static fixture f;
  return f;
}

constexpr std::size_t kRows = kDevices + kDevices * 9 / 10;

void BM_BuildACLFor(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto snap = coordsvc::buildACLFor(*f.svc, ctx, "h1");
    if (!snap || snap->Devices.size() != kRows) state.SkipWithError("build");
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_BuildACLFor)->Unit(benchmark::kMillisecond);

void BM_EncodeACL(benchmark::State& state) {
  auto& f = shared();
  auto snap = coordsvc::buildACLFor(*f.svc, base::Context::Background(), "h1");
  if (!snap) std::abort();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = base::json::Encode(*snap);
    if (!body) state.SkipWithError("encode");
    bytes = body ? body->size() : 0;
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeACL)->Unit(benchmark::kMillisecond);

void BM_ContentKey(benchmark::State& state) {
  auto& f = shared();
  auto snap = coordsvc::buildACLFor(*f.svc, base::Context::Background(), "h1");
  if (!snap) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(coordsvc::ContentKey(*snap));
}
BENCHMARK(BM_ContentKey)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
