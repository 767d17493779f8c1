// Device registration through the service layer, on a real database file:
// a new device per iteration (quota check, address allocation, insert,
// follow-up effects). The account road runs without and with a machine-key
// proof (verification, machine-key lookup, binding, implicit-detach scan);
// the key road redeems one reusable auth key, as a fleet enrolling on one
// key does. The account starts with 100 or 10,000 devices, written
// straight into the database.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/coordsvc/core/deps.h"
#include "internal/coordsvc/core/register.h"
#include "internal/coordsvc/services.h"
#include "internal/crypto/authkey.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/encoding.h"
#include "internal/iputil/allocator.h"
#include "internal/machinekey/machinekey.h"
#include "internal/store/store.h"

namespace {

struct world {
  std::filesystem::path dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<coordsvc::Services> svc;
  std::string account;

  explicit world(std::int64_t devices) {
    char tmpl[] = "/tmp/register_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    auto ctx = base::Context::Background();
    st = *store::Open((dir / "coord.db").string(), false);
    account = *st->CreateAccount(ctx, "bench@example.com", "x", false);
    (void)st->SetDeviceQuota(ctx, account, 1'000'000'000);
    (void)st->coreForTest().withTx(ctx, [&](store::Exec& tx) -> base::Result<void> {
      for (std::int64_t i = 0; i < devices; ++i) {
        protocol::Device d;
        d.ID = "dev_prefill_" + std::to_string(i);
        d.AccountID = account;
        d.Hostname = "prefill";
        d.OS = "linux";
        d.PublicKey = "prefill-pk-" + std::to_string(i);
        d.VirtualIP = "10.200." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        d.CreatedAt = base::Time::Now();
        TRY(store::insertDevice(tx, d));
      }
      return {};
    });
    coordsvc::Deps d;
    d.Store = st;
    d.VIP = coordsvc::AllocatorVIPs(*iputil::NewAllocator(ctx, *st, "10.0.0.0/8"));
    d.OverlayCIDR = "10.0.0.0/8";
    d.IPv6Prefix = "fd7a:115c:a1e0:ab12::/64";
    svc = coordsvc::New(d);
  }
  ~world() {
    svc.reset();
    st.reset();
    std::filesystem::remove_all(dir);
  }
};

// A distinct machine per device, so each one is a new row.
// The n-th device's request: its own public key, the rest alike.
coordsvc::RegisterRequest newRequest(std::int64_t n) {
  coordsvc::RegisterRequest req;
  req.PublicKey = "pk-" + std::to_string(n);
  req.Hostname = "host";
  req.OS = "linux";
  req.Version = "v2.20.0";
  return req;
}

void prove(coordsvc::RegisterRequest& req, std::int64_t n, std::string_view binding, base::Time at) {
  std::string s(32, 's');
  s.replace(0, 8, std::to_string(10'000'000 + n));
  req.MachineKey = crypto::Base64Encode(*crypto::Ed25519PublicFromSeed(s), crypto::Base64::Std);
  req.IssuedAt = at;
  auto sig = crypto::Ed25519Sign(s, machinekey::ProofPayload(req.MachineKey, binding, req.PublicKey, req.IssuedAt));
  req.MachineKeyProof = crypto::Base64Encode(*sig, crypto::Base64::Std);
}

// Arguments: machine-key proof (0 or 1), devices already in the account.
void BM_RegisterAccountRoad(benchmark::State& state) {
  world w(state.range(1));
  const bool proof = state.range(0) != 0;
  rbac::Subject who;
  who.AccountID = w.account;
  auto ctx = base::Context::Background();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto req = newRequest(n++);
    if (proof) prove(req, n, w.account, w.svc->now());
    auto r = w.svc->Register.WithAccount(ctx, who, req, {});
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
// Each iteration adds a device: a fixed count keeps the account near the
// size it started with.
BENCHMARK(BM_RegisterAccountRoad)
    ->ArgsProduct({{0, 1}, {100, 10'000}})
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Arguments: devices already in the account. Every device proves its
// machine key, bound to the auth key.
void BM_RegisterKeyRoad(benchmark::State& state) {
  world w(state.range(0));
  auto ctx = base::Context::Background();
  auto g = *crypto::GenerateAuthKey();
  protocol::AuthKey k;
  k.KeyID = g.KeyID;
  k.AccountID = w.account;
  k.Reusable = true;
  k.CreatedAt = w.svc->now();
  k.ExpiresAt = k.CreatedAt.Add(std::chrono::hours(24));
  if (auto c = w.st->CreateAuthKey(ctx, k, g.Hash); !c) {
    state.SkipWithError(c.error().Text().c_str());
    return;
  }
  const std::string binding = machinekey::EnrollScope(g.KeyID);
  std::int64_t n = 0;
  for (auto _ : state) {
    auto req = newRequest(n++);
    prove(req, n, binding, w.svc->now());
    auto r = w.svc->Register.WithKey(ctx, req, g.FullKey);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterKeyRoad)->Arg(100)->Arg(10'000)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
