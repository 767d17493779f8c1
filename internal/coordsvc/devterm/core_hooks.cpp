// The device-terminal side of the core's hooks (core_hooks.h): the
// look-ups and clean-ups that the device lifecycle, registration and the
// account service declare, served by DevTerm, with DevTerm's reads of the
// relay-host rows they need and its hand-over of a relay stop to the
// managed hosts.
#include "internal/coordsvc/devterm/core_hooks.h"

#include <fmt/format.h>

#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_share.h"
#include "internal/coordsvc/devterm/relayhost_stops.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Joins what and id with one space, so "read device" and "d1" give "read device d1" as the context
// put on cause.
base::Error wrapf(const base::Error& cause, std::string_view what, std::string_view id) {
  return base::Wrap(cause, fmt::format("{} {}", what, id));
}

}  // namespace

// Makes one store read per id and removes no duplicates: an id listed twice yields its relay
// twice. Callers have to look at Err as well as RelayIDs, since both can be filled.
HostRelays DevTerm::hostRelaysOf(const base::Context& ctx, const std::vector<std::string>& deviceIDs) {
  HostRelays out;
  for (const auto& id : deviceIDs) {
    auto row = s_.store().GetDevTermRelayHost(ctx, id);
    if (!row) {
      // A device without a relay-host row simply adds nothing; only other read errors stop the
      // walk.
      if (IsNotFound(row.error())) continue;
      // For ids a, b, c with a failed read of b, RelayIDs keeps a's relay, Err names b, and c is
      // never read.
      out.Err = wrapf(row.error(), "read relay host of", id);
      return out;
    }
    // A row can exist with no relay bound to it; its empty id must not reach callers as a relay.
    if (!row->RelayID.empty()) out.RelayIDs.push_back(row->RelayID);
  }
  return out;
}

// Unlike hostRelaysOf, this is all or nothing: a failed list or device read returns the error
// alone and drops the entries gathered so far.
base::Result<std::map<std::string, std::string>> DevTerm::hostRelaysByDevice(
    const base::Context& ctx, const std::function<bool(const protocol::Device&)>& filter) {
  auto rows = s_.store().ListDevTermRelayHosts(ctx);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list relay hosts"));
  std::map<std::string, std::string> out;
  for (const auto& row : *rows) {
    // Tested before the device is read, so unbound rows cost no second look-up.
    if (row.RelayID.empty()) continue;
    auto dev = s_.store().GetDeviceIncludingRevoked(ctx, row.DeviceID);
    if (!dev) {
      // A row can outlast its device. The filter would have no device to judge, so the row is left
      // out, even when no filter was given.
      if (IsNotFound(dev.error())) continue;
      return base::Fail(wrapf(dev.error(), "read device", row.DeviceID));
    }
    // An empty std::function must not be called (it would throw), hence the test first.
    if (!filter || filter(*dev)) out.emplace(row.DeviceID, row.RelayID);
  }
  return out;
}

std::vector<base::Error> DevTerm::stopHostRelayAudited(const base::Context& ctx, std::string_view relayID,
                                                       const AuditFunc& audit) {
  // setRelayHostStops must have run before this call: hostStops_ starts as null and is
  // dereferenced here.
  return hostStops_->stopHostRelayAudited(ctx, relayID, audit);
}

base::Result<bool> DevTermRegisterHooks::HasDevTermRelayPublicKey(const base::Context& ctx,
                                                                  std::string_view publicKey) {
  return s_.store().HasDevTermRelayPublicKey(ctx, publicKey);
}

// DevTerm receives keepAccountID as its newAccountID: sessions opened under that account stay, and
// the others on the device end.
base::Result<void> DevTermRegisterHooks::onMachineSwitched(const base::Context& ctx, std::string_view deviceID,
                                                           std::string_view keepAccountID) {
  return s_.DevTerm.onMachineSwitched(ctx, deviceID, keepAccountID);
}

