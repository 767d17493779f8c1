// Refresh tokens: issuing, reading by hash, rotation with replay
// detection, and revocation per device.
#include "internal/store/refresh_tokens.h"

#include <optional>

namespace store {
namespace {

// NULL and unreadable text both give the zero time, so a row that was never revoked is returned
// with a zero RevokedAt.
base::Time readTime(const Row& row, std::size_t i) {
  if (row.IsNull(i)) return {};
  auto t = parseAnyTime(row.Text(i));
  return t ? *t : base::Time{};
}

// Revokes the live row `hash` and points it at `next`; returns the count.
base::Result<std::int64_t> revokeAndLink(Exec& db, std::string_view hash, std::string_view next,
                                         const std::string& now, std::string_view what) {
  // The check for a live row and its revocation are one statement, so of two calls racing on the
  // same hash only one can count the row. An unknown or already revoked hash changes nothing and
  // gives 0.
  auto u = db.Exec(
      "UPDATE refresh_tokens SET revoked_at = ?, replaced_by_hash = ? "
      "WHERE token_hash = ? AND revoked_at IS NULL",
      now, next, hash);
  if (!u) return base::Fail(base::Wrap(u.error(), what));
  return u->RowsAffected;
}

// Writes no replaced_by_hash, so a successor set in t is ignored: the link is only made later,
// when the row is rotated.
base::Result<void> insertRow(Exec& db, const RefreshToken& t) {
  std::optional<std::string> revoked;
  // A zero RevokedAt has to be stored as NULL, because the revoking statements recognise a live
  // row by revoked_at IS NULL.
  if (!t.RevokedAt.IsZero()) revoked = rfc3339Sec(t.RevokedAt);
  TRY(db.Exec(
      "INSERT INTO refresh_tokens (token_hash, device_id, account_id, issued_at, expires_at, revoked_at, "
      "login_generation) VALUES (?, ?, ?, ?, ?, ?, ?)",
      t.TokenHash, t.DeviceID, t.AccountID, rfc3339Sec(t.IssuedAt), rfc3339Sec(t.ExpiresAt), revoked,
      t.LoginGeneration));
  return {};
}

}  // namespace

// Opens no transaction of its own, so a caller can join the insert with the revocation it belongs
// to.
base::Result<void> insertRefreshTokenTx(Exec& db, const RefreshToken& t) {
  if (auto r = insertRow(db, t); !r) return base::Fail(base::Wrap(r.error(), "insert refresh token"));
  return {};
}

base::Result<void> RefreshTokenOps::CreateRefreshToken(const base::Context& ctx, const RefreshToken& t) {
  auto r = core().withConn(ctx, [&](Exec& db) { return insertRow(db, t); });
  if (!r) return base::Fail(base::Wrap(r.error(), "CreateRefreshToken"));
  return {};
}

// Looks the row up by hash alone, so revoked and expired tokens are returned too. The caller must
// check RevokedAt and ExpiresAt, and can follow ReplacedByHash from a revoked row to its
// successor.
base::Result<RefreshToken> RefreshTokenOps::GetRefreshTokenByHash(const base::Context& ctx,
                                                                  std::string_view tokenHash) {
  auto row = core().withConn(ctx, [&](Exec& db) {
    return db.QueryRow(
        "SELECT token_hash, device_id, account_id, issued_at, expires_at, revoked_at, replaced_by_hash, "
        "login_generation FROM refresh_tokens WHERE token_hash = ?",
        tokenHash);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "GetRefreshTokenByHash"));
  // Returned without the operation's prefix, unlike the database error above.
  if (row->empty()) return base::Fail(ErrNotFound);
  RefreshToken t;
  t.TokenHash = row->TakeText(0);
  t.DeviceID = row->TakeText(1);
  t.AccountID = row->TakeText(2);
  t.IssuedAt = readTime(*row, 3);
  t.ExpiresAt = readTime(*row, 4);
  t.RevokedAt = readTime(*row, 5);
  t.ReplacedByHash = row->Text(6);
  // Stays optional, so a row without a generation can be told apart from one with a stored number.
  t.LoginGeneration = row->OptInt(7);
  return t;
}

// Replaces a live token with its successor in one transaction: the old row is revoked and linked
// to next, then next is inserted. True means both happened. False means oldHash was unknown or
// already revoked, in which case next is not stored. Expiry is not checked here.
base::Result<bool> RefreshTokenOps::RotateRefreshToken(const base::Context& ctx, std::string_view oldHash,
                                                       const RefreshToken& next, base::Time now) {
  const std::string at = rfc3339Sec(now);
  bool rotated = false;
  auto r = core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    TRY_ASSIGN(n, revokeAndLink(tx, oldHash, next.TokenHash, at, "RotateRefreshToken revoke old"));
    // Leaves before the insert with rotated still false; this is the path on which the call
    // reports false and not an error.
    if (n == 0) return base::Fail(ErrRollbackWithoutError);
    if (auto ins = insertRefreshTokenTx(tx, next); !ins) {
      return base::Fail(base::Wrap(ins.error(), "RotateRefreshToken"));
    }
    // Set last, after both statements have succeeded.
    rotated = true;
    return {};
  });
  // Passed on unwrapped, since the errors built inside the transaction already carry the
  // operation's name.
  if (!r) return base::Fail(r.error());
  return rotated;
}

