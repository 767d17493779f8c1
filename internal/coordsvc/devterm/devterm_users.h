// The shell user of a device-terminal window: the device's default user,
// the users it offers for picking, and the user a window being opened (or
// renewed) gets, for the owner and for a guest holding a share grant. Pure
// decisions over the device's last terminal status (devTermStatusOf);
// nothing here reads or writes the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/coordsvc/devterm/devterm_access.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/termrelay.h"

namespace coordsvc {

// The console user on "darwin" and "windows", the effective owner user on
// every other system (not checked; devTermDefaultUser checks it).
std::string devTermShellUserOf(std::string_view os, const protocol::DevTermStatus& status);
// Device terminals run on "linux" and "darwin" only.
bool devTermPlatformSupported(std::string_view os);
// The first reason the device cannot host guest windows: "no_report",
// "platform", "needs_upgrade" (helper protocol 2 or lower) or "hardening"
// (the device's own check is not "ok"); empty when it can.
std::string devTermGuestDeviceUnready(bool statusFound, std::string_view os, const protocol::DevTermStatus& status);

// The users a device offers its owner.
struct devTermUserChoice {
  std::string Default;                // "" when none
  bool Pickable = false;              // the owner may open as another user
  std::vector<std::string> Eligible;  // only when Pickable
  std::vector<std::string> Options;   // the default first, then the others; at most 32; only when Pickable
  bool Truncated = false;             // the eligible list or the options were cut
  friend bool operator==(const devTermUserChoice&, const devTermUserChoice&) = default;
};
// Picking needs a reported status, an online device on a supported system
// and a running helper of protocol 2 or later, and some eligible user.
devTermUserChoice devTermUserPick(std::string_view os, bool statusFound, bool online,
                                  const protocol::DevTermStatus& status);

// What a window is opened on: the device, the viewer's access decision
// there and the device's last status (zero when none).
struct devTermOpenContext {
  protocol::Device Device;
  DevTermDecision Decision;
  protocol::DevTermStatus Status;
};

struct devTermOpenUser {
  std::string User;     // may be empty: the device's default is unknown
  bool Picked = false;  // the owner asked for a user other than the default and got it
  friend bool operator==(const devTermOpenUser&, const devTermOpenUser&) = default;
};

// The shell user of the viewer's window on the slot (1..5). A guest never
// chooses: a request is "devterm_bad_user". An existing window keeps its
// user. An owner gets the default without a request or for the default
// itself; another user only on a device that can pick and only an eligible
// one. "Online" is the caller's (renewals pass false).
base::Result<devTermOpenUser> resolveOpenUser(std::string_view viewerAccountID, std::int64_t slot,
                                              std::string_view requestedUser, bool statusFound, bool online,
                                              const devTermOpenContext& oc);
// A guest's window runs as the grant's user, on a device ready for guests
// that has that user and a free guest window.
base::Result<devTermOpenUser> resolveGuestOpenUser(std::string_view viewerAccountID, std::int64_t slot,
                                                   bool statusFound, bool online, const devTermOpenContext& oc);

// The user of the first live window of this viewer, role, share and slot.
std::optional<std::string> devTermSlotUser(const protocol::DevTermStatus& status, std::string_view viewer,
                                           std::string_view role, std::string_view shareID, std::int64_t slot);
// "devterm_user_unavailable" naming the grant's user.
base::Error devTermSharedUserUnavailable(std::string_view user);

// The target of an owner's "devterm.open": device:slot:user (or "-"),
// then ":pick" for a picked user. An open that failed before its user was
// resolved shows the requested user when it is a valid name, and ":pick"
// when any user was requested.
std::string devTermWindowAuditTarget(std::string_view deviceID, std::int64_t slot, std::string_view resolvedUser,
                                     bool picked, bool resolved, std::string_view requestedUser);

}  // namespace coordsvc
