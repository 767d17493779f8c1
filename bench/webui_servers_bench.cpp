// The servers page over a real database file, seen by the console owner
// through the whole route table: no devices or 10,000 devices of 20
// accounts (half of them online; the argument), 50 terminal gateway hosts with front-door labels and 100
// relay entries between them, and a probe collector whose last cycle saw
// 50 traffic relays (their metrics scraped from one loopback stand-in;
// half of them on the coordinator's card, half on cards of their own).
// The body fragment is what the page re-reads every 10 s and what every
// write answers; the full page adds the backups card. The backups card on
// its own lists a release backup directory of 10,000 files.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "bench/consolebench.h"
#include "internal/base/context.h"
#include "internal/httpd/server.h"
#include "internal/relayentries/relayentries.h"
#include "internal/store/store.h"
#include "internal/webui/servers/servers.h"
#include "internal/webui/frame/server.h"
#include "internal/webui/servers/serverstat.h"

namespace {

using namespace std::chrono_literals;

constexpr int kAccounts = 20;
constexpr int kDevices = 10000;
constexpr int kHosts = 50;
constexpr int kRegions = 50;
constexpr int kBackupFiles = 10000;

[[noreturn]] void fail(const std::string& what) { base::Fatal("bench fixture: " + what); }

// The store's settings as the relay-entry list reads and writes them.
class storeSettings final : public relayentries::SettingsStore {
 public:
  explicit storeSettings(store::sqliteStore& st) : st_(st) {}
  base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) override {
    return st_.GetSetting(ctx, key);
  }
  base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                base::Time at) override {
    return st_.SetSetting(ctx, key, value, at);
  }

 private:
  store::sqliteStore& st_;
};

// One loopback relay stand-in serving a metrics page for every region.
struct metricsStandIn {
  httpd::Server server;
  std::shared_ptr<httpd::Listener> listener;
  metricsStandIn() {
    httpd::ListenerConfig cfg;
    cfg.address = "127.0.0.1:0";
    cfg.handler = [](httpd::Request&, httpd::Response& w) {
      (void)w.Write(
          "# TYPE vpn_derp_bytes_forwarded_total counter\n"
          "vpn_derp_bytes_forwarded_total{proto=\"tcp\"} 123456789\n"
          "vpn_derp_bytes_forwarded_total{proto=\"udp\"} 987654\n"
          "vpn_derp_clients_active 42\n"
          "vpn_derp_packets_forwarded_total 765432\n"
          "vpn_derp_stun_bindings_served_total 1234\n");
    };
    auto l = server.Listen(std::move(cfg));
    if (!l) fail("metrics stand-in: " + l.error().Text());
    listener = *l;
  }
  ~metricsStandIn() { listener->Close(); }
  std::int64_t Port() const {
    const std::string a = listener->Addr();
    return std::stoll(a.substr(a.rfind(':') + 1));
  }
};

struct Fixture {
  bench::Console c{"webui-servers-bench"};
  std::shared_ptr<webui::ServerStat> probes;

  explicit Fixture(int devices) {
    auto ctx = base::Context::Background();
    const base::Time now = base::Time::Now();
    for (int a = 0; a < kAccounts; ++a) {
      auto id = c.st->CreateAccount(ctx, "member-" + std::to_string(a) + "@example.test", "x", false);
      if (!id) fail(id.error().Text());
      c.addDevices(devices / kAccounts, [&](int i, protocol::Device& d) {
        const int n = a * (devices / kAccounts) + i;
        d = bench::numberedDevice(n, *id);
        if (n % 2 == 0) d.LastSeenAt = now;
      }, *id);
    }
    std::vector<relayentries::Entry> entries;
    for (int i = 0; i < kHosts; ++i) {
      const std::string id = fmt::format("gw-{:02}", i);
      auto up = c.st->UpsertTermgwHost(ctx,
                                       {.HostID = id, .Name = "终端宿主 " + std::to_string(i),
                                        .URL = fmt::format("http://100.64.0.{}:7681", i + 1),
                                        .SecretEnc = std::string(61, 's'), .EdgeLabel = fmt::format("h{:02}", i)},
                                       now);
      if (!up) fail(up.error().Text());
      for (int k = 1; k <= 2; ++k) {
        const int relay = (i + k) % kHosts;
        entries.push_back({.HostID = id, .EntryID = fmt::format("gw-{:02}", relay),
                           .URL = fmt::format("https://h{:02}.{}/relay/h{:02}", relay, webui::kDefaultEdgeHostSuffix, i)});
      }
    }
    storeSettings settings(*c.st);
    if (auto set = relayentries::Set(ctx, settings, entries, now); !set) fail(set.error().Text());

    // The probe collector after one real cycle against the stand-in.
    metricsStandIn relay;
    webui::ServerStatConfig cfg;
    for (int i = 0; i < kRegions; ++i) {
      const std::string id = fmt::format("r{:02}", i);
      cfg.Regions.push_back({.RegionID = id, .RegionName = "中继 " + std::to_string(i), .Hostname = "127.0.0.1",
                             .Port = relay.Port()});
      // "*.localhost" reaches the stand-in too, but is no loopback address
      // to the page: those relays get cards of their own.
      cfg.MetricsTargets[id] = i % 2 ? fmt::format("http://relay-{}.localhost:{}/metrics", i, relay.Port())
                                     : fmt::format("http://127.0.0.1:{}/metrics", relay.Port());
    }
    probes = webui::NewServerStat(std::move(cfg));
    probes->collectOnce();
    for (const auto& p : probes->Snapshot()->Relays) {
      if (!p.ScrapeErr.empty() || !p.Reachable) fail("probe " + p.RegionID + ": " + p.ScrapeErr + p.ProbeErr);
    }
    c.open({.OverlayCIDR = "10.168.0.0/16", .ServerStat = probes, .Writable = true});
  }
};

