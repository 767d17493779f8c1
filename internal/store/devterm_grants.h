// Device-terminal grants of single-device shares: which shell user the
// grantee's windows run as on the shared device, for how long, whether the
// grant is held because the device was detached, and a revision that the
// owner's edits and the grantee's acceptance are checked against.
//
// A grant lives beside its share in cross_account_shares: the writes here
// add or remove the share's "share.devterm" marker together with the
// grant, and a grant whose share ended, lost the marker, or no longer
// matches the grant's device and grantee is an orphan that the sweep
// deletes. Validity columns are Unix seconds; a new grant's revision is
// the write time in Unix microseconds, so a grant cleared and created
// again never shows an old revision. No foreign keys: deletions and the
// periodic sweep clear the rows.
//
// On a standby copy older than the table the plain reads answer as if no
// grant existed; inside a write's transaction that is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"
#include "internal/store/shares.h"

namespace store {

struct DevTermShareGrant {
  std::string ShareID;
  std::string DeviceID;
  std::string GranteeAccountID;
  std::string ShellUser;
  bool Never = false;
  std::int64_t DurationSec = 0;
  std::optional<std::int64_t> UntilUnix;  // absent: never, or the share is still pending
  std::int64_t SinceUnix = 0;
  bool Dedicated = false;
  bool OwnerUserAck = false;
  std::string Hold;  // "" in force, "detach" held
  std::int64_t Rev = 0;
  std::optional<base::Time> ExpireAuditedAt;
  base::Time UpdatedAt;
  std::string UpdatedBy;
};

// A grant with the share facts a viewer's access decision needs.
struct DevTermShareGrantForViewer {
  DevTermShareGrant Grant;
  std::string ShareStatus;
  std::string OwnerAccountID;
  std::string GranteeAccountID;
  std::string OwnerDeviceID;  // by the shares' owner-device rule
  bool DevTermCap = false;    // the share holds "share.devterm"
};

// What the owner chooses for a grant.
struct DevTermShareGrantSpec {
  std::string ShellUser;
  bool Never = false;
  std::int64_t DurationSec = 0;  // 0 with Never, positive otherwise
  bool Dedicated = false;
  bool OwnerUserAck = false;
};

struct DevTermShareGrantWrite {
  std::optional<DevTermShareGrant> Prev;  // absent when the write created the row
  DevTermShareGrant Cur;                  // read back in the same transaction
  std::vector<DevTermShareGrant> Displaced;  // rows of ended shares of the pair, deleted
};

class DevTermShareGrantOps : protected Family {
 public:
  // ErrNotFound when there is no such grant.
  base::Result<DevTermShareGrant> GetDevTermShareGrant(const base::Context& ctx, std::string_view shareID,
                                                       std::string_view deviceID);
  // ErrNotFound without a grant or when its share row is gone.
  base::Result<DevTermShareGrantForViewer> GetDevTermShareGrantForViewer(const base::Context& ctx,
                                                                         std::string_view deviceID,
                                                                         std::string_view granteeAccountID);
  // By grantee, then share.
  base::Result<std::vector<DevTermShareGrant>> ListDevTermShareGrantsForDevice(const base::Context& ctx,
                                                                               std::string_view deviceID);
  // By device, then share.
  base::Result<std::vector<DevTermShareGrant>> ListDevTermShareGrantsForGrantee(const base::Context& ctx,
                                                                                std::string_view granteeAccountID);
  // By device, then grantee.
  base::Result<std::vector<DevTermShareGrant>> ListAllDevTermShareGrants(const base::Context& ctx);
  // Timed grants whose end is at or before now and whose expiry was not
  // audited yet, by end, then share.
  base::Result<std::vector<DevTermShareGrant>> ListDevTermShareGrantsExpireUnaudited(const base::Context& ctx,
                                                                                     base::Time now);

  // Inserts a single-device share (its caps gain the marker) and its grant
  // in one transaction; a whole-account share is
  // ErrDevTermGrantNeedsDeviceShare before anything is written.
  base::Result<DevTermShareGrantWrite> CreateShareWithDevTermGrant(const base::Context& ctx,
                                                                   const CrossAccountShareRow& share,
                                                                   const DevTermShareGrantSpec& spec,
                                                                   std::string_view actor, base::Time now);
  // Creates (expectedRev 0) or edits the grant of the owner's live
  // single-device share; a revision that moved is ErrVersionConflict.
  // Without setValidity the requested Never and DurationSec are ignored.
  base::Result<DevTermShareGrantWrite> SetDevTermShareGrant(const base::Context& ctx, std::string_view shareID,
                                                            std::string_view ownerAccountID,
                                                            std::int64_t expectedRev,
                                                            const DevTermShareGrantSpec& spec, bool setValidity,
                                                            std::string_view actor, base::Time now);
  // Deletes every grant of the owner's share (any state) and removes the
  // marker; returns the deleted rows.
  base::Result<std::vector<DevTermShareGrant>> ClearDevTermShareGrant(const base::Context& ctx,
                                                                      std::string_view shareID,
                                                                      std::string_view ownerAccountID,
                                                                      base::Time now);
  // The same for a share that ended or is gone; a pending or accepted
  // share is ErrVersionConflict.
  base::Result<std::vector<DevTermShareGrant>> ClearDevTermShareGrantsForEndedShare(const base::Context& ctx,
                                                                                    std::string_view shareID,
                                                                                    base::Time now);
  // Sets the hold ("" restores, "detach" holds) of the owner's live share's
  // grant and returns it; ErrNotFound without one.
  base::Result<DevTermShareGrant> SetDevTermShareGrantHold(const base::Context& ctx, std::string_view shareID,
                                                           std::string_view ownerAccountID, std::string_view hold,
                                                           std::string_view actor, base::Time now);
  // Holds every unheld grant of a detached device; returns them as held.
  base::Result<std::vector<DevTermShareGrant>> HoldDevTermShareGrantsOnDetachedDevices(const base::Context& ctx,
                                                                                        std::string_view actor,
                                                                                        base::Time now);
  // Deletes the grants whose share or device is gone or no longer matches;
  // returns them in the order read.
  base::Result<std::vector<DevTermShareGrant>> DeleteOrphanDevTermShareGrants(const base::Context& ctx);
  // Records that the expiry at untilUnix was audited; true when this call
  // changed the row.
  base::Result<bool> MarkDevTermShareGrantExpireAudited(const base::Context& ctx, std::string_view shareID,
                                                        std::string_view deviceID, std::int64_t untilUnix,
                                                        base::Time now);
  // The viewer's rows of the device in the four (device, viewer) tables.
  base::Result<void> DeleteDevTermViewerRowsForDevice(const base::Context& ctx, std::string_view deviceID,
                                                      std::string_view viewerAccountID);

 protected:
  ~DevTermShareGrantOps() = default;
};

}  // namespace store
