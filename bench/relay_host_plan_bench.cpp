// The host reconciler's exchange in its steady state: a managed host whose
// relay is enrolled and running posts the same report every two minutes,
// and the coordinator answers with its plan (eligibility, the throttled
// report upsert that writes nothing, the row and relay reads, the build
// choice, the operator entries and the token gate).
//
// A real database file of 10,000 devices of the console owner, 50 of them
// relay hosts, each with its own terminal gateway host entry and an active
// relay. BM_UnchangedRelayHostPlan: the hosts are managed, confirmed
// through the service layer. BM_AdoptedRelayHostPlan: each host runs a
// relay installed by hand that the owner adopted in place through the
// service layer, and the plan carries its adoption section. Each sends one
// host's unchanged report; the "rows_written" counter (SQLite's
// total_changes per call) must stay 0.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "bench/benchutil.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/hosts/termhost_adopt.h"
#include "internal/store/store.h"

namespace {

// Dividing by kHosts gives a stride of 200: relay hosts are spread evenly through the device
// table, and the division must stay exact to keep that spacing.
constexpr int kDevices = 10'000;
constexpr int kHosts = 50;
const base::Time kNow = base::Time::Unix(1'800'000'000);
constexpr const char* kConsole = "https://console.example.com";

// Offers a single build. A different version or architecture gets a null pointer; the reports
// below name v0.8.1 and amd64, so they match it.
class oneBuild final : public coordsvc::RelayArtifactSource {
 public:
  std::string LatestTermRelayVersion() override { return "v0.8.1"; }
  std::shared_ptr<const coordsvc::RelayArtifact> TermRelayArtifact(std::string_view version,
                                                                   std::string_view arch) override {
    if (version != "v0.8.1" || arch != "amd64") return nullptr;
    return build_;
  }

 private:
  // Held for the life of the source, so each lookup returns a shared pointer to the same object.
  // The digest of 64 'e' characters is the one report() gives as TermgwSHA256, so the host already
  // runs the build on offer.
  std::shared_ptr<const coordsvc::RelayArtifact> build_ = std::make_shared<coordsvc::RelayArtifact>(
      coordsvc::RelayArtifact{"v0.8.1", "termgw-linux-amd64", std::string(64, 'e'), 9'000'000});
};

// Stops the process when a set-up step fails, since timings over a half-filled database would mean
// nothing. Unlike assert, it also works in builds with NDEBUG.
void must(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "relay_host_plan_bench: %s failed\n", what);
    std::abort();
  }
}

// A filled database with the service layer on top, in one of two variants chosen by adopted. The
// service's clock captures this object's address, so a fixture must not be copied or moved; it is
// handed out by reference.
struct fixture {
  bool adopted;
  std::filesystem::path dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<coordsvc::Services> svc;
  base::Time now = kNow;

  // Host 3 is dev-600 and host 49 is dev-9800, both within the 10,000 inserted rows.
  static std::string device(int host) { return "dev-" + std::to_string(host * (kDevices / kHosts)); }
  static std::string gateway(int host) { return "https://gw-" + std::to_string(host) + ".example.com"; }
  // The unchanged report of a managed host. Its front-door origin is the string that the gateway
  // row stores as PublicEntry and that set-up uses as the relay's entry origin; change them
  // together through gateway().
  static protocol::TermRelayHostReport report(int host) {
    protocol::TermRelayHostReport r{.V = 1, .Generation = 1, .Phase = "running"};
    r.Facts.Arch = "amd64";
    r.Facts.CaddyVersion = "v2.11.4";
    r.Facts.CaddyGroup = "caddy";
    r.Facts.EntryCandidates = {kConsole, gateway(host)};
    r.Facts.FrontDoor = {.Origin = gateway(host), .Routes = 2, .Imports = 1};
    r.Facts.SnippetState = "current";
    r.Facts.CAReadable = true;
    r.Facts.TermgwVersion = "v0.8.1";
    r.Facts.TermgwSHA256 = std::string(64, 'e');
    r.Facts.UnitActive = true;
    r.Facts.SelfCheck = {{"entry", true}, {"relay", true}, {"ca", true}};
    return r;
  }
  // Pads the host number to 64 characters, the length of a hex SHA-256: host 7 gives 63 'a's and
  // "7", host 12 gives 62 and "12". The result is distinct per host and repeatable, so the report
  // and the token row agree without sharing state.
  static std::string tokenHash(int host) {
    std::string h = std::to_string(host);
    return std::string(64 - h.size(), 'a') + h;
  }
  // The hand-installed relay's host, its adoption carried out.
  static protocol::TermRelayHostReport manual(int host) {
    auto r = report(host);
    r.Phase = "manual";
    r.Facts.ManualRelayID = "m-" + std::to_string(host);
    r.Facts.Adopt = protocol::TermRelayAdoptFacts{
        .RelayID = "m-" + std::to_string(host),
        .VirtualIP = "10.170.0." + std::to_string(host + 1),
        .TokenHash = tokenHash(host),
        .Unit = {.Name = "relay_unit", .Class = "equivalent"},
        .ExecProgram = "opt_termgw",
        .Rendered = {{"relay_unit", std::string(64, 'b')}, {"relay_env", std::string(64, 'c')}},
        .Caps = {"facts", "adopt", "apply"},
        .Progress = {.AdoptGen = 1, .Phase = "apply_pending"}};
    return r;
  }
  // The one report a host repeats, both for the last set-up call and inside the timed loop. If the
  // two differed, the loop would start by writing.
  protocol::TermRelayHostReport steady(int host) const { return adopted ? manual(host) : report(host); }

