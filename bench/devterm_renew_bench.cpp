// Renewing a device-terminal window (DevTerm::Renew) on a real database
// file with 10,000 devices: the key set listed and the credential verified,
// the device, the access decision, the relay choice, the relay, the status,
// the remark and the note scope read, and one open ticket with its device
// ticket minted; the audit line written to a sink that drops it. The key
// table is mid-rotation (an active key and a verify key).
//
// BM_RenewOwner renews the owner's window on its own device (relay choice
// east, the status showing the window attached); BM_RenewGuest a guest's
// window on a device shared to him with a device-terminal grant.
// Reported: time per call and statements per call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/benchutil.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/coordsvc/devterm/devterm_keys.h"
#include "internal/coordsvc/devterm/devterm_windows.h"
#include "internal/coordsvc/services.h"
#include "internal/store/statement_counter.h"
#include "internal/store/store.h"

namespace {

const base::Time kNow = base::Time::Unix(1'800'000'000);
constexpr int kFleet = 10'000;

// Setup runs in a constructor with no benchmark state to report to, so a failure prints its step
// and ends the process.
[[noreturn]] void fail(const char* what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Text().c_str());
  std::abort();
}

struct fixture : bench::Store {
  std::shared_ptr<coordsvc::Services> svc;
  rbac::Subject viewer;  // owner of dev-0, guest on dev-1
  // Each credential is used for every iteration of its benchmark, which relies on Renew accepting
  // the same one repeatedly.
  std::string ownerRenew, guestRenew;

  fixture() : bench::Store("coord-devterm-renew-bench", 2) {
    auto ctx = base::Context::Background();
    const std::string& me = accounts[0];
    const std::string& other = accounts[1];
    viewer = rbac::Subject{.AccountID = me, .IsOwner = false, .Caps = {}};
    const std::string now = kNow.FormatRFC3339Nano();
    // The recursive query makes rows 2 to 9,999, which with dev-0 and dev-1 comes to kFleet.
    // Integer division spreads the virtual addresses without repeats: i = 9,999 gives 9,999 / 250
    // = 39 and 9,999 % 250 + 1 = 250 as the last two parts. Relays and devices are stamped with
    // kNow, the time the service's clock also returns, so they don't age during a long run.
    sql("INSERT INTO account_capabilities (account_id, capability) VALUES ('" + me + "', 'terminal.use@self'), ('" +
        other + "', 'terminal.use@self');"
        "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'on', '2026-01-01T00:00:00Z');"
        "INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, updated_at, "
        "last_seen_at) VALUES "
        "('r-main', 'Main', 'https://r-main.example', 1, 'active', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z', '" + now + "'), "
        "('r-east', 'East', 'https://r-east.example', 0, 'active', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z', '" + now + "');"
        "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kFleet - 1) +
        ") INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, last_seen_at, "
        "version) SELECT 'fleet-' || i, '" + other + "', 'host-' || i, 'linux', 'pk-fleet-' || i, "
        "'10.100.' || (i / 250) || '.' || (i % 250 + 1), '2026-01-01T00:00:00Z', '" + now + "', 'v2.50.0' FROM n");

    for (int i = 0; i < 2; ++i) {
      auto d = bench::numberedDevice(i, i == 0 ? me : other);
      d.ID = "dev-" + std::to_string(i);
      // This range keeps the two measured devices clear of the fleet's 10.100 addresses.
      d.VirtualIP = "10.168.0." + std::to_string(i + 1);
      d.Version = "v2.50.0";
      if (auto r = st->CreateDevice(ctx, d); !r) fail("create device", r.error());
      // Sets the time to kNow whatever CreateDevice stored, so the device's age is zero against
      // the service's 120-second online threshold.
      sql("UPDATE devices SET last_seen_at = '" + now + "' WHERE id = '" + d.ID + "'");
      protocol::DevTermStatus s{.V = 1, .Supported = true, .Listener = "ok", .Helper = "running", .HelperProto = 3,
                                .EffectiveOwnerUser = "user0", .LocalHardening = "ok"};
      // Yields user0 to user7, which covers the shell users named in the sessions and the grant
      // below.
      for (int u = 0; u < 8; ++u) s.EligibleUsers.push_back("user" + std::to_string(u));
      if (i == 0) {
        s.Sessions.push_back({.Viewer = me, .Role = "owner", .Slot = 1, .SID = "w1", .User = "user0",
                              .CreatedAt = kNow, .Attached = 1, .Relays = std::vector<std::string>{"r-east"},
                              .IdleSec = 10});
        if (auto r = st->SetDevTermSlotRemark(ctx, d.ID, me, 1, "db primary", me, kNow); !r) fail("remark", r.error());
        if (auto r = st->SetDevTermRelayChoice(ctx, d.ID, me, "r-east", kNow); !r) fail("choice", r.error());
      } else {
        // The id share-1 ties this session to the share and grant rows inserted below, and user1
        // is the same in session and grant.
        s.Sessions.push_back({.Viewer = me, .Role = "grantee", .Share = "share-1", .Slot = 1, .SID = "g1",
                              .User = "user1", .CreatedAt = kNow, .Attached = 1,
                              .Relays = std::vector<std::string>{"r-main"}, .IdleSec = 5});
        sql("INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
            "created_at, updated_at, caps) VALUES ('share-1', '" + other + "', '" + me + "', 'dev-1', "
            "'accepted', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '[\"share.devterm\"]');"
            "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
            "duration_sec, until_unix, since_unix, dedicated, rev, updated_at) VALUES ('share-1', 'dev-1', '" +
            me + "', 'user1', 1, 0, NULL, 1700, 0, 1, '2026-01-01T00:00:00Z')");
      }
      auto body = base::json::Encode(s);
      if (!body) fail("encode status", body.error());
      if (auto r = st->PutDevTermStatus(ctx, {.DeviceID = d.ID, .ReportedAt = kNow, .ContentHash = "h" + d.ID,
                                              .Body = *body});
          !r) {
        fail("status", r.error());
      }
    }
    // The verify key below is made with the same secret the service receives, so the service holds
    // the secret that key was made with.
    const std::vector<std::string> secrets = {std::string(32, 's')};
    svc = coordsvc::New(coordsvc::Deps{.Store = st,
                                       .Now = [] { return kNow; },
                                       .OnlineThreshold = [] { return std::chrono::seconds(120); },
                                       .DevTermSecrets = secrets});
    if (auto r = coordsvc::RunOnceEnsureTicketKey(*svc, ctx); !r) fail("first key", r.error());
    auto k = coordsvc::newDevTermKey(secrets[0], "verify");
    if (!k) fail("key", k.error());
    if (auto r = st->InsertDevTermTicketKey(ctx, *k, kNow); !r) fail("insert key", r.error());

    // Opening comes last, after the rows, the statuses and both keys are stored; the returned
    // Renew value is what the benchmarks present.
    auto mine = svc->DevTerm.Open(ctx, viewer, "dev-0", 1, "", "");
    if (!mine) fail("open own window", mine.error());
    ownerRenew = mine->Renew;
    auto shared = svc->DevTerm.Open(ctx, viewer, "dev-1", 1, "", "");
    if (!shared) fail("open guest window", shared.error());
    guestRenew = shared->Renew;
  }
  ~fixture() { svc.reset(); }

