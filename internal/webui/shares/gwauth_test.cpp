// The app gateway's sign-on: the front-door host shape, the return-address
// checks, the label tests, and the exchange through the gateway listener
// and the console's authorize and callback routes.
#include "internal/webui/shares/gwauth.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/hostshape.h"
#include "internal/webui/frame/testutil_test.h"
#include "internal/webui/frame/console_session.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

TEST(FrontDoorHostShape, FirstFailingRuleGivesItsMessage) {
  const std::string label63(63, 'a');
  // Four 63-byte labels joined by dots are 255 bytes; trim to 253.
  std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(host253.size(), 253u);
  struct Case {
    std::string host, err;  // err empty: accepted
  };
  for (const auto& c : std::vector<Case>{
           {"app.gw.example.test", ""},
           {"xn--bcher-kva.example.test", ""},
           {"-a.9.Example-", ""},
           {host253, ""},
           {label63 + ".test", ""},
           {"", "缺少主机名"},
           {host253 + "c", "主机名过长(上限 253 字节,得到 254)"},
           {"[::1]", "主机名不得是 IPv6 字面量(得到 \"[::1]\");允许集按 DNS 后缀比对,IP 字面量从来进不了它"},
           {"bücher.test",
            "主机名必须逐字节是 ASCII(得到 \"bücher.test\");国际化域名请填 punycode(xn--)形式,浏览器会把非 ASCII "
            "主机名映射回 punycode,查重看到的却是原始字节"},
           {"h:", "主机名不得含 \":\"(得到 \"h:\");不得带显式端口,连空端口 \"h:\" 也不行 —— 跨源唯一性与会话 cookie "
                  "都只认主机名"},
           {"a.test:443", "主机名不得含 \":\"(得到 \"a.test:443\");不得带显式端口,连空端口 \"h:\" 也不行 —— "
                          "跨源唯一性与会话 cookie 都只认主机名"},
           {"a.test.", "主机名不得以 \".\" 结尾(得到 \"a.test.\");结尾点会绕过跨源查重,浏览器也会把它当成另一个 cookie 主机"},
           {"a..test", "主机名不得含空标签(得到 \"a..test\")"},
           {".a.test", "主机名不得含空标签(得到 \".a.test\")"},
           {"a." + label63 + "b.test", "主机名的单个标签不得超过 63 字节(得到 \"" + label63 + "b\")"},
           {"a_b.test", "主机名只能由 DNS 标签字符组成(每个标签取自 [a-zA-Z0-9-],以 \".\" 分隔;得到 \"a_b.test\")"},
           {"a b.test", "主机名只能由 DNS 标签字符组成(每个标签取自 [a-zA-Z0-9-],以 \".\" 分隔;得到 \"a b.test\")"},
       }) {
    auto r = checkFrontDoorHostShape(c.host);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.host << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.host;
      EXPECT_EQ(r.error().Text(), c.err) << c.host;
    }
  }
}

