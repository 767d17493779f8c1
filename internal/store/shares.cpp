// Cross-account shares: creating, accepting, declining, revoking, leaving
// and dismissing shares, their capabilities, and the listings.
#include "internal/store/shares.h"

#include <optional>

#include <fmt/format.h>

#include "internal/sharecaps/sharecaps.h"
#include "internal/store/keptreads.h"

namespace store {

// Stands for an owner device stored as empty text instead of NULL. The explicit length of 30 (one
// NUL and 29 letters and hyphens) is needed because construction from a plain literal would stop
// at the leading NUL and give an empty string. Keep it in step with the text.
const std::string corruptEmptyOwnerDeviceID = std::string("\0corrupt-empty-owner-device-id", 30);

namespace {

// A stamp that does not parse becomes a default Time, so one bad row does not fail a whole
// listing.
base::Time lenientTime(const std::string& s) {
  auto t = parseAnyTime(s);
  return t ? *t : base::Time{};
}

// Newest first by creation time with its milliseconds, ties by insertion
// order, latest first. strftime's %f keeps the milliseconds on every
// SQLite version (datetime's 'subsec' modifier is newer than 3.42).
constexpr std::string_view newestFirst =
    " ORDER BY strftime('%Y-%m-%d %H:%M:%f', created_at) DESC, rowid DESC";

std::vector<CrossAccountShareRow> scanShareRows(const Rows& rows) {
  std::vector<CrossAccountShareRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(scanShare(r));
  return out;
}

// `where` and `order` are pasted into the SQL, so they must be fixed text and not caller input;
// `arg` alone is bound, which means `where` needs exactly one placeholder. `order` is either empty
// or starts with a space, as it follows `where` directly. `what` becomes the prefix of a failure.
base::Result<std::vector<CrossAccountShareRow>> listShares(Core& core, const base::Context& ctx,
                                                           std::string_view where, std::string_view order,
                                                           std::string_view arg, std::string_view what) {
  // On a reader, as every other read: a peer-list answer makes two of
  // these, and on the writer they waited for whatever write was under way.
  auto rows = core.withRead(ctx, [&](Exec& db) {
    return db.Query(fmt::format("SELECT {} FROM cross_account_shares WHERE {}{}", shareCols, where, order), arg);
  });
  if (!rows) return base::Fail(base::Wrap(rows.error(), what));
  return scanShareRows(*rows);
}

// A guarded transition: no row changed is ErrNotFound.
base::Result<void> transition(const base::Result<ExecResult>& r, std::string_view what) {
  if (!r) return base::Fail(base::Wrap(r.error(), what));
  // An unknown id, another account's share and a share in the wrong status all end here, and the
  // caller cannot tell them apart.
  if (r->RowsAffected == 0) return base::Fail(ErrNotFound);
  return {};
}

}  // namespace

// Reads eight columns starting at `first`, in the order id, owner, grantee, owner device, status,
// created, updated, caps. shareCols must list them in that same order.
CrossAccountShareRow scanShare(const Row& r, std::size_t first) {
  CrossAccountShareRow s{
      .ID = r.Text(first + 0),
      .OwnerAccountID = r.Text(first + 1),
      .GranteeAccountID = r.Text(first + 2),
      .Status = r.Text(first + 4),
      .CreatedAt = lenientTime(r.Text(first + 5)),
      .UpdatedAt = lenientTime(r.Text(first + 6)),
      .Caps = scanShareCaps(r.Text(first + 7)),
  };
  if (!r.IsNull(first + 3)) {
    s.OwnerDeviceID = r.Text(first + 3);
    // An empty OwnerDeviceID in the struct means NULL, a share of all the owner's devices. Leaving
    // corrupt empty text as it is would turn a share tied to one device into an account-wide one,
    // so it gets the marker.
    if (s.OwnerDeviceID.empty()) s.OwnerDeviceID = corruptEmptyOwnerDeviceID;
  }
  return s;
}

std::vector<std::string> scanShareCaps(std::string_view text) { return sharecaps::ParseFailClosed(text).Sorted(); }

bool shareCapsHas(std::string_view text, std::string_view cap) { return sharecaps::ParseFailClosed(text).Has(cap); }

// Returns the new text and whether it differs. When the capability is already as wanted, the
// stored text comes back byte for byte with false, not re-encoded. Otherwise it is dropped or
// added: from a and b, removing b encodes a alone and gives true.
std::pair<std::string, bool> shareCapsWith(std::string_view text, std::string_view cap, bool wanted) {
  const auto cur = sharecaps::ParseFailClosed(text);
  if (cur.Has(cap) == wanted) return {std::string(text), false};
  std::vector<std::string> list;
  for (auto& c : cur.Sorted()) {
    if (c != cap) list.push_back(std::move(c));
  }
  if (wanted) list.emplace_back(cap);
  return {sharecaps::Encode(sharecaps::NewSet(list)), true};
}

base::Result<void> insertShareRow(Exec& db, const std::vector<std::string>& caps, const CrossAccountShareRow& s) {
  std::optional<std::string_view> device;
  // The reverse of scanShare: an empty device is bound as NULL, which the access queries read as
  // every device of the owner.
  if (!s.OwnerDeviceID.empty()) device = s.OwnerDeviceID;
  auto r = db.Exec(
      "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
      "created_at, updated_at, caps) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      s.ID, s.OwnerAccountID, s.GranteeAccountID, device, s.Status, rfc3339(s.CreatedAt), rfc3339(s.UpdatedAt),
      sharecaps::Encode(sharecaps::NewSet(caps)));
  if (!r) {
    // ErrDuplicate is returned without a prefix, unlike other failures, so a clash can be told
    // from a broken database.
    if (isUniqueViolation(r.error())) return base::Fail(ErrDuplicate);
    return base::Fail(base::Wrap(r.error(), "create share"));
  }
  return {};
}

// CapDevTerm is taken out before the insert, so a share cannot be created with it through this
// method. The filtered list is passed separately because insertShareRow stores its `caps` argument
// and ignores s.Caps.
base::Result<void> ShareOps::CreateShare(const base::Context& ctx, const CrossAccountShareRow& s) {
  std::vector<std::string> caps;
  for (const auto& c : s.Caps) {
    if (c != sharecaps::CapDevTerm) caps.push_back(c);
  }
  return core().withConn(ctx, [&](Exec& db) { return insertShareRow(db, caps, s); });
}

base::Result<CrossAccountShareRow> ShareOps::GetShare(const base::Context& ctx, std::string_view id) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow(fmt::format("SELECT {} FROM cross_account_shares WHERE id = ?", shareCols), id);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "get share"));
  if (row->empty()) return base::Fail(ErrNotFound);
  return scanShare(*row);
}

