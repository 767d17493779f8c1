// The device-terminal page's read model (Query::DeviceTerminals) on a real
// database file: a viewer with 200 online devices of his own, each with a
// terminal status of 5 windows (one attached through a relay, one with a
// recorded relay), a remark and a relay choice on some, and 20 devices of
// another account shared to him with device-terminal grants, each with a
// status holding one of his guest windows; three active relays (one the
// default, one on a managed host of the viewer's) and a pending one.
// Reported: time per call, statements per call and per row.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/benchutil.h"
#include "internal/base/json.h"
#include "internal/coordsvc/devterm/devterm_page.h"
#include "internal/coordsvc/services.h"
#include "internal/store/statement_counter.h"
#include "internal/store/store.h"

namespace {

// Used for the last contacts, the reports and the services' clock alike, so every device has an
// age of zero and counts as online throughout.
const base::Time kNow = base::Time::Unix(1'800'000'000);
constexpr int kOwn = 200;
// Devices 0 to 199 are the viewer's and 200 to 219 the other account's, so the page must show 220
// rows.
constexpr int kGuest = 20;

[[noreturn]] void fail(const char* what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Text().c_str());
  std::abort();
}

// The store and its directory are in the base, which is built before the services and ends after
// them.
struct fixture : bench::Store {
  std::shared_ptr<coordsvc::Services> svc;
  rbac::Subject viewer;

  fixture() : bench::Store("coord-devterm-page-bench", 2) {
    auto ctx = base::Context::Background();
    const std::string& me = accounts[0];
    const std::string& other = accounts[1];
    viewer = rbac::Subject{.AccountID = me, .IsOwner = false, .Caps = {}};
    // The terminal mode is switched on and both accounts hold the capability. Of the relays,
    // r-main and r-home were seen just now, r-east never, and r-new is pending. The host row ties
    // r-home to dev-0, whose note the benchmark later expects as that relay's name.
    sql("INSERT INTO account_capabilities (account_id, capability) VALUES ('" + me + "', 'terminal.use@self'), ('" +
        other + "', 'terminal.use@self');"
        "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'on', '2026-01-01T00:00:00Z');"
        "INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, updated_at, "
        "last_seen_at) VALUES "
        "('r-main', 'Main', 'https://r-main', 1, 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '" +
        kNow.FormatRFC3339Nano() + "'), "
        "('r-east', 'East', 'https://r-east', 0, 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', NULL), "
        "('r-home', 'Home', 'https://r-home', 0, 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '" +
        kNow.FormatRFC3339Nano() + "'), "
        "('r-new', 'New', 'https://r-new', 0, 'pending', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', NULL);"
        "INSERT INTO devterm_relay_hosts (device_id, relay_id, desired, created_at, updated_at) "
        "VALUES ('dev-0', 'r-home', 'on', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");

    for (int i = 0; i < kOwn + kGuest; ++i) {
      const bool own = i < kOwn;
      auto d = bench::numberedDevice(i, own ? me : other);
      d.Version = "v2.50.0";
      if (auto r = st->CreateDevice(ctx, d); !r) fail("create device", r.error());
      // The last contact is written on its own after the insert. Every third device also gets a
      // note, beginning with "box 0" on dev-0, which the check in the benchmark relies on.
      sql("UPDATE devices SET last_seen_at = '" + kNow.FormatRFC3339Nano() + "'" +
          (i % 3 == 0 ? ", note = 'box " + std::to_string(i) + "'" : std::string()) + " WHERE id = '" + d.ID + "'");
      protocol::DevTermStatus s{.V = 1, .Supported = true, .Listener = "ok", .Helper = "running", .HelperProto = 3,
                                .EffectiveOwnerUser = "user0", .LocalHardening = "ok"};
      // The list covers user0 and user1, the users that the windows below run as.
      for (int u = 0; u < 8; ++u) s.EligibleUsers.push_back("user" + std::to_string(u));
      if (own) {
        // Only slot 1 is attached, through r-main. Slots 2 to 5 have no relay in the status and
        // idle times of 20 to 50 seconds.
        for (int slot = 1; slot <= 5; ++slot) {
          s.Sessions.push_back({.Viewer = me, .Role = "owner", .Slot = slot, .SID = "w" + std::to_string(slot),
                                .User = "user0", .CreatedAt = kNow, .Attached = slot == 1 ? 1 : 0,
                                .Relays = slot == 1 ? std::vector<std::string>{"r-main"} : std::vector<std::string>{},
                                .IdleSec = 10 * slot});
        }
        // Every fourth device, 50 of the 200, has a remark on slot 2 and a chosen relay; the
        // others take the path without either.
        if (i % 4 == 0) {
          if (auto r = st->SetDevTermSlotRemark(ctx, d.ID, me, 2, "db primary", me, kNow); !r) fail("remark", r.error());
          if (auto r = st->SetDevTermRelayChoice(ctx, d.ID, me, "r-east", kNow); !r) fail("choice", r.error());
        }
        // The slot and SID must name a window of the status above: slot 2 got "w2" there. That
        // window is detached, so its relay is known from this record alone.
        if (auto r = st->UpsertDevTermSlotRelay(ctx, {.DeviceID = d.ID, .ViewerAccountID = me, .Slot = 2,
                                                      .SID = "w2", .RelayID = "r-east", .SeenAt = kNow});
            !r) {
          fail("slot relay", r.error());
        }
      } else {
        // The same id goes into the window, the share and the grant, and links the three.
        const std::string share = "share-" + std::to_string(i);
        s.Sessions.push_back({.Viewer = me, .Role = "grantee", .Share = share, .Slot = 1, .SID = "g1",
                              .User = "user1", .CreatedAt = kNow, .Attached = 1,
                              .Relays = std::vector<std::string>{"r-main"}, .IdleSec = 5});
        // The share is written before the grant that refers to it. The grant never ends: never is
        // 1 and until_unix stays NULL.
        sql("INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
            "created_at, updated_at, caps) VALUES ('" + share + "', '" + other + "', '" + me + "', '" + d.ID +
            "', 'accepted', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '[\"share.devterm\"]');"
            "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
            "duration_sec, until_unix, since_unix, dedicated, rev, updated_at) VALUES ('" + share + "', '" + d.ID +
            "', '" + me + "', 'user1', 1, 0, NULL, 1700, 0, 1, '2026-01-01T00:00:00Z')");
      }
      // Encoded only now, when the windows of either branch are in the status.
      auto body = base::json::Encode(s);
      if (!body) fail("encode status", body.error());
      if (auto r = st->PutDevTermStatus(ctx, {.DeviceID = d.ID, .ReportedAt = kNow, .ContentHash = "h" + d.ID,
                                              .Body = *body});
          !r) {
        fail("status", r.error());
      }
    }
    // The 120 s threshold is measured against the same fixed time as the rows, so a slow setup
    // cannot turn devices offline.
    svc = coordsvc::New(coordsvc::Deps{.Store = st,
                                       .Now = [] { return kNow; },
                                       .OnlineThreshold = [] { return std::chrono::seconds(120); }});
  }
  ~fixture() { svc.reset(); }

