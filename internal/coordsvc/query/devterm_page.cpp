// The device-terminal page: the owner's row and the page view
// (devterm_page.h); the rows' common part is devterm/devterm_page_rows.cpp.
#include "internal/coordsvc/devterm/devterm_page.h"

#include <algorithm>

#include "internal/base/netip.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_switch.h"
#include "internal/coordsvc/devterm/devterm_status.h"
#include "internal/coordsvc/devterm/devterm_tickets.h"
#include "internal/coordsvc/devterm/devterm_users.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/pause.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/core/settings.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

// Sort rank of a row: 1 for openable with a session in use or detached, 2 for openable without
// one, 3 for not openable. The last is decided first, so a session on a row that cannot be opened
// does not lift it.
int rowTier(const DeviceTerminalRow& row) {
  if (!row.Openable) return 3;
  const bool session = std::any_of(row.Slots.begin(), row.Slots.end(),
                                   [](const DevTermSlot& s) { return s.State == "in_use" || s.State == "detached"; });
  return session ? 1 : 2;
}

// The active relays as options in store order, named by their host notes
// where there are any, then defaults first and by name.
std::vector<DevTermRelayOption> relayOptionsOf(const std::vector<store::DevTermRelay>& relays,
                                               const DevTermRelaySet& active,
                                               const std::map<std::string, std::string>& notes, base::Time now) {
  std::vector<DevTermRelayOption> out;
  for (const auto& rl : relays) {
    if (!active.contains(rl.RelayID)) continue;
    auto note = notes.find(rl.RelayID);
    out.push_back({.RelayID = rl.RelayID,
                   .Name = note != notes.end() && !note->second.empty() ? note->second : rl.Name,
                   .EntryOrigin = rl.EntryOrigin,
                   .IsDefault = rl.IsDefault,
                   .Online = relayOnline(rl, now)});
  }
  // Relays with equal names keep their store order, which the stable sort preserves.
  std::stable_sort(out.begin(), out.end(), [](const DevTermRelayOption& a, const DevTermRelayOption& b) {
    if (a.IsDefault != b.IsDefault) return a.IsDefault;
    return a.Name < b.Name;
  });
  return out;
}

}  // namespace

// A relay that was never seen is offline. The window includes its end, and a last-seen time later
// than now gives a negative difference and counts as online.
bool relayOnline(const store::DevTermRelay& relay, base::Time now) {
  return relay.LastSeenAt && now.Sub(*relay.LastSeenAt) <= kRelayOnlineWindow;
}

std::pair<DevTermRelayOption, bool> DeviceTerminalsView::Relay(std::string_view relayID) const {
  if (relayID.empty()) return {DevTermRelayOption{}, false};
  for (const auto& r : Relays) {
    if (r.RelayID == relayID) return {r, true};
  }
  return {DevTermRelayOption{}, false};
}

// Picks the relay for opening a slot: the requested one if given, otherwise the slot's own
// OpenRelayID. When it is not among the page's relays, the option returned with false carries only
// the id, so the caller can still name it.
std::pair<DevTermRelayOption, bool> DeviceTerminalsView::LaunchRelay(const DeviceTerminalRow& row, std::int64_t slot,
                                                                     std::string_view requestedRelayID) const {
  // Slots are numbered from 1, so slot 2 reads Slots[1]. This check has to come before the index
  // below, which also relies on the row having an entry for every valid slot.
  if (!devTermSlotValid(slot)) return {DevTermRelayOption{.RelayID = std::string(requestedRelayID)}, false};
  const std::string id =
      requestedRelayID.empty() ? row.Slots[slot - 1].OpenRelayID : std::string(requestedRelayID);
  auto [opt, found] = Relay(id);
  if (!found) return {DevTermRelayOption{.RelayID = id}, false};
  return {std::move(opt), true};
}

