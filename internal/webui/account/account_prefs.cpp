// The two preferences every signed-in account sets for itself: its
// password (on the account page) and its console theme (the sidebar's
// button cycles it; an older form of the account page sets it).
#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/crypto/attempts.h"
#include "internal/crypto/password.h"
#include "internal/coordsvc/services.h"
#include "internal/webui/account/account.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/console_session.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

const base::Error ErrWrongCurrentPassword = base::Error("当前密码不正确");
const base::Error ErrPasswordChecksLimited = base::Error("尝试过于频繁,请稍后再试");

namespace {

// The same-origin local path (with its query) of the page the request came
// from, else the fallback.
std::string backTo(const httpd::Request& r, std::string_view fallback) {
  std::string p = sameOriginLocalPath(r, r.Header().Get("Referer"));
  return p.empty() ? std::string(fallback) : p;
}

// The account's new session generation, or ErrWrongCurrentPassword (also
// when the password was written since it was checked),
// ErrPasswordChecksLimited, the hasher's too-short error, or another
// failure.
base::Result<std::int64_t> changePassword(server& s, httpd::Request& r, std::string_view current,
                                          std::string_view next) {
  const base::Context& ctx = r.ctx();
  const std::string id = accountIDFrom(r);
  TRY_ASSIGN(acct, s.deps.Store->GetAccountByID(ctx, id));
  if (!acct) return base::Fail(base::Error("account not found"));
  // The wrong passwords of the account and the address, over every path
  // that checks one.
  std::shared_ptr<crypto::PasswordCheck> check;
  if (s.login) {
    check = crypto::TakePasswordCheck(s.login, clientIP(r), id);
    if (!check) return base::Fail(ErrPasswordChecksLimited);
  }
  if (!crypto::VerifyPassword(acct->PasswordHash, current)) {
    if (check) check->Failed();
    return base::Fail(ErrWrongCurrentPassword);
  }
  TRY_ASSIGN(hash, crypto::HashPassword(next));
  const rbac::Subject who = subjectFrom(r);
  // Written only over the hash just checked: a reset that landed while
  // bcrypt ran stands, and this change is refused as a wrong password.
  auto generation = s.svc().Settings.ChangeOwnPassword(ctx, who, id, acct->PasswordHash, hash);
  if (!generation) {
    if (base::Is(generation.error(), store::ErrVersionConflict)) return base::Fail(ErrWrongCurrentPassword);
    return base::Fail(generation.error());
  }
  // The account chose this password itself: a flag left by the initial
  // password or a reset would keep the users table saying "待首次改密".
  // The password is changed either way, so a failure here is only logged.
  if (acct->MustChangePassword) {
    if (auto res = s.svc().Settings.SetMustChangePassword(ctx, who, id, false); !res) {
      base::Logf("webui: clear must-change-password flag after own password change: {}", res.error().Text());
    }
  }
  return *generation;
}

}  // namespace

void postChangePassword(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  const webhttp::Form& f = (*form)->Values;
  std::string err;
  int status = 400;
  std::optional<std::int64_t> generation;
  if (f.Value("new") != f.Value("confirm")) {
    err = "两次输入的新密码不一致";
  } else if (auto res = changePassword(s, r, f.Value("current"), f.Value("new")); res) {
    generation = *res;
  } else {
    if (base::Is(res.error(), ErrWrongCurrentPassword)) {
      err = "当前密码不正确";
    } else if (base::Is(res.error(), ErrPasswordChecksLimited)) {
      err = ErrPasswordChecksLimited.Text();
      status = 429;
    } else if (base::Is(res.error(), crypto::ErrPasswordTooShort)) {
      err = "新密码至少 12 位";
    } else {
      base::Logf("webui: change password: {}", res.error().Text());
      return failInternal(w, "internal error");
    }
  }
  // The change ended every session of the account, this one too: this
  // browser gets a new one and stays signed in, at the generation the
  // change wrote, so a reset made after it still ends it.
  if (generation) {
    if (auto started = startConsoleSession(s, r, w, accountIDFrom(r), *generation); !started) {
      base::Logf("webui: new session after own password change: {}", started.error().Text());
    }
  }
  answerAccount(s, r, w, err.empty() ? 200 : status, "load failed", [&](accountMgmtData& d) {
    if (err.empty()) {
      d.AccountOK = "密码已更新";
    } else {
      d.AccountErr = err;
    }
  });
}

void postSystemTheme(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  auto theme = validateSystemTheme((*form)->Values.Value("system_theme"));
  if (!theme) {
    return answerAccount(s, r, w, 400, "load failed",
                         [&](accountMgmtData& d) { d.SystemThemeErr = theme.error().Text(); });
  }
  if (auto res = s.svc().Settings.SetAccountSystemTheme(r.ctx(), subjectFrom(r), accountIDFrom(r), *theme,
                                                        base::Time::Now());
      !res) {
    base::Logf("webui: set system theme: {}", res.error().Text());
    return failInternal(w, "internal error");
  }
  answerAccount(s, r, w, 200, "load failed", [](accountMgmtData& d) { d.SystemThemeOK = "系统主题已保存"; });
}

void postV2Theme(server& s, httpd::Request& r, httpd::Response& w) {
  const base::Context& ctx = r.ctx();
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  const std::string id = accountIDFrom(r);
  std::string requested = (*form)->Values.Value("theme");
  if (requested.empty()) {
    std::string stored = "auto";
    if (auto cur = s.deps.Store->GetAccountSystemTheme(ctx, id); !cur) {
      base::Logf("webui: v2 theme read failed (cycling from auto): {}", cur.error().Text());
    } else if (cur->second) {
      stored = cur->first;
    }
    requested = nextSystemTheme(stored);
  }
  auto theme = validateSystemTheme(requested);
  if (!theme) return failBadRequest(w, theme.error().Text());
  if (auto res = s.svc().Settings.SetAccountSystemTheme(ctx, subjectFrom(r), id, *theme, base::Time::Now()); !res) {
    base::Logf("webui: set v2 theme: {}", res.error().Text());
    return failInternal(w, "internal error");
  }
  httpd::Redirect(r, w, backTo(r, "/ui/devices"), 303);
}

}  // namespace webui
