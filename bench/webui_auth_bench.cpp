// The console's front door: the session check of a signed-in write (token
// verify, the account and its capabilities from a real SQLite file holding
// 1,000 accounts, the CSRF check; measured on POST /ui/logout, whose own
// answer is two cookies and a redirect), the login page, and the login
// limiter after a million distinct client addresses.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "internal/base/context.h"
#include "internal/crypto/password.h"
#include "internal/store/store.h"
#include "internal/webui/frame/server.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/frame/console_session.h"

namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<token::Issuer> issuer;
  httpd::Handler h;
  std::string cookies, csrf;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("webui-auth-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    st = *store::Open((dir / "coord.db").string(), false);
    auto ctx = base::Context::Background();
    const std::string hash = *crypto::HashPassword("bench password");
    std::string last;
    for (int i = 0; i < 1000; ++i) {
      last = *st->CreateAccount(ctx, "user" + std::to_string(i) + "@example.test", hash, false);
      if (i % 3 == 0) (void)st->GrantCapability(ctx, last, "device.view@self");
    }
    (void)st->GrantCapability(ctx, last, "device.view@self");
    issuer = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    h = webui::Handler({.Store = std::make_shared<coordsvc::StoreWebReader>(st), .Tokens = issuer,
                        .AdminEmail = "owner@example.test", .Writable = true});
    csrf = webui::randomToken();
    cookies = "velta_session=" + webui::issueConsoleSession(*issuer, last, 0)->Token + "; velta_csrf=" + csrf;
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SessionCheck(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    httpd::Headers hd;
    hd.Add("Host", "coord.test");
    hd.Add("Cookie", f.cookies);
    hd.Add("X-CSRF-Token", f.csrf);
    auto r = httpd::Request::Make("POST", "/ui/logout", std::move(hd));
    httpd::Response w;
    f.h(*r, w);
    if (w.Status() != 302) state.SkipWithError("session check refused");
  }
}
BENCHMARK(BM_SessionCheck)->Unit(benchmark::kMicrosecond);

void BM_LoginPage(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    httpd::Headers hd;
    hd.Add("Host", "coord.test");
    auto r = httpd::Request::Make("GET", "/ui/login?next=%2Fui%2Fdevices", std::move(hd));
    httpd::Response w;
    f.h(*r, w);
    benchmark::DoNotOptimize(w.Body());
  }
}
BENCHMARK(BM_LoginPage)->Unit(benchmark::kMicrosecond);

// 1,000,000 distinct addresses at 10,000 a second (100 s): the table then
// holds the last 60 s of them.
void BM_LimiterMillionAddresses(benchmark::State& state) {
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::time_point{} + 1h;
    webui::loginLimiter l([&] { return t; });
    for (int i = 0; i < 1'000'000; ++i) {
      if (i % 10'000 == 0 && i > 0) t += 1s;
      l.Allow("2001:db8::" + std::to_string(i));
    }
    state.counters["keys_held"] = static_cast<double>(l.Keys());
    state.counters["keys_of_last_60s"] = 600'000;
  }
}
BENCHMARK(BM_LimiterMillionAddresses)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
