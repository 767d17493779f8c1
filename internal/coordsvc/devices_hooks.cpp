#include "internal/coordsvc/devices_hooks.h"

#include <fmt/format.h>

#include "internal/coordsvc/audit.h"
#include "internal/coordsvc/services.h"

namespace coordsvc {

HostRelays pendingLifecycleHooks::hostRelaysOf(const base::Context&, const std::vector<std::string>&) {
  return {};  // no relay-host rows yet
}

ClearedShare pendingLifecycleHooks::clearEndedShare(const base::Context&, std::string_view,
                                                    const store::CrossAccountShareRow&) {
  return {};  // no device-terminal grants or viewer rows yet
}

base::Result<void> pendingLifecycleHooks::beforeDeviceDelete(const base::Context&, std::string_view deviceID) {
  AuditAdminAction("system", "devterm.end_all", fmt::format("{}:delete", deviceID),
                   std::optional<base::Error>(base::Error("undeliverable")));
  return {};
}

base::Result<void> pendingLifecycleHooks::onDeviceDetached(const base::Context&, std::string_view deviceID) {
  AuditAdminAction("system", "devterm.end_all", fmt::format("{}:detach", deviceID), std::nullopt);
  return {};  // no device-terminal share grants to hold yet
}

std::vector<std::string> pendingLifecycleHooks::planRelays(const base::Context& ctx, std::string_view deviceID) {
  return s_.DevTerm.planRelays(ctx, deviceID);
}

base::Result<std::vector<DevTermShareGrant>> pendingLifecycleHooks::ListDevTermShareGrantsForDevice(
    const base::Context&, std::string_view) {
  return std::vector<DevTermShareGrant>{};
}

}  // namespace coordsvc
