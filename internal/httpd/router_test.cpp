/*
 * Drives the router, path cleaning and the request and response types in memory, without a socket
 * or a server thread. The router tests register handlers that answer with a label and their path
 * values, so the body alone tells which route ran and what its wildcards captured. Requests come
 * from Request::Make, go through Router::Serve or a wrapping handler, and are judged by what the
 * Response recorded and by the pattern left on the request. The last tests check query and header
 * parsing, the first-status rule and the body cap directly.
 */
#include "internal/httpd/router.h"

#include <gtest/gtest.h>

namespace httpd {
namespace {

// The label is captured by value because the handler outlives this call inside the router. Empty
// path values are left out, so "/files/", where rest is empty, answers plain "files", while
// "/files/a/b%2Fc" answers "files rest=a/b/c".
Handler say(std::string what) {
  return [what](Request& r, Response& w) {
    std::string out = what;
    for (const char* name : {"id", "rest"}) {
      if (!r.PathValue(name).empty()) out += std::string(" ") + name + "=" + r.PathValue(name);
    }
    (void)w.Write(out);
  };
}

// The patterns overlap on purpose. "export" is registered after "{id}" but "bulk" before it, so
// the table shows that the literal segment wins whatever the order of registration.
Router routes() {
  Router m;
  m.MustHandle("GET /v1/devices/{id}", say("get-device"));
  m.MustHandle("GET /v1/devices/export", say("export"));
  m.MustHandle("POST /v1/devices/{id}", say("post-device"));
  m.MustHandle("DELETE /v1/items/{id}", say("delete-item"));
  m.MustHandle("/ui/static/", say("static"));
  m.MustHandle("GET /{$}", say("root"));
  m.MustHandle("GET /files/{rest...}", say("files"));
  m.MustHandle("POST /ui/admin/vip-reclaim/bulk", say("bulk"));
  m.MustHandle("POST /ui/admin/vip-reclaim/{id}", say("reclaim"));
  return m;
}

struct Served {
  int status;
  std::string body;
  Headers headers;
  std::string pattern;
};

// Serves one request and returns copies, since the request and response end with this call. The
// pattern must be read after Serve, because matching is what sets it on the request.
Served serve(const Router& m, const std::string& method, const std::string& target) {
  auto r = Request::Make(method, target);
  EXPECT_TRUE(r.has_value()) << target;
  Response w;
  m.Serve(*r, w);
  return {w.Status(), w.Body(), w.Header(), r->Pattern()};
}

TEST(RouterTest, Table) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string pattern;
    std::string allow;     // expected Allow header ("" = absent)
    std::string location;  // expected Location header ("" = absent)
  };
  // In the 405 rows Allow gathers the methods of the patterns that match the path:
  // "/v1/devices/abc" has GET and POST routes, and GET brings HEAD with it, hence "GET, HEAD,
  // POST". Redirect rows expect the pattern of the route the new location leads to, not an empty
  // one, and "?v=1" must survive into Location. The HEAD row expects a body because the recorder
  // keeps what the handler wrote.
  const Case cases[] = {
      {"GET", "/v1/devices/abc", 200, "get-device id=abc", "GET /v1/devices/{id}", "", ""},
      {"GET", "/v1/devices/export", 200, "export", "GET /v1/devices/export", "", ""},
      {"GET", "/v1/devices/a%2Fb", 200, "get-device id=a/b", "GET /v1/devices/{id}", "", ""},
      {"GET", "/v1/devices/abc?x=1&x=2", 200, "get-device id=abc", "GET /v1/devices/{id}", "", ""},
      {"HEAD", "/v1/devices/abc", 200, "get-device id=abc", "GET /v1/devices/{id}", "", ""},
      {"POST", "/v1/devices/abc", 200, "post-device id=abc", "POST /v1/devices/{id}", "", ""},
      {"PUT", "/v1/devices/abc", 405, "Method Not Allowed\n", "", "GET, HEAD, POST", ""},
      {"GET", "/v1/items/7", 405, "Method Not Allowed\n", "", "DELETE", ""},
      {"GET", "/nope", 404, "404 page not found\n", "", "", ""},
      {"GET", "/v1/devices/abc/more", 404, "404 page not found\n", "", "", ""},
      {"GET", "/", 200, "root", "GET /{$}", "", ""},
      {"GET", "/ui/static/css/app.css", 200, "static", "/ui/static/", "", ""},
      {"DELETE", "/ui/static/x", 200, "static", "/ui/static/", "", ""},
      {"GET", "/ui/static", 301, "<a href=\"/ui/static/\">Moved Permanently</a>.\n\n", "/ui/static/", "", "/ui/static/"},
      {"GET", "/ui/static?v=1", 301, "<a href=\"/ui/static/?v=1\">Moved Permanently</a>.\n\n", "/ui/static/", "",
       "/ui/static/?v=1"},
      {"GET", "/files/a/b%2Fc", 200, "files rest=a/b/c", "GET /files/{rest...}", "", ""},
      {"GET", "/files/", 200, "files", "GET /files/{rest...}", "", ""},
      {"GET", "/v1/devices/../devices/x", 301, "<a href=\"/v1/devices/x\">Moved Permanently</a>.\n\n",
       "GET /v1/devices/{id}", "", "/v1/devices/x"},
      {"GET", "//v1/devices/x", 301, "<a href=\"/v1/devices/x\">Moved Permanently</a>.\n\n", "GET /v1/devices/{id}", "",
       "/v1/devices/x"},
      {"POST", "/ui/admin/vip-reclaim/bulk", 200, "bulk", "POST /ui/admin/vip-reclaim/bulk", "", ""},
      {"POST", "/ui/admin/vip-reclaim/d-1", 200, "reclaim id=d-1", "POST /ui/admin/vip-reclaim/{id}", "", ""},
      {"GET", "/ui/admin/vip-reclaim/d-1", 405, "Method Not Allowed\n", "", "POST", ""},
      // The whole server as a target: refused, saying why.
      {"OPTIONS", "*", 400, "400 Bad Request: the target \"*\" (the whole server) is not served\n", "", "", ""},
  };
  // One router serves the whole table; Serve is const, so the rows do not depend on their order.
  Router m = routes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Served s = serve(m, c.method, c.target);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.pattern, c.pattern);
    EXPECT_EQ(s.headers.Get("Allow"), c.allow);
    EXPECT_EQ(s.headers.Get("Location"), c.location);
    // These two answers are written by the router itself, so their headers are checked here as
    // well as their text.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(s.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(s.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// Each row registers its first patterns on a fresh router, then checks whether one more is
