// The gateway-authentication listener's handler over a real SQLite file
// holding 1,000 accounts, each publishing one members-mode service with
// five members: the forward-authentication check of a member with a valid
// cookie (one HS256 verify, the console session it names and the
// membership read, nothing written), the check without a cookie (the
// redirect with a fresh state), and a member's home page. The member's
// cookies come from a console session as its sign-on's callback makes them.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/signin.h"
#include "internal/base/context.h"
#include "internal/store/store.h"
#include "internal/webui/frame/server.h"

namespace {

using namespace std::chrono_literals;

constexpr int kAccounts = 1000;
constexpr int kMembers = 5;

// Prepares one handler and two ready cookies, one for the service check and one for the home page.
// After construction the benchmarks only read these members.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<token::Issuer> issuer;
  httpd::Handler h;
  std::string member, serviceHost, cookie, homeCookie;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("webui-gwauth-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    st = *store::Open((dir / "coord.db").string(), false);
    auto ctx = base::Context::Background();
    std::vector<std::string> ids;
    for (int i = 0; i < kAccounts; ++i) {
      ids.push_back(*st->CreateAccount(ctx, "user" + std::to_string(i) + "@example.test", "x", false));
      protocol::Device d;
      d.ID = "dev_" + std::to_string(i);
      d.AccountID = ids.back();
      d.Hostname = "h" + std::to_string(i);
      d.OS = "linux";
      d.PublicKey = "pk" + std::to_string(i);
      d.VirtualIP = "10.168." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
      d.CreatedAt = base::Time::Unix(1'780'000'000);
      (void)st->CreateDevice(ctx, d);
      (void)st->CreateGatewayService(ctx, {.ID = "gws_" + std::to_string(i), .AccountID = ids.back(),
                                           .Subdomain = "svc" + std::to_string(i), .DeviceID = d.ID, .Port = 8080,
                                           .Scheme = "http", .AuthMode = "members", .Enabled = true});
    }
    // Runs after all accounts exist, because the index looks ahead and wraps: service 999 gets
    // accounts 0 to 4 as its members.
    for (int i = 0; i < kAccounts; ++i) {
      for (int k = 1; k <= kMembers; ++k) {
        (void)st->AddGatewayServiceMember(ctx, "gws_" + std::to_string(i), ids[(i + k) % kAccounts]);
      }
    }
    issuer = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    h = webui::GatewayAuthHandler({.Store = std::make_shared<coordsvc::StoreWebReader>(st), .Tokens = issuer,
                                   .AdminEmail = "owner@example.test", .GwProxySecret = "bench-secret",
                                   .RootDomain = "gw.example.test",
                                   .GwConsoleOrigin = "https://console.example.test"});
    // Account 500 must be a member of the service chosen on the next line. Service 498 has members
    // 499 to 503, so it qualifies, as would services 495 to 499. Another pairing would make the
    // check refuse.
    member = ids[500];
    serviceHost = "svc498.gw.example.test";
    // Both gateway cookies name this one console session, so it has to exist in the store before
    // they are issued.
    const std::string session = bench::signIn(*st, *issuer, member).src;
    // Issued for serviceHost, the same host that serve sends as X-Gw-Service-Host. The home cookie
    // below has the same name but another host, so each request carries just one of them.
    cookie = "velta_gw=" + issuer->IssueGatewayCookie(member, serviceHost, 12h, session)->Token;
    homeCookie = "velta_gw=" + issuer->IssueGatewayCookie(member, "home.gw.example.test", 12h, session)->Token;
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // Plays the reverse proxy in front of the listener. The proxy secret must equal GwProxySecret in
  // the fixture, and the forwarded URI stands for the page the visitor asked for. With empty
  // cookies no Cookie header is added at all, which is the signed-out case.
  int serve(std::string_view target, const std::string& cookies, std::string* body = nullptr) {
    httpd::Headers hd;
    hd.Add("Host", "127.0.0.1:8099");
    hd.Add("X-Gw-Proxy-Secret", "bench-secret");
    hd.Add("X-Gw-Service-Host", serviceHost);
    hd.Add("X-Forwarded-Uri", "/wiki/page?x=1");
    if (!cookies.empty()) hd.Add("Cookie", cookies);
    auto r = httpd::Request::Make("GET", std::string(target), std::move(hd));
    httpd::Response w;
    h(*r, w);
    // Copied only on request, so the two check benchmarks do not pay for it.
    if (body) *body = w.Body();
    return w.Status();
  }
};

Fixture& fixture() {
  // Initialisation of a local static is thread-safe, so the two-thread run can call this at once
  // and still get one fixture.
  static Fixture f;
  return f;
}

void BM_CheckWithCookie(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (f.serve("/gw/auth", f.cookie) != 200) state.SkipWithError("check refused");
  }
}
BENCHMARK(BM_CheckWithCookie)->Unit(benchmark::kMicrosecond);
// Two threads share the handler and the store, which shows the cost of contention. Wall time is
// used because CPU time would hide any waiting.
BENCHMARK(BM_CheckWithCookie)->Unit(benchmark::kMicrosecond)->Threads(2)->UseRealTime();

void BM_CheckRedirect(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Here 302 is the success case, and even a 200 counts as a failure.
    if (f.serve("/gw/auth", "") != 302) state.SkipWithError("no redirect");
  }
}
BENCHMARK(BM_CheckRedirect)->Unit(benchmark::kMicrosecond);

void BM_HomePage(benchmark::State& state) {
  auto& f = fixture();
  // Lives outside the loop so that the counter can read the size of the last page.
  std::string body;
  for (auto _ : state) {
    if (f.serve("/gw/home", f.homeCookie, &body) != 200) state.SkipWithError("home refused");
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_HomePage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