  // Takes several statements separated by semicolons. Callers paste values straight into the text,
  // so these must not contain a single quote.
  void sql(const std::string& text) {
    auto r = st->coreForTest().withConn(base::Context::Background(), [&](store::Exec& db) { return db.ExecScript(text); });
    if (!r) fail("sql", r.error());
  }
};

void BM_DeviceTerminals(benchmark::State& state) {
  // Built before the loop and so not timed, but made anew each time the library calls this
  // function, which it may do more than once to settle the number of rounds.
  fixture f;
  auto ctx = base::Context::Background();
  std::int64_t rows = 0;
  // Starts after the fixture is filled, so only the page's own statements are counted.
  store::testing::StatementCounter count(*f.st);
  for (auto _ : state) {
    auto v = f.svc->Query.DeviceTerminals(ctx, f.viewer, coordsvc::Scope{});
    // The first row is the viewer's own and the last one shared, so both ways to an openable
    // terminal are checked. Three relays means the pending one is left out, and the third must
    // carry the note of its host dev-0 instead of its stored name "Home".
    if (!v || v->Value.Rows.size() != kOwn + kGuest || !v->Value.Rows.front().Openable ||
        !v->Value.Rows.back().Openable || v->Value.Relays.size() != 3 || v->Value.Relays[2].Name != "box 0") {
      state.SkipWithError("device terminals");
      break;
    }
    // Kept for the figures after the loop. It stays 0 if the first call fails, and the division by
    // rows below is then skipped.
    rows = static_cast<std::int64_t>(v->Value.Rows.size());
    benchmark::DoNotOptimize(v);
  }
  const double calls = static_cast<double>(state.iterations());
  state.counters["statements_per_call"] = static_cast<double>(count.Statements()) / calls;
  // Tells a fixed number of queries from one per device: 11 statements for 220 rows give 0.05,
  // while a query for each row would push this to 1 or more.
  state.counters["statements_per_row"] = rows ? static_cast<double>(count.Statements()) / calls / rows : 0;
}
BENCHMARK(BM_DeviceTerminals)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
