// One hundred thousand agents without their sockets: a database of
// 100,000 devices in 1,000 accounts of 100, and every cost of the fleet
// that needs no connection, each at the 17,000 point (what one coord can
// hold on real sockets under a 20,000-descriptor limit) and at 100,000:
//   - start-up of the coord binary on that database to its first listener:
//     the restart of a fleet in step, and the first start over the same
//     devices with nothing coord writes beside them yet (after an upgrade:
//     no capability backfill, no terminal plans);
//   - the per-account listings, built afresh for every account, with the
//     stamp columns a stamp batch gives them and their encoded entries
//     (time and heap);
//   - the last-seen stamps of one second (one answer per agent per 30 s)
//     and of every agent at once, accepted and written as one batch;
//   - the long-poll registry: heap per parked wait (notifier node, deadline
//     and the parked poll's own state; the connection is not counted), the
//     wake-up walk of one account among all the parked, and the sweep of
//     one second's deadlines;
//   - one steady second's answers (one per agent per 30 s, of 100 peers)
//     built and encoded.
// The last benchmark projects the CPU and memory of 100,000 real agents
// from these and from the figures measured on real sockets at 17,000
// (bench/fleet/run.sh, SETS=17k), which the environment may give:
//   FLEET17K="plain_ms=0.50 tls_ms=0.80 plain_kib=2.6 tls_kib=18.6"
// (coord CPU per steady answer in ms and memory per parked poll over the
// accounts' listings in KiB, plain and TLS). The projection is printed after the table as well.
//   build/release/bench/fleet100k_bench            every figure and the projection
// FLEET100K_KEEP=1 keeps the database directory (printed at the start),
// with startup/pristine.db, the database before any start, and
// startup/first.db, the one of the first start, for profiling.
// FLEET100K_COORD=path starts that coord binary instead of the one built
// beside the benchmark (a start-up before and after a change).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "cmd/coord/capbackfill.h"
#include "internal/base/json.h"
#include "internal/coordapi/longpoll.h"
#include "internal/coordapi/peerentries.h"
#include "internal/coordapi/peers.h"
#include "internal/coordsvc/devterm/devterm_plans.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/random.h"
#include "internal/store/store.h"
#include "internal/topology/notifier.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kAccounts = 1000;
constexpr int kPerAccount = 100;
constexpr int kDevices = kAccounts * kPerAccount;
// The two points: real sockets reach 17,000 here; 100,000 is the goal.
constexpr int kAt17k = 17'000;
// One answer per agent per 30 s server time-out.
constexpr double kTimeout = 30.0;
int perSecond(int agents) { return static_cast<int>(agents / kTimeout + 0.5); }

std::string deviceID(int i) { return fmt::format("dev-{:04}-{:03}", i / kPerAccount, i % kPerAccount); }

std::size_t heapBytes() { return mallinfo2().uordblks; }

double processCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The figures the projection is made from, by name, as the benchmarks
// last measured them.
std::map<std::string, double>& figures() {
  static std::map<std::string, double> f;
  return f;
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "fleet100k_bench: %s\n", msg.c_str());
  std::exit(1);
}

// The coord binary the benchmarks start.
std::string coordBinary() {
  const char* other = std::getenv("FLEET100K_COORD");
  return other && *other ? other : COORD_BINARY;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& err) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The database: made by `coord init-db`, 1,000 accounts through the store,
// then 100,000 device rows written in one transaction (as enrolment would
// leave them, without the HTTP round trips), and what a running primary
// has left beside them by then: the one-off capability backfill recorded
// (its grants made) and every device's terminal plan in step (the switch
// off: each plan names its owner and nobody else), so that a start is the
// restart of a fleet. startup/first.db holds the devices without those (a
// first start after an upgrade, or over rows written behind coord's back).
// Addresses come from 10.160.0.0/12: a /16 holds only 65,534 devices.
struct Fleet {
  fs::path dir;
  std::shared_ptr<store::sqliteStore> st;
  std::vector<std::string> accounts;  // ids, by index
  std::vector<std::string> emails;
  std::vector<protocol::DerpRegion> regions{{.RegionID = "r1", .Hostname = "relay1.example.com", .Port = 443}};
  std::vector<std::string> coordServers{"https://coord.example.com"};
  coordapi::peerEntryCache entries;

