// Device lifecycle: revoke, kick, hard delete, detach, suspend and
// unsuspend, and everything that must follow so that no peer, share,
// terminal session, device-terminal plan or hosted relay keeps using a
// device that is gone.
#include <fmt/format.h>

#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/devices.h"
#include "internal/coordsvc/core/devices_internal.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"

namespace coordsvc {

using namespace devices_detail;

// Passes an empty actor email and OpRevoke, so retire leaves the device's refresh tokens as they
// are.
base::Result<void> Devices::Revoke(const base::Context& ctx, const rbac::Subject&, std::string_view deviceID) {
  return retire(ctx, deviceID, "", OpRevoke, "revoke");
}

// Takes the same path as Revoke; OpKick adds the revocation of the device's refresh tokens, and
// the store is given the email of the acting admin.
base::Result<void> Devices::Kick(const base::Context& ctx, const rbac::Subject&, std::string_view deviceID,
                                 std::string_view actorEmail) {
  return retire(ctx, deviceID, actorEmail, OpKick, "kick");
}

// The store's revoke splits this method in two. A failure up to and including it returns at once
// with the device still active; a later one is gathered in errs and comes back through finish as a
// side-effect error, so such an error means the device is revoked but a follow-up is incomplete.
base::Result<void> Devices::retire(const base::Context& ctx, std::string_view deviceID, std::string_view actorEmail,
                                   Op op, std::string_view name) {
  TRY(s_.requireWritable());
  // Revoked devices are not found here, so a second revoke or kick ends with device_not_found
  // before anything is written or woken.
  TRY_ASSIGN(dev, activeDevice(ctx, deviceID));

  // Read before anything changes: the grantees of the accepted shares and
  // the relays the device hosts.
  auto [gs, granteeErr] = kept(grantees(ctx, dev.ID, dev.AccountID));
  auto hosted = lifeHooks_->hostRelaysOf(ctx, {dev.ID});

  if (auto r = s_.store().RevokeDevice(ctx, dev.ID, actorEmail); !r) {
    return base::Fail(internalErr(fmt::format("{} device {}", name, dev.ID), r.error()));
  }

  std::vector<base::Error> errs;
  collect(errs, hosted.Err);
  if (op == OpKick) {
    collectWrapped(errs, s_.store().RevokeRefreshTokensForDevice(ctx, dev.ID, s_.now()),
                   fmt::format("revoke refresh tokens of {}", dev.ID));
  }
  const Effects e = EffectsOf(op);
  // The sweep gets the grantees read above, because the accepted shares that name them are about
  // to be revoked.
  if (e.Sweep) collect(errs, s_.sweep(ctx, gs, dev.AccountID, dev.VirtualIP, dev.ID));
  // Without the grantee list the pair policies could not be pruned, and once the shares are
  // revoked the accepted grantees can no longer be read from them.
  if (granteeErr) {
    errs.push_back(*granteeErr);  // the shares stay as they are
  } else {
    collect(errs, invalidateShares(ctx, dev.ID, dev.AccountID, gs));
  }
  s_.bump(dev.AccountID, gs, e);
  s_.dirty(e);
  DevTermTargets t;
  t.DeviceIDs = {dev.ID};
  t.HostedRelayIDs = hosted.RelayIDs;
  collect(errs, s_.devTermEffects(ctx, e, t));
  return finish(name, errs);
}

// Also takes a revoked device. The order matters: hosted relays stop first, the address goes to
// the pool, sessions are ended, what the follow-ups need is read, and then the row is deleted. A
// failure in ending sessions or in the reads does not stop the delete; it is reported at the end.
base::Result<void> Devices::Delete(const base::Context& ctx, const rbac::Subject&, std::string_view deviceID,
                                   std::string_view actorEmail) {
  TRY(s_.requireWritable());
  TRY_ASSIGN(dev, anyDevice(ctx, deviceID));

  auto [gs, granteeErr] = kept(grantees(ctx, dev.ID, dev.AccountID));

  // A failed stop returns here, before the pool or the device has been touched. Lesser failures
  // come back as stopErrs and are reported after the delete.
  TRY_ASSIGN(stopErrs, stopHostRelaysBeforeDelete(ctx, dev.ID));

  // Done before the delete, so that a failure between the two leaves the address in the pool with
  // its device still present, not an address that no row accounts for.
  if (auto r = s_.store().AddReclaimableVIP(ctx, dev.VirtualIP, "", dev.Hostname, "device-removed"); !r) {
    return base::Fail(internalErr(fmt::format("delete device {}: add reclaimable vip", dev.ID), r.error()));
  }
  auto endAll = lifeHooks_->beforeDeviceDelete(ctx, dev.ID);

  // Read while the device's rows still exist.
  auto planned = lifeHooks_->planRelays(ctx, dev.ID);
  auto grants = lifeHooks_->ListDevTermShareGrantsForDevice(ctx, dev.ID);

  if (auto r = s_.store().DeleteDevice(ctx, dev.ID, actorEmail); !r) {
    return base::Fail(internalErr(fmt::format("delete device {}", dev.ID), r.error()));
  }

  std::vector<base::Error> errs;
  collect(errs, stopErrs);
  if (!endAll) errs.push_back(endAll.error());
  if (!grants) {
    errs.push_back(base::Wrap(grants.error(), fmt::format("list devterm share grants of {}", dev.ID)));
  } else {
    // The device's grants end with it, so each one gets its own audit line, for example
    // "sh_b:d1:root:device_deleted".
    for (const auto& g : *grants) {
      AuditAdminAction("system", "devterm.share_clear",
                       fmt::format("{}:{}:{}:device_deleted", g.ShareID, g.DeviceID, g.ShellUser), std::nullopt);
    }
  }
  collect(errs, granteeErr);

  const Effects e = EffectsOf(OpDelete);
  collect(errs, s_.sweep(ctx, gs, dev.AccountID, dev.VirtualIP, dev.ID));
  s_.bump(dev.AccountID, gs, e);
  s_.dirty(e);
  // Wakes the relays noted before the delete, when the device's plan could still be read.
  s_.bumpDevTermRelays(planned);
  DevTermTargets t;
  t.DeviceIDs = {dev.ID};  // the hosted relays were stopped before the delete
  collect(errs, s_.devTermEffects(ctx, e, t));
  return finish("delete", errs);
}

// The device stays active, so detaching it a second time succeeds, and its shares keep their
// status.
base::Result<void> Devices::Detach(const base::Context& ctx, const rbac::Subject&, std::string_view deviceID) {
  TRY(s_.requireWritable());
  TRY_ASSIGN(dev, activeDevice(ctx, deviceID));

  const base::Time now = s_.now();
  auto hosted = lifeHooks_->hostRelaysOf(ctx, {dev.ID});
  if (auto r = s_.store().SetDeviceDetached(ctx, dev.ID, now); !r) {
    return base::Fail(internalErr(fmt::format("detach device {}", dev.ID), r.error()));
  }

  std::vector<base::Error> errs;
  // Can be read after the write, unlike in retire, because detaching ends no share.
  auto [gs, granteeErr] = kept(grantees(ctx, dev.ID, dev.AccountID));
  collect(errs, granteeErr);
  collect(errs, hosted.Err);

  const Effects e = EffectsOf(OpDetach);
  collect(errs, s_.sweep(ctx, gs, dev.AccountID, dev.VirtualIP, dev.ID));
  s_.bump(dev.AccountID, gs, e);
  s_.dirty(e);
  DevTermTargets t;
  t.DeviceIDs = {dev.ID};
  t.HostedRelayIDs = hosted.RelayIDs;
  collect(errs, s_.devTermEffects(ctx, e, t));
  if (auto r = lifeHooks_->onDeviceDetached(ctx, dev.ID); !r) errs.push_back(r.error());
  return finish("detach", errs);
}

base::Result<void> Devices::Suspend(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                    std::string_view actorEmail) {
  return setSuspended(ctx, who, deviceID, actorEmail, true);
}

base::Result<void> Devices::Unsuspend(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                      std::string_view actorEmail) {
  return setSuspended(ctx, who, deviceID, actorEmail, false);
}

// Suspend and unsuspend differ in the flag written, the name used in errors and whether hosted
// relays are looked up.
base::Result<void> Devices::setSuspended(const base::Context& ctx, const rbac::Subject&, std::string_view deviceID,
                                         std::string_view actorEmail, bool suspended) {
  const std::string_view name = suspended ? "suspend" : "unsuspend";
  TRY(s_.requireWritable());
  TRY_ASSIGN(dev, activeDevice(ctx, deviceID));

  HostRelays hosted;  // an unsuspend restarts no relay
  if (suspended) hosted = lifeHooks_->hostRelaysOf(ctx, {dev.ID});
  if (auto r = s_.store().SetDeviceSuspended(ctx, dev.ID, suspended, actorEmail); !r) {
    return base::Fail(internalErr(fmt::format("{} device {}", name, dev.ID), r.error()));
  }

  std::vector<base::Error> errs;
  auto [gs, granteeErr] = kept(grantees(ctx, dev.ID, dev.AccountID));
  collect(errs, granteeErr);
  collect(errs, hosted.Err);

  // Both directions use the effects of OpSuspend. For an unsuspend the relay list below is empty,
  // so no relay stop is requested.
  const Effects e = EffectsOf(OpSuspend);
  s_.bump(dev.AccountID, gs, e);
  DevTermTargets t;
  t.DeviceIDs = {dev.ID};
  t.HostedRelayIDs = hosted.RelayIDs;
  collect(errs, s_.devTermEffects(ctx, e, t));
  return finish(name, errs);
}

}  // namespace coordsvc
