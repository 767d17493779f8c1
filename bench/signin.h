// The benchmarks' console sign-in, made with the console's own helpers so
// that its credentials pass every check a browser's do.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/store.h"
#include "internal/token/issuer.h"
#include "internal/webui/frame/console_session.h"
#include "internal/webui/frame/session.h"

namespace bench {

// A console sign-in of the account as the login form starts one: a session
// at the account's session generation now and the CSRF token the console
// derives from it, both in the cookies a browser then sends.
struct SignIn {
  std::string token;    // the session cookie's value
  std::string src;      // its source tag: what a credential made from the session names
  std::string csrf;     // the session's CSRF token
  std::string cookies;  // "velta_session=<token>; velta_csrf=<csrf>"
};
inline SignIn signIn(store::sqliteStore& st, const token::Issuer& issuer, const std::string& account) {
  auto gen = st.GetSessionGeneration(base::Context::Background(), account);
  if (!gen) base::Fatal("bench sign-in: " + gen.error().Text());
  auto tok = webui::issueConsoleSession(issuer, account, *gen);
  if (!tok) base::Fatal("bench sign-in: " + tok.error().Text());
  auto claims = issuer.VerifyWithSrc(tok->Token);
  if (!claims) base::Fatal("bench sign-in: " + claims.error().Text());
  SignIn s{.token = tok->Token, .src = claims->Src, .csrf = webui::csrfTokenOf(tok->Token)};
  s.cookies = std::string(webui::kSessionCookie) + "=" + s.token + "; " + std::string(webui::csrfCookieName(false)) +
              "=" + s.csrf;
  return s;
}

}  // namespace bench
