#include <gtest/gtest.h>

#include "internal/coordapi/agentapi_fixture_test.h"
#include "internal/crypto/password.h"
#include "internal/crypto/sha256.h"

namespace coordapi {
namespace {

using namespace std::chrono_literals;

class AuthHandlers : public testing::AgentAPI {
 protected:
  void emptyDatabase() {
    for (const char* d : {"a1", "a2", "a3", "b1"}) ASSERT_TRUE(st_->DeleteDevice(ctx_, d, "test").has_value());
    for (const auto& a : {acctA_, acctB_, acctEmpty_}) ASSERT_TRUE(st_->DeleteAccount(ctx_, a).has_value());
    ASSERT_EQ(*st_->CountAccounts(ctx_), 0);
  }
  void setOpen(const std::optional<std::string>& v) {
    if (v) {
      ASSERT_TRUE(st_->SetSetting(ctx_, "open_registration", *v, base::Time::Now()).has_value());
    } else {
      ASSERT_TRUE(st_->DeleteSetting(ctx_, "open_registration").has_value());
    }
  }
  static std::string creds(const std::string& email, const std::string& password) {
    return nlohmann::json({{"email", email}, {"password", password}}).dump();
  }
};

// bcrypt runs only for the cases that reach the hash (four of them).
TEST_F(AuthHandlers, SignUp) {
  emptyDatabase();
  srv_->AdminEmail = "Owner@Example.com";
  struct Case {
    std::string name;
    std::optional<std::string> open;
    std::string body;
    int status;
    std::string code;
    std::string msg;
  };
  for (const auto& c : std::vector<Case>{
           {"a fresh database takes the first account, the admin e-mail too", std::nullopt,
            creds(" owner@example.com ", "twelve-bytes"), 201, "", ""},
           {"then registration is closed", std::nullopt, creds("b@example.com", "twelve-bytes"), 403,
            "registration_closed", "public registration is closed"},
           {"\"yes\" is no boolean", "yes", creds("b@example.com", "twelve-bytes"), 403, "registration_closed",
            "public registration is closed"},
           {"open: a new e-mail", "True", creds("b@example.com", "twelve-bytes"), 201, "", ""},
           {"open: the admin e-mail cannot be claimed", "true", creds("OWNER@example.com ", "twelve-bytes"), 403,
            "registration_closed", "public registration is closed"},
           {"open: taken in another case", "1", creds(" B@Example.COM", "twelve-bytes"), 409, "email_taken",
            "an account with this email already exists"},
           {"open: blank e-mail", "t", creds("   ", "twelve-bytes"), 400, "invalid_email", "email is required"},
           {"open: 11 bytes", "t", creds("c@example.com", "eleven-byte"), 400, "password_too_short",
            "password must be at least 12 characters"},
           {"open: over 72 bytes", "t", creds("c@example.com", std::string(73, 'p')), 500, "internal", "hash failed"},
           {"open: not JSON", "t", "{", 400, "bad_json", "invalid JSON body"},
       }) {
    SCOPED_TRACE(c.name);
    setOpen(c.open);
    auto r = ask("POST", "/v1/auth/register", "", c.body);
    if (!c.code.empty()) {
      expectRefusal(r, c.status, c.code, c.msg);
      continue;
    }
    ASSERT_EQ(r.status, c.status) << r.body;
    auto j = json(r);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_TRUE(j["accountId"].get<std::string>().starts_with("acct_"));
    auto claims = tokens_->VerifyWithSrc(j["token"].get<std::string>());
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(claims->AccountID, j["accountId"]);
    EXPECT_EQ(claims->Src, "login");
    EXPECT_FALSE(j.contains("refreshToken"));
    EXPECT_FALSE(j.contains("mustChangePassword"));
    EXPECT_EQ(j["refreshExpiresAt"], "0001-01-01T00:00:00Z");
    auto acct = st_->GetAccountByID(ctx_, j["accountId"].get<std::string>());
    ASSERT_TRUE(acct.has_value());
    EXPECT_FALSE((*acct)->MustChangePassword);
    EXPECT_EQ(*st_->GetAccountRole(ctx_, (*acct)->ID), "member");
    EXPECT_TRUE(st_->ListCapabilities(ctx_, (*acct)->ID)->empty());
  }
  EXPECT_EQ(*st_->CountAccounts(ctx_), 2);
}

TEST_F(AuthHandlers, Login) {
  srv_->RefreshTokenTTL = 720h;
  auto hash = crypto::HashPassword("alice-password");
  ASSERT_TRUE(hash.has_value());
  ASSERT_TRUE(st_->UpdateAccountPassword(ctx_, acctA_, *hash).has_value());
  ASSERT_TRUE(st_->SetMustChangePassword(ctx_, acctA_, true).has_value());
  ASSERT_TRUE(st_->RevokeDevice(ctx_, "a2", "").has_value());
  const std::string badCreds = R"({"code":"bad_credentials","message":"invalid email or password"})"
                               "\n";
  struct Case {
    std::string name;
    std::string email, password, device;
    int status;
    std::string code, msg;
  };
  for (const auto& c : std::vector<Case>{
           {"unknown e-mail", "nobody-here@example.com", "alice-password", "", 401, "bad_credentials",
            "invalid email or password"},
           {"wrong password", "alice@example.com", "not-her-password", "", 401, "bad_credentials",
            "invalid email or password"},
           {"another account's device", " ALICE@example.com", "alice-password", "b1", 401, "device_account_mismatch",
            "device does not belong to this account"},
           {"a revoked device", "alice@example.com", "alice-password", "a2", 401, "device_revoked",
            "device has been kicked by an admin"},
           {"the own device gets a refresh token", "alice@example.com", "alice-password", "a1", 200, "", ""},
       }) {
    SCOPED_TRACE(c.name);
    const std::string hdr = c.device.empty() ? "" : "X-Device-Id: " + c.device + "\r\n";
    auto r = ask("POST", "/v1/auth/login", hdr, creds(c.email, c.password));
    if (!c.code.empty()) {
      expectRefusal(r, c.status, c.code, c.msg);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json(r);
    EXPECT_EQ(j["accountId"], acctA_);
    EXPECT_EQ(j["mustChangePassword"], true);
    const std::string rt = j["refreshToken"].get<std::string>();
    EXPECT_EQ(rt.size(), 43u);
    auto row = st_->GetRefreshTokenByHash(ctx_, crypto::SHA256Hex(rt));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->DeviceID, "a1");
    EXPECT_EQ(row->AccountID, acctA_);
    auto exp = base::Time::ParseRFC3339(j["refreshExpiresAt"].get<std::string>());
    ASSERT_TRUE(exp.has_value());
    EXPECT_GT(exp->Sub(base::Time::Now()), 719h);
  }
}

TEST_F(AuthHandlers, ChangePassword) {
  auto hash = crypto::HashPassword("alice-password");
  ASSERT_TRUE(hash.has_value());
  ASSERT_TRUE(st_->UpdateAccountPassword(ctx_, acctA_, *hash).has_value());
  ASSERT_TRUE(st_->SetMustChangePassword(ctx_, acctA_, true).has_value());
  auto body = [](const std::string& cur, const std::string& next) {
    return nlohmann::json({{"currentPassword", cur}, {"newPassword", next}}).dump();
  };
  struct Case {
    std::string name;
    std::string headers, body;
    int status;
    std::string code, msg;
  };
  for (const auto& c : std::vector<Case>{
           {"no token", "", body("alice-password", "brand-new-password"), 401, "", ""},
           {"wrong current password", bearer(acctA_), body("guess-password", "brand-new-password"), 401,
            "invalid_current_password", "current password is incorrect"},
           {"short new password", bearer(acctA_), body("alice-password", "short"), 400, "password_too_short",
            "new password must be at least 12 characters"},
           {"not JSON", bearer(acctA_), "nope", 400, "bad_json", "invalid JSON body"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = ask("POST", "/v1/auth/change-password", c.headers, c.body);
    if (c.code.empty()) {
      EXPECT_EQ(r.status, c.status) << r.body;
    } else {
      expectRefusal(r, c.status, c.code, c.msg);
    }
  }
  EXPECT_EQ((*st_->GetAccountByID(ctx_, acctA_))->PasswordHash, *hash);  // unchanged so far

  auto r = ask("POST", "/v1/auth/change-password", bearer(acctA_), body("alice-password", "brand-new-password"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  auto acct = st_->GetAccountByID(ctx_, acctA_);
  EXPECT_TRUE(crypto::VerifyPassword((*acct)->PasswordHash, "brand-new-password"));
  EXPECT_FALSE((*acct)->MustChangePassword);
}

}  // namespace
}  // namespace coordapi
