// Which relay a device-terminal window is on and which relay a new open of
// it goes through: a window that exists on the device keeps its relay (the
// one its clients use now, or for a detached owner window the one it was
// last attached through) as long as that relay is active; otherwise the
// viewer's choice applies. Also how the device-terminal page offers a
// slot's relay. Pure: callers pass the status, rows and relays in.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/termrelay.h"
#include "internal/store/devterm_slots.h"

namespace coordsvc {

using DevTermRelaySet = std::set<std::string, std::less<>>;

// Where a window's relay is known from: "live" (a client is attached
// through it), "last" (a detached owner window's recorded relay) or "".
inline constexpr std::string_view DevTermRelayLive = "live";
inline constexpr std::string_view DevTermRelayLast = "last";

// The first session of the viewer, role, share and slot; nullptr when none.
const protocol::DevTermSession* devTermViewerSession(const protocol::DevTermStatus& status, std::string_view viewer,
                                                     std::string_view role, std::string_view shareID,
                                                     std::int64_t slot);

struct DevTermWindowRelay {
  std::string RelayID;
  std::string From;  // DevTermRelayLive, DevTermRelayLast or ""
  friend bool operator==(const DevTermWindowRelay&, const DevTermWindowRelay&) = default;
};
// A window in use is on its first relay (never on a recorded one); a
// detached window on the first recorded row of its viewer, slot and
// session id. Relay ids without the relay-id form count as none.
DevTermWindowRelay devTermSlotRelayAs(const std::vector<store::DevTermSlotRelay>& rows, std::string_view viewer,
                                      std::string_view role, std::string_view shareID,
                                      const protocol::DevTermStatus& status, std::int64_t slot);

// The window's relay when it is active, else the chosen relay.
std::string devTermSlotOpenRelay(std::string_view windowRelayID, std::string_view chosenRelayID,
                                 const DevTermRelaySet& active);

struct DevTermSlotRouteResult {
  DevTermWindowRelay Window;
  std::string OpenRelayID;
  friend bool operator==(const DevTermSlotRouteResult&, const DevTermSlotRouteResult&) = default;
};
// chosenRelayID: the viewer's choice (or the default relay), "" unless
// active. Without a status the window's relay is unknown.
DevTermSlotRouteResult devTermSlotRoute(bool statusFound, const std::vector<store::DevTermSlotRelay>& rows,
                                        std::string_view viewer, std::string_view role, std::int64_t slot,
                                        const protocol::DevTermStatus& status, std::string_view shareID,
                                        std::string_view chosenRelayID, const DevTermRelaySet& active);

// One active relay of the page, in page order.
struct DevTermPageRelay {
  std::string RelayID;
  bool Online = false;
};

// One choice of a slot's relay picker.
struct DevTermSlotRelayOption {
  std::string RelayID;
  bool First = false;  // the relay the window opens through now (listed first)
  bool Online = false;
  bool Selectable = false;  // the first entry and online relays
  friend bool operator==(const DevTermSlotRelayOption&, const DevTermSlotRelayOption&) = default;
};

// The relay fields of a slot of the device-terminal page. The page sets
// State and Ending; the route gives RelayID, RelayFrom, OpenRelayID and
// OpenRelayIsOriginal; devTermRelayCellOf the cell, trouble and options.
struct DevTermSlotRelayFields {
  std::string State;  // "empty", "in_use", "detached"
  bool Ending = false;  // an end of this window is pending
  std::string RelayID;
  std::string RelayFrom;
  std::string OpenRelayID;
  bool OpenRelayIsOriginal = false;
  std::string RelayCell;     // "fixed", "picker", "switch"
  std::string RelayTrouble;  // "offline", "inactive", ""
  std::vector<DevTermSlotRelayOption> RelayOptions;
};

// The open relay first (when it is one of the page's relays), then the
// other online relays, then the other offline ones (not selectable).
std::vector<DevTermSlotRelayOption> devTermRelayOptionsOf(const std::vector<DevTermPageRelay>& relays,
                                                          std::string_view openRelayID);

struct DevTermRelayCell {
  std::string Cell;
  std::string Trouble;
  std::vector<DevTermSlotRelayOption> Options;
  friend bool operator==(const DevTermRelayCell&, const DevTermRelayCell&) = default;
};
// rowWithoutHelper: the row has no helper state. The trouble of a busy
// slot is reported also when nothing can be chosen.
DevTermRelayCell devTermRelayCellOf(const std::vector<DevTermPageRelay>& relays, bool rowOpenable,
                                    bool rowWithoutHelper, const DevTermSlotRelayFields& slot);

}  // namespace coordsvc