  Fleet() {
    char tmpl[] = "/tmp/coord-fleet100k-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    dir = tmpl;
    const auto db = (dir / "coord.db").string();
    const auto t0 = Clock::now();
    pid_t init = spawn({coordBinary(), "init-db", "--db", db}, {}, (dir / "init.err").string());
    int status = 0;
    if (init <= 0 || ::waitpid(init, &status, 0) != init || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      die("coord init-db failed: " + slurp(dir / "init.err"));
    }
    {
      auto s = store::Open(db, false);
      if (!s) die("open: " + s.error().Text());
      auto ctx = base::Context::Background();
      for (int a = 0; a < kAccounts; ++a) {
        emails.push_back(fmt::format("fleet{}@example.com", a));
        auto id = (*s)->CreateAccount(ctx, emails.back(), "x", false);
        if (!id) die("create account: " + id.error().Text());
        accounts.push_back(*id);
      }
      (void)(*s)->Close();
    }
    writeDevices(db);
    fs::create_directories(dir / "startup");
    fs::copy_file(db, dir / "startup" / "first.db");
    writeInStep(db);
    // The start-up benchmark's own copy, as the rows were written.
    fs::copy_file(db, dir / "startup" / "coord.db");
    if (keep()) fs::copy_file(db, dir / "startup" / "pristine.db");
    auto s = store::Open(db, false);
    if (!s) die("open: " + s.error().Text());
    st = *s;
    std::fprintf(stderr, "fleet100k_bench: %d devices in %d accounts written in %.1f s (%s)\n", kDevices, kAccounts,
                 std::chrono::duration<double>(Clock::now() - t0).count(), dir.c_str());
  }
  ~Fleet() {
    st.reset();
    if (keep()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static bool keep() { return std::getenv("FLEET100K_KEEP") != nullptr; }

  // Runs body(handle, exec) in one transaction on the database file, then
  // folds the WAL into the file (so that a copy of the file is the whole
  // database).
  template <typename F>
  static void inTransaction(const std::string& db, F&& body) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("sqlite open");
    auto exec = [&](const char* sql) {
      if (sqlite3_exec(h, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        die(std::string("sqlite: ") + sqlite3_errmsg(h));
      }
    };
    exec("PRAGMA foreign_keys = ON");
    exec("BEGIN IMMEDIATE");
    body(h, exec);
    exec("COMMIT");
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(h);
  }

  void writeDevices(const std::string& db) {
    inTransaction(db, [&](sqlite3* h, auto&&) {
      sqlite3_stmt* ins = nullptr;
      if (sqlite3_prepare_v2(h,
                             "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, "
                             "last_endpoint, created_at, applied_vip, version, tags) VALUES (?, ?, ?, 'linux', ?, ?, "
                             "?, ?, ?, 'v2.20.0', '[\"tag:server\"]')",
                             -1, &ins, nullptr) != SQLITE_OK) {
        die(std::string("sqlite prepare: ") + sqlite3_errmsg(h));
      }
      std::mt19937_64 rng(42);
      for (int i = 0; i < kDevices; ++i) {
        std::string key(32, '\0');
        for (auto& c : key) c = static_cast<char>(rng());
        const std::string id = deviceID(i);
        const std::string host = fmt::format("host-{}", i);
        const std::string pk = crypto::Base64Encode(key, crypto::Base64::Std);
        const int at = i + 1;  // 10.160.0.1 on
        const std::string ip = fmt::format("10.{}.{}.{}", 160 + at / 65536, (at / 256) % 256, at % 256);
        const std::string ep = fmt::format("192.0.2.{}:41641", i % 250 + 1);
        const std::string created = fmt::format("2026-01-01T{:02}:{:02}:{:02}Z", i / 3600 % 24, i / 60 % 60, i % 60);
        const std::string* text[] = {&id, &accounts[i / kPerAccount], &host, &pk, &ip, &ep, &created, &ip};
        for (int k = 0; k < 8; ++k) sqlite3_bind_text(ins, k + 1, text[k]->c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(ins) != SQLITE_DONE) die(std::string("insert: ") + sqlite3_errmsg(h));
        sqlite3_reset(ins);
      }
      sqlite3_finalize(ins);
    });
  }

  // The backfill's marker and grants (the owner's account, fleet0, takes
  // none), and the plans.
  void writeInStep(const std::string& db) {
    inTransaction(db, [&](sqlite3* h, auto&& exec) {
      sqlite3_stmt* put = nullptr;
      auto prepare = [&](const char* sql) {
        if (put) sqlite3_finalize(put);
        if (sqlite3_prepare_v2(h, sql, -1, &put, nullptr) != SQLITE_OK) {
          die(std::string("sqlite prepare: ") + sqlite3_errmsg(h));
        }
      };
      auto step = [&](std::initializer_list<std::string_view> values) {
        int k = 0;
        for (auto v : values) sqlite3_bind_text(put, ++k, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(put) != SQLITE_DONE) die(std::string("insert: ") + sqlite3_errmsg(h));
        sqlite3_reset(put);
      };
      exec(fmt::format("INSERT INTO maintenance_markers (name, applied_at) VALUES ('{}', '2026-01-01T00:00:00Z')",
                       coordcmd::kCLIEquivalentBackfillMarker)
               .c_str());
      prepare("INSERT INTO account_capabilities (account_id, capability) VALUES (?, ?)");
      for (int a = 1; a < kAccounts; ++a) {
        for (auto cap : coordcmd::kCLIEquivalentCapabilities) step({accounts[a], cap});
      }
      prepare("INSERT INTO devterm_peer_plan (device_id, enabled, oacct, viewers, relay_ids, computed_at, plan_hash) "
              "VALUES (?, 0, ?, '[]', '[]', '2026-01-01T00:00:00Z', ?)");
      for (int i = 0; i < kDevices; ++i) {
        const std::string& account = accounts[i / kPerAccount];
        step({deviceID(i), account, coordsvc::devTermPlan{.Enabled = false, .Oacct = account}.hash()});
      }
      sqlite3_finalize(put);
    });
  }

  coordapi::peerListEnv env(bool writable) {
    return coordapi::peerListEnv{.Store = *st,
                                 .Regions = regions,
                                 .Writable = writable,
                                 .DefaultCoordServers = coordServers,
                                 .BumpLifecycle = nullptr,
                                 .Now = base::Time::Now(),
                                 .Entries = &entries};
  }
};

Fleet& fleet() {
  static Fleet f;
  return f;
}

// A free loopback port: bound to port 0 and let go.
std::string freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
}

struct started {
  double Secs = 0;
  double RssMiB = 0;
};

// Starts the coord binary as a primary on the database db (in the fleet's
// startup directory), waits up to limit for its plain listener, reads its
// resident memory then and stops it; an error text when it did not come up.
std::variant<started, std::string> startToListener(const Fleet& f, const fs::path& db, Clock::duration limit) {
  const fs::path run = f.dir / "startup";
  std::ofstream(run / "role") << "primary\n";
  std::ofstream(run / "regions.json")
      << R"([{"regionId":"r1","regionName":"One","hostname":"relay1.example.com","port":443}])";
  const std::string addr = freePort();
  const fs::path err = run / "coord.err";
  const auto t0 = Clock::now();
  pid_t pid = spawn({coordBinary(), "--role-file", (run / "role").string(), "--admin-addr", freePort(),
                     "--metrics-addr", freePort(), "--gw-auth-addr", freePort(), "--admin-email", f.emails[0],
                     "--derp-regions-file", (run / "regions.json").string()},
                    {"COORD_DB=" + db.string(), "COORD_SECRET=" + std::string(64, 'b'), "COORD_ADDR=" + addr,
                     "COORD_OVERLAY_CIDR=10.160.0.0/12"},
                    err.string());
  if (pid <= 0) return std::string("could not start coord");
  bool up = false;
  while (Clock::now() - t0 < limit) {
    if (slurp(err).find("listening on " + addr) != std::string::npos) {
      up = true;
      break;
    }
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) break;
    std::this_thread::sleep_for(2ms);
  }
  started out{.Secs = std::chrono::duration<double>(Clock::now() - t0).count()};
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  if (auto at = status.find("VmRSS:"); at != std::string::npos) {
    out.RssMiB = std::atof(status.c_str() + at + 6) / 1024.0;
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  if (!up) return "coord did not come up: " + slurp(err).substr(0, 500);
  return out;
}

// Times each iteration's start on db (prepare runs first, untimed) and
// counts the resident memory of the last; 0 when coord did not come up.
template <typename Prepare>
double timeStarts(benchmark::State& state, const fs::path& db, Clock::duration limit, Prepare&& prepare) {
  double rss = 0;
  for (auto _ : state) {
    prepare();
    auto r = startToListener(fleet(), db, limit);
    if (auto* e = std::get_if<std::string>(&r)) {
      state.SkipWithError(e->c_str());
      return 0;
    }
    state.SetIterationTime(std::get<started>(r).Secs);
    rss = std::get<started>(r).RssMiB;
  }
  state.counters["rss_MiB"] = rss;
  return rss;
}

// Start-up of the coord binary on a copy of the database to the moment
// its plain listener is up, and its resident memory then: the restart of
// a fleet in step (each start on the same copy).
void BM_StartupToListener(benchmark::State& state) {
  figures()["startup_rss_mib"] = timeStarts(state, fleet().dir / "startup" / "coord.db", 60s, [] {});
}
BENCHMARK(BM_StartupToListener)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The first start over the same devices, each on a fresh copy of a
// database that holds nothing coord writes beside them: the capability
// backfill and every device's terminal plan are made before the listener.
void BM_FirstStartToListener(benchmark::State& state) {
  const fs::path dir = fleet().dir / "startup", db = dir / "first-run.db";
  timeStarts(state, db, 300s, [&] {
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(db.string() + ext);
    fs::copy_file(dir / "first.db", db);
  });
}
BENCHMARK(BM_FirstStartToListener)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// Every account's listing built afresh on a store handle of its own (as
// after a start), given its stamp columns as a stamp batch does, then its
// entries encoded: per device, and the heap they hold. Argument: the
// devices listed (the first N/100 accounts).
void BM_AccountListings(benchmark::State& state) {
  auto& f = fleet();
  const int accounts = static_cast<int>(state.range(0)) / kPerAccount;
  auto ctx = base::Context::Background();
  double listBytes = 0, stampBytes = 0, entryBytes = 0, listSecs = 0, entrySecs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = store::Open((f.dir / "coord.db").string(), false);
    if (!s) {
      state.SkipWithError("open");
      return;
    }
    auto cache = std::make_unique<coordapi::peerEntryCache>();
    std::vector<store::AccountListing> held;
    held.reserve(accounts);
    const auto heap0 = heapBytes();
    state.ResumeTiming();
    auto t0 = Clock::now();
    for (int a = 0; a < accounts; ++a) {
      auto l = (*s)->AccountDeviceListing(ctx, f.accounts[a]);
      if (!l) {
        state.SkipWithError(l.error().Text().c_str());
        return;
      }
      held.push_back(std::move(*l));
    }
    auto t1 = Clock::now();
    state.PauseTiming();
    const auto heap1 = heapBytes();
    // A running fleet's listings are those its stamp batches made, once a
    // second: the same rows with the stamp columns as written beside them.
    for (auto& l : held) l.Listed = std::make_shared<const store::ListedRows>(*l.Listed, l.Listed->Written());
    const auto heap1s = heapBytes();
    state.ResumeTiming();
    auto t1s = Clock::now();
    std::vector<std::shared_ptr<const coordapi::peerEntryCache::Entries>> enc;
    for (int a = 0; a < accounts; ++a) enc.push_back(*cache->For(f.accounts[a], held[a]));
    auto t2 = Clock::now();
    state.PauseTiming();
    const auto heap2 = heapBytes();
    listBytes = static_cast<double>(heap1 - heap0);
    stampBytes = static_cast<double>(heap1s) - static_cast<double>(heap1);
    entryBytes = static_cast<double>(heap2 - heap1s);
    listSecs = std::chrono::duration<double>(t1 - t0).count();
    entrySecs = std::chrono::duration<double>(t2 - t1s).count();
    enc.clear();
    held.clear();
    cache.reset();
    (void)(*s)->Close();
    state.ResumeTiming();
  }
  const double devices = static_cast<double>(accounts) * kPerAccount;
  state.counters["listing_us_per_device"] = listSecs / devices * 1e6;
  state.counters["entries_us_per_device"] = entrySecs / devices * 1e6;
  state.counters["listing_bytes_per_device"] = listBytes / devices;
  state.counters["stamp_columns_bytes_per_device"] = stampBytes / devices;
  state.counters["entries_bytes_per_device"] = entryBytes / devices;
  state.counters["heap_MiB"] = (listBytes + stampBytes + entryBytes) / 1048576.0;
  figures()[fmt::format("listings_heap_bytes_per_device_{}", state.range(0))] =
      (listBytes + stampBytes + entryBytes) / devices;
}
BENCHMARK(BM_AccountListings)->Unit(benchmark::kMillisecond)->Iterations(2)->Arg(kAt17k)->Arg(kDevices);

