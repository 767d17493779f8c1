/*
 * Passes the device lifecycle's hook calls on to the DevTerm sub-service reached through s_, with
 * arguments, results and errors unchanged. The listing of a device's share grants is the
 * exception: it reads the rows from the store and reduces each to the three fields of
 * DevTermShareGrant. No method here checks rights or writes an audit line itself.
 */
#include "internal/coordsvc/devices_hooks.h"

#include "internal/coordsvc/services.h"
#include "internal/store/store.h"

namespace coordsvc {

HostRelays pendingLifecycleHooks::hostRelaysOf(const base::Context& ctx, const std::vector<std::string>& deviceIDs) {
  return s_.DevTerm.hostRelaysOf(ctx, deviceIDs);
}

ClearedShare pendingLifecycleHooks::clearEndedShare(const base::Context& ctx, std::string_view reason,
                                                    const store::CrossAccountShareRow& share) {
  return s_.DevTerm.clearEndedShare(ctx, reason, share);
}

base::Result<void> pendingLifecycleHooks::beforeDeviceDelete(const base::Context& ctx, std::string_view deviceID) {
  return s_.DevTerm.beforeDeviceDelete(ctx, deviceID);
}

base::Result<void> pendingLifecycleHooks::onDeviceDetached(const base::Context& ctx, std::string_view deviceID) {
  return s_.DevTerm.onDeviceDetached(ctx, deviceID);
}

std::vector<std::string> pendingLifecycleHooks::planRelays(const base::Context& ctx, std::string_view deviceID) {
  return s_.DevTerm.planRelays(ctx, deviceID);
}

base::Result<std::vector<DevTermShareGrant>> pendingLifecycleHooks::ListDevTermShareGrantsForDevice(
    const base::Context& ctx, std::string_view deviceID) {
  // A failed read ends the call here, so an empty vector from the return below means that the
  // device has no grant rows.
  TRY_ASSIGN(rows, s_.store().ListDevTermShareGrantsForDevice(ctx, deviceID));
  std::vector<DevTermShareGrant> out;
  out.reserve(rows.size());
  // The reference is not const so that the strings can be moved out; rows is local and not read
  // again.
  for (auto& g : rows) {
    out.push_back(DevTermShareGrant{.ShareID = std::move(g.ShareID),
                                    .DeviceID = std::move(g.DeviceID),
                                    .ShellUser = std::move(g.ShellUser)});
  }
  return out;
}

}  // namespace coordsvc
