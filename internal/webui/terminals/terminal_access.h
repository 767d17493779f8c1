// Who may reach a device's server terminals, and under which account its
// sessions and per-account terminal settings live (the viewer decision),
// plus the resolution of a terminal argument back to its device: the
// records and the decisions, free functions of the console server.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpd/httpd.h"
#include "internal/protocol/devices.h"

namespace webui {

class server;

// How the viewer relates to a device. The numbers are fixed: pages and
// logs show them.
enum class terminalViewerKind : int {
  none = 0,      // no access; the account is the device's, to be ignored
  own = 1,       // the viewer's own device
  admin = 2,     // another account's device, "terminal.use@all"
  sharedIn = 3,  // shared in to the viewer with "share.terminal"
};

// The decision for one viewer and one device: Kind and the binding account
// whose host binding, entry, preset, theme, font and sessions are used.
struct terminalViewer {
  std::string AccountID;
  terminalViewerKind Kind = terminalViewerKind::none;
};

// The two acts the row-level terminal writes are gated on; no other act
// exists, so none can be asked for.
enum class terminalAct { use, config };
std::string_view terminalActName(terminalAct a);  // "terminal.use", "terminal.config"

// What a terminal argument stands for: the account the session runs under
// and its device ("" for the general terminal).
struct terminalArgTarget {
  std::string AccountID;
  std::string DeviceID;
};

// Device id -> "ever shared out", for the devices of one owner; reads the
// owner's shares at its first call. One request, one task.
using sharedOutTest = std::function<bool(std::string_view deviceID)>;

// The viewer decisions. Store read failures deny, except in the two
// shared-out tests, which then answer "shared". authorizeTerminalRow
// answers 404 "device not found" itself on any refusal and gives the
// binding account.
terminalViewer terminalViewerDecision(server& s, httpd::Request& r, const protocol::Device& d);
terminalViewer terminalViewerDecisionByID(server& s, httpd::Request& r, std::string_view deviceID);
std::vector<protocol::Device> sharedInTerminalDevices(server& s, httpd::Request& r, std::string_view viewer);
bool deviceEverSharedOut(server& s, httpd::Request& r, const protocol::Device& d);
sharedOutTest sharedOutDeviceSet(server& s, httpd::Request& r, std::string ownerAccountID);
std::optional<std::string> authorizeTerminalRow(server& s, httpd::Response& w, httpd::Request& r, terminalAct act,
                                                std::string_view deviceID);
std::optional<terminalArgTarget> authorizeTerminalArg(server& s, httpd::Request& r, std::string_view viewer,
                                                      std::string_view arg);
bool authorizeTerminalDevice(server& s, httpd::Request& r, std::string_view viewer, std::string_view deviceID);
bool ownsDeviceOrTerminalsAdmin(server& s, httpd::Request& r, std::string_view viewer, std::string_view deviceID);
bool deviceIsOwnedBy(server& s, httpd::Request& r, std::string_view viewer, std::string_view deviceID);

}  // namespace webui