base::Result<std::vector<CrossAccountShareRow>> ShareOps::ListSharesByOwner(const base::Context& ctx,
                                                                            std::string_view ownerAccountID) {
  // Read by every peer-list answer: kept while the shares are unchanged.
  auto& kept = keptReads(core());
  TRY_ASSIGN(rows, kept.sharesByOwner.Get(kept.watch, Watched::Shares, ownerAccountID, [&] {
    return listShares(core(), ctx, "owner_account_id = ?", newestFirst, ownerAccountID, "list shares by owner");
  }));
  return *rows;
}

base::Result<std::vector<OwnerShareRow>> ShareOps::ListOwnerShareRows(const base::Context& ctx,
                                                                      std::string_view ownerAccountID) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return db.Query(fmt::format("SELECT {}, owner_dismissed_at IS NOT NULL, withdrawn_at IS NOT NULL "
                                "FROM cross_account_shares WHERE owner_account_id = ?{}",
                                shareCols, newestFirst),
                    ownerAccountID);
  });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list owner share rows"));
  std::vector<OwnerShareRow> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // Columns 0 to 7 belong to scanShare, so the two flags added to the SELECT are 8 and 9. A
    // column added to shareCols moves both.
    out.push_back({.Share = scanShare(r), .Dismissed = r.Int(8) != 0, .Withdrawn = r.Int(9) != 0});
  }
  return out;
}

