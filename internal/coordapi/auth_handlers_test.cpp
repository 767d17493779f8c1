#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "internal/coordapi/admin_listener.h"
#include "internal/coordapi/agentapi_fixture_test.h"
#include "internal/crypto/attempts.h"
#include "internal/crypto/password.h"
#include "internal/crypto/passwordpool.h"
#include "internal/crypto/sha256.h"

namespace coordapi {
namespace {

using namespace std::chrono_literals;
using httpd::testing::Client;
using httpd::testing::WireResponse;

// A password pool for the server whose one thread is held until release
// (or the end of the scope).
class heldPool {
 public:
  heldPool(Server& srv, crypto::PasswordPool::Options o) : srv_(srv), before_(srv.Passwords) {
    srv_.Passwords = std::make_shared<crypto::PasswordPool>(o);
    EXPECT_TRUE(srv_.Passwords->Post([this, held = held_] {
      started_.count_down();
      held.wait();
    }));
    started_.wait();
  }
  ~heldPool() {
    release();
    srv_.Passwords = before_;
  }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  Server& srv_;
  std::shared_ptr<crypto::PasswordPool> before_;
  std::latch started_{1};
  std::promise<void> release_;
  std::shared_future<void> held_ = release_.get_future().share();
  bool released_ = false;
};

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
  std::string rowsOf(const std::string& table) { return scalar("SELECT CAST(COUNT(*) AS TEXT) FROM " + table); }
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
           {"a fresh database keeps its first account for the admin e-mail", std::nullopt,
            creds("b@example.com", "twelve-bytes"), 403, "registration_closed",
            "the first account must use the configured admin email"},
           {"open sign-up too", "true", creds("b@example.com", "twelve-bytes"), 403, "registration_closed",
            "the first account must use the configured admin email"},
           {"the admin e-mail takes the first account", std::nullopt, creds(" owner@example.com ", "twelve-bytes"),
            201, "", ""},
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
    // The admin e-mail's account is the owner from the start, as the
    // start-up repair would make it.
    const bool admin = (*acct)->Email == "owner@example.com";
    EXPECT_EQ(*st_->GetAccountRole(ctx_, (*acct)->ID), admin ? "owner" : "member");
    auto reach = ReachableVIPsForAccount(ctx_, *st_, (*acct)->ID, "", "");
    ASSERT_TRUE(reach.has_value());
    EXPECT_EQ(reach->Owner, admin);
    EXPECT_TRUE(st_->ListCapabilities(ctx_, (*acct)->ID)->empty());
  }
  EXPECT_EQ(*st_->CountAccounts(ctx_), 2);
}

