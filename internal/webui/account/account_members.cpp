// The users card's writes: create, delete and reset the password of an
// account, change its role, grant and revoke its capabilities or reset
// them to the role's template, and edit the member capability pool. Each
// is a thin front over the account service (which checks the caller's
// rights again under its lock), adds its early refusals and one audit
// line, and answers the whole account page or a plain-text error.
#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/services.h"
#include "internal/protocol/accounts.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/webhttp/webhttp.h"
#include "internal/webui/account/account.h"

namespace webui {

namespace {

// Where a refusal of these forms is shown on the page.
constexpr std::string accountMgmtData::*kUsers = &accountMgmtData::UsersErr;

// Turns a service result into the optional error that the audit call takes: empty on success,
// otherwise a copy of res.error().
std::optional<base::Error> errorOf(const auto& res) {
  if (res) return std::nullopt;
  return res.error();
}

// Every non-empty value of the field, trimmed.
std::vector<std::string> trimmedValues(const webhttp::Form& f, std::string_view key) {
  std::vector<std::string> out;
  for (const std::string& v : f.Body.All(key)) {
    // Trimming comes before the empty test, so a value of blanks is dropped too. Order and
    // duplicates are kept. A form without the field gives an empty list, which the callers pass on
    // as a request for no entries.
    std::string t(base::TrimSpace(v));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

void postCreateUser(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  const webhttp::Form& f = (*form)->Values;
  // Only the exact word "admin" asks for an administrator. A missing, empty or unknown role is not
  // refused here and counts as a member.
  const bool wantAdmin = base::TrimSpace(f.Value("role")) == "admin";
  const std::string email(base::TrimSpace(f.Value("email")));
  if (email.empty()) return refuseAccount(s, r, w, 400, "email required", kUsers);
  if (!memberEmailOK(email)) return refuseAccount(s, r, w, 400, kMemberEmailRefusal, kUsers);
  auto created = s.svc().Accounts.Create(r.ctx(), subjectFrom(r),
                                         {.Email = email, .Password = f.Value("password"), .Admin = wantAdmin});
  // The service may give a lower role than was asked for, so a success is logged under the role
  // really stored. The asked role is used only when there is no account to read it from.
  const std::string role = created ? created->Role : wantAdmin ? "admin" : "member";
  // Audited before the refusal returns, so a failed attempt leaves a line as well. The two e-mail
  // refusals above leave none, as the service was not called.
  coordsvc::AuditAdminAction(s.auditActor(r), "account-create-" + role, protocol::NormalizeEmail(email),
                             errorOf(created));
  if (!created) return refuseAccount(s, r, w, created.error(), kUsers);
  answerAccount(s, r, w, 200, "load users failed", [&](accountMgmtData& d) {
    d.UsersOK = (created->Role == "admin" ? "已创建管理员账号:" : "已创建成员账号:") + created->Email;
  });
}

void postDeleteUser(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("id");
  // Looked up before the delete: afterwards the account's row is gone and the audit line could no
  // longer name it.
  const std::string target = coordsvc::AuditAccountName(r.ctx(), *s.deps.Store, id);
  coordsvc::AccountDeleteResult res = s.svc().Accounts.Delete(r.ctx(), subjectFrom(r), id);
  // From here on only the error that logSideEffects hands back counts. It decides both the audit
  // line and the refusal.
  const std::optional<base::Error> err = logSideEffects("account-delete", res.Err);
  coordsvc::AuditAdminAction(s.auditActor(r), "account-delete", target, err);
  if (err) return refuseAccount(s, r, w, *err, kUsers);
  answerAccount(s, r, w, 200, "load users failed",
                [&](accountMgmtData& d) { d.UsersOK = "已删除账号:" + res.Account.Email; });
}

void postResetPassword(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  const std::string id = r.PathValue("id");
  const std::string target = coordsvc::AuditAccountName(r.ctx(), *s.deps.Store, id);
  // The password is passed on untrimmed, unlike e-mails and roles, so blanks at its ends are part
  // of it.
  auto res = s.svc().Accounts.ResetPassword(r.ctx(), subjectFrom(r), id, (*form)->Values.Value("password"));
  coordsvc::AuditAdminAction(s.auditActor(r), "password-reset", target, res);
  if (!res) return refuseAccount(s, r, w, res.error(), kUsers);
  answerAccount(s, r, w, 200, "load users failed",
                [](accountMgmtData& d) { d.UsersOK = "已重置密码,成员下次登录需改密"; });
}

void postUserRole(server& s, httpd::Request& r, httpd::Response& w) {
  if (!isOwnerCtx(r)) return refuseAccount(s, r, w, 403, "forbidden: owner only", kUsers);
  const std::string id = r.PathValue("id");
  if (id.empty()) return refuseAccount(s, r, w, 400, "missing id", kUsers);
  // The caller is known to be the owner at this point, so this keeps the owner from giving up the
  // owner role.
  if (id == accountIDFrom(r)) return refuseAccount(s, r, w, 403, "不能修改自己的角色", kUsers);
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  const std::string role(base::TrimSpace((*form)->Values.Value("role")));
  const std::string target = coordsvc::AuditAccountName(r.ctx(), *s.deps.Store, id);
  // The role word is not checked here. For "owner" the service answers with an error, and the
  // audit line still records the attempt as "role-owner".
  coordsvc::CapsListResult res = s.svc().Accounts.SetRole(r.ctx(), subjectFrom(r), id, role);
  const std::optional<base::Error> err = logSideEffects("role-set", res.Err);
  coordsvc::AuditAdminAction(s.auditActor(r), "role-" + role, target, err);
  if (err) return refuseAccount(s, r, w, *err, kUsers);
  std::vector<std::string> revoked = std::move(res.Items);
  // Sorted so that the message lists the revoked capabilities in a fixed order, whatever order the
  // service reports.
  std::sort(revoked.begin(), revoked.end());
  answerAccount(s, r, w, 200, "load users failed", [&](accountMgmtData& d) {
    d.UsersOK = revoked.empty() ? "已更新角色"
                                : fmt::format("已更新角色;按成员权限池撤销了:{}", fmt::join(revoked, "、"));
  });
}

void postUserCaps(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return refuseAccount(s, r, w, 400, "missing id", kUsers);
  if (id == accountIDFrom(r)) return refuseAccount(s, r, w, 403, "不能修改自己的能力", kUsers);
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  // The list is the whole set the account shall hold, not a change to it: a capability left out is
  // one to revoke.
  const std::vector<std::string> desired = trimmedValues((*form)->Values, "caps");
  const std::string target = coordsvc::AuditAccountName(r.ctx(), *s.deps.Store, id);
  auto res = s.svc().Accounts.SetCapabilities(r.ctx(), subjectFrom(r), id, desired);
  const std::optional<base::Error> err = logSideEffects("caps-set", errorOf(res));
  coordsvc::AuditAdminAction(s.auditActor(r), "caps-set", target, err);
  if (err) return refuseAccount(s, r, w, *err, kUsers);
  answerAccount(s, r, w, 200, "load users failed", [](accountMgmtData& d) { d.UsersOK = "已更新能力授权"; });
}

void postUserCapsReset(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return refuseAccount(s, r, w, 400, "missing id", kUsers);
  if (id == accountIDFrom(r)) return refuseAccount(s, r, w, 403, "不能重置自己的能力", kUsers);
  const std::string target = coordsvc::AuditAccountName(r.ctx(), *s.deps.Store, id);
  auto res = s.svc().Accounts.ResetCapabilities(r.ctx(), subjectFrom(r), id);
  const std::optional<base::Error> err = logSideEffects("caps-reset", errorOf(res));
  coordsvc::AuditAdminAction(s.auditActor(r), "caps-reset", target, err);
  if (err) return refuseAccount(s, r, w, *err, kUsers);
  answerAccount(s, r, w, 200, "load users failed", [](accountMgmtData& d) { d.UsersOK = "已重置为默认模板"; });
}

void postCapsPool(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  const std::vector<std::string> pool = trimmedValues((*form)->Values, "pool_caps");
  // The result can carry an error and revoked entries together, when some members were narrowed
  // before the failure. Both are therefore read below.
  coordsvc::CapsListResult res = s.svc().Accounts.SetCapsPool(r.ctx(), subjectFrom(r), pool);
  const std::optional<base::Error> err = logSideEffects("caps-pool", res.Err);
  const std::string actor = s.auditActor(r);
  coordsvc::AuditAdminAction(actor, "caps-pool-set", "*", err);
  // An entry is "<e-mail>: <keys>"; the e-mail may itself hold ": ".
  for (const std::string& entry : res.Items) {
    const auto cut = entry.rfind(": ");
    // Logged as successes even when the pool change itself failed, because these revocations have
    // already taken effect.
    coordsvc::AuditAdminAction(actor, "caps-pool-revoke", entry.substr(0, cut), std::optional<base::Error>());
  }
  const std::string revoked = fmt::format("{}", fmt::join(res.Items, "；"));
  if (err) {
    auto [message, status] = svcHTTPMessage(*err);
    // A failure must still tell which members lost capabilities, since the page would otherwise
    // suggest that nothing had changed.
    if (!res.Items.empty()) message += "；本次失败前已撤销:" + revoked;
    return refuseAccount(s, r, w, status, message, kUsers);
  }
  answerAccount(s, r, w, 200, "load users failed", [&](accountMgmtData& d) {
    d.UsersOK = res.Items.empty() ? "已保存权限池" : "已保存权限池;按新池收窄,撤销了以下成员的池外能力 —— " + revoked;
  });
}

}  // namespace webui