  // The order matters: devices and gateway rows first, then confirmation or adoption through the
  // service, then one steady report per host, and only then the clock step.
  explicit fixture(bool adoptedHosts) : adopted(adoptedHosts) {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("coord-relay-host-plan-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    st = *store::Open((dir / "coord.db").string(), false);
    // Now reads the field on each call, so the constructor can move time after set-up. The owner
    // test accepts exactly the address the account is created with below.
    svc = coordsvc::New(coordsvc::Deps{.Store = st,
                                       .Now = [this] { return now; },
                                       .IsOwnerEmail = [](std::string_view e) { return e == "owner@example.com"; },
                                       .DevTermConsoleOrigin = kConsole,
                                       .RelayArtifacts = std::make_shared<oneBuild>()});
    auto ctx = base::Context::Background();
    auto acct = st->CreateAccount(ctx, "owner@example.com", "x", false);
    must(acct.has_value(), "account");
    const std::string at = store::rfc3339(kNow);
    // One transaction holds all 10,000 inserts, which spares a commit per row. A failing insert
    // leaves through TRY and must() then aborts.
    auto filled = st->coreForTest().withTx(ctx, [&](store::Exec& db) -> base::Result<void> {
      for (int i = 0; i < kDevices; ++i) {
        TRY(db.Exec("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
                    "VALUES (?, ?, ?, 'linux', ?, ?, ?)",
                    "dev-" + std::to_string(i), *acct, "host-" + std::to_string(i), "pk-" + std::to_string(i),
                    "10.168." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), at));
      }
      return {};
    });
    must(filled.has_value(), "devices");
    const rbac::Subject owner{.AccountID = *acct, .IsOwner = true};
    for (int h = 0; h < kHosts; ++h) {
      // Rows differ in HostID and PublicEntry, while URL is the same for all. PublicEntry ties a
      // gateway row to the host whose report names that origin.
      must(st->UpsertTermgwHost(ctx, {.HostID = "gw-" + std::to_string(h), .URL = "https://10.169.0.1",
                                      .PublicEntry = gateway(h)}, kNow)
               .has_value(),
           "termgw host");
    }
    if (adopted) {
      adoptAll(owner);
    } else {
      confirmAll(owner);
    }
    // The report as it stays from now on.
    for (int h = 0; h < kHosts; ++h) {
      // This call may still write, because the report differs from the first one sent during
      // confirmation or adoption. Doing it here keeps that write out of the measured loop.
      must(svc->DevTerm.RelayHostPlan(ctx, device(h), "198.51.100.7", steady(h)).has_value(), "running report");
    }
    // Two minutes is the hosts' polling interval. The clock then stands still, so time since the
    // last write does not grow with the number of iterations.
    now = kNow.Add(std::chrono::minutes(2));
  }
  // Brings each host to managed state the way a real one gets there: an idle report creates its
  // row, then the owner confirms it.
  void confirmAll(const rbac::Subject& owner) {
    auto ctx = base::Context::Background();
    for (int h = 0; h < kHosts; ++h) {
      auto first = report(h);
      first.Generation = 0;
      first.Phase = "idle";
      must(svc->DevTerm.RelayHostPlan(ctx, device(h), "198.51.100.7", first).has_value(), "first report");
      // Desired is "off" in this request although the benchmark later expects plans that say "on",
      // so it does not name the state that results.
      must(svc->DevTerm
               .ConfirmRelayHost(ctx, owner, device(h),
                                 {.Desired = "off", .FrontDoorOK = true, .EntryOrigin = gateway(h)},
                                 {.HomeRegionID = "hk"})
               .has_value(),
           "confirm");
    }
    // Enrolment is replaced by a direct update. It has no WHERE clause and so touches every relay,
    // which is right only because the database holds just those made above. Appending rowid gives
    // each relay its own address.
    auto active = st->coreForTest().withConn(ctx, [&](store::Exec& db) {
      return db.Exec("UPDATE devterm_relays SET state = 'active', virtual_ip = '10.170.0.' || rowid, "
                     "cert_serial = 'ab', last_seen_at = ?",
                     store::termgwFixed(kNow));
    });
    must(active.has_value(), "activate relays");
  }
  // The relay and its token row are written first, because the reports that follow refer to them
  // by id, address and hash.
  void adoptAll(const rbac::Subject& owner) {
    auto ctx = base::Context::Background();
    const std::string at = store::termgwFixed(kNow);
    auto relays = st->coreForTest().withTx(ctx, [&](store::Exec& db) -> base::Result<void> {
      for (int h = 0; h < kHosts; ++h) {
        const std::string id = "m-" + std::to_string(h);
        TRY(db.Exec("INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, virtual_ip, "
                    "static_endpoint, home_region_id, cert_serial, created_at, updated_at, last_seen_at) "
                    "VALUES (?, ?, ?, 0, 'active', ?, '', 'hk', 'ab', ?, ?, ?)",
                    id, id, gateway(h), "10.170.0." + std::to_string(h + 1), at, at, at));
        // used_at is set, so the token counts as already spent: the relay joined before the
        // coordinator knew its host.
        TRY(db.Exec("INSERT INTO devterm_relay_join_tokens (token_hash, relay_id, expires_at, used_at) "
                    "VALUES (?, ?, ?, ?)",
                    tokenHash(h), id, at, at));
      }
      return {};
    });
    must(relays.has_value(), "manual relays");
    for (int h = 0; h < kHosts; ++h) {
      auto first = manual(h);
      // Before the owner acts there is no adoption progress to report; steady() later sends
      // AdoptGen 1.
      first.Facts.Adopt->Progress = {};
      must(svc->DevTerm.RelayHostPlan(ctx, device(h), "198.51.100.7", first).has_value(), "first report");
      // Read after the first report, so the generation, desired state and adoption generation sent
      // with the adoption are the row's current ones rather than assumed values.
      auto row = st->GetDevTermRelayHost(ctx, device(h));
      must(row.has_value(), "host row");
      must(svc->DevTerm
               .AdoptRelayHost(ctx, owner, device(h),
                               {.Generation = row->Generation, .Desired = row->Desired, .AdoptGen = row->AdoptGen})
               .has_value(),
           "adopt");
    }
  }
  ~fixture() {
    (void)st->Close();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The library may call a benchmark function several times while it looks for an iteration count;
// the static keeps set-up to once. Separate functions mean a filtered run builds just the variant
// it needs.
fixture& managedHosts() {
  static fixture f(false);
  return f;
}

fixture& adoptedHosts() {
  static fixture f(true);
  return f;
}

// Sends the hosts' steady reports in turn; ok says whether a plan is the
// one expected.
template <typename Check>
void run(benchmark::State& state, fixture& f, Check ok) {
  auto ctx = base::Context::Background();
  // Built ahead of the loop, so assembling strings and facts is not timed.
  std::vector<protocol::TermRelayHostReport> reports;
  for (int h = 0; h < kHosts; ++h) reports.push_back(f.steady(h));
  // Read after set-up, so its many writes do not count.
  const std::int64_t before = bench::totalChanges(*f.st);
  std::int64_t n = 0;
  for (auto _ : state) {
    // Hosts take turns: call 53 is for host 3. The plan therefore isn't asked for the same row
    // each time.
    const int h = static_cast<int>(n % kHosts);
    auto plan = f.svc->DevTerm.RelayHostPlan(ctx, fixture::device(h), "198.51.100.7", reports[h]);
    // An error and an unexpected plan both end the run, since a plan for another state would have
    // taken another path through the service.
    if (!plan || !ok(*plan)) {
      state.SkipWithError(plan ? ("unexpected plan " + plan->String()).c_str() : plan.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(plan);
    ++n;
  }
  // The difference is divided by the iterations, so 3 changed rows in 1,000 calls show as 0.003
  // and not as zero.
  state.counters["rows_written"] =
      benchmark::Counter(static_cast<double>(bench::totalChanges(*f.st) - before), benchmark::Counter::kAvgIterations);
}

void BM_UnchangedRelayHostPlan(benchmark::State& state) {
  run(state, managedHosts(), [](const protocol::TermRelayHostPlan& p) {
    // The relay is active, so the plan should carry neither a reason nor a join token.
    return p.Desired == "on" && p.Reason.empty() && p.JoinToken.empty();
  });
}

void BM_AdoptedRelayHostPlan(benchmark::State& state) {
  run(state, adoptedHosts(), [](const protocol::TermRelayHostPlan& p) {
    // Adopt is tested before it is dereferenced; a plan without the section fails the check
    // instead of crashing.
    return p.Desired == "on" && p.JoinToken.empty() && p.FrontDoorMode == "external" && p.Adopt &&
           p.Adopt->Desired == "adopt";
  });
}

BENCHMARK(BM_UnchangedRelayHostPlan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdoptedRelayHostPlan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
