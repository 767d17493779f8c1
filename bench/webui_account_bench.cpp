// The account page over a real database file with 200 accounts besides
// the owner, all administrators (so that the owner's drawer of each row
// holds the whole catalog: 50 checkboxes), each holding the 46-key
// administrator template and one auth key, seen by the console owner,
// through the whole route table. "answer_bytes" is the gzip answer's size;
// "raw_bytes_per_row" the uncompressed page's growth per user row (the
// page of the same viewer with no other account subtracted).
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/benchutil.h"
#include "bench/consolebench.h"
#include "internal/base/context.h"
#include "internal/coordsvc/services.h"
#include "internal/rbac/rbac.h"
#include "internal/store/store.h"
#include "internal/webui/account/account.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/session.h"

namespace {

using namespace std::chrono_literals;

constexpr int kAccounts = 200;

struct Fixture : bench::Console {
  std::size_t emptyBytes = 0;  // the raw page with the owner's row alone

  Fixture() : bench::Console("webui-account-bench") {
    auto ctx = base::Context::Background();
    open({.Writable = true});
    emptyBytes = get("/ui/account", false).Body().size();

    const base::Time now = base::Time::Now();
    const std::vector<std::string> tmpl = rbac::AdminTemplateCaps();
    for (int i = 0; i < kAccounts; ++i) {
      const std::string n = std::to_string(i);
      auto id = st->CreateAccount(ctx, "admin-" + n + "@example.test", "x", i % 3 == 0);
      if (!id) base::Fatal("bench fixture: " + id.error().Text());
      auto ok = st->SetAccountRole(ctx, *id, "admin");
      for (const std::string& c : tmpl) {
        if (ok) ok = st->GrantCapability(ctx, *id, c);
      }
      if (ok) {
        ok = st->CreateAuthKey(ctx,
                               {.KeyID = "key" + n, .AccountID = *id, .Reusable = i % 2 == 0,
                                .Tags = std::vector<std::string>{"tag:laptop", "tag:home"},
                                .ExpiresAt = now.Add(24h), .CreatedAt = now.Add(-std::chrono::seconds(i))},
                               "hash");
      }
      if (!ok) base::Fatal("bench fixture: " + ok.error().Text());
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AccountPageGET(benchmark::State& state) {
  auto& f = fixture();
  bench::runConsoleGET(state, f.routes, f.cookies, "/ui/account");
  const std::size_t raw = bench::consoleGET(f.routes, f.cookies, "/ui/account", false).Body().size();
  state.counters["raw_bytes"] = static_cast<double>(raw);
  state.counters["raw_bytes_per_row"] = static_cast<double>(raw - f.emptyBytes) / kAccounts;
}
BENCHMARK(BM_AccountPageGET)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The page data alone, without rendering.
void BM_AccountPageData(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    httpd::Headers hd;
    hd.Add("Host", "coord.test");
    hd.Add("Cookie", f.cookies);
    auto r = httpd::Request::Make("GET", "/ui/account", std::move(hd));
    httpd::Response w;
    // The session check attaches the subject; the handler is not run.
    f.srv->auth([&](httpd::Request& req, httpd::Response&) {
      auto d = webui::buildAccountMgmtData(*f.srv, req);
      if (!d) state.SkipWithError(d.error().Text().c_str());
      benchmark::DoNotOptimize(d);
    })(*r, w);
  }
}
BENCHMARK(BM_AccountPageData)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
