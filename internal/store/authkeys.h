// Enrollment (auth) keys: the public key id, the bcrypt hash of the key's
// secret and the key's options and history (table auth_keys). The key text
// itself is never stored; making and checking keys lives in
// internal/crypto, deciding whether a presented key is acceptable in the
// service layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/protocol/accounts.h"
#include "internal/store/frame.h"

namespace store {

// One key as read back by GetAuthKeyByID: the record and, beside it, the
// stored hash of its secret (never part of the record itself).
struct StoredAuthKey {
  protocol::AuthKey Key;
  std::string SecretHash;
};

// Maps one auth_keys row, selected with authKeyColumns, to the record.
// Tags that are not a JSON array of strings read as no tags.
protocol::AuthKey scanAuthKey(const Row& row);
// The columns scanAuthKey reads, in order.
inline constexpr std::string_view authKeyColumns =
    "key_id, account_id, reusable, tags, expires_at, created_at, used_at, used_by_device_id, revoked_at";

class AuthKeyOps : protected Family {
 public:
  // Inserts the key with its secret hash. Times are stored as Unix seconds
  // (fractions dropped); used_at, used_by_device_id and revoked_at start
  // NULL whatever the record holds. A repeated key id is ErrDuplicate.
  base::Result<void> CreateAuthKey(const base::Context& ctx, const protocol::AuthKey& key,
                                   std::string_view secretHash);
  // The key with that id and its secret hash; ErrNotFound when none.
  base::Result<StoredAuthKey> GetAuthKeyByID(const base::Context& ctx, std::string_view keyID);
  // The account's keys, newest first (by creation second, then by
  // insertion within one second).
  base::Result<std::vector<protocol::AuthKey>> ListAuthKeysByAccount(const base::Context& ctx,
                                                                     std::string_view accountID);
  // Every key of every account, newest first.
  base::Result<std::vector<protocol::AuthKey>> ListAllAuthKeys(const base::Context& ctx);
  // Revokes the account's key once: a second revocation succeeds and keeps
  // the first time. A key that does not exist, or belongs to another
  // account, is ErrNotFound.
  base::Result<void> RevokeAuthKey(const base::Context& ctx, std::string_view accountID, std::string_view keyID,
                                   base::Time at);
  // Deletes the account's key in any state; returns 0 or 1 rows.
  base::Result<std::int64_t> DeleteAuthKey(const base::Context& ctx, std::string_view accountID,
                                           std::string_view keyID);
  // The atomic claim at enrolment: one conditional update that sets used_at
  // (and, for a single-use key, used_by_device_id) on an unused, unrevoked
  // key. Returns 1 when this call made the key's first use, 0 otherwise
  // (already used, revoked or unknown). Expiry is the caller's test. Of any
  // number of concurrent claims on one key exactly one gets 1.
  base::Result<std::int64_t> MarkAuthKeyUsed(const base::Context& ctx, std::string_view keyID,
                                             std::string_view deviceID, base::Time at);

 protected:
  ~AuthKeyOps() = default;
};

}  // namespace store