// Every listing built once on the shared store, so answers and batches
// find them as a running coord does.
void warmListings() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& f = fleet();
    auto ctx = base::Context::Background();
    for (const auto& a : f.accounts) {
      auto l = f.st->AccountDeviceListing(ctx, a);
      if (l) (void)f.entries.For(a, *l);
    }
  });
}

// The last-seen stamps of one batch: argument stamps, from distinct
// devices spread over every account, accepted (as the answers do) and
// written in one transaction that also settles the listings they touch.
// 567 and 3,334 are one second of 17,000 and 100,000 agents; 100,000 is
// every agent answered within the same second (the deadlines after a
// restart that came all at once).
void BM_StampBatch(benchmark::State& state) {
  auto& f = fleet();
  warmListings();
  const int n = static_cast<int>(state.range(0));
  auto ctx = base::Context::Background();
  auto& core = f.st->coreForTest();
  std::int64_t second = 1'900'000'000;
  double acceptSecs = 0, flushSecs = 0;
  int stride = kDevices / n;
  for (auto _ : state) {
    const auto t = base::Time::Unix(++second);
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) (void)f.st->UpdateDeviceLastSeen(ctx, deviceID((i * stride) % kDevices), t);
    auto t1 = Clock::now();
    core.FlushStamps();
    auto t2 = Clock::now();
    acceptSecs += std::chrono::duration<double>(t1 - t0).count();
    flushSecs += std::chrono::duration<double>(t2 - t1).count();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["accept_us_per_stamp"] = acceptSecs / iters / n * 1e6;
  state.counters["write_us_per_stamp"] = flushSecs / iters / n * 1e6;
  state.counters["batch_ms"] = (acceptSecs + flushSecs) / iters * 1e3;
  figures()[fmt::format("stamp_s_per_stamp_{}", n)] = (acceptSecs + flushSecs) / iters / n;
}
BENCHMARK(BM_StampBatch)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Arg(perSecond(kAt17k))
    ->Arg(perSecond(kDevices))
    ->Arg(kDevices);

