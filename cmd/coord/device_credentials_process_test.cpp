// A device's credentials against the real coord executable over its mTLS
// listener: the bearer token a key enrolment hands out and the client
// certificate that comes with it act for that one device, never for its
// account, while the account's own sign-in still does everything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/coord/process_test.h"
#include "cmd/coord/tls_process_test.h"

namespace coordcmd {
namespace {

using namespace process;
using json = nlohmann::json;

class DeviceCredentialsProcess : public ServerProcess {
 protected:
  // A primary with a CA, a TLS listener and the console owner signed in
  // (its login token's header line in owner_).
  void start(const std::vector<std::string>& extra = {}) {
    ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
    ASSERT_TRUE(makeTestCA(path("ca.key"), path("ca.pem"))) << "the openssl command line tool is needed";
    tls_ = freeAddr();
    auto args = flags(ports_, "primary.txt");
    args.insert(args.end(), {"--tls-addr", tls_, "--ca-cert", path("ca.pem"), "--ca-key", path("ca.key"),
                             "--admin-email", "owner@example.com"});
    args.insert(args.end(), extra.begin(), extra.end());
    coord_ = std::make_unique<Coord>(args, env(ports_, path("t.db")), path("coord.err"));
    ASSERT_TRUE(coord_->WaitFor("coord listening (mTLS) on " + tls_)) << coord_->Stderr();
    owner_ = ownerAuth(ports_.plain);
    ASSERT_FALSE(owner_.empty());
  }
  // A new auth key of the owner's account: its full text and its id.
  std::pair<std::string, std::string> mintKey(const std::string& tags = "[]") {
    auto r = tlsRequest(tls_, "POST", "/v1/auth-keys",
                        R"({"reusable":true,"expiresInSeconds":3600,"tags":)" + tags + "}", nullptr, owner_);
    EXPECT_EQ(r.status, 201) << r.body;
    return {jsonText(r.body, "key"), jsonText(r.body, "keyId")};
  }

