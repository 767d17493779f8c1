#include "internal/webui/frame/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/url.h"
#include "internal/crypto/password.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"
#include "internal/webui/frame/console_session.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/frame/testutil_test.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

// The plain-text answers a browser shows, written out so that a change to the
// code's constants shows here.
constexpr std::string_view kCSRFAnswer = "页面已过期(可能在别处重新登录过),请刷新页面后重试\n";
constexpr std::string_view kExpiredAnswer = "登录已过期,请重新登录\n";

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = store::testing::OpenMigratedCopy(dir_);
    ASSERT_NE(st_, nullptr);
    auto hash = crypto::HashPassword("right password!");
    ASSERT_TRUE(hash);
    owner_ = *st_->CreateAccount(ctx_, "owner@example.test", *hash, false);
    member_ = *st_->CreateAccount(ctx_, "member@example.test", *hash, false);
    viewer_ = *st_->CreateAccount(ctx_, "viewer@example.test", *hash, false);
    auto granted = st_->GrantCapability(ctx_, viewer_, "device.view@self");
    ASSERT_TRUE(granted) << granted.error().Text();
    issuer_ = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    fresh();
  }
  // A new console (and with it a new login limiter).
  void fresh(bool secure = false, bool writable = true) {
    h_ = Handler(Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(st_), .Tokens = issuer_,
                      .CookieSecure = secure, .AdminEmail = "Owner@Example.test", .Writable = writable});
  }

  using Answer = testing::Answer;
  Answer call(std::string method, std::string target, const testing::HeaderList& headers, std::string body = {}) {
    return testing::serve(h_, std::move(method), std::move(target), headers, std::move(body));
  }
  Answer login(const std::string& email, const std::string& password, const std::string& next = "") {
    std::string body = "email=" + base::QueryEscape(email) + "&password=" + base::QueryEscape(password);
    if (!next.empty()) body += "&next=" + base::QueryEscape(next);
    return call("POST", "/ui/login", {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
  }
  static std::string cookieValue(const Answer& a, std::string_view name) {
    for (const auto& c : a.headers.Values("Set-Cookie")) {
      if (c.starts_with(std::string(name) + "=")) return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
    }
    return {};
  }
  static std::string cookieLine(const Answer& a, std::string_view name) {
    for (const auto& c : a.headers.Values("Set-Cookie")) {
      if (c.starts_with(std::string(name) + "=")) return c;
    }
    return {};
  }

  store::testing::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<store::sqliteStore> st_;
  std::shared_ptr<token::Issuer> issuer_;
  std::string owner_, member_, viewer_;
  httpd::Handler h_;
};

TEST_F(Console, SignInLandsAndSetsBothCookies) {
  auto a = login("owner@example.test", "right password!");
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.headers.Get("Location"), "/ui/devices");
  const std::string session = cookieLine(a, "velta_session");
  EXPECT_NE(session.find("; Path=/; Expires="), std::string::npos) << session;
  EXPECT_NE(session.find("; HttpOnly; SameSite=Strict"), std::string::npos) << session;
  EXPECT_EQ(session.find("Secure"), std::string::npos) << session;
  auto claims = issuer_->VerifyWithSrc(cookieValue(a, "velta_session"));
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->AccountID, owner_);
  auto tag = parseConsoleSessionSrc(claims->Src);
  ASSERT_TRUE(tag) << claims->Src;
  EXPECT_EQ(tag->Generation, 0);
  EXPECT_FALSE(tag->HostOnly);
  const std::string csrf = cookieValue(a, "velta_csrf");
  EXPECT_EQ(csrf, csrfTokenOf(cookieValue(a, "velta_session")));
  EXPECT_EQ(cookieLine(a, "velta_csrf"), "velta_csrf=" + csrf + "; Path=/; SameSite=Strict");

  EXPECT_EQ(login("viewer@example.test", "right password!").headers.Get("Location"), "/ui/devices");
  EXPECT_EQ(login("member@example.test", "right password!").headers.Get("Location"), "/ui/account");
  struct Case {
    std::string next, landing;
  };
  for (const auto& c : std::vector<Case>{{"/gw/authorize?rd=x", "/gw/authorize?rd=x"},
                                         {"//evil.com", "/ui/account"},
                                         {"/\\evil.com", "/ui/account"},
                                         {"/\t/evil.com", "/ui/account"}}) {
    fresh();  // five attempts a minute per address
    EXPECT_EQ(login("member@example.test", "right password!", c.next).headers.Get("Location"), c.landing) << c.next;
  }
}