// The version fields come from the device record and are set even without a status report. The
// rest needs one and otherwise keeps what the row had.
void devTermOwnerDiagOf(DeviceTerminalRow& row, const protocol::Device& device, const devTermStatusContext& st) {
  row.MinVersion = devTermMinVersionFor(device.OS);
  row.NeedsUpgrade = !VersionAtLeast(device.Version, row.MinVersion);
  if (!st.Found) return;
  row.Supported = st.Status.Supported;
  row.UnsupportedReason = st.Status.UnsupportedReason;
  row.Helper = st.Status.Helper;
  row.HelperStartedAt = st.Status.HelperStartedAt;
  row.ResetReason = st.Status.HelperResetReason;
  if (st.Status.LastError) {
    row.LastError = DevTermLastError{.Category = st.Status.LastError->Category, .At = st.Status.LastError->At};
  }
}

base::Result<DeviceTerminalRow> devTermRowOf(const base::Context& ctx, store::sqliteStore& r,
                                             const rbac::Subject& who, base::Duration onlineThreshold,
                                             const protocol::Device& device, const DevTermDecision& dec,
                                             base::Time now, const devTermRelayContext& relays) {
  // Both conditions are needed; the owner-only fields below must stay empty for any other
  // decision.
  const bool owner = dec.Allowed && dec.Role == DevTermRoleOwner;
  // The base row is always built for the owner role, and the role actually decided is written over
  // it afterwards.
  TRY_ASSIGN(rb, devTermRowBaseOf(ctx, r, who.AccountID, DevTermRoleOwner, onlineThreshold, device, "", now,
                                    relays));
  // row and st refer into rb, so rb has to live until the return.
  DeviceTerminalRow& row = rb.Row;
  const devTermStatusContext& st = rb.Status;
  row.Role = dec.Role;
  row.ShellUserEditable = owner && row.OS == "linux";
  if (owner) {
    devTermOwnerDiagOf(row, device, st);
    // A failed settings read is not an error here: the row is shown without the stored owner user.
    if (auto set = r.GetDevTermDeviceSettings(ctx, device.ID)) row.OwnerUser = set->OwnerUser;
    if (st.Found) {
      row.NoUserReason = st.Status.NoUserReason;
      row.ShellUser = devTermShellUserOf(row.OS, st.Status);
      auto pick = devTermUserPick(row.OS, st.Found, row.Online, st.Status);
      row.UserPickable = pick.Pickable;
      row.EligibleUsers = std::move(pick.Options);
      row.EligibleTruncated = pick.Truncated;
    }
    // This runs even without a status and is told so through st.Found. The residue below needs
    // both the status and the grantees found here, so the order matters.
    TRY_ASSIGN(shared, devTermSharedOutOf(ctx, r, st.Found, now, device, st.Status));
    row.Shared = std::move(shared.Guests);
    if (st.Found) row.Residue = devTermResidueOf(ctx, r, shared.Grantees, st.Status);
  }
  devTermFillRelayCells(row, who.AccountID, DevTermRoleOwner, "", st, relays);
  // row is a reference, so without the move the whole row would be copied.
  return std::move(row);
}

// Gives an IPv4 address as a number, so that a last byte of 9 sorts before 10, where text would
// put 10 first. Mapped addresses are unwrapped first; IPv6 and unreadable text give false.
std::pair<std::uint32_t, bool> devTermVIPKey(std::string_view addr) {
  auto a = base::ParseAddr(addr);
  if (!a) return {0, false};
  auto v4 = a->Unmap();
  if (!v4.Is4()) return {0, false};
  return {v4.AsUint32(), true};
}

// Compares by rank, then rows with an IPv4 key before those without, then address, label and
// device id. Two rows without a key both have 0 and go on to the label. The id at the end keeps
// the order the same from one page load to the next.
bool devTermRowLess(const DeviceTerminalRow& a, const DeviceTerminalRow& b) {
  if (int ta = rowTier(a), tb = rowTier(b); ta != tb) return ta < tb;
  auto [ka, oka] = devTermVIPKey(a.VirtualIP);
  auto [kb, okb] = devTermVIPKey(b.VirtualIP);
  if (oka != okb) return oka;
  if (ka != kb) return ka < kb;
  if (a.Label != b.Label) return a.Label < b.Label;
  return a.DeviceID < b.DeviceID;
}