// Concurrent first sign-ups on an empty database while sign-up is closed:
// the test for "no account yet" and the insert are one step.
TEST_F(AuthHandlers, FirstSignUpsRaceToOneAccount) {
  emptyDatabase();
  setOpen(std::nullopt);
  constexpr int kRacers = 8;
  std::vector<Client> clients(kRacers);
  for (int i = 0; i < kRacers; ++i) {
    ASSERT_TRUE(clients[i].Connect(plain_->Addr()));
    ASSERT_TRUE(clients[i].Send(
        request("POST", "/v1/auth/register", "", creds("racer" + std::to_string(i) + "@example.com", "twelve-bytes"))));
  }
  int created = 0;
  for (auto& c : clients) {
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    if (r->status == 201) {
      ++created;
    } else {
      expectRefusal(*r, 403, "registration_closed", "public registration is closed");
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(*st_->CountAccounts(ctx_), 1);
}

// Every bcrypt step of the account and auth-key routes goes through the
// password pool; a full pool answers 503 at once, and parked password
// work holds no request worker.
TEST_F(AuthHandlers, PasswordWorkWaitsOnItsOwnPool) {
  auto hash = crypto::HashPassword("alice-password");
  ASSERT_TRUE(hash.has_value());
  ASSERT_TRUE(st_->UpdateAccountPassword(ctx_, acctA_, *hash).has_value());
  setOpen("true");
  protocol::AuthKey k;
  k.KeyID = "KEYKEYKEY123";
  k.AccountID = acctA_;
  k.CreatedAt = base::Time::Now();
  k.ExpiresAt = base::Time::Now().Add(24h);
  ASSERT_TRUE(st_->CreateAuthKey(ctx_, k, "not-checked-here").has_value());

  struct Case {
    std::string name, path, headers, body;
  };
  const std::vector<Case> cases = {
      {"login, known e-mail", "/v1/auth/login", "", creds("alice@example.com", "not-her-password")},
      {"login, unknown e-mail: also one bcrypt", "/v1/auth/login", "", creds("nobody-here@example.com", "whatever-pw")},
      {"sign-up", "/v1/auth/register", "", creds("new@example.com", "twelve-bytes")},
      {"password change", "/v1/auth/change-password", bearer(acctA_),
       nlohmann::json({{"currentPassword", "alice-password"}, {"newPassword", "brand-new-password"}}).dump()},
      {"auth-key enrolment", "/v1/auth/register-device-with-key", "",
       nlohmann::json({{"authKey", "vpnkey-KEYKEYKEY123-" + std::string(43, 'k')},
                       {"publicKey", testing::wgKey("pk-new")},
                       {"hostname", "h-new"},
                       {"os", "linux"}})
           .dump()},
  };

  {  // No room at all: every case is refused without touching the store.
    heldPool pool(*srv_, {.Threads = 1, .Queue = 0, .Blocking = 0});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = ask("POST", c.path, c.headers, c.body);
      expectRefusal(r, 503, "server_busy", "server busy, retry later");
      EXPECT_EQ(r.header("retry-after"), "1");
    }
    EXPECT_EQ(*st_->CountAccounts(ctx_), 3);
    EXPECT_EQ(rowsOf("devices"), "4");
  }

  // More parked logins than the server has request workers (16): a route
  // that needs no password is still answered while they wait. (Bob's
  // stored hash is no bcrypt hash, so each check is quick once released.)
  constexpr int kParked = 24;
  // Room for them all in the limit of wrong passwords, which counts checks
  // in flight.
  srv_->Attempts = std::make_shared<crypto::AttemptLimiter>([] { return std::chrono::steady_clock::now(); }, kParked,
                                                            60s);
  heldPool pool(*srv_, {.Threads = 1, .Queue = kParked, .Blocking = 0});
  std::vector<Client> logins(kParked);
  for (auto& c : logins) {
    ASSERT_TRUE(c.Connect(plain_->Addr()));
    ASSERT_TRUE(c.Send(request("POST", "/v1/auth/login", "", creds("bob@example.com", "not-his-password"))));
  }
  auto free = ask("GET", "/v1/devices", bearer(acctA_));
  EXPECT_EQ(free.status, 200) << free.body;
  pool.release();
  for (auto& c : logins) {
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    expectRefusal(*r, 401, "bad_credentials", "invalid email or password");
  }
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

  const std::string caller = bearer(acctA_);
  auto r = ask("POST", "/v1/auth/change-password", caller, body("alice-password", "brand-new-password"));
  EXPECT_EQ(r.status, 200);
  // The change ends the caller's token with the account's others; the
  // answer carries its successor.
  EXPECT_EQ(json(r).value("accountId", ""), acctA_);
  const std::string fresh = json(r).value("token", "");
  EXPECT_EQ(ask("GET", "/v1/devices", caller).status, 401);
  EXPECT_EQ(ask("GET", "/v1/devices", "Authorization: Bearer " + fresh + "\r\n").status, 200);
  auto acct = st_->GetAccountByID(ctx_, acctA_);
  EXPECT_TRUE(crypto::VerifyPassword((*acct)->PasswordHash, "brand-new-password"));
  EXPECT_FALSE((*acct)->MustChangePassword);
}

// An owner's reset that lands after the current password was read and
// before the new one is written stands: the change answers as a wrong
// current password and writes nothing.
TEST_F(AuthHandlers, ChangePasswordLosesToAResetMadeWhileItRan) {
  const std::string reset = crypto::HashPassword("reset-by-owner").value();
  ASSERT_TRUE(st_->UpdateAccountPassword(ctx_, acctA_, crypto::HashPassword("alice-password").value()));
  // The limit of wrong passwords is taken after the account is read and
  // before its password is checked: the reset lands there.
  std::atomic<bool> resetPending = true;
  srv_->Attempts = std::make_shared<crypto::AttemptLimiter>([&] {
    if (resetPending.exchange(false)) {
      EXPECT_TRUE(st_->UpdateAccountPassword(ctx_, acctA_, reset));
    }
    return std::chrono::steady_clock::now();
  });
  auto r = ask("POST", "/v1/auth/change-password", bearer(acctA_),
               nlohmann::json({{"currentPassword", "alice-password"}, {"newPassword", "chosen-by-alice"}}).dump());
  EXPECT_FALSE(resetPending);
  expectRefusal(r, 401, "invalid_current_password", "current password is incorrect");
  EXPECT_EQ((*st_->GetAccountByID(ctx_, acctA_))->PasswordHash, reset);
}

// A password change, or any other password write (an owner's reset), ends
// every token a sign-in of the account was given before it: its access
// tokens, its refresh token and what that refresh token minted. A device's
// own tokens are not sign-ins and go on.
TEST_F(AuthHandlers, PasswordWritesEndTheSignInsTokens) {
  auto hash = crypto::HashPassword("alice-password");
  ASSERT_TRUE(hash.has_value());
  ASSERT_TRUE(st_->UpdateAccountPassword(ctx_, acctA_, *hash).has_value());
  auto login = ask("POST", "/v1/auth/login", "X-Device-Id: a1\r\n", creds("alice@example.com", "alice-password"));
  ASSERT_EQ(login.status, 200) << login.body;
  auto refresh = [&](const std::string& t) {
    return ask("POST", "/v1/auth/refresh", "", nlohmann::json({{"refresh_token", t}}).dump());
  };
  auto rotated = refresh(json(login).value("refreshToken", ""));
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  auto own = srv_->issueDeviceRefresh(ctx_, *st_->GetDevice(ctx_, "a2"));
  ASSERT_TRUE(own.has_value());
  const std::string deviceToken = tokens_->IssueWithSrc(acctA_, "", {.DeviceID = "a3"})->Token;
  auto authz = [](const std::string& t) { return "Authorization: Bearer " + t + "\r\n"; };

  struct Held {
    std::string name, access, refresh;
  };
  const std::vector<Held> signIn{{"sign-in", json(login).value("token", ""), ""},
                                 {"its refreshed pair", json(rotated).value("token", ""),
                                  json(rotated).value("refreshToken", "")}};
  for (const auto& h : signIn) EXPECT_EQ(ask("GET", "/v1/devices", authz(h.access)).status, 200) << h.name;

  // The owner's reset writes the password as any change does.
  auto reset = crypto::HashPassword("alice-password-2");
  ASSERT_TRUE(reset.has_value());
  ASSERT_TRUE(st_->UpdateAccountPassword(ctx_, acctA_, *reset).has_value());
  for (const auto& h : signIn) {
    SCOPED_TRACE(h.name);
    expectRefusal(ask("GET", "/v1/devices", authz(h.access)), 401, "unauthorized", "token invalid or expired");
    if (!h.refresh.empty()) expectRefusal(refresh(h.refresh), 401, "refresh_revoked", "refresh token revoked");
  }
  // The first refresh token within its replay window: refused all the same.
  expectRefusal(refresh(json(login).value("refreshToken", "")), 401, "refresh_revoked", "refresh token revoked");
  EXPECT_EQ(ask("GET", "/v1/devices", authz(deviceToken)).status, 200);
  auto deviceRefresh = refresh(own->Token);
  ASSERT_EQ(deviceRefresh.status, 200) << deviceRefresh.body;
  EXPECT_EQ(ask("GET", "/v1/devices", authz(json(deviceRefresh).value("token", ""))).status, 200);

  // A sign-in after the write works; a device's token is no sign-in and
  // changes no password, so the sign-in's token stays good.
  auto again = ask("POST", "/v1/auth/login", "", creds("alice@example.com", "alice-password-2"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(ask("GET", "/v1/devices", authz(json(again).value("token", ""))).status, 200);
  auto byDevice = ask("POST", "/v1/auth/change-password", authz(deviceToken),
                      nlohmann::json({{"currentPassword", "alice-password-2"}, {"newPassword", "alice-password-3"}}).dump());
  expectRefusal(byDevice, 403, "forbidden", "a device token cannot change the account's password");
  EXPECT_EQ(ask("GET", "/v1/devices", authz(json(again).value("token", ""))).status, 200);
  EXPECT_EQ(ask("GET", "/v1/devices", authz(deviceToken)).status, 200);
}

// Wrong passwords are limited per account and client address, and per
// client address, over both password checks (login and password change),
// counting failures only: logins that succeed, as a fleet's behind one address do, are not
// slowed. The limit here is one a minute so that each case costs one
// bcrypt; the clock moves on a minute between cases.
TEST_F(AuthHandlers, WrongPasswordsAreLimitedPerAccountAndAddress) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  srv_->Attempts = std::make_shared<crypto::AttemptLimiter>([&] { return t; }, 1, 60s);
  auto hash = crypto::HashPassword("alice-password");
  ASSERT_TRUE(hash.has_value());
  ASSERT_TRUE(st_->UpdateAccountPassword(ctx_, acctA_, *hash).has_value());
  auto from = [](const std::string& addr) { return "X-Forwarded-For: " + addr + "\r\n"; };
  auto login = [&](const std::string& addr, const std::string& email, const std::string& password) {
    return ask("POST", "/v1/auth/login", from(addr), creds(email, password));
  };
  auto change = [&](const std::string& addr, const std::string& current) {
    return ask("POST", "/v1/auth/change-password", bearer(acctA_) + from(addr),
               nlohmann::json({{"currentPassword", current}, {"newPassword", "alice-password"}}).dump());
  };
  struct Case {
    std::string name;
    std::function<WireResponse()> wrong, right;
    int wrongStatus;
  };
  for (const auto& c : std::vector<Case>{
           {"the account, from the address", [&] { return login("192.0.2.1", "alice@example.com", "guess-1"); },
            [&] { return login("192.0.2.1", "alice@example.com", "alice-password"); }, 401},
           {"the address, for another account", [&] { return login("192.0.2.3", "nobody@example.com", "guess-2"); },
            [&] { return change("192.0.2.3", "alice-password"); }, 401},
           {"a wrong current password limits the login", [&] { return change("192.0.2.4", "guess-3"); },
            [&] { return login("192.0.2.4", "alice@example.com", "alice-password"); }, 401},
       }) {
    SCOPED_TRACE(c.name);
    t += 61s;
    EXPECT_EQ(c.wrong().status, c.wrongStatus);
    auto r = c.right();
    expectRefusal(r, 429, "rate_limited", "too many failed password attempts; retry later");
  }
  t += 61s;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(login("192.0.2.6", "alice@example.com", "alice-password").status, 200) << i;
  // A stranger's wrong password from another address limits that address,
  // not the account.
  EXPECT_EQ(login("203.0.113.66", "alice@example.com", "guess-6").status, 401);
  EXPECT_EQ(login("203.0.113.66", "alice@example.com", "alice-password").status, 429);
  EXPECT_EQ(login("192.0.2.6", "alice@example.com", "alice-password").status, 200);
  // A password that is not checked (the pool is full) does not count.
  {
    heldPool held(*srv_, {.Threads = 1, .Queue = 0, .Blocking = 0});
    EXPECT_EQ(login("192.0.2.7", "alice@example.com", "guess-4").status, 503);
  }
  EXPECT_EQ(login("192.0.2.7", "alice@example.com", "guess-5").status, 401);
}

}  // namespace
}  // namespace coordapi
