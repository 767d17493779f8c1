// Operations that move virtual addresses: another address for a device,
// the reclaim of a revoked device's address, the restore of a revoked
// device, and the release of addresses waiting in the reclaimable pool.
// Addresses never come back into use by themselves.
#include <fmt/format.h>

#include "internal/coordsvc/core/devices.h"
#include "internal/coordsvc/core/devices_internal.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/iputil/allocator.h"
#include "internal/store/store.h"

namespace coordsvc {

using namespace devices_detail;

// Every refusal comes before the store write. Once the row is updated nothing is rolled back: each
// later step runs even if an earlier one failed, and the errors are gathered for finish.
base::Result<void> Devices::ChangeVIP(const base::Context& ctx, const rbac::Subject&, std::string_view deviceID,
                                      std::string_view newVIP) {
  TRY(s_.requireWritable());
  const auto& d = s_.deps();
  if (!d.VIP || d.OverlayCIDR.empty()) return base::Fail(ErrVIPAllocatorUnavailable);
  TRY_ASSIGN(dev, anyDevice(ctx, deviceID));
  // Equal addresses must stop here, because the steps below would reserve the address and then
  // release that same one.
  if (newVIP == dev.VirtualIP) return base::Fail(ErrVIPUnchanged);
  if (auto v = iputil::ValidateVIP(d.OverlayCIDR, newVIP); !v) return base::Fail(withCause(ErrVIPInvalid, v.error()));
  // Stays empty when no IPv6 prefix is configured; otherwise it is derived from the new address,
  // so both change in one store call.
  std::optional<std::string> ipv6;
  if (!d.IPv6Prefix.empty()) {
    auto derived = iputil::DeriveIPv6(d.IPv6Prefix, newVIP);
    if (!derived) return base::Fail(withCause(ErrIPv6Derive, derived.error()));
    ipv6 = std::move(*derived);
  }
  // The store decides whether the address is taken. The allocator is touched only after this
  // succeeds, so a refused change leaves its reservations as they were.
  if (auto r = s_.store().UpdateDeviceVirtualIP(ctx, dev.ID, newVIP, ipv6); !r) {
    if (base::Is(r.error(), store::ErrDuplicate)) return base::Fail(withCause(ErrVIPInUse, r.error()));
    return base::Fail(internalErr(fmt::format("change vip of {}", dev.ID), r.error()));
  }

  std::vector<base::Error> errs;
  collectWrapped(errs, d.VIP->Reserve(newVIP), fmt::format("reserve {}", newVIP));
  // An address taken from the pool leaves it.
  collectWrapped(errs, s_.store().DeleteReclaimableVIP(ctx, newVIP), fmt::format("drop reclaimable row of {}", newVIP));
  // dev was loaded before the update, so dev.VirtualIP is still the old address here and in the
  // sweep below.
  collectWrapped(errs, d.VIP->Release(dev.VirtualIP), fmt::format("release {}", dev.VirtualIP));
  auto [gs, granteeErr] = kept(grantees(ctx, dev.ID, dev.AccountID));
  collect(errs, granteeErr);
  const Effects e = EffectsOf(OpChangeVIP);
  collect(errs, s_.sweep(ctx, gs, dev.AccountID, dev.VirtualIP, dev.ID));
  // The grantee list may hold duplicates or the owner: with owner A and grantees A, B, B, bump
  // wakes A once as owner and B once.
  s_.bump(dev.AccountID, gs, e);
  s_.dirty(e);
  DevTermTargets t;
  t.DeviceIDs = {dev.ID};
  collect(errs, s_.devTermEffects(ctx, e, t));
  return finish("change vip", errs);
}

// Reclaiming deletes the device itself, so it must already be revoked. The early flag skips only
// the retention wait, not that check.
base::Result<void> Devices::ReclaimVIP(const base::Context& ctx, const rbac::Subject&, std::string_view deviceID,
                                       bool early, std::string_view actorEmail) {
  TRY(s_.requireWritable());
  const auto& d = s_.deps();
  if (!d.VIP) return base::Fail(ErrVIPAllocatorUnavailable);
  TRY_ASSIGN(dev, anyDevice(ctx, deviceID));
  auto revoked = s_.store().ListRevokedDevices(ctx);
  if (!revoked) {
    return base::Fail(internalErr(fmt::format("reclaim vip of {}: list revoked devices", dev.ID), revoked.error()));
  }
  // Points into the revoked list, which must stay alive and unchanged while found is in use.
  const store::RevokedDevice* found = nullptr;
  for (const auto& r : *revoked) {
    if (r.Device.ID == dev.ID) {
      found = &r;
      break;
    }
  }
  if (!found) return base::Fail(ErrDeviceNotDeleted);
  if (!early) {
    const base::Duration retention = d.VIPRetention ? d.VIPRetention() : base::Duration::zero();
    // A missing or zero retention means no wait. With a retention of 72 hours, a device revoked 71
    // hours ago is refused and one revoked exactly 72 hours ago passes.
    if (retention > base::Duration::zero() && s_.now().Sub(found->RevokedAt) < retention) {
      return base::Fail(ErrVIPRetentionPending);
    }
  }

  // Collected ahead of the delete for the sweep and bump that follow it. A lookup error is set
  // aside and reported at the end instead of blocking the reclaim.
  auto [gs, granteeErr] = kept(grantees(ctx, dev.ID, dev.AccountID));
  // A failed result returns here with the device still stored, while the errors in stopErrs let
  // the delete go ahead and are reported afterwards.
  TRY_ASSIGN(stopErrs, stopHostRelaysBeforeDelete(ctx, dev.ID));
  if (auto r = s_.store().DeleteDevice(ctx, dev.ID, actorEmail); !r) {
    return base::Fail(internalErr(fmt::format("reclaim vip of {}: delete device", dev.ID), r.error()));
  }

  std::vector<base::Error> errs;
  collect(errs, stopErrs);
  collect(errs, granteeErr);
  collect(errs, s_.sweep(ctx, gs, dev.AccountID, dev.VirtualIP, dev.ID));
  collectWrapped(errs, s_.store().DeleteReclaimableVIP(ctx, dev.VirtualIP),
                 fmt::format("drop reclaimable row of {}", dev.VirtualIP));
  collectWrapped(errs, d.VIP->Release(dev.VirtualIP), fmt::format("release {}", dev.VirtualIP));
  const Effects e = EffectsOf(OpReclaimVIP);
  s_.bump(dev.AccountID, gs, e);
  s_.dirty(e);
  return finish("reclaim vip", errs);
}

base::Result<void> Devices::Restore(const base::Context& ctx, const rbac::Subject&, std::string_view deviceID) {
  TRY(s_.requireWritable());
  TRY_ASSIGN(dev, anyDevice(ctx, deviceID));
  if (auto r = s_.store().RestoreDevice(ctx, dev.ID); !r) {
    return base::Fail(internalErr(fmt::format("restore device {}", dev.ID), r.error()));
  }
  std::vector<base::Error> errs;
  // The device uses its address again: it may not be reclaimed from the
  // pool. The allocator never let it go.
  collectWrapped(errs, s_.store().DeleteReclaimableVIP(ctx, dev.VirtualIP),
                 fmt::format("drop reclaimable row of {}", dev.VirtualIP));
  const Effects e = EffectsOf(OpRestore);
  // The restore row of the effect table has no grantee flag, so an empty list loses nothing: only
  // the owner and the hub are woken.
  s_.bump(dev.AccountID, {}, e);
  s_.dirty(e);
  // The plan flag is set for a restore, so the device's terminal plan is recomputed from this ID.
  DevTermTargets t;
  t.DeviceIDs = {dev.ID};
  collect(errs, s_.devTermEffects(ctx, e, t));
  return finish("restore", errs);
}

// The first result tells whether the pool row was removed, the second what failed. True with an
// error means the address left the pool but its release failed.
OrphanVIPReclaim Devices::ReclaimOrphanVIP(const base::Context& ctx, const rbac::Subject&, std::string_view vip) {
  if (auto w = s_.requireWritable(); !w) return {false, w.error()};
  auto deleted = s_.store().DeleteReclaimableVIP(ctx, vip);
  if (!deleted) return {false, internalErr(fmt::format("reclaim orphan vip {}", vip), deleted.error())};
  if (!*deleted) return {false, std::nullopt};  // not in the pool
  if (const auto& alloc = s_.deps().VIP) {
    if (auto r = alloc->Release(vip); !r) {
      return {true, sideEffects("reclaim orphan vip", std::vector<base::Error>{base::Wrap(r.error(), fmt::format("release {}", vip))})};
    }
  }
  return {true, std::nullopt};
}

OrphanVIPsReclaim Devices::ReclaimOrphanVIPs(const base::Context& ctx, const rbac::Subject&) {
  OrphanVIPsReclaim out;
  if (auto w = s_.requireWritable(); !w) {
    out.Err = w.error();
    return out;
  }
  auto rows = s_.store().ListReclaimableVIPsFull(ctx);
  if (!rows) {
    out.Err = internalErr("reclaim orphan vips: list", rows.error());
    return out;
  }
  const auto& alloc = s_.deps().VIP;
  std::vector<base::Error> errs;
  for (const auto& row : *rows) {
    // Deleting the row decides who may release the address. If ChangeVIP took it after the listing
    // and dropped the row, this returns false and the address stays reserved.
    auto deleted = s_.store().DeleteReclaimableVIP(ctx, row.VirtualIP);
    if (!deleted) {
      errs.push_back(base::Wrap(deleted.error(), fmt::format("delete reclaimable row of {}", row.VirtualIP)));
      continue;
    }
    if (!*deleted) continue;  // gone meanwhile
    // Recorded before the release, so an address whose release fails is listed here and also has
    // an error in Err.
    out.Reclaimed.push_back(row.VirtualIP);
    if (alloc) collectWrapped(errs, alloc->Release(row.VirtualIP), fmt::format("release {}", row.VirtualIP));
  }
  out.Err = sideEffects("reclaim orphan vips", errs);
  return out;
}

}  // namespace coordsvc
