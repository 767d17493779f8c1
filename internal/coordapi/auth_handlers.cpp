// Account sign-up, login (optionally for a known device, which then also
// receives a refresh token) and the change of the caller's own password.
// They work on the store directly: no audit line, no follow-up effects.
//
// Their bcrypt step runs on the password pool while the answer waits
// parked: no request worker waits for it, and a full pool is answered 503
// at once. Wrong passwords are limited per client address and per account
// by the limit the console shares (only failed checks count).
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordapi/bodylimits.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/crypto/attempts.h"
#include "internal/crypto/password.h"
#include "internal/crypto/passwordpool.h"
#include "internal/protocol/accounts.h"
#include "internal/store/store.h"
#include "internal/token/issuer.h"

namespace coordapi {

namespace {

// Room for an e-mail and two passwords with plenty to spare.

// A login for an e-mail without an account is checked against this hash
// (of a random text nobody kept), so that it takes one bcrypt as a wrong
// password does and the answer time does not tell which addresses exist.
inline constexpr std::string_view kNoAccountHash = "$2a$12$fhgUcaN92fIyU6fBs6g7q.5zQkW/iICAyRiVfE2XbRZIko0RgamKG";

// The refusal of any other e-mail while the admin e-mail's account is
// still to be made as the first.
inline constexpr std::string_view kOwnerFirstText = "the first account must use the configured admin email";

// The answer to a password check refused by the limit of wrong passwords
// (of the account or of the address).
void writeChecksLimited(httpd::Response& w) {
  writeError(w, 429, "rate_limited", "too many failed password attempts; retry later");
}

template <typename T>
bool decodeAuthBody(httpd::Request& r, T* out) {
  auto body = r.ReadBody(kAuthBodyLimit);
  return body && base::json::Decode(*body, out).has_value();
}

// Runs work (the bcrypt step) on the pool with the answer parked, then
// finish on a request worker with the work's value. A full pool, or a
// request cancelled before its turn (client gone, shutdown), is answered
// writeBusy without bcrypt.
template <typename T>
void afterPasswordWork(crypto::PasswordPool& pool, httpd::Response& w, std::function<T()> work,
                       std::function<void(httpd::Response&, T&)> finish) {
  auto parked = w.Defer();
  if (!parked) {  // no connection to park (a recorder): wait here, bounded
    auto v = pool.Run<T>(std::move(work));
    if (!v) return writeBusy(w);
    return finish(w, *v);
  }
  const bool queued = pool.Post([parked, work = std::move(work), finish = std::move(finish)]() mutable {
    if (parked.Context().Cancelled()) {
      parked.Complete(writeBusy);
      return;
    }
    auto v = std::make_shared<T>(work());
    parked.Complete([v, finish = std::move(finish)](httpd::Response& w) { finish(w, *v); });
  });
  if (!queued) parked.Complete(writeBusy);
}

}  // namespace

void Server::bindAccountHandlers(HandlerBindings& b) {
  b.Bind("RegisterAccount", &Server::RegisterAccount);
  b.Bind("Login", &Server::Login);
  b.Bind("ChangePassword", &Server::ChangePassword);
}

void Server::RegisterAccount(httpd::Request& r, httpd::Response& w) {
  const auto& ctx = r.ctx();
  auto setting = Store->GetSetting(ctx, "open_registration");
  if (!setting) return writeError(w, 500, "internal", "registration setting lookup failed");
  bool open = false;
  if (*setting) {
    auto b = base::ParseBool(**setting);
    open = b && *b;
  }
  // Whether some account exists; asked at most once. A "no" here is only
  // a first look: the insert repeats the test in its own transaction.
  std::optional<bool> anyAccount;
  auto haveAccounts = [&]() -> std::optional<bool> {
    if (!anyAccount) {
      auto n = Store->CountAccounts(ctx);
      if (!n) return std::nullopt;
      anyAccount = *n > 0;
    }
    return anyAccount;
  };
  if (!open) {
    auto any = haveAccounts();
    if (!any) return writeError(w, 500, "internal", "account check failed");
    // A fresh database always takes its first account.
    if (*any) return writeError(w, 403, "registration_closed", "public registration is closed");
  }

  protocol::RegisterRequest req;
  if (!decodeAuthBody(r, &req)) return writeError(w, 400, "bad_json", "invalid JSON body");
  const std::string email = protocol::NormalizeEmail(req.Email);
  if (email.empty()) return writeError(w, 400, "invalid_email", "email is required");
  // The configured admin e-mail carries the console owner's rights, so
  // nobody may claim it by signing up once the database has an account;
  // and the first account of a fresh database is the owner's, so that a
  // stranger who signs up first cannot take the only sign-up and leave
  // the console without its owner.
  const std::string admin = normalizedAdminEmail();
  const bool isAdmin = !admin.empty() && email == admin;
  if (!admin.empty()) {
    auto any = haveAccounts();
    if (!any) return writeError(w, 500, "internal", "account check failed");
    if (isAdmin && *any) return writeError(w, 403, "registration_closed", "public registration is closed");
    if (!isAdmin && !*any) return writeError(w, 403, "registration_closed", kOwnerFirstText);
  }
  // Only the first account may be made while sign-up is closed, and the
  // admin e-mail's only as the first; it is the owner from the start.
  // (Another e-mail's "not the first" above cannot turn stale: the owner's
  // account, once made, is never deleted.)
  const store::SignUpOptions how{.FirstOnly = !open || isAdmin, .Owner = isAdmin};

  afterPasswordWork<base::Result<std::string>>(
      *Passwords, w, [pw = std::move(req.Password)] { return crypto::HashPassword(pw); },
      [this, ctx, email = std::move(req.Email), how](httpd::Response& w, base::Result<std::string>& hash) {
        if (!hash) {
          if (base::Is(hash.error(), crypto::ErrPasswordTooShort)) {
            return writeError(w, 400, "password_too_short", "password must be at least 12 characters");
          }
          return writeError(w, 500, "internal", "hash failed");
        }
        auto id = Store->CreateSignUpAccount(ctx, email, *hash, how);
        if (!id) {
          if (base::Is(id.error(), store::ErrAccountsExist)) {
            return writeError(w, 403, "registration_closed", "public registration is closed");
          }
          if (base::Is(id.error(), store::ErrDuplicate)) {
            return writeError(w, 409, "email_taken", "an account with this email already exists");
          }
          return writeError(w, 500, "internal", "create account failed");
        }
        // A new account starts at session generation 0.
        auto tok = Tokens->IssueWithSrc(*id, kSrcLogin, {.Generation = 0});
        if (!tok) return writeError(w, 500, "internal", "token issue failed");
        protocol::AuthToken out;
        out.Token = tok->Token;
        out.ExpiresAt = tok->Expiry;
        out.AccountID = *id;
        writeJSON(w, 201, out);
      });
}

void Server::Login(httpd::Request& r, httpd::Response& w) {
  protocol::LoginRequest req;
  if (!decodeAuthBody(r, &req)) return writeError(w, 400, "bad_json", "invalid JSON body");
  auto found = Store->GetAccountByEmail(r.ctx(), req.Email);
  std::shared_ptr<const protocol::Account> acct;
  if (found && *found) acct = *found;
  auto check = crypto::TakePasswordCheck(Attempts, clientIP(r), acct ? acct->ID : "");
  if (!check) return writeChecksLimited(w);
  std::string hash = acct ? acct->PasswordHash : std::string(kNoAccountHash);
  afterPasswordWork<bool>(
      *Passwords, w,
      [hash = std::move(hash), pw = std::move(req.Password)] { return crypto::VerifyPassword(hash, pw); },
      [this, ctx = r.ctx(), acct, check, deviceID = r.Header().Get("X-Device-Id")](httpd::Response& w, bool& match) {
        if (!acct || !match) {
          check->Failed();
          return writeError(w, 401, "bad_credentials", "invalid email or password");
        }
        finishLogin(w, ctx, *acct, deviceID);
      });
}

void Server::finishLogin(httpd::Response& w, const base::Context& ctx, const protocol::Account& a,
                         const std::string& deviceID) {
  if (!deviceID.empty()) {
    auto dev = Store->GetDeviceForLogin(ctx, deviceID);
    if (!dev) {
      if (base::Is(dev.error(), store::ErrNotFound)) return writeError(w, 401, "device_not_found", "device not found");
      return writeError(w, 500, "internal", "device lookup failed");
    }
    if (dev->AccountID != a.ID) {
      return writeError(w, 401, "device_account_mismatch", "device does not belong to this account");
    }
    if (dev->Revoked) return writeError(w, 401, "device_revoked", "device has been kicked by an admin");
  }

  // The generation as read before the password check: a password write
  // that landed since ends this sign-in's tokens at once.
  auto tok = Tokens->IssueWithSrc(a.ID, kSrcLogin, {.Generation = a.SessionGeneration});
  if (!tok) return writeError(w, 500, "internal", "token issue failed");
  protocol::AuthToken out;
  out.Token = tok->Token;
  out.ExpiresAt = tok->Expiry;
  out.AccountID = a.ID;
  out.MustChangePassword = a.MustChangePassword;
  if (!deviceID.empty()) {
    auto dev = Store->GetDevice(ctx, deviceID);
    if (!dev) {
      base::Logf("Login: GetDevice (degraded): {}", dev.error().Text());
    } else if (auto rt = issueDeviceRefresh(ctx, *dev, a.SessionGeneration); !rt) {
      base::Logf("Login: issue refresh token (degraded): {}", rt.error().Text());
    } else {
      out.RefreshToken = rt->Token;
      out.RefreshExpiresAt = rt->ExpiresAt;
    }
  }
  writeJSON(w, 200, out);
}

void Server::ChangePassword(httpd::Request& r, httpd::Response& w) {
  const auto& ctx = r.ctx();
  protocol::ChangePasswordRequest req;
  if (!decodeAuthBody(r, &req)) return writeError(w, 400, "bad_json", "invalid JSON body");
  const std::string accountID = AccountIDFrom(r);
  if (accountID.empty()) return writeError(w, 500, "internal", "missing account id in context");
  auto acct = Store->GetAccountByID(ctx, accountID);
  if (!acct || !*acct) {
    if (!acct && !base::Is(acct.error(), store::ErrNotFound)) {
      return writeError(w, 500, "internal", "account lookup failed");
    }
    return writeError(w, 401, "unauthorized", "account no longer exists");
  }
  auto check = crypto::TakePasswordCheck(Attempts, clientIP(r), accountID);
  if (!check) return writeChecksLimited(w);
  // The check of the current password, then (only when it matches) the
  // hash of the new one, in one turn on the pool.
  struct checked {
    bool match = false;
    std::optional<base::Result<std::string>> hash;
  };
  afterPasswordWork<checked>(
      *Passwords, w,
      [stored = (*acct)->PasswordHash, current = std::move(req.CurrentPassword),
       next = std::move(req.NewPassword)] {
        checked c;
        c.match = crypto::VerifyPassword(stored, current);
        if (c.match) c.hash = crypto::HashPassword(next);
        return c;
      },
      [this, ctx, accountID, check, stored = (*acct)->PasswordHash, before = (*acct)->SessionGeneration,
       signIn = TokenSrcFrom(r) == kSrcLogin && TokenDeviceIDFrom(r).empty()](httpd::Response& w, checked& c) {
        if (!c.match) {
          check->Failed();
          return writeError(w, 401, "invalid_current_password", "current password is incorrect");
        }
        const auto& hash = *c.hash;
        if (!hash) {
          if (base::Is(hash.error(), crypto::ErrPasswordTooShort)) {
            return writeError(w, 400, "password_too_short", "new password must be at least 12 characters");
          }
          return writeError(w, 500, "internal", "hash failed");
        }
        // Written only over the hash just checked: a reset that landed
        // while bcrypt ran stands, and this change finds the current
        // password changed.
        if (auto written = Store->ChangeAccountPassword(ctx, accountID, stored, *hash); !written) {
          if (base::Is(written.error(), store::ErrVersionConflict)) {
            return writeError(w, 401, "invalid_current_password", "current password is incorrect");
          }
          return writeError(w, 500, "internal", "update password failed");
        }
        if (!Store->SetMustChangePassword(ctx, accountID, false)) {
          return writeError(w, 500, "internal", "clear flag failed");
        }
        reissueAfterPasswordChange(w, ctx, accountID, before, signIn);
      });
}

// The write ended every sign-in token of the account, the caller's too; a
// sign-in caller gets a fresh one in the answer, but only when this change
// was the account's only password write since its check (one generation
// on): a token must never outlive another write, such as an owner's reset.
void Server::reissueAfterPasswordChange(httpd::Response& w, const base::Context& ctx, const std::string& accountID,
                                        std::int64_t before, bool signIn) {
  if (signIn) {
    auto now = Store->GetSessionGeneration(ctx, accountID);
    if (now && *now == before + 1) {
      if (auto tok = Tokens->IssueWithSrc(accountID, kSrcLogin, {.Generation = *now})) {
        protocol::AuthToken out;
        out.Token = tok->Token;
        out.ExpiresAt = tok->Expiry;
        out.AccountID = accountID;
        return writeJSON(w, 200, out);
      }
    }
  }
  w.WriteHeader(200);
}

}  // namespace coordapi
