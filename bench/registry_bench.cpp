// The terminal gateway host registry: reading the published host set from
// many threads, and a refresh of a stale set whose data did not change
// (one fingerprint query and two setting reads), over a real database
// holding 20 hosts and 40 relay entries.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "internal/relayentries/relayentries.h"
#include "internal/store/store.h"
#include "internal/webterm/hostsecret.h"
#include "internal/webterm/registry.h"
#include "internal/webterm/store_hosts.h"

namespace {

using namespace std::chrono_literals;

// The same 32 bytes seal each host's secret in the fixture and are handed to the registry as a
// key, so the two uses have to stay equal.
const std::string kServer(32, 's');

// One database, registry and hand-moved clock shared by the benchmarks below. The registry's clock
// captures this object's address, so a Fixture must stay where it was built; fixture() gives it
// out by reference only.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<webterm::Registry> reg;
  base::Time now = base::Time::Unix(1'800'000'000);

  Fixture() {
    char tmpl[] = "/tmp/coord-registry-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    st = store::Open((dir / "coord.db").string(), false).value();
    const auto bg = base::Context::Background();
    std::vector<relayentries::Entry> entries;
    for (int i = 0; i < 20; ++i) {
      const std::string id = "h" + std::to_string(i);
      store::TermgwHost row{.HostID = id,
                            .Name = "Host " + id,
                            .URL = "https://" + id + ".example.test",
                            .SecretEnc = webterm::SealHostSecret(kServer, std::string(40, 'x')).value(),
                            .PublicEntry = "https://" + id + ".edge.example.test",
                            .SecretEncPrev = "",
                            .EdgeLabel = id};
      (void)st->UpsertTermgwHost(bg, row, now.Add(std::chrono::seconds(i)));
      // Two entries for each of the 20 hosts give the 40 relay entries.
      for (int e = 0; e < 2; ++e) {
        entries.push_back({id, "e" + std::to_string(e), "https://r" + std::to_string(e) + "." + id + ".example"});
      }
    }
    auto hosts = std::make_shared<webterm::StoreHosts>(st);
    (void)relayentries::Set(bg, *hosts, entries, now);
    (void)relayentries::SetEnabled(bg, *hosts, true, now);
    reg = webterm::Registry::NewRegistry(hosts, {kServer}, 10s);
    // The registry reads now on each call, so assigning to it ages the published set without any
    // sleeping.
    reg->SetClockForTest([this] { return now; });
    (void)reg->Load(bg);
  }
  ~Fixture() {
    // The registry goes first, while the store its hosts read from is still open; the files are
    // removed last.
    reg.reset();
    (void)st->Close();
    std::filesystem::remove_all(dir);
  }
};

// Built on first use and kept until exit. Initialisation of a local static is thread-safe, so the
// 16 threads of BM_Snapshot wait for one build and then share it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Snapshot(benchmark::State& state) {
  auto& reg = *fixture().reg;
  const auto bg = base::Context::Background();
  for (auto _ : state) {
    auto set = reg.Snapshot(bg);
    benchmark::DoNotOptimize(set->Gen);
  }
}
BENCHMARK(BM_Snapshot)->Threads(1)->Threads(16)->UseRealTime();

// Each pass finds the set stale and the combined fingerprint unchanged.
void BM_StaleRefreshUnchanged(benchmark::State& state) {
  auto& f = fixture();
  // Taken before the loop, to be compared with the generation left at the end.
  const auto gen = f.reg->Snapshot(base::Context::Background())->Gen;
  for (auto _ : state) {
    // The step equals the 10s given to NewRegistry. The clock is a plain field that only moves
    // forward, so this benchmark has to run on one thread.
    f.now = f.now.Add(10s);
    f.reg->RefreshIfStaleForTest();
  }
  // An unequal generation means some pass did more than the unchanged check, and the timings would
  // describe a different path.
  if (f.reg->Snapshot(base::Context::Background())->Gen != gen) state.SkipWithError("the set was rebuilt");
}
BENCHMARK(BM_StaleRefreshUnchanged)->Unit(benchmark::kMicrosecond);

// Its parts: the host table's fingerprint, one setting read, the relay
// list read and decoded.
void BM_RefreshPartFingerprint(benchmark::State& state) {
  auto& f = fixture();
  const auto bg = base::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(f.st->TermgwHostsFingerprint(bg));
}
BENCHMARK(BM_RefreshPartFingerprint)->Unit(benchmark::kMicrosecond);

void BM_RefreshPartSetting(benchmark::State& state) {
  auto& f = fixture();
  const auto bg = base::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(f.st->GetSetting(bg, relayentries::EnabledKey));
}
BENCHMARK(BM_RefreshPartSetting)->Unit(benchmark::kMicrosecond);

void BM_RefreshPartRelayList(benchmark::State& state) {
  auto& f = fixture();
  const auto bg = base::Context::Background();
  // Made once outside the loop, so a pass times only the read and decode.
  webterm::StoreHosts hosts(f.st);
  for (auto _ : state) benchmark::DoNotOptimize(relayentries::Get(bg, hosts));
}
BENCHMARK(BM_RefreshPartRelayList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
