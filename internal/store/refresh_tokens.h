// Refresh tokens (table refresh_tokens): one row per token ever issued,
// keyed by the caller's hash of the token (the lower-case hex SHA-256 of
// its text; the text itself is never stored), with the device, the
// account, the issue, expiry and revocation times and the hash of the token
// that replaced it.
//
// The store supplies the atomic steps of the exchange (issue by
// re-bootstrap, rotation, replay recovery); the decisions around them
// (expiry, device, the replay window) are the agent API's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct RefreshToken {
  std::string TokenHash;
  std::string DeviceID;
  std::string AccountID;
  base::Time IssuedAt;
  base::Time ExpiresAt;
  base::Time RevokedAt;        // the zero time while live
  std::string ReplacedByHash;  // empty when nothing replaced it
  // The account's session generation of the sign-in that handed the token
  // out (rotation carries it on); none for a device's own tokens.
  std::optional<std::int64_t> LoginGeneration;
};

// Inserts t on db (a handle or an open transaction). Times are stored as
// RFC 3339 in whole seconds; a non-zero RevokedAt inserts the token
// already revoked; replaced_by_hash starts NULL.
base::Result<void> insertRefreshTokenTx(Exec& db, const RefreshToken& t);

class RefreshTokenOps : protected Family {
 public:
  // Inserts one token. A repeated hash or an unknown device fails.
  base::Result<void> CreateRefreshToken(const base::Context& ctx, const RefreshToken& t);
  // The row with that hash; ErrNotFound and an empty record when none.
  // Unreadable times read as the zero time.
  base::Result<RefreshToken> GetRefreshTokenByHash(const base::Context& ctx, std::string_view tokenHash);

  // One transaction: revokes the live token `oldHash`, points it at
  // next.TokenHash and inserts next. Returns false, writing nothing, when
  // no live row has that hash (unknown, or a concurrent rotation won). Any
  // failure leaves the table as it was, the old token still live.
  base::Result<bool> RotateRefreshToken(const base::Context& ctx, std::string_view oldHash,
                                        const RefreshToken& next, base::Time now);
  // Replay recovery, one transaction: revokes the live `tailHash` (the
  // successor the client never received), points both it and
  // `presentedHash` at next.TokenHash (the presented row keeps its
  // revocation time) and inserts next. Returns false, writing nothing, when
  // the tail is no longer live.
  base::Result<bool> ReplayRotateRefreshToken(const base::Context& ctx, std::string_view presentedHash,
                                              std::string_view tailHash, const RefreshToken& next,
                                              base::Time now);
  // Issue at enrolment or login, one transaction: revokes every live token
  // of the device and inserts next, so the device has exactly one live
  // token afterwards.
  base::Result<void> RebootstrapRefreshTokens(const base::Context& ctx, std::string_view deviceID,
                                              const RefreshToken& next, base::Time now);

  // Revokes the token if it is live; an unknown or already revoked hash is
  // no error.
  base::Result<void> RevokeRefreshToken(const base::Context& ctx, std::string_view tokenHash, base::Time now);
  // Revokes every live token of the device; returns how many.
  base::Result<std::int64_t> RevokeRefreshTokensForDevice(const base::Context& ctx, std::string_view deviceID,
                                                          base::Time now);
  // Deletes every row, live or revoked, that expired before `now`.
  base::Result<std::int64_t> DeleteExpiredRefreshTokens(const base::Context& ctx, base::Time now);

 protected:
  ~RefreshTokenOps() = default;
};

}  // namespace store
