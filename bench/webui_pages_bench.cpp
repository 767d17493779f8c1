// The console's shared pages over a real database file of 1,000 accounts
// and 10,000 devices: the page frame of a member (account, capabilities,
// theme, device count; the session check is outside the loop), the help
// page and the board holding 200 messages of 10,000 characters, each as
// the template alone and as the whole signed-in GET; and the static
// assets a first visit of the help page fetches ("first_visit_bytes": the
// gzip form where there is one) and their revalidation with 304.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "bench/benchutil.h"
#include "bench/consolebench.h"
#include "internal/base/context.h"
#include "internal/store/store.h"
#include "internal/webui/assets/assets.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/account/help.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/frame/console_session.h"

namespace {

using namespace std::chrono_literals;

constexpr int kAccounts = 1000;
// Must stay a multiple of kAccounts: devices are dealt out round robin, and BM_PageFrame expects
// the member to own exactly kDevices / kAccounts of them, here 10.
constexpr int kDevices = 10000;

// One database, server and signed-in member, shared by every benchmark here. The constructor fills
// the store before it builds the server and signs in. After that the benchmarks only read, so
// their order doesn't change what they measure.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<token::Issuer> issuer;
  std::shared_ptr<webui::server> srv;
  httpd::Handler routes;
  std::string member, cookies, csrf;

  Fixture() {
    // The random suffix keeps runs on one machine from sharing a database file.
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("webui-pages-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    st = *store::Open((dir / "coord.db").string(), false);
    auto ctx = base::Context::Background();
    std::vector<std::string> accounts;
    for (int i = 0; i < kAccounts; ++i) {
      accounts.push_back(*st->CreateAccount(ctx, "user" + std::to_string(i) + "@example.test", "x", false));
    }
    // An index below 20 makes the member one of the board's authors as well: messages 7, 27, ...
    // 187 are its own, ten of the 200.
    member = accounts[7];
    for (auto c : {"device.view@self", "topology.view@self", "device.rename@self"}) (void)st->GrantCapability(ctx, member, c);
    (void)st->SetAccountSystemTheme(ctx, member, "dark", base::Time::Now());
    // All devices go in through one withTx call. TRY leaves the lambda at the first failed insert,
    // and the check below then stops the program, so no benchmark runs on a partly filled fleet.
    auto filled = st->coreForTest().withTx(ctx, [&](store::Exec& db) -> base::Result<void> {
      for (int i = 0; i < kDevices; ++i) {
        // Account 7, the member, gets devices 7, 1007, ... 9007.
        protocol::Device d = bench::numberedDevice(i, accounts[i % kAccounts]);
        d.LastSeenAt = d.CreatedAt;
        TRY(store::insertDevice(db, d));
      }
      return {};
    });
    if (!filled) base::Fatal("bench fixture: " + filled.error().Text());
    std::string body;
    // Every 80th character is a newline: 125 newlines and 9,875 ideographs of 3 bytes in UTF-8, so
    // one body is 10,000 characters but 29,750 bytes.
    for (int i = 0; i < 10000; ++i) body += i % 80 == 79 ? "\n" : "留";
    const base::Time t0 = base::Time::Now();
    // Twenty authors write ten messages each, with creation times one second apart so that no two
    // are equal.
    for (int i = 0; i < 200; ++i) {
      (void)st->CreateHelpMessage(ctx, {"hmsg_" + std::to_string(i), accounts[i % 20],
                                        "user" + std::to_string(i % 20) + "@example.test", body,
                                        t0.Add(std::chrono::seconds(i))});
    }
    // The server and signIn below share this issuer and the store, so the session cookie is made
    // with the same secret the server checks it with.
    issuer = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    srv = webui::newConsoleServer({.Store = std::make_shared<coordsvc::StoreWebReader>(st), .Tokens = issuer,
                                   .AdminEmail = "owner@example.test", .Writable = true});
    routes = srv->routes();
    bench::SignIn in = bench::signIn(*st, *issuer, member);
    cookies = std::move(in.cookies);
    csrf = std::move(in.csrf);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // A signed-in GET through the whole route table.
  httpd::Response get(const std::string& target) const { return bench::consoleGET(routes, cookies, target); }
};

// Built on the first call and kept until exit, so the costly fill happens once per process and its
// directory is removed at the end.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PageFrame(benchmark::State& state) {
  auto& f = fixture();
  // The loop runs inside the session check, so it measures the frame alone.
  auto h = f.srv->auth([&](httpd::Request& r, httpd::Response&) {
    for (auto _ : state) {
      auto d = f.srv->baseData(r, "help");
      // The first test guards the second: a failed result is never dereferenced. The count of 10
      // proves that the frame really read the member's devices.
      if (!d || d->NavDeviceCount != kDevices / kAccounts) state.SkipWithError("frame failed");
      benchmark::DoNotOptimize(d);
    }
  });
  httpd::Headers hd;
  hd.Add("Host", "coord.test");
  hd.Add("Cookie", f.cookies);
  auto r = httpd::Request::Make("GET", "/ui/help", std::move(hd));
  httpd::Response w;
  // The only call of the handler: the session is checked once here, then all iterations run inside
  // it.
  h(*r, w);
}
BENCHMARK(BM_PageFrame)->Unit(benchmark::kMicrosecond);

// The frame of the member as baseData gives it.
webui::baseData memberFrame() {
  auto& f = fixture();
  webui::baseData out;
  // The frame is copied out by value because the request it was built from ends with this
  // function.
  auto h = f.srv->auth([&](httpd::Request& r, httpd::Response&) { out = *f.srv->baseData(r, "board"); });
  httpd::Headers hd;
  hd.Add("Host", "coord.test");
  hd.Add("Cookie", f.cookies);
  auto r = httpd::Request::Make("GET", "/ui/board", std::move(hd));
  httpd::Response w;
  h(*r, w);
  return out;
}

void BM_HelpTemplate(benchmark::State& state) {
  webui::templates::helpData d;
  // Assigns only the base part of the page data; the help page's own fields are set below.
  static_cast<webui::baseData&>(d) = memberFrame();
  // memberFrame asks for the "board" frame, so the active page is set again for this one.
  d.Active = "help";
  d.ShareCaps = webui::shareCapViews(sharecaps::Set{});
  d.ShareDevTermDefaultTTL = "7 天";
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new builder per iteration, so its buffer is part of the measured time.
    html::Builder b(32 * 1024);
    webui::templates::help(b, d);
    // Read before Take, which moves the content out of the builder.
    bytes = b.size();
    benchmark::DoNotOptimize(std::move(b).Take());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HelpTemplate)->Unit(benchmark::kMicrosecond);

void BM_HelpGET(benchmark::State& state) {
  auto& f = fixture();
  // Unlike BM_PageFrame, each iteration repeats routing and the session check.
  for (auto _ : state) {
    auto w = f.get("/ui/help");
    if (w.Status() != 200) state.SkipWithError("help page failed");
    benchmark::DoNotOptimize(w.Body());
  }
}
BENCHMARK(BM_HelpGET)->Unit(benchmark::kMicrosecond);

void BM_BoardTemplate200x10000(benchmark::State& state) {
  auto& f = fixture();
  webui::templates::boardData d;
  static_cast<webui::baseData&>(d) = memberFrame();
  // Loaded once, outside the loop: the template is timed without the database read.
  d.Messages = *f.st->ListHelpMessages(base::Context::Background(), 200);
  d.CurrentAccountID = f.member;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The 200 bodies alone are 5,950,000 bytes; 8 MiB (8,388,608) leaves about 2.4 million for the
    // markup around them.
    html::Builder b(8 * 1024 * 1024);
    webui::templates::board(b, d);
    bytes = b.size();
    benchmark::DoNotOptimize(std::move(b).Take());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BoardTemplate200x10000)->Unit(benchmark::kMillisecond);

void BM_BoardGET200x10000(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto w = f.get("/ui/board");
    if (w.Status() != 200) state.SkipWithError("board failed");
    benchmark::DoNotOptimize(w.Body());
  }
}
BENCHMARK(BM_BoardGET200x10000)->Unit(benchmark::kMillisecond);

