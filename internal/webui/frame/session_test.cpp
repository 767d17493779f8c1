/*
 * Exercises the login limiter, the local path checks, the login redirect, the CSRF token and the
 * choice of session cookie without a server or a store. Requests are built in memory by one helper
 * and passed straight to the functions, which write into a plain response whose status, headers
 * and body are then compared. Most tests walk a table of cases and print the case's input or label
 * on failure. The limiter test runs on a clock it moves by hand, so its steps depend on their
 * order.
 */
#include "internal/webui/frame/session.h"

#include <gtest/gtest.h>

#include "internal/webui/webhttp/webhttp.h"

namespace webui {
namespace {

httpd::Request req(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string body = {}) {
  httpd::Headers h;
  // Add keeps repeated names apart, which the session cookie test needs to send two Cookie lines.
  for (const auto& [k, v] : headers) h.Add(k, v);
  // The result is dereferenced unchecked, so a test must pass a method and target that Make
  // accepts.
  return *httpd::Request::Make(std::move(method), std::move(target), std::move(h), std::move(body));
}

TEST(Limiter, FiveAMinutePerKeyAndExpiredKeysDropped) {
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The limiter reads t through the reference, so adding to t moves its clock and the test never
  // sleeps.
  loginLimiter l([&] { return t; });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.Allow("10.0.0.1")) << i;
  EXPECT_FALSE(l.Allow("10.0.0.1"));  // the sixth within 60 s
  EXPECT_TRUE(l.Allow("10.0.0.2"));   // another address has its own budget
  t += std::chrono::seconds(30);
  EXPECT_FALSE(l.Allow("10.0.0.1"));  // refused attempts are not recorded...
  // Now exactly 60 s after the first attempts: an attempt of that age no longer counts.
  t += std::chrono::seconds(30);
  EXPECT_TRUE(l.Allow("10.0.0.1"));  // ...so 60 s after the first five the key is free again
  EXPECT_EQ(l.Keys(), 1u);            // 10.0.0.2's only attempt left the window: its key is gone

  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(l.Allow("2001:db8::" + std::to_string(i)));
  EXPECT_EQ(l.Keys(), 1001u);
  t += std::chrono::seconds(61);
  // One call from a new address is enough to drop the 1001 expired keys, so the limiter's memory
  // doesn't grow with every address ever seen.
  EXPECT_TRUE(l.Allow("192.0.2.9"));
  EXPECT_EQ(l.Keys(), 1u);
}

TEST(Paths, SafeLocalPath) {
  struct Case {
    std::string in;
    bool want;
  };
  // The refused inputs reach different checks. "//evil.com" and "/\evil.com" fail on their prefix;
  // the tab, newline and 0x7f cases start like a local path and fail only in the character loop;
  // "/%zz" passes both and fails when parsed as a URL, because its escape is invalid.
  for (const auto& c : std::vector<Case>{{"/ui/devices", true},
                                         {"/gw/authorize?rd=x", true},
                                         {"/ui/x#frag", true},
                                         {"/", true},
                                         {"", false},
                                         {"ui/devices", false},
                                         {"//evil.com", false},
                                         {"/\\evil.com", false},
                                         {"/\t/evil.com", false},
                                         {"/\n/evil.com", false},
                                         {"/ui\x7f", false},
                                         {"https://evil.com/", false},
                                         {"/%zz", false}}) {
    EXPECT_EQ(safeLocalPath(c.in), c.want) << c.in;
  }
}

TEST(Paths, SameOriginAndReturnTo) {
  auto r = req("GET", "/ui/devices", {{"Host", "coord.test:8443"}});
  struct Case {
    std::string raw, want;
  };
  // The accepted cases show what is kept: the query stays, the fragment "#top" is dropped, and
  // "%2F" stays escaped, since decoding it would turn one path segment into two. The last host
  // case matches host and port but leaves the path "//evil.com", which is refused.
  for (const auto& c : std::vector<Case>{{"http://coord.test:8443/ui/devices?q=ab", "/ui/devices?q=ab"},
                                         {"https://coord.test:8443/ui/a%2Fb#top", "/ui/a%2Fb"},
                                         {"/ui/account", "/ui/account"},
                                         {"http://coord.test/ui/devices", ""},  // the port differs
                                         {"http://evil.test:8443/ui/devices", ""},
                                         {"http://coord.test:8443//evil.com", ""},
                                         {"", ""},
                                         {"%zz", ""}}) {
    EXPECT_EQ(sameOriginLocalPath(r, c.raw), c.want) << c.raw;
  }
  // HX-Current-URL is read first, but it names the login page, so the Referer supplies the answer.
  EXPECT_EQ(pageReturnTo(req("GET", "/", {{"Host", "h"}, {"HX-Current-URL", "http://h/ui/login?next=x"}, {"Referer", "http://h/ui/exit-nodes"}})),
            "/ui/exit-nodes");
  EXPECT_EQ(pageReturnTo(req("GET", "/", {{"Host", "h"}, {"Referer", "http://other/ui/x"}})), "");
}

TEST(Session, RedirectToLogin) {
  struct Case {
    std::string what;
    httpd::Request r;
    int status;
    std::string header, value;
  };
  std::vector<Case> cases;
  // The return path comes from the page's address, not from the request's own target, which is
  // only a fragment or write endpoint. In next, "/" becomes %2F, "?" %3F and "=" %3D.
  cases.push_back({"script request", req("POST", "/ui/devices/control", {{"Host", "h"}, {"HX-Request", "true"}, {"HX-Current-URL", "http://h/ui/devices?q=ab"}}),
                   401, "HX-Redirect", "/ui/login?next=%2Fui%2Fdevices%3Fq%3Dab"});
  // Sec-Fetch-Mode "cors" alone marks this as a script request. The foreign page address is
  // discarded, so the login page gets no next at all.
  cases.push_back({"script request from another host", req("GET", "/ui/x", {{"Host", "h"}, {"Sec-Fetch-Mode", "cors"}, {"HX-Current-URL", "http://evil/ui/x"}}),
                   401, "HX-Redirect", "/ui/login"});
  // Here the target itself is the return path; its space is escaped as "+".
  cases.push_back({"navigation", req("GET", "/ui/devices?x=1 2", {{"Host", "h"}, {"Sec-Fetch-Mode", "navigate"}}), 302, "Location",
                   "/ui/login?next=%2Fui%2Fdevices%3Fx%3D1+2"});
  // With neither script headers nor Sec-Fetch-Mode this is a navigation, and being a POST it
  // carries no next.
  cases.push_back({"a form post", req("POST", "/ui/account/password", {{"Host", "h"}}), 302, "Location", "/ui/login"});
  // A next pointing at the login page would lead back to it after signing in.
  cases.push_back({"the login page itself", req("GET", "/ui/login", {{"Host", "h"}}), 302, "Location", "/ui/login"});
  for (auto& c : cases) {
    httpd::Response w;
    redirectToLogin(w, c.r);
    EXPECT_EQ(w.Status(), c.status) << c.what;
    EXPECT_EQ(w.Header().Get(c.header), c.value) << c.what;
    if (c.status == 401) {
      // The body ends with a newline that is not part of kExpiredSessionText.
      EXPECT_EQ(w.Body(), "登录已过期,请重新登录\n") << c.what;
    }
  }
}

// A session's CSRF token is derived from its cookie: the same for the same
// session, another for another, and nothing a request carries besides the
// session (a CSRF cookie of its own choosing) changes it.
TEST(Session, CSRFTokens) {
  const std::string t = csrfTokenOf("session-one");
  // HMAC-SHA-256 gives 32 bytes, so 64 hex digits.
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(csrfTokenOf("session-one"), t);
  EXPECT_NE(csrfTokenOf("session-two"), t);

  httpd::Response w;
  auto fresh = req("GET", "/ui/devices");
  EXPECT_EQ(ensureCSRF(w, fresh, false, "session-one"), t);
  // The whole header is compared, so an added attribute fails the test too; HttpOnly, for one,
  // would hide the token from the page's scripts.
  EXPECT_EQ(w.Header().Get("Set-Cookie"), "velta_csrf=" + t + "; Path=/; SameSite=Strict");
  httpd::Response ws;
  EXPECT_EQ(ensureCSRF(ws, fresh, true, "session-one"), t);
  EXPECT_EQ(ws.Header().Get("Set-Cookie"), "__Host-velta_csrf=" + t + "; Path=/; Secure; SameSite=Strict");

  httpd::Response kept;
  auto has = req("GET", "/", {{"Cookie", "velta_csrf=" + t}});
  EXPECT_EQ(ensureCSRF(kept, has, false, "session-one"), t);
  EXPECT_FALSE(kept.Header().Has("Set-Cookie"));
  // A CSRF cookie that is not the session's own is replaced, never taken.
  httpd::Response planted;
  // As long as a real token and made of hex digits, so only comparing the value can tell it apart.
  auto other = req("GET", "/", {{"Cookie", "velta_csrf=" + std::string(64, 'c')}});
  EXPECT_EQ(ensureCSRF(planted, other, false, "session-one"), t);
  EXPECT_EQ(planted.Header().Get("Set-Cookie"), "velta_csrf=" + t + "; Path=/; SameSite=Strict");

  const std::string urlenc = "application/x-www-form-urlencoded";
  struct Case {
    std::string what;
    httpd::Request r;
    std::string expected;
    bool want;
  };
  std::vector<Case> cases;
  cases.push_back({"header", req("POST", "/", {{"X-CSRF-Token", t}}), t, true});
  cases.push_back({"form field", req("POST", "/", {{"Content-Type", urlenc}}, "csrf_token=" + t), t, true});
  // A right token in the query alone must fail, with or without a form body beside it.
  cases.push_back({"query field", req("POST", "/?csrf_token=" + t, {}), t, false});
  cases.push_back({"query field beside a form", req("POST", "/?csrf_token=" + t, {{"Content-Type", urlenc}}, "a=b"), t,
                   false});
  // The form holds the right token, yet the wrong header decides.
  cases.push_back({"header first", req("POST", "/", {{"X-CSRF-Token", "x"}, {"Content-Type", urlenc}}, "csrf_token=" + t), t, false});
  cases.push_back({"wrong", req("POST", "/", {{"X-CSRF-Token", std::string(64, 'a')}}), t, false});
  // One digit short: refused by the length comparison before any bytes are compared.
  cases.push_back({"shorter", req("POST", "/", {{"X-CSRF-Token", t.substr(1)}}), t, false});
  // Both sides are empty and so equal in length; only the check for an empty expected value
  // refuses this.
  cases.push_back({"none expected", req("POST", "/", {{"X-CSRF-Token", ""}}), "", false});
  for (auto& c : cases) EXPECT_EQ(checkCSRF(c.r, c.expected), c.want) << c.what;

  // The body stays readable for the handler after the check read the field.
  auto form = req("POST", "/", {{"Content-Type", urlenc}}, "csrf_token=" + t + "&name=x");
  EXPECT_TRUE(checkCSRF(form, t));
  // Asks for the form a second time, as a handler would after the check. The body was already
  // consumed, so this works only because the decoded form stays with the request.
  auto f = webhttp::RequestForm(form, kWriteBodyLimit);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Values.Value("name"), "x");
}