TEST(GatewayRD, ValidateRDTable) {
  const gwLabelPredicate accept = [](std::string_view l) { return l == "app" || l == "home"; };
  struct Case {
    std::string rd, host, canonical;  // host empty: refused
  };
  for (const auto& c : std::vector<Case>{
           {"https://app.gw.example.test/x?y=1", "app.gw.example.test", "https://app.gw.example.test/x?y=1"},
           {"https://app.gw.example.test", "app.gw.example.test", "https://app.gw.example.test"},
           {"HTTPS://app.gw.example.test/a%20b", "app.gw.example.test", "https://app.gw.example.test/a%20b"},
           {"https://home.gw.example.test/", "home.gw.example.test", "https://home.gw.example.test/"},
           {"http://app.gw.example.test/x", ""},
           {"https://app.gw.example.test:443/x", ""},
           {"https://app.gw.example.test:/x", ""},
           {"https://u@app.gw.example.test/x", ""},
           {"https://u:p@app.gw.example.test/x", ""},
           {"https://app.gw.example.test/x\\y", ""},
           {"https:\\\\app.gw.example.test/", ""},
           {"https://app.gw.example.test/?q=\\", ""},
           {"https://app.gw.example.test./x", ""},
           {"https://a.app.gw.example.test/x", ""},
           {"https://gw.example.test/x", ""},
           {"https://.gw.example.test/x", ""},
           {"https://app.gw.example.test.evil.test/x", ""},
           {"https://appgw.example.test/x", ""},
           {"https://off.gw.example.test/x", ""},  // not accepted by the predicate
           {"https:///x", ""},
           {"//app.gw.example.test/x", ""},
           {"https://[::1]/x", ""},
           {"https://app.gw.example.test/%zz", ""},
           {"", ""},
       }) {
    auto v = validateRD(c.rd, "gw.example.test", accept);
    if (c.host.empty()) {
      EXPECT_FALSE(v) << c.rd;
    } else {
      ASSERT_TRUE(v) << c.rd;
      EXPECT_EQ(v->host, c.host) << c.rd;
      EXPECT_EQ(v->canonical, c.canonical) << c.rd;
    }
  }
  // Without a root domain nothing passes.
  EXPECT_FALSE(validateRD("https://app.gw.example.test/", "", accept));
}

TEST(GatewayRD, IsHex32AndLabelOf) {
  EXPECT_TRUE(isHex32("0123456789abcdef0123456789ABCDEF"));
  EXPECT_FALSE(isHex32(std::string(31, 'a')));
  EXPECT_FALSE(isHex32(std::string(33, 'a')));
  EXPECT_FALSE(isHex32(std::string(31, 'a') + "g"));
  EXPECT_FALSE(isHex32(std::string(31, 'a') + "-"));
  EXPECT_FALSE(isHex32(""));
  EXPECT_EQ(gwLabelOf("app.gw.example.test", "gw.example.test"), "app");
  EXPECT_EQ(gwLabelOf("app.other.test", "gw.example.test"), "app.other.test");
  EXPECT_EQ(gwLabelOf("gw.example.test", "gw.example.test"), "gw.example.test");
}

class GatewayLabels : public store::testing::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    create(DeviceFixture::device("dev_1", "10.168.0.2", "acct_b"));
    issuer_ = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
  }
  void service(const std::string& label, const std::string& mode, bool enabled) {
    store::GatewayService g{.ID = "gw_" + label, .AccountID = "acct_b", .Subdomain = label, .DeviceID = "dev_1",
                            .Port = 8080, .Scheme = "http", .AuthMode = mode, .Enabled = enabled};
    ASSERT_TRUE(s_->CreateGatewayService(ctx_, g));
  }
  std::shared_ptr<server> console() {
    return newConsoleServer(Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(s_), .Tokens = issuer_,
                                 .RootDomain = "gw.example.test"});
  }
  // A console session of an account at generation 0, never signed out: the
  // session a gateway cookie names.
  static std::string liveSrc(char id = 'a') { return consoleSessionSrc({0, std::string(32, id)}); }
  // That session's expiry: a day from now.
  static base::Time liveEnd() { return base::Time::Now().Add(24h); }
  std::shared_ptr<token::Issuer> issuer_;
};

TEST_F(GatewayLabels, OnlyEnabledMembersServicesAndHome) {
  service("app", "members", true);
  service("off", "members", false);
  service("open", "passthrough", true);
  auto s = console();
  const gwLabelPredicate registered = isRegisteredGatewayLabel(*s, ctx_);
  const gwLabelPredicate rd = gatewayRDPredicate(*s, ctx_);
  for (const char* l : {"app"}) {
    EXPECT_TRUE(registered(l)) << l;
    EXPECT_TRUE(rd(l)) << l;
  }
  for (const char* l : {"off", "open", "nope", ""}) {
    EXPECT_FALSE(registered(l)) << l;
    EXPECT_FALSE(rd(l)) << l;
  }
  EXPECT_FALSE(registered("home"));
  EXPECT_TRUE(rd("home"));
  // Through validateRD: a disabled or passthrough service is refused.
  EXPECT_TRUE(validateRD("https://app.gw.example.test/", "gw.example.test", rd));
  EXPECT_FALSE(validateRD("https://off.gw.example.test/", "gw.example.test", rd));
  EXPECT_FALSE(validateRD("https://open.gw.example.test/", "gw.example.test", rd));
  EXPECT_TRUE(validateRD("https://home.gw.example.test/", "gw.example.test", rd));
}