// The static files the help page names (style sheets, scripts, preloaded
// fonts): the bytes of a first visit and the 304 of a revalidation.
void BM_HelpAssetsRevalidate(benchmark::State& state) {
  auto& f = fixture();
  const auto page = f.get("/ui/help");
  std::string html_text = page.Body();
  std::vector<std::string> urls;
  for (const auto& t : html::testing::Tokenize(html_text)) {
    if (t.kind != html::testing::Token::StartTag) continue;
    // Inline scripts have no src and are passed over.
    if (t.name == "script" && t.Attr("src")) urls.push_back(*t.Attr("src"));
    if (t.name == "link" && t.Attr("href")) urls.push_back(*t.Attr("href"));
  }
  double first = 0, missing = 0;
  std::vector<std::pair<std::string, std::string>> tags;
  for (const auto& u : urls) {
    // Cuts the prefix by its length alone, so each collected URL has to start with "/ui/static/";
    // "/ui/static/a/b.css" is looked up as "a/b.css".
    if (!assets::Find(std::string_view(u).substr(std::string_view("/ui/static/").size()))) {
      // An asset that isn't found is counted but not requested, so it adds no bytes and is left
      // out of the revalidation loop.
      ++missing;
      continue;
    }
    httpd::Headers hd;
    hd.Add("Host", "coord.test");
    hd.Add("Accept-Encoding", "gzip");
    auto r = httpd::Request::Make("GET", u, std::move(hd));
    httpd::Response w;
    f.routes(*r, w);
    if (w.Status() != 200) ++missing;
    first += static_cast<double>(w.Body().size());
    // The tag belongs to the answer for "Accept-Encoding: gzip", which is why the loop below sends
    // the same header with it.
    tags.emplace_back(u, w.Header().Get("ETag"));
  }
  for (auto _ : state) {
    // One iteration revalidates the whole set, so the reported time is per page visit, not per
    // file, and includes building the requests.
    for (const auto& [u, tag] : tags) {
      httpd::Headers hd;
      hd.Add("Host", "coord.test");
      hd.Add("Accept-Encoding", "gzip");
      hd.Add("If-None-Match", tag);
      auto r = httpd::Request::Make("GET", u, std::move(hd));
      httpd::Response w;
      f.routes(*r, w);
      if (w.Status() != 304) state.SkipWithError("no 304 on revalidation");
    }
  }
  state.counters["first_visit_bytes"] = first;
  // Counts every URL found on the page, including those counted in assets_not_embedded.
  state.counters["assets"] = static_cast<double>(urls.size());
  state.counters["assets_not_embedded"] = missing;
}
BENCHMARK(BM_HelpAssetsRevalidate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
