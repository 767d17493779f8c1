// Console sessions on the real coord executable: only the console's own
// sign-in opens the console (an agent's tokens do not), a signed-out
// session and the sessions from before a password change or reset stay
// ended, also after a restart; the agent's tokens keep working.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/coord/process_test.h"

namespace coordcmd {
namespace {

using namespace process;

const std::string kOwner = "owner@example.test";
const std::string kPassword = "correct-horse-battery";
const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

struct Signed {
  std::string session;  // the session cookie's value
  std::string csrf;
  // "Cookie: …\r\n" with the session and the CSRF pair, and the CSRF header.
  std::string headers() const {
    return "Cookie: velta_session=" + session + "; velta_csrf=" + csrf + "\r\nX-CSRF-Token: " + csrf + "\r\n";
  }
};

// A console sign-in on addr.
Signed signIn(const std::string& addr, const std::string& email, const std::string& password) {
  auto a = request(addr, "POST", "/ui/login", "email=" + email + "&password=" + password, kForm);
  EXPECT_EQ(a.status, 302) << email << "\n" << a.head << a.body;
  return {a.Cookie("velta_session"), a.Cookie("velta_csrf")};
}

// The status of the account page with this session cookie value (200
// signed in; 302 to the login page otherwise).
int accountPage(const std::string& addr, const std::string& session) {
  auto a = request(addr, "GET", "/ui/account", "", "Cookie: velta_session=" + session + "\r\n");
  if (a.status == 302) {
    EXPECT_EQ(a.Get("Location"), "/ui/login?next=%2Fui%2Faccount");
  }
  return a.status;
}

// A console write with the session and its CSRF pair: 200 when the session
// is live, 401 (a script's request without a session) otherwise.
int themeWrite(const std::string& addr, const Signed& s) {
  return request(addr, "POST", "/ui/account/system-theme", "system_theme=dark", kForm + s.headers()).status;
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

TEST_F(ServerProcess, ConsoleSessionsAreTheConsolesOwnAndEndForGood) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  auto start = [&](const Ports& p) { return startConsolePrimary(p, kOwner); };
  Ports p;
  auto c = start(p);
  const std::string creds = R"({"email":")" + kOwner + R"(","password":")" + kPassword + R"("})";
  auto reg = request(p.plain, "POST", "/v1/auth/register", creds);
  ASSERT_EQ(reg.status, 201) << reg.body;
  auto agentLogin = request(p.plain, "POST", "/v1/auth/login", creds);
  ASSERT_EQ(agentLogin.status, 200) << agentLogin.body;
  const std::string agentToken = jsonText(agentLogin.body, "token");
  ASSERT_FALSE(agentToken.empty());
  // A device enrolled with an auth key, and the token its refresh token mints.
  auto key = request(p.plain, "POST", "/v1/auth-keys", R"({"reusable":false,"expiresInSeconds":3600})",
                     bearer(agentToken));
  ASSERT_EQ(key.status, 201) << key.body;
  auto enrolled = request(p.plain, "POST", "/v1/auth/register-device-with-key",
                          R"({"authKey":")" + jsonText(key.body, "key") +
                              R"(","publicKey":")" + wgKey("pk-session-test") + R"(","hostname":"h1","os":"linux"})");
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  const std::string deviceToken = jsonText(enrolled.body, "token");
  auto refreshed = request(p.plain, "POST", "/v1/auth/refresh",
                           R"({"refresh_token":")" + jsonText(enrolled.body, "refreshToken") + R"("})");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const std::string refreshToken = jsonText(refreshed.body, "token");

