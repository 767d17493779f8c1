// Who may reach a device's server terminals, and under which account its
// sessions and per-account terminal settings live (the viewer decision),
// plus the resolution of a terminal argument back to its device. The
// operations are methods of the console server (console.h); these are the
// records they trade in.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace webui {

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

}  // namespace webui
