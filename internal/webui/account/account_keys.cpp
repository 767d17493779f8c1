// The auth-keys card's writes: issue a key (for the own account or, with
// "authkey.create@all", another one), revoke a live key with or without
// the devices enrolled with it, delete a dead key, and clear every dead
// key. Each answers the whole account page; a new key's plaintext exists
// only in the answer that shows it once (after a browser's form post, the
// page the post redirects to).
#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/protocol/accounts.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/webhttp/webhttp.h"
#include "internal/webui/account/account.h"

namespace webui {

namespace {

// Where a refusal of these forms is shown on the page.
constexpr std::string accountMgmtData::*kKeys = &accountMgmtData::KeysErr;

// The key of the path, refused 404 "not found" or 500 "lookup failed"
// when it cannot be read.
std::optional<protocol::AuthKey> loadKey(server& s, httpd::Request& r, httpd::Response& w) {
  auto k = s.deps.Store->GetAuthKeyByID(r.ctx(), r.PathValue("keyId"));
  if (!k) {
    if (base::Is(k.error(), store::ErrNotFound)) {
      refuseAccount(s, r, w, 404, "not found", kKeys);
    } else {
      base::Logf("webui: auth key lookup: {}", k.error().Text());
      refuseAccount(s, r, w, 500, "lookup failed", kKeys);
    }
    return std::nullopt;
  }
  return std::move(k->Key);
}

}  // namespace

void postAuthKey(server& s, httpd::Request& r, httpd::Response& w) {
  const base::Context& ctx = r.ctx();
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  const webhttp::Form& f = (*form)->Values;
  const std::optional<base::Duration> validity = authKeyValidity(f.Value("expiresHours"));
  if (!validity) return refuseAccount(s, r, w, 400, kAuthKeyHoursRefusal, kKeys);
  auto tags = authKeyTags(f.Value("tags"));
  if (!tags) return refuseAccount(s, r, w, 400, kAuthKeyTagRefusal, kKeys);
  // A key's tags become each of its devices', and a device holds at most
  // protocol::kMaxDeviceTags.
  if (tags->size() > protocol::kMaxDeviceTags) {
    return refuseAccount(s, r, w, 400, fmt::format("最多 {} 个 tag", protocol::kMaxDeviceTags), kKeys);
  }
  const std::string self = accountIDFrom(r);
  std::string target(base::TrimSpace(f.Value("targetAccountId")));
  if (target.empty()) target = self;
  if (target != self) {
    if (!can(r, "authkey.create@all")) {
      return refuseAccount(s, r, w, 403, "forbidden: missing capability authkey.create@all", kKeys);
    }
    if (auto acct = s.deps.Store->GetAccountByID(ctx, target); !acct) {
      if (base::Is(acct.error(), store::ErrNotFound)) return refuseAccount(s, r, w, 400, "目标账号不存在", kKeys);
      base::Logf("webui: auth key target lookup: {}", acct.error().Text());
      return refuseAccount(s, r, w, 500, "lookup failed", kKeys);
    }
  }
  auto created = s.svc().AuthKeys.Create(ctx, subjectFrom(r),
                                         {.AccountID = target,
                                          .Reusable = f.Value("reusable") == "true",
                                          .Tags = std::move(*tags),
                                          .ExpiresIn = *validity});
  if (!created) {
    base::Logf("webui: create auth key: {}", created.error().Text());
    return refuseAccount(s, r, w, 500, "create failed", kKeys);
  }
  std::string note = authKeyValidityNote(f.Value("expiresHours"));
  // A browser's form post is answered with a redirect to the page that
  // shows the key, so that reloading it shows the page again instead of
  // posting once more (and making another key). A script gets the page.
  if (!scriptRequest(r)) {
    s.handoffs.Put(sessionOf(r)->SessionKey, {html::Secret(std::move(created->FullKey)), std::move(note)});
    return httpd::Redirect(r, w, kNewKeyPage, 303);
  }
  answerAccount(s, r, w, 200, "reload failed", [&](accountMgmtData& d) {
    d.NewKey = html::Secret(std::move(created->FullKey));
    d.NewKeyNote = std::move(note);
  });
}

void postRevokeAuthKey(server& s, httpd::Request& r, httpd::Response& w) {
  auto key = loadKey(s, r, w);
  if (!key) return;
  if (key->AccountID != accountIDFrom(r) && !can(r, "authkey.revoke@all")) {
    return refuseAccount(s, r, w, 403, "forbidden: missing capability authkey.revoke@all", kKeys);
  }
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  // A form with the box unticked turns the cascade off; a caller that
  // sends neither field gets it on.
  const webhttp::Form& f = (*form)->Values;
  const bool cascade = f.Value("cascade_present") == "1" ? f.Value("cascade") == "true" : true;
  coordsvc::AuthKeyRevokeResult res = s.svc().AuthKeys.Revoke(r.ctx(), subjectFrom(r), key->AccountID, key->KeyID,
                                                              cascade, dbActor(r, s.auditActor(r)));
  if (res.Err && coordsvc::CodeOf(*res.Err) == "not_found") return refuseAccount(s, r, w, 404, "not found", kKeys);
  if (auto err = logSideEffects("revoke auth key " + key->KeyID, res.Err)) {
    base::Logf("webui: revoke auth key {}: {}", key->KeyID, err->Text());
    return refuseAccount(s, r, w, 500, "revoke failed", kKeys);
  }
  answerAccount(s, r, w, 200, "reload failed", {});
}

void postDeleteAuthKey(server& s, httpd::Request& r, httpd::Response& w) {
  auto key = loadKey(s, r, w);
  if (!key) return;
  // Another account's key is not revealed to a caller who may not touch it.
  if (key->AccountID != accountIDFrom(r) && !can(r, "authkey.revoke@all")) {
    return refuseAccount(s, r, w, 404, "not found", kKeys);
  }
  auto res = s.svc().AuthKeys.Delete(r.ctx(), subjectFrom(r), key->AccountID, key->KeyID);
  coordsvc::AuditAdminAction(s.auditActor(r), "authkey-delete", key->KeyID, res);
  if (!res) {
    const std::string code = coordsvc::CodeOf(res.error());
    if (code == "bad_request") return refuseAccount(s, r, w, 400, "只能删除失效的 key", kKeys);
    if (code == "not_found") return refuseAccount(s, r, w, 404, "not found", kKeys);
    base::Logf("webui: delete auth key {}: {}", key->KeyID, res.error().Text());
    return refuseAccount(s, r, w, 500, "delete failed", kKeys);
  }
  answerAccount(s, r, w, 200, "reload failed", {});
}

void postClearInvalidAuthKeys(server& s, httpd::Request& r, httpd::Response& w) {
  coordsvc::AuthKeyClearResult res =
      s.svc().AuthKeys.ClearInvalid(r.ctx(), subjectFrom(r), accountIDFrom(r), can(r, "authkey.view@all"));
  const std::string actor = s.auditActor(r);
  for (const std::string& id : res.Deleted) {
    coordsvc::AuditAdminAction(actor, "authkey-delete", id, std::optional<base::Error>());
  }
  if (res.Err) {
    coordsvc::AuditAdminAction(actor, "authkey-delete", "*", res.Err);
    base::Logf("webui: clear invalid auth keys: {}", res.Err->Text());
    const coordsvc::Error* e = coordsvc::AsError(*res.Err);
    return refuseAccount(s, r, w, 500, e && e->Msg == "load failed" ? "load failed" : "delete failed", kKeys);
  }
  answerAccount(s, r, w, 200, "reload failed", {});
}

}  // namespace webui
