// Per-viewer relay choices and relay leases of device terminals, and the
// per-device terminal settings (the owner's shell user). Times are stored
// fixed width (termgwFixed) so that text order is time order. None of the
// tables has a foreign key: device and account deletion clear them
// (terminal_hooks.h).
//
// On a standby copy older than these tables the reads answer as if there
// were no row; the writes and the lease expiry run only on the primary.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct DevTermRelayLease {
  std::string DeviceID;
  std::string ViewerAccountID;
  std::string RelayID;
  base::Time ExpiresAt;
};

struct DevTermDeviceSettings {
  std::string DeviceID;
  std::string OwnerUser;  // "" = none set
  std::string GuestUser;  // reserved; always ""
  base::Time UpdatedAt;
  std::string UpdatedBy;
};

// Reads every row of a lease query (device, viewer, relay, expires_at);
// the first unreadable expiry fails the whole read.
base::Result<std::vector<DevTermRelayLease>> scanDevTermLeases(const Rows& rows);

class DevTermLeaseOps : protected Family {
 public:
  // The viewer's chosen relay for the device ("" = the device's default
  // relay, still a choice); nullopt when the viewer never chose.
  base::Result<std::optional<std::string>> GetDevTermRelayChoice(const base::Context& ctx, std::string_view deviceID,
                                                                 std::string_view viewerAccountID);
  base::Result<void> SetDevTermRelayChoice(const base::Context& ctx, std::string_view deviceID,
                                           std::string_view viewerAccountID, std::string_view relayID,
                                           base::Time now);

  // The viewer's leases on the device that end strictly after now, by
  // relay id. Ended rows stay until the expiry deletes them.
  base::Result<std::vector<DevTermRelayLease>> ListDevTermRelayLeases(const base::Context& ctx,
                                                                      std::string_view deviceID,
                                                                      std::string_view viewerAccountID,
                                                                      base::Time now);
  // Writes the lease's end, later or earlier than a stored one.
  base::Result<void> UpsertDevTermRelayLease(const base::Context& ctx, const DevTermRelayLease& lease);
  // Deletes, in one transaction, every lease that ends at or before now
  // and returns them in the order read; any failure deletes nothing.
  base::Result<std::vector<DevTermRelayLease>> DeleteExpiredDevTermRelayLeases(const base::Context& ctx,
                                                                               base::Time now);

  // ErrNotFound when the device has no row.
  base::Result<DevTermDeviceSettings> GetDevTermDeviceSettings(const base::Context& ctx, std::string_view deviceID);
  // Sets the owner's shell user ("" clears it); a new row gets an empty
  // guest user, an existing one keeps its own.
  base::Result<void> SetDevTermOwnerUser(const base::Context& ctx, std::string_view deviceID,
                                         std::string_view ownerUser, std::string_view writerAccountID,
                                         base::Time now);

 protected:
  ~DevTermLeaseOps() = default;
};

}  // namespace store
