// Enrollment keys (table auth_keys): creating, reading, listing and
// revoking keys and recording their use.
#include "internal/store/authkeys.h"

#include <nlohmann/json.hpp>

#include <optional>

#include <fmt/format.h>

#include "internal/base/json.h"

namespace store {
namespace {

// Reads and writes auth_keys rows through the connection that withConn or withRead passes to a
// lambda. Every record read back goes through scanAuthKey, which takes columns by position, so its
// indexes and authKeyColumns must change together. The rules about a key's state sit in the WHERE
// clauses of the updates, and the affected row count tells the outcome, so no earlier read can go
// stale. Tags travel as JSON text between encodeTags and decodeTags. Database errors are wrapped
// with the failed step, while ErrDuplicate and ErrNotFound are returned bare.
std::string encodeTags(const protocol::NullableList<std::string>& tags) {
  std::string out = "[";
  // An absent list is written as [] too, so it reads back as an empty list and not as nullopt.
  if (tags) {
    for (std::size_t i = 0; i < tags->size(); ++i) {
      if (i) out += ',';
      out += base::json::Quote((*tags)[i]);
    }
  }
  out += ']';
  return out;
}

// A JSON array of strings, or no tags at all.
protocol::NullableList<std::string> decodeTags(std::string_view text) {
  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // tests.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<std::string> tags;
  tags.reserve(doc.size());
  for (const auto& e : doc) {
    // One element of another type rejects the whole list: ["a",1] reads as no tags, not as "a"
    // alone.
    if (!e.is_string()) return std::nullopt;
    tags.push_back(e.get<std::string>());
  }
  return tags;
}

// Keeps NULL apart from a time: NULL gives nullopt, while a stored 0 would be a real time.
std::optional<base::Time> optUnix(const Row& row, std::size_t i) {
  auto v = row.OptInt(i);
  if (!v) return std::nullopt;
  return base::Time::Unix(*v);
}

// Shared body of both listings, run inside the caller's withRead. The SQL must select
// authKeyColumns first and hold one placeholder exactly when accountID is given.
base::Result<std::vector<protocol::AuthKey>> listAuthKeys(Exec& db, std::string_view sql, std::string_view what,
                                                          std::optional<std::string_view> accountID) {
  auto rows = accountID ? db.Query(sql, *accountID) : db.Query(sql);
  if (!rows) return base::Fail(base::Wrap(rows.error(), what));
  std::vector<protocol::AuthKey> keys;
  keys.reserve(rows->size());
  for (const auto& r : *rows) keys.push_back(scanAuthKey(r));
  return keys;
}

}  // namespace

protocol::AuthKey scanAuthKey(const Row& row) {
  protocol::AuthKey k;
  k.KeyID = row.Text(0);
  k.AccountID = row.Text(1);
  k.Reusable = row.Int(2) != 0;
  k.Tags = decodeTags(row.Text(3));
  k.ExpiresAt = base::Time::Unix(row.Int(4));
  k.CreatedAt = base::Time::Unix(row.Int(5));
  k.UsedAt = optUnix(row, 6);
  // The column is NULL until a single-use key is claimed; NULL reads here as an empty string.
  k.UsedByDeviceID = row.Text(7);
  k.RevokedAt = optUnix(row, 8);
  return k;
}

base::Result<void> AuthKeyOps::CreateAuthKey(const base::Context& ctx, const protocol::AuthKey& key,
                                             std::string_view secretHash) {
  const std::string tags = encodeTags(key.Tags);
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "INSERT INTO auth_keys (key_id, account_id, secret_hash, reusable, tags, expires_at, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        key.KeyID, key.AccountID, secretHash, key.Reusable ? 1 : 0, tags, key.ExpiresAt.Unix(),
        key.CreatedAt.Unix());
  });
  if (!r) {
    // Only a repeated key becomes ErrDuplicate. An unknown account breaks the foreign key instead
    // and leaves through the wrapped error below.
    if (isUniqueViolation(r.error())) return base::Fail(ErrDuplicate);
    return base::Fail(base::Wrap(r.error(), "sqlite: insert auth key"));
  }
  return {};
}