// What a parked poll holds besides its connection, as the server's parked
// poll does (longpoll.cpp): the deferred answer, the answer's state (the
// peer list keeps its request inline in it, peers.cpp, and the poll's key
// is a view of its account id), the notifier's handle, its deadline and
// the cancellation hook.
struct peersAnswer final : coordapi::longPollAnswer {
  void* server = nullptr;
  void* gauge = nullptr;
  coordapi::peerListRequest req;
  void Fill(httpd::Response&, std::uint64_t) override { benchmark::DoNotOptimize(req.AccountID.data()); }
};

struct parkedState : std::enable_shared_from_this<parkedState> {
  struct endOnCancel {
    std::weak_ptr<parkedState> poll;
    void operator()() const noexcept { benchmark::DoNotOptimize(poll.lock()); }
  };
  std::string_view key;
  httpd::Deferred deferred;
  std::shared_ptr<coordapi::longPollAnswer> answerer;
  std::atomic<bool> fired{false};
  std::mutex mu;
  topology::WaitHandle handle;
  std::optional<coordapi::pollTimers::Key> timer;
  std::optional<base::Context::Hook<endOnCancel>> onCancel;
};

// The deadline thread the waits below are parked on, as the API server's
// long polls hold it (the bench's own, for the whole run).
coordapi::pollTimers& pollTimers() {
  static coordapi::longPolls polls;
  return polls.Timers();
}