TEST_F(Console, RefusalsLookAlikeAndTheSixthIsLimited) {
  auto wrong = login("owner@example.test", "wrong password");
  auto unknown = login("nobody@example.test", "wrong password");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(wrong.body, unknown.body);
  EXPECT_NE(wrong.body.find("邮箱或密码错误"), std::string::npos);
  EXPECT_TRUE(wrong.headers.Values("Set-Cookie").empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("owner@example.test", "wrong password").status, 401);
  auto limited = login("owner@example.test", "right password!");
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(limited.body.find("尝试过于频繁,请稍后再试"), std::string::npos);

  auto page = call("GET", "/ui/login?next=%2Fui%2Fexit-nodes", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Referrer-Policy"), "no-referrer");
  EXPECT_NE(page.body.find("<title>登录 — velta 控制台</title>"), std::string::npos);
  EXPECT_NE(page.body.find("name=\"next\" value=\"/ui/exit-nodes\""), std::string::npos);
  EXPECT_EQ(call("GET", "/ui/login?next=//evil.com", {}).body.find("name=\"next\""), std::string::npos);
}

TEST_F(Console, LogoutNeedsTheSessionsCSRFToken) {
  auto in = login("owner@example.test", "right password!");
  const std::string cookies = "velta_session=" + cookieValue(in, "velta_session") + "; velta_csrf=" + cookieValue(in, "velta_csrf");
  auto bad = call("POST", "/ui/logout", {{"Cookie", cookies}, {"X-CSRF-Token", std::string(64, '0')}});
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, kCSRFAnswer);
  auto form = call("POST", "/ui/logout", {{"Cookie", cookies}, {"Content-Type", "application/x-www-form-urlencoded"}},
                   "csrf_token=" + cookieValue(in, "velta_csrf"));
  EXPECT_EQ(form.status, 302);
  auto again = login("owner@example.test", "right password!");
  const std::string cookies2 =
      "velta_session=" + cookieValue(again, "velta_session") + "; velta_csrf=" + cookieValue(again, "velta_csrf");
  auto out = call("POST", "/ui/logout", {{"Cookie", cookies2}, {"X-CSRF-Token", cookieValue(again, "velta_csrf")}});
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.headers.Get("Location"), "/ui/login");
  EXPECT_EQ(cookieLine(out, "velta_session"), "velta_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(cookieLine(out, "velta_csrf"), "velta_csrf=; Path=/; Max-Age=0; SameSite=Strict");

  // A script request with a bad session is sent to the login page by its page.
  auto script = call("POST", "/ui/logout", {{"Cookie", "velta_session=forged"}, {"HX-Request", "true"},
                                            {"HX-Current-URL", "http://coord.test/ui/devices?q=ab"}});
  EXPECT_EQ(script.status, 401);
  EXPECT_EQ(script.body, kExpiredAnswer);
  EXPECT_EQ(script.headers.Get("HX-Redirect"), "/ui/login?next=%2Fui%2Fdevices%3Fq%3Dab");
  auto nav = call("POST", "/ui/logout", {});
  EXPECT_EQ(nav.status, 302);
  EXPECT_EQ(nav.headers.Get("Location"), "/ui/login");
}

