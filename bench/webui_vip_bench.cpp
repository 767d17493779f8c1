// The virtual-IP reclaim page and a device's endpoint history page over a
// real database file, seen by the console owner through the whole route
// table. The reclaim page lists 1,000 revoked devices of 20 accounts (half
// past the retention) and 1,000 orphaned addresses with the allocator's
// next ten; the endpoint history page a live device with 100 public
// addresses, the newest of them open. "answer_bytes" is the gzip answer's
// size.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/benchutil.h"
#include "bench/consolebench.h"
#include "internal/base/context.h"
#include "internal/iputil/allocator.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/session.h"

namespace {

using namespace std::chrono_literals;

constexpr int kAccounts = 20;
constexpr int kRevoked = 1000;
constexpr int kOrphans = 1000;
constexpr int kAddresses = 100;

struct Fixture : bench::Console {
  std::string historyDevice;

  Fixture() : bench::Console("webui-vip-bench") {
    auto ctx = base::Context::Background();
    std::vector<std::string> accounts;
    for (int i = 0; i < kAccounts; ++i) {
      accounts.push_back(*st->CreateAccount(ctx, "member-" + std::to_string(i) + "@example.test", "x", false));
    }
    const base::Time now = base::Time::Now();
    auto filled = st->coreForTest().withTx(ctx, [&](store::Exec& db) -> base::Result<void> {
      for (int i = 0; i < kRevoked; ++i) {
        protocol::Device d = bench::numberedDevice(i, accounts[i % kAccounts]);
        d.Hostname = "retired-worker-" + std::to_string(i);
        if (i % 4 == 0) d.Note = "机房 " + std::to_string(i);
        TRY(store::insertDevice(db, d));
        const base::Time at = now.Add(-std::chrono::hours(24 * (i % 60) + i % 24));
        TRY(db.Exec("UPDATE devices SET revoked_at = ? WHERE id = ?", at.FormatRFC3339(), d.ID));
      }
      for (int i = 0; i < kOrphans; ++i) {
        const int n = kRevoked + i;
        const std::string vip = "10.168." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
        TRY(db.Exec("INSERT INTO reclaimable_vips (virtual_ip, virtual_ipv6, hostname, source, freed_at) "
                    "VALUES (?, NULL, ?, ?, ?)",
                    vip, i % 2 ? std::string("old-host-") + std::to_string(i) : std::string(),
                    i % 3 ? "device-removed" : "legacy-orphan", now.Add(-std::chrono::hours(i)).FormatRFC3339()));
      }
      protocol::Device live = bench::numberedDevice(kRevoked + kOrphans, owner);
      historyDevice = live.ID;
      TRY(store::insertDevice(db, live));
      return {};
    });
    if (!filled) base::Fatal("bench fixture: " + filled.error().Text());
    // One address after another, an hour apart; the last stays open.
    for (int i = 0; i < kAddresses; ++i) {
      const std::string ip = "198.51." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
      auto r = st->RecordEndpointObservation(ctx, historyDevice, ip, i % 3 ? "中国·江苏·南京·电信" : "美国·弗吉尼亚·Amazon",
                                             now.Add(-std::chrono::hours(kAddresses - i)));
      if (!r) base::Fatal("bench fixture: " + r.error().Text());
    }
    auto alloc = iputil::NewAllocator(ctx, *st, "10.168.0.0/16");
    if (!alloc) base::Fatal("bench fixture: " + alloc.error().Text());
    open({.VIP = *alloc, .OverlayCIDR = "10.168.0.0/16", .IPv6Prefix = "fd7a:115c:a1e0:ab12::/64", .Writable = true});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VIPReclaimPageGET(benchmark::State& state) {
  auto& f = fixture();
  bench::runConsoleGET(state, f.routes, f.cookies, "/ui/admin/vip-reclaim");
  state.counters["raw_bytes"] =
      static_cast<double>(bench::consoleGET(f.routes, f.cookies, "/ui/admin/vip-reclaim", false).Body().size());
}
BENCHMARK(BM_VIPReclaimPageGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_EndpointHistoryPageGET(benchmark::State& state) {
  auto& f = fixture();
  bench::runConsoleGET(state, f.routes, f.cookies, "/ui/devices/" + f.historyDevice + "/endpoints");
}
BENCHMARK(BM_EndpointHistoryPageGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