// The whole exchange on an injected clock: check → authorize → callback →
// check, with replay, expiry, another host's cookie and a removed member.
TEST_F(GatewayLabels, SignOnExchangeAndFailures) {
  service("app", "members", true);
  service("two", "members", true);
  ASSERT_TRUE(s_->AddGatewayServiceMember(ctx_, "gw_app", "acct_a"));
  ASSERT_TRUE(s_->AddGatewayServiceMember(ctx_, "gw_two", "acct_a"));
  base::Time now = base::Time::Unix(1800000000);
  auto clock = [&now] { return now; };
  auto issuer = std::shared_ptr<token::Issuer>(token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h, clock));
  Deps d{.Store = std::make_shared<coordsvc::StoreWebReader>(s_), .Tokens = issuer,
         .AdminEmail = "owner@example.test", .GwProxySecret = "S", .RootDomain = "gw.example.test",
         .GwConsoleOrigin = "https://console.example.test"};
  auto console = newConsoleServer(d);
  console->gwOneTime = token::NewOneTimeConsumer(clock);
  const httpd::Handler h = console->routes();
  const httpd::Handler gw = GatewayAuthHandler(d);
  using testing::serve;
  const auto check = [&](const std::string& host, const std::string& cookie, const std::string& secret = "S") {
    testing::HeaderList hs{{"X-Gw-Proxy-Secret", secret}, {"X-Gw-Service-Host", host}, {"X-Forwarded-Uri", "/x?y=1"}};
    if (!cookie.empty()) hs.push_back({"Cookie", "velta_gw=" + cookie});
    return serve(gw, "GET", "/gw/auth", hs);
  };

  // 1. No cookie: 302 to the console with rd and a fresh 32-hex state.
  auto a = check("app.gw.example.test", "");
  ASSERT_EQ(a.status, 302);
  const std::string loc = a.headers.Get("Location");
  const std::string prefix = "https://console.example.test/gw/authorize?rd=https%3A%2F%2Fapp.gw.example.test%2Fx%3Fy%3D1&state=";
  ASSERT_TRUE(loc.starts_with(prefix)) << loc;
  const std::string state = loc.substr(prefix.size());
  ASSERT_TRUE(isHex32(state)) << state;
  EXPECT_EQ(a.headers.Get("Set-Cookie"), "__Host-velta_gw_state=" + state + "; Path=/; Max-Age=300; HttpOnly; Secure; SameSite=Lax");

  // 2. Authorize with acct_a's session.
  const std::string session = "velta_session=" + webui::issueConsoleSession(*issuer, "acct_a", 0)->Token;
  const std::string rdq = "rd=https%3A%2F%2Fapp.gw.example.test%2Fx%3Fy%3D1";
  for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g"}) {
    auto b = serve(h, "GET", "/gw/authorize?" + rdq + "&state=" + bad, {{"Cookie", session}});
    EXPECT_EQ(b.status, 302) << bad;
    EXPECT_EQ(b.headers.Get("Location"), "/ui/account") << bad;
  }
  auto b = serve(h, "GET", "/gw/authorize?" + rdq + "&state=" + state, {{"Cookie", session}});
  ASSERT_EQ(b.status, 302) << b.body;
  EXPECT_EQ(b.headers.Get("Referrer-Policy"), "no-referrer");
  const std::string cb = b.headers.Get("Location");
  const std::string cbPrefix = "https://app.gw.example.test/gw/callback?" + rdq + "&token=";
  ASSERT_TRUE(cb.starts_with(cbPrefix)) << cb;
  const std::string target = cb.substr(std::string("https://app.gw.example.test").size());

  // 3. The callback at the service host.
  const std::string stateCookie = "__Host-velta_gw_state=" + state;
  auto c = serve(h, "GET", target, {{"Cookie", stateCookie}}, {}, "app.gw.example.test");
  ASSERT_EQ(c.status, 302) << c.body;
  EXPECT_EQ(c.headers.Get("Location"), "https://app.gw.example.test/x?y=1");
  const auto cookies = c.headers.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "__Host-velta_gw_state=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  ASSERT_TRUE(cookies[1].starts_with("velta_gw=")) << cookies[1];
  EXPECT_NE(cookies[1].find("; Path=/; Expires="), std::string::npos) << cookies[1];
  EXPECT_NE(cookies[1].find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos) << cookies[1];
  const std::string gwc = cookies[1].substr(9, cookies[1].find(';') - 9);

  // Replay: consumed; after 60 s still refused (expired).
  auto replay = serve(h, "GET", target, {{"Cookie", stateCookie}}, {}, "app.gw.example.test");
  EXPECT_EQ(replay.status, 403);
  EXPECT_EQ(replay.body, "invalid or expired token\n");
  now = now.Add(61s);
  replay = serve(h, "GET", target, {{"Cookie", stateCookie}}, {}, "app.gw.example.test");
  EXPECT_EQ(replay.body, "invalid or expired token\n");

  // A fresh token under another Host; a missing or different state.
  const auto fresh = [&] {
    auto t = issuer->IssueGatewayOneTime("acct_a", "app.gw.example.test", state);
    return "/gw/callback?" + rdq + "&token=" + *t;
  };
  auto wrong = serve(h, "GET", fresh(), {{"Cookie", stateCookie}}, {}, "two.gw.example.test");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "wrong callback host\n");
  auto nostate = serve(h, "GET", fresh(), {}, {}, "app.gw.example.test");
  EXPECT_EQ(nostate.body, "state mismatch\n");
  auto other = serve(h, "GET", fresh(), {{"Cookie", "__Host-velta_gw_state=" + std::string(32, '0')}}, {},
                     "app.gw.example.test");
  EXPECT_EQ(other.body, "state mismatch\n");
  auto t2 = issuer->IssueGatewayOneTime("acct_a", "app.gw.example.test", state);
  auto rdbad = serve(h, "GET", "/gw/callback?rd=https%3A%2F%2Ftwo.gw.example.test%2F&token=" + *t2,
                     {{"Cookie", stateCookie}}, {}, "app.gw.example.test");
  EXPECT_EQ(rdbad.body, "rd rejected\n");

  // 4. The check with the cookie: 200; at another service host a new exchange.
  EXPECT_EQ(check("app.gw.example.test", gwc).status, 200);
  auto elsewhere = check("two.gw.example.test", gwc);
  EXPECT_EQ(elsewhere.status, 302);
  EXPECT_TRUE(elsewhere.headers.Get("Set-Cookie").starts_with("__Host-velta_gw_state=")) << elsewhere.headers.Get("Set-Cookie");
  EXPECT_EQ(check("app.gw.example.test", gwc, "wrong").body, "forbidden\n");
  EXPECT_EQ(check("app.gw.example.test", gwc, "").body, "forbidden\n");
  EXPECT_EQ(check("", "").status, 401);
  ASSERT_TRUE(s_->SetGatewayServiceMembers(ctx_, "gw_app", {}));
  auto removed = check("app.gw.example.test", gwc);
  EXPECT_EQ(removed.status, 403);
  EXPECT_EQ(removed.body, "forbidden\n");
  // A non-member is sent to the account page by authorize.
  auto nm = serve(h, "GET", "/gw/authorize?" + rdq + "&state=" + state, {{"Cookie", session}});
  EXPECT_EQ(nm.headers.Get("Location"), "/ui/account");
  // The cookie names the console session that authorized it: signed out,
  // it opens the service no more.
  ASSERT_TRUE(s_->AddGatewayServiceMember(ctx_, "gw_app", "acct_a"));
  ASSERT_EQ(check("app.gw.example.test", gwc).status, 200);
  auto tag = parseConsoleSessionSrc(issuer->VerifyWithSrc(session.substr(session.find('=') + 1))->Src);
  ASSERT_TRUE(tag);
  ASSERT_TRUE(s_->RecordConsoleSignOut(ctx_, tag->SessionID, now.Add(24h), now));
  EXPECT_EQ(check("app.gw.example.test", gwc).status, 302);
  store::testing::Script(*s_, "DELETE FROM console_signouts");
  ASSERT_EQ(check("app.gw.example.test", gwc).status, 200);
  // Expired cookie (12 h): a new exchange.
  now = now.Add(12h);
  EXPECT_EQ(check("app.gw.example.test", gwc).status, 302);
}