// The console's source tag names the generation and a session id of 32
// lower-case hex digits; any other tag is none of the console's.
TEST(ConsoleSessionTag, OnlyTheConsolesOwnForm) {
  const std::string sid(32, 'a');
  auto t = parseConsoleSessionSrc("console:12:" + sid);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Generation, 12);
  EXPECT_EQ(t->SessionID, sid);
  EXPECT_EQ(consoleSessionSrc(*t), "console:12:" + sid);
  EXPECT_FALSE(t->HostOnly);
  auto host = parseConsoleSessionSrc("console:3:" + sid + ":host");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Generation, 3);
  EXPECT_EQ(host->SessionID, sid);
  EXPECT_TRUE(host->HostOnly);
  EXPECT_EQ(consoleSessionSrc(*host), "console:3:" + sid + ":host");
  for (const std::string& bad : std::vector<std::string>{
           "", "login", "refresh", "rebootstrap", "console", "console:", "console:0", "console:0:", "console::" + sid,
           "console:-1:" + sid, "console:+1:" + sid, "console:01:" + sid, "console:1x:" + sid,
           "console:99999999999999999999:" + sid, "console:1:" + std::string(31, 'a'),
           "console:1:" + std::string(33, 'a'), "console:1:" + std::string(32, 'A'), "console:1:" + sid + ":x",
           "console:1:" + sid + ":host:host", "console:1::host", "console:1:" + sid + "host",
           "Console:1:" + sid, "login:1:" + sid}) {
    EXPECT_FALSE(parseConsoleSessionSrc(bad)) << bad;
  }
}

// Only the console's own sign-in opens the console: the token of a device's
// enrolment, the tokens its refresh token mints, an agent's sign-in and a
// re-bootstrap are answered exactly as an unknown session is.
TEST_F(Console, OnlyTheConsolesOwnSignInOpensIt) {
  auto in = login("owner@example.test", "right password!");
  ASSERT_EQ(in.status, 302);
  const auto console = call("GET", "/ui/account", {{"Cookie", "velta_session=" + cookieValue(in, "velta_session")}});
  EXPECT_EQ(console.status, 200);
  const auto unknown = call("GET", "/ui/account", {{"Cookie", "velta_session=forged"}});
  ASSERT_EQ(unknown.status, 302);
  ASSERT_EQ(unknown.headers.Get("Location"), "/ui/login?next=%2Fui%2Faccount");
  const auto unknownScript = call("GET", "/ui/account", {{"Cookie", "velta_session=forged"}, {"HX-Request", "true"}});
  ASSERT_EQ(unknownScript.status, 401);
  struct Case {
    std::string name, token;
  };
  for (const auto& c : std::vector<Case>{{"enrolment", issuer_->Issue(owner_)->Token},
                                         {"agent sign-in", issuer_->IssueWithSrc(owner_, "login")->Token},
                                         {"refresh", issuer_->IssueWithSrc(owner_, "refresh")->Token},
                                         {"re-bootstrap", issuer_->IssueWithSrc(owner_, "rebootstrap")->Token}}) {
    for (const bool script : {false, true}) {
      testing::HeaderList h{{"Cookie", "velta_session=" + c.token + "; velta_csrf=" + std::string(64, 'c')}};
      if (script) h.emplace_back("HX-Request", "true");
      auto a = call("GET", "/ui/account", h);
      const Answer& want = script ? unknownScript : unknown;
      EXPECT_EQ(a.status, want.status) << c.name;
      EXPECT_EQ(a.headers.Get("Location"), want.headers.Get("Location")) << c.name;
      EXPECT_EQ(a.headers.Get("HX-Redirect"), want.headers.Get("HX-Redirect")) << c.name;
      EXPECT_EQ(a.body, want.body) << c.name;
    }
    // Nor does it write with the CSRF pair.
    auto w = call("POST", "/ui/logout", {{"Cookie", "velta_session=" + c.token + "; velta_csrf=" + std::string(64, 'c')},
                                         {"X-CSRF-Token", std::string(64, 'c')}});
    EXPECT_EQ(w.status, 401) << c.name;
  }
}