// accepted.
TEST(RouterTest, RegistrationRefusesBadAndConflictingPatterns) {
  struct Case {
    std::vector<std::string> first;  // registered first, must succeed
    std::string pattern;
    bool ok;
  };
  // A pair is refused when neither pattern is the narrower one. "GET /a/{x}" and "/a/b" both match
  // GET /a/b: the first is narrower in method, the second in path, so nothing decides between
  // them. "GET /a/b" and "/a/{x}" may coexist because the first is narrower in both.
  const Case cases[] = {
      {{"GET /a/{x}"}, "GET /a/{y}", false},       // same requests
      {{"GET /a/{x}"}, "/a/b", false},             // each more specific in one way
      {{"GET /a/b"}, "/a/{x}", true},              // the first is more specific in both
      {{"/a/"}, "/a/{rest...}", false},            // equivalent
      {{"GET /a/{x}"}, "GET /a/{x}/", true},       // different shapes
      {{"GET /a/"}, "HEAD /a/", true},             // HEAD more specific than GET
      {{"GET /x"}, "GET /x", false},               // duplicate
      {{}, "GET", false},                          // no path
      {{}, "GET a/b", false},                      // host patterns are not supported
      {{}, "/a/{x", false},                        // unterminated wildcard
      {{}, "/a/x{y}", false},                      // wildcard inside a segment
      {{}, "/{x}/{x}", false},                     // duplicate name
      {{}, "/a/{$}/b", false},                     // {$} not last
      {{}, "/{rest...}/b", false},                 // multi not last
      {{}, "/{}", false},                          // empty name
      {{}, "/{1x}", false},                        // bad name
      {{}, "G(T /a", false},                       // bad method
      {{}, "POST   /spaced/{id}", true},           // several spaces after the method
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Router m;
    // ASSERT rather than EXPECT: if the setup pattern were refused, the result for the second one
    // would mean nothing.
    for (const auto& f : c.first) ASSERT_TRUE(m.Handle(f, say(f)).has_value()) << f;
    auto r = m.Handle(c.pattern, say(c.pattern));
    // The error text is read only on failure, as a successful result holds no error.
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
  }
}

