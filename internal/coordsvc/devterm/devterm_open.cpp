// Opening device-terminal windows: the checks and the shell user, the
// relay and its lease, the tickets and the audit lines; the relay a viewer
// has on a device, and who sees the device-terminal page.
#include <fmt/format.h>

#include <algorithm>

#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_switch.h"
#include "internal/coordsvc/devterm/devterm_keys.h"
#include "internal/coordsvc/devterm/devterm_page.h"
#include "internal/coordsvc/devterm/devterm_remarks.h"
#include "internal/coordsvc/devterm/devterm_status.h"
#include "internal/coordsvc/devterm/devterm_tickets.h"
#include "internal/coordsvc/devterm/devterm_users.h"
#include "internal/coordsvc/devterm/devterm_windows.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/core/settings.h"
#include "internal/store/store.h"
#include "internal/token/devterm.h"

namespace coordsvc {

// What an open has found so far; the audit lines read it whatever step
// ended the open.
struct DevTerm::openState {
  std::string ViewerAccountID;
  std::string DeviceID;
  std::int64_t Slot = 0;
  // Empty when the caller leaves the choice of relay to the server.
  std::string RequestedRelay;
  std::string RequestedUser;

  bool Shared = false;         // the viewer is not the device's account
  std::string OwnerAccountID;  // once the device was read
  std::string ShareID;         // a guest's, once allowed
  std::string BoundUser;       // a guest's, once allowed

