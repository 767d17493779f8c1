// Account rights: role, device quota and capability grants, and the
// start-up repair of the owner mark.
#include "internal/store/roles.h"

#include <fmt/format.h>

#include <vector>

#include "internal/protocol/accounts.h"
#include "internal/store/devices.h"

namespace store {

// Refusing "owner" here leaves HealOwnerAnchor as the one place in this file that writes it.
// SQLite counts a matched row as changed even when the value stays the same, so zero affected rows
// means that the account does not exist, not that it already had the role.
base::Result<void> setAccountRole(Exec& db, std::string_view accountID, std::string_view role) {
  if (role != "admin" && role != "member") return base::Fail(ErrInvalidRole);
  auto res = db.Exec("UPDATE accounts SET role = ? WHERE id = ?", role, accountID);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: set account role"));
  if (res->RowsAffected == 0) return base::Fail(ErrNotFound);
  return {};
}

base::Result<std::string> RolesOps::GetAccountRole(const base::Context& ctx, std::string_view accountID) {
  return core().withRead(ctx, [&](Exec& db) -> base::Result<std::string> {
    auto row = db.QueryRow("SELECT role FROM accounts WHERE id = ?", accountID);
    if (!row) return base::Fail(base::Wrap(row.error(), "sqlite: get account role"));
    if (row->empty()) return base::Fail(ErrNotFound);
    return row->TakeText(0);
  });
}

base::Result<void> RolesOps::SetAccountRole(const base::Context& ctx, std::string_view accountID,
                                            std::string_view role) {
  // Checked here as well so that a bad role is refused before a connection is asked for.
  // setAccountRole repeats the check for callers that bring their own transaction.
  if (role != "admin" && role != "member") return base::Fail(ErrInvalidRole);
  return core().withConn(ctx, [&](Exec& db) { return setAccountRole(db, accountID, role); });
}

base::Result<std::int64_t> RolesOps::GetDeviceQuota(const base::Context& ctx, std::string_view accountID) {
  return core().withRead(ctx, [&](Exec& db) -> base::Result<std::int64_t> {
    auto row = db.QueryRow("SELECT device_quota FROM accounts WHERE id = ?", accountID);
    if (!row) return base::Fail(base::Wrap(row.error(), "sqlite: get device quota"));
    if (row->empty()) return base::Fail(ErrNotFound);
    return row->Int(0);
  });
}

base::Result<void> RolesOps::SetDeviceQuota(const base::Context& ctx, std::string_view accountID,
                                            std::int64_t quota) {
  return core().withConn(ctx, [&](Exec& db) -> base::Result<void> {
    auto res = db.Exec("UPDATE accounts SET device_quota = ? WHERE id = ?", quota, accountID);
    if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: set device quota"));
    if (res->RowsAffected == 0) return base::Fail(ErrNotFound);
    return {};
  });
}

base::Result<std::int64_t> RolesOps::CountDevicesByAccount(const base::Context& ctx, std::string_view accountID) {
  // A read-write open keeps the count (device_counts.cpp); a read-only copy
  // may come from a build without it and counts the rows.
  const bool kept = !core().readOnly();
  return core().withConn(ctx, [&](Exec& db) -> base::Result<std::int64_t> {
    // The kept count is read through the same connection. The query below is the fallback and must
    // mean the same thing, which is why it leaves out revoked devices.
    if (kept) {
      auto n = countLiveDevicesOn(db, accountID);
      if (!n) return base::Fail(base::Wrap(n.error(), "sqlite: count devices by account"));
      return n;
    }
    auto row = db.QueryRow("SELECT COUNT(*) FROM devices WHERE account_id = ? AND revoked_at IS NULL", accountID);
    if (!row) return base::Fail(base::Wrap(row.error(), "sqlite: count devices by account"));
    // An aggregate without GROUP BY yields one row even when nothing matches, so an unknown
    // account gives 0 here and not ErrNotFound.
    return row->empty() ? 0 : row->Int(0);
  });
}

base::Result<std::map<std::string, bool>> RolesOps::ListCapabilities(const base::Context& ctx,
                                                                     std::string_view accountID) {
  return core().withRead(ctx, [&](Exec& db) -> base::Result<std::map<std::string, bool>> {
    auto rows = db.Query("SELECT capability FROM account_capabilities WHERE account_id = ?", accountID);
    if (!rows) return base::Fail(base::Wrap(rows.error(), "sqlite: list capabilities"));
    std::map<std::string, bool> out;
    for (auto& row : *rows) out.emplace(row.TakeText(0), true);
    return out;
  });
}

namespace {

// OR IGNORE skips a pair that is already stored but does not cover foreign keys, so granting to a
// missing account still fails. Because repeats are harmless, GrantCapabilities can safely run its
// whole list a second time.
base::Result<void> grantCapabilityOn(Exec& db, std::string_view accountID, std::string_view cap) {
  auto res =
      db.Exec("INSERT OR IGNORE INTO account_capabilities (account_id, capability) VALUES (?, ?)", accountID, cap);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: grant capability"));
  return {};
}

}  // namespace

base::Result<void> RolesOps::GrantCapability(const base::Context& ctx, std::string_view accountID,
                                             std::string_view cap) {
  return core().withConn(ctx, [&](Exec& db) { return grantCapabilityOn(db, accountID, cap); });
}

// Tries the whole list in one transaction and falls back to single grants when that does not
// commit. With four grants and a refusal of the third, the first two are committed, the fourth is
// never tried and the result carries At = 2.
std::optional<CapabilityGrantFailure> RolesOps::GrantCapabilities(const base::Context& ctx,
                                                                  std::span<const CapabilityGrant> grants) {
  if (grants.empty()) return std::nullopt;
  std::optional<CapabilityGrantFailure> failed;
  auto done = core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    for (std::size_t i = 0; i < grants.size(); ++i) {
      auto r = grantCapabilityOn(tx, grants[i].AccountID, grants[i].Capability);
      if (r) continue;
      // A failure that ended the transaction took the grants before it along.
      if (!tx.InTransaction()) return r;
      // The failure is kept outside the callback and the callback reports success, because
      // returning the error would roll back the grants already made.
      failed = CapabilityGrantFailure{.At = i, .Err = r.error()};
      return {};  // the grants before it are committed
    }
    return {};
  });
  // Committed, so `failed` is either empty or names the grant that stopped the run. When the
  // transaction did not commit, `failed` is dropped and the loop below starts again from the first
  // grant; its own outcome is what the caller gets.
  if (done) return failed;
  // Each grant now stands alone, so a failure that rolls back its transaction cannot take earlier
  // grants with it.
  for (std::size_t i = 0; i < grants.size(); ++i) {
    if (auto r = GrantCapability(ctx, grants[i].AccountID, grants[i].Capability); !r) {
      return CapabilityGrantFailure{.At = i, .Err = r.error()};
    }
  }
  return std::nullopt;
}

