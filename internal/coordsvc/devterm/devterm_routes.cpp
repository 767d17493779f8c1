// The relay of a device-terminal window and the relay a new open takes.
#include "internal/coordsvc/devterm/devterm_routes.h"

#include <algorithm>

#include "internal/coordsvc/devterm/devterm_ids.h"

namespace coordsvc {

// The pointer refers into the caller's status and is valid only as long as that status is neither
// changed nor destroyed.
const protocol::DevTermSession* devTermViewerSession(const protocol::DevTermStatus& status, std::string_view viewer,
                                                     std::string_view role, std::string_view shareID,
                                                     std::int64_t slot) {
  for (const auto& s : status.Sessions) {
    if (s.Viewer == viewer && s.Slot == slot && s.Role == role && s.Share == shareID) return &s;
  }
  return nullptr;
}

DevTermWindowRelay devTermSlotRelayAs(const std::vector<store::DevTermSlotRelay>& rows, std::string_view viewer,
                                      std::string_view role, std::string_view shareID,
                                      const protocol::DevTermStatus& status, std::int64_t slot) {
  const auto* s = devTermViewerSession(status, viewer, role, shareID, slot);
  if (!s) return {};
  // An attached window without a usable relay id ends with nothing known. Falling through to the
  // recorded rows would report where it was earlier as if it were there now.
  if (s->Attached > 0) {
    if (s->Relays && !s->Relays->empty() && validDevTermRelayID(s->Relays->front())) {
      return {s->Relays->front(), std::string(DevTermRelayLive)};
    }
    return {};
  }
  // Without this check, a session lacking an id would match a recorded row whose id is empty too.
  if (s->SID.empty()) return {};
  for (const auto& r : rows) {
    // Comparing the session id keeps a recreated window from inheriting the relay of its
    // predecessor in the same slot. An ill-formed relay id skips just that row, and a later one
    // can still match.
    if (r.ViewerAccountID == viewer && r.Slot == slot && r.SID == s->SID && validDevTermRelayID(r.RelayID)) {
      return {r.RelayID, std::string(DevTermRelayLast)};
    }
  }
  return {};
}

std::string devTermSlotOpenRelay(std::string_view windowRelayID, std::string_view chosenRelayID,
                                 const DevTermRelaySet& active) {
  if (!windowRelayID.empty() && active.contains(windowRelayID)) return std::string(windowRelayID);
  return std::string(chosenRelayID);
}

DevTermSlotRouteResult devTermSlotRoute(bool statusFound, const std::vector<store::DevTermSlotRelay>& rows,
                                        std::string_view viewer, std::string_view role, std::int64_t slot,
                                        const protocol::DevTermStatus& status, std::string_view shareID,
                                        std::string_view chosenRelayID, const DevTermRelaySet& active) {
  DevTermSlotRouteResult out;
  if (statusFound) out.Window = devTermSlotRelayAs(rows, viewer, role, shareID, status, slot);
  // Window keeps a relay that is no longer active, while the open relay falls back: last seen on
  // "r3" with only "r1" and "r2" active and "r1" chosen, the result is "r3" for the window and
  // "r1" to open.
  out.OpenRelayID = devTermSlotOpenRelay(out.Window.RelayID, chosenRelayID, active);
  return out;
}

std::vector<DevTermSlotRelayOption> devTermRelayOptionsOf(const std::vector<DevTermPageRelay>& relays,
                                                          std::string_view openRelayID) {
  // Offline relays are gathered apart and appended at the end, so both groups keep the page order.
  std::vector<DevTermSlotRelayOption> out, offline;
  for (const auto& r : relays) {
    if (!openRelayID.empty() && r.RelayID == openRelayID) {
      // Selectable even when offline, since it is the relay the window opens through now. With
      // "r1" offline, "r2" online and "r2" open, the list is "r2", "r1".
      out.insert(out.begin(), {.RelayID = r.RelayID, .First = true, .Online = r.Online, .Selectable = true});
    } else if (r.Online) {
      out.push_back({.RelayID = r.RelayID, .First = false, .Online = true, .Selectable = true});
    } else {
      offline.push_back({.RelayID = r.RelayID});
    }
  }
  out.insert(out.end(), offline.begin(), offline.end());
  return out;
}

DevTermRelayCell devTermRelayCellOf(const std::vector<DevTermPageRelay>& relays, bool rowOpenable,
                                    bool rowWithoutHelper, const DevTermSlotRelayFields& slot) {
  const bool busy = slot.State == "in_use" || slot.State == "detached";
  DevTermRelayCell out{.Cell = "fixed"};
  // Worked out before the early returns so that a fixed cell can still show the trouble. An empty
  // slot has no window that could be in trouble.
  if (busy && !slot.RelayID.empty()) {
    auto it = std::find_if(relays.begin(), relays.end(), [&](const auto& r) { return r.RelayID == slot.RelayID; });
    if (it == relays.end()) {
      out.Trouble = "inactive";
    } else if (!it->Online) {
      out.Trouble = "offline";
    }
  }
  if (!rowOpenable || rowWithoutHelper || (busy && slot.Ending)) return out;
  auto options = devTermRelayOptionsOf(relays, slot.OpenRelayID);
  // A single entry that is the open relay leaves nothing to choose. A single entry that is not
  // still gets a picker.
  if (options.empty() || (options.size() == 1 && options.front().First)) return out;
  // "switch" needs a window in use on a relay without trouble and a known open relay; the rest,
  // detached windows included, get "picker".
  out.Cell = slot.State == "in_use" && out.Trouble.empty() && !slot.OpenRelayID.empty() ? "switch" : "picker";
  out.Options = std::move(options);
  return out;
}

}  // namespace coordsvc