TEST(RouterTest, MethodPatternBeatsMethodlessOnlyWhenNotLessSpecific) {
  Router m;
  m.MustHandle("GET /a/b", say("get-ab"));
  m.MustHandle("/a/{x}", say("any-ax"));
  EXPECT_EQ(serve(m, "GET", "/a/b").body, "get-ab");
  // The path also matches the GET route, yet POST gets the methodless route rather than a 405.
  EXPECT_EQ(serve(m, "POST", "/a/b").body, "any-ax");
  EXPECT_EQ(serve(m, "GET", "/a/c").body, "any-ax");
}

// An outer wrapper (request metrics) sees the inner router's pattern through
// a "/v1/" mount, and an unmatched inner path as an empty pattern.
TEST(RouterTest, MountedRouterPatternVisibleToOuterWrapper) {
  Router inner;
  inner.MustHandle("GET /devices/{id}", say("inner"));
  Router outer;
  // The mount pattern ends in a slash but the stripped prefix does not, so "/v1/devices/d-1"
  // becomes "/devices/d-1" and keeps the leading slash the inner pattern starts with.
  outer.MustHandle("/v1/", StripPrefix("/v1", inner.AsHandler()));
  outer.MustHandle("GET /ui/{$}", say("ui"));
  std::string seen_pattern, seen_path;
  // The pattern and path are read after the inner call returns: only then has routing set the
  // pattern and StripPrefix put the path back.
  Handler metrics = [&, h = outer.AsHandler()](Request& r, Response& w) {
    h(r, w);
    seen_pattern = r.Pattern();
    seen_path = r.Path();
  };
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string pattern;
  };
  // In the "/v1/nothing" row the outer router did match "/v1/", but the inner miss must leave the
  // pattern empty, so metrics do not count it under the mount.
  const Case cases[] = {
      {"/v1/devices/d-1", 200, "inner id=d-1", "GET /devices/{id}"},
      {"/v1/devices/a%2Fb", 200, "inner id=a/b", "GET /devices/{id}"},
      {"/v1/nothing", 404, "404 page not found\n", ""},
      {"/ui/", 200, "ui", "GET /ui/{$}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Request::Make("GET", c.target);
    ASSERT_TRUE(r);
    Response w;
    metrics(*r, w);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(seen_pattern, c.pattern);
    EXPECT_EQ(seen_path, r->Path());
    // Shows that the prefix is back in the escaped form too: "a%2Fb" must return still encoded.
    EXPECT_EQ(r->EscapedPath(), c.target.substr(0, c.target.find('?')));
  }
}

