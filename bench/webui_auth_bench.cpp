// The console's front door: the session check of a signed-in write (token
// verify, the session, the account and its capabilities from a real SQLite
// file holding 1,000 accounts, the CSRF check), the login page, and the
// login limiter after a million distinct client addresses. The write is a
// POST through the console's guards and its signed-in wrapping to a handler
// answering as a sign-out does (two cookies and a redirect) without ending
// the session: the real sign-out records the end, and a session signed out
// on the first round would leave the others measuring a refusal.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/signin.h"
#include "internal/base/context.h"
#include "internal/crypto/password.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/guards.h"
#include "internal/webui/frame/routes.h"
#include "internal/webui/frame/server.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/frame/console_session.h"

namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<token::Issuer> issuer;
  std::shared_ptr<webui::server> srv;
  httpd::Handler h, write;
  std::string cookies, csrf;
  std::size_t answered = 0;  // rounds the write's handler ran (a refusal redirects as well)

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
    srv = webui::newConsoleServer({.Store = std::make_shared<coordsvc::StoreWebReader>(st), .Tokens = issuer,
                                   .AdminEmail = "owner@example.test", .Writable = true});
    h = srv->routes();
    write = webui::frameGuard(webui::crossOriginGuard(webui::readOnlyGuard(
        true, srv->wrapRoute("POST /ui/logout", webui::reqKind::reqSignedIn, "",
                             [this](httpd::Request& r, httpd::Response& w) {
                               ++answered;
                               webui::endConsoleSessionCookies(*srv, w);
                               httpd::Redirect(r, w, "/ui/login", 302);
                             }))));
    bench::SignIn in = bench::signIn(*st, *issuer, last);
    cookies = std::move(in.cookies);
    csrf = std::move(in.csrf);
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
    const std::size_t before = f.answered;
    f.write(*r, w);
    if (w.Status() != 302 || f.answered == before) state.SkipWithError("session check refused");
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
