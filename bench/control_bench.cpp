// The remote-control queue and the upgrade orchestrator on a real database
// file: Enqueue of "get_state" to 1,000 online devices of one account, and
// the first Tick over 1,000 accounts with three queued upgrades each (one
// dispatch per account). Each also reports the transactions committed and
// the statements run on the store's writer connection per device (per
// account for the tick), counted with SQLite's commit hook and statement
// trace (reads on the reader connections are not counted), and BM_Commit
// the cost of one small committed write on the same file. Times are wall
// clock: the commits wait for the disk.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/benchutil.h"
#include "internal/coordsvc/fleet/control.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"

namespace {

namespace fs = std::filesystem;

// The services' clock stands still at this time and the rows are dated from it, so a device seen
// 60 s before it stays inside the 120 s online threshold however long a run takes.
const base::Time kNow = base::Time::Unix(1'800'000'000);

struct counts {
  std::int64_t commits = 0, statements = 0;
};

// Zero lets the commit go ahead; any other value would make SQLite roll it back.
int onCommit(void* p) {
  ++static_cast<counts*>(p)->commits;
  return 0;
}
// The trace mask asks for statement starts only, so the event type needs no check. BEGIN and
// COMMIT count as well when they are run as statements.
int onStatement(unsigned, void* p, void*, void*) {
  ++static_cast<counts*>(p)->statements;
  return 0;
}

// Counts the commits and statements of the store's connection while alive.
class counter {
 public:
  // SQLite keeps the address of c_, so the object must stay where it is and must end before the
  // store it refers to. The destructor takes the hooks off before c_ goes away.
  explicit counter(store::sqliteStore& st) : st_(st) { set(&c_); }
  ~counter() { set(nullptr); }
  const counts& get() const { return c_; }

 private:
  // Null removes both hooks. A connection has room for one commit hook and one trace callback, so
  // a second counter on the same store would silently replace the first.
  void set(counts* c) {
    (void)st_.coreForTest().withConn(base::Context::Background(), [&](store::Exec& db) -> base::Result<void> {
      sqlite3_commit_hook(db.raw(), c ? onCommit : nullptr, c);
      sqlite3_trace_v2(db.raw(), c ? SQLITE_TRACE_STMT : 0, c ? onStatement : nullptr, c);
      return {};
    });
  }
  store::sqliteStore& st_;
  counts c_;
};

// Ends the process at once without running destructors, so the temporary directory stays behind
// after a failed setup.
void fail(const char* what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Text().c_str());
  std::abort();
}

std::shared_ptr<coordsvc::Services> services(std::shared_ptr<store::sqliteStore> st) {
  // The latest version equals the target of the upgrades that fill queues, and the devices report
  // the older v2.0.0.
  return coordsvc::New(coordsvc::Deps{.Store = std::move(st),
                                      .Now = [] { return kNow; },
                                      .Writable = [] { return true; },
                                      .LatestVersion = [] { return std::string("v2.1.0"); },
                                      .OnlineThreshold = [] { return std::chrono::seconds(120); }});
}

// `devicesPerAccount` devices in each of `accounts` accounts, on v2.0.0 and
// seen a minute ago; with `queued`, one queued upgrade to v2.1.0 per device.
void fill(store::sqliteStore& st, int accounts, int devicesPerAccount, bool queued) {
  auto ctx = base::Context::Background();
  auto r = st.coreForTest().withTx(ctx, [&](store::Exec& db) -> base::Result<void> {
    // Runs on across accounts, which keeps device ids, keys and addresses unique: with three
    // devices each, account 5 starts at dev-15.
    int n = 0;
    for (int a = 0; a < accounts; ++a) {
      const std::string acct = "acct-" + std::to_string(a);
      TRY(db.Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES (?, ?, 'x', ?)", acct,
                  acct + "@example.com", store::rfc3339Sec(kNow)));
      for (int d = 0; d < devicesPerAccount; ++d, ++n) {
        protocol::Device dev;
        dev.ID = "dev-" + std::to_string(n);
        dev.AccountID = acct;
        dev.Hostname = "host-" + std::to_string(n);
        dev.OS = "linux";
        dev.PublicKey = "pk-" + std::to_string(n);
        dev.VirtualIP = "10." + std::to_string(100 + n / 65536) + "." + std::to_string(n / 256 % 256) + "." +
                        std::to_string(n % 256);
        dev.CreatedAt = kNow;
        TRY(store::insertDevice(db, dev));
        TRY(db.Exec("UPDATE devices SET version = 'v2.0.0', agent_session_id = 'sess', last_seen_at = ? "
                    "WHERE id = ?",
                    store::rfc3339Sec(kNow.Add(-std::chrono::minutes(1))), dev.ID));
        if (!queued) continue;
        // The first device's upgrade was queued an hour ago and each next one a second later, so
        // the rows of one account have a definite order in time.
        const base::Time at = kNow.Add(std::chrono::seconds(-3600 + d));
        // The baseline version and session repeat what the device row holds, so the queued upgrade
        // matches the device's present state.
        TRY(db.Exec("INSERT INTO command_status (request_id, account_id, device_id, action, lifecycle, target, "
                    "baseline, confirm_deadline, created_at, updated_at, baseline_session_id) "
                    "VALUES (?, ?, ?, 'trigger_upgrade', 'queued', 'v2.1.0', 'v2.0.0', ?, ?, ?, 'sess')",
                    "up-" + dev.ID, acct, dev.ID, store::rfc3339Sec(at.Add(std::chrono::minutes(25))),
                    store::rfc3339Sec(at), store::rfc3339Sec(at)));
      }
    }
    return {};
  });
  if (!r) fail("fill", r.error());
}