// A route's body cap is found by the same matching as its handler: the
// most specific pattern, GET serving HEAD, wildcards; none for a route that
// names none or a path no route serves.
TEST(RouterTest, BodyLimitFollowsTheMatchingRoute) {
  Router m;
  m.MustHandle("POST /v1/devices/{id}/report", say("report"), 1000);
  m.MustHandle("POST /v1/devices/me/report", say("mine"), 10);
  m.MustHandle("GET /v1/files/{rest...}", say("files"), 5);
  m.MustHandle("POST /v1/open", say("open"));
  // Taken once the routes are in place; the function and the method are then held to the same
  // answers.
  const auto limits = m.BodyLimits();
  // "a%2Fb" stays one segment, so it fits {id} and gets 1000. PUT finds the path but no route for
  // its method, and therefore no cap.
  const std::tuple<std::string, std::string, std::optional<std::size_t>> cases[] = {
      {"POST", "/v1/devices/abc/report", 1000},
      {"POST", "/v1/devices/me/report", 10},
      {"POST", "/v1/devices/a%2Fb/report", 1000},
      {"HEAD", "/v1/files/a/b", 5},
      {"POST", "/v1/open", std::nullopt},
      {"PUT", "/v1/devices/abc/report", std::nullopt},
      {"POST", "/v1/nothing", std::nullopt},
  };
  for (const auto& [method, path, want] : cases) {
    EXPECT_EQ(m.BodyLimit(method, path), want) << method << " " << path;
    EXPECT_EQ(limits(method, path), want) << method << " " << path;
  }
}

TEST(RouterTest, CleanPath) {
  // A trailing slash is kept only when the input ends in one: "/a/b/.." gives "/a", while
  // "/a/b/../" gives "/a/". A ".." at the root has nothing to remove, so "/../a" gives "/a".
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},           {"/", "/"},           {"a", "/a"},          {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},   {"/../a", "/a"},      {"//a//b/", "/a/b/"}, {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"}, {"/a/.", "/a"},       {"/a/./", "/a/"},     {"/..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(RequestTest, QueryAndHeaders) {
  Headers h;
  h.Add("X-Device-Id", "d-1");
  h.Add("accept", "a");
  h.Add("Accept", "b");
  // Each pair tests one rule: a repeated key keeps both values in order, "b=" and "flag" are
  // present though empty, and in "x+y%21" the plus becomes a space and %21 an exclamation mark.
  auto r = Request::Make("GET", "/x?a=1&a=2&b=&c=%zz&d=x+y%21&e;f=1&flag", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Query("a"), "1");
  EXPECT_EQ(r->QueryValues("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(r->HasQuery("b"));
  EXPECT_EQ(r->Query("b"), "");
  EXPECT_FALSE(r->HasQuery("c"));  // a bad escape drops the pair, as Go does
  EXPECT_EQ(r->Query("d"), "x y!");
  EXPECT_FALSE(r->HasQuery("e"));  // ';' is not a separator
  EXPECT_TRUE(r->HasQuery("flag"));
  EXPECT_FALSE(r->HasQuery("zz"));
  EXPECT_EQ(r->Header().Get("x-device-id"), "d-1");
  // Names that differ only in case share one list, in the order they were added.
  EXPECT_EQ(r->Header().Values("ACCEPT"), (std::vector<std::string>{"a", "b"}));
  // Unlike in the query, a bad escape in the path fails the whole request.
  EXPECT_FALSE(Request::Make("GET", "/bad%zzpath").has_value());
}

TEST(ResponseTest, FirstStatusWinsAndBodyCap) {
  Response w;
  w.WriteHeader(201);
  w.WriteHeader(500);
  EXPECT_EQ(w.Status(), 201);
  // The cap is inclusive: 100 bytes pass a cap of 100 and fail one of 99. The second call still
  // sees the full body after the first has read it.
  auto r = Request::Make("POST", "/x", {}, std::string(100, 'a'));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ReadBody(100).has_value());
  auto big = r->ReadBody(99);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(base::Is(big.error(), ErrBodyTooLarge));
  EXPECT_FALSE(w.Defer());  // a recorder has no connection to park
}

}  // namespace
}  // namespace httpd
