// The console's route table and guards: matching a request against the
// table's 181 patterns (every record registered, the terminal pages
// included, each bound to an empty handler, no gates), and what the frame,
// cross-origin and read-only guards add to one request (a write to a
// console path on a read-only box that the guards let through, so every
// check runs; the Origin form parses a URL).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "internal/base/context.h"
#include "internal/httpd/router.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/guards.h"

namespace {

using namespace std::chrono_literals;

const httpd::Handler noop = [](httpd::Request&, httpd::Response&) {};

struct Fixture {
  std::filesystem::path dir;
  httpd::Router mux;
  std::size_t patterns = 0;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("webui-routes-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto st = *store::Open((dir / "coord.db").string(), false);
    auto s = webui::newConsoleServer({.Store = std::make_shared<coordsvc::StoreWebReader>(st),
                                      .Tokens = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h)});
    s->terminalPages = [](std::string_view) { return noop; };
    for (const webui::routeSpec& spec : s->routeSpecs()) {
      mux.MustHandle(spec.pattern, noop);
      ++patterns;
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

httpd::Request make(const std::string& method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpd::Headers hd;
  hd.Add("Host", "coord.test");
  for (const auto& [k, v] : headers) hd.Add(k, v);
  return *httpd::Request::Make(method, target, std::move(hd));
}

// One request per iteration, cycling through literal, valued, deep, subtree,
// HEAD, 405 and 404 paths.
void BM_MatchRouteTable(benchmark::State& state) {
  auto& f = fixture();
  std::vector<httpd::Request> reqs;
  for (const auto& [m, t] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/ui/devices"},
           {"POST", "/ui/devices/dev_0123456789abcdef/delete"},
           {"GET", "/ui/disconnects/export"},
           {"GET", "/ui/disconnects/dev_42/ep_42/download"},
           {"POST", "/ui/admin/vip-reclaim/bulk"},
           {"POST", "/ui/admin/vip-reclaim/dev_1/restore"},
           {"DELETE", "/ui/admin/derp-dial-override/dev_a/900"},
           {"GET", "/ui/admin/devterm/launch/dev_1/3"},
           {"POST", "/ui/admin/servers/devterm-relay-hosts/adopt"},
           {"GET", "/ui/static/v2/fonts/inter-latin-400-normal.woff2"},
           {"HEAD", "/ui/operations/table"},
           {"GET", "/ui/admin/pair-policy"},  // 405
           {"GET", "/ui/nothing/here"},       // 404
       }) {
    reqs.push_back(make(m, t));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    httpd::Response w;
    f.mux.Serve(reqs[i], w);
    benchmark::DoNotOptimize(w.Status());
    i = (i + 1) % reqs.size();
  }
  state.counters["patterns"] = static_cast<double>(f.patterns);
}
BENCHMARK(BM_MatchRouteTable);

// The same request through the three guards, and through the handler alone:
// the difference is what the guards add.
void guarded(benchmark::State& state, const httpd::Handler& h, std::vector<std::pair<std::string, std::string>> hs) {
  httpd::Request r = make("POST", "/ui/logout", std::move(hs));
  for (auto _ : state) {
    httpd::Response w;
    h(r, w);
    benchmark::DoNotOptimize(w.Header());
  }
}
const httpd::Handler chain = webui::frameGuard(webui::crossOriginGuard(webui::readOnlyGuard(false, noop)));

void BM_GuardsAbsent(benchmark::State& state) { guarded(state, noop, {{"Sec-Fetch-Site", "same-origin"}}); }
BENCHMARK(BM_GuardsAbsent);
void BM_GuardsSecFetchSite(benchmark::State& state) { guarded(state, chain, {{"Sec-Fetch-Site", "same-origin"}}); }
BENCHMARK(BM_GuardsSecFetchSite);
void BM_GuardsOrigin(benchmark::State& state) { guarded(state, chain, {{"Origin", "http://coord.test"}}); }
BENCHMARK(BM_GuardsOrigin);

}  // namespace

BENCHMARK_MAIN();
