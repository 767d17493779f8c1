// What the console benchmarks share: a GET through the console's route
// table as a signed-in browser sends it, and the loop that times one.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "internal/httpd/httpd.h"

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

}  // namespace bench
