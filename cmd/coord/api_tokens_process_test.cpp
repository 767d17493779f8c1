// The agent API's bearer tokens on the real coord executable: a console
// session is no API token; a sign-in's tokens end at the account's next
// password write (a change or an owner's reset); a device's tokens end with
// the device and act on it alone. Also after a restart.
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

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

std::string creds(const std::string& email, const std::string& password) {
  return R"({"email":")" + email + R"(","password":")" + password + R"("})";
}

TEST_F(ServerProcess, APITokensEndWithWhatGrantedThem) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  auto start = [&](const Ports& p) { return startConsolePrimary(p, kOwner); };
  Ports p;
  auto c = start(p);
  ASSERT_EQ(request(p.plain, "POST", "/v1/auth/register", creds(kOwner, kPassword)).status, 201);
  auto login = request(p.plain, "POST", "/v1/auth/login", creds(kOwner, kPassword));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string signIn = jsonText(login.body, "token");
  auto status = [&](const std::string& addr, const std::string& method, const std::string& path,
                    const std::string& token, const std::string& body = "") {
    return request(addr, method, path, body, bearer(token)).status;
  };

  // 1. The console's session is refused by the agent API, as any unknown
  // token is; it mints no auth key.
  auto console = request(p.plain, "POST", "/ui/login", "email=" + kOwner + "&password=" + kPassword, kForm);
  ASSERT_EQ(console.status, 302) << console.head << console.body;
  const std::string session = console.Cookie("velta_session");
  ASSERT_FALSE(session.empty());
  auto asConsole = request(p.plain, "GET", "/v1/devices", "", bearer(session));
  EXPECT_EQ(asConsole.status, 401);
  EXPECT_EQ(jsonText(asConsole.body, "message"), "token invalid or expired");
  EXPECT_EQ(status(p.plain, "POST", "/v1/auth-keys", session, R"({"reusable":true,"expiresInSeconds":3600})"), 401);

  // Two devices enrolled with a reusable key, each with its own token.
  auto key = request(p.plain, "POST", "/v1/auth-keys", R"({"reusable":true,"expiresInSeconds":3600})",
                     bearer(signIn));
  ASSERT_EQ(key.status, 201) << key.body;
  struct Enrolled {
    std::string id, token, refresh;
  };
  auto enrol = [&](const std::string& pk) {
    auto e = request(p.plain, "POST", "/v1/auth/register-device-with-key",
                     R"({"authKey":")" + jsonText(key.body, "key") + R"(","publicKey":")" + wgKey(pk) +
                         R"(","hostname":")" + pk + R"(","os":"linux"})");
    EXPECT_EQ(e.status, 201) << e.body;
    const auto dev = e.body.find("\"device\":");
    return Enrolled{jsonText(e.body.substr(dev), "id"), jsonText(e.body, "token"), jsonText(e.body, "refreshToken")};
  };
  const Enrolled laptop = enrol("pk-laptop"), server = enrol("pk-server");
  ASSERT_FALSE(laptop.id.empty());
  ASSERT_FALSE(server.id.empty());

  // 3. A device's token acts for its own device only and mints no key.
  EXPECT_EQ(status(p.plain, "GET", "/v1/peers", laptop.token), 200);
  EXPECT_EQ(status(p.plain, "POST", "/v1/auth-keys", laptop.token, R"({"reusable":true,"expiresInSeconds":3600})"),
            403);
  EXPECT_EQ(status(p.plain, "PATCH", "/v1/devices/" + server.id + "/dns-forwarder", laptop.token,
                   R"({"active":false})"),
            403);
  EXPECT_EQ(status(p.plain, "DELETE", "/v1/devices/" + server.id, laptop.token), 403);

  // 2. A password change ends the sign-in's token; the answer carries its
  // successor; the devices' tokens go on.
  const std::string second = "correct-horse-staple";
  auto changed = request(p.plain, "POST", "/v1/auth/change-password",
                         R"({"currentPassword":")" + kPassword + R"(","newPassword":")" + second + R"("})",
                         bearer(signIn));
  ASSERT_EQ(changed.status, 200) << changed.body;
  const std::string fresh = jsonText(changed.body, "token");
  EXPECT_EQ(status(p.plain, "GET", "/v1/devices", signIn), 401);
  EXPECT_EQ(status(p.plain, "POST", "/v1/auth/change-password", signIn,
                   R"({"currentPassword":")" + second + R"(","newPassword":"never-stored-pw"})"),
            401);
  EXPECT_EQ(status(p.plain, "GET", "/v1/devices", fresh), 200);
  EXPECT_EQ(status(p.plain, "GET", "/v1/peers", laptop.token), 200);

  // The owner's reset of a member ends the member's sign-in.
  auto owner = request(p.plain, "POST", "/ui/login", "email=" + kOwner + "&password=" + second, kForm);
  const std::string ownerSession = owner.Cookie("velta_session"), csrf = owner.Cookie("velta_csrf");
  ASSERT_FALSE(ownerSession.empty()) << owner.head;
  const std::string console2 = "Cookie: velta_session=" + ownerSession + "; velta_csrf=" + csrf +
                               "\r\nX-CSRF-Token: " + csrf + "\r\n";
  auto made = request(p.plain, "POST", "/ui/users", "email=m%40example.test&password=member-password-1&role=member",
                      kForm + console2);
  ASSERT_EQ(made.status, 200) << made.body;
  auto member = request(p.plain, "POST", "/v1/auth/login", creds("m@example.test", "member-password-1"));
  ASSERT_EQ(member.status, 200) << member.body;
  const std::string memberToken = jsonText(member.body, "token");
  EXPECT_EQ(status(p.plain, "GET", "/v1/devices", memberToken), 200);
  auto reset = request(p.plain, "POST", "/ui/users/" + jsonText(member.body, "accountId") + "/reset-password",
                       "password=member-password-2", kForm + console2);
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(status(p.plain, "GET", "/v1/devices", memberToken), 401);

  // 3. The owner revokes the laptop: its token and its refresh token end;
  // the server's go on.
  EXPECT_EQ(status(p.plain, "DELETE", "/v1/devices/" + laptop.id, fresh), 204);
  EXPECT_EQ(status(p.plain, "GET", "/v1/peers", laptop.token), 401);
  EXPECT_EQ(status(p.plain, "GET", "/v1/devices", laptop.token), 401);
  EXPECT_EQ(request(p.plain, "POST", "/v1/auth/refresh", R"({"refresh_token":")" + laptop.refresh + R"("})").status,
            401);
  EXPECT_EQ(status(p.plain, "GET", "/v1/peers", server.token), 200);

  // After a restart: what ended stays ended.
  c->Signal(SIGTERM);
  ASSERT_EQ(c->Wait(), 0) << c->Stderr();
  Ports q;
  c = start(q);
  for (const auto* ended : {&session, &signIn, &memberToken, &laptop.token}) {
    EXPECT_EQ(status(q.plain, "GET", "/v1/devices", *ended), 401);
  }
  EXPECT_EQ(status(q.plain, "GET", "/v1/peers", laptop.token), 401);
  EXPECT_EQ(status(q.plain, "GET", "/v1/devices", fresh), 200);
  // (Not the peer list: after a restart its first poll waits.)
  EXPECT_EQ(status(q.plain, "GET", "/v1/devices", server.token), 200);
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(), 0) << c->Stderr();
}

}  // namespace
}  // namespace coordcmd
