// What the console benchmarks share: a console over a fresh database file
// with its owner signed in, a GET or POST through the console's route
// table as a signed-in browser sends it, and the loop that times a GET.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "bench/benchutil.h"
#include "bench/signin.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/coordsvc/core/webreader.h"
#include "internal/httpd/httpd.h"
#include "internal/store/devices.h"
#include "internal/token/issuer.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/frame/console_session.h"

namespace bench {

// GET target through routes with the session's cookies, asking for gzip
// unless told not to.
inline httpd::Response consoleGET(const httpd::Handler& routes, const std::string& cookies,
                                  const std::string& target, bool gzip = true) {
  httpd::Headers hd;
  hd.Add("Host", "coord.test");
  hd.Add("Cookie", cookies);
  if (gzip) hd.Add("Accept-Encoding", "gzip");
  auto r = httpd::Request::Make("GET", target, std::move(hd));
  httpd::Response w;
  routes(*r, w);
  return w;
}

// POST target through routes as the console's own scripts send it: same
// origin, the form's body with the CSRF header, and HX-Request.
inline httpd::Response consolePOST(const httpd::Handler& routes, const std::string& cookies, const std::string& csrf,
                                   const std::string& target, std::string body) {
  httpd::Headers hd;
  hd.Add("Host", "coord.test");
  hd.Add("Cookie", cookies);
  hd.Add("X-CSRF-Token", csrf);
  hd.Add("Sec-Fetch-Site", "same-origin");
  hd.Add("Content-Type", "application/x-www-form-urlencoded");
  hd.Add("HX-Request", "true");
  auto r = httpd::Request::Make("POST", target, std::move(hd), std::move(body));
  httpd::Response w;
  routes(*r, w);
  return w;
}

// One signed-in GET per round; any status but 200 ends the benchmark with
// an error, and "answer_bytes" is the last answer's size.
inline void runConsoleGET(benchmark::State& state, const httpd::Handler& routes, const std::string& cookies,
                          const std::string& target) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto w = consoleGET(routes, cookies, target);
    if (w.Status() != 200) state.SkipWithError(("status " + std::to_string(w.Status())).c_str());
    bytes = w.Body().size();
    benchmark::DoNotOptimize(w.Body());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// A console over a fresh store at coord.db: the owner's account
// "owner@example.test" and a signing key exist from the start; a benchmark
// fills the store, then open() builds the console and signs the owner in.
struct Console {
  TempDir dir;
  std::shared_ptr<store::sqliteStore> st;
  std::string owner;
  std::shared_ptr<token::Issuer> issuer;
  std::shared_ptr<webui::server> srv;
  httpd::Handler routes;
  std::string cookies, csrf;

  explicit Console(const std::string& name) : dir(name) {
    auto opened = store::Open((dir / "coord.db").string(), false);
    if (!opened) base::Fatal("bench fixture: " + opened.error().Text());
    st = *opened;
    auto id = st->CreateAccount(base::Context::Background(), "owner@example.test", "x", false);
    if (!id) base::Fatal("bench fixture: " + id.error().Text());
    owner = *id;
    issuer = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, std::chrono::hours(24));
  }

  // Devices dev-0 … dev-<n-1> of account (the owner's when empty), each
  // shaped by shape, in one transaction. A last contact the shape sets is
  // written as well: the insert itself stores none.
  void addDevices(int n, const std::function<void(int, protocol::Device&)>& shape, const std::string& account = "") {
    auto filled = st->coreForTest().withTx(base::Context::Background(), [&](store::Exec& db) -> base::Result<void> {
      for (int i = 0; i < n; ++i) {
        protocol::Device d = numberedDevice(i, account.empty() ? owner : account);
        shape(i, d);
        TRY(store::insertDevice(db, d));
        if (d.LastSeenAt) TRY(setLastSeen(db, d.ID, *d.LastSeenAt));
      }
      return {};
    });
    if (!filled) base::Fatal("bench fixture: " + filled.error().Text());
  }

  // Builds the console from deps with this store, key and owner filled in
  // and signs in as the account as (the owner when empty).
  void open(webui::Deps deps = {}, const std::string& as = "") {
    deps.Store = std::make_shared<coordsvc::StoreWebReader>(st);
    deps.Tokens = issuer;
    if (deps.AdminEmail.empty()) deps.AdminEmail = "owner@example.test";
    srv = webui::newConsoleServer(std::move(deps));
    routes = srv->routes();
    SignIn in = signIn(*st, *issuer, as.empty() ? owner : as);
    cookies = std::move(in.cookies);
    csrf = std::move(in.csrf);
  }

  httpd::Response get(const std::string& target, bool gzip = true) const {
    return consoleGET(routes, cookies, target, gzip);
  }
  httpd::Response post(const std::string& target, std::string body) const {
    return consolePOST(routes, cookies, csrf, target, std::move(body));
  }
};

}  // namespace bench
