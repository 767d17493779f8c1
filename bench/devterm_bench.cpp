// Device-terminal work over a real database file of 10,000 devices in 10
// accounts, each device shared on its own to the next account with a
// device-terminal grant (half never ending, half timed; 1 % of the timed
// ones ended and not audited yet, none orphaned, no device detached).
//
// BM_TickGrantWork is the grant part of the 60 s tick in its steady state:
// the orphan sweep, the detach hold and the expiry listing, in that order,
// each finding nothing to change but the listing its 50 ended grants.
// Reported per tick, and per grant ("per_grant", seconds).
//
// With the switch on and every account holding the terminal capability:
// BM_AuthorizeOwner and BM_AuthorizeGrantee are one access decision each
// (the grantee's on a never-ending grant); BM_PlansForRelay lists the plans
// of the default relay, which every one of the 10,000 plan rows names (one
// in ten names a second relay too).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "bench/benchutil.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"

namespace {

constexpr int kAccounts = 10;
const base::Time kNow = base::Time::Unix(1'800'000'000);

// The services end before the store and its directory (the base).
struct fixture : bench::Store {
  std::shared_ptr<coordsvc::Services> svc;
  int devices = 0;
  int ended = 0;

  explicit fixture(int n) : bench::Store("coord-devterm-bench", kAccounts), devices(n) {
    const std::string at = store::rfc3339(kNow);
    fill([&](store::Exec& db) -> base::Result<void> {
      for (int i = 0; i < n; ++i) {
        const std::string id = "dev-" + std::to_string(i);
        protocol::Device d = bench::numberedDevice(i, accounts[i % kAccounts]);
        d.LastSeenAt = kNow;
        TRY(store::insertDevice(db, d));
        const std::string share = "share-" + id;
        TRY(db.Exec("INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, "
                    "status, created_at, updated_at, caps) VALUES (?, ?, ?, ?, 'accepted', ?, ?, ?)",
                    share, d.AccountID, accounts[(i + 1) % kAccounts], id, at, at, R"(["share.devterm"])"));
        const bool never = i % 2 == 0;
        const bool due = !never && i % 100 == 1;
        if (due) ++ended;
        TRY(db.Exec("INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
                    "duration_sec, until_unix, since_unix, rev, updated_at, updated_by) "
                    "VALUES (?, ?, ?, 'alice', ?, ?, ?, ?, ?, ?, 'bench')",
                    share, id, accounts[(i + 1) % kAccounts], never, never ? 0 : 86400,
                    never ? std::nullopt : std::optional<std::int64_t>(kNow.Unix() + (due ? -60 : 3600)),
                    kNow.Unix() - 86400, kNow.UnixNano() / 1000, store::termgwFixed(kNow)));
        TRY(db.Exec("INSERT INTO devterm_peer_plan (device_id, enabled, oacct, viewers, relay_ids, computed_at, "
                    "plan_hash) VALUES (?, 1, ?, ?, ?, ?, ?)",
                    id, d.AccountID,
                    R"([{"acct":")" + d.AccountID + R"(","role":"owner"},{"acct":")" + accounts[(i + 1) % kAccounts] +
                        R"(","role":"grantee","share":")" + share + R"(","user":"alice"}])",
                    i % 10 == 0 ? R"(["r-default","r-2"])" : R"(["r-default"])", store::termgwFixed(kNow),
                    "hash-" + id));
      }
      for (const auto& a : accounts) {
        TRY(db.Exec("INSERT INTO account_capabilities (account_id, capability) VALUES (?, 'terminal.use@self')", a));
      }
      TRY(db.Exec("INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'on', ?)", at));
      return {};
    });
    svc = coordsvc::New(coordsvc::Deps{.Store = st, .Now = [] { return kNow; }});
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

void perItem(benchmark::State& state, const char* name, int items) {
  state.counters[name] =
      benchmark::Counter(items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TickGrantWork(benchmark::State& state) {
  auto& f = shared(static_cast<int>(state.range(0)));
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto orphans = f.st->DeleteOrphanDevTermShareGrants(ctx);
    auto held = f.st->HoldDevTermShareGrantsOnDetachedDevices(ctx, "system", kNow);
    auto due = f.st->ListDevTermShareGrantsExpireUnaudited(ctx, kNow);
    if (!orphans || !orphans->empty() || !held || !held->empty() || !due ||
        due->size() != static_cast<std::size_t>(f.ended)) {
      state.SkipWithError("tick grant work");
    }
    benchmark::DoNotOptimize(due);
  }
  perItem(state, "per_grant", f.devices);
}
BENCHMARK(BM_TickGrantWork)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The three parts on their own.
void BM_OrphanSweep(benchmark::State& state) {
  auto& f = shared(static_cast<int>(state.range(0)));
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto orphans = f.st->DeleteOrphanDevTermShareGrants(ctx);
    if (!orphans || !orphans->empty()) state.SkipWithError("orphan sweep");
  }
}
BENCHMARK(BM_OrphanSweep)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_DetachHold(benchmark::State& state) {
  auto& f = shared(static_cast<int>(state.range(0)));
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto held = f.st->HoldDevTermShareGrantsOnDetachedDevices(ctx, "system", kNow);
    if (!held || !held->empty()) state.SkipWithError("detach hold");
  }
}
BENCHMARK(BM_DetachHold)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_ExpiryListing(benchmark::State& state) {
  auto& f = shared(static_cast<int>(state.range(0)));
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto due = f.st->ListDevTermShareGrantsExpireUnaudited(ctx, kNow);
    if (!due || due->size() != static_cast<std::size_t>(f.ended)) state.SkipWithError("expiry listing");
  }
}
BENCHMARK(BM_ExpiryListing)->Arg(10'000)->Unit(benchmark::kMillisecond);

void authorize(benchmark::State& state, bool asGrantee) {
  auto& f = shared(10'000);
  auto ctx = base::Context::Background();
  auto dev = f.st->GetDevice(ctx, "dev-0");  // a never-ending grant
  if (!dev) {
    state.SkipWithError("device");
    return;
  }
  const rbac::Subject who{.AccountID = asGrantee ? f.accounts[1] : f.accounts[0], .IsOwner = false, .Caps = {}};
  const std::string want = asGrantee ? "grantee" : "owner";
  for (auto _ : state) {
    auto d = f.svc->DevTerm.Authorize(ctx, who, *dev);
    if (!d.Allowed || d.Role != want) state.SkipWithError(d.Deny.c_str());
    benchmark::DoNotOptimize(d);
  }
}
void BM_AuthorizeOwner(benchmark::State& state) { authorize(state, false); }
void BM_AuthorizeGrantee(benchmark::State& state) { authorize(state, true); }
BENCHMARK(BM_AuthorizeOwner)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuthorizeGrantee)->Unit(benchmark::kMicrosecond);

void BM_PlansForRelay(benchmark::State& state) {
  auto& f = shared(10'000);
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto plans = f.st->ListDevTermPeerPlansForRelay(ctx, "r-default");
    if (!plans || plans->size() != static_cast<std::size_t>(f.devices)) state.SkipWithError("plans for relay");
    benchmark::DoNotOptimize(plans);
  }
  perItem(state, "per_plan", f.devices);
}
BENCHMARK(BM_PlansForRelay)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