void sortDevTermRows(std::vector<DeviceTerminalRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), devTermRowLess);
}

base::Result<Snapshot<DeviceTerminalsView>> Query::DeviceTerminals(const base::Context& ctx, const rbac::Subject& who,
                                                                   const Scope&) {
  TRY_ASSIGN(r, reader());
  // One time for the whole page, so that a relay cannot be online in one row and offline in
  // another.
  const base::Time at = now();
  DeviceTerminalsView view;

  StoreSettings settings(s_.deps().Reader);
  auto sw = GetDevTermMode(ctx, settings);
  if (!sw) return base::Fail(internalErr("设备终端开关读取失败", sw.error()));
  view.Mode = sw->Mode;

  auto caps = r->ListCapabilities(ctx, who.AccountID);
  if (!caps) return base::Fail(internalErr("capability load failed", caps.error()));
  // This only sets a notice; which rows appear is decided by Authorize for each device.
  view.NoCapNotice = !rbac::NewCapSetFromMap(*caps).Has(DevTermUseCap);

  devTermRelayContext relays;
  auto stored = r->ListDevTermRelays(ctx);
  if (!stored) return base::Fail(internalErr("list relays failed", stored.error()));
  relays.Relays = std::move(*stored);
  for (const auto& rl : relays.Relays) {
    if (rl.State == "active") relays.Active.insert(rl.RelayID);
  }
  auto hosts = r->ListDevTermRelayHosts(ctx);
  if (!hosts) return base::Fail(internalErr("list relay hosts failed", hosts.error()));

  const devTermAuthorizeFunc authorize = [this](const base::Context& c, const rbac::Subject& s,
                                                const protocol::Device& d) { return s_.DevTerm.Authorize(c, s, d); };
  // The guests are needed before the relay notes, because the scope of notes a viewer may see
  // depends on them.
  TRY_ASSIGN(guests, devTermGuestsOf(ctx, *r, authorize, who));

  storeDevTermRelayNameReader names(*r);
  auto notes = devTermRelayNotes(ctx, names, devTermViewerNoteScope(who, guests), *hosts, &relays.Active);
  if (!notes) return base::Fail(internalErr("read relay host device failed", notes.error()));
  relays.Options = relayOptionsOf(relays.Relays, relays.Active, *notes, at);
  for (const auto& o : relays.Options) relays.PageRelays.push_back({.RelayID = o.RelayID, .Online = o.Online});
  // Copied, not moved: the rows below still read relays.Options.
  view.Relays = relays.Options;

  auto devices = r->ListDevicesByAccountID(ctx, who.AccountID);
  if (!devices) return base::Fail(internalErr("list devices failed", devices.error()));
  const base::Duration threshold = onlineThreshold();
  for (const auto& d : *devices) {
    auto dec = s_.DevTerm.Authorize(ctx, who, d);
    // A device that is not allowed is left out without an error.
    if (!dec.Allowed) continue;
    TRY_ASSIGN(row, devTermRowOf(ctx, *r, who, threshold, d, dec, at, relays));
    view.Rows.push_back(std::move(row));
  }
  sortDevTermRows(view.Rows);

  std::vector<DeviceTerminalRow> guestRows;
  guestRows.reserve(guests.size());
  for (const auto& g : guests) {
    // A failed or empty account lookup only leaves the owner's email blank; the guest row is still
    // shown.
    auto acct = r->GetAccountByID(ctx, g.dev.AccountID);
    const std::string email = acct && *acct ? (*acct)->Email : std::string();
    TRY_ASSIGN(row, devTermGuestRowOf(ctx, *r, who.AccountID, email, threshold, g, at, relays));
    guestRows.push_back(std::move(row));
  }
  // Guest rows are sorted on their own and then appended, so they stay below all of the viewer's
  // own devices, even when a guest row has a session and an own row cannot be opened.
  sortDevTermRows(guestRows);
  view.Rows.insert(view.Rows.end(), std::make_move_iterator(guestRows.begin()),
                   std::make_move_iterator(guestRows.end()));
  return freshSnapshot(std::move(view));
}

}  // namespace coordsvc