// A gateway cookie lives no longer than the console session it was made
// from: signed out, or older than the account's last password write, it is
// sent through the sign-on again (and the home page refuses it); a cookie
// that names no session (made before cookies named one) too. Another live
// session's cookie of the account is not touched.
TEST_F(GatewayLabels, CookieEndsWithItsConsoleSession) {
  service("app", "members", true);
  ASSERT_TRUE(s_->AddGatewayServiceMember(ctx_, "gw_app", "acct_a"));
  Deps d{.Store = std::make_shared<coordsvc::StoreWebReader>(s_), .Tokens = issuer_, .AdminEmail = "owner@example.test",
         .GwProxySecret = "S", .RootDomain = "gw.example.test", .GwConsoleOrigin = "https://console.example.test"};
  const httpd::Handler gw = GatewayAuthHandler(d);
  const base::Time sessionEnd = liveEnd();
  auto cookie = [&](const std::string& host, const std::string& src, base::Time end) {
    return "velta_gw=" + issuer_->IssueGatewayCookie("acct_a", host, 12h, src, end)->Token;
  };
  auto check = [&](const std::string& c) {
    return testing::serve(gw, "GET", "/gw/auth",
                          {{"X-Gw-Proxy-Secret", "S"}, {"X-Gw-Service-Host", "app.gw.example.test"}, {"Cookie", c}})
        .status;
  };
  auto home = [&](const std::string& c) { return testing::serve(gw, "GET", "/gw/home", {{"Cookie", c}}).status; };
  const base::Time now = base::Time::Now();
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    int auth, home;  // of the first session's cookies
  };
  for (const auto& c : std::vector<Case>{
           {"live", [] {}, 200, 200},
           {"another session signed out", [&] { ASSERT_TRUE(s_->RecordConsoleSignOut(ctx_, std::string(32, 'b'), now.Add(24h), now)); }, 200, 200},
           {"its session signed out", [&] { ASSERT_TRUE(s_->RecordConsoleSignOut(ctx_, std::string(32, 'a'), now.Add(24h), now)); }, 302, 401},
       }) {
    SCOPED_TRACE(c.name);
    c.meanwhile();
    EXPECT_EQ(check(cookie("app.gw.example.test", liveSrc('a'), sessionEnd)), c.auth);
    EXPECT_EQ(home(cookie("home.gw.example.test", liveSrc('a'), sessionEnd)), c.home);
  }
  EXPECT_EQ(check(cookie("app.gw.example.test", liveSrc('c'), sessionEnd)), 200);
  // No session named, a text that is no console session, or no session
  // expiry named.
  for (const std::string& src : {std::string(), std::string("login"), "console:0:" + std::string(32, 'c') + ":x"}) {
    EXPECT_EQ(check(cookie("app.gw.example.test", src, sessionEnd)), 302) << src;
    EXPECT_EQ(home(cookie("home.gw.example.test", src, sessionEnd)), 401) << src;
  }
  EXPECT_EQ(check(cookie("app.gw.example.test", liveSrc('c'), {})), 302);
  EXPECT_EQ(home(cookie("home.gw.example.test", liveSrc('c'), {})), 401);
  // A password write (an owner's reset, an own change) moves the account
  // to its next session generation: every earlier session's cookie ends.
  ASSERT_TRUE(s_->UpdateAccountPassword(ctx_, "acct_a", "reset"));
  EXPECT_EQ(check(cookie("app.gw.example.test", liveSrc('c'), sessionEnd)), 302);
  EXPECT_EQ(home(cookie("home.gw.example.test", liveSrc('c'), sessionEnd)), 401);
  EXPECT_EQ(check(cookie("app.gw.example.test", consoleSessionSrc({1, std::string(32, 'c')}), sessionEnd)), 200);
}

