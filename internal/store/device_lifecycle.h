// A device row's life (revocation, restoration, the auth-key sweep, hard
// deletion, detaching) and the single attributes an agent reports or
// enrolment decides (last contact and online stretch, address change and
// its acknowledgement, agent session, home region and fail-over, machine
// key, enrolling key, DNS forwarder).
//
// Revocation and deletion clear the device's rows in the tables that carry
// no foreign key to devices (link status, disconnect episodes, command
// status, diagnostics) in the same transaction; deletion also clears the
// upgrade result and the terminal tables. The tables with a cascading
// foreign key lose their rows with the device row itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

// Removes the device's telemetry and command rows, on the caller's
// transaction, in this order: link status and disconnect episodes (as
// reporter or peer), command status, diagnostics results and requests.
// Stops at the first failure.
base::Result<void> pruneDeviceTelemetry(Exec& tx, std::string_view deviceID);

// What RevokeDevicesByAuthKey did: the number of devices revoked and,
// when something failed, the error (the count stays meaningful with it).
struct RevokeDevicesResult {
  std::int64_t Count = 0;
  std::optional<base::Error> Err;
};

class DeviceLifecycleOps : protected Family {
 public:
  // Revokes the live row now and clears the management-server flag; with
  // an administrator's e-mail also stamps device_status. Prunes the
  // device's telemetry. An unknown or already revoked id does nothing and
  // succeeds.
  base::Result<void> RevokeDevice(const base::Context& ctx, std::string_view id, std::string_view adminEmail);
  // Clears revoked_at (the pruned rows and the hub flag stay gone); an
  // unknown id succeeds.
  base::Result<void> RestoreDevice(const base::Context& ctx, std::string_view id);
  // Revokes, at `at`, every live row of the account enrolled with the key,
  // then cleans each revoked device up in its own transaction. A failed
  // clean-up does not stop the others; the errors come back joined.
  RevokeDevicesResult RevokeDevicesByAuthKey(const base::Context& ctx, std::string_view accountID,
                                             std::string_view keyID, std::string_view adminEmail, base::Time at);
  // Records the enrolling key on the row, revoked or not; no row is no error.
  base::Result<void> SetDeviceEnrolledByKey(const base::Context& ctx, std::string_view id, std::string_view keyID);
  // Removes the row (revoked or not) with every row that refers to the
  // device, in one transaction. `actor` is not stored. An unknown id
  // succeeds.
  base::Result<void> DeleteDevice(const base::Context& ctx, std::string_view id, std::string_view actor);
  // Gives the row (revoked or not) a new address; an address held by a
  // device-terminal relay or another device row gives ErrDuplicate. No
  // IPv6 address clears virtual_ipv6. applied_vip is left as it was.
  base::Result<void> UpdateDeviceVirtualIP(const base::Context& ctx, std::string_view id, std::string_view ipv4,
                                           const std::optional<std::string>& ipv6);
  // The setters below act on the (account's) live row; ErrNotFound when
  // none changed.
  base::Result<void> SetDeviceAppliedVIP(const base::Context& ctx, std::string_view accountID, std::string_view id,
                                         std::string_view vip);
  base::Result<void> SetDeviceAgentSession(const base::Context& ctx, std::string_view accountID,
                                           std::string_view id, std::string_view sessionID);
  base::Result<void> SetDeviceFailover(const base::Context& ctx, std::string_view accountID, std::string_view id,
                                       std::string_view homeRegionID, bool failoverCapable);
  // Home region and fail-over flag of the live row; "" and false when
  // there is none.
  base::Result<std::pair<std::string, bool>> GetDeviceFailover(const base::Context& ctx, std::string_view id);
  // Records the contact at t; an online stretch restarts at t when the
  // previous contact is more than two minutes older (or there is none). An
  // unknown or revoked id is no error. On a writable store the contact is
  // written behind (see stamps.h): reads show it at once, the row gets it
  // within a second.
  base::Result<void> UpdateDeviceLastSeen(const base::Context& ctx, std::string_view id, base::Time t);
  // Sets the machine key once: the same key again succeeds, another gives
  // ErrMachineKeyMismatch; the machine's live row elsewhere in the account
  // gives ErrDuplicate; no live row gives ErrNotFound.
  base::Result<void> SetDeviceMachineKey(const base::Context& ctx, std::string_view id, std::string_view machineKey);
  // Detaches at the time, or re-attaches when there is none.
  base::Result<void> SetDeviceDetached(const base::Context& ctx, std::string_view id,
                                       const std::optional<base::Time>& at);
  base::Result<void> SetDeviceDNSForwarder(const base::Context& ctx, std::string_view id, bool active);

 protected:
  ~DeviceLifecycleOps() = default;
};

}  // namespace store
