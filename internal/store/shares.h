// Cross-account shares: an owner account shares one device, or all of its
// devices, with a grantee account. A share is an invitation ("pending")
// until the grantee accepts it; only "accepted" shares are in effect, and
// "declined", "revoked" and "left" are final. Rows are never deleted by
// these operations: an ended share stays as a tombstone (dismissed by
// either side), and it keeps holding its (scope, grantee) slot as the two
// partial unique indexes decide.
//
// The caps column holds the share's capabilities as written by
// sharecaps::Encode; unreadable text reads as no capabilities.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct CrossAccountShareRow {
  std::string ID;
  std::string OwnerAccountID;
  std::string GranteeAccountID;
  std::string OwnerDeviceID;  // empty: the owner's whole account
  std::string Status;         // "pending", "accepted", "declined", "revoked", "left"
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::vector<std::string> Caps;  // in sharecaps canonical order
};

// A share as its owner's share page shows it.
struct OwnerShareRow {
  CrossAccountShareRow Share;
  bool Dismissed = false;  // the owner hid it
  bool Withdrawn = false;  // revoked while still pending
};

// What a stored empty owner_device_id (not NULL) reads as: an id no device
// has, so such a row is never taken for a whole-account share.
extern const std::string corruptEmptyOwnerDeviceID;

// The share's row with the eight standard columns first; `row` starts at
// column `first`.
CrossAccountShareRow scanShare(const Row& row, std::size_t first = 0);
// The standard column list, in scan order.
inline constexpr std::string_view shareCols =
    "id, owner_account_id, grantee_account_id, owner_device_id, status, created_at, updated_at, caps";

// Inserts a share row with the given capabilities (encoded, duplicates
// merged, sorted) on the caller's connection or transaction. A held slot
// or a taken id gives ErrDuplicate.
base::Result<void> insertShareRow(Exec& db, const std::vector<std::string>& caps, const CrossAccountShareRow& s);

// Capability text helpers; text that does not parse counts as empty.
std::vector<std::string> scanShareCaps(std::string_view text);
bool shareCapsHas(std::string_view text, std::string_view cap);
// The text with cap present (wanted) or absent; changed is false, and the
// text comes back untouched, when it already was.
std::pair<std::string, bool> shareCapsWith(std::string_view text, std::string_view cap, bool wanted);

class ShareOps : protected Family {
 public:
  // Stores the row without the device-terminal marker (that one is written
  // only together with its grant).
  base::Result<void> CreateShare(const base::Context& ctx, const CrossAccountShareRow& s);
  base::Result<CrossAccountShareRow> GetShare(const base::Context& ctx, std::string_view id);

  // Every row of the owner, newest first (ties: latest inserted first).
  base::Result<std::vector<CrossAccountShareRow>> ListSharesByOwner(const base::Context& ctx,
                                                                    std::string_view ownerAccountID);
  base::Result<std::vector<OwnerShareRow>> ListOwnerShareRows(const base::Context& ctx,
                                                              std::string_view ownerAccountID);
  // The grantee's rows it has not dismissed, newest first.
  base::Result<std::vector<CrossAccountShareRow>> ListUndismissedSharesByGrantee(const base::Context& ctx,
                                                                                 std::string_view granteeAccountID);
  // The grantee's accepted rows, in no defined order.
  base::Result<std::vector<CrossAccountShareRow>> ListActiveSharesForGrantee(const base::Context& ctx,
                                                                             std::string_view granteeAccountID);
  // The single-device rows of the device, any status.
  base::Result<std::vector<CrossAccountShareRow>> ListSharesByOwnerDevice(const base::Context& ctx,
                                                                          std::string_view deviceID);
  // Distinct grantees with an accepted share covering the device.
  // Every accepted share, in no defined order.
  base::Result<std::vector<CrossAccountShareRow>> ListAcceptedShares(const base::Context& ctx);
  base::Result<std::vector<std::string>> ListAcceptedShareGranteesForDevice(const base::Context& ctx,
                                                                            std::string_view deviceID,
                                                                            std::string_view ownerAccountID);
  // Whether an accepted share lets A see device B or B see device A.
  base::Result<bool> AreSharedMeshPeers(const base::Context& ctx, std::string_view deviceA,
                                        std::string_view accountA, std::string_view deviceB,
                                        std::string_view accountB);

  // The grantee accepts a pending share, provided the device-terminal grant
  // it was shown still has revision expectedRev (0: none); timed grants
  // then start running from now. A mismatch is ErrVersionConflict and
  // leaves the share pending.
  base::Result<void> AcceptShareWithDevTermRev(const base::Context& ctx, std::string_view id,
                                               std::string_view granteeAccountID, std::int64_t expectedRev,
                                               base::Time now);
  base::Result<void> DeclineShare(const base::Context& ctx, std::string_view id, std::string_view granteeAccountID);
  base::Result<void> RevokeShare(const base::Context& ctx, std::string_view id, std::string_view ownerAccountID);
  base::Result<void> LeaveShare(const base::Context& ctx, std::string_view id, std::string_view granteeAccountID);
  // Hides a revoked share from the acting side's list, once per side.
  base::Result<void> DismissShare(const base::Context& ctx, std::string_view id, std::string_view accountID);
  // Revokes every pending or accepted single-device share of the device.
  base::Result<void> RevokeSharesForOwnerDevice(const base::Context& ctx, std::string_view deviceID);

  // Replaces the capabilities of the owner's share, in any state; the
  // device-terminal marker is kept exactly as it was.
  base::Result<void> UpdateShareCaps(const base::Context& ctx, std::string_view id, std::string_view ownerAccountID,
                                     const std::vector<std::string>& caps);
  // The union of the capabilities of the accepted shares from the owner to
  // the grantee that cover the device, in canonical order.
  base::Result<std::vector<std::string>> ListEffectiveShareCapsForDevice(const base::Context& ctx,
                                                                         std::string_view deviceID,
                                                                         std::string_view ownerAccountID,
                                                                         std::string_view granteeAccountID);
};

}  // namespace store
