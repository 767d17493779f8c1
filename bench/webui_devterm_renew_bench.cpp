// The console's side of a device-terminal renewal: a relay page's POST
// through the renew route's wrapping (the origin gate resolving the relay
// among 100 active relays of a real SQLite file, the fetch-site, header
// and content-type checks, the session check with the account and its
// capabilities, the capability test) to a handler that stands in for the
// service call and answers a fixed ticket. Also the preflight, which is
// public and resolves the relay the same way. The Origin is the last relay
// by id. Aim for the POST: under 1 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/consolebench.h"
#include "internal/webui/terminals/devterm_renew.h"
#include "internal/webui/frame/routes.h"

namespace {

constexpr int kRelays = 100;
const std::string kOrigin = "https://r-099.relay.example.test";

struct Fixture {
  bench::Console c{"coord-webui-devterm-renew-bench"};
  httpd::Handler renew;
  std::string relaySeen;

  Fixture() {
    std::string values;
    for (int i = 0; i < kRelays; ++i) {
      char id[8];
      std::snprintf(id, sizeof id, "r-%03d", i);
      if (!values.empty()) values += ", ";
      values += std::string("('") + id + "', 'Relay " + id + "', 'https://" + id + ".relay.example.test', " +
                (i == 0 ? "1" : "0") +
                ", 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')";
    }
    auto filled = c.st->coreForTest().withConn(base::Context::Background(), [&](store::Exec& db) {
      return db.ExecScript("INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, "
                           "updated_at, last_seen_at) VALUES " + values + ";"
                           "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'on', "
                           "'2026-01-01T00:00:00Z')");
    });
    if (!filled) base::Fatal("bench fixture: " + filled.error().Text());
    c.open();
    renew = c.srv->wrapRoute("POST /ui/admin/devterm/renew", webui::reqKind::reqCapabilityJSON, "terminal.use@self",
                             [this](httpd::Request& r, httpd::Response& w) {
                               relaySeen = webui::devtermRelayFrom(r);
                               w.Header().Set("Content-Type", "application/json; charset=utf-8");
                               w.WriteHeader(200);
                               (void)w.Write("{\"ticket\":\"t\"}\n");
                             },
                             webui::writeBody::json);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RenewGateAndSession(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    httpd::Headers hd;
    hd.Add("Host", "coord.test");
    hd.Add("Origin", kOrigin);
    hd.Add("Sec-Fetch-Site", "same-site");
    hd.Add("Content-Type", "application/json");
    hd.Add("X-Devterm-Renew", "1");
    hd.Add("Cookie", f.c.cookies);
    auto r = httpd::Request::Make("POST", "/ui/admin/devterm/renew", std::move(hd), "{\"renew\":\"x\"}");
    httpd::Response w;
    f.renew(*r, w);
    if (w.Status() != 200 || f.relaySeen != "r-099") {
      state.SkipWithError(("status " + std::to_string(w.Status()) + " relay " + f.relaySeen).c_str());
      break;
    }
    benchmark::DoNotOptimize(w.Body());
  }
}
BENCHMARK(BM_RenewGateAndSession)->Unit(benchmark::kMicrosecond);

void BM_RenewPreflight(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    httpd::Headers hd;
    hd.Add("Host", "coord.test");
    hd.Add("Origin", kOrigin);
    hd.Add("Access-Control-Request-Method", "POST");
    auto r = httpd::Request::Make("OPTIONS", "/ui/admin/devterm/renew", std::move(hd));
    httpd::Response w;
    webui::optionsDevTermRenew(*f.c.srv, *r, w);
    if (w.Status() != 204 || w.Header().Get("Access-Control-Allow-Origin") != kOrigin) {
      state.SkipWithError("preflight without CORS");
      break;
    }
    benchmark::DoNotOptimize(w.Header());
  }
}
BENCHMARK(BM_RenewPreflight)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