// The answer line as far as a wait reaches it: the job is queued.
struct lineStub {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  std::atomic<int> pushed{0};
  void Push(std::function<void()> job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    pushed.fetch_add(1, std::memory_order_release);
  }
};

void fire(const std::shared_ptr<parkedState>& p, lineStub& line) {
  if (p->fired.exchange(true)) return;
  {
    std::lock_guard lock(p->mu);
    p->handle.Cancel();
    if (p->timer) pollTimers().Cancel(*p->timer);
  }
  line.Push([p] { benchmark::DoNotOptimize(p.get()); });
}

// Parks waits on the accounts' keys, 100 per account, with the given
// deadline.
struct Registry {
  topology::Notifier n;
  lineStub line;
  std::vector<std::shared_ptr<parkedState>> polls;

  void park(const std::string& key, Clock::time_point deadline) {
    auto p = std::make_shared<parkedState>();
    p->key = key;
    auto answer = std::make_shared<peersAnswer>();
    answer->req = coordapi::peerListRequest{.AccountID = key, .DeviceID = "dev-0000-000"};
    p->answerer = std::move(answer);
    std::weak_ptr<parkedState> weak = p;
    std::lock_guard lock(p->mu);
    auto aw = n.WaitAsync(p->key, 0, [p, this](std::uint64_t) noexcept { fire(p, line); });
    p->handle = std::move(aw.Handle);
    p->timer = pollTimers().Add(deadline, [weak, this] {
      if (auto q = weak.lock()) fire(q, line);
    });
    polls.push_back(std::move(p));
  }
  ~Registry() {
    for (auto& p : polls) {
      std::lock_guard lock(p->mu);
      p->handle.Cancel();
      if (p->timer) pollTimers().Cancel(*p->timer);
    }
  }
};

