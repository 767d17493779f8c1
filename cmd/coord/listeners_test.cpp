/*
 * Checks request routing, the nosniff header, the loopback rule for the admin address, descriptor
 * limits and the reporting of listener ends. The routing tests open no socket: call builds a
 * request, runs the handler under test on it and packs what came out into an Answer. Stub handlers
 * that write their own name show which branch was taken, and a value that markPlaintext leaves on
 * the request shows whether the plain path saw it. The later tests do touch the system: one
 * changes the limit of the whole process, another binds a loopback port.
 */
#include "cmd/coord/listeners.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "cmd/coord/fakes_test.h"
#include "internal/base/context.h"

namespace coordcmd {
namespace {

// A handler that answers with its name.
httpd::Handler named(std::string name) {
  // Captured by value because the returned handler outlives the parameter. No status is set, so
  // the tests expect the default 200 from it.
  return [name](httpd::Request&, httpd::Response& w) { (void)w.Write(name); };
}

struct Answer {
  int status = 0;
  std::string body, location;
  bool plaintext = false;
};

Answer call(const httpd::Handler& h, std::string method, std::string target) {
  auto r = httpd::Request::Make(std::move(method), std::move(target));
  EXPECT_TRUE(r.has_value());
  httpd::Response w;
  h(*r, w);
  // Read after the handler has run, since the mark is put on the request during the call. A null
  // pointer means that no code on the path set it.
  const std::any* mark = r->Value("test-plaintext");
  return Answer{w.Status(), w.Body(), w.Header().Get("Location"), mark != nullptr};
}

auto markPlaintext = [](httpd::Request& r) { r.SetValue("test-plaintext", true); };

TEST(Listeners, PlainHandlerRedirectsConsolePaths) {
  // The two trailing slashes are deliberate input: they must collapse, so that "/ui" gives
  // ".../base/ui" and "/" gives ".../base/". The escaped %2F and the query must come through
  // unchanged. Only "/", "/ui" and paths below "/ui/" redirect; "/uix" merely shares the prefix
  // and goes to the API. Status 308 makes a client repeat the same method, which matters for the
  // POST and DELETE rows.
  auto h = buildPlainHandler(named("api"), "https://console.example/base//", markPlaintext);
  struct Case {
    std::string method, target;
    int status;
    std::string body, location;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/", 308, "", "https://console.example/base/"},
           {"POST", "/ui", 308, "", "https://console.example/base/ui"},
           {"GET", "/ui/", 308, "", "https://console.example/base/ui/"},
           {"DELETE", "/ui/devices/a%2Fb?x=1&y=2", 308, "", "https://console.example/base/ui/devices/a%2Fb?x=1&y=2"},
           {"GET", "/uix", 200, "api", ""},
           {"GET", "/ui-static/app.js", 200, "api", ""},
           {"GET", "/v1/devices", 200, "api", ""},
       }) {
    auto got = call(h, c.method, c.target);
    EXPECT_EQ(got.status, c.status) << c.target;
    EXPECT_EQ(got.location, c.location) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(got.body, c.body) << c.target;
    }
    // Redirected requests must carry the mark too, not just those that reach the API.
    EXPECT_TRUE(got.plaintext) << c.target;
  }
}

TEST(Listeners, PlainHandlerWithoutConsoleURLPassesEverything) {
  auto h = buildPlainHandler(named("api"), "", markPlaintext);
  // The first three targets are ones the previous test sees redirected; here they must reach the
  // API, still marked.
  for (std::string target : {"/", "/ui", "/ui/", "/v1/x"}) {
    auto got = call(h, "GET", target);
    EXPECT_EQ(got.status, 200) << target;
    EXPECT_EQ(got.body, "api") << target;
    EXPECT_TRUE(got.plaintext) << target;
  }
}

TEST(Listeners, TLSHandlerSplitsAPIAndConsole) {
  int metered = 0;
  // Counts the requests that pass through the wrapper, so the test can tell which of the two
  // handlers was wrapped.
  auto metrics = [&metered](httpd::Handler next) -> httpd::Handler {
    return [&metered, next](httpd::Request& r, httpd::Response& w) {
      ++metered;
      next(r, w);
    };
  };
  auto h = buildTLSHandler(named("api"), named("console"), metrics);
  struct Case {
    std::string target, body;
    bool metered;
  };
  for (const auto& c : std::vector<Case>{
           {"/v1/devices", "api", false},
           {"/v1/", "api", false},
           {"/download", "console", true},
           {"/admin/devices/x/revoke", "console", true},
           {"/ui/", "console", true},
           {"/", "console", true},
       }) {
    metered = 0;
    auto got = call(h, "GET", c.target);
    EXPECT_EQ(got.body, c.body) << c.target;
    // A console request must pass the wrapper exactly once; a handler wrapped twice would count 2
    // and fail.
    EXPECT_EQ(metered == 1, c.metered) << c.target;
    EXPECT_FALSE(got.plaintext) << c.target;
  }
}

TEST(Listeners, PeerNoteEndpoint) {
  // The wrapper sits outside the plain handler and takes only a POST to the exact path. Another
  // method or a longer path falls through to the plain handler, which the mark confirms; the note
  // itself is answered without it.
  auto h = wrapPeerNoteEndpoint(named("note"), buildPlainHandler(named("api"), "https://c.example", markPlaintext));
  struct Case {
    std::string method, target, body;
    bool plaintext;
  };
  for (const auto& c : std::vector<Case>{
           {"POST", "/internal/slot-note", "note", false},
           {"GET", "/internal/slot-note", "api", true},
           {"POST", "/internal/slot-note/x", "api", true},
       }) {
    auto got = call(h, c.method, c.target);
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(got.plaintext, c.plaintext) << c.method << " " << c.target;
  }
}

