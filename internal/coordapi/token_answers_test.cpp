// Answers that carry a token, a key or a private key are never kept by a
// cache on the way; other answers are left to the usual rules. (The relay
// routes' are in termrelay_test.cpp, whose fixture has them.)
#include <gtest/gtest.h>

#include "internal/coordapi/agentapi_fixture_test.h"

namespace coordapi {
namespace {

class TokenAnswers : public testing::AgentAPI {};

TEST_F(TokenAnswers, CarryNoStore) {
  ASSERT_TRUE(st_->SetSetting(ctx_, "open_registration", "true", base::Time::Now()).has_value());
  const std::string creds = nlohmann::json({{"email", "new@example.com"}, {"password", "twelve-bytes"}}).dump();
  const std::string device =
      nlohmann::json({{"publicKey", testing::wgKey("pk-new")}, {"hostname", "h-new"}, {"os", "linux"}}).dump();
  struct Case {
    std::string name, method, path, headers, body;
    int status;  // 0: any
    bool noStore;
  };
  const std::vector<Case> cases = {
      {"sign-up", "POST", "/v1/auth/register", "", creds, 201, true},
      {"login", "POST", "/v1/auth/login", "", creds, 200, true},
      {"refresh", "POST", "/v1/auth/refresh", "", R"({"refreshToken":"nope"})", 0, true},
      {"enrolment, account road", "POST", "/v1/devices", bearer(acctA_), device, 0, true},
      {"enrolment, key road", "POST", "/v1/auth/register-device-with-key", "", device, 0, true},
      {"auth-key creation", "POST", "/v1/auth-keys", bearer(acctA_), R"({"expiresInSeconds":3600})", 0, true},
      {"certificate renewal", "POST", "/v1/devices/me/renew-cert", bearer(acctA_), "{}", 0, true},
      {"rebootstrap", "POST", "/v1/devices/me/rebootstrap", bearer(acctA_), "{}", 0, true},
      {"device list", "GET", "/v1/devices", bearer(acctA_), "", 200, false},
      {"relay regions", "GET", "/v1/derp/regions", "", "", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ask(c.method, c.path, c.headers, c.body);
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status) << r.body;
    }
    EXPECT_EQ(r.header("cache-control"), c.noStore ? "no-store" : "") << r.status << " " << r.body;
  }
}

}  // namespace
}  // namespace coordapi
