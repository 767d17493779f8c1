// The all-web-terminals block over a real SQLite file of 10,000 devices in
// 100 accounts, with 2,000 slot sessions over three terminal hosts: 800 on
// the coordinator's own box, 600 on each of two gateway hosts whose
// devices are bound there (one in ten of those has moved back, so its
// session is a leftover). Timed: the enter map (one device list, the
// slots of every device with a session) and the grouping of the sessions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/benchutil.h"
#include "internal/coordsvc/fleet/terminal_registry.h"
#include "internal/coordsvc/core/webreader.h"
#include "internal/store/devices.h"
#include "internal/termproto/termproto.h"
#include "internal/token/issuer.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/terminals/terminals_allhost.h"

namespace {

using namespace std::chrono_literals;

// One fixture, built once and shared, fills the database, makes the session lists and gives a
// console the store and a registry with a fixed host set. Both benchmarks then call the block's
// functions directly instead of going through a route. buildHostEnterURLs reads the lists per
// host, and the map it returns is an input of groupHostSessions, which reads the flat list, so
// both forms must describe the same sessions.
constexpr int kAccounts = 100;
constexpr int kDevices = 10'000;
// The session loops take every third device, so 800 + 2 * 600 sessions reach index 5997; kDevices
// must stay above that.
constexpr int kLocal = 800;
constexpr int kPerHost = 600;

// Gives the same host set on every Snapshot, whatever the context; set is null until the fixture
// assigns it.
class fixedRegistry final : public coordsvc::TerminalRegistry {
 public:
  std::shared_ptr<const webterm::HostSet> set;
  std::shared_ptr<const webterm::HostSet> Snapshot(const base::Context&) override { return set; }
};

// Aborts instead of returning: the fixture's constructor has no result to report through, and
// figures from a half-filled database would mean nothing.
[[noreturn]] void fail(const char* what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Text().c_str());
  std::abort();
}

struct Fixture {
  // Declared first, so the store is opened before the console that reads through it and destroyed
  // after it.
  bench::Store s{"webui-allhost-bench", kAccounts};
  std::shared_ptr<fixedRegistry> registry = std::make_shared<fixedRegistry>();
  std::shared_ptr<webui::server> console;
  std::vector<termproto::HostWebtermSession> local;
  // Keyed by host id. As in local, the sessions here leave Host empty; the key tells where they
  // run.
  webui::hostSessionLists remote;
  std::vector<termproto::HostWebtermSession> all;  // as the block collects them
  std::vector<protocol::Account> accounts;

