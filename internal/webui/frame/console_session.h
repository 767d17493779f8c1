// The console's sign-in sessions. A session is an access token of the
// server's token issuer whose source tag is the console's own:
// "console:<generation>:<session id>", the account's session generation at
// sign-in and 32 random hex digits, followed by ":host" for a session
// signed in with secure cookies, which is read only from the
// "__Host-velta_session" cookie. No other token opens the console: an
// agent's sign-in ("login"), refresh ("refresh"), re-bootstrap
// ("rebootstrap") and enrolment (no tag) tokens are refused as an unknown
// session is. A session ends with its token's expiry, with its sign-out, and
// with any password write of its account (the next generation); the last
// two are kept in the database, so they hold across restarts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/accounts.h"
#include "internal/store/accounts.h"
#include "internal/token/issuer.h"

namespace webui {

class server;

// What the console's source tag names.
struct consoleSessionTag {
  std::int64_t Generation = 0;
  std::string SessionID;
  bool HostOnly = false;  // signed in with secure cookies
};
std::string consoleSessionSrc(const consoleSessionTag& t);
// The tag's session; nothing for a tag that is not the console's own.
std::optional<consoleSessionTag> parseConsoleSessionSrc(std::string_view src);

// A new session token of the account at the given session generation,
// with a new session id: no two sign-ins share a token, the same second
// included.
base::Result<token::IssuedToken> issueConsoleSession(const token::Issuer& tokens, std::string_view accountID,
                                                     std::int64_t generation, bool hostOnly = false);

// A live console session: its account as read now.
struct consoleSession {
  std::string AccountID;
  std::string SessionID;
  std::string Src;     // the token's source tag
  std::string Cookie;  // the session cookie's value: the token
  base::Time Expiry;   // the token's
  std::shared_ptr<protocol::Account> Account;
};

// The one test of "this session cookie value is a live console session":
// a token of the console's own sign-in, of an account that exists, at that
// account's current session generation, not signed out. Every console
// request passes it (the session check), as does anything that keeps a
// session's work open past its request. One store read; a failed read
// counts as no session.
std::optional<consoleSession> liveConsoleSession(server& s, const base::Context& ctx, std::string_view cookie);
// The same for the session cookie the request carries (sessionCookie): a
// session signed in with secure cookies counts only under their name.
std::optional<consoleSession> requestConsoleSession(server& s, httpd::Request& r);
// The account of the console session a source tag names, when that
// session is live (liveConsoleSession's test without a token: what a
// credential made from a session checks).
std::shared_ptr<protocol::Account> liveSessionAccount(server& s, const base::Context& ctx,
                                                      std::string_view accountID, std::string_view src);

// The account a sign-in checks the password of, with its session
// generation, in one read: the password is checked against this very
// hash and the session starts at this generation, so that a password
// written while the check runs ends the session the sign-in starts.
// ErrNotFound without the account.
base::Result<store::ConsoleSessionRow> signInAccount(server& s, const base::Context& ctx,
                                                     std::string_view accountID);

// Signs the account in on w: a new session at the given generation as the
// session cookie (under the secure name with secure cookies, the old name
// then deleted), with its CSRF cookie. A request already signed in takes
// the new session's CSRF token and key, for the page it answers with.
base::Result<void> startConsoleSession(server& s, httpd::Request& r, httpd::Response& w, std::string_view accountID,
                                       std::int64_t generation);
// Deletes the session and CSRF cookies (every name a session is read from).
void endConsoleSessionCookies(server& s, httpd::Response& w);

}  // namespace webui