base::Result<std::map<std::string, std::string>> DevTermAccountLookups::hostRelaysByDevice(
    const base::Context& ctx, const std::function<bool(const protocol::Device&)>& filter) {
  return s_.DevTerm.hostRelaysByDevice(ctx, filter);
}

// Tries every relay even after one fails, and sorts the errors into two groups: side effects,
// listed one by one, and hard failures, joined into Err.
StopHostRelaysResult DevTermAccountLookups::stopHostRelaysFirst(const base::Context& ctx,
                                                                const std::vector<std::string>& relayIDs) {
  StopHostRelaysResult out;
  std::vector<base::Error> hard;
  // Stops started from here are audited through AuditAdminAction; the lambda captures nothing and
  // only adapts it to AuditFunc.
  AuditFunc audit = [](std::string_view actor, std::string_view action, std::string_view target,
                       const std::optional<base::Error>& outcome) { AuditAdminAction(actor, action, target, outcome); };
  for (const auto& relay : relayIDs) {
    for (auto& e : s_.DevTerm.stopHostRelayAudited(ctx, relay, audit)) {
      // If relay r1 returns a side effect and r2 a hard failure, SideEffects holds the first and
      // Err the second, so the caller can tell a stop that failed from one whose follow-up did.
      if (IsSideEffect(e)) {
        out.SideEffects.push_back(std::move(e));
      } else {
        hard.push_back(std::move(e));
      }
    }
  }
  // With no hard failure Err stays unset, even when SideEffects has entries.
  if (!hard.empty()) out.Err = base::Join(std::move(hard));
  return out;
}

// A failure part-way hands back the failure alone: the account service
// then audits none of the grants (the delete still removes them).
base::Result<std::vector<DevTermShareGrant>> DevTermAccountLookups::accountShareGrants(const base::Context& ctx,
                                                                                      std::string_view accountID) {
  auto found = s_.DevTerm.accountShareGrants(ctx, accountID);
  // Err has to be tested before Grants is used, because DevTerm's answer carries both side by
  // side.
  if (found.Err) return base::Fail(*found.Err);
  std::vector<DevTermShareGrant> out;
  out.reserve(found.Grants.size());
  // Only these three fields of a grant go on to the account service; found is a local result, so
  // its strings can be moved.
  for (auto& g : found.Grants) {
    out.push_back(DevTermShareGrant{
        .ShareID = std::move(g.ShareID), .DeviceID = std::move(g.DeviceID), .ShellUser = std::move(g.ShellUser)});
  }
  return out;
}

HostRelays DevTermLifecycleHooks::hostRelaysOf(const base::Context& ctx, const std::vector<std::string>& deviceIDs) {
  return s_.DevTerm.hostRelaysOf(ctx, deviceIDs);
}

// The reason given here arrives in DevTerm as the event of the ended share.
ClearedShare DevTermLifecycleHooks::clearEndedShare(const base::Context& ctx, std::string_view reason,
                                                    const store::CrossAccountShareRow& share) {
  return s_.DevTerm.clearEndedShare(ctx, reason, share);
}

base::Result<void> DevTermLifecycleHooks::beforeDeviceDelete(const base::Context& ctx, std::string_view deviceID) {
  return s_.DevTerm.beforeDeviceDelete(ctx, deviceID);
}

base::Result<void> DevTermLifecycleHooks::onDeviceDetached(const base::Context& ctx, std::string_view deviceID) {
  return s_.DevTerm.onDeviceDetached(ctx, deviceID);
}

std::vector<std::string> DevTermLifecycleHooks::planRelays(const base::Context& ctx, std::string_view deviceID) {
  return s_.DevTerm.planRelays(ctx, deviceID);
}

// Reads the grants straight from the store, not through DevTerm, so no DevTerm lock or follow-up
// work is involved.
base::Result<std::vector<DevTermShareGrant>> DevTermLifecycleHooks::ListDevTermShareGrantsForDevice(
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