  protocol::Device Device;
  DevTermDecision Decision;
  // Read once per open, so the freshness check, the lease and the tickets all work from the same
  // instant.
  base::Time Now;
  DevTermStatusRead Status;  // not Found when unread
  devTermOpenUser User;
  // Tells the audit line whether User was really worked out or is still the empty default of an
  // open that ended earlier.
  bool UserResolved = false;
  // Set before the relay is checked, so a refused open still names the relay it was headed for.
  std::string RouteRelay;
  // Stays empty until the tickets are minted.
  std::string OpenJTI;
};

// Runs the checks in open, then the relay, lease and ticket work in openSigned. Both fill the
// shared state, from which the audit lines are written whether the open succeeded or not.
base::Result<OpenResult> DevTerm::Open(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                       std::int64_t slot, std::string_view relayID, std::string_view user) {
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  openState st{.ViewerAccountID = who.AccountID,
               .DeviceID = std::string(deviceID),
               .Slot = slot,
               .RequestedRelay = std::string(relayID),
               .RequestedUser = std::string(user)};
  std::vector<base::Error> followUps;
  // The steps run inside a lambda so that an early return from TRY ends only the lambda. Moved
  // into the method body, a failure would skip the audit lines below.
  base::Result<OpenResult> res = [&]() -> base::Result<OpenResult> {
    TRY(open(ctx, who, st));
    return openSigned(ctx, who, actor, st, followUps);
  }();

  const std::optional<base::Error> outcome = res ? std::nullopt : std::optional<base::Error>(res.error());
  // Shared is still false when the slot was out of range or the device could not be read, so those
  // failures are audited as a plain "devterm.open".
  if (st.Shared) {
    AuditAdminAction(actor, "devterm.open_shared",
                     devTermSharedAuditTarget(deviceID, slot, st.BoundUser, st.ShareID, st.OwnerAccountID,
                                              who.AccountID, res ? st.OpenJTI : ""),
                     outcome);
  } else {
    AuditAdminAction(actor, "devterm.open",
                     devTermWindowAuditTarget(deviceID, slot, st.User.User, st.User.Picked, st.UserResolved, user),
                     outcome);
  }
  AuditAdminAction(actor, "devterm.open_relay", devTermOpenRelayAuditTarget(deviceID, slot, st.RouteRelay), outcome);

  if (!res) return res;
  // By now the tickets exist, so failed follow-up work does not turn the open into an error. It
  // travels beside the tickets in Err.
  res->Err = sideEffects("devterm.open", followUps);
  return res;
}

// Fills the state in the order the audit needs it: device and owner first, then the decision, the
// status and the shell user. Each early return leaves the later fields at their defaults.
base::Result<void> DevTerm::open(const base::Context& ctx, const rbac::Subject& who, openState& st) {
  if (st.Slot < token::kDevtermMinSlot || st.Slot > token::kDevtermMaxSlot) return base::Fail(ErrDevTermBadSlot);
  auto dev = s_.store().GetDevice(ctx, st.DeviceID);
  if (!dev) {
    // A missing device gets the same answer as a forbidden one, so the reply does not tell the
    // caller whether the id exists.
    if (base::Is(dev.error(), store::ErrNotFound)) return base::Fail(ErrDevTermDenied);
    return base::Fail(internalErr("read device failed", dev.error()));
  }
  st.Device = std::move(*dev);
  st.OwnerAccountID = st.Device.AccountID;
  // Set before the permission check, so that a refusal on someone else's device is audited as a
  // shared open. A subject without an account id is not counted as a guest.
  st.Shared = !who.AccountID.empty() && who.AccountID != st.Device.AccountID;

  st.Decision = Authorize(ctx, who, st.Device);
  if (!st.Decision.Allowed) return base::Fail(ErrDevTermDenied);
  // The share id and the bound user are copied only after the decision allowed the open. A refused
  // guest's audit line therefore has both empty.
  if (st.Decision.Role == DevTermRoleGrantee) {
    st.ShareID = st.Decision.ShareID;
    st.BoundUser = st.Decision.User;
  }
  st.Now = s_.now();

  storeDevTermStatusGetter getter(s_.store());
  if (auto read = devTermStatusOf(ctx, getter, st.Device.ID); read) {
    st.Status = std::move(*read);
  } else if (!st.RequestedUser.empty() || st.Decision.Role != DevTermRoleOwner) {
    // A failed status read is tolerated only for the device's owner who named no user. That open
    // goes on with Status not Found; a named user or another role needs the status and fails here.
    return base::Fail(internalErr("read status failed", read.error()));
  }
  const bool online = devTermStatusFresh(st.Device, st.Now, s_.OnlineThreshold());

  TRY_ASSIGN(user, resolveOpenUser(who.AccountID, st.Slot, st.RequestedUser, st.Status.Found, online,
                                   devTermOpenContext{.Device = st.Device, .Decision = st.Decision,
                                                      .Status = st.Status.Status}));
  st.User = std::move(user);
  st.UserResolved = true;
  return {};
}

// The order limits what a failed open leaves behind: relay, signing key and remark are settled
// before the lease is written, and the tickets are minted last.
base::Result<OpenResult> DevTerm::openSigned(const base::Context& ctx, const rbac::Subject& who,
                                             std::string_view actor, openState& st,
                                             std::vector<base::Error>& followUps) {
  auto& store = s_.store();
  TRY_ASSIGN(route, resolveOpenRelay(ctx, st));
  st.RouteRelay = route.Route;
  if (route.Route.empty()) return base::Fail(ErrDevTermRelayUnavailable);
  // The relay is looked up again by id because a requested one comes straight from the caller and
  // may not exist. An unknown, inactive or empty relay gives the same "unavailable" error.
  auto relay = store.GetDevTermRelay(ctx, route.Route);
  if (!relay) {
    if (base::Is(relay.error(), store::ErrNotFound)) return base::Fail(ErrDevTermRelayUnavailable);
    return base::Fail(internalErr("read relay failed", relay.error()));
  }
  if (relay->State != "active") return base::Fail(ErrDevTermRelayUnavailable);

  // Fetched before the lease, so that a missing or unopenable signing key ends the open without a
  // lease having been stored.
  TRY_ASSIGN(signer, activeSigner(s_, ctx));
  TRY_ASSIGN(remark, slotRemark(s_, ctx, st.Device.ID, who.AccountID, st.Slot));
  // The viewer's effective relay needs no lease. With r1 effective, opening through r2 takes a
  // lease for r2, while opening through r1 skips this step.
  if (route.Route != route.Effective) {
    TRY(leaseForOpen(ctx, actor, st.Device.ID, who.AccountID, route.Route, st.Now, followUps));
  }

  storeDevTermRelayNameReader names(store);
  const std::string relayName = devTermRelayDisplayNameOf(ctx, names, viewerNoteScope(s_, ctx, who), *relay);
  TRY_ASSIGN(minted, mint(signer, who.AccountID, st.Slot, relayName, remark,
                          devTermWindowFacts{.Device = st.Device,
                                             .Decision = st.Decision,
                                             .Relay = *relay,
                                             .User = st.User.User,
                                             .Picked = st.User.Picked,
                                             .Now = st.Now,
                                             .WantRenew = true}));
  // Recorded only after minting succeeded, so the audit line of a shared open can be matched with
  // the ticket that was issued.
  st.OpenJTI = minted.OpenJTI;
  return OpenResult{.Ticket = std::move(minted.Open),
                    .Renew = std::move(minted.Renew),
                    .EntryOrigin = relay->EntryOrigin,
                    .Err = std::nullopt};
}

base::Result<DevTerm::openRoute> DevTerm::resolveOpenRelay(const base::Context& ctx, const openState& st) {
  const std::string& viewer = st.ViewerAccountID;
  // Read even when the caller named a relay, because openSigned compares the route with the
  // effective relay to decide on a lease.
  TRY_ASSIGN(rc, readRelayChoice(ctx, st.Device.ID, viewer));
  // A requested relay wins over any other choice. It is not checked here; openSigned does that.
  if (!st.RequestedRelay.empty()) return openRoute{.Route = st.RequestedRelay, .Effective = rc.Effective};

  std::vector<store::DevTermSlotRelay> slotRelays;
  if (st.Status.Found) {
    // Without the records a detached window's relay is unknown; the open
    // goes through the viewer's relay instead.
    if (auto rows = s_.store().ListDevTermSlotRelays(ctx, st.Device.ID); rows) slotRelays = std::move(*rows);
  }
  // An inactive effective relay is not offered as the preferred route, yet it is still returned as
  // Effective. If r1 is inactive and the route falls to r2, the two differ and r2 gets a lease.
  const std::string preferred = devTermRelayActive(rc.Relays, rc.Effective) ? rc.Effective : "";
  auto route = devTermSlotRoute(st.Status.Found, slotRelays, viewer, st.Decision.Role, st.Slot, st.Status.Status,
                                st.Decision.ShareID, preferred, devTermActiveRelaySet(rc.Relays));
  return openRoute{.Route = std::move(route.OpenRelayID), .Effective = rc.Effective};
}

// Makes sure the viewer holds a lease for this relay on this device that lasts long enough, then
// runs the follow-up effects. Effect failures go into followUps and do not fail the open.
base::Result<void> DevTerm::leaseForOpen(const base::Context& ctx, std::string_view actor, std::string_view deviceID,
                                         std::string_view viewerAccountID, std::string_view relayID, base::Time now,
                                         std::vector<base::Error>& followUps) {
  auto& store = s_.store();
  auto leases = store.ListDevTermRelayLeases(ctx, deviceID, viewerAccountID, now);
  const base::Time freshUntil = now.Add(kDevTermLeaseFresh);
  // A failed read counts as not fresh. On a primary that merely leads to a new lease being
  // written; on a standby the read error is returned below.
  const bool fresh = leases && std::any_of(leases->begin(), leases->end(), [&](const store::DevTermRelayLease& l) {
    // A lease ending exactly at freshUntil still counts as fresh; one ending any earlier is
    // renewed.
    return l.RelayID == relayID && !l.ExpiresAt.Before(freshUntil);
  });
  // A standby cannot write, so it can serve the open only from a lease that is already fresh. It
  // also returns before the effects.
  if (!s_.writable()) {
    if (!leases) return base::Fail(internalErr("read leases failed", leases.error()));
    if (fresh) return {};
    return base::Fail(ErrStandbyReadOnly);
  }
  if (!fresh) {
    base::Result<void> write = store.UpsertDevTermRelayLease(ctx, store::DevTermRelayLease{
                                                                      .DeviceID = std::string(deviceID),
                                                                      .ViewerAccountID = std::string(viewerAccountID),
                                                                      .RelayID = std::string(relayID),
                                                                      .ExpiresAt = now.Add(kDevTermLeaseLife)});
    if (!write) write = base::Fail(internalErr("save lease failed", write.error()));
    // Audited before TRY, so a failed write leaves its line too.
    AuditAdminAction(actor, "devterm.lease", fmt::format("{}:{}", deviceID, relayID), write);
    TRY(write);
  }
  // Outside the block above on purpose of order: on a primary the effects run for a fresh lease as
  // well as for a newly written one.
  for (auto& e : s_.devTermEffects(ctx, EffectsOf(OpDevTermLeaseOpen),
                                   DevTermTargets{.DeviceIDs = {std::string(deviceID)}})) {
    followUps.push_back(std::move(e));
  }
  return {};
}

// Writes the same two actions as Open for a refusal that the caller already holds as an error. The
// target is "-" because no device or relay is passed in.
void DevTerm::AuditOpenRefused(const base::Context& ctx, const rbac::Subject& who, const base::Error& err) {
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  AuditAdminAction(actor, "devterm.open", "-", std::optional<base::Error>(err));
  AuditAdminAction(actor, "devterm.open_relay", "-", std::optional<base::Error>(err));
}

base::Result<devTermRelayChoice> DevTerm::readRelayChoice(const base::Context& ctx, std::string_view deviceID,
                                                          std::string_view viewerAccountID) {
  auto& store = s_.store();
  auto stored = store.GetDevTermRelayChoice(ctx, deviceID, viewerAccountID);
  if (!stored) return base::Fail(internalErr("read relay choice failed", stored.error()));
  auto relays = store.ListDevTermRelays(ctx);
  if (!relays) return base::Fail(internalErr("list relays failed", relays.error()));
  devTermRelayChoice out{.Choice = devTermChosenRelayOf(*stored), .Relays = std::move(*relays), .Effective = {}};
  // The viewer's own choice wins over the flagged default. The result may be empty or name an
  // inactive relay, so callers have to check it against the relay list.
  out.Effective = !out.Choice.empty() ? out.Choice : devTermFlaggedDefaultRelay(out.Relays);
  return out;
}

base::Result<bool> DevTerm::PageVisible(const base::Context& ctx, const rbac::Subject& who) {
  StoreSettings settings(s_.deps().Store);
  auto sw = GetDevTermMode(ctx, settings);
  if (!sw) return base::Fail(internalErr("设备终端开关读取失败", sw.error()));
  if (sw->Mode == "on") return true;
  // Any mode other than "on" and "pilot" hides the page, including values this code does not know.
  if (sw->Mode != "pilot") return false;
  const std::string& account = who.AccountID;
  auto listed = [](const std::vector<std::string>& list, std::string_view id) {
    // An empty id never matches, even if the configured list contains an empty entry.
    return !id.empty() && std::find(list.begin(), list.end(), id) != list.end();
  };
  if (listed(sw->Pilot.Accounts, account)) return true;
  // The viewer's devices are read from the store only when the pilot names devices at all; owning
  // one of them is enough.
  if (!sw->Pilot.Devices.empty()) {
    auto devices = s_.store().ListDevicesByAccountID(ctx, account);
    if (!devices) return base::Fail(internalErr("list devices failed", devices.error()));
    for (const auto& d : *devices) {
      if (listed(sw->Pilot.Devices, d.ID)) return true;
    }
  }
  // A guest may be in neither pilot list, so an accepted share also shows the page.
  return hasAcceptedGuestGrant(ctx, account);
}

base::Result<bool> DevTerm::hasAcceptedGuestGrant(const base::Context& ctx, std::string_view accountID) {
  if (accountID.empty()) return false;
  auto& store = s_.store();
  auto grants = store.ListDevTermShareGrantsForGrantee(ctx, accountID);
  if (!grants) return base::Fail(internalErr("list share grants failed", grants.error()));
  for (const auto& g : *grants) {
    // The grant list alone does not settle it: each grant is read again together with the state of
    // its share.
    auto row = store.GetDevTermShareGrantForViewer(ctx, g.DeviceID, accountID);
    if (!row) {
      // A grant without a matching row is passed over, so one stale entry does not hide the
      // others; any other read error ends the search.
      if (base::Is(row.error(), store::ErrNotFound)) continue;
      return base::Fail(internalErr("read share grant failed", row.error()));
    }
    // The share must be accepted, belong to this account and carry the terminal capability. One
    // such grant is enough.
    if (row->ShareStatus == "accepted" && row->GranteeAccountID == accountID && row->DevTermCap) return true;
  }
  return false;
}

}  // namespace coordsvc
