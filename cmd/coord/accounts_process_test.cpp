// The real coord executable and its accounts: who may make the console
// owner's account, and how many wrong passwords an address or an account
// may try.
#include <memory>
#include <string>

#include "cmd/coord/process_test.h"
#include "internal/base/context.h"
#include "internal/crypto/password.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace coordcmd {
namespace {

using namespace process;

constexpr std::string_view kFormHeader = "Content-Type: application/x-www-form-urlencoded\r\n";

// A console sign-in: the answer, and its session and CSRF cookies as one
// Cookie header line plus the X-CSRF-Token line for writes.
struct ConsoleSession {
  HTTPAnswer answer;
  std::string headers;
};
ConsoleSession consoleSignIn(const std::string& addr, const std::string& email, const std::string& password) {
  ConsoleSession s;
  s.answer = request(addr, "POST", "/ui/login", "email=" + email + "&password=" + password, std::string(kFormHeader));
  std::string cookies, csrf;
  for (const auto& v : s.answer.Values("Set-Cookie")) {
    std::string pair = v.substr(0, v.find(';'));
    if (pair.rfind("velta_csrf=", 0) == 0) csrf = pair.substr(11);
    cookies += (cookies.empty() ? "" : "; ") + pair;
  }
  s.headers = "Cookie: " + cookies + "\r\nX-CSRF-Token: " + csrf + "\r\n";
  return s;
}

class AccountsProcess : public ServerProcess {
 protected:
  // A primary with the console in plain text and owner@example.com as the
  // admin e-mail, over t.db as it stands.
  std::unique_ptr<Coord> start(Ports& p) {
    auto args = flags(p, "primary.txt");
    args.insert(args.end(), {"--webui-plain", "--admin-email", "owner@example.com"});
    auto c = std::make_unique<Coord>(args, env(p, path("t.db")), path("coord.err"));
    EXPECT_TRUE(c->WaitFor("coord v3.17.0 listening on " + p.plain)) << c->Stderr();
    return c;
  }
  // start over a fresh database whose first sign-up is the owner's, with
  // kOwnerPassword.
  std::unique_ptr<Coord> startWithOwner(Ports& p) {
    EXPECT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
    auto c = start(p);
    EXPECT_EQ(request(p.plain, "POST", "/v1/auth/register",
                      R"({"email":"owner@example.com","password":")" + std::string(kOwnerPassword) + R"("})")
                  .status,
              201);
    return c;
  }
  static constexpr std::string_view kOwnerPassword = "correct-horse-battery";
};

// On a fresh database the first sign-up is the configured owner's: a
// stranger who signs up first is refused instead of taking the only
// sign-up and leaving the console without its owner.
TEST_F(AccountsProcess, FirstSignUpIsTheOwners) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  Ports p;
  auto c = start(p);
  auto stranger = request(p.plain, "POST", "/v1/auth/register",
                          R"({"email":"first@example.com","password":"correct-horse-battery"})");
  EXPECT_EQ(stranger.status, 403) << stranger.body;
  EXPECT_EQ(jsonText(stranger.body, "code"), "registration_closed");
  EXPECT_EQ(jsonText(stranger.body, "message"), "the first account must use the configured admin email");
  auto owner = request(p.plain, "POST", "/v1/auth/register",
                       R"({"email":"Owner@Example.com","password":"correct-horse-battery"})");
  EXPECT_EQ(owner.status, 201) << owner.body;
  // Sign-up is closed from then on.
  auto later = request(p.plain, "POST", "/v1/auth/register",
                       R"({"email":"first@example.com","password":"correct-horse-battery"})");
  EXPECT_EQ(later.status, 403) << later.body;
  EXPECT_EQ(jsonText(later.body, "message"), "public registration is closed");
}