// Heap per parked wait with the argument's number parked, 100 per account.
void BM_ParkedWaitMemory(benchmark::State& state) {
  auto& f = fleet();
  const int n = static_cast<int>(state.range(0));
  double perWait = 0;
  for (auto _ : state) {
    auto reg = std::make_unique<Registry>();
    reg->polls.reserve(n);
    const auto far = Clock::now() + 1h;
    const auto heap0 = heapBytes();
    for (int i = 0; i < n; ++i) reg->park(f.accounts[i / kPerAccount % kAccounts], far);
    perWait = static_cast<double>(heapBytes() - heap0) / n;
    state.PauseTiming();
    reg.reset();
    state.ResumeTiming();
  }
  state.counters["heap_bytes_per_wait"] = perWait;
  figures()[fmt::format("wait_bytes_{}", n)] = perWait;
}
BENCHMARK(BM_ParkedWaitMemory)->Unit(benchmark::kMillisecond)->Iterations(2)->Arg(kAt17k)->Arg(kDevices);

// The wake-up walk of one account of 100 among the argument's parked
// waits: the bump and each woken poll's way to the answer line.
void BM_WakeOneAccount(benchmark::State& state) {
  auto& f = fleet();
  const int n = static_cast<int>(state.range(0));
  Registry reg;
  const auto far = Clock::now() + 1h;
  for (int i = kPerAccount; i < n; ++i) reg.park(f.accounts[i / kPerAccount % kAccounts], far);
  const std::string& key = f.accounts[0];
  double secs = 0;
  for (auto _ : state) {
    Registry one;  // the woken account's waits, parked on the same notifier as the rest
    for (int i = 0; i < kPerAccount; ++i) {
      auto p = std::make_shared<parkedState>();
      p->key = key;
      std::weak_ptr<parkedState> weak = p;
      std::lock_guard lock(p->mu);
      auto aw = reg.n.WaitAsync(key, reg.n.Version(key), [p, &reg](std::uint64_t) noexcept { fire(p, reg.line); });
      p->handle = std::move(aw.Handle);
      p->timer = pollTimers().Add(far, [weak, &reg] {
        if (auto q = weak.lock()) fire(q, reg.line);
      });
      one.polls.push_back(std::move(p));
    }
    const auto t0 = Clock::now();
    reg.n.Bump(key);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    secs += s;
    state.SetIterationTime(s);
    std::lock_guard lock(reg.line.mu);
    reg.line.jobs.clear();
  }
  state.counters["us_per_woken_wait"] = secs / static_cast<double>(state.iterations()) / kPerAccount * 1e6;
}
BENCHMARK(BM_WakeOneAccount)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200)->Arg(kAt17k)->Arg(kDevices);