void report(benchmark::State& state, const counts& c, std::int64_t units) {
  // Units handled over the whole run: 5 rounds of 1,000 devices make 5,000, so a single commit per
  // round would show as 0.001 per device.
  const double per = static_cast<double>(state.iterations() * units);
  state.counters["commits_per_unit"] = static_cast<double>(c.commits) / per;
  state.counters["writer_statements_per_unit"] = static_cast<double>(c.statements) / per;
  // The library multiplies by the rounds, divides by the time and inverts, which leaves seconds
  // per unit: 1,000 units in a 50 ms round give 50 microseconds.
  state.counters["per_unit"] =
      benchmark::Counter(static_cast<double>(units), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void BM_EnqueueGetState(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  bench::TempDir dir("coord-control-bench");
  {
    auto st = store::Open((dir / "coord.db").string(), false);
    if (!st) fail("open", st.error());
    fill(**st, 1, devices, false);
    auto svc = services(*st);
    // One request serves every round, and the store is not reset between them, so later rounds run
    // over what earlier ones left behind.
    coordsvc::EnqueueRequest req{.Action = "get_state", .OnlineOnly = true};
    for (int i = 0; i < devices; ++i) req.DeviceIDs.push_back("dev-" + std::to_string(i));
    const rbac::Subject owner{.AccountID = "acct-0", .IsOwner = true};
    auto ctx = base::Context::Background();
    // Made after the fill, so the setup is not counted, and declared after the store, so the hooks
    // come off while the connection is still open.
    counter count(**st);
    for (auto _ : state) {
      auto out = svc->Control.Enqueue(ctx, owner, req);
      // Checks the number of outcomes but the result of the first one only. SkipWithError does not
      // leave the loop body by itself, hence the break.
      if (!out || out->size() != static_cast<std::size_t>(devices) || (*out)[0].Result != "enqueued") {
        state.SkipWithError("enqueue");
        break;
      }
    }
    report(state, count.get(), devices);
  }
}

// A tick changes the queued rows, so only the first one over a given file does the work to be
// measured. Each round therefore starts from its own copy of a template that is filled once.
void BM_FirstTick(benchmark::State& state) {
  const int accounts = static_cast<int>(state.range(0));
  bench::TempDir dir("coord-tick-bench");
  const auto tmpl = dir / "template.db";
  {
    // The block closes the template before it is copied. Only the main file is copied, and rows
    // still in a write-ahead log would be missing from it.
    auto st = store::Open(tmpl.string(), false);
    if (!st) fail("open", st.error());
    fill(**st, accounts, 3, true);
  }
  counts total;
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    const auto work = dir / "work.db";
    // copy_file fails on an existing target, and a log left from the last round must not meet the
    // new database. Removing a file that is not there is no error.
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(work.string() + ext);
    fs::copy_file(tmpl, work);
    auto st = store::Open(work.string(), false);
    if (!st) fail("open", st.error());
    auto svc = services(*st);
    {
      // Lives only around the tick: putting the hooks on and taking them off falls in paused time,
      // and the check below is not counted. Its figures are added to total before it ends.
      counter count(**st);
      state.ResumeTiming();
      svc->Upgrades.Tick(ctx);
      state.PauseTiming();
      total.commits += count.get().commits;
      total.statements += count.get().statements;
    }
    auto running = (*st)->coreForTest().withConn(ctx, [](store::Exec& db) {
      return db.QueryRow("SELECT COUNT(*) FROM command_status WHERE lifecycle = 'running'");
    });
    // One upgrade per account must be running, 1,000 of the 3,000 queued; more or fewer means the
    // tick did other work than the benchmark reports.
    if (!running || running->Int(0) != accounts) state.SkipWithError("tick");
    // The services share ownership of the store, so both must let go before the file closes and
    // the next round can replace it.
    svc.reset();
    st->reset();
    state.ResumeTiming();
  }
  report(state, total, accounts);
}

// One small committed write, the unit of the two above.
void BM_Commit(benchmark::State& state) {
  bench::TempDir dir("coord-commit-bench");
  {
    auto st = store::Open((dir / "coord.db").string(), false);
    if (!st) fail("open", st.error());
    auto ctx = base::Context::Background();
    for (auto _ : state) {
      auto r = (*st)->coreForTest().withConn(ctx, [](store::Exec& db) {
        // The key is the same in every round, so the table does not grow and later rounds write
        // the same single row.
        return db.Exec("INSERT OR REPLACE INTO coord_settings (key, value, updated_at) VALUES ('bench', 'x', 't')");
      });
      if (!r) state.SkipWithError("commit");
    }
  }
}

// Real time is used because CPU time leaves out the wait for the disk.
BENCHMARK(BM_EnqueueGetState)->Arg(1000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
// The round count is fixed since each round's copying and opening is paused time, which the
// library would not see when choosing how many rounds to run.
BENCHMARK(BM_FirstTick)->Arg(1000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Commit)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
