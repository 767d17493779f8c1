/*
 * Drives the request guards with small stand-alone handlers and compares what comes out: headers,
 * status, body and log lines. Most tests walk a table of cases, wrap a handler in one guard and
 * send a request through the local serve helper, which fixes the Host that Origin values are
 * compared with. The cross-origin table is checked twice, once on the verdict function and once
 * through the guard, so the two cannot drift apart.
 */
#include "internal/webui/frame/guards.h"

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/testutil_test.h"

namespace webui {
namespace {

using testing::Answer;

// Fixes the Host to "coord.test:8443". The port is deliberate: the Origin cases need a host that
// matches with its port and fails without it.
Answer serve(const httpd::Handler& h, std::string method, std::string target, const testing::HeaderList& headers = {}) {
  return testing::serve(h, std::move(method), std::move(target), headers, "", "coord.test:8443");
}

// Answers 200 "ok", so a 200 in the tests below means that the guard let the request through.
const httpd::Handler ok = [](httpd::Request&, httpd::Response& w) { (void)w.Write("ok"); };

// The handlers range from writing nothing to replacing both headers, since the policy has to hold
// on each of these ways out.
TEST(FrameGuard, ConsolePathsCarryThePolicyWhateverTheHandlerDid) {
  struct Case {
    std::string name;
    std::string path;
    httpd::Handler h;
    std::vector<std::string> csp;  // empty: no policy at all
  };
  const std::string fa = "frame-ancestors 'none'";
  for (const auto& c : std::vector<Case>{
           {"writes nothing", "/ui/x", [](httpd::Request&, httpd::Response&) {}, {fa}},
           {"fails 503", "/ui/x", [](httpd::Request&, httpd::Response& w) { failUnavailable(w, "x"); }, {fa}},
           {"replaces both headers", "/ui/admin/terminal/x",
            [](httpd::Request&, httpd::Response& w) {
              // Set discards the values that frameGuard put in before calling the handler; they
              // can be back in the answer only through its hook before the head.
              w.Header().Set("X-Frame-Options", "SAMEORIGIN");
              w.Header().Set("Content-Security-Policy", "default-src 'self'");
              (void)w.Write("proxied");
            },
            {"default-src 'self'", fa}},
           {"sets the same value itself", "/ui",
            [](httpd::Request&, httpd::Response& w) {
              // Leaves exactly the policy value in place, so the hook must recognise it and not
              // add a second copy.
              w.Header().Del("Content-Security-Policy");
              w.Header().Add("Content-Security-Policy", "frame-ancestors 'none'");
            },
            {fa}},
           {"root", "/", ok, {}},
           {"gateway callback", "/gw/callback", ok, {}},
           {"a look-alike", "/uix", ok, {}},
       }) {
    Answer a = serve(frameGuard(c.h), "GET", c.path);
    // Compares the whole list, so order and duplicates count: a handler's own policy comes first
    // and the added one after it.
    EXPECT_EQ(a.headers.Values("Content-Security-Policy"), c.csp) << c.name;
    EXPECT_EQ(a.headers.Get("X-Frame-Options"), c.csp.empty() ? "" : "DENY") << c.name;
    // Counts the values as well, because a DENY appended next to "SAMEORIGIN" could go unnoticed
    // by Get.
    EXPECT_EQ(a.headers.Values("X-Frame-Options").size(), c.csp.empty() ? 0u : 1u) << c.name;
  }
}

// An empty verdict means that the request passes. Cases that differ in one point sit side by side,
// such as the exempt POST to the renew route and the PUT to the same path that is still refused.
TEST(CrossOriginGuard, Verdicts) {
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string verdict;  // empty: passes
  };
  for (const auto& c : std::vector<Case>{
           {"POST", "/ui/logout", {{"Sec-Fetch-Site", "cross-site"}}, "write"},
           {"POST", "/ui/logout", {{"Sec-Fetch-Site", "same-site"}}, "write"},
           {"POST", "/ui/logout", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://other.test"}}, ""},
           {"POST", "/ui/logout", {{"Sec-Fetch-Site", "none"}}, ""},
           {"POST", "/ui/logout", {{"Origin", "http://other.test"}}, "write"},
           {"POST", "/ui/logout", {{"Origin", "https://coord.test"}}, "write"},  // the port differs
           {"POST", "/ui/logout", {{"Origin", "https://coord.test:8443"}}, ""},
           {"POST", "/ui/logout", {{"Origin", "null"}}, "write"},
           {"POST", "/ui/logout", {}, ""},
           {"DELETE", "/ui/admin/devices/d", {{"Sec-Fetch-Site", "cross-site"}}, "write"},
           {"GET", "/ui/devices", {{"Sec-Fetch-Site", "cross-site"}}, ""},
           {"OPTIONS", "/ui/admin/devterm/renew", {{"Sec-Fetch-Site", "cross-site"}}, ""},
           {"POST", "/ui/admin/devterm/renew", {{"Sec-Fetch-Site", "cross-site"}}, ""},  // its own origin gate
           {"PUT", "/ui/admin/devterm/renew", {{"Sec-Fetch-Site", "cross-site"}}, "write"},
           {"GET", "/ui/admin/terminal/ws", {{"Upgrade", "h2c, WebSocket"}, {"Origin", "https://evil.test"}},
            "websocket"},
           {"GET", "/ui/admin/terminal/ws", {{"Upgrade", "h2c"}, {"Upgrade", " websocket "}, {"Origin", "x"}},
            "websocket"},
           {"GET", "/ui/admin/terminal/ws", {{"Upgrade", "websocket"}, {"Origin", "https://coord.test:8443"}}, ""},
           {"GET", "/ui/admin/terminal/ws", {{"Upgrade", "websocket"}}, ""},
           {"GET", "/ui/admin/terminal/ws", {{"Upgrade", "websocketx"}, {"Origin", "https://evil.test"}}, ""},
           {"GET", "/ui/admin/terminal-edge/h/", {{"Sec-Fetch-Site", "same-site"}}, "terminal-edge"},
           {"HEAD", "/ui/admin/terminal-edge/h/", {{"Sec-Fetch-Site", "cross-site"}}, "terminal-edge"},
           {"GET", "/ui/admin/terminal-edge/h/", {{"Sec-Fetch-Site", "none"}}, ""},
           {"GET", "/ui/admin/terminal-edge/h/", {}, ""},
       }) {
    // Names the case in failure messages by method, path and the value of its first header.
    const std::string where = c.method + " " + c.path + (c.headers.empty() ? "" : " " + c.headers[0].second);
    httpd::Headers hs;
    // A request made by hand gets its Host from this header; serve supplies the same one for the
    // second half of the check.
    hs.Add("Host", "coord.test:8443");
    // Add, not Set, because one case sends Upgrade twice and both values have to survive.
    for (const auto& [k, v] : c.headers) hs.Add(k, v);
    auto r = httpd::Request::Make(c.method, c.path, hs, "");
    ASSERT_TRUE(r);
    auto v = crossOriginVerdict(*r);
    EXPECT_EQ(v ? std::string(v->verdict) : "", c.verdict) << where;
    // The same case through the guard: a verdict must become a 403 and no verdict must reach the
    // handler.
    Answer a = serve(crossOriginGuard(ok), c.method, c.path, c.headers);
    EXPECT_EQ(a.status, c.verdict.empty() ? 200 : 403) << where;
    if (!c.verdict.empty()) {
      // The body ends in a line feed that the constant does not have.
      EXPECT_EQ(a.body, std::string(kCrossOriginText) + "\n") << where;
    }
  }
}

// The sink cuts 20 leading bytes and one trailing byte off each line, hence the length of size -
// 21, so that the comparison does not depend on the clock.
TEST(CrossOriginGuard, ARefusalIsLoggedOnceWithWhatTheRequestSaid) {
  std::vector<std::string> lines;
  // Each line without its time stamp and line feed.
  base::SetLogSink([&](std::string_view l) { lines.emplace_back(l.substr(20, l.size() - 21)); });
  // The quote mark inside Origin shows the escaping: it has to appear as \" within the quoted
  // field.
  serve(crossOriginGuard(ok), "POST", "/ui/logout", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://x\"y"}});
  // This one passes and must leave no line; the comparison with a one-element vector below would
  // fail otherwise.
  serve(crossOriginGuard(ok), "POST", "/ui/logout", {{"Sec-Fetch-Site", "same-origin"}});
  base::SetLogSink({});
  EXPECT_EQ(lines, std::vector<std::string>{
                       "webui: cross-origin write refused: \"POST\" \"/ui/logout\" ip=\"\" sec-fetch-site=\"cross-site\" "
                       "origin=\"https://x\\\"y\" host=\"coord.test:8443\": cross-origin request detected from "
                       "Sec-Fetch-Site header"});
}

TEST(ReadOnlyGuard, WritesOffTheAllowListAreRefused) {
  struct Case {
    std::string method, path;
    int readOnly;
  };
  // The same table runs against both modes: the writable guard must answer 200 throughout, so a
  // 503 can come only from the read-only mode.
  const httpd::Handler guarded = readOnlyGuard(false, ok), open = readOnlyGuard(true, ok);
  for (const auto& c : std::vector<Case>{{"POST", "/ui/devices/control-bulk", 503},
                                         {"DELETE", "/ui/admin/devices/d", 503},
                                         {"PUT", "/ui/login", 200},
                                         {"POST", "/ui/login", 200},
                                         {"POST", "/ui/logout", 200},
                                         {"POST", "/ui/admin/terminals/kill", 200},
                                         {"POST", "/ui/admin/terminals/kill-host", 200},
                                         {"POST", "/ui/admin/terminals/slot-note", 200},
                                         {"POST", "/ui/admin/devterm/open", 200},
                                         {"OPTIONS", "/ui/admin/devterm/renew", 200},
                                         {"OPTIONS", "/ui/devices", 503},
                                         {"POST", "/ui/login/", 503},
                                         {"GET", "/ui/devices", 200},
                                         {"HEAD", "/ui/devices", 200}}) {
    // The pairs to keep in mind are "/ui/login" against "/ui/login/", where a trailing slash falls
    // off the list, and the two OPTIONS rows, where the path decides and not the method.
    Answer a = serve(guarded, c.method, c.path);
    EXPECT_EQ(a.status, c.readOnly) << c.method << " " << c.path;
    if (c.readOnly == 503) {
      EXPECT_EQ(a.body, "此 coord 为只读 standby,写操作已禁用\n");
    }
    EXPECT_EQ(serve(open, c.method, c.path).status, 200) << c.method << " " << c.path;
  }
}

TEST(Ping, AnswersEmptyAndUncached) {
  // Wrapped in frameGuard because "/ui/ping" is a console path: even the bodiless 204 must carry
  // the frame policy next to its open cross-origin headers.
  Answer a = serve(frameGuard(getPing), "GET", "/ui/ping");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.headers.Get("Timing-Allow-Origin"), "*");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(a.headers.Get("X-Frame-Options"), "DENY");
}

}  // namespace
}  // namespace webui
