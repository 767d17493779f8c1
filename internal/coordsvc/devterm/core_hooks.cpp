// The device-terminal side of the core's hooks: the look-ups and clean-ups
// that the device lifecycle, registration and the account service declare
// (core/devices_hooks.h, core/register_types.h, core/accounts_types.h),
// served by DevTerm.
#include <map>

#include "internal/coordsvc/core/accounts_types.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/devices_hooks.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/core/register_types.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_share.h"
#include "internal/store/store.h"

namespace coordsvc {

void bumpDevTermRelays(Services& s, const std::vector<std::string>& relayIDs) { s.DevTerm.bumpRelays(relayIDs); }

base::Result<void> pendingRegisterHooks::onMachineSwitched(const base::Context& ctx, std::string_view deviceID,
                                                           std::string_view keepAccountID) {
  return s_.DevTerm.onMachineSwitched(ctx, deviceID, keepAccountID);
}

base::Result<std::map<std::string, std::string>> DefaultDevTermLookups::hostRelaysByDevice(
    const base::Context& ctx, const std::function<bool(const protocol::Device&)>& filter) {
  return s_.DevTerm.hostRelaysByDevice(ctx, filter);
}

StopHostRelaysResult DefaultDevTermLookups::stopHostRelaysFirst(const base::Context& ctx,
                                                                const std::vector<std::string>& relayIDs) {
  StopHostRelaysResult out;
  std::vector<base::Error> hard;
  AuditFunc audit = [](std::string_view actor, std::string_view action, std::string_view target,
                       const std::optional<base::Error>& outcome) { AuditAdminAction(actor, action, target, outcome); };
  for (const auto& relay : relayIDs) {
    for (auto& e : s_.DevTerm.stopHostRelayAudited(ctx, relay, audit)) {
      if (IsSideEffect(e)) {
        out.SideEffects.push_back(std::move(e));
      } else {
        hard.push_back(std::move(e));
      }
    }
  }
  if (!hard.empty()) out.Err = base::Join(std::move(hard));
  return out;
}

// A failure part-way hands back the failure alone: the account service
// then audits none of the grants (the delete still removes them).
base::Result<std::vector<DevTermShareGrant>> DefaultDevTermLookups::accountShareGrants(const base::Context& ctx,
                                                                                      std::string_view accountID) {
  auto found = s_.DevTerm.accountShareGrants(ctx, accountID);
  if (found.Err) return base::Fail(*found.Err);
  std::vector<DevTermShareGrant> out;
  out.reserve(found.Grants.size());
  for (auto& g : found.Grants) {
    out.push_back(DevTermShareGrant{
        .ShareID = std::move(g.ShareID), .DeviceID = std::move(g.DeviceID), .ShellUser = std::move(g.ShellUser)});
  }
  return out;
}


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
  TRY_ASSIGN(rows, s_.store().ListDevTermShareGrantsForDevice(ctx, deviceID));
  std::vector<DevTermShareGrant> out;
  out.reserve(rows.size());
  for (auto& g : rows) {
    out.push_back(DevTermShareGrant{.ShareID = std::move(g.ShareID),
                                    .DeviceID = std::move(g.DeviceID),
                                    .ShellUser = std::move(g.ShellUser)});
  }
  return out;
}

}  // namespace coordsvc
