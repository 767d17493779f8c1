// The gateway services page over a real SQLite file: 500 services over 50
// accounts (two devices and ten services each, three members per
// service). The owner's swap area (every account), a member's (its own
// account), and a write's answer (a switch, answered with the owner's
// fresh swap area).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "bench/signin.h"
#include "internal/base/context.h"
#include "internal/store/store.h"
#include "internal/webui/frame/assembly.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/console_session.h"
#include "internal/webui/shares/gateway.h"

namespace {

using namespace std::chrono_literals;

// The account index plus one becomes an address octet in the fixture, so this must stay small
// enough for that octet to be valid.
constexpr int kAccounts = 50;
constexpr int kServicesPerAccount = 10;

// Holds two handlers over one console: body for the two read benchmarks and routes for the write.
// The owner and the member sign in once and their cookies are replayed.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<token::Issuer> issuer;
  std::shared_ptr<webui::server> console;
  httpd::Handler routes, body;
  bench::SignIn owner, member;
  std::string toggle;

  Fixture() {
    // The process id keeps the directories of two runs at the same time apart.
    dir = std::filesystem::temp_directory_path() / ("webui-gateway-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    st = *store::Open((dir / "coord.db").string(), false);
    auto ctx = base::Context::Background();
    // Gets no capability grant, unlike the other accounts. Its email is the one passed as
    // AdminEmail below, and the two must match.
    const std::string ownerID = *st->CreateAccount(ctx, "owner@example.test", "x", false);
    std::vector<std::string> ids;
    for (int a = 0; a < kAccounts; ++a) {
      ids.push_back(*st->CreateAccount(ctx, "user" + std::to_string(a) + "@example.test", "x", false));
      (void)st->GrantCapability(ctx, ids.back(), "gateway.manage@self");
      for (int d = 0; d < 2; ++d) {
        protocol::Device dev;
        dev.ID = "dev_" + std::to_string(a) + "_" + std::to_string(d);
        dev.AccountID = ids.back();
        dev.Hostname = "host-" + dev.ID;
        dev.OS = "linux";
        dev.PublicKey = "pk-" + dev.ID;
        // Each account has its own third octet, starting at 1: account 7's second device is
        // 10.168.8.3. The 10.168.0.x range stays free for the ServerVIP.
        dev.VirtualIP = "10.168." + std::to_string(a + 1) + "." + std::to_string(d + 2);
        dev.CreatedAt = base::Time::Unix(1'780'000'000);
        (void)st->CreateDevice(ctx, dev);
      }
      // Services alternate between the account's two devices, five on each. Numbers 0, 3, 6 and 9
      // start disabled, so six of ten are enabled.
      for (int s = 0; s < kServicesPerAccount; ++s) {
        const std::string id = "gws_" + std::to_string(a) + "_" + std::to_string(s);
        (void)st->CreateGatewayService(ctx, {.ID = id, .AccountID = ids.back(),
                                             .Subdomain = "svc" + std::to_string(a) + "-" + std::to_string(s),
                                             .DeviceID = "dev_" + std::to_string(a) + "_" + std::to_string(s % 2),
                                             .Port = 8000 + s, .Scheme = "http", .AuthMode = "members",
                                             .Enabled = s % 3 != 0});
      }
    }
    // A second pass, because members come from accounts further along in ids, which must be
    // complete by now. The index wraps: account 49's services get accounts 0, 1 and 2. As k stays
    // below kAccounts, no account becomes a member of its own service.
    for (int a = 0; a < kAccounts; ++a) {
      for (int s = 0; s < kServicesPerAccount; ++s) {
        for (int k = 1; k <= 3; ++k) {
          (void)st->AddGatewayServiceMember(ctx, "gws_" + std::to_string(a) + "_" + std::to_string(s),
                                            ids[(a + k) % kAccounts]);
        }
      }
    }
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the console gets its path. The rejected subdomain svc1-1 is one of the
    // seeded services.
    std::ofstream(dir / "apply-status.json")
        << R"({"Seq":3,"TS":"2026-05-19T08:30:00Z","Result":"ok","Rejected":[{"Subdomain":"svc1-1","Reason":"r"}]})";
    issuer = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    console = webui::newConsoleServer({.Store = std::make_shared<coordsvc::StoreWebReader>(st), .Tokens = issuer,
                                       .AdminEmail = "owner@example.test", .ServerVIP = "10.168.0.1",
                                       .Writable = true, .RootDomain = "gw.example.test",
                                       .GwStatusPath = (dir / "apply-status.json").string()});
    routes = console->routes();
    // Wraps the body renderer in the console's auth directly, so the read benchmarks include the
    // session check but not the route lookup.
    body = console->auth(webui::pageOf(*console, webui::renderGatewayBody));
    owner = bench::signIn(*st, *issuer, ownerID);
    member = bench::signIn(*st, *issuer, ids[7]);
    // Service 1 of account 7, which is also the member's account. It starts enabled, since 1 % 3
    // is not 0.
    toggle = "/ui/admin/gateway/gws_7_1/toggle";
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // Takes the handler as an argument so that reads and the write share one path. The CSRF header
  // goes along on every request, though it is there for the POST.
  int serve(const httpd::Handler& h, std::string method, std::string target, const bench::SignIn& as,
            std::size_t* bytes) {
    httpd::Headers hd;
    hd.Add("Host", "coord.test");
    hd.Add("Cookie", as.cookies);
    hd.Add("X-CSRF-Token", as.csrf);
    auto r = httpd::Request::Make(std::move(method), std::move(target), std::move(hd));
    httpd::Response w;
    h(*r, w);
    *bytes = w.Body().size();
    return w.Status();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OwnerBody(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (f.serve(f.body, "GET", "/ui/admin/gateway", f.owner, &bytes) != 200) state.SkipWithError("body failed");
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OwnerBody)->Unit(benchmark::kMillisecond);

// Uses the same handler and target as the owner's benchmark with other cookies, so the gap between
// the two timings shows the cost of 500 services against 10.
void BM_MemberBody(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (f.serve(f.body, "GET", "/ui/admin/gateway", f.member, &bytes) != 200) state.SkipWithError("body failed");
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MemberBody)->Unit(benchmark::kMillisecond);

// One switch of a service and the owner's fresh swap area.
void BM_ToggleAnswer(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The request has no body and names no wanted state. Its effect stays in the shared database,
    // and as benchmarks run in registration order by default, the two body timings come before it.
    if (f.serve(f.routes, "POST", f.toggle, f.owner, &bytes) != 200) state.SkipWithError("toggle failed");
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToggleAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
