// The device lookups, share helpers and hosted-relay stop that the device
// operations share, and the pruning of pair policies that no longer have a
// shared path behind them.
#include <fmt/format.h>

#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/devices.h"
#include "internal/coordsvc/core/devices_internal.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"

namespace coordsvc {

using namespace devices_detail;

// Every failure of the lookup comes back as device_not_found with the store's error as its cause,
// so callers have one code to handle.
base::Result<protocol::Device> Devices::activeDevice(const base::Context& ctx, std::string_view deviceID) {
  auto d = s_.store().GetDevice(ctx, deviceID);
  if (!d) return base::Fail(deviceNotFound(d.error()));
  return d;
}

// Finds revoked devices too, which Delete needs to remove a device that was revoked earlier.
base::Result<protocol::Device> Devices::anyDevice(const base::Context& ctx, std::string_view deviceID) {
  auto d = s_.store().GetDeviceIncludingRevoked(ctx, deviceID);
  if (!d) return base::Fail(deviceNotFound(d.error()));
  return d;
}

// Lists accounts with an accepted share; a grantee whose share is still pending is not among them.
base::Result<std::vector<std::string>> Devices::grantees(const base::Context& ctx, std::string_view deviceID,
                                                         std::string_view ownerAccountID) {
  auto g = s_.store().ListAcceptedShareGranteesForDevice(ctx, deviceID, ownerAccountID);
  if (!g) return base::Fail(base::Wrap(g.error(), fmt::format("list share grantees of {}", deviceID)));
  return g;
}

// Keeps pending and accepted shares and drops the rest. It has to run before the shares are
// revoked, since the status it selects by changes then.
base::Result<std::vector<store::CrossAccountShareRow>> Devices::liveDeviceShares(const base::Context& ctx,
                                                                                 std::string_view deviceID) {
  auto all = s_.store().ListSharesByOwnerDevice(ctx, deviceID);
  if (!all) return base::Fail(base::Wrap(all.error(), fmt::format("list shares of {}", deviceID)));
  std::vector<store::CrossAccountShareRow> live;
  for (auto& sh : *all) {
    if (sh.Status == "pending" || sh.Status == "accepted") live.push_back(std::move(sh));
  }
  return live;
}

// Ends the device's shares in one store call, then audits and clears them one by one and prunes
// the pair policies of the given grantees. No failure stops the later steps; they are returned
// together.
std::vector<base::Error> Devices::invalidateShares(const base::Context& ctx, std::string_view deviceID,
                                                   std::string_view ownerAccountID,
                                                   const std::vector<std::string>& granteeIDs) {
  std::vector<base::Error> errs;
  std::vector<store::CrossAccountShareRow> live;
  // A failed listing does not hold back the bulk revoke below. It leaves live empty, so no share
  // is audited or cleared.
  if (auto l = liveDeviceShares(ctx, deviceID)) {
    live = std::move(*l);
  } else {
    errs.push_back(l.error());
  }

  auto bulk = s_.store().RevokeSharesForOwnerDevice(ctx, deviceID);
  std::optional<base::Error> bulkErr;
  if (!bulk) {
    bulkErr = bulk.error();
    errs.push_back(base::Wrap(bulk.error(), fmt::format("revoke shares of {}", deviceID)));
  }

  for (const auto& sh : live) {
    // A share without an owner device covers the whole account and is written as "*" in the audit
    // line.
    const std::string ownerDevice = sh.OwnerDeviceID.empty() ? "*" : sh.OwnerDeviceID;
    AuditAdminAction("system", "share-revoke", fmt::format("{}:{}:device_revoked", sh.ID, ownerDevice), bulkErr);
    // Clearing is for shares that have really ended; after a failed bulk revoke they are still
    // live, so they get the audit line with the error and nothing more.
    if (!bulkErr) collect(errs, lifeHooks_->clearEndedShare(ctx, "device_revoked", sh).Errs);
  }

  for (const auto& g : granteeIDs) {
    store::CrossAccountShareRow rec;
    rec.OwnerAccountID = std::string(ownerAccountID);
    rec.GranteeAccountID = g;
    rec.OwnerDeviceID = std::string(deviceID);
    collectWrapped(errs, pruneUnmeshedPairPolicies(ctx, rec),
                   fmt::format("prune pair policies of {} for grantee {}", deviceID, g));
  }
  return errs;
}

// Deletes the policy of each owner and grantee device pair that the store no longer counts as mesh
// peers, so a pair still joined by another share keeps its policy. The first store error ends the
// run and leaves the remaining pairs unvisited.
base::Result<void> Devices::pruneUnmeshedPairPolicies(const base::Context& ctx,
                                                      const store::CrossAccountShareRow& share) {
  // A share never joins an account with itself; policies inside one
  // account are not this clean-up's business.
  if (share.GranteeAccountID.empty() || share.GranteeAccountID == share.OwnerAccountID) return {};

  std::vector<std::string> owners;
  // An empty owner device means a whole-account share, so every listed device of the owner is
  // checked: two owner devices and one grantee device make two pairs.
  if (!share.OwnerDeviceID.empty()) {
    owners.push_back(share.OwnerDeviceID);
  } else {
    TRY_ASSIGN(devs, s_.store().ListDevicesByAccountID(ctx, share.OwnerAccountID));
    for (const auto& d : devs) owners.push_back(d.ID);
  }
  TRY_ASSIGN(granteeDevs, s_.store().ListDevicesByAccountID(ctx, share.GranteeAccountID));

  for (const auto& o : owners) {
    for (const auto& g : granteeDevs) {
      if (g.ID == o) continue;
      TRY_ASSIGN(peers, s_.store().AreSharedMeshPeers(ctx, o, share.OwnerAccountID, g.ID, share.GranteeAccountID));
      if (peers) continue;
      TRY(s_.store().DeletePairPolicy(ctx, o, g.ID));
    }
  }
  return {};
}

// Tries each relay on its own, so one failure does not keep the others from being stopped.
// Side-effect errors are returned as the value, and other errors make the call fail.
base::Result<std::vector<base::Error>> Devices::stopHostRelaysFirst(const base::Context& ctx,
                                                                    const std::vector<std::string>& relayIDs) {
  std::vector<base::Error> side;
  std::vector<base::Error> hard;
  Effects stop;
  stop.DevTermHostRelay = true;
  for (const auto& relay : relayIDs) {
    DevTermTargets t;
    t.HostedRelayIDs = {relay};
    for (auto& e : s_.devTermEffects(ctx, stop, t)) (IsSideEffect(e) ? side : hard).push_back(std::move(e));
  }
  // A single hard error is passed on unjoined, so it keeps its own text and type.
  if (!hard.empty()) return base::Fail(hard.size() == 1 ? hard.front() : base::Join(std::move(hard)));
  return side;
}

base::Result<std::vector<base::Error>> Devices::stopHostRelaysBeforeDelete(const base::Context& ctx,
                                                                           std::string_view deviceID) {
  auto hosted = lifeHooks_->hostRelaysOf(ctx, {std::string(deviceID)});
  // Here a failed lookup is fatal, whereas retire only collects it: deleting the device without
  // knowing its relays could leave one running with no host.
  if (hosted.Err) return base::Fail(internalErr(fmt::format("delete device {}: read relay host", deviceID), *hosted.Err));
  auto stopped = stopHostRelaysFirst(ctx, hosted.RelayIDs);
  if (!stopped) {
    // The message says that the device was not deleted and names the way out: remove the hosted
    // relay first. The tests compare its opening words.
    return base::Fail(internalErr(
        fmt::format("停托管中转失败,未删设备 {};持续失败时可在「高级」先删该托管中转(默认中转走「替换默认中转」)", deviceID),
        stopped.error()));
  }
  return stopped;
}

}  // namespace coordsvc
