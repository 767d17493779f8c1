// The viewer's relay on a device, the owner's shell user, and the lease
// expiry of the 60 s device-terminal tick (run from hosts/relayhost_sweep.cpp).
#include <fmt/format.h>

#include <algorithm>

#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_status.h"
#include "internal/coordsvc/devterm/devterm_windows.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Saves a viewer's relay choice and the owner's shell user for a device, and clears out relay
// leases that have run out. The two public setters share one shape: require a writable service,
// let a private function check and write, audit the outcome whether it worked or not, and only
// after a successful write notify others. Changing the relay may first leave a lease on the old
// one, so that the viewer's sessions there can go on for a while. expireLeases later deletes such
// leases and pushes the effects, remembering the devices for which that failed.
std::string_view part(std::string_view s) { return s.empty() ? std::string_view("-") : s; }

// Also returned when the user is being cleared, because the system is checked before the name is
// looked at.
const base::Error kLinuxOnlyUser =
    NewError("bad_request", "只有 Linux 设备可以指定 shell 用户(macOS / Windows 恒用当前登录用户)");

}  // namespace

base::Result<void> DevTerm::SetRelayChoice(const base::Context& ctx, const rbac::Subject& who,
                                           std::string_view deviceID, std::string_view relayID) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  auto write = setRelayChoice(ctx, who, actor, deviceID, relayID);
  AuditAdminAction(actor, "devterm.set_relay",
                   fmt::format("{}:{}", part(deviceID), relayID.empty() ? std::string_view("default") : relayID),
                   write);
  TRY(write);
  // Runs after the choice is saved and audited. A failure here is reported to the caller, but the
  // new choice stays stored.
  if (auto se = sideEffects("devterm.set_relay",
                            s_.devTermEffects(ctx, EffectsOf(OpDevTermRelayChoice),
                                              DevTermTargets{.DeviceIDs = {std::string(deviceID)}}))) {
    return base::Fail(*se);
  }
  return {};
}

base::Result<void> DevTerm::setRelayChoice(const base::Context& ctx, const rbac::Subject& who,
                                           std::string_view actor, std::string_view deviceID,
                                           std::string_view relayID) {
  // Any allowed role will do, so a guest may choose a relay too; the choice is stored per viewer
  // and does not change the owner's.
  TRY(authorizeDeviceDecision(ctx, who, deviceID));
  auto& store = s_.store();
  // An empty id means going back to the default, so there is no relay to look up. A named one must
  // exist and be active, and both failures give the same error.
  if (!relayID.empty()) {
    auto relay = store.GetDevTermRelay(ctx, relayID);
    if (!relay) {
      if (base::Is(relay.error(), store::ErrNotFound)) return base::Fail(ErrDevTermRelayUnavailable);
      return base::Fail(internalErr("read relay failed", relay.error()));
    }
    if (relay->State != "active") return base::Fail(ErrDevTermRelayUnavailable);
  }
  const base::Time now = s_.now();
  // Must come before the choice is saved: it works out the old relay from the stored choice, which
  // the next write replaces. If it fails, the choice is left as it was.
  TRY(keepOldDefault(ctx, actor, deviceID, who.AccountID, relayID, now));
  if (auto w = store.SetDevTermRelayChoice(ctx, deviceID, who.AccountID, relayID, now); !w) {
    return base::Fail(internalErr("save relay choice failed", w.error()));
  }
  return {};
}

base::Result<void> DevTerm::keepOldDefault(const base::Context& ctx, std::string_view actor,
                                           std::string_view deviceID, std::string_view viewerAccountID,
                                           std::string_view newRelayID, base::Time now) {
  TRY_ASSIGN(rc, readRelayChoice(ctx, deviceID, viewerAccountID));
  // Clearing the choice leads to the flagged default, so that is what the current relay is
  // compared with. For a viewer now on r1, clearing the choice while r1 is the default moves
  // nothing and needs no lease.
  const std::string target = newRelayID.empty() ? devTermFlaggedDefaultRelay(rc.Relays) : std::string(newRelayID);
  const std::string& current = rc.Effective;
  // No lease when there is no current relay, when it stays the same, or when it is no longer
  // active.
  if (current.empty() || current == target || !devTermRelayActive(rc.Relays, current)) return {};

  const std::string leaseTarget = fmt::format("{}:{}", part(deviceID), current);
  auto& store = s_.store();
  storeDevTermStatusGetter getter(store);
  auto status = devTermStatusOf(ctx, getter, deviceID);
  // Starts as an empty success, so a device without a status is not mistaken for a failed read
  // below.
  base::Result<std::vector<store::DevTermSlotRelay>> slotRelays = std::vector<store::DevTermSlotRelay>{};
  if (status && status->Found) slotRelays = store.ListDevTermSlotRelays(ctx, deviceID);
  const base::Error* readErr = !status ? &status.error() : !slotRelays ? &slotRelays.error() : nullptr;
  if (readErr) {
    // The switch goes on; a session still on the old relay may be cut.
    AuditAdminAction(actor, "devterm.lease", leaseTarget,
                     std::optional<base::Error>(
                         base::Error("keep old default: read sessions failed, no lease: " + readErr->Text())));
    return {};
  }
  // A lease is worth writing only if this viewer has something on the old relay at this moment.
  if (!status->Found || !devTermViewerOnRelay(*slotRelays, viewerAccountID, current, status->Status)) return {};

  base::Result<void> write =
      store.UpsertDevTermRelayLease(ctx, store::DevTermRelayLease{.DeviceID = std::string(deviceID),
                                                                  .ViewerAccountID = std::string(viewerAccountID),
                                                                  .RelayID = current,
                                                                  .ExpiresAt = now.Add(kDevTermLeaseLife)});
  if (!write) write = base::Fail(internalErr("save lease failed", write.error()));
  // Unlike the failed session read above, a failed lease write is returned and stops the relay
  // change.
  AuditAdminAction(actor, "devterm.lease", leaseTarget, write);
  return write;
}

