// Single device attributes, routes, split DNS, public endpoints, relay dial
// overrides and pair link policies: a writable check, a target lookup, one
// store write and the wake-ups of the operation's row.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/coordsvc/core/devices.h"
#include "internal/coordsvc/core/devices_internal.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/iputil/validate.h"
#include "internal/store/store.h"

namespace coordsvc {

using namespace devices_detail;

namespace {

std::string joinRoutes(const std::vector<std::string>& routes) {
  std::string out;
  for (const auto& r : routes) {
    if (!out.empty()) out += ", ";
    out += r;
  }
  return out;
}

}  // namespace

// Exit candidacy and key expiry: every store failure is "internal".
base::Result<void> Devices::setFlag(const base::Context& ctx, std::string_view deviceID, const attrPatch& p) {
  TRY(s_.requireWritable());
  TRY_ASSIGN(dev, activeDevice(ctx, deviceID));
  // Unlike patchAttr, a not-found from this write is not mapped: a device revoked after the lookup
  // above yields "internal", while one already gone at the lookup yields "device_not_found".
  if (auto r = s_.store().UpdateDevice(ctx, dev.ID, p.patch); !r) {
    return base::Fail(internalErr(fmt::format("{}{}", p.prefix, dev.ID), r.error()));
  }
  // The account comes from the looked-up row, not from the caller, so the device's owner is woken
  // even when someone else made the change. Reached only after the write succeeded.
  s_.bump(dev.AccountID, {}, EffectsOf(p.op));
  return {};
}

// Shared path of the route, advertise, split DNS and endpoint setters. The caller fills one field
// of p.patch and names the operation; p.op picks the effects and p.prefix plus the device ID forms
// the text of an "internal" error.
base::Result<void> Devices::patchAttr(const base::Context& ctx, const rbac::Subject&, std::string_view deviceID,
                                      const attrPatch& p) {
  TRY(s_.requireWritable());
  TRY_ASSIGN(dev, activeDevice(ctx, deviceID));
  if (auto r = s_.store().UpdateDevice(ctx, dev.ID, p.patch); !r) {
    // Revoked between the lookup and the write.
    if (IsNotFound(r.error())) return base::Fail(deviceNotFound(r.error()));
    return base::Fail(internalErr(fmt::format("{}{}", p.prefix, dev.ID), r.error()));
  }
  s_.bump(dev.AccountID, {}, EffectsOf(p.op));
  return {};
}

base::Result<void> Devices::SetExitCandidate(const base::Context& ctx, const rbac::Subject&,
                                             std::string_view deviceID, bool candidate) {
  // The prefix is held as a string_view, so it has to outlive the patch; a string literal does.
  // The trailing space matters because the device ID is appended directly.
  attrPatch p{OpSetExitCandidate, "set exit candidate of ", {}};
  p.patch.ExitNodeCandidate = candidate;
  return setFlag(ctx, deviceID, p);
}

base::Result<void> Devices::SetKeyExpiryDisabled(const base::Context& ctx, const rbac::Subject&,
                                                 std::string_view deviceID, bool disabled) {
  attrPatch p{OpSetKeyExpiryDisabled, "set key expiry of ", {}};
  p.patch.KeyExpiryDisabled = disabled;
  return setFlag(ctx, deviceID, p);
}

// Batch form of SetKeyExpiryDisabled: one store call for the whole list, then one result per
// change at the same index. Accounts are collected while the results are read and woken only
// afterwards.
std::vector<KeyExpiryRecorded> Devices::SetKeyExpiryDisabledRecorded(const base::Context& ctx,
                                                                     const rbac::Subject&,
                                                                     const std::vector<KeyExpiryChange>& changes,
                                                                     bool disabled) {
  std::vector<KeyExpiryRecorded> out(changes.size());
  if (auto w = s_.requireWritable(); !w) {
    // Neither the switch nor the status row was written, so both errors are set for every device.
    for (auto& o : out) o.Err = o.StatusErr = w.error();
    return out;
  }
  std::vector<store::KeyExpiryChange> writes;
  writes.reserve(changes.size());
  for (const auto& c : changes) {
    writes.push_back({.DeviceID = c.DeviceID,
                      .Done = CommandStatusStoreRow(c.Done),
                      .Failed = CommandStatusStoreRow(c.Failed)});
  }
  // The loop below pairs results with inputs by position, so the store has to answer in the order
  // of writes and with no more entries than it was given.
  auto written = s_.store().SetKeyExpiryDisabledRecorded(ctx, writes, disabled);
  // A set, so an account is woken once however many of its devices changed: three devices of
  // account A and one of B give two bumps, not four.
  std::set<std::string> woken;
  for (std::size_t i = 0; i < written.size(); ++i) {
    auto& w = written[i];
    if (w.SwitchErr) {
      // The store looks devices up itself here, so a missing one shows up as its not-found error
      // and is turned into the code that activeDevice would have given.
      out[i].Err = IsNotFound(*w.SwitchErr) ? deviceNotFound(*w.SwitchErr)
                                            : internalErr("set key expiry of " + changes[i].DeviceID, *w.SwitchErr);
    } else {
      woken.insert(std::move(w.AccountID));
    }
    // Reported apart from Err: a device whose switch was set but whose row failed has only
    // StatusErr, and its account is still woken.
    out[i].StatusErr = std::move(w.StatusErr);
  }
  for (const auto& account : woken) s_.bump(account, {}, EffectsOf(OpSetKeyExpiryDisabled));
  return out;
}

base::Result<void> Devices::SetNote(const base::Context& ctx, const rbac::Subject&, std::string_view deviceID,
                                    std::string_view note) {
  TRY(s_.requireWritable());
  store::DevicePatch patch;
  patch.Note = std::string(note);
  // The ID goes to the store as given, so the not-found answer of the write itself is the only
  // check that the device exists.
  if (auto r = s_.store().UpdateDevice(ctx, deviceID, patch); !r) {
    if (IsNotFound(r.error())) return base::Fail(deviceNotFound(r.error()));
    return base::Fail(internalErr(fmt::format("set note of {}", deviceID), r.error()));
  }
  return {};
}

base::Result<void> Devices::SetManagementServer(const base::Context& ctx, const rbac::Subject& who,
                                                std::string_view deviceID, bool on) {
  TRY(s_.requireWritable());
  const base::Time now = s_.now();
  // The store changes only a live device of the caller's own account.
  if (auto r = s_.store().SetDeviceManagementServer(ctx, deviceID, on, who.AccountID, now); !r) {
    // A device of another account gets the same answer as a missing one, so the caller cannot tell
    // the two apart.
    if (IsNotFound(r.error())) return base::Fail(deviceNotFound(r.error()));
    return base::Fail(internalErr(fmt::format("set management server of {}", deviceID), r.error()));
  }
  // No lookup is needed to find the account to wake: a successful write means that the device
  // belongs to who.AccountID.
  s_.bump(who.AccountID, {}, EffectsOf(OpSetManagementServer));
  return {};
}

base::Result<void> Devices::rejectNewOverlayRoutes(const base::Context& ctx, std::string_view deviceID,
                                                   const std::vector<std::string>& routes, const routePick& current) {
  TRY(s_.requireWritable());
  const std::string& overlay = s_.deps().OverlayCIDR;
  // With no overlay range configured nothing can overlap; the device lookup is then left to
  // patchAttr.
  if (overlay.empty()) return {};
  TRY_ASSIGN(dev, activeDevice(ctx, deviceID));
  // A reference into dev, not a copy, so dev must stay alive until the comparison below is done.
  const auto& have = current(dev);
  std::vector<std::string> added;
  for (const auto& r : routes) {
    if (std::find(have.begin(), have.end(), r) == have.end()) added.push_back(r);
  }
  if (added.empty()) return {};
  auto inside = iputil::RoutesInOverlay(added, overlay);
  // When the test itself fails the change is refused as "internal" rather than let through
  // unchecked.
  if (!inside) return base::Fail(internalErr("check routes against overlay", inside.error()));
  if (inside->empty()) return {};
  const Error* fixed = AsError(ErrRouteInOverlay);
  // Keeps the code of the fixed error and extends its message with the overlay range and just the
  // offending routes, so the user sees which entries to drop.
  return base::Fail(NewError(fixed->Code, fmt::format("{}({}):{}", fixed->Msg, overlay, joinRoutes(*inside))));
}

base::Result<void> Devices::SetAdvertisedRoutes(const base::Context& ctx, const rbac::Subject& who,
                                                std::string_view deviceID, const std::vector<std::string>& routes) {
  // The lambda spells out its reference return type; without it the list would be returned by
  // value and the reference that routePick hands on would dangle.
  TRY(rejectNewOverlayRoutes(ctx, deviceID, routes,
                             [](const protocol::Device& d) -> const std::vector<std::string>& { return d.AdvertisedRoutes; }));
  attrPatch p{OpSetAdvertisedRoutes, "set advertised routes of ", {}};
  p.patch.AdvertisedRoutes = routes;
  return patchAttr(ctx, who, deviceID, p);
}

base::Result<void> Devices::SetApprovedRoutes(const base::Context& ctx, const rbac::Subject& who,
                                              std::string_view deviceID, const std::vector<std::string>& routes) {
  // Compared with the approved list, not the advertised one: an overlay route that the device
  // already advertises still counts as new here until it has been approved.
  TRY(rejectNewOverlayRoutes(ctx, deviceID, routes,
                             [](const protocol::Device& d) -> const std::vector<std::string>& { return d.ApprovedRoutes; }));
  attrPatch p{OpSetApprovedRoutes, "set approved routes of ", {}};
  p.patch.ApprovedRoutes = routes;
  return patchAttr(ctx, who, deviceID, p);
}

base::Result<void> Devices::SetAdvertiseEnabled(const base::Context& ctx, const rbac::Subject& who,
                                                std::string_view deviceID, bool enabled) {
  attrPatch p{OpSetAdvertiseEnabled, "set advertise enabled of ", {}};
  p.patch.AdvertiseEnabled = enabled;
  return patchAttr(ctx, who, deviceID, p);
}

base::Result<void> Devices::SetSplitDNSRules(const base::Context& ctx, const rbac::Subject& who,
                                             std::string_view deviceID,
                                             const std::vector<protocol::SplitDNSRule>& rules) {
  attrPatch p{OpSetSplitDNSRules, "set split dns rules of ", {}};
  p.patch.SplitDNSRules = rules;
  return patchAttr(ctx, who, deviceID, p);
}

base::Result<void> Devices::SetPublicEndpoint(const base::Context& ctx, const rbac::Subject& who,
                                              std::string_view deviceID, std::string_view endpoint) {
  attrPatch p{OpSetPublicEndpoint, "set public endpoint of ", {}};
  p.patch.PublicEndpoint = std::string(endpoint);
  return patchAttr(ctx, who, deviceID, p);
}

// Any failure of the store write is "internal", not-found included; only the lookup before it
// answers "device_not_found".
base::Result<void> Devices::SetDialOverride(const base::Context& ctx, const rbac::Subject&,
                                            std::string_view deviceID, std::string_view regionID,
                                            std::string_view dialHost, int dialPort, std::string_view actorEmail) {
  TRY(s_.requireWritable());
  TRY_ASSIGN(dev, activeDevice(ctx, deviceID));
  if (auto r = s_.store().SetDerpDialOverride(ctx, dev.ID, regionID, dialHost, dialPort, actorEmail); !r) {
    return base::Fail(internalErr(fmt::format("set dial override of {}", dev.ID), r.error()));
  }
  s_.bump(dev.AccountID, {}, EffectsOf(OpSetDialOverride));
  return {};
}

base::Result<void> Devices::DeleteDialOverride(const base::Context& ctx, const rbac::Subject&,
                                               std::string_view deviceID, std::string_view regionID) {
  TRY(s_.requireWritable());
  // Read only to learn whom to wake; a device that is gone wakes nobody.
  std::string account;
  // A failed read is ignored and leaves the account empty, so the override of a revoked or deleted
  // device can still be removed.
  if (auto d = s_.store().GetDeviceIncludingRevoked(ctx, deviceID)) account = d->AccountID;
  if (auto r = s_.store().DeleteDerpDialOverride(ctx, deviceID, regionID); !r) {
    return base::Fail(internalErr(fmt::format("delete dial override of {}", deviceID), r.error()));
  }
  s_.bump(account, {}, EffectsOf(OpDeleteDialOverride));
  return {};
}

base::Result<void> Devices::SetPairPolicy(const base::Context& ctx, const rbac::Subject&, std::string_view deviceA,
                                          std::string_view deviceB, std::string_view policy,
                                          std::string_view relayRegion, std::string_view actorEmail) {
  TRY(s_.requireWritable());
  // Both ends must be live before anything is written; the first one that fails decides the error.
  TRY_ASSIGN(a, activeDevice(ctx, deviceA));
  TRY_ASSIGN(b, activeDevice(ctx, deviceB));
  if (auto r = s_.store().SetPairPolicy(ctx, a.ID, b.ID, policy, relayRegion, actorEmail); !r) {
    return base::Fail(internalErr(fmt::format("set pair policy {}/{}", deviceA, deviceB), r.error()));
  }
  // The two devices may belong to different accounts, and both are affected by the policy, so B's
  // account is passed along with A's.
  s_.bump(a.AccountID, {b.AccountID}, EffectsOf(OpSetPairPolicy));
  return {};
}

base::Result<void> Devices::DeletePairPolicy(const base::Context& ctx, const rbac::Subject&,
                                             std::string_view deviceA, std::string_view deviceB) {
  TRY(s_.requireWritable());
  std::string accountA, accountB;
  // Revoked devices count and failed reads are ignored, so a policy can be removed even when one
  // or both of its devices are gone.
  if (auto d = s_.store().GetDeviceIncludingRevoked(ctx, deviceA)) accountA = d->AccountID;
  if (auto d = s_.store().GetDeviceIncludingRevoked(ctx, deviceB)) accountB = d->AccountID;
  if (auto r = s_.store().DeletePairPolicy(ctx, deviceA, deviceB); !r) {
    return base::Fail(internalErr(fmt::format("delete pair policy {}/{}", deviceA, deviceB), r.error()));
  }
  // The first argument of bump is the main account. When A's is unknown, B's takes its place, so
  // the surviving side is still woken.
  if (accountA.empty()) {
    s_.bump(accountB, {}, EffectsOf(OpDeletePairPolicy));
  } else {
    s_.bump(accountA, {accountB}, EffectsOf(OpDeletePairPolicy));
  }
  return {};
}

}  // namespace coordsvc
