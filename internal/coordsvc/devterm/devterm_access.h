// Who may open device-terminal windows on a device, and in which role: the
// decision record and its deny reasons, the system accounts that are never
// a guest's shell user, the guest helpers, and the shell-user functions
// shared with the window-user rules. The decision itself (Authorize and
// the owner's eligibility) is on DevTerm (devterm.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/devtermproto/ids.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/termrelay.h"
#include "internal/store/devterm_leases.h"

namespace store {
class sqliteStore;
}  // namespace store

namespace coordsvc {

// Why a viewer is refused; empty when allowed.
using DevTermDeny = std::string;

inline constexpr std::string_view DevTermRoleOwner = "owner";
inline constexpr std::string_view DevTermRoleGrantee = "grantee";

// The capability a device-terminal viewer's own account must hold.
inline constexpr std::string_view DevTermUseCap = "terminal.use@self";

// The result of Authorize. A denied decision has every field but Deny
// empty; the grantee fields are empty for the owner.
struct DevTermDecision {
  bool Allowed = false;
  std::string Role;      // "owner", "grantee"; empty when denied
  std::string ShareID;   // grantee: the share carrying the grant
  std::string User;      // grantee: the shell user bound to the guest
  bool Never = false;    // grantee: the grant never ends
  std::int64_t Until = 0;  // grantee: end in Unix seconds; 0 with Never
  std::int64_t Since = 0;  // grantee: the grant's binding epoch
  bool Dedicated = false;  // grantee: the user is dedicated to the guest
  DevTermDeny Deny;
  friend bool operator==(const DevTermDecision&, const DevTermDecision&) = default;
};

// A device looked up with its decision.
struct DevTermDeviceDecision {
  protocol::Device Device;
  DevTermDecision Decision;
};

// One of the fixed system account names, or a name beginning with "_" or
// "systemd-".
bool devTermSystemAccount(std::string_view name);
// A valid shell user name (devtermproto::ValidShellUser).
bool validDevTermUser(std::string_view name);

// The device's eligible users: the reported list cleaned (valid, distinct,
// at most 32, in order) without system accounts; truncated when cleaning
// cut the list or the device says so.
devtermproto::EligibleUsers devTermEligibleUsers(const protocol::DevTermStatus& status);
// The console user on "darwin" and "windows", the effective owner user
// elsewhere; empty unless a valid shell user name.
std::string devTermDefaultUser(std::string_view os, const protocol::DevTermStatus& status);

// Whether the guest's bound user is missing on the device: only with a
// known status on an online device whose eligible list is complete and
// not empty.
bool devTermGuestUserExcluded(bool statusKnown, bool online, std::string_view user,
                              const protocol::DevTermStatus& status);
// The device's guest sessions, all viewers and shares together.
int devTermGuestSessionCount(const protocol::DevTermStatus& status);
// Whether the device has no free guest window (five guest sessions) for
// this viewer's share and slot: re-entering its own window on the slot is
// free; slot 0 (no particular window) is not. False unless the status is
// known and the device online.
bool devTermGuestSlotsFull(bool statusKnown, bool online, std::string_view viewerAccountID,
                           std::string_view shareID, std::int64_t slot, const protocol::DevTermStatus& status);

// Reads a device's terminal settings.
class devTermSettingsGetter {
 public:
  virtual ~devTermSettingsGetter() = default;
  virtual base::Result<store::DevTermDeviceSettings> GetDevTermDeviceSettings(const base::Context& ctx,
                                                                              std::string_view deviceID) = 0;
};

// The settings as the given store connection reads them.
class storeSettingsGetter final : public devTermSettingsGetter {
 public:
  explicit storeSettingsGetter(store::sqliteStore& st) : st_(st) {}
  base::Result<store::DevTermDeviceSettings> GetDevTermDeviceSettings(const base::Context& ctx,
                                                                      std::string_view deviceID) override;

 private:
  store::sqliteStore& st_;
};

struct devTermOwnerDefaults {
  std::string DefaultUser;  // devTermDefaultUser
  std::string OwnerUser;    // the owner's stored choice (Linux only), when valid

  // A non-empty user equal to either.
  bool has(std::string_view user) const { return !user.empty() && (user == DefaultUser || user == OwnerUser); }
};
// A failed settings read (other than none) is returned unchanged.
base::Result<devTermOwnerDefaults> devTermOwnerDefaultsOf(const base::Context& ctx, devTermSettingsGetter& settings,
                                                          const protocol::Device& device,
                                                          const protocol::DevTermStatus& status);

}  // namespace coordsvc
