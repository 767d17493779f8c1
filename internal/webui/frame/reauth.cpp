// The re-authentication window's table, its guard of the bulk routes and
// the password post that opens a window.
#include "internal/webui/frame/reauth.h"

#include <optional>

#include "internal/coordsvc/core/audit.h"
#include "internal/crypto/attempts.h"
#include "internal/crypto/password.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/frame/tables.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

namespace {

constexpr std::size_t kReauthBodyLimit = 65536;
constexpr std::string_view kWrongPassword = "密码不对,请重新输入";

}  // namespace

// Sweeps the closed windows on each call, so the map holds little beyond the sessions confirmed in
// the last 600 s. The table is keyed by sessionKeyOf, not by the token itself, and assigning to
// the key renews an open window instead of adding a second entry.
void reauthState::grant(std::string_view token) {
  std::lock_guard lock(mu);
  const base::Time t = now();
  // A window closing exactly now counts as closed, which agrees with left(), where zero time left
  // is none.
  std::erase_if(until, [&](const auto& e) { return !(e.second > t); });
  until[sessionKeyOf(token)] = t.Add(kReauthWindow);
}

// Takes mu itself, and std::mutex is not recursive, so no caller may hold it. An expired entry is
// dropped on the way.
base::Duration reauthState::left(std::string_view sessionKey) {
  std::lock_guard lock(mu);
  auto it = until.find(sessionKey);
  if (it == until.end()) return base::Duration::zero();
  const base::Duration d = it->second.Sub(now());
  if (d > base::Duration::zero()) return d;
  until.erase(it);
  return base::Duration::zero();
}

bool reauthState::live(std::string_view token) {
  // The empty token is turned away first; otherwise requests without a cookie would all look up
  // one shared key.
  return !token.empty() && left(sessionKeyOf(token)) > base::Duration::zero();
}

// A refusal inside the window leaves the stored time alone, so a steady stream still gets audited
// once per window. With 60 s, refusals at 0, 30 and 59 s give true only at 0; the one at 60 s
// gives true again.
bool reauthState::firstLimited(std::string_view accountID, base::Duration window) {
  std::lock_guard lock(mu);
  const base::Time t = now();
  std::erase_if(limited, [&](const auto& e) { return t.Sub(e.second) >= window; });
  if (limited.contains(accountID)) return false;
  limited.emplace(std::string(accountID), t);
  return true;
}

std::string sessionToken(const httpd::Request& r) {
  auto c = sessionCookie(r);
  return c ? std::move(c->Value) : std::string();
}

httpd::Handler bulkReauthGuard(std::shared_ptr<reauthState> st, httpd::Handler next) {
  return [st = std::move(st), next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    if (!r.Header().Get("X-Bulk-Op").empty() && !st->live(sessionToken(r))) {
      w.Header().Set("X-Reauth-Required", "1");
      return failForbidden(w, "批量操作需要先确认密码");
    }
    next(r, w);
  };
}

void postReauth(server& s, httpd::Request& r, httpd::Response& w) {
  const base::Context& ctx = r.ctx();
  const std::string account = accountIDFrom(r);
  reauthState& st = *s.reauth;
  const std::string actor = s.auditActor(r);
  auto audit = [&](std::optional<base::Error> err) { coordsvc::AuditAdminAction(actor, "reauth", "*", err); };
  auto limited = [&] {
    if (st.firstLimited(account, std::chrono::seconds(60))) audit(base::Error("rate limited"));
    failWith(w, "尝试过于频繁,请稍后再试", 429);
  };
  auto form = webhttp::RequestForm(r, kReauthBodyLimit);
  // A body that fails to parse leaves the password empty and still runs through the limit and the
  // comparison.
  const std::string password = form ? (*form)->Values.Value("password") : std::string();
  auto acct = s.deps.Store->GetAccountByID(ctx, account);
  // A missing account falls through to the wrong-password answer, while any other store error ends
  // here, before an attempt is taken.
  if (!acct && !base::Is(acct.error(), store::ErrNotFound)) {
    audit(base::Error("lookup failed: " + acct.error().Text()));
    return failInternal(w, "读取账号失败,请稍后重试");
  }
  // Only wrong passwords count: those of the account and the address, over
  // every path that checks one.
  std::shared_ptr<crypto::PasswordCheck> check;
  if (s.login) {
    check = crypto::TakePasswordCheck(s.login, clientIP(r), account);
    if (!check) return limited();
  }
  auto wrong = [&] {
    if (check) check->Failed();
    audit(base::Error("wrong password"));
    failForbidden(w, kWrongPassword);
  };
  if (!acct || !*acct) {
    (void)crypto::VerifyPassword(loginTimingHash(), password);  // the same time as a real check
    return wrong();
  }
  if (!crypto::VerifyPassword((*acct)->PasswordHash, password)) return wrong();
  st.grant(sessionToken(r));
  audit(std::nullopt);
  // Restates kReauthWindow in seconds; the two must change together.
  w.Header().Set("X-Reauth-Expires-In", "600");
  w.WriteHeader(204);
}

}  // namespace webui
