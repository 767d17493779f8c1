// Account sign-up, login (optionally for a known device, which then also
// receives a refresh token) and the change of the caller's own password.
// They work on the store directly: no audit line, no follow-up effects.
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/crypto/password.h"
#include "internal/protocol/accounts.h"
#include "internal/store/store.h"
#include "internal/token/issuer.h"

namespace coordapi {

namespace {

// Room for an e-mail and two passwords with plenty to spare.
inline constexpr std::size_t kAuthBodyLimit = 64 << 10;

template <typename T>
bool decodeAuthBody(httpd::Request& r, T* out) {
  auto body = r.ReadBody(kAuthBodyLimit);
  return body && base::json::Decode(*body, out).has_value();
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
  // Whether some account exists; asked at most once.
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
  // the operator creates it (or it was the bootstrap account).
  if (const std::string admin = normalizedAdminEmail(); !admin.empty() && email == admin) {
    auto any = haveAccounts();
    if (!any) return writeError(w, 500, "internal", "account check failed");
    if (*any) return writeError(w, 403, "registration_closed", "public registration is closed");
  }

  auto hash = crypto::HashPassword(req.Password);
  if (!hash) {
    if (base::Is(hash.error(), crypto::ErrPasswordTooShort)) {
      return writeError(w, 400, "password_too_short", "password must be at least 12 characters");
    }
    return writeError(w, 500, "internal", "hash failed");
  }
  auto id = Store->CreateAccount(ctx, req.Email, *hash, false);
  if (!id) {
    if (base::Is(id.error(), store::ErrDuplicate)) {
      return writeError(w, 409, "email_taken", "an account with this email already exists");
    }
    return writeError(w, 500, "internal", "create account failed");
  }
  auto tok = Tokens->IssueWithSrc(*id, "login");
  if (!tok) return writeError(w, 500, "internal", "token issue failed");
  protocol::AuthToken out;
  out.Token = tok->Token;
  out.ExpiresAt = tok->Expiry;
  out.AccountID = *id;
  writeJSON(w, 201, out);
}

void Server::Login(httpd::Request& r, httpd::Response& w) {
  const auto& ctx = r.ctx();
  protocol::LoginRequest req;
  if (!decodeAuthBody(r, &req)) return writeError(w, 400, "bad_json", "invalid JSON body");
  auto acct = Store->GetAccountByEmail(ctx, req.Email);
  if (!acct || !*acct || !crypto::VerifyPassword((*acct)->PasswordHash, req.Password)) {
    return writeError(w, 401, "bad_credentials", "invalid email or password");
  }
  const protocol::Account& a = **acct;

  const std::string deviceID = r.Header().Get("X-Device-Id");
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

  auto tok = Tokens->IssueWithSrc(a.ID, "login");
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
    } else if (auto rt = issueDeviceRefresh(ctx, *dev); !rt) {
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
  if (!crypto::VerifyPassword((*acct)->PasswordHash, req.CurrentPassword)) {
    return writeError(w, 401, "invalid_current_password", "current password is incorrect");
  }
  auto hash = crypto::HashPassword(req.NewPassword);
  if (!hash) {
    if (base::Is(hash.error(), crypto::ErrPasswordTooShort)) {
      return writeError(w, 400, "password_too_short", "new password must be at least 12 characters");
    }
    return writeError(w, 500, "internal", "hash failed");
  }
  if (!Store->UpdateAccountPassword(ctx, accountID, *hash)) {
    return writeError(w, 500, "internal", "update password failed");
  }
  if (!Store->SetMustChangePassword(ctx, accountID, false)) {
    return writeError(w, 500, "internal", "clear flag failed");
  }
  w.WriteHeader(200);
}

}  // namespace coordapi
