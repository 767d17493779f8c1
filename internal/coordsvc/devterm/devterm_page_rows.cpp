// The part of the device-terminal page's rows that own and guest rows
// share: the row's base (identity, slots, windows, pending ends, the relay
// choice), its relay cells, the default relay and the agent version
// device terminals need (devterm_page.h).
#include "internal/coordsvc/devterm/devterm_page.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/pause.h"
#include "internal/coordsvc/devterm/devterm_routes.h"
#include "internal/coordsvc/devterm/devterm_status.h"
#include "internal/coordsvc/devterm/devterm_tickets.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

constexpr std::string_view kEndDeviceTerminal = "end_device_terminal";

}  // namespace

// The result feeds the VersionAtLeast test behind Openable in devTermRowBaseOf. A device whose OS
// is exactly "windows" must report at least v999.0.0 to pass, any other OS v2.42.0.
std::string devTermMinVersionFor(std::string_view os) { return os == "windows" ? "v999.0.0" : "v2.42.0"; }

// An empty choice is replaced by the first relay flagged IsDefault. A choice that is set but not
// active gives "" and does not fall back to the default, so with a choice of r2, r2 inactive and
// r1 the active default, the result is "" and not r1.
std::string devTermDefaultRelayOf(std::string_view chosenRelayID, const std::vector<store::DevTermRelay>& relays) {
  std::string_view candidate = chosenRelayID;
  if (candidate.empty()) {
    auto def = std::find_if(relays.begin(), relays.end(), [](const store::DevTermRelay& r) { return r.IsDefault; });
    if (def == relays.end()) return "";
    candidate = def->RelayID;
  }
  // The id is looked up again even when it came from the default, so one state test covers both
  // cases and a choice no longer in the list also ends as "".
  auto it = std::find_if(relays.begin(), relays.end(),
                         [&](const store::DevTermRelay& r) { return r.RelayID == candidate; });
  return it != relays.end() && it->State == "active" ? it->RelayID : "";
}

