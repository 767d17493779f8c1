// The console over a seeded store for route-level tests: accounts acct_a
// (a@example.com) and acct_b (b@example.com) from the device fixture and
// the owner (owner@example.test, acct_owner), one token issuer, the
// console server with its route table, and signed-in requests with their
// session's CSRF token.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "internal/coordsvc/core/webreader.h"
#include "internal/store/devices_testutil.h"
#include "internal/token/issuer.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/console_session.h"
#include "internal/webui/frame/testutil_test.h"

namespace webui::testing {

class ConsoleFixture : public store::testing::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    store::testing::Script(*s_,
                           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                           "('acct_owner', 'owner@example.test', 'x', '2026-01-01T00:00:00Z')");
    // Each reading of the issuer's clock is a second later.
    issuer_ = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, std::chrono::hours(24),
                                                  [tick = std::make_shared<int>(0)] {
                                                    return base::Time::Now().Add(std::chrono::seconds(++*tick));
                                                  });
  }
  // The console of the deps' defaults: this store and issuer, the owner's
  // e-mail, a writable box.
  Deps consoleDeps() {
    return Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(s_), .Tokens = issuer_,
                .AdminEmail = "owner@example.test", .Writable = true};
  }
  void start(Deps d) {
    srv_ = newConsoleServer(std::move(d));
    routes_ = srv_->routes();
  }
  void grant(const std::string& account, std::initializer_list<const char*> caps) {
    for (const char* c : caps) ASSERT_TRUE(s_->GrantCapability(ctx_, account, c)) << c;
  }
  // A console session of the account at its current session generation
  // (0 for an account that does not exist).
  std::string token(const std::string& account) {
    auto generation = s_->GetSessionGeneration(ctx_, account);
    return issueConsoleSession(*issuer_, account, generation ? *generation : 0)->Token;
  }
  // A signed-in same-origin request's headers with the session's CSRF
  // token.
  HeaderList session(const std::string& tok) const {
    return {{"Cookie", "velta_session=" + tok + "; velta_csrf=" + csrfTokenOf(tok)},
            {"X-CSRF-Token", csrfTokenOf(tok)},
            {"Sec-Fetch-Site", "same-origin"},
            {"Content-Type", "application/x-www-form-urlencoded"}};
  }
  Answer call(const std::string& account, std::string method, std::string path, std::string body = {},
              HeaderList extra = {}) {
    HeaderList h = session(token(account));
    h.insert(h.end(), extra.begin(), extra.end());
    return serve(routes_, std::move(method), std::move(path), h, std::move(body));
  }
  // As call, from a loopback peer with X-Forwarded-For naming src.
  Answer callFrom(const std::string& src, const std::string& account, std::string method, std::string path,
                  std::string body = {}, HeaderList extra = {}) {
    extra.emplace_back("X-Forwarded-For", src);
    HeaderList h = session(token(account));
    h.insert(h.end(), extra.begin(), extra.end());
    return serveFrom(routes_, "127.0.0.1:40000", std::move(method), std::move(path), h, std::move(body));
  }

  std::shared_ptr<token::Issuer> issuer_;
  std::shared_ptr<server> srv_;
  httpd::Handler routes_;
};

}  // namespace webui::testing
