// Device registration on the account road through the service layer, on a
// real database file: a new device per iteration (quota check, address
// allocation, insert, follow-up effects), without and with a machine-key
// proof (verification, machine-key lookup, binding, implicit-detach scan).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/coordsvc/register.h"
#include "internal/coordsvc/services.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/encoding.h"
#include "internal/iputil/allocator.h"
#include "internal/machinekey/machinekey.h"
#include "internal/store/store.h"

namespace {

class allocatorVIPs final : public coordsvc::VIPAllocator {
 public:
  explicit allocatorVIPs(std::shared_ptr<iputil::Allocator> a) : a_(std::move(a)) {}
  base::Result<std::string> Allocate() override { return a_->Allocate(); }
  base::Result<void> Release(std::string_view ip) override { return a_->Release(ip); }
  base::Result<void> Reserve(std::string_view ip) override { return a_->Reserve(ip); }

 private:
  std::shared_ptr<iputil::Allocator> a_;
};

struct world {
  std::filesystem::path dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<coordsvc::Services> svc;
  std::string account;

  world() {
    char tmpl[] = "/tmp/register_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    auto ctx = base::Context::Background();
    st = *store::Open((dir / "coord.db").string(), false);
    account = *st->CreateAccount(ctx, "bench@example.com", "x", false);
    (void)st->SetDeviceQuota(ctx, account, 1'000'000'000);
    coordsvc::Deps d;
    d.Store = st;
    d.VIP = std::make_shared<allocatorVIPs>(*iputil::NewAllocator(ctx, *st, "10.0.0.0/8"));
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

void BM_RegisterAccountRoad(benchmark::State& state) {
  world w;
  const bool proof = state.range(0) != 0;
  const std::string seed(32, 's');
  rbac::Subject who;
  who.AccountID = w.account;
  auto ctx = base::Context::Background();
  std::int64_t n = 0;
  for (auto _ : state) {
    coordsvc::RegisterRequest req;
    req.PublicKey = "pk-" + std::to_string(n++);
    req.Hostname = "host";
    req.OS = "linux";
    req.Version = "v2.20.0";
    if (proof) {
      // A distinct machine per device, so each one is a new row.
      std::string s = seed;
      s.replace(0, 8, std::to_string(10'000'000 + n));
      req.MachineKey = crypto::Base64Encode(*crypto::Ed25519PublicFromSeed(s), crypto::Base64::Std);
      req.IssuedAt = w.svc->now();
      auto sig = crypto::Ed25519Sign(s, machinekey::ProofPayload(req.MachineKey, w.account, req.PublicKey,
                                                                 req.IssuedAt));
      req.MachineKeyProof = crypto::Base64Encode(*sig, crypto::Base64::Std);
    }
    auto r = w.svc->Register.WithAccount(ctx, who, req, {});
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterAccountRoad)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