base::Result<void> DevTerm::SetOwnerUser(const base::Context& ctx, const rbac::Subject& who,
                                         std::string_view deviceID, std::string_view user, bool confirm) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  // Filled by setOwnerUser and read after it returns: shared marks the audit entry, owner tells
  // whose agents to notify. Both may still be unset when the write was refused.
  bool shared = false;
  std::string owner;
  auto write = setOwnerUser(ctx, who, deviceID, user, confirm, shared, owner);
  AuditAdminAction(actor, "devterm.set_user", fmt::format("{}{}", part(deviceID), shared ? ":shared" : ""), write);
  TRY(write);
  // The owner's agents read the setting with their peer list.
  s_.bump(owner, {}, EffectsOf(OpDevTermOwnerUser));
  return {};
}

base::Result<void> DevTerm::setOwnerUser(const base::Context& ctx, const rbac::Subject& who,
                                         std::string_view deviceID, std::string_view user, bool confirm,
                                         bool& shared, std::string& ownerAccountID) {
  TRY_ASSIGN(dd, authorizeDeviceDecision(ctx, who, deviceID));
  // A guest passes the access check as well, so the role has to be tested separately.
  if (dd.Decision.Role != DevTermRoleOwner) return base::Fail(ErrDevTermDenied);
  ownerAccountID = dd.Device.AccountID;
  if (dd.Device.OS != "linux") return base::Fail(kLinuxOnlyUser);
  auto& store = s_.store();
  // An empty name clears the setting and skips the grant checks, as there is no user to share.
  if (!user.empty()) {
    if (!validDevTermUser(user)) return base::Fail(ErrDevTermBadUser);
    auto grants = store.ListDevTermShareGrantsForDevice(ctx, dd.Device.ID);
    if (!grants) return base::Fail(internalErr("list share grants failed", grants.error()));
    bool bound = false;
    for (const auto& g : *grants) {
      if (g.ShellUser != user) continue;
      // Confirming does not help here: a user dedicated to a guest is refused whatever confirm
      // says, while one that is merely shared needs only the confirmation.
      if (g.Dedicated) {
        return base::Fail(NewError(CodeOf(ErrDevTermNotCandidate), fmt::format("{} 标为对方专用,先在共享里取消专用账号", user)));
      }
      bound = true;
    }
    if (bound && !confirm) return base::Fail(ErrDevTermOwnerUserSharedConfirm);
    // Set only once the confirmation is given, so a request refused for lacking it is audited
    // without the ":shared" mark.
    shared = bound;
  }
  if (auto w = store.SetDevTermOwnerUser(ctx, dd.Device.ID, user, who.AccountID, s_.now()); !w) {
    return base::Fail(internalErr("save owner user failed", w.error()));
  }
  return {};
}

base::Result<void> DevTerm::expireLeases(const base::Context& ctx) {
  // Held for the whole run, so two runs cannot both take the retry list and overwrite each other's
  // result.
  std::lock_guard lock(leaseMu_);
  TRY_ASSIGN(deleted, s_.store().DeleteExpiredDevTermRelayLeases(ctx, s_.now()));
  // A copy, so that the member is still intact if the function returns early. Deleted leases will
  // not be found by the next run, which makes this list the only record of devices still owed
  // their effects.
  std::vector<std::string> devices = leaseRetry_;
  for (auto& l : deleted) {
    // Each device is listed once. With a waiting for retry and expired leases on a, b and b, the
    // list becomes a, b.
    if (std::find(devices.begin(), devices.end(), l.DeviceID) == devices.end()) devices.push_back(std::move(l.DeviceID));
  }
  if (devices.empty()) return {};
  auto errs = s_.devTermEffects(ctx, EffectsOf(OpDevTermLeaseExpiry), DevTermTargets{.DeviceIDs = devices});
  leaseRetry_.clear();
  if (errs.empty()) return {};
  // The whole batch is kept, even if only one device failed, so the effects must bear being
  // repeated for the others.
  leaseRetry_ = std::move(devices);
  return base::Fail(base::Join(std::move(errs)));
}

}  // namespace coordsvc
