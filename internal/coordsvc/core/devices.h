// Device lifecycle, attributes, virtual IPs and the self-device match.
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/coordsvc/core/devices_hooks.h"
#include "internal/coordsvc/core/effects.h"
#include "internal/coordsvc/core/lifecycle.h"
#include "internal/protocol/devices.h"
#include "internal/rbac/rbac.h"
#include "internal/store/devices.h"
#include "internal/store/episodes.h"
#include "internal/store/shares.h"

namespace coordsvc {

class Services;

// What ReclaimOrphanVIP did; Err may be a SideEffectError next to a
// reclaimed address.
struct OrphanVIPReclaim {
  bool Reclaimed = false;
  std::optional<base::Error> Err;
};

// What ReclaimOrphanVIPs did: the reclaimed addresses in pool order, and
// the joined per-row failures as a SideEffectError.
struct OrphanVIPsReclaim {
  std::vector<std::string> Reclaimed;
  std::optional<base::Error> Err;
};

// One device of SetKeyExpiryDisabledRecorded with the command-status row
// of each outcome.
struct KeyExpiryChange {
  std::string DeviceID;
  CommandStatusRow Done;    // written when the switch was set
  CommandStatusRow Failed;  // written when it was not
};

// What became of one device: Err as SetKeyExpiryDisabled would answer it;
// StatusErr when its row was not written.
struct KeyExpiryRecorded {
  std::optional<base::Error> Err;
  std::optional<base::Error> StatusErr;
};

class Devices {
 public:
  explicit Devices(Services& s) : s_(s) {}
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  // Pass-through writes (no writability check, no audit line, no follow-up
  // effects; the store's errors come back unchanged).
  // Removes the episode only when it belongs to accountID; the store's
  // not-found error when nothing was removed.
  base::Result<void> DeleteDisconnectEpisode(const base::Context& ctx, const rbac::Subject& who,
                                             store::DisconnectEpisodeKey episode, std::string_view accountID);
  base::Result<void> DeleteDisconnectEpisodesForAccount(const base::Context& ctx, const rbac::Subject& who,
                                                        std::string_view accountID);

  // Every operation below refuses with "standby_read_only" on a box that
  // may not write, before anything else. A committed write whose follow-up
  // work failed returns a SideEffectError named after the operation; the
  // caller logs it and reports success. None checks the caller's rights:
  // the front ends gate capabilities and device visibility, and write the
  // audit line of the action itself.

  // --- lifecycle (devices_lifecycle.cpp) ----------------------------------
  // Revokes an active device; its refresh tokens stay.
  base::Result<void> Revoke(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID);
  // Revokes an active device as the acting administrator and revokes its
  // refresh tokens.
  base::Result<void> Kick(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                          std::string_view actorEmail);
  // Hard delete of any device row (revoked ones too); its address waits in
  // the reclaimable pool.
  base::Result<void> Delete(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                            std::string_view actorEmail);
  base::Result<void> Detach(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID);
  // Suspending also clears the device's management-server flag.
  base::Result<void> Suspend(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                             std::string_view actorEmail);
  base::Result<void> Unsuspend(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                               std::string_view actorEmail);

  // --- attributes (devices_attrs.cpp) -------------------------------------
  base::Result<void> SetExitCandidate(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                      bool candidate);
  base::Result<void> SetKeyExpiryDisabled(const base::Context& ctx, const rbac::Subject& who,
                                          std::string_view deviceID, bool disabled);
  // SetKeyExpiryDisabled for each device, in order, each written with the
  // row of its outcome, all in one commit; one device's failure changes no
  // other. A box that may not write changes nothing and writes no row.
  std::vector<KeyExpiryRecorded> SetKeyExpiryDisabledRecorded(const base::Context& ctx, const rbac::Subject& who,
                                                              const std::vector<KeyExpiryChange>& changes,
                                                              bool disabled);
  // No lookup and no wake-up; a missing or revoked device is
  // "device_not_found".
  base::Result<void> SetNote(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                             std::string_view note);
  // Only on a device of the caller's own account.
  base::Result<void> SetManagementServer(const base::Context& ctx, const rbac::Subject& who,
                                         std::string_view deviceID, bool on);
  // New routes (those the device does not list yet, compared as text)
  // inside the overlay range are refused with "bad_request".
  base::Result<void> SetAdvertisedRoutes(const base::Context& ctx, const rbac::Subject& who,
                                         std::string_view deviceID, const std::vector<std::string>& routes);
  base::Result<void> SetApprovedRoutes(const base::Context& ctx, const rbac::Subject& who,
                                       std::string_view deviceID, const std::vector<std::string>& routes);
  base::Result<void> SetAdvertiseEnabled(const base::Context& ctx, const rbac::Subject& who,
                                         std::string_view deviceID, bool enabled);
  base::Result<void> SetSplitDNSRules(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                      const std::vector<protocol::SplitDNSRule>& rules);
  base::Result<void> SetPublicEndpoint(const base::Context& ctx, const rbac::Subject& who,
                                       std::string_view deviceID, std::string_view endpoint);
  // Host and port are stored as given; the callers validate them.
  base::Result<void> SetDialOverride(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                     std::string_view regionID, std::string_view dialHost, int dialPort,
                                     std::string_view actorEmail);
  base::Result<void> DeleteDialOverride(const base::Context& ctx, const rbac::Subject& who,
                                        std::string_view deviceID, std::string_view regionID);
  // The pair is unordered: (B, A) replaces (A, B). "auto" is no stored
  // policy (delete the pair's policy instead).
  base::Result<void> SetPairPolicy(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceA,
                                   std::string_view deviceB, std::string_view policy, std::string_view relayRegion,
                                   std::string_view actorEmail);
  base::Result<void> DeletePairPolicy(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceA,
                                      std::string_view deviceB);