// The sweep of one second's deadlines (one per agent per 30 s) on the
// deadline thread, with the argument's waits parked: from the moment they
// are due until the last is on the answer line. They are due on a tick
// boundary, where the thread takes them, so the time is the sweep's alone.
void BM_DeadlineSweep(benchmark::State& state) {
  auto& f = fleet();
  const int n = static_cast<int>(state.range(0));
  const int due = perSecond(n);
  Registry reg;
  const auto far = Clock::now() + 1h;
  for (int i = due; i < n; ++i) reg.park(f.accounts[i / kPerAccount % kAccounts], far);
  double secs = 0;
  for (auto _ : state) {
    Registry batch;
    const auto tick = std::chrono::duration_cast<Clock::duration>(coordapi::pollTimers::kTick);
    const auto at = Clock::time_point((Clock::now() + 50ms).time_since_epoch() / tick * tick + tick);
    for (int i = 0; i < due; ++i) batch.park(f.accounts[i / kPerAccount % kAccounts], at);
    std::this_thread::sleep_until(at);
    const auto t0 = Clock::now();
    while (batch.line.pushed.load(std::memory_order_acquire) < due) std::this_thread::yield();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    secs += s;
    state.SetIterationTime(s);
  }
  const double per = secs / static_cast<double>(state.iterations()) / due;
  state.counters["us_per_deadline"] = per * 1e6;
  state.counters["due"] = due;
  figures()[fmt::format("sweep_s_per_deadline_{}", n)] = per;
}
BENCHMARK(BM_DeadlineSweep)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5)->Arg(kAt17k)->Arg(kDevices);

// One steady second: an answer of 100 peers for each of the argument's
// agents / 30, devices spread over every account, built (with the poll's
// last-seen report) and encoded as the server writes it. Wall time of the
// whole second's answers on one thread, that is the cores they take.
void BM_SteadySecond(benchmark::State& state) {
  auto& f = fleet();
  warmListings();
  const int n = perSecond(static_cast<int>(state.range(0)));
  auto ctx = base::Context::Background();
  std::int64_t next = 0;
  double cpu = 0, wall = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto env = f.env(true);
    const double c0 = processCPU();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i, next += 1'009) {
      coordapi::peerListRequest req{.AccountID = f.accounts[(next / kPerAccount) % kAccounts],
                                    .DeviceID = deviceID(static_cast<int>(next % kDevices))};
      auto list = coordapi::buildPeerListAnswer(ctx, env, req, 1);
      if (!list) {
        state.SkipWithError(list.error().Message.c_str());
        return;
      }
      auto text = coordapi::encodePeerListAnswer(*list);
      coordapi::keepAnswerLists(*list);
      bytes = text ? text->size() : 0;
      benchmark::DoNotOptimize(text);
    }
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += processCPU() - c0;
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["answers"] = n;
  state.counters["ms_per_answer"] = wall / iters / n * 1e3;
  state.counters["process_cpu_ms_per_answer"] = cpu / iters / n * 1e3;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  figures()[fmt::format("answer_s_{}", state.range(0))] = cpu / iters / n;
}
BENCHMARK(BM_SteadySecond)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(kAt17k)->Arg(kDevices);

// The 17,000 point measured on real sockets (FLEET17K, else the figures
// measured when this was written).
std::map<std::string, double> measured17k() {
  std::map<std::string, double> m{{"plain_ms", 0.50}, {"tls_ms", 0.80}, {"plain_kib", 2.6}, {"tls_kib", 18.6}};
  if (const char* env = std::getenv("FLEET17K")) {
    std::istringstream in(env);
    std::string kv;
    while (in >> kv) {
      auto eq = kv.find('=');
      if (eq != std::string::npos) m[kv.substr(0, eq)] = std::atof(kv.c_str() + eq + 1);
    }
  }
  return m;
}

struct Projection {
  double plainCores = 0, tlsCores = 0, plainKiB = 0, tlsKiB = 0, fixedMiB = 0;
  std::vector<std::string> lines;
};

