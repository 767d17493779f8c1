// The shell user of a device-terminal window: the device's default, the
// users it offers and the user an open or renewal gets.
#include "internal/coordsvc/devterm/devterm_users.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/coordsvc/core/errors.h"

namespace coordsvc {

// Decides a window's shell user purely from the values passed in. An open or renewal enters at
// resolveOpenUser, which turns away a request from anyone but the owner, sends a guest to the user
// of the grant, and for an owner looks at a live window first, then the device's default, then its
// eligible users. The order of these steps decides both the user and the error code. The offer
// made by devTermUserPick is also what a request is checked against.
std::string devTermShellUserOf(std::string_view os, const protocol::DevTermStatus& status) {
  return os == "darwin" || os == "windows" ? status.ConsoleUser : status.EffectiveOwnerUser;
}

bool devTermPlatformSupported(std::string_view os) { return os == "linux" || os == "darwin"; }

std::string devTermGuestDeviceUnready(bool statusFound, std::string_view os, const protocol::DevTermStatus& status) {
  if (!statusFound) return "no_report";
  if (!devTermPlatformSupported(os)) return "platform";
  // Guests need helper protocol 3 or later, while an owner's picking is content with 2.
  if (status.HelperProto <= 2) return "needs_upgrade";
  if (status.LocalHardening != "ok") return "hardening";
  return "";
}

devTermUserChoice devTermUserPick(std::string_view os, bool statusFound, bool online,
                                  const protocol::DevTermStatus& status) {
  // The default is filled in before any early return, so a device that cannot pick still reports
  // it.
  devTermUserChoice c{.Default = devTermDefaultUser(os, status)};
  if (!statusFound || !online || !devTermPlatformSupported(os) || status.Helper != "running" ||
      status.HelperProto < 2) {
    return c;
  }
  auto eligible = devTermEligibleUsers(status);
  if (eligible.Users.empty()) return c;
  c.Pickable = true;
  c.Truncated = eligible.Truncated;
  // A system account stays in Default but is not listed as an option.
  if (!c.Default.empty() && !devTermSystemAccount(c.Default)) c.Options.push_back(c.Default);
  for (const auto& u : eligible.Users) {
    // The default is either listed already or left out as a system account, so it is skipped here.
    if (u != c.Default) c.Options.push_back(u);
  }
  // The default plus 32 other eligible users would make 33. The cut takes the last ones, so a
  // listed default survives.
  if (c.Options.size() > devtermproto::kMaxEligibleUsers) {
    c.Options.resize(devtermproto::kMaxEligibleUsers);
    c.Truncated = true;
  }
  // Moved only after the loop has read the list. Eligible is not shortened with Options, so a user
  // cut from the options can still be requested.
  c.Eligible = std::move(eligible.Users);
  return c;
}

std::optional<std::string> devTermSlotUser(const protocol::DevTermStatus& status, std::string_view viewer,
                                           std::string_view role, std::string_view shareID, std::int64_t slot) {
  for (const auto& s : status.Sessions) {
    // A live window with an empty user gives an empty string, which differs from nullopt for no
    // such window.
    if (s.Viewer == viewer && s.Role == role && s.Share == shareID && s.Slot == slot) return s.User;
  }
  return std::nullopt;
}

base::Error devTermSharedUserUnavailable(std::string_view user) {
  return NewError(CodeOf(ErrDevTermOwnerUserUnavailable), fmt::format("主人设定的用户 {} 在设备上暂不可用,请联系主人", user));
}

base::Result<devTermOpenUser> resolveGuestOpenUser(std::string_view viewerAccountID, std::int64_t slot,
                                                   bool statusFound, bool online, const devTermOpenContext& oc) {
  const auto& d = oc.Decision;
  // A grant without a share, or with an invalid or system user, is denied before the device's
  // state can show in the error.
  if (d.ShareID.empty() || !validDevTermUser(d.User) || devTermSystemAccount(d.User)) {
    return base::Fail(ErrDevTermDenied);
  }
  if (!devTermGuestDeviceUnready(statusFound, oc.Device.OS, oc.Status).empty()) {
    return base::Fail(ErrDevTermOwnerDeviceUnavailable);
  }
  if (devTermGuestUserExcluded(statusFound, online, d.User, oc.Status)) {
    return base::Fail(devTermSharedUserUnavailable(d.User));
  }
  if (devTermGuestSlotsFull(statusFound, online, viewerAccountID, d.ShareID, slot, oc.Status)) {
    return base::Fail(ErrDevTermGuestWindowsFull);
  }
  return devTermOpenUser{.User = d.User};
}

base::Result<devTermOpenUser> resolveOpenUser(std::string_view viewerAccountID, std::int64_t slot,
                                              std::string_view requestedUser, bool statusFound, bool online,
                                              const devTermOpenContext& oc) {
  const auto& d = oc.Decision;
  if (!requestedUser.empty() && d.Role != DevTermRoleOwner) return base::Fail(ErrDevTermBadUser);
  if (d.Role == DevTermRoleGrantee) return resolveGuestOpenUser(viewerAccountID, slot, statusFound, online, oc);
  if (statusFound) {
    if (auto live = devTermSlotUser(oc.Status, viewerAccountID, d.Role, d.ShareID, slot)) {
      // The live window wins over the request: asking for "deploy" on a slot running as "ubuntu"
      // gives "ubuntu", not marked as picked. An invalid reported name gives an empty user and
      // does not fall back to the default.
      return devTermOpenUser{.User = validDevTermUser(*live) ? *live : std::string()};
    }
  }
  auto choice = devTermUserPick(oc.Device.OS, statusFound, online, oc.Status);
  // Asking for the default by name is not a pick, so it works even where picking is unsupported.
  if (requestedUser.empty() || requestedUser == choice.Default) return devTermOpenUser{.User = choice.Default};
  // Renewals pass online as false, so a request for another user ends here unless the window is
  // still live.
  if (!choice.Pickable) return base::Fail(ErrDevTermUserPickUnsupported);
  if (!validDevTermUser(requestedUser)) return base::Fail(ErrDevTermBadUser);
  if (std::find(choice.Eligible.begin(), choice.Eligible.end(), requestedUser) != choice.Eligible.end()) {
    return devTermOpenUser{.User = std::string(requestedUser), .Picked = true};
  }
  return base::Fail(ErrDevTermUserNotEligible);
}

std::string devTermWindowAuditTarget(std::string_view deviceID, std::int64_t slot, std::string_view resolvedUser,
                                     bool picked, bool resolved, std::string_view requestedUser) {
  std::string_view shown = resolvedUser;
  bool pick = picked;
  if (!resolved) {
    // An invalid name is kept out of the audit line, but the attempt still shows: "d:1:-:pick".
    shown = validDevTermUser(requestedUser) ? requestedUser : std::string_view();
    pick = !requestedUser.empty();
  }
  return fmt::format("{}:{}:{}{}", deviceID, slot, shown.empty() ? "-" : shown, pick ? ":pick" : "");
}

}  // namespace coordsvc
