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
constexpr std::size_t kSessionIDBytes = 16;
constexpr std::string_view kNoSessionStore = "the console's store holds no sessions";

bool lowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string consoleSessionSrc(const consoleSessionTag& t) {
  return fmt::format("{}{}:{}", kTagPrefix, t.Generation, t.SessionID);
}

std::optional<consoleSessionTag> parseConsoleSessionSrc(std::string_view src) {
  if (!src.starts_with(kTagPrefix)) return std::nullopt;
  src.remove_prefix(kTagPrefix.size());
  const auto colon = src.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view gen = src.substr(0, colon), sid = src.substr(colon + 1);
  if (gen.size() > 1 && gen[0] == '0') return std::nullopt;
  consoleSessionTag out;
  auto [end, ec] = std::from_chars(gen.data(), gen.data() + gen.size(), out.Generation);
  if (ec != std::errc() || end != gen.data() + gen.size() || out.Generation < 0) return std::nullopt;
  if (sid.size() != 2 * kSessionIDBytes || !lowerHex(sid)) return std::nullopt;
  out.SessionID = std::string(sid);
  return out;
}

base::Result<token::IssuedToken> issueConsoleSession(const token::Issuer& tokens, std::string_view accountID,
                                                     std::int64_t generation) {
  TRY_ASSIGN(sid, crypto::RandomHex(kSessionIDBytes));
  return tokens.IssueWithSrc(accountID, consoleSessionSrc({generation, std::move(sid)}));
}

std::optional<consoleSession> liveConsoleSession(server& s, const base::Context& ctx, std::string_view cookie) {
  if (cookie.empty()) return std::nullopt;
  auto claims = s.deps.Tokens->VerifyWithSrc(cookie);
  if (!claims) return std::nullopt;
  auto tag = parseConsoleSessionSrc(claims->Src);
  if (!tag) return std::nullopt;
  auto full = coordsvc::StoreFrom(*s.deps.Store);
  if (!full) return std::nullopt;
  auto row = full->GetConsoleSession(ctx, claims->AccountID, tag->SessionID);
  if (!row || row->SignedOut || row->Generation != tag->Generation) return std::nullopt;
  return consoleSession{.AccountID = std::move(claims->AccountID), .SessionID = std::move(tag->SessionID),
                        .Expiry = claims->Expiry, .Account = std::move(row->Account)};
}

base::Result<store::ConsoleSessionRow> signInAccount(server& s, const base::Context& ctx,
                                                     std::string_view accountID) {
  auto full = coordsvc::StoreFrom(*s.deps.Store);
  if (!full) return base::Fail(std::string(kNoSessionStore));
  return full->GetConsoleSession(ctx, accountID, "");
}

base::Result<void> startConsoleSession(server& s, httpd::Response& w, std::string_view accountID,
                                       std::int64_t generation) {
  TRY_ASSIGN(tok, issueConsoleSession(*s.deps.Tokens, accountID, generation));
  webhttp::AddSetCookie(w, {.Name = std::string(kSessionCookie), .Value = tok.Token, .Path = "/",
                            .Expires = tok.Expiry, .HttpOnly = true, .Secure = s.deps.CookieSecure,
                            .SameSite = webhttp::SetCookie::SameSiteMode::Strict});
  return {};
}

base::Result<void> startConsoleSession(server& s, const base::Context& ctx, httpd::Response& w,
                                       std::string_view accountID) {
  auto full = coordsvc::StoreFrom(*s.deps.Store);
  if (!full) return base::Fail(std::string(kNoSessionStore));
  TRY_ASSIGN(generation, full->GetSessionGeneration(ctx, accountID));
  return startConsoleSession(s, w, accountID, generation);
}

}  // namespace webui