base::Result<std::vector<CrossAccountShareRow>> ShareOps::ListUndismissedSharesByGrantee(
    const base::Context& ctx, std::string_view granteeAccountID) {
  return listShares(core(), ctx, "grantee_account_id = ? AND grantee_dismissed_at IS NULL", newestFirst,
                    granteeAccountID, "list undismissed shares by grantee");
}

base::Result<std::vector<CrossAccountShareRow>> ShareOps::ListActiveSharesForGrantee(
    const base::Context& ctx, std::string_view granteeAccountID) {
  auto& kept = keptReads(core());
  TRY_ASSIGN(rows, kept.activeForGrantee.Get(kept.watch, Watched::Shares, granteeAccountID, [&] {
    // The empty order leaves the rows in whatever order SQLite finds them; callers must not rely
    // on it.
    return listShares(core(), ctx, "grantee_account_id = ? AND status = 'accepted'", "", granteeAccountID,
                      "list active shares for grantee");
  }));
  return *rows;
}

// Finds shares tied to this very device. Account-wide shares have a NULL owner_device_id, which
// never equals the bound id, so they are left out.
base::Result<std::vector<CrossAccountShareRow>> ShareOps::ListSharesByOwnerDevice(const base::Context& ctx,
                                                                                  std::string_view deviceID) {
  return listShares(core(), ctx, "owner_device_id = ?", "", deviceID, "list shares by owner device");
}

base::Result<std::vector<CrossAccountShareRow>> ShareOps::ListAcceptedShares(const base::Context& ctx) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return db.Query(fmt::format("SELECT {} FROM cross_account_shares WHERE status = 'accepted'", shareCols));
  });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list accepted shares"));
  return scanShareRows(*rows);
}

// Matches shares of this device and account-wide shares of its owner. DISTINCT matters because one
// grantee may hold both kinds and should be listed once.
base::Result<std::vector<std::string>> ShareOps::ListAcceptedShareGranteesForDevice(const base::Context& ctx,
                                                                                    std::string_view deviceID,
                                                                                    std::string_view ownerAccountID) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return db.Query(
        "SELECT DISTINCT grantee_account_id FROM cross_account_shares WHERE status = 'accepted' AND "
        "(owner_device_id = ? OR (owner_account_id = ? AND owner_device_id IS NULL))",
        deviceID, ownerAccountID);
  });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list accepted share grantees for device"));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(r.Text(0));
  return out;
}

// True when an accepted share links the two in either direction. The first arm has B's account as
// owner and A's as grantee, the second the reverse, which is why the arguments swap. If account 2
// shares all its devices with account 1, the answer is the same whichever device comes first; a
// share limited to a third device does not count.
base::Result<bool> ShareOps::AreSharedMeshPeers(const base::Context& ctx, std::string_view deviceA,
                                                std::string_view accountA, std::string_view deviceB,
                                                std::string_view accountB) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow(
        "SELECT EXISTS (SELECT 1 FROM cross_account_shares WHERE status = 'accepted' AND ("
        "(owner_account_id = ? AND grantee_account_id = ? AND (owner_device_id = ? OR owner_device_id IS NULL)) OR "
        "(owner_account_id = ? AND grantee_account_id = ? AND (owner_device_id = ? OR owner_device_id IS NULL))))",
        accountB, accountA, deviceB, accountA, accountB, deviceA);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "are shared mesh peers"));
  return !row->empty() && row->Int(0) != 0;
}