// Per answer, what the costs measured here add at 100,000 over 17,000:
// the answer itself, its stamp, its deadline and its wait's memory. The
// real-socket figures at 17,000 hold everything else (HTTP, TLS, the
// kernel), which does not depend on the fleet's size. The listings, their
// stamp columns and their entries are in neither the 17,000 figure (the
// simulator makes them for every account, with a first answer to one of
// its devices, before the sample it counts the memory per parked poll
// from) nor the memory at start-up (coord lists no account before its
// listener): each agent adds its device's share of them in full.
Projection project() {
  auto& fig = figures();
  auto m = measured17k();
  auto get = [&](const std::string& k) { return fig.contains(k) ? fig[k] : 0.0; };
  const double rate = kDevices / kTimeout;
  const double per17 = get(fmt::format("answer_s_{}", kAt17k)) + get(fmt::format("stamp_s_per_stamp_{}", perSecond(kAt17k))) +
                       get(fmt::format("sweep_s_per_deadline_{}", kAt17k));
  const double per100 = get(fmt::format("answer_s_{}", kDevices)) +
                        get(fmt::format("stamp_s_per_stamp_{}", perSecond(kDevices))) +
                        get(fmt::format("sweep_s_per_deadline_{}", kDevices));
  const double grow = per100 - per17;
  const double waitGrow = (get(fmt::format("wait_bytes_{}", kDevices)) - get(fmt::format("wait_bytes_{}", kAt17k))) / 1024.0;
  const double listing = get(fmt::format("listings_heap_bytes_per_device_{}", kDevices)) / 1024.0;
  Projection p;
  p.plainCores = rate * (m["plain_ms"] / 1e3 + grow);
  p.tlsCores = rate * (m["tls_ms"] / 1e3 + grow);
  p.plainKiB = m["plain_kib"] + waitGrow + listing;
  p.tlsKiB = m["tls_kib"] + waitGrow + listing;
  p.fixedMiB = get("startup_rss_mib");
  p.lines.push_back(fmt::format("in-process cost per answer (answer of 100 peers, its stamp, its deadline): "
                                "{:.3f} ms at 17,000, {:.3f} ms at 100,000",
                                per17 * 1e3, per100 * 1e3));
  p.lines.push_back(fmt::format("measured at 17,000 on real sockets: {:.3f} ms plain, {:.3f} ms TLS per answer; "
                                "{:.2f} KiB plain, {:.2f} KiB TLS per parked poll",
                                m["plain_ms"], m["tls_ms"], m["plain_kib"], m["tls_kib"]));
  p.lines.push_back(fmt::format("100,000 agents, {:.0f} answers/s: {:.2f} cores plain (goal < 1), {:.2f} cores TLS "
                                "(goal < 1.5)",
                                rate, p.plainCores, p.tlsCores));
  p.lines.push_back(fmt::format("per agent besides its parked poll: {:.2f} KiB of listings, {:.2f} KiB more wait "
                                "than at 17,000",
                                listing, waitGrow));
  p.lines.push_back(fmt::format("memory per agent: {:.2f} KiB plain (goal < 3), {:.2f} KiB TLS (goal < 20), over "
                                "{:.0f} MiB with every device loaded and nothing parked (at start-up)",
                                p.plainKiB, p.tlsKiB, p.fixedMiB));
  p.lines.push_back(fmt::format("whole process: {:.0f} MiB plain, {:.0f} MiB TLS", p.fixedMiB + p.plainKiB * kDevices / 1024.0,
                                p.fixedMiB + p.tlsKiB * kDevices / 1024.0));
  return p;
}

// Runs last: the projection as counters, for the tables of scripts/run-bench.
void BM_Projection100k(benchmark::State& state) {
  Projection p;
  for (auto _ : state) p = project();
  state.counters["plain_cores"] = p.plainCores;
  state.counters["tls_cores"] = p.tlsCores;
  state.counters["plain_KiB_per_agent"] = p.plainKiB;
  state.counters["tls_KiB_per_agent"] = p.tlsKiB;
  state.counters["fixed_MiB"] = p.fixedMiB;
}
BENCHMARK(BM_Projection100k)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  auto p = project();
  std::fprintf(stderr, "\nprojection of 100,000 real agents (1,000 accounts x 100):\n");
  for (const auto& l : p.lines) std::fprintf(stderr, "  %s\n", l.c_str());
  benchmark::Shutdown();
  return 0;
}