// A cookie made late in a console session ends with that session, not
// 12 h later; and once a session has expired, forgetting its sign-out
// revives none of its cookies. The whole exchange on an injected clock.
TEST_F(GatewayLabels, CookieEndsWithItsConsoleSessionsExpiry) {
  service("app", "members", true);
  ASSERT_TRUE(s_->AddGatewayServiceMember(ctx_, "gw_app", "acct_a"));
  const base::Time start = base::Time::Unix(1800000000);  // Fri, 15 Jan 2027 08:00:00 GMT
  base::Time now = start;
  auto clock = [&now] { return now; };
  auto issuer = std::shared_ptr<token::Issuer>(token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h, clock));
  Deps d{.Store = std::make_shared<coordsvc::StoreWebReader>(s_), .Tokens = issuer, .GwProxySecret = "S",
         .RootDomain = "gw.example.test", .GwConsoleOrigin = "https://console.example.test"};
  auto console = newConsoleServer(d);
  console->gwOneTime = token::NewOneTimeConsumer(clock);
  const httpd::Handler h = console->routes();
  const httpd::Handler gw = GatewayAuthHandler(d);
  using testing::serve;
  const auto check = [&](const std::string& cookie) {
    return serve(gw, "GET", "/gw/auth",
                 {{"X-Gw-Proxy-Secret", "S"}, {"X-Gw-Service-Host", "app.gw.example.test"}, {"Cookie", "velta_gw=" + cookie}})
        .status;
  };
  // A console session signed in now, and its id.
  const auto signIn = [&] {
    const std::string tok = webui::issueConsoleSession(*issuer, "acct_a", 0)->Token;
    return std::make_pair(tok, parseConsoleSessionSrc(issuer->VerifyWithSrc(tok)->Src)->SessionID);
  };
  // Authorize with the session, then the callback: the gateway cookie's
  // Set-Cookie line.
  const auto signOn = [&](const std::string& session) -> std::string {
    const std::string state(32, '5');
    auto b = serve(h, "GET", "/gw/authorize?rd=https%3A%2F%2Fapp.gw.example.test%2F&state=" + state,
                   {{"Cookie", "velta_session=" + session}});
    const std::string cb = b.headers.Get("Location");
    EXPECT_TRUE(cb.starts_with("https://app.gw.example.test/gw/callback?")) << b.status << " " << cb;
    auto c = serve(h, "GET", cb.substr(std::string("https://app.gw.example.test").size()),
                   {{"Cookie", "__Host-velta_gw_state=" + state}}, {}, "app.gw.example.test");
    EXPECT_EQ(c.status, 302) << c.body;
    for (const std::string& line : c.headers.Values("Set-Cookie")) {
      if (line.starts_with("velta_gw=")) return line;
    }
    ADD_FAILURE() << "no gateway cookie";
    return "";
  };
  const auto valueOf = [](const std::string& line) { return line.substr(9, line.find(';') - 9); };

  // Made 20 h into a 24 h session: it expires with the session.
  const auto [first, firstID] = signIn();
  now = start.Add(20h);
  const std::string line = signOn(first);
  EXPECT_NE(line.find("; Expires=Sat, 16 Jan 2027 08:00:00 GMT;"), std::string::npos) << line;
  const std::string cookie = valueOf(line);
  now = start.Add(24h).Add(-1s);
  EXPECT_EQ(check(cookie), 200);
  now = start.Add(24h);
  EXPECT_EQ(check(cookie), 302);
  now = start.Add(32h).Add(-1s);
  EXPECT_EQ(check(cookie), 302);

  // A second session, signed out while its cookie is live: the sign-out is
  // kept while the cookie could be valid, and forgetting it afterwards
  // revives nothing.
  now = start.Add(30h);
  const auto [second, secondID] = signIn();  // until start + 54 h
  now = start.Add(50h);
  const std::string other = valueOf(signOn(second));
  ASSERT_EQ(check(other), 200);
  ASSERT_TRUE(s_->RecordConsoleSignOut(ctx_, secondID, start.Add(54h), now));
  const std::string kept = "SELECT 1 FROM console_signouts WHERE session_id = '" + secondID + "'";
  for (base::Duration at : {base::Duration(50h), base::Duration(54h) - base::Duration(1s), base::Duration(54h)}) {
    now = start.Add(at);
    // Another sign-out prunes the sign-outs of sessions expired by now.
    ASSERT_TRUE(s_->RecordConsoleSignOut(ctx_, std::string(32, 'f'), now.Add(24h), now));
    EXPECT_EQ(store::testing::Sql(*s_, kept).empty(), at >= 54h) << at.count();
    EXPECT_EQ(check(other), 302) << at.count();
  }
  now = start.Add(62h).Add(-1s);  // 12 h after the sign-on
  EXPECT_EQ(check(other), 302);
}

