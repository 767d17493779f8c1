// The console's sign-in sessions. A session is an access token of the
// server's token issuer whose source tag is the console's own:
// "console:<generation>:<session id>", the account's session generation at
// sign-in and 32 random hex digits. No other token opens the console: an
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
};
std::string consoleSessionSrc(const consoleSessionTag& t);
// The tag's session; nothing for a tag that is not the console's own.
std::optional<consoleSessionTag> parseConsoleSessionSrc(std::string_view src);

// A new session token of the account at the given session generation,
// with a new session id: no two sign-ins share a token, the same second
// included.
base::Result<token::IssuedToken> issueConsoleSession(const token::Issuer& tokens, std::string_view accountID,
                                                     std::int64_t generation);

// A live console session: its account as read now.
struct consoleSession {
  std::string AccountID;
  std::string SessionID;
  base::Time Expiry;  // the token's
  std::shared_ptr<protocol::Account> Account;
};

// The one test of "this session cookie value is a live console session":
// a token of the console's own sign-in, of an account that exists, at that
// account's current session generation, not signed out. Every console
// request passes it (the session check), as does anything that keeps a
// session's work open past its request. One store read; a failed read
// counts as no session.
std::optional<consoleSession> liveConsoleSession(server& s, const base::Context& ctx, std::string_view cookie);

// The account a sign-in checks the password of, with its session
// generation, in one read: the password is checked against this very
// hash and the session starts at this generation, so that a password
// written while the check runs ends the session the sign-in starts.
// ErrNotFound without the account.
base::Result<store::ConsoleSessionRow> signInAccount(server& s, const base::Context& ctx,
                                                     std::string_view accountID);

// Signs the account in on w: a new session at the given generation as the
// session cookie.
base::Result<void> startConsoleSession(server& s, httpd::Response& w, std::string_view accountID,
                                       std::int64_t generation);
// The same at the account's current generation.
base::Result<void> startConsoleSession(server& s, const base::Context& ctx, httpd::Response& w,
                                       std::string_view accountID);

}  // namespace webui