// A signed-out session opens nothing, in this console or a new one over the
// same database (a restart); another browser's session of the account stays.
TEST_F(Console, SignOutEndsTheSession) {
  auto one = login("member@example.test", "right password!");
  auto two = login("member@example.test", "right password!");
  const std::string a = "velta_session=" + cookieValue(one, "velta_session") + "; velta_csrf=" + cookieValue(one, "velta_csrf");
  const std::string b = "velta_session=" + cookieValue(two, "velta_session");
  EXPECT_EQ(call("GET", "/ui/account", {{"Cookie", a}}).status, 200);
  auto out = call("POST", "/ui/logout", {{"Cookie", a}, {"X-CSRF-Token", cookieValue(one, "velta_csrf")}});
  ASSERT_EQ(out.status, 302);
  for (const bool restarted : {false, true}) {
    if (restarted) fresh();
    auto nav = call("GET", "/ui/account", {{"Cookie", a}});
    EXPECT_EQ(nav.status, 302) << restarted;
    EXPECT_EQ(nav.headers.Get("Location"), "/ui/login?next=%2Fui%2Faccount") << restarted;
    auto write = call("POST", "/ui/account/system-theme",
                      {{"Cookie", a}, {"X-CSRF-Token", cookieValue(one, "velta_csrf")},
                       {"Content-Type", "application/x-www-form-urlencoded"}},
                      "system_theme=dark");
    EXPECT_EQ(write.status, 401) << restarted;
    EXPECT_EQ(call("GET", "/ui/account", {{"Cookie", b}}).status, 200) << restarted;
  }
  auto theme = st_->GetAccountSystemTheme(ctx_, member_);
  ASSERT_TRUE(theme);
  EXPECT_FALSE(theme->second);  // the refused write wrote nothing
}

// Two sign-ins of one account within one second get two sessions: signing
// out one leaves the other.
TEST_F(Console, TwoSignInsInOneSecondAreTwoSessions) {
  const base::Time frozen = base::Time::Now();
  issuer_ = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h, [frozen] { return frozen; });
  fresh();
  auto one = login("member@example.test", "right password!");
  auto two = login("member@example.test", "right password!");
  ASSERT_EQ(one.status, 302);
  ASSERT_EQ(two.status, 302);
  EXPECT_NE(cookieValue(one, "velta_session"), cookieValue(two, "velta_session"));
}

// A password written while a sign-in checks the password (a reset after a
// compromise, made while the intruder signs in again) ends the session
// that sign-in starts: the password is checked against the hash read with
// the session generation, not against one read before the reset.
TEST_F(Console, AResetWhileASignInIsCheckedEndsItsSession) {
  auto reset = crypto::HashPassword("reset by the owner");
  ASSERT_TRUE(reset);
  // The sign-in's bcrypt takes about 200 ms: the reset lands inside it.
  std::thread owner([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(st_->UpdateAccountPassword(ctx_, member_, *reset));
  });
  auto in = login("member@example.test", "right password!");
  owner.join();
  if (in.status == 302) {
    auto a = call("GET", "/ui/account", {{"Cookie", "velta_session=" + cookieValue(in, "velta_session")}});
    EXPECT_EQ(a.status, 302);
  } else {
    EXPECT_EQ(in.status, 401);  // the reset came before the sign-in read the account
  }
}