// Fills what does not depend on relay routing. The slots' relay cells come later from
// devTermFillRelayCells, which needs the Status returned here beside the row.
base::Result<devTermRowBase> devTermRowBaseOf(const base::Context& ctx, store::sqliteStore& r,
                                              std::string_view viewerAccountID, std::string_view role,
                                              base::Duration onlineThreshold, const protocol::Device& device,
                                              std::string_view shareID, base::Time now,
                                              const devTermRelayContext& relays) {
  devTermRowBase out;
  DeviceTerminalRow& row = out.Row;
  row.DeviceID = device.ID;
  row.Label = devTermDeviceName(device);
  row.Hostname = device.Hostname;
  row.VirtualIP = device.VirtualIP;
  // A device that was never seen is offline. A gap exactly equal to the threshold still counts as
  // online.
  row.Online = device.LastSeenAt && now.Sub(*device.LastSeenAt) <= onlineThreshold;
  row.OS = device.OS;
  row.LastSeenAt = device.LastSeenAt;
  row.Role = std::string(role);
  // Slots are numbered from 1 while the array starts at 0, so slot n sits at index n - 1 in all
  // the code below.
  for (std::int64_t i = 0; i < kDevTermSlots; ++i) row.Slots[i].Slot = i + 1;

  // A failed read of the choice is treated as no choice, so the row falls to the default relay.
  // The remarks, status and end request reads below fail the whole row instead.
  if (auto choice = r.GetDevTermRelayChoice(ctx, device.ID, viewerAccountID); choice && *choice) {
    row.RelayID = **choice;
  }
  row.DefaultRelayID = devTermDefaultRelayOf(row.RelayID, relays.Relays);

  auto remarks = r.ListDevTermSlotRemarks(ctx, device.ID, viewerAccountID);
  if (!remarks) return base::Fail(internalErr("read slot remarks failed", remarks.error()));
  for (const auto& [slot, remark] : *remarks) {
    // The number comes from the store and is used as an index, so the range check has to come
    // first.
    if (devTermSlotValid(slot)) row.Slots[slot - 1].Remark = remark;
  }

  storeDevTermStatusGetter getter(r);
  auto status = devTermStatusOf(ctx, getter, device.ID);
  if (!status) return base::Fail(internalErr("read status failed", status.error()));
  out.Status.Found = status->Found;
  out.Status.Status = std::move(status->Status);
  if (out.Status.Found) {
    auto slotRelays = r.ListDevTermSlotRelays(ctx, device.ID);
    if (!slotRelays) return base::Fail(internalErr("read slot relays failed", slotRelays.error()));
    out.Status.SlotRelays = std::move(*slotRelays);
    for (const auto& s : out.Status.Status.Sessions) {
      // Viewer, role and share must all match, so a session the same account opened under another
      // share does not show in this row. A slot without a matching session keeps its initial
      // State.
      if (s.Viewer != viewerAccountID || s.Role != role || s.Share != shareID || !devTermSlotValid(s.Slot)) continue;
      DevTermSlot& slot = row.Slots[s.Slot - 1];
      slot.State = s.Attached >= 1 ? "in_use" : "detached";
      slot.IdleSec = s.IdleSec;
      slot.User = s.User;
    }
  }

  auto requests = r.ListActiveDiagRequestsForDeviceReadOnly(ctx, device.ID, now);
  if (!requests) return base::Fail(internalErr("list end requests failed", requests.error()));
  for (const auto& req : *requests) {
    if (req.Action != kEndDeviceTerminal) continue;
    protocol::EndDeviceTerminalParams p;
    // Parameters that do not decode skip that one request and leave the rest of the row intact.
    if (!base::json::Decode(req.Params, &p)) continue;
    // A request without a share applies to all of the viewer's rows on the device, one with a
    // share only to the row of that share.
    if (p.Viewer != viewerAccountID || (!p.Share.empty() && p.Share != shareID)) continue;
    // Slot 0 stands for every slot. endNarrowed sends it when the owner's entry leaves the plan.
    if (p.Slot == 0) {
      for (auto& slot : row.Slots) slot.Ending = true;
    } else if (devTermSlotValid(p.Slot)) {
      row.Slots[p.Slot - 1].Ending = true;
    }
  }

  row.Openable = row.Online && VersionAtLeast(device.Version, devTermMinVersionFor(device.OS)) &&
                 out.Status.Found && out.Status.Status.Supported;
  return out;
}

// Reads the slots' State and Ending and the row's Openable, Helper and DefaultRelayID, so these
// must be final before the call.
void devTermFillRelayCells(DeviceTerminalRow& row, std::string_view viewerAccountID, std::string_view role,
                           std::string_view shareID, const devTermStatusContext& st,
                           const devTermRelayContext& relays) {
  for (auto& slot : row.Slots) {
    auto route = devTermSlotRoute(st.Found, st.SlotRelays, viewerAccountID, role, slot.Slot, st.Status, shareID,
                                  row.DefaultRelayID, relays.Active);
    slot.RelayID = std::move(route.Window.RelayID);
    slot.RelayFrom = std::move(route.Window.From);
    slot.OpenRelayID = std::move(route.OpenRelayID);
    // The check for empty matters: a slot with no window relay and no relay to open on would
    // otherwise compare equal and pass for being on its original relay.
    slot.OpenRelayIsOriginal = !slot.RelayID.empty() && slot.RelayID == slot.OpenRelayID;
    auto cell = devTermRelayCellOf(relays.PageRelays, row.Openable, row.Helper.empty(),
                                   DevTermSlotRelayFields{.State = slot.State,
                                                          .Ending = slot.Ending,
                                                          .RelayID = slot.RelayID,
                                                          .RelayFrom = slot.RelayFrom,
                                                          .OpenRelayID = slot.OpenRelayID,
                                                          .OpenRelayIsOriginal = slot.OpenRelayIsOriginal});
    slot.RelayCell = std::move(cell.Cell);
    slot.RelayTrouble = std::move(cell.Trouble);
    slot.RelayOptions = std::move(cell.Options);
  }
}

}  // namespace coordsvc