// The status changes before the grant revision is checked, so the steps must stay in one
// transaction: a conflict found later must not leave the share accepted.
base::Result<void> ShareOps::AcceptShareWithDevTermRev(const base::Context& ctx, std::string_view id,
                                                       std::string_view granteeAccountID, std::int64_t expectedRev,
                                                       base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    TRY(transition(tx.Exec("UPDATE cross_account_shares SET status = 'accepted', updated_at = ? "
                           "WHERE id = ? AND grantee_account_id = ? AND status = 'pending'",
                           rfc3339(now), id, granteeAccountID),
                   "accept share"));
    std::int64_t rev = 0;
    auto row = tx.QueryRow("SELECT COALESCE(MAX(rev), 0) FROM devterm_share_grants WHERE share_id = ?", id);
    if (!row) {
      // A database without the grants table counts as having no grant, the same revision 0 that
      // COALESCE gives for a share without grant rows.
      if (!isMissingTable(row.error())) return base::Fail(base::Wrap(row.error(), "accept share: read devterm grant rev"));
    } else if (!row->empty()) {
      rev = row->Int(0);
    }
    // The caller passes the revision it saw. If that was 3 and the grant has since moved to 4, the
    // acceptance is refused, so nobody accepts terms they were not shown.
    if (rev != expectedRev) return base::Fail(ErrVersionConflict);
    if (rev == 0) return {};
    // The grant's time starts to run at acceptance: accepted at 1000 with a duration of 3600, it
    // ends at 4600. Rows whose never is not 0 keep their expiry untouched.
    auto up = tx.Exec(
        "UPDATE devterm_share_grants SET until_unix = ? + duration_sec, expire_audited_at = NULL "
        "WHERE share_id = ? AND never = 0",
        now.Unix(), id);
    if (!up) return base::Fail(base::Wrap(up.error(), "accept share: materialize devterm grant expiry"));
    return {};
  });
}

// The status is part of the WHERE, so a share already accepted, declined or revoked is not changed
// and gives ErrNotFound.
base::Result<void> ShareOps::DeclineShare(const base::Context& ctx, std::string_view id,
                                          std::string_view granteeAccountID) {
  const std::string now = rfc3339(base::Time::Now());
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "UPDATE cross_account_shares SET status = 'declined', updated_at = ? "
        "WHERE id = ? AND grantee_account_id = ? AND status = 'pending'",
        now, id, granteeAccountID);
  });
  return transition(r, "decline share");
}

// SQLite works out every right-hand side from the old row, so the CASE still sees the status
// before this update. Revoking a pending share stamps withdrawn_at; revoking an accepted one
// leaves it NULL.
base::Result<void> ShareOps::RevokeShare(const base::Context& ctx, std::string_view id,
                                         std::string_view ownerAccountID) {
  const std::string now = rfc3339(base::Time::Now());
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "UPDATE cross_account_shares SET status = 'revoked', updated_at = ?, "
        "withdrawn_at = CASE WHEN status = 'pending' THEN ? ELSE NULL END "
        "WHERE id = ? AND owner_account_id = ? AND status IN ('pending', 'accepted')",
        now, now, id, ownerAccountID);
  });
  return transition(r, "revoke share");
}

// Works on accepted shares; a pending one is turned down with DeclineShare instead.
base::Result<void> ShareOps::LeaveShare(const base::Context& ctx, std::string_view id,
                                        std::string_view granteeAccountID) {
  const std::string now = rfc3339(base::Time::Now());
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "UPDATE cross_account_shares SET status = 'left', updated_at = ? "
        "WHERE id = ? AND grantee_account_id = ? AND status = 'accepted'",
        now, id, granteeAccountID);
  });
  return transition(r, "leave share");
}