// The forward-authentication check lets the owner through at every service
// host and anybody signed in through at the home host, members or not; a
// non-member elsewhere is refused.
TEST_F(GatewayLabels, OwnerAndHomeHostPassWhateverTheMembership) {
  service("app", "members", true);
  ASSERT_TRUE(s_->AddGatewayServiceMember(ctx_, "gw_app", "acct_b"));
  Deps d{.Store = std::make_shared<coordsvc::StoreWebReader>(s_), .Tokens = issuer_, .AdminEmail = "a@example.com",
         .GwProxySecret = "S", .RootDomain = "gw.example.test"};
  const httpd::Handler gw = GatewayAuthHandler(d);
  store::testing::Script(*s_, "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                              "('acct_c', 'c@example.com', 'x', '2026-01-01T00:00:00Z')");
  struct Case {
    std::string account, host;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"acct_a", "app.gw.example.test", 200},    // the owner, no member
           {"acct_a", "gone.gw.example.test", 200},   // the owner, no such service
           {"acct_a", "home.gw.example.test", 200},
           {"acct_c", "home.gw.example.test", 200},   // no member of anything
           {"acct_b", "app.gw.example.test", 200},    // a member
           {"acct_c", "app.gw.example.test", 403},
           {"acct_c", "gone.gw.example.test", 403},
       }) {
    auto cookie = issuer_->IssueGatewayCookie(c.account, c.host, 12h, liveSrc(), liveEnd());
    ASSERT_TRUE(cookie);
    auto a = testing::serve(gw, "GET", "/gw/auth",
                            {{"X-Gw-Proxy-Secret", "S"}, {"X-Gw-Service-Host", c.host},
                             {"Cookie", "velta_gw=" + cookie->Token}});
    EXPECT_EQ(a.status, c.status) << c.account << " at " << c.host << ": " << a.body;
  }
}