TEST(Listeners, NoSniffIsOnEveryAnswerWhateverTheHandlerDid) {
  struct Case {
    std::string what;
    httpd::Handler h;
  };
  // The cases rule out simple ways of adding the header. Set before the handler, it is lost when
  // the handler replaces all headers; added after the handler, it comes too late for a response
  // whose head was already flushed.
  for (const auto& c : std::vector<Case>{
           {"a page", named("page")},
           {"nothing written", [](httpd::Request&, httpd::Response&) {}},
           {"a head copied whole (a reverse proxy)",
            [](httpd::Request&, httpd::Response& w) {
              w.Header().Set("X-Content-Type-Options", "sniff-me");
              w.Header() = httpd::Headers();
              w.Header().Set("Content-Type", "text/plain");
              (void)w.Write("upstream text");
            }},
           {"a streamed download",
            [](httpd::Request&, httpd::Response& w) {
              w.Header().Set("Content-Type", "text/csv; charset=utf-8");
              (void)w.Flush();
              (void)w.Write("a,b\n");
            }},
       }) {
    auto r = httpd::Request::Make("GET", "/");
    ASSERT_TRUE(r.has_value());
    httpd::Response w;
    withNoSniff(c.h)(*r, w);
    (void)w.Flush();
    // Compares the whole list of values, so a duplicate or a surviving "sniff-me" fails as well as
    // a missing header.
    EXPECT_EQ(w.Header().Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"}) << c.what;
  }
}

TEST(Listeners, AdminAddressMustBeLoopback) {
  struct Case {
    std::string addr;
    bool ok;
  };
  // Any 127.x.y.z address counts as loopback, not just 127.0.0.1. An empty host or an unspecified
  // address would listen on all interfaces, and the last row fails for want of a port.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:8082", true},
           {"127.9.9.9:8082", true},
           {"localhost:8082", true},
           {"[::1]:8082", true},
           {":8082", false},
           {"0.0.0.0:8082", false},
           {"[::]:8082", false},
           {"10.0.0.5:8082", false},
           {"admin.example:8082", false},
           {"127.0.0.1", false},
       }) {
    auto got = checkAdminAddr(c.addr);
    EXPECT_EQ(got.has_value(), c.ok) << c.addr;
    if (!got) {
      EXPECT_NE(got.error().Text().find("--admin-addr \"" + c.addr + "\""), std::string::npos) << got.error().Text();
      EXPECT_NE(got.error().Text().find("loopback"), std::string::npos) << got.error().Text();
    }
  }
}

TEST(Listeners, FileLimitIsRaisedToTheHardLimitAndLogged) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The test needs room between its lowered soft limit of 256 and the hard limit, otherwise a
  // raise could not be seen.
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 512) GTEST_SKIP() << "no finite hard limit to raise to";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  base::testing::LogCapture log;
  const std::size_t got = raiseFileLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  // The limit belongs to the whole process, so it is put back before the expectations, whatever
  // they find.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(got, saved.rlim_max);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{fmt::format("coord: file descriptor limit = {}, connections capped at {}",
                                                             got, connectionCap(got))}));
}

TEST(Listeners, ConnectionCapLeavesDescriptorsForTheRest) {
  // Descriptors held back in these rows are 0, 128, 256, 2500 and 131072: half of a limit of 256,
  // a quarter of 1024 and an eighth of the two large ones.
  for (const auto& [limit, cap] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 0}, {256, 128}, {1024, 768}, {20000, 17500}, {1048576, 917504}}) {
    EXPECT_EQ(connectionCap(limit), cap) << limit;
  }
}

TEST(Listeners, ListenFailureNamesListenerAndServeEndIsReported) {
  httpd::Server srv;
  auto events = std::make_shared<serverEvents>();
  // Declared after srv and events, so its threads are joined before either of those is destroyed.
  std::vector<std::jthread> tasks;
  httpd::ListenerConfig first;
  // Port 0 lets the system choose a free port; Addr then tells the real one, which the second
  // listener must fail to bind.
  first.address = "127.0.0.1:0";
  first.handler = named("x");
  auto ln = listenAndServeFatal(srv, "admin", "--admin-addr", first, events, tasks);
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  std::string taken = (*ln)->Addr();

  httpd::ListenerConfig second;
  second.address = taken;
  second.handler = named("y");
  auto clash = listenAndServeFatal(srv, "admin", "--admin-addr", second, events, tasks);
  ASSERT_FALSE(clash.has_value());
  // Only the start is compared, because the system's own wording of the cause follows it.
  EXPECT_TRUE(clash.error().Text().starts_with("admin listener (--admin-addr " + taken + "): listen tcp " + taken))
      << clash.error().Text();

  // A graceful shutdown ends the serve loop without an error.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE((*ln)->Shutdown(ctx).has_value());
  cancel();
  auto ev = events->Wait();
  EXPECT_FALSE(ev.Signal);
  EXPECT_FALSE(ev.Err.has_value());
}

TEST(Listeners, SignalWinsOverPendingListenerEnds) {
  // The listener's end is queued first, yet Wait must hand out the signal first and keep the error
  // for the next call.
  serverEvents ev;
  ev.ListenerEnded(base::Error("plain listener (COORD_ADDR x): boom"));
  ev.TerminationSignal();
  EXPECT_TRUE(ev.Wait().Signal);
  auto next = ev.Wait();
  ASSERT_TRUE(next.Err.has_value());
  EXPECT_EQ(next.Err->Text(), "plain listener (COORD_ADDR x): boom");
}

}  // namespace
}  // namespace coordcmd