// A password change ends every console session of the account signed in
// before it, whoever made the change; the browser that changed its own
// password gets a new session and stays signed in. A refused change ends
// nothing.
TEST_F(Console, APasswordChangeEndsTheEarlierSessions) {
  auto sessionOf = [&](const std::string& email, const std::string& password) {
    auto in = login(email, password);
    EXPECT_EQ(in.status, 302) << email;
    return cookieValue(in, "velta_session");
  };
  auto opens = [&](const std::string& session) {
    return call("GET", "/ui/account", {{"Cookie", "velta_session=" + session}}).status == 200;
  };
  auto post = [&](const std::string& session, const std::string& path, const std::string& body) {
    return call("POST", path,
                {{"Cookie", "velta_session=" + session}, {"X-CSRF-Token", csrfTokenOf(session)},
                 {"Content-Type", "application/x-www-form-urlencoded"}},
                body);
  };
  const std::string m1 = sessionOf("member@example.test", "right password!");
  const std::string m2 = sessionOf("member@example.test", "right password!");
  const std::string v1 = sessionOf("viewer@example.test", "right password!");

  auto refused = post(m1, "/ui/account/password", "current=wrong&new=another+password&confirm=another+password");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(opens(m1) && opens(m2));

  auto changed = post(m1, "/ui/account/password",
                      "current=right+password%21&new=another+password&confirm=another+password");
  ASSERT_EQ(changed.status, 200) << changed.body;
  const std::string renewed = cookieValue(changed, "velta_session");
  ASSERT_FALSE(renewed.empty());
  // The page it answers with carries the new session's CSRF token, also
  // set as the cookie (last: the browser keeps that one).
  EXPECT_EQ(changed.headers.Values("Set-Cookie").back(),
            "velta_csrf=" + csrfTokenOf(renewed) + "; Path=/; SameSite=Strict");
  EXPECT_NE(changed.body.find(csrfTokenOf(renewed)), std::string::npos);
  EXPECT_EQ(changed.body.find(csrfTokenOf(m1)), std::string::npos);
  EXPECT_NE(cookieLine(changed, "velta_session").find("; HttpOnly; SameSite=Strict"), std::string::npos);
  EXPECT_FALSE(opens(m1));
  EXPECT_FALSE(opens(m2));
  EXPECT_TRUE(opens(renewed));
  EXPECT_EQ(post(renewed, "/ui/account/system-theme", "system_theme=dark").status, 200);
  EXPECT_TRUE(opens(v1));  // another account's session

  // The owner resets the member's password: the member's sessions end, the
  // owner's stays.
  const std::string o = sessionOf("owner@example.test", "right password!");
  auto reset = post(o, "/ui/users/" + member_ + "/reset-password", "password=reset+by+the+owner");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_TRUE(cookieValue(reset, "velta_session").empty());
  EXPECT_FALSE(opens(renewed));
  EXPECT_TRUE(opens(o));
  // The member signs in with the new password.
  fresh();
  EXPECT_TRUE(opens(sessionOf("member@example.test", "reset by the owner")));
}

