// The caller's own auth keys: mint one (its full text is shown only in
// this answer), list them, revoke one (with the devices it enrolled unless
// asked not to).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordapi/bodylimits.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/coordsvc/services.h"
#include "internal/protocol/accounts.h"
#include "internal/store/store.h"

namespace coordapi {

namespace {

// Both limits are themselves accepted: 60 and 31536000 pass, 59 and 31536001 are refused.
inline constexpr std::int64_t kAuthKeyMinExpiry = 60;        // one minute
inline constexpr std::int64_t kAuthKeyMaxExpiry = 31536000;  // 365 days

// The first 8 characters of a key id; logs never carry more.
std::string keyPrefix(std::string_view keyID) { return std::string(keyID.substr(0, 8)); }

}  // namespace

void Server::bindAuthKeyHandlers(HandlerBindings& b) {
  b.Bind("CreateAuthKey", &Server::CreateAuthKey);
  b.Bind("ListAuthKeys", &Server::ListAuthKeys);
  b.Bind("RevokeAuthKey", &Server::RevokeAuthKey);
}

// Refusals come in a fixed order: account, body, expiry, tag count, tag form. Nothing is stored or
// counted until all of them pass. The account is taken from the request's authentication, not from
// the body, so a caller can't mint a key for someone else.
void Server::CreateAuthKey(httpd::Request& r, httpd::Response& w) {
  const std::string accountID = AccountIDFrom(r);
  if (accountID.empty()) return writeError(w, 401, "unauthorized", "missing or invalid token");
  auto body = r.ReadBody(kAuthKeyBodyLimit);
  protocol::AuthKeyCreateRequest req;
  // A body that couldn't be read and one that doesn't decode get the same answer; testing body
  // first keeps the dereference valid.
  if (!body || !base::json::Decode(*body, &req)) return writeError(w, 400, "bad_json", "invalid JSON body");
  if (req.ExpiresInSeconds < kAuthKeyMinExpiry || req.ExpiresInSeconds > kAuthKeyMaxExpiry) {
    return writeError(w, 400, "bad_expires",
                      fmt::format("expiresInSeconds must be in [{}, {}]", kAuthKeyMinExpiry, kAuthKeyMaxExpiry));
  }
  // Counted before the tags are looked at, so an overlong list gets this message even if it also
  // holds a malformed tag.
  if (req.Tags.size() > protocol::kMaxDeviceTags) {
    return writeError(w, 400, "bad_tag", fmt::format("at most {} tags", protocol::kMaxDeviceTags));
  }
  for (const auto& tag : req.Tags) {
    if (!protocol::WellFormedTag(tag)) {
      return writeError(w, 400, "bad_tag", fmt::format("tag {} is not well-formed", base::Quote(tag)));
    }
  }
  // The answer shows the list as sent: null when the request had none.
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  // The body is parsed a second time because req.Tags is an empty vector both for a missing list
  // and for []. With exceptions turned off, a failed parse gives a discarded value, for which
  // is_object() is false.
  const bool hasTags = doc.is_object() && doc.contains("tags") && !doc["tags"].is_null();

  coordsvc::AuthKeyInput in;
  in.AccountID = accountID;
  in.Reusable = req.Reusable;
  // Left unset when the request had no list, which is what lets the answer carry null instead of
  // [].
  if (hasTags) in.Tags = req.Tags;
  in.ExpiresIn = std::chrono::seconds(req.ExpiresInSeconds);
  auto created = svc()->AuthKeys.Create(r.ctx(), rbac::Subject{.AccountID = accountID, .IsOwner = false, .Caps = {}}, in);
  if (!created) return writeError(w, 500, "internal", svcMsg(created.error(), "store create failed"));
  // Reached only after the key is stored, so refused and failed requests leave the counter alone.
  Metrics().AuthKeyCreatedTotal.WithLabelValues({req.Reusable ? "true" : "false"}).Increment();
  protocol::AuthKeyCreateResponse out;
  out.AuthKey = created->Key;
  out.Key = created->FullKey;
  writeJSON(w, 201, out);
}

void Server::ListAuthKeys(httpd::Request& r, httpd::Response& w) {
  const std::string accountID = AccountIDFrom(r);
  if (accountID.empty()) return writeError(w, 401, "unauthorized", "missing or invalid token");
  auto keys = Store->ListAuthKeysByAccount(r.ctx(), accountID);
  if (!keys) return writeError(w, 500, "internal", "list failed");
  writeJSON(w, 200, *keys);
}

void Server::RevokeAuthKey(httpd::Request& r, httpd::Response& w) {
  const std::string accountID = AccountIDFrom(r);
  if (accountID.empty()) return writeError(w, 401, "unauthorized", "missing or invalid token");
  const std::string keyID = r.PathValue("keyId");
  if (keyID.empty()) return writeError(w, 400, "missing_key_id", "key id required");
  // Only the exact value 0 turns the cascade off; a missing parameter, or cascade=false, still
  // cascades.
  const bool cascade = r.Query("cascade") != "0";
  // No administrator e-mail: the cascade writes no device-status audit rows.
  auto res = svc()->AuthKeys.Revoke(r.ctx(), rbac::Subject{.AccountID = accountID, .IsOwner = false, .Caps = {}},
                                    accountID, keyID, cascade, "");
  // Answered before the general error path, which would turn it into a 500. A key of another
  // account gets the same 404 as an unknown id, so the answer doesn't tell whether the id exists.
  if (res.Err && coordsvc::Is(*res.Err, coordsvc::ErrAuthKeyNotFound)) {
    return writeError(w, 404, "not_found", "no such auth key");
  }
  // Starts as success and takes over the service's error, if there is one. Only what
  // logSideEffects hands back as an error becomes a 500; otherwise the request goes on to its 204.
  base::Result<void> outcome;
  if (res.Err) outcome = base::Fail(*res.Err);
  if (auto left = logSideEffects("revoke auth key " + keyPrefix(keyID), outcome); !left) {
    return writeError(w, 500, "internal", svcMsg(left.error(), "revoke failed"));
  }
  if (res.Devices > 0) {
    base::Logf("coord: auth-key {}… 撤销联动吸销了 {} 台设备(#643 D-3)", keyPrefix(keyID), res.Devices);
  }
  w.WriteHeader(204);
}

}  // namespace coordapi