  void sql(const std::string& text) {
    auto r = st->coreForTest().withConn(base::Context::Background(), [&](store::Exec& db) { return db.ExecScript(text); });
    if (!r) fail("sql", r.error());
  }
};

fixture& shared() {
  (void)base::Context::Background();  // outlives the fixture
  static fixture f;
  return f;
}

// The caller names a relay that agrees with the seeded session: the owner passes his stored choice
// r-east, the guest the default relay r-main.
void renewLoop(benchmark::State& state, const std::string& credential, const std::string& relay) {
  auto& f = shared();
  auto ctx = base::Context::Background();
  std::int64_t audits = 0;
  // The sink holds a reference to the local audits, so it has to be removed before this function
  // returns; a break from the loop still reaches that reset.
  base::SetLogSink([&](std::string_view) { ++audits; });
  // Created after shared() has built the fixture, so the setup statements stay out of the count.
  store::testing::StatementCounter count(*f.st);
  for (auto _ : state) {
    auto t = f.svc->DevTerm.Renew(ctx, f.viewer, credential, relay);
    if (!t || t->Ticket.empty()) {
      state.SkipWithError(t ? "empty ticket" : t.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(t);
  }
  base::SetLogSink({});
  const double calls = static_cast<double>(state.iterations());
  state.counters["statements_per_call"] = static_cast<double>(count.Statements()) / calls;
  state.counters["audit_lines_per_call"] = static_cast<double>(audits) / calls;
}

void BM_RenewOwner(benchmark::State& state) { renewLoop(state, shared().ownerRenew, "r-east"); }
BENCHMARK(BM_RenewOwner)->Unit(benchmark::kMicrosecond);

void BM_RenewGuest(benchmark::State& state) { renewLoop(state, shared().guestRenew, "r-main"); }
BENCHMARK(BM_RenewGuest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
