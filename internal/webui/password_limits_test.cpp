// The one limit of wrong passwords over the console's three password
// checks (sign-in, re-authentication, own password change): per account
// and address, and per address for any account; right passwords and
// other addresses' failures never count against a sign-in.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/crypto/attempts.h"
#include "internal/crypto/password.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/frame/page_testutil_test.h"

namespace webui {
namespace {

using namespace std::chrono_literals;
using html::testing::Tokenize;
using testing::Answer;
using testing::form;
using testing::textWhere;

constexpr std::string_view kLimited = "尝试过于频繁,请稍后再试";

// One wrong password a minute, so that each case costs one bcrypt; the
// clock moves on a minute between cases.
class PasswordLimits : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    auto hash = crypto::HashPassword("right-password");
    ASSERT_TRUE(hash.has_value());
    store::testing::Script(*s_, "UPDATE accounts SET password_hash = '" + *hash + "' WHERE id = 'acct_a'");
    Deps d = consoleDeps();
    d.Attempts = std::make_shared<crypto::AttemptLimiter>([this] { return t_; }, 1, 60s);
    start(std::move(d));
  }
  Answer signIn(const std::string& from, const std::string& email, const std::string& password) {
    return testing::serveFrom(routes_, "127.0.0.1:40000", "POST", "/ui/login",
                              {{"X-Forwarded-For", from}, {"Content-Type", "application/x-www-form-urlencoded"}},
                              form({{"email", email}, {"password", password}}));
  }
  Answer reauth(const std::string& from, const std::string& password) {
    return callFrom(from, "acct_a", "POST", "/ui/reauth", form({{"password", password}}));
  }
  Answer ownPassword(const std::string& from, const std::string& current) {
    return callFrom(from, "acct_a", "POST", "/ui/account/password",
                    form({{"current", current}, {"new", "right-password"}, {"confirm", "right-password"}}));
  }
  // The refusal text of each answer: the login page's alert, the account
  // page's error line, or the plain text.
  static std::string limitedText(const Answer& a) {
    auto toks = Tokenize(a.body);
    if (auto t = textWhere(toks, "id", "account-err"); !t.empty()) return t;
    if (a.body.find(kLimited) != std::string::npos) return std::string(kLimited);
    return a.body;
  }

  std::chrono::steady_clock::time_point t_ = std::chrono::steady_clock::time_point{} + 1h;
};

TEST_F(PasswordLimits, OneLimitOverEveryConsolePath) {
  struct Case {
    std::string name;
    std::function<Answer()> wrong, right;
    int wrongStatus;
  };
  for (const auto& c : std::vector<Case>{
           {"a wrong current password limits the re-authentication", [&] { return ownPassword("192.0.2.1", "guess"); },
            [&] { return reauth("192.0.2.1", "right-password"); }, 400},
           {"a wrong re-authentication limits the password change", [&] { return reauth("192.0.2.3", "guess"); },
            [&] { return ownPassword("192.0.2.3", "right-password"); }, 403},
           {"the account, signing in again from the address",
            [&] { return signIn("192.0.2.5", "a@example.com", "guess"); },
            [&] { return signIn("192.0.2.5", "A@example.com", "right-password"); }, 401},
           {"the address, for another account", [&] { return signIn("192.0.2.7", "nobody@example.com", "guess"); },
            [&] { return ownPassword("192.0.2.7", "right-password"); }, 401},
       }) {
    SCOPED_TRACE(c.name);
    t_ += 61s;
    EXPECT_EQ(c.wrong().status, c.wrongStatus);
    auto r = c.right();
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(limitedText(r), kLimited);
  }
  // A right password does not count: the same account and address are let
  // through at once.
  t_ += 61s;
  auto in = signIn("192.0.2.8", "a@example.com", "right-password");
  EXPECT_EQ(in.status, 302) << in.body;
  auto next = ownPassword("192.0.2.8", "guess");
  EXPECT_EQ(next.status, 400);
  EXPECT_EQ(textWhere(Tokenize(next.body), "id", "account-err"), "当前密码不正确");
}

// Right passwords are never counted: sign-ins and re-authentications from
// one address (everyone behind one NAT) pass however many there are. A
// stranger's wrong passwords for the account from another address limit
// that address, never the account's owner.
TEST_F(PasswordLimits, RightPasswordsAndOtherAddressesAreNotLimited) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto in = signIn("192.0.2.10", "a@example.com", "right-password");
    EXPECT_EQ(in.status, 302) << in.body;
    auto again = reauth("192.0.2.10", "right-password");
    EXPECT_EQ(again.status, 204) << again.body;
  }
  EXPECT_EQ(signIn("203.0.113.66", "a@example.com", "guess").status, 401);
  auto stranger = signIn("203.0.113.66", "a@example.com", "right-password");
  EXPECT_EQ(stranger.status, 429);
  EXPECT_EQ(limitedText(stranger), kLimited);
  auto owner = signIn("192.0.2.10", "a@example.com", "right-password");
  EXPECT_EQ(owner.status, 302) << owner.body;
  EXPECT_EQ(reauth("192.0.2.11", "right-password").status, 204);
}

}  // namespace
}  // namespace webui