// The session cookie a request is read by: the secure name first, the old
// one while a browser still holds it; none when the name read comes twice
// (a cookie planted for the whole domain beside the browser's own).
TEST(Session, SessionCookieIsTheOneOfItsName) {
  struct Case {
    std::string what;
    std::vector<std::string> cookieLines;
    std::optional<std::string> value;
    bool hostName;
  };
  // Each string in cookieLines becomes one Cookie header. In "both names" the old cookie is sent
  // first, which shows that the name decides and not the position. In the last case the doubled
  // old name does no harm, because the secure name is found first and the old one is never read.
  for (const auto& c : std::vector<Case>{
           {"none", {"other=1"}, std::nullopt, false},
           {"the secure name", {"__Host-velta_session=a; velta_csrf=x"}, "a", true},
           {"the old name", {"velta_session=b"}, "b", false},
           {"both names: the secure one", {"velta_session=b; __Host-velta_session=a"}, "a", true},
           {"the old name twice", {"velta_session=b; velta_session=c"}, std::nullopt, false},
           {"twice over two header lines", {"velta_session=b", "velta_session=c"}, std::nullopt, false},
           {"the secure name twice", {"__Host-velta_session=a; __Host-velta_session=d"}, std::nullopt, false},
           {"the secure name once, the old twice", {"__Host-velta_session=a; velta_session=b; velta_session=c"}, "a",
            true},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& l : c.cookieLines) headers.emplace_back("Cookie", l);
    auto got = sessionCookie(req("GET", "/ui/devices", headers));
    // Stops the test on a mismatch, so the lines below can dereference both values once got is
    // set.
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Value, *c.value);
    EXPECT_EQ(got->HostName, c.hostName);
  }
  EXPECT_EQ(sessionCookieName(true), "__Host-velta_session");
  EXPECT_EQ(sessionCookieName(false), "velta_session");
}

TEST(Session, SmallHelpers) {
  // Surrounding spaces and letter case differ on the configured side and must not matter.
  EXPECT_TRUE(isOwnerEmail(" Owner@Example.Test ", "owner@example.test"));
  EXPECT_FALSE(isOwnerEmail("", ""));
  EXPECT_FALSE(isOwnerEmail("owner@example.test", "member@example.test"));
  // Raw bytes, not the 64 hex digits they are decoded from.
  EXPECT_EQ(sessionKeyOf("token").size(), 32u);
  EXPECT_NE(sessionKeyOf("a"), sessionKeyOf("b"));
}

}  // namespace
}  // namespace webui