// Each side hides a revoked share for itself, and the CASEs leave the other side's stamp alone.
// The WHERE repeats the test for a missing stamp, so a second dismissal by the same account
// changes no row and gives ErrNotFound instead of moving the first stamp.
base::Result<void> ShareOps::DismissShare(const base::Context& ctx, std::string_view id, std::string_view accountID) {
  const std::string now = rfc3339(base::Time::Now());
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "UPDATE cross_account_shares SET "
        "owner_dismissed_at = CASE WHEN owner_account_id = ? AND owner_dismissed_at IS NULL THEN ? "
        "ELSE owner_dismissed_at END, "
        "grantee_dismissed_at = CASE WHEN grantee_account_id = ? AND grantee_dismissed_at IS NULL THEN ? "
        "ELSE grantee_dismissed_at END "
        "WHERE id = ? AND status = 'revoked' AND ("
        "(owner_account_id = ? AND owner_dismissed_at IS NULL) OR "
        "(grantee_account_id = ? AND grantee_dismissed_at IS NULL))",
        accountID, now, accountID, now, id, accountID, accountID);
  });
  return transition(r, "dismiss share");
}

// A device without open shares is a normal case, so zero changed rows is success here and
// transition is not used. Account-wide shares stay in force, as they name no device.
base::Result<void> ShareOps::RevokeSharesForOwnerDevice(const base::Context& ctx, std::string_view deviceID) {
  const std::string now = rfc3339(base::Time::Now());
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "UPDATE cross_account_shares SET status = 'revoked', updated_at = ?, "
        "withdrawn_at = CASE WHEN status = 'pending' THEN ? ELSE NULL END "
        "WHERE owner_device_id = ? AND status IN ('pending', 'accepted')",
        now, now, deviceID);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "revoke shares for owner device"));
  return {};
}

// Replaces the capabilities except CapDevTerm, which this path can neither grant nor remove: with
// x and CapDevTerm stored, a request for y leaves y and CapDevTerm. Reading the current set and
// writing the new one share a transaction, so that a change in between is not lost.
base::Result<void> ShareOps::UpdateShareCaps(const base::Context& ctx, std::string_view id,
                                             std::string_view ownerAccountID, const std::vector<std::string>& caps) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    auto row = tx.QueryRow("SELECT caps FROM cross_account_shares WHERE id = ? AND owner_account_id = ?", id,
                           ownerAccountID);
    if (!row) return base::Fail(base::Wrap(row.error(), "update share caps: read current"));
    if (row->empty()) return base::Fail(ErrNotFound);
    const auto cur = sharecaps::ParseFailClosed(row->Text(0));
    sharecaps::Set next;
    for (const auto& c : caps) {
      if (c != sharecaps::CapDevTerm) next.Add(c);
    }
    if (cur.Has(sharecaps::CapDevTerm)) next.Add(std::string(sharecaps::CapDevTerm));
    auto up = tx.Exec("UPDATE cross_account_shares SET caps = ?, updated_at = ? WHERE id = ? AND owner_account_id = ?",
                      sharecaps::Encode(next), rfc3339(base::Time::Now()), id, ownerAccountID);
    if (!up) return base::Fail(base::Wrap(up.error(), "update share caps"));
    return {};
  });
}

base::Result<std::vector<std::string>> ShareOps::ListEffectiveShareCapsForDevice(const base::Context& ctx,
                                                                                 std::string_view deviceID,
                                                                                 std::string_view ownerAccountID,
                                                                                 std::string_view granteeAccountID) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return db.Query(
        "SELECT caps FROM cross_account_shares WHERE status = 'accepted' AND grantee_account_id = ? AND "
        "owner_account_id = ? AND (owner_device_id = ? OR owner_device_id IS NULL)",
        granteeAccountID, ownerAccountID, deviceID);
  });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list effective share caps"));
  // A device share and an account-wide share can apply at once, so the result is their union: x
  // from one and x, y from the other give x, y. No accepted share gives an empty list, not an
  // error.
  sharecaps::Set all;
  for (const auto& r : *rows) {
    for (auto& c : scanShareCaps(r.Text(0))) all.Add(std::move(c));
  }
  return all.Sorted();
}

}  // namespace store
