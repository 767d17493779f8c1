#include "internal/webui/server.h"

#include <gtest/gtest.h>

#include "internal/base/url.h"
#include "internal/crypto/password.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"
#include "internal/webui/session.h"
#include "internal/webui/testutil_test.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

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
  void fresh() {
    h_ = Handler(Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(st_), .Tokens = issuer_,
                      .AdminEmail = "Owner@Example.test", .Writable = true});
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
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->AccountID, owner_);
  EXPECT_EQ(claims->Src, "login");
  const std::string csrf = cookieValue(a, "velta_csrf");
  EXPECT_EQ(csrf.size(), 64u);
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
  EXPECT_EQ(bad.body, std::string(kCSRFText) + "\n");
  auto form = call("POST", "/ui/logout", {{"Cookie", cookies}, {"Content-Type", "application/x-www-form-urlencoded"}},
                   "csrf_token=" + cookieValue(in, "velta_csrf"));
  EXPECT_EQ(form.status, 302);
  auto out = call("POST", "/ui/logout", {{"Cookie", cookies}, {"X-CSRF-Token", cookieValue(in, "velta_csrf")}});
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.headers.Get("Location"), "/ui/login");
  EXPECT_EQ(cookieLine(out, "velta_session"), "velta_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(cookieLine(out, "velta_csrf"), "velta_csrf=; Path=/; Max-Age=0; SameSite=Strict");

  // A script request with a bad session is sent to the login page by its page.
  auto script = call("POST", "/ui/logout", {{"Cookie", "velta_session=forged"}, {"HX-Request", "true"},
                                            {"HX-Current-URL", "http://coord.test/ui/devices?q=ab"}});
  EXPECT_EQ(script.status, 401);
  EXPECT_EQ(script.body, std::string(kExpiredSessionText) + "\n");
  EXPECT_EQ(script.headers.Get("HX-Redirect"), "/ui/login?next=%2Fui%2Fdevices%3Fq%3Dab");
  auto nav = call("POST", "/ui/logout", {});
  EXPECT_EQ(nav.status, 302);
  EXPECT_EQ(nav.headers.Get("Location"), "/ui/login");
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
