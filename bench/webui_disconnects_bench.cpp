// The disconnect diagnosis page over a real SQLite file holding 100,000
// episodes of one account (two devices, every tenth episode with three
// samples): the page and its body (page 0 and a middle page), and the CSV
// export of a device filter matching 10,000 of them.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/benchutil.h"
#include "bench/signin.h"
#include "internal/base/context.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/console_session.h"

namespace {

using namespace std::chrono_literals;

constexpr int kEpisodes = 100'000;

// Holds all that the requests share. Members are destroyed in reverse order, so dir, declared
// first, outlives the store and the handler that use it.
struct Fixture {
  bench::TempDir dir{"webui-disconnects-bench"};
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<token::Issuer> issuer;
  httpd::Handler routes;
  std::string member;

  Fixture() {
    st = *store::Open((dir / "coord.db").string(), false);
    auto ctx = base::Context::Background();
    const std::string acct = *st->CreateAccount(ctx, "user@example.test", "x", false);
    for (const char* cap : {"disconnect.view@self", "disconnect.manage@self", "diag.view@self"})
      (void)st->GrantCapability(ctx, acct, cap);
    for (int d = 0; d < 3; ++d) {
      protocol::Device dev;
      dev.ID = "dev_" + std::to_string(d);
      dev.AccountID = acct;
      dev.Hostname = "host-" + dev.ID;
      dev.OS = "linux";
      // The samples below name their peer as "pk-dev_1", which is the key this pattern gives
      // dev_1. Change both together.
      dev.PublicKey = "pk-" + dev.ID;
      // Starts at .2, since .1 is the ServerVIP handed to the console.
      dev.VirtualIP = "10.168.0." + std::to_string(d + 2);
      dev.CreatedAt = base::Time::Unix(1'780'000'000);
      (void)st->CreateDevice(ctx, dev);
    }
    // Episode i starts i minutes before 2026-12-01; every tenth reported by
    // dev_2 (the export's filter), the others by dev_0 towards dev_1.
    const std::string samples =
        R"([{"ts":"2026-11-30T00:00:00Z","coordReachable":true,"linkState":"down","peers":[{"peerPublicKey":"pk-dev_1","probeRttMs":12.5}]},)"
        R"({"ts":"2026-11-30T00:00:05Z","linkState":"down"},{"ts":"2026-11-30T00:00:10Z","linkState":"good"}])";
    // One recursive statement makes all rows, with i running from 0 to 99,999: the step adds 1
    // while i is below kEpisodes - 1, so 99,998 yields the last row. The episodes reach back about
    // 69 days. Episode 0 has no end and counts as ongoing, the others end after 30 seconds, and
    // every third is not recovered. The samples can sit inside SQL single quotes because their
    // JSON holds none.
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kEpisodes - 1) +
        ") INSERT INTO disconnect_episodes (id, account_id, reporter_device_id, peer_device_id, subject, started_at, "
        "ended_at, duration_sec, recovered, \"trigger\", recovery_note, samples, reported_at) "
        "SELECT printf('ep_%06d', i), '" + acct + "', CASE WHEN i % 10 = 0 THEN 'dev_2' ELSE 'dev_0' END, "
        "'dev_1', 'peer', strftime('%Y-%m-%dT%H:%M:%SZ', '2026-12-01', printf('-%d minutes', i)), "
        "CASE WHEN i = 0 THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%SZ', '2026-12-01', printf('-%d minutes', i), "
        "'+30 seconds') END, 30, i % 3 != 0, 'probe_loss', 'handshake resumed', "
        "CASE WHEN i % 10 = 0 THEN '" + samples + "' ELSE '[]' END, '2026-12-01T00:00:00Z' FROM n";
    // A failed seed ends the process, as timings over a partly filled database would mean nothing.
    auto r = st->coreForTest().withConn(ctx, [&](store::Exec& db) { return db.ExecScript(sql); });
    if (!r) {
      std::fprintf(stderr, "seed: %s\n", r.error().Text().c_str());
      std::abort();
    }
    issuer = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    auto console = webui::newConsoleServer({.Store = std::make_shared<coordsvc::StoreWebReader>(st), .Tokens = issuer,
                                            .ServerVIP = "10.168.0.1", .DisconnectRetentionDays = 3,
                                            .Writable = true});
    routes = console->routes();
    // Signed in once here and replayed by serve on every request, so the sign-in itself is not
    // timed.
    member = bench::signIn(*st, *issuer, acct).cookies;
  }

  // Calls the route table in process, with no socket. Request, headers and response are new on
  // each call, so nothing carries over between iterations except the store.
  int serve(const std::string& target, std::size_t* bytes) {
    httpd::Headers hd;
    hd.Add("Host", "coord.test");
    hd.Add("Cookie", member);
    auto r = httpd::Request::Make("GET", target, std::move(hd));
    httpd::Response w;
    routes(*r, w);
    (void)w.Flush();
    *bytes = w.Body().size();
    return w.Status();
  }
};

// The first caller pays for the seeding and later benchmarks reuse the same database. run calls
// this before its loop, which keeps the seeding out of the timing.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const std::string& target) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Any status but 200 marks the benchmark as failed, so the speed of an error or redirect
    // answer is not reported as a page timing.
    if (f.serve(target, &bytes) != 200) state.SkipWithError("request failed");
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Page(benchmark::State& state) { run(state, "/ui/disconnects"); }
BENCHMARK(BM_Page)->Unit(benchmark::kMillisecond);

void BM_Body(benchmark::State& state) { run(state, "/ui/disconnects/body"); }
BENCHMARK(BM_Body)->Unit(benchmark::kMillisecond);

void BM_BodyMiddlePage(benchmark::State& state) { run(state, "/ui/disconnects/body?page=1000"); }
BENCHMARK(BM_BodyMiddlePage)->Unit(benchmark::kMillisecond);

// 10,000 matching rows (every tenth episode, one in ten with samples).
void BM_Export10k(benchmark::State& state) {
  run(state, "/ui/disconnects/export?device=dev_2");
  // Counts 100,000 / 10 = 10,000 items per iteration, so the reported item rate reads as exported
  // rows per second. It must follow the share of episodes that the seed gives dev_2.
  state.SetItemsProcessed(state.iterations() * (kEpisodes / 10));
}
BENCHMARK(BM_Export10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
