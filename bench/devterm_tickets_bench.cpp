// Device-terminal tickets on a real database file whose key table holds
// an active key, a key to verify with and a retired one (a rotation under
// way), the key sealed under the first of two server secrets.
//
// BM_Mint is one window's tickets as an opening mints them: the active key
// read, unsealed and turned into a signer, then the device ticket, the open
// ticket and the renew credential signed. BM_RenewVerify is one renewal's
// check: the published keys listed and the renew credential verified.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/benchutil.h"
#include "internal/coordsvc/devterm/devterm_tickets.h"
#include "internal/coordsvc/devterm/devterm_keys.h"
#include "internal/coordsvc/services.h"
#include "internal/store/devterm_relays.h"
#include "internal/store/store.h"
#include "internal/token/devterm.h"

namespace {

const base::Time kNow = base::Time::Unix(1'800'000'000);

[[noreturn]] void fail(const char* what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Text().c_str());
  std::abort();
}

struct fixture : bench::Store {
  std::shared_ptr<coordsvc::Services> svc;
  protocol::Device device;
  coordsvc::DevTermDecision owner{.Allowed = true, .Role = "owner"};
  store::DevTermRelay relay{.RelayID = "r-default", .Name = "Default relay"};
  std::string renew;

  fixture() : bench::Store("coord-devterm-tickets-bench", 1) {
    auto ctx = base::Context::Background();
    device = bench::numberedDevice(1, accounts[0]);
    if (auto r = st->CreateDevice(ctx, device); !r) fail("device", r.error());
    const std::vector<std::string> secrets = {std::string(32, 's'), std::string(32, 't')};
    svc = coordsvc::New(coordsvc::Deps{.Store = st, .Now = [] { return kNow; }, .DevTermSecrets = secrets});
    if (auto r = coordsvc::RunOnceEnsureTicketKey(*svc, ctx); !r) fail("first key", r.error());
    for (int i = 0; i < 2; ++i) {
      auto k = coordsvc::newDevTermKey(secrets[0], "verify");
      if (!k) fail("key", k.error());
      if (auto r = st->InsertDevTermTicketKey(ctx, *k, kNow); !r) fail("insert", r.error());
      if (i == 1) {
        if (auto r = st->RetireDevTermTicketKey(ctx, k->Kid, kNow); !r) fail("retire", r.error());
      }
    }
    auto minted = mintOnce();
    if (!minted) fail("mint", minted.error());
    renew = minted->Renew;
  }

  base::Result<coordsvc::devTermMinted> mintOnce() {
    auto ctx = base::Context::Background();
    TRY_ASSIGN(signer, coordsvc::activeSigner(*svc, ctx));
    return coordsvc::mint(signer, device.AccountID, 1, "Default relay", "db primary",
                                   coordsvc::devTermWindowFacts{.Device = device,
                                                                .Decision = owner,
                                                                .Relay = relay,
                                                                .User = "deploy",
                                                                .Picked = true,
                                                                .Now = kNow,
                                                                .WantRenew = true});
  }
};

fixture& shared() {
  (void)base::Context::Background();  // outlives the fixture
  static fixture f;
  return f;
}

void BM_Mint(benchmark::State& state) {
  auto& f = shared();
  for (auto _ : state) {
    auto minted = f.mintOnce();
    if (!minted) state.SkipWithError("mint");
    benchmark::DoNotOptimize(minted);
  }
}
BENCHMARK(BM_Mint)->Unit(benchmark::kMicrosecond);

void BM_RenewVerify(benchmark::State& state) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto keys = coordsvc::verifyKeySet(*f.svc, ctx);
    if (!keys || keys->Len() != 2) {
      state.SkipWithError("key set");
      break;
    }
    auto claims = keys->VerifyDevtermRenew(f.renew, kNow);
    if (!claims) state.SkipWithError("verify");
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_RenewVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