// One fixture per fleet size, built on first use. The background context
// is made first so that it outlives the fixtures at exit (their store
// closes under it).
Fixture& fixture(int devices) {
  static const bool contextFirst = (base::Context::Background(), true);
  (void)contextFirst;
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& f = made[devices];
  if (!f) f = std::make_unique<Fixture>(devices);
  return *f;
}

void BM_ServersBodyGET(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  bench::runConsoleGET(state, f.c.routes, f.c.cookies, "/ui/admin/servers/body");
  state.counters["raw_bytes"] = static_cast<double>(f.c.get("/ui/admin/servers/body", false).Body().size());
}
BENCHMARK(BM_ServersBodyGET)->Arg(0)->Arg(kDevices)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The page's view alone, as the body and the page build it: a request
// carrying the owner's session as the console's session check leaves it.
void BM_ServersData(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  auto r = httpd::Request::Make("GET", "/ui/admin/servers/body");
  webui::sessionInfo si;
  si.AccountID = f.c.owner;
  si.CSRF = html::Secret(f.c.csrf);
  si.Subject = rbac::Subject{.AccountID = f.c.owner, .IsOwner = true};
  r->SetValue("webui.session", std::make_shared<const webui::sessionInfo>(std::move(si)));
  std::size_t cells = 0;
  for (auto _ : state) {
    auto v = webui::serversData(*f.c.srv, *r);
    if (!v) {
      state.SkipWithError(v.error().Text().c_str());
      break;
    }
    cells = v->RelayMatrix.size() * v->RelayAxis.size();
    benchmark::DoNotOptimize(v);
  }
  state.counters["matrix_cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_ServersData)->Arg(0)->Arg(kDevices)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_ServersPageGET(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  bench::runConsoleGET(state, f.c.routes, f.c.cookies, "/ui/admin/servers");
}
BENCHMARK(BM_ServersPageGET)->Arg(kDevices)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// A release directory beside one backup of 10,000 files in 100 folders.
struct backupTree {
  bench::TempDir dir{"webui-servers-backups-bench"};
  std::string release;
  backupTree() {
    release = (dir / "release").string();
    std::filesystem::create_directories(release);
    const auto bak = dir / "release.bak-20261201-0300";
    std::filesystem::create_directories(bak);
    std::ofstream(bak / "manifest.json") << R"({"version":"v1.80.0","files":[]})";
    for (int i = 0; i < kBackupFiles; ++i) {
      const auto sub = bak / fmt::format("d{:02}", i % 100);
      if (i < 100) std::filesystem::create_directories(sub);
      std::ofstream(sub / fmt::format("agent-{}.bin", i)) << std::string(static_cast<std::size_t>(i % 64), 'x');
    }
  }
};

void BM_ReleaseBackupsListing(benchmark::State& state) {
  static backupTree t;
  std::size_t count = 0;
  for (auto _ : state) {
    auto groups = webui::collectLocalBackups("", t.release);
    count = groups.empty() ? 0 : groups[0].Entries.size();
    benchmark::DoNotOptimize(groups);
  }
  if (count != 1) state.SkipWithError("the backup was not listed");
}
BENCHMARK(BM_ReleaseBackupsListing)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