  Ports ports_;
  std::string tls_, owner_;
  std::unique_ptr<Coord> coord_;
};

TEST_F(DeviceCredentialsProcess, ADevicesTokenAndCertificateActForThatDeviceOnly) {
  start();
  const auto [key, keyID] = mintKey(R"(["tag:iot"])");
  auto enrolled = tlsRequest(tls_, "POST", "/v1/auth/register-device-with-key",
                             R"({"authKey":")" + key + R"(","publicKey":")" + wgKey("d") +
                                 R"(","hostname":"iot-1","os":"linux"})");
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  const json e = json::parse(enrolled.body);
  const std::string deviceID = e["device"].value("id", "");
  const std::string token = "Authorization: Bearer " + e.value("token", "") + "\r\n";
  const clientCert cert{e["clientCert"].value("certPem", ""), e["clientCert"].value("keyPem", "")};
  ASSERT_FALSE(deviceID.empty() || cert.CertPEM.empty());
  // A sibling enrolled with the same key: a revocation with the cascade on
  // would take it off the network.
  auto sibling = tlsRequest(tls_, "POST", "/v1/auth/register-device-with-key",
                            R"({"authKey":")" + key + R"(","publicKey":")" + wgKey("s") +
                                R"(","hostname":"iot-2","os":"linux"})");
  ASSERT_EQ(sibling.status, 201) << sibling.body;
  const std::string spareKeyID = mintKey().second;

  enum Cred { kToken, kCert, kAccount };
  // The account's device list: a device sees its own record only.
  for (Cred who : {kToken, kCert, kAccount}) {
    SCOPED_TRACE(static_cast<int>(who));
    auto r = tlsRequest(tls_, "GET", "/v1/devices", "", who == kCert ? &cert : nullptr,
                        who == kToken ? token : who == kAccount ? owner_ : "");
    ASSERT_EQ(r.status, 200) << r.body;
    const json list = json::parse(r.body);
    ASSERT_TRUE(list.is_array());
    if (who == kAccount) {
      EXPECT_EQ(list.size(), 2u);
    } else {
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].value("id", ""), deviceID);
    }
  }

  // Re-registering its own public key under its certificate, the device
  // keeps its key's tags whatever it asks for.
  auto again = tlsRequest(tls_, "POST", "/v1/devices",
                          R"({"publicKey":")" + wgKey("d") +
                              R"(","hostname":"iot-1","os":"linux","tags":["tag:admin"]})",
                          &cert);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["tags"], json::array({"tag:iot"})) << again.body;

  // Each credential on each route the account's sign-in keeps to itself;
  // the password change comes last, as it ends the sign-in's token.

  struct Case {
    std::string route, method, path, body;
    int status[3];           // device token, device certificate, account sign-in; 0: not asked
    std::string refusal[3];  // the message of a refusal; empty for a success
  };
  const std::string pw = R"({"currentPassword":"correct-horse-battery","newPassword":"correct-horse-battery-2"})";
  const std::vector<Case> cases = {
      {"key create", "POST", "/v1/auth-keys", R"({"reusable":true,"expiresInSeconds":2592000})",
       {403, 403, 201}, {"a device token cannot create auth keys", "a client certificate cannot create auth keys", ""}},
      {"key list", "GET", "/v1/auth-keys", "",
       {403, 403, 200}, {"a device token cannot list auth keys", "a client certificate cannot list auth keys", ""}},
      // The key the devices came with (its revocation cascades to them),
      // then one the account revokes.
      {"key revoke", "DELETE", "/v1/auth-keys/" + keyID, "",
       {403, 403, 0}, {"a device token cannot revoke auth keys", "a client certificate cannot revoke auth keys", ""}},
      {"spare key revoke", "DELETE", "/v1/auth-keys/" + spareKeyID, "", {0, 0, 204}, {"", "", ""}},
      {"another public key", "POST", "/v1/devices",
       R"({"publicKey":")" + wgKey("n") + R"(","hostname":"new","os":"linux","tags":["tag:admin"]})",
       {403, 403, 201},
       {"a device token registers only its own device", "a client certificate registers only its own device", ""}},
      // The route takes bearer tokens only: a certificate alone is no
      // credential there.
      {"password change", "POST", "/v1/auth/change-password", pw,
       {403, 401, 200}, {"a device token cannot change the account's password", "missing Bearer authorization", ""}},
  };
  for (const auto& c : cases) {
    for (Cred who : {kToken, kCert, kAccount}) {
      if (c.status[who] == 0) continue;
      SCOPED_TRACE(c.route + (who == kToken ? " / device token" : who == kCert ? " / certificate" : " / account"));
      auto r = tlsRequest(tls_, c.method, c.path, c.body, who == kCert ? &cert : nullptr,
                          who == kToken ? token : who == kAccount ? owner_ : "");
      EXPECT_EQ(r.status, c.status[who]) << r.body;
      if (!c.refusal[who].empty()) {
        EXPECT_EQ(jsonText(r.body, "message"), c.refusal[who]) << r.body;
      }
    }
  }
  // Nothing a device tried took its siblings off the network.
  EXPECT_EQ(coord_->Stderr().find("撤销联动"), std::string::npos);
}

// With the console on the plain listener (test mode) the agent API there
// still counts as plain text: no private key leaves over it.
TEST_F(DeviceCredentialsProcess, ThePlainListenerHandsOutNoKeyWithTheConsoleOnIt) {
  start({"--webui-plain"});
  const std::string key = mintKey().first;
  const std::string body =
      R"({"authKey":")" + key + R"(","publicKey":")" + wgKey("p") + R"(","hostname":"plain-1","os":"linux"})";
  auto plain = request(ports_.plain, "POST", "/v1/auth/register-device-with-key", body);
  ASSERT_EQ(plain.status, 201) << plain.body;
  const json e = json::parse(plain.body);
  EXPECT_FALSE(e.contains("clientCert")) << plain.body;
  auto relay = request(ports_.plain, "POST", "/v1/term-relay/enroll",
                       R"({"token":"x","wgPublicKey":")" + wgKey("r") + R"("})");
  EXPECT_EQ(relay.status, 409) << relay.body;
  EXPECT_EQ(jsonText(relay.body, "message"), "中转注册必须走 https(TLS)端点;明文连接上不签发私钥");
  // The same enrolment over TLS gets its certificate.
  auto tls = tlsRequest(tls_, "POST", "/v1/auth/register-device-with-key",
                        R"({"authKey":")" + key + R"(","publicKey":")" + wgKey("q") +
                            R"(","hostname":"tls-1","os":"linux"})");
  ASSERT_EQ(tls.status, 201) << tls.body;
  EXPECT_TRUE(json::parse(tls.body).contains("clientCert")) << tls.body;
}

}  // namespace
}  // namespace coordcmd