// Handles an already replaced token by extending its chain from the end. With A replaced by B and
// B live, presenting A with tail B and next C revokes B, links B to C, moves A's link to C and
// inserts C. The result is false when the tail is no longer live, for example because another call
// rotated it first.
base::Result<bool> RefreshTokenOps::ReplayRotateRefreshToken(const base::Context& ctx,
                                                             std::string_view presentedHash,
                                                             std::string_view tailHash, const RefreshToken& next,
                                                             base::Time now) {
  const std::string at = rfc3339Sec(now);
  bool replayed = false;
  auto r = core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    // The tail is the row that must be live; the presented one is not tested.
    TRY_ASSIGN(n, revokeAndLink(tx, tailHash, next.TokenHash, at, "ReplayRotateRefreshToken revoke tail"));
    // Stops before the presented row is touched, so its link keeps pointing where it did.
    if (n == 0) return base::Fail(ErrRollbackWithoutError);
    // The presented row keeps its revocation time, so the replay window
    // goes on counting from the first revocation.
    if (auto u = tx.Exec("UPDATE refresh_tokens SET replaced_by_hash = ? WHERE token_hash = ?", next.TokenHash,
                         presentedHash);
        !u) {
      return base::Fail(base::Wrap(u.error(), "ReplayRotateRefreshToken fast-forward presented"));
    }
    // Any failure up to this point fails the transaction as a whole, so the links are not left
    // pointing at a token that was never stored.
    if (auto ins = insertRefreshTokenTx(tx, next); !ins) {
      return base::Fail(base::Wrap(ins.error(), "ReplayRotateRefreshToken"));
    }
    replayed = true;
    return {};
  });
  if (!r) return base::Fail(r.error());
  return replayed;
}

// Starts a device afresh: its live tokens are revoked and next becomes the new one, both in a
// single transaction. A device with no live token is fine, as the number of revoked rows is not
// examined.
base::Result<void> RefreshTokenOps::RebootstrapRefreshTokens(const base::Context& ctx, std::string_view deviceID,
                                                             const RefreshToken& next, base::Time now) {
  const std::string at = rfc3339Sec(now);
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    // Must come before the insert, because the condition matches by device and would otherwise
    // revoke the new row as well. No replaced_by_hash is set, so the old tokens do not lead to the
    // new one.
    if (auto u = tx.Exec("UPDATE refresh_tokens SET revoked_at = ? WHERE device_id = ? AND revoked_at IS NULL", at,
                         deviceID);
        !u) {
      return base::Fail(base::Wrap(u.error(), "RebootstrapRefreshTokens revoke all"));
    }
    if (auto ins = insertRefreshTokenTx(tx, next); !ins) {
      return base::Fail(base::Wrap(ins.error(), "RebootstrapRefreshTokens"));
    }
    return {};
  });
}

// An unknown or already revoked hash is no error, and the first revocation time is kept on a
// repeated call. The caller cannot tell from the result whether a row changed.
base::Result<void> RefreshTokenOps::RevokeRefreshToken(const base::Context& ctx, std::string_view tokenHash,
                                                       base::Time now) {
  const std::string at = rfc3339Sec(now);
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("UPDATE refresh_tokens SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL", at,
                   tokenHash);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "RevokeRefreshToken"));
  return {};
}

// The count covers only tokens that were live until this call, so repeating it without new tokens
// gives 0. Successor links are left as they are.
base::Result<std::int64_t> RefreshTokenOps::RevokeRefreshTokensForDevice(const base::Context& ctx,
                                                                         std::string_view deviceID,
                                                                         base::Time now) {
  const std::string at = rfc3339Sec(now);
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("UPDATE refresh_tokens SET revoked_at = ? WHERE device_id = ? AND revoked_at IS NULL", at,
                   deviceID);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "RevokeRefreshTokensForDevice"));
  return r->RowsAffected;
}

// Removes expired rows whether or not they were revoked, and returns how many. The comparison is
// strict and in whole seconds, so a token expiring in the same second as now stays until a later
// call.
base::Result<std::int64_t> RefreshTokenOps::DeleteExpiredRefreshTokens(const base::Context& ctx, base::Time now) {
  const std::string at = rfc3339Sec(now);
  auto r = core().withConn(ctx, [&](Exec& db) { return db.Exec("DELETE FROM refresh_tokens WHERE expires_at < ?", at); });
  if (!r) return base::Fail(base::Wrap(r.error(), "DeleteExpiredRefreshTokens"));
  return r->RowsAffected;
}

}  // namespace store