// The home page lists what the visitor may open: the owner every enabled
// service (passthrough ones badged), anybody else the enabled ones it owns
// or is a member of; only a cookie for the home host is accepted.
TEST_F(GatewayLabels, HomePageListsWhatTheVisitorMayOpen) {
  service("open", "passthrough", true);
  service("app", "members", true);
  service("off", "members", false);
  Deps d{.Store = std::make_shared<coordsvc::StoreWebReader>(s_), .Tokens = issuer_, .AdminEmail = "b@example.com",
         .GwProxySecret = "S", .RootDomain = "gw.example.test"};
  const httpd::Handler gw = GatewayAuthHandler(d);
  const auto home = [&](const std::string& account, const std::string& host = "home.gw.example.test") {
    auto c = issuer_->IssueGatewayCookie(account, host, 12h, liveSrc(), liveEnd());
    EXPECT_TRUE(c);
    return testing::serve(gw, "GET", "/gw/home", {{"Cookie", "velta_gw=" + c->Token}});
  };
  // The subdomains of the cards, in page order, and the count of badges.
  const auto cards = [](const std::string& body) {
    std::vector<std::string> names;
    const std::string open = "<span class=\"name\">";
    for (auto at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
      const auto from = at + open.size();
      names.push_back(body.substr(from, body.find('<', from) - from));
    }
    return names;
  };
  const auto badges = [](const std::string& body) {
    int n = 0;
    for (auto at = body.find("⚠ 无鉴权"); at != std::string::npos; at = body.find("⚠ 无鉴权", at + 1)) ++n;
    return n;
  };

  auto none = home("acct_a");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(none.body.find("<title>我的服务</title>"), std::string::npos);
  EXPECT_NE(none.body.find("<p class=\"email\">a@example.com</p>"), std::string::npos) << none.body;
  EXPECT_NE(none.body.find("暂无可访问的服务"), std::string::npos);
  EXPECT_EQ(none.body.find("<script"), std::string::npos);
  EXPECT_TRUE(cards(none.body).empty());

  auto owner = home("acct_b");
  ASSERT_EQ(owner.status, 200) << owner.body;
  EXPECT_EQ(cards(owner.body), (std::vector<std::string>{"app", "open"}));
  EXPECT_EQ(badges(owner.body), 1);
  EXPECT_NE(owner.body.find("<a class=\"card\" href=\"https://open.gw.example.test\"><span class=\"name\">open</span>"
                            "<span class=\"url\">https://open.gw.example.test</span><span class=\"badge\">"),
            std::string::npos)
      << owner.body;
  EXPECT_EQ(owner.body.find("暂无可访问的服务"), std::string::npos);

  ASSERT_TRUE(s_->AddGatewayServiceMember(ctx_, "gw_app", "acct_a"));
  ASSERT_TRUE(s_->AddGatewayServiceMember(ctx_, "gw_off", "acct_a"));
  auto member = home("acct_a");
  EXPECT_EQ(cards(member.body), std::vector<std::string>{"app"});
  EXPECT_EQ(badges(member.body), 0);

  // Refusals: a service host's cookie, none, an unknown account, a bad
  // token, and no root domain at all.
  EXPECT_EQ(home("acct_a", "app.gw.example.test").status, 401);
  EXPECT_EQ(home("acct_nobody").body, "unauthorized\n");
  for (const testing::HeaderList& hs : {testing::HeaderList{}, testing::HeaderList{{"Cookie", "velta_gw=x.y.z"}}}) {
    auto a = testing::serve(gw, "POST", "/gw/home", hs);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "unauthorized\n");
  }
  d.RootDomain.clear();
  auto c = issuer_->IssueGatewayCookie("acct_a", "home.gw.example.test", 12h, liveSrc(), liveEnd());
  EXPECT_EQ(testing::serve(GatewayAuthHandler(d), "GET", "/gw/home", {{"Cookie", "velta_gw=" + c->Token}}).status, 401);
  // The listener serves nothing else.
  EXPECT_EQ(testing::serve(gw, "GET", "/gw/other").status, 404);
}

}  // namespace
}  // namespace webui
