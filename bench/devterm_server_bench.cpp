// The servers page's device-terminal card (Query::DevTermServer) for the
// console owner on a real database file of 10,000 devices: 50 of them are
// managed relay hosts, each bound to an active relay and reporting full
// facts (entry candidates, a drifted front door, an in-place adoption
// record on every fifth), 10 of those also report fresh terminal-gateway
// (ttyd) facts of a registered gateway host; five signing keys, the switch
// in pilot, a version pin. Reported: time per call and statements per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bench/benchutil.h"
#include "internal/coordsvc/query/devterm_server.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/services.h"
#include "internal/store/statement_counter.h"
#include "internal/store/store.h"

namespace {

// Measures Query.DevTermServer, the read that gathers relay hosts, gateway hosts, relays and the
// owner's grant into one view. The benchmark function builds its own fixture before the loop, so
// seeding is repeated on each call of the function but stays outside the timed part. Each
// iteration checks the returned view against the seeded counts, so a query that loses rows fails
// the run instead of looking fast. Statements are counted only once the setup is done.
const base::Time kNow = base::Time::Unix(1'800'000'000);
constexpr int kDevices = 10'000;
constexpr int kHosts = 50;
constexpr int kTtyd = 10;

// Builds the JSON in pieces and closes the object only at the end, so the optional part can be
// appended with a leading comma. The values follow the relay row seeded for the same index: host 5
// names relay-5 and, since 5 % 5 is 0, gets an adoption record whose virtual address ends in 6.
std::string hostFacts(int i) {
  std::string facts = R"({"arch":"amd64","caddyVersion":"2.7.6","entryCandidates":["https://relay-)" +
                      std::to_string(i) +
                      R"(.example.com","https://console.example.com"],"frontDoor":{"origin":"https://relay-)" +
                      std::to_string(i) +
                      R"(.example.com","routes":2,"imports":1,"drift":true,"driftLine":12,"driftDirective":"reverse_proxy"},)"
                      R"("snippetState":"current","caReadable":true,"termgwVersion":"v0.8.1","unitActive":true,)"
                      R"("coordVia":"local","caFrom":"embedded")";
  if (i % 5 == 0) {
    facts += R"(,"adopt":{"relayId":"relay-)" + std::to_string(i) +
             R"(","virtualIp":"100.96.0.)" + std::to_string(i + 1) +
             R"(","unit":{"name":"termgw-relay.service","class":"managed"},"execProgram":"termgw_relay","caps":["facts","adopt","apply"]})";
  }
  return facts + "}";
}

struct fixture : bench::Store {
  std::shared_ptr<coordsvc::Services> svc;
  rbac::Subject owner;