  Fixture() {
    const auto ctx = base::Context::Background();
    std::vector<protocol::Device> devices;
    devices.reserve(kDevices);
    // Device i goes to account i % 100, which gives each account 100 devices.
    for (int i = 0; i < kDevices; ++i) devices.push_back(bench::numberedDevice(i, s.accounts[i % kAccounts]));
    // One transaction spares a commit for each of the 10,000 rows; TRY leaves at the first failed
    // insert, and the error reaches fail below.
    auto made = s.st->coreForTest().withTx(ctx, [&](store::Exec& x) -> base::Result<void> {
      for (const auto& d : devices) TRY(store::insertDevice(x, d));
      return {};
    });
    if (!made) fail("devices", made.error());

    const std::string secret(40, 's');
    auto set = std::make_shared<webterm::HostSet>();
    set->Gen = 1;
    set->Hosts["coord"] = {.Name = "本机(当前 coord)"};
    // The host entry and its issuer share one secret. The "coord" entry has neither a URL nor an
    // issuer.
    for (const char* h : {"h1", "h2"}) {
      set->Hosts[h] = {.Name = std::string("Host ") + h, .URL = std::string("http://127.0.0.1:1/") + h,
                       .Secret = secret};
      set->Issuers[h] = token::Issuer::NewIssuerWithSecrets({secret}, 24h);
    }
    registry->set = set;

    // The name comes from the device's address, id and slot and the owner from its account,
    // through termproto's own functions, so each session belongs to a device that exists.
    auto session = [&](const protocol::Device& d, int slot, const std::string& host) {
      termproto::HostWebtermSession x;
      x.Name = "web-" + termproto::DeriveTerminalSlotArg(d.VirtualIP, d.ID, slot);
      x.OwnerUser = termproto::WtUnixUser(d.AccountID);
      x.Origin = "account";
      x.SocketPath = "/run/velta-webterm/" + x.OwnerUser + "/default";
      x.IdleSeconds = 600;
      x.Host = host;
      return x;
    };
    // next runs on through all the loops, so no device gets two sessions: local takes 0 to 2397,
    // the first gateway 2400 to 4197, the second 4200 to 5997. As 3 and 100 share no factor, the
    // sessions spread evenly, 20 per account.
    int next = 0;
    for (int i = 0; i < kLocal; ++i, next += 3) local.push_back(session(devices[next], 1 + i % 5, ""));
    for (const char* h : {"h1", "h2"}) {
      auto& list = remote[h];
      for (int i = 0; i < kPerHost; ++i, next += 3) {
        const protocol::Device& d = devices[next];
        // i = 0, 10, 20 and so on skip the binding but still get a session: 60 leftovers per host
        // beside 540 bound devices.
        if (i % 10 != 0) {
          if (auto r = s.st->SetDeviceTerminalHost(ctx, d.ID, d.AccountID, h); !r) fail("binding", r.error());
        }
        list.push_back(session(d, 1 + i % 5, ""));
      }
    }
    all = local;
    for (const auto& [h, list] : remote) {
      // x is a copy, so setting Host leaves the lists in remote as they were.
      for (auto x : list) {
        x.Host = h;
        all.push_back(std::move(x));
      }
    }
    auto listed = s.st->ListAccounts(ctx);
    if (!listed) fail("accounts", listed.error());
    accounts = std::move(*listed);

    console = webui::newConsoleServer({.Store = std::make_shared<coordsvc::StoreWebReader>(s.st),
                                       .Tokens = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h),
                                       .AdminEmail = "user0@example.com", .Writable = true,
                                       .TerminalRegistry = registry});
  }
};

// Built on the first call, which both benchmarks make before their loop, so filling the database
// is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BuildHostEnterURLs(benchmark::State& state) {
  auto& f = fixture();
  std::size_t n = 0;
  for (auto _ : state) {
    // The request is made anew in each pass, so its cost is part of the figure.
    auto r = httpd::Request::Make("GET", "/ui/admin/terminals");
    auto m = webui::buildHostEnterURLs(*f.console, *r, *f.registry->set, f.local, f.remote);
    if (!m) {
      state.SkipWithError(m.error().Text().c_str());
      return;
    }
    n = m->size();
  }
  state.counters["entries"] = static_cast<double>(n);
  state.counters["devices"] = kDevices;
}
BENCHMARK(BM_BuildHostEnterURLs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GroupHostSessions(benchmark::State& state) {
  auto& f = fixture();
  auto r = httpd::Request::Make("GET", "/ui/admin/terminals");
  // Built once outside the loop, so that only the grouping is timed; m must outlive the loop
  // because &*m points into it.
  auto m = webui::buildHostEnterURLs(*f.console, *r, *f.registry->set, f.local, f.remote);
  if (!m) {
    state.SkipWithError(m.error().Text().c_str());
    return;
  }
  const html::Secret csrf(std::string(64, 'c'));
  std::size_t groups = 0;
  for (auto _ : state) {
    auto [g, count] = webui::groupHostSessions(f.all, f.accounts, csrf, &*m, f.accounts.front().ID, {});
    groups = g.size();
    benchmark::DoNotOptimize(count);
  }
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["sessions"] = static_cast<double>(f.all.size());
}
BENCHMARK(BM_GroupHostSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