base::Result<StoredAuthKey> AuthKeyOps::GetAuthKeyByID(const base::Context& ctx, std::string_view keyID) {
  // Built once, on the first call. secret_hash follows the nine shared columns, so scanAuthKey's
  // indexes 0 to 8 stay valid and the hash is column 9.
  static const std::string sql = fmt::format("SELECT {}, secret_hash FROM auth_keys WHERE key_id = ?", authKeyColumns);
  auto row = core().withRead(ctx, [&](Exec& db) { return db.QueryRow(sql, keyID); });
  if (!row) return base::Fail(base::Wrap(row.error(), "scan auth key"));
  // No match is an empty row, not an error, so this test must come before the columns are read.
  if (row->empty()) return base::Fail(ErrNotFound);
  StoredAuthKey out;
  out.Key = scanAuthKey(*row);
  out.SecretHash = row->TakeText(9);
  return out;
}

base::Result<std::vector<protocol::AuthKey>> AuthKeyOps::ListAuthKeysByAccount(const base::Context& ctx,
                                                                               std::string_view accountID) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM auth_keys WHERE account_id = ? ORDER BY created_at DESC, rowid DESC", authKeyColumns);
  return core().withRead(
      ctx, [&](Exec& db) { return listAuthKeys(db, sql, "sqlite: query auth keys", accountID); });
}

base::Result<std::vector<protocol::AuthKey>> AuthKeyOps::ListAllAuthKeys(const base::Context& ctx) {
  static const std::string sql =
      fmt::format("SELECT {} FROM auth_keys ORDER BY created_at DESC, rowid DESC", authKeyColumns);
  return core().withRead(
      ctx, [&](Exec& db) { return listAuthKeys(db, sql, "sqlite: query all auth keys", std::nullopt); });
}

base::Result<void> AuthKeyOps::RevokeAuthKey(const base::Context& ctx, std::string_view accountID,
                                             std::string_view keyID, base::Time at) {
  return core().withConn(ctx, [&](Exec& db) -> base::Result<void> {
    // The revoked_at IS NULL test keeps the first time. Zero rows can then mean already revoked,
    // unknown or another account's key; the lookup below separates the first case from the other
    // two.
    auto u = db.Exec(
        "UPDATE auth_keys SET revoked_at = ? WHERE key_id = ? AND account_id = ? AND revoked_at IS NULL",
        at.Unix(), keyID, accountID);
    if (!u) return base::Fail(base::Wrap(u.error(), "sqlite: revoke auth key"));
    if (u->RowsAffected > 0) return {};
    auto found = db.QueryRow("SELECT 1 FROM auth_keys WHERE key_id = ? AND account_id = ?", keyID, accountID);
    if (!found) return base::Fail(base::Wrap(found.error(), "sqlite: revoke auth key (lookup)"));
    if (found->empty()) return base::Fail(ErrNotFound);
    return {};  // already revoked: the first revocation time stays
  });
}

base::Result<std::int64_t> AuthKeyOps::DeleteAuthKey(const base::Context& ctx, std::string_view accountID,
                                                     std::string_view keyID) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("DELETE FROM auth_keys WHERE key_id = ? AND account_id = ?", keyID, accountID);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "sqlite: delete auth key"));
  return r->RowsAffected;
}

base::Result<std::int64_t> AuthKeyOps::MarkAuthKeyUsed(const base::Context& ctx, std::string_view keyID,
                                                       std::string_view deviceID, base::Time at) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    // Test and write are one statement, so a later claim finds used_at set and matches nothing. A
    // reusable key also gets 0 from its second use on, so 0 alone does not mean the key is spent.
    return db.Exec(
        "UPDATE auth_keys SET used_at = ?, "
        "used_by_device_id = CASE WHEN reusable = 0 THEN ? ELSE used_by_device_id END "
        "WHERE key_id = ? AND used_at IS NULL AND revoked_at IS NULL",
        at.Unix(), deviceID, keyID);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "sqlite: mark auth key used"));
  return r->RowsAffected;
}

}  // namespace store