  fixture() : bench::Store("coord-devterm-server-bench", 2) {
    owner = rbac::Subject{.AccountID = accounts[0], .IsOwner = true, .Caps = {}};
    const std::string at = kNow.FormatRFC3339Nano();
    fill([&](store::Exec& db) -> base::Result<void> {
      for (int i = 0; i < kDevices; ++i) {
        // Every tenth device goes to accounts[0], the viewer, which gives it 1,000 devices and the
        // other account 9,000; the 50 hosts, at indexes 0, 10 and so on up to 490, all fall in the
        // first group.
        const auto d = bench::numberedDevice(i, accounts[i % 10 == 0 ? 0 : 1]);
        TRY(db.Exec("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, "
                    "last_seen_at, note) VALUES (?, ?, ?, 'linux', ?, ?, ?, ?, ?)",
                    d.ID, d.AccountID, d.Hostname, d.PublicKey, d.VirtualIP, at, at,
                    i % 3 == 0 ? "box " + std::to_string(i) : std::string()));
      }
      for (int h = 0; h < kHosts; ++h) {
        const std::string dev = "dev-" + std::to_string(h * 10);  // the owner's devices
        const std::string relay = "relay-" + std::to_string(h);
        TRY(db.Exec("INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, virtual_ip, "
                    "created_at, updated_at, last_seen_at) VALUES (?, ?, ?, ?, 'active', ?, ?, ?, ?)",
                    relay, "Relay " + std::to_string(h), "https://relay-" + std::to_string(h) + ".example.com",
                    h == 0 ? 1 : 0, "100.96.0." + std::to_string(h + 1), at, at, at));
        // The relay id binds this row to the relay above, and h % 5 repeats the test in hostFacts,
        // so that adopt_state is set on just the ten hosts whose facts hold an adoption record.
        TRY(db.Exec("INSERT INTO devterm_relay_hosts (device_id, relay_id, desired, generation, phase, facts_json, "
                    "reported_at, front_door_confirmed_at, adopt_state, created_at, updated_at) VALUES "
                    "(?, ?, 'on', 3, 'running', ?, ?, ?, ?, ?, ?)",
                    dev, relay, hostFacts(h), at, at, h % 5 == 0 ? "adopted" : "", at, at));
        if (h < kTtyd) {
          // The listening address reported here matches the url of the gateway row below, and both
          // rows use the same host id: for h = 3 that is gw-3 with a last address part of 31.
          const std::string facts = R"({"hostId":"gw-)" + std::to_string(h) +
                                    R"(","listen":"10.168.0.)" + std::to_string(h * 10 + 1) +
                                    R"(:7681","binarySha256":")" + std::string(64, 'c') + R"("})";
          TRY(db.Exec("INSERT INTO termgw_hosts (host_id, name, url, secret_enc, created_at, updated_at, "
                      "public_entry) VALUES (?, ?, ?, x'00', ?, ?, ?)",
                      "gw-" + std::to_string(h), "gw", "https://10.168.0." + std::to_string(h * 10 + 1) + ":7681",
                      at, at, "https://gw-" + std::to_string(h) + ".example.com"));
          TRY(db.Exec("INSERT INTO termgw_host_adopt (device_id, host_id, desired, adopt_gen, facts_json, "
                      "reported_at, created_at, updated_at) VALUES (?, ?, 'adopt', 1, ?, ?, ?, ?)",
                      dev, "gw-" + std::to_string(h), facts, at, at, at));
        }
      }
      for (int k = 0; k < 5; ++k) {
        TRY(db.Exec("INSERT INTO devterm_ticket_keys (kid, public_key, private_enc, state, created_at) VALUES "
                    "(?, x'01', x'02', ?, ?)",
                    "k" + std::to_string(k), k == 4 ? "active" : "retired", at));
      }
      // The pinned version equals the termgwVersion in hostFacts, so the hosts report the wanted
      // version.
      TRY(db.Exec("INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'pilot', ?), "
                  "('devterm_pilot', '{\"accounts\":[\"a\"],\"devices\":[\"dev-1\"]}', ?), "
                  "('devterm_relay_termgw_version', 'v0.8.1', ?)",
                  at, at, at));
      // The loop's OwnerGranted check rests on this row; the second account gets none.
      TRY(db.Exec("INSERT INTO account_capabilities (account_id, capability) VALUES (?, 'terminal.use@self')",
                  accounts[0]));
      return {};
    });
    // The clock returns the time the rows are stamped with, so the facts stay fresh however long
    // the run lasts. The console origin is also the second entry candidate in every host's facts.
    svc = coordsvc::New(coordsvc::Deps{.Store = st,
                                       .Now = [] { return kNow; },
                                       .OnlineThreshold = [] { return std::chrono::seconds(120); },
                                       .IsOwnerEmail = [](std::string_view e) { return e == "user0@example.com"; },
                                       .DevTermConsoleOrigin = "https://console.example.com"});
  }
  ~fixture() { svc.reset(); }
};

void BM_DevTermServerOwner(benchmark::State& state) {
  fixture f;
  auto ctx = base::Context::Background();
  store::testing::StatementCounter count(*f.st);
  for (auto _ : state) {
    auto v = f.svc->Query.DevTermServer(ctx, f.owner);
    // The order matters: the result is tested before Value is read, and RelayHosts before its
    // members. A pass must show 50 host rows, 10 gateway hosts and 50 relays.
    if (!v || !v->Value.RelayHosts || v->Value.RelayHosts->Rows.size() != kHosts ||
        v->Value.RelayHosts->TtydHosts.size() != kTtyd || v->Value.Relays.size() != kHosts ||
        !v->Value.OwnerGranted) {
      state.SkipWithError(v ? "unexpected view" : v.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  // The lower bound of 1 avoids a division by zero when the loop stops before a counted iteration.
  state.counters["statements_per_call"] =
      static_cast<double>(count.Statements()) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_DevTermServerOwner)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