// While no account holds the admin e-mail, an account manager cannot make
// it from the users card (and then sign in as the console owner with the
// password it chose).
TEST_F(AccountsProcess, AccountManagerCannotMakeTheOwnersAccount) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  const std::string password = "correct-horse-battery";
  {
    auto st = store::Open(path("t.db"), false);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    auto hash = crypto::HashPassword(password);
    ASSERT_TRUE(hash.has_value());
    auto id = (*st)->CreateAccount(base::Context::Background(), "manager@example.com", *hash, false);
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    ASSERT_TRUE((*st)->GrantCapability(base::Context::Background(), *id, "account.manage@global").has_value());
    ASSERT_TRUE((*st)->Close().has_value());
  }
  Ports p;
  auto c = start(p);
  auto manager = consoleSignIn(p.plain, "manager%40example.com", password);
  ASSERT_EQ(manager.answer.status, 302) << manager.answer.head << manager.answer.body;
  auto made = request(p.plain, "POST", "/ui/users", "email=owner%40example.com&password=" + password + "&role=member",
                      manager.headers + std::string(kFormHeader));
  EXPECT_EQ(made.status, 403) << made.body;
  EXPECT_EQ(made.body, "不能创建 owner 账号:该邮箱只能由 owner 本人注册\n");
  auto owner = consoleSignIn(p.plain, "owner%40example.com", password);
  EXPECT_EQ(owner.answer.status, 401) << owner.answer.head;
}

// Wrong passwords are limited per account and address over every path
// that checks one: five wrong current passwords on the account page, and
// the next check there and the agent API's login for the same account from
// the same address answer 429, the right password included.
TEST_F(AccountsProcess, WrongPasswordsAreLimitedOverEveryPath) {
  Ports p;
  auto c = startWithOwner(p);
  const std::string password(kOwnerPassword);
  auto owner = consoleSignIn(p.plain, "owner%40example.com", password);
  ASSERT_EQ(owner.answer.status, 302) << owner.answer.head << owner.answer.body;
  auto change = [&](const std::string& current) {
    return request(p.plain, "POST", "/ui/account/password",
                   "current=" + current + "&new=another-password-1&confirm=another-password-1",
                   owner.headers + std::string(kFormHeader));
  };
  for (int i = 0; i < 5; ++i) {
    auto wrong = change("guess-" + std::to_string(i));
    EXPECT_EQ(wrong.status, 400) << i;
    EXPECT_NE(wrong.body.find("当前密码不正确"), std::string::npos) << i;
  }
  auto limited = change(password);
  EXPECT_EQ(limited.status, 429) << limited.body;
  EXPECT_NE(limited.body.find("尝试过于频繁,请稍后再试"), std::string::npos);
  auto login = request(p.plain, "POST", "/v1/auth/login",
                       R"({"email":"owner@example.com","password":")" + password + R"("})");
  EXPECT_EQ(login.status, 429) << login.body;
  EXPECT_EQ(jsonText(login.body, "code"), "rate_limited");
}

// Only wrong passwords are limited, and a stranger's keep out the
// stranger: six sign-ins and six re-authentications with the right password
// from one address within a minute all pass (everyone behind one NAT), and
// after five wrong passwords for the owner's account from another address
// that address is refused with the limit's text while the owner still
// signs in, on the console and at the agent API.
TEST_F(AccountsProcess, RightPasswordsAndAStrangersGuessesDoNotKeepTheOwnerOut) {
  Ports p;
  auto c = startWithOwner(p);
  const std::string password(kOwnerPassword);
  ConsoleSession owner;
  for (int i = 0; i < 6; ++i) {
    owner = consoleSignIn(p.plain, "owner%40example.com", password);
    EXPECT_EQ(owner.answer.status, 302) << i << owner.answer.body;
  }
  for (int i = 0; i < 6; ++i) {
    auto again = request(p.plain, "POST", "/ui/reauth", "password=" + password, owner.headers + std::string(kFormHeader));
    EXPECT_EQ(again.status, 204) << i << again.body;
  }
  const std::string stranger = std::string(kFormHeader) + "X-Forwarded-For: 203.0.113.66\r\n";
  for (int i = 0; i < 5; ++i) {
    auto guess = request(p.plain, "POST", "/ui/login", "email=owner%40example.com&password=guess-" + std::to_string(i),
                         stranger);
    EXPECT_EQ(guess.status, 401) << i;
  }
  auto limited = request(p.plain, "POST", "/ui/login", "email=owner%40example.com&password=" + password, stranger);
  EXPECT_EQ(limited.status, 429) << limited.body;
  EXPECT_NE(limited.body.find("尝试过于频繁,请稍后再试"), std::string::npos);
  EXPECT_EQ(consoleSignIn(p.plain, "owner%40example.com", password).answer.status, 302);
  auto login = request(p.plain, "POST", "/v1/auth/login",
                       R"({"email":"owner@example.com","password":")" + password + R"("})");
  EXPECT_EQ(login.status, 200) << login.body;
}

}  // namespace
}  // namespace coordcmd