  // --- virtual IPs (devices_vip.cpp) --------------------------------------
  // Moves a device (revoked ones too) to another address of the overlay;
  // the old address goes straight back to the allocator.
  base::Result<void> ChangeVIP(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                               std::string_view newVIP);
  // Deletes a revoked device past its retention (or early) and frees its
  // address at once.
  base::Result<void> ReclaimVIP(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                bool early, std::string_view actorEmail);
  // Brings a revoked device back; its address leaves the reclaimable pool.
  base::Result<void> Restore(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID);
  // Releases one address of the reclaimable pool; not reclaimed (and no
  // error) when the address is not in the pool.
  OrphanVIPReclaim ReclaimOrphanVIP(const base::Context& ctx, const rbac::Subject& who, std::string_view vip);
  // Releases every address of the pool, oldest first.
  OrphanVIPsReclaim ReclaimOrphanVIPs(const base::Context& ctx, const rbac::Subject& who);

  // --- shared with the other sub-services ---------------------------------
  // The live device; any failure is "device_not_found" with it as cause.
  base::Result<protocol::Device> activeDevice(const base::Context& ctx, std::string_view deviceID);
  // The same, revoked devices included.
  base::Result<protocol::Device> anyDevice(const base::Context& ctx, std::string_view deviceID);
  // The accounts holding an accepted share that covers the device.
  base::Result<std::vector<std::string>> grantees(const base::Context& ctx, std::string_view deviceID,
                                                  std::string_view ownerAccountID);
  // The device's single-device shares that are pending or accepted.
  base::Result<std::vector<store::CrossAccountShareRow>> liveDeviceShares(const base::Context& ctx,
                                                                          std::string_view deviceID);
  // Ends the live shares of a revoked device; returns the failures.
  std::vector<base::Error> invalidateShares(const base::Context& ctx, std::string_view deviceID,
                                            std::string_view ownerAccountID, const std::vector<std::string>& grantees);
  // Stops the terminal relays hosted on the device before its row goes:
  // an error when they could not be stopped (nothing else may follow),
  // otherwise the side-effect failures of the stops.
  base::Result<std::vector<base::Error>> stopHostRelaysBeforeDelete(const base::Context& ctx,
                                                                    std::string_view deviceID);
  // Deletes the pair policies between the share's owner devices and the
  // grantee's devices that are no longer shared mesh peers; also called by
  // the share service when a share ends.
  base::Result<void> pruneUnmeshedPairPolicies(const base::Context& ctx, const store::CrossAccountShareRow& share);

  // The lifecycle's device-terminal hooks, registered by the locator.
  void registerLifecycleHooks(DeviceLifecycleHooks& hooks) { registered_ = lifeHooks_ = &hooks; }
  // Replaces them (tests); nullptr restores the registered ones.
  void setLifecycleHooks(DeviceLifecycleHooks* hooks) { lifeHooks_ = hooks ? hooks : registered_; }

 private:
  // One patch of a single attribute, with its operation and the message
  // prefix of its "internal" error.
  struct attrPatch {
    Op op;
    std::string_view prefix;
    store::DevicePatch patch;
  };
  using routePick = std::function<const std::vector<std::string>&(const protocol::Device&)>;

  base::Result<void> retire(const base::Context& ctx, std::string_view deviceID, std::string_view actorEmail, Op op,
                            std::string_view name);
  base::Result<void> setSuspended(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                  std::string_view actorEmail, bool suspended);
  base::Result<void> patchAttr(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                               const attrPatch& p);
  base::Result<void> setFlag(const base::Context& ctx, std::string_view deviceID, const attrPatch& p);
  base::Result<void> rejectNewOverlayRoutes(const base::Context& ctx, std::string_view deviceID,
                                            const std::vector<std::string>& routes, const routePick& current);
  // stopHostRelaysFirst: the side-effect failures, or the other failures
  // joined as the error.
  base::Result<std::vector<base::Error>> stopHostRelaysFirst(const base::Context& ctx,
                                                             const std::vector<std::string>& relayIDs);

 private:
  Services& s_;
  DeviceLifecycleHooks* registered_ = nullptr;
  DeviceLifecycleHooks* lifeHooks_ = nullptr;
};

}  // namespace coordsvc
