// Console sessions: the source tag a session token carries, the live
// session behind a cookie, and ending a browser's session cookies.
#include "internal/webui/frame/console_session.h"

#include <charconv>

#include <fmt/format.h>

#include "internal/crypto/random.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

namespace {

constexpr std::string_view kTagPrefix = "console:";
// The colon is outside the hex alphabet, so a tag ending in this suffix can't be mistaken for one
// whose id merely ends that way.
constexpr std::string_view kHostOnlySuffix = ":host";
// Sixteen random bytes print as 32 hex digits, the length parseConsoleSessionSrc demands. Changing
// this number makes the parser refuse the tags of sessions already signed in.
constexpr std::size_t kSessionIDBytes = 16;
constexpr std::string_view kNoSessionStore = "the console's store holds no sessions";

// Capitals are refused. An empty text passes, so the parser's length check is what turns away an
// empty id.
bool lowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// Writes what parseConsoleSessionSrc reads: generation 7 with secure cookies gives "console:7:",
// the id, then ":host". Nothing is checked here, so a negative generation or a short id yields a
// tag that the parser refuses.
std::string consoleSessionSrc(const consoleSessionTag& t) {
  return fmt::format("{}{}:{}{}", kTagPrefix, t.Generation, t.SessionID, t.HostOnly ? kHostOnlySuffix : "");
}

std::optional<consoleSessionTag> parseConsoleSessionSrc(std::string_view src) {
  if (!src.starts_with(kTagPrefix)) return std::nullopt;
  src.remove_prefix(kTagPrefix.size());
  const auto colon = src.find(':');
  // Both a missing second colon and an empty generation, as in "console::", end here.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view gen = src.substr(0, colon);
  std::string_view sid = src.substr(colon + 1);
  // "07" is refused while a lone "0" stays valid.
  if (gen.size() > 1 && gen[0] == '0') return std::nullopt;
  consoleSessionTag out;
  // The suffix has to go before the length is tested: 37 characters less the 5 of ":host" leave
  // the 32 of the id.
  if (sid.ends_with(kHostOnlySuffix)) {
    out.HostOnly = true;
    sid.remove_suffix(kHostOnlySuffix.size());
  }
  auto [end, ec] = std::from_chars(gen.data(), gen.data() + gen.size(), out.Generation);
  // from_chars reports overflow through ec and stops early at a stray character, so "7x" leaves
  // end short of the text. It also takes a minus sign, hence the test for a negative value.
  if (ec != std::errc() || end != gen.data() + gen.size() || out.Generation < 0) return std::nullopt;
  if (sid.size() != 2 * kSessionIDBytes || !lowerHex(sid)) return std::nullopt;
  out.SessionID = std::string(sid);
  return out;
}

namespace {

// Deletes the cookie now (empty value, Path "/", SameSite Strict).
void dropCookie(httpd::Response& w, std::string_view name, bool httpOnly, bool secure) {
  // Browsers accept a "__Host-" cookie only with Secure and Path "/", and that holds for its
  // deletion too, so the caller's secure flag must match the name.
  webhttp::AddSetCookie(w, {.Name = std::string(name), .Path = "/", .MaxAge = -1, .HttpOnly = httpOnly,
                            .Secure = secure, .SameSite = webhttp::SetCookie::SameSiteMode::Strict});
}

// A token for the tag, with the tag's text.
base::Result<std::pair<token::IssuedToken, std::string>> issueTagged(const token::Issuer& tokens,
                                                                     std::string_view accountID,
                                                                     std::int64_t generation, bool hostOnly) {
  TRY_ASSIGN(sid, crypto::RandomHex(kSessionIDBytes));
  std::string src = consoleSessionSrc({generation, std::move(sid), hostOnly});
  // The issuer reads src first; only afterwards is it moved into the result.
  TRY_ASSIGN(tok, tokens.IssueWithSrc(accountID, src));
  return std::make_pair(std::move(tok), std::move(src));
}

// The session's account, when the session of the tag is live.
std::shared_ptr<protocol::Account> liveTagAccount(server& s, const base::Context& ctx, std::string_view accountID,
                                                  const consoleSessionTag& tag) {
  auto full = coordsvc::StoreFrom(*s.deps.Store);
  if (!full) return nullptr;
  auto row = full->GetConsoleSession(ctx, accountID, tag.SessionID);
  // The generations must be equal: a tag from generation 5 is dead once the account stands at 6. A
  // failed read ends in the same null as a signed-out session.
  if (!row || row->SignedOut || row->Generation != tag.Generation) return nullptr;
  return std::move(row->Account);
}

// liveConsoleSession; a session signed in with secure cookies only when
// its cookie came under their name (hostName).
std::optional<consoleSession> liveSession(server& s, const base::Context& ctx, std::string_view cookie,
                                          bool hostName) {
  // The checks run from cheap to costly, so the store is read only for a cookie that verified and
  // carries a console tag.
  if (cookie.empty()) return std::nullopt;
  auto claims = s.deps.Tokens->VerifyWithSrc(cookie);
  if (!claims) return std::nullopt;
  auto tag = parseConsoleSessionSrc(claims->Src);
  // The rule works one way: a ":host" tag needs the secure name, while a tag without the suffix
  // passes under either name.
  if (!tag || (tag->HostOnly && !hostName)) return std::nullopt;
  auto account = liveTagAccount(s, ctx, claims->AccountID, *tag);
  if (!account) return std::nullopt;
  return consoleSession{.AccountID = std::move(claims->AccountID), .SessionID = std::move(tag->SessionID),
                        .Src = std::move(claims->Src), .Cookie = std::string(cookie), .Expiry = claims->Expiry,
                        .Account = std::move(account)};
}

}  // namespace

base::Result<token::IssuedToken> issueConsoleSession(const token::Issuer& tokens, std::string_view accountID,
                                                     std::int64_t generation, bool hostOnly) {
  TRY_ASSIGN(issued, issueTagged(tokens, accountID, generation, hostOnly));
  // The tag's text is dropped here; startConsoleSession keeps it for the request's session.
  return std::move(issued.first);
}

std::optional<consoleSession> liveConsoleSession(server& s, const base::Context& ctx, std::string_view cookie) {
  // A bare cookie value doesn't tell which name it came under, so true is passed and a ":host" tag
  // is not refused for its name.
  return liveSession(s, ctx, cookie, true);
}

std::optional<consoleSession> requestConsoleSession(server& s, httpd::Request& r) {
  auto cookie = sessionCookie(r);
  if (!cookie) return std::nullopt;
  return liveSession(s, r.ctx(), cookie->Value, cookie->HostName);
}

std::shared_ptr<protocol::Account> liveSessionAccount(server& s, const base::Context& ctx,
                                                      std::string_view accountID, std::string_view src) {
  // A tag holds no expiry, so this answers only for generation and sign-out; the time limit of
  // whatever carried the tag is the caller's to check.
  auto tag = parseConsoleSessionSrc(src);
  if (accountID.empty() || !tag) return nullptr;
  return liveTagAccount(s, ctx, accountID, *tag);
}

base::Result<store::ConsoleSessionRow> signInAccount(server& s, const base::Context& ctx,
                                                     std::string_view accountID) {
  auto full = coordsvc::StoreFrom(*s.deps.Store);
  // A store without sessions is an error here, where the live-session checks return null, so that
  // the sign-in can report it.
  if (!full) return base::Fail(std::string(kNoSessionStore));
  return full->GetConsoleSession(ctx, accountID, "");
}

base::Result<void> startConsoleSession(server& s, httpd::Request& r, httpd::Response& w, std::string_view accountID,
                                       std::int64_t generation) {
  const bool secure = s.deps.CookieSecure;
  // The token is issued before w is touched, so a failure leaves the response without any cookie
  // change.
  TRY_ASSIGN(issued, issueTagged(*s.deps.Tokens, accountID, generation, secure));
  const token::IssuedToken& tok = issued.first;
  // With secure cookies a session under the old name goes: the browser
  // would otherwise keep sending it beside the new one until it expires.
  if (secure) dropCookie(w, kSessionCookie, true, secure);
  // The cookie expires with its token, so the browser stops sending it once it could no longer
  // verify.
  webhttp::AddSetCookie(w, {.Name = std::string(sessionCookieName(secure)), .Value = tok.Token, .Path = "/",
                            .Expires = tok.Expiry, .HttpOnly = true, .Secure = secure,
                            .SameSite = webhttp::SetCookie::SameSiteMode::Strict});
  // A new session has a new CSRF token: pages still open from before fail
  // their next write with the CSRF message.
  const std::string csrf = csrfTokenOf(tok.Token);
  setCSRFCookie(w, secure, csrf);
  // Null when the request is not signed in. Otherwise a copy takes the four values tied to the
  // token together and replaces the old session whole, its other fields kept.
  if (const sessionInfo* cur = sessionOf(r)) {
    sessionInfo next = *cur;
    next.CSRF = html::Secret(csrf);
    next.SessionKey = sessionKeyOf(tok.Token);
    // This empties issued.second only; tok refers to issued.first and is still good on the next
    // line.
    next.SessionSrc = std::move(issued.second);
    next.SessionExpiry = tok.Expiry;
    setSession(r, std::move(next));
  }
  return {};
}

// Only the browser forgets the session: nothing is written to the store, so the token itself stays
// live until its sign-out is recorded or it expires.
void endConsoleSessionCookies(server& s, httpd::Response& w) {
  const bool secure = s.deps.CookieSecure;
  if (secure) dropCookie(w, kHostSessionCookie, true, secure);
  dropCookie(w, kSessionCookie, true, secure);
  dropCookie(w, csrfCookieName(secure), false, secure);
}

}  // namespace webui