// With secure cookies the session takes the host-only name, and the old
// name is deleted. A session from before (the old name, a token not marked
// as secure) is still read while it lives; a secure session sent under the
// old name (a sibling host can set that one) is not, nor is a request that
// carries two of the name it is read by. Sign-out clears both names.
TEST_F(Console, SecureCookiesAndTheSessionsTheyCarry) {
  fresh(/*secure=*/true);
  auto in = login("member@example.test", "right password!");
  ASSERT_EQ(in.status, 302) << in.body;
  const std::string secure = cookieValue(in, "__Host-velta_session");
  ASSERT_FALSE(secure.empty());
  EXPECT_NE(cookieLine(in, "__Host-velta_session").find("; HttpOnly; Secure; SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cookieLine(in, "velta_session"), "velta_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(cookieValue(in, "__Host-velta_csrf"), csrfTokenOf(secure));
  const std::string before = issueConsoleSession(*issuer_, member_, 0)->Token;  // signed in before the upgrade
  const std::string other = issueConsoleSession(*issuer_, viewer_, 0)->Token;
  struct Case {
    std::string name, cookies;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"the secure name", "__Host-velta_session=" + secure, 200},
           {"a session from before, under the old name", "velta_session=" + before, 200},
           {"a secure session under the old name", "velta_session=" + secure, 302},
           {"the old name twice", "velta_session=" + before + "; velta_session=" + other, 302},
           {"the secure name twice", "__Host-velta_session=" + secure + "; __Host-velta_session=" + before, 302},
           {"the secure name beside a planted old one", "velta_session=" + other + "; __Host-velta_session=" + secure,
            200},
       }) {
    auto a = call("GET", "/ui/account", {{"Cookie", c.cookies}});
    EXPECT_EQ(a.status, c.status) << c.name;
    if (a.status == 200) {
      EXPECT_NE(a.body.find("member@example.test"), std::string::npos) << c.name;
    }
  }
  auto out = call("POST", "/ui/logout", {{"Cookie", "__Host-velta_session=" + secure}, {"X-CSRF-Token", csrfTokenOf(secure)}});
  ASSERT_EQ(out.status, 302) << out.body;
  EXPECT_EQ(cookieLine(out, "__Host-velta_session"),
            "__Host-velta_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(cookieLine(out, "velta_session"), "velta_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(call("GET", "/ui/account", {{"Cookie", "__Host-velta_session=" + secure}}).status, 302);

  // Without secure cookies, two sessions under the one name are none too.
  fresh();
  EXPECT_EQ(call("GET", "/ui/account", {{"Cookie", "velta_session=" + before + "; velta_session=" + other}}).status, 302);
  EXPECT_EQ(call("GET", "/ui/account", {{"Cookie", "velta_session=" + other}}).status, 200);
}

// A write passes only with its own session's CSRF token, sent as the
// header or the body's form field: a CSRF cookie and header of the
// caller's choosing, another session's token and a token in the query all
// fail.
TEST_F(Console, TheCSRFTokenIsTheSessions) {
  const std::string mine = issueConsoleSession(*issuer_, member_, 0)->Token;
  const std::string theirs = issueConsoleSession(*issuer_, member_, 0)->Token;
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string name;
    testing::HeaderList headers;
    std::string target, body;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"a pair of the caller's choosing",
            {{"Cookie", "velta_session=" + mine + "; velta_csrf=x"}, {"X-CSRF-Token", "x"}}, "/ui/account/system-theme",
            "system_theme=dark", 403},
           {"a pair of 64 digits",
            {{"Cookie", "velta_session=" + mine + "; velta_csrf=" + std::string(64, 'c')},
             {"X-CSRF-Token", std::string(64, 'c')}},
            "/ui/account/system-theme", "system_theme=dark", 403},
           {"another session's token", {{"Cookie", "velta_session=" + mine}, {"X-CSRF-Token", csrfTokenOf(theirs)}},
            "/ui/account/system-theme", "system_theme=dark", 403},
           {"the token in the query", {{"Cookie", "velta_session=" + mine}},
            "/ui/account/system-theme?csrf_token=" + csrfTokenOf(mine), "system_theme=dark", 403},
           {"the header", {{"Cookie", "velta_session=" + mine}, {"X-CSRF-Token", csrfTokenOf(mine)}},
            "/ui/account/system-theme", "system_theme=dark", 200},
           {"the form field", {{"Cookie", "velta_session=" + mine}}, "/ui/account/system-theme",
            "system_theme=light&csrf_token=" + csrfTokenOf(mine), 200},
       }) {
    testing::HeaderList h = c.headers;
    h.emplace_back("Content-Type", form);
    auto a = call("POST", c.target, h, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 403) {
      EXPECT_EQ(a.body, kCSRFAnswer) << c.name;
    }
  }
  auto theme = st_->GetAccountSystemTheme(ctx_, member_);
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->first, "light");
}