base::Result<void> RolesOps::RevokeCapability(const base::Context& ctx, std::string_view accountID,
                                              std::string_view cap) {
  return core().withConn(ctx, [&](Exec& db) -> base::Result<void> {
    auto res = db.Exec("DELETE FROM account_capabilities WHERE account_id = ? AND capability = ?", accountID, cap);
    if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: revoke capability"));
    return {};
  });
}

base::Result<HealOwnerResult> RolesOps::HealOwnerAnchor(const base::Context& ctx, std::string_view adminEmail) {
  const std::string email = protocol::NormalizeEmail(adminEmail);
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<HealOwnerResult> {
    HealOwnerResult out;
    // With an empty e-mail the first condition holds for every row, so every owner is listed.
    // Otherwise only owners under another address are. The stored side is lower-cased because
    // older rows may hold mixed case.
    auto ghosts = tx.Query("SELECT id FROM accounts WHERE role = 'owner' AND (? = '' OR lower(email) <> ?)", email,
                           email);
    if (!ghosts) return base::Fail(base::Wrap(ghosts.error(), "sqlite: heal owner anchor (list ghosts)"));
    std::vector<std::string> ids;
    for (auto& row : *ghosts) ids.push_back(row.TakeText(0));
    for (const auto& id : ids) {
      // A failure for any one account leaves the callback with an error, which also undoes the
      // demotions made before it.
      if (auto r = setAccountRole(tx, id, "admin"); !r) {
        return base::Fail(base::Wrap(r.error(), fmt::format("sqlite: heal owner anchor (demote ghost {})", id)));
      }
      ++out.Demoted;
    }
    // No address means nobody to promote; returning a value here commits the demotions.
    if (email.empty()) return out;

    auto owner = tx.QueryRow("SELECT id FROM accounts WHERE lower(email) = ?", email);
    if (!owner) return base::Fail(base::Wrap(owner.error(), "sqlite: heal owner anchor lookup flag email"));
    // The same holds when no account has the address: the demotions stand, and OwnerFound stays
    // false to tell the caller.
    if (owner->empty()) return out;
    // Written directly because setAccountRole refuses "owner". It also runs when the account is
    // already the owner, which leaves the role as it was, so repeating the repair is harmless.
    if (auto r = tx.Exec("UPDATE accounts SET role = 'owner' WHERE id = ?", owner->Text(0)); !r) {
      return base::Fail(base::Wrap(r.error(), "sqlite: heal owner anchor (promote owner)"));
    }
    out.OwnerFound = true;
    return out;
  });
}

}  // namespace store