  // 1. The agent's tokens open no console page and pass no write with the
  // CSRF pair; they still work at the agent API.
  struct Agent {
    std::string name, token;
  };
  const std::vector<Agent> agents{{"sign-up", jsonText(reg.body, "token")},
                                  {"agent sign-in", agentToken},
                                  {"enrolment", deviceToken},
                                  {"refresh", refreshToken}};
  for (const auto& a : agents) {
    ASSERT_FALSE(a.token.empty()) << a.name;
    EXPECT_EQ(accountPage(p.plain, a.token), 302) << a.name;
    EXPECT_EQ(themeWrite(p.plain, {a.token, std::string(64, 'c')}), 401) << a.name;
    EXPECT_EQ(request(p.plain, "GET", "/v1/devices", "", bearer(a.token)).status, 200) << a.name;
  }
  const Signed s1 = signIn(p.plain, kOwner, kPassword);
  const Signed s2 = signIn(p.plain, kOwner, kPassword);
  EXPECT_NE(s1.session, s2.session);
  EXPECT_EQ(accountPage(p.plain, s1.session), 200);
  EXPECT_EQ(themeWrite(p.plain, s1), 200);

  // 2. Sign-out ends s1; s2 lives until the password changes (here through
  // the agent API), which ends the agent's sign-in token as well.
  auto out = request(p.plain, "POST", "/ui/logout", "", s1.headers());
  ASSERT_EQ(out.status, 302);
  EXPECT_EQ(accountPage(p.plain, s1.session), 302);
  EXPECT_EQ(themeWrite(p.plain, s1), 401);
  EXPECT_EQ(accountPage(p.plain, s2.session), 200);
  const std::string second = "correct-horse-staple";
  auto changed = request(p.plain, "POST", "/v1/auth/change-password",
                         R"({"currentPassword":")" + kPassword + R"(","newPassword":")" + second + R"("})",
                         bearer(agentToken));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(accountPage(p.plain, s2.session), 302);
  EXPECT_EQ(request(p.plain, "GET", "/v1/devices", "", bearer(agentToken)).status, 401);

  // The owner's own change in the console: the browser that made it gets a
  // new session with its own CSRF token, the one it had ends.
  const Signed s3 = signIn(p.plain, kOwner, second);
  const std::string third = "correct-horse-stapler";
  auto own = request(p.plain, "POST", "/ui/account/password",
                     "current=" + second + "&new=" + third + "&confirm=" + third, kForm + s3.headers());
  ASSERT_EQ(own.status, 200) << own.body;
  const Signed s4{own.Cookie("velta_session"), own.Cookie("velta_csrf")};
  ASSERT_FALSE(s4.session.empty()) << own.head;
  EXPECT_NE(s4.csrf, s3.csrf);
  EXPECT_EQ(accountPage(p.plain, s3.session), 302);
  EXPECT_EQ(accountPage(p.plain, s4.session), 200);

  // The owner resets a member's password: the member's session ends.
  auto made = request(p.plain, "POST", "/ui/users", "email=m%40example.test&password=member-password-1&role=member",
                      kForm + s4.headers());
  ASSERT_EQ(made.status, 200) << made.body;
  auto memberLogin = request(p.plain, "POST", "/v1/auth/login",
                             R"({"email":"m@example.test","password":"member-password-1"})");
  ASSERT_EQ(memberLogin.status, 200) << memberLogin.body;
  const Signed m = signIn(p.plain, "m%40example.test", "member-password-1");
  EXPECT_EQ(accountPage(p.plain, m.session), 200);
  auto reset = request(p.plain, "POST", "/ui/users/" + jsonText(memberLogin.body, "accountId") + "/reset-password",
                       "password=member-password-2", kForm + s4.headers());
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(accountPage(p.plain, m.session), 302);
  EXPECT_EQ(accountPage(p.plain, s4.session), 200);

  // After a restart: the ended sessions stay ended, s4 goes on.
  c->Signal(SIGTERM);
  ASSERT_EQ(c->Wait(), 0) << c->Stderr();
  Ports q;
  c = start(q);
  for (const Signed* ended : {&s1, &s2, &s3, &m}) {
    EXPECT_EQ(accountPage(q.plain, ended->session), 302);
    EXPECT_EQ(themeWrite(q.plain, *ended), 401);
  }
  for (const auto& a : agents) EXPECT_EQ(accountPage(q.plain, a.token), 302) << a.name;
  EXPECT_EQ(accountPage(q.plain, s4.session), 200);
  EXPECT_EQ(themeWrite(q.plain, s4), 200);
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(), 0) << c->Stderr();
}

}  // namespace
}  // namespace coordcmd