// A sign-out that cannot be kept is refused and changes nothing: on a
// standby (it cannot write) the session stays live everywhere, so the
// answer says so instead of clearing this browser's cookies as if it had
// ended; a failed write on the primary alike.
TEST_F(Console, ASignOutThatCannotBeKeptIsRefused) {
  const std::string tok = issueConsoleSession(*issuer_, member_, 0)->Token;
  const testing::HeaderList session{{"Cookie", "velta_session=" + tok}, {"X-CSRF-Token", csrfTokenOf(tok)}};
  fresh(/*secure=*/false, /*writable=*/false);
  auto standby = call("POST", "/ui/logout", session);
  EXPECT_EQ(standby.status, 503);
  EXPECT_EQ(standby.body,
            "此 coord 为只读 standby,无法在这里登出:会话仍然有效。请在主控上登出,或修改密码以结束所有会话\n");
  auto sessionCookies = [](const Answer& a) {
    int n = 0;
    for (const auto& c : a.headers.Values("Set-Cookie")) n += c.starts_with("velta_session=");
    return n;
  };
  EXPECT_EQ(sessionCookies(standby), 0);
  EXPECT_EQ(call("GET", "/ui/account", session).status, 200);

  fresh();
  store::testing::Script(*st_, "CREATE TRIGGER refuse_signouts BEFORE INSERT ON console_signouts "
                               "BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  auto failed = call("POST", "/ui/logout", session);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "登出未能记录,会话仍然有效,请稍后重试\n");
  EXPECT_EQ(sessionCookies(failed), 0);
  EXPECT_EQ(call("GET", "/ui/account", session).status, 200);
  store::testing::Script(*st_, "DROP TRIGGER refuse_signouts");
  auto out = call("POST", "/ui/logout", session);
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(sessionCookies(out), 1);  // deleted
  EXPECT_EQ(call("GET", "/ui/account", session).status, 401);
}

// A session whose account was deleted is refused as an expired one.
TEST_F(Console, ASessionOfADeletedAccountIsRefused) {
  auto in = login("member@example.test", "right password!");
  const std::string cookie = "velta_session=" + cookieValue(in, "velta_session");
  ASSERT_EQ(call("GET", "/ui/account", {{"Cookie", cookie}}).status, 200);
  ASSERT_TRUE(st_->DeleteAccount(ctx_, member_));
  auto nav = call("GET", "/ui/account", {{"Cookie", cookie}});
  EXPECT_EQ(nav.status, 302);
  EXPECT_EQ(nav.headers.Get("Location"), "/ui/login?next=%2Fui%2Faccount");
  auto script = call("GET", "/ui/account", {{"Cookie", cookie}, {"HX-Request", "true"},
                                            {"HX-Current-URL", "http://coord.test/ui/account"}});
  EXPECT_EQ(script.status, 401);
  EXPECT_EQ(script.body, kExpiredAnswer);
  EXPECT_EQ(script.headers.Get("HX-Redirect"), "/ui/login?next=%2Fui%2Faccount");
}

// A member's capabilities that cannot be read answer 500; the owner, whose
// capabilities are not read, still passes.
TEST_F(Console, CapabilitiesThatCannotBeReadAnswer500) {
  const std::string member = "velta_session=" + cookieValue(login("viewer@example.test", "right password!"), "velta_session");
  const std::string owner = "velta_session=" + cookieValue(login("owner@example.test", "right password!"), "velta_session");
  store::testing::Script(*st_, "ALTER TABLE account_capabilities RENAME TO account_capabilities_gone");
  auto a = call("GET", "/ui/account", {{"Cookie", member}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "capability load failed\n");
  auto o = call("POST", "/ui/logout",
                {{"Cookie", owner}, {"X-CSRF-Token", csrfTokenOf(owner.substr(owner.find('=') + 1))}});
  EXPECT_EQ(o.status, 302);
  EXPECT_EQ(o.headers.Get("Location"), "/ui/login");
}

TEST_F(Console, ConstructionRefreshesTheSettingsOnce) {
  std::vector<std::string> pushes;
  auto h = Handler(Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(st_), .Tokens = issuer_,
                        .ReleaseFleetConcurrency = 1, .ReleaseManualConcurrency = 1,
                        .SetReleaseDownloadLimits = [&](std::int64_t f, std::int64_t m, base::Duration w) {
                          pushes.push_back(std::to_string(f) + "/" + std::to_string(m) + "/" + base::FormatDuration(w));
                        }});
  EXPECT_EQ(pushes, (std::vector<std::string>{"1/1/1m0s"}));  // the start-up limits, the wait's default filled
}

TEST_F(Console, StaticFiles) {
  auto js = call("GET", "/ui/static/v2/htmx.min.js", {});
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body.size(), 48101u);
  EXPECT_EQ(call("GET", "/ui/static/v2/htmx.min.js", {{"If-None-Match", js.headers.Get("ETag")}}).status, 304);
  EXPECT_EQ(call("GET", "/ui/static/v2/nope.js", {}).status, 404);
}

}  // namespace
}  // namespace webui
