// The device-terminal access decision and the guest and shell-user helpers
// around it.
#include "internal/coordsvc/devterm/devterm_access.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_switch.h"
#include "internal/coordsvc/devterm/devterm_planreads.h"
#include "internal/coordsvc/devterm/devterm_users.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/core/settings.h"
#include "internal/rbac/rbac.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Decides whether an account may open a terminal on a device, and answers the smaller questions
// around that decision from a device's reported status. Authorize splits by account: the device's
// own account goes straight to the eligibility check, while another account must first pass its
// share grant and its own capability, after which the same eligibility check runs on the owner.
// The authorizeDevice functions read the device, call Authorize and turn a refusal into one client
// error. Capability and switch reads can be shared through a full pass, which a scope object
// installs for the current thread and the decision code picks up from there.
constexpr int kGuestSessionsMax = 5;

DevTermDecision deny(std::string_view reason) { return DevTermDecision{.Deny = std::string(reason)}; }

// Used both for a device that does not exist and for a refused one, so the client cannot tell the
// two apart; the precise deny reason stays in the decision.
base::Error devTermDenied() { return NewError("devterm_denied", "无权打开这台设备的设备终端"); }

// Whether the account's stored capabilities hold the device-terminal
// capability; a failed read is an error. Within a full pass, each
// account's is read once.
base::Result<bool> holdsUseCap(const base::Context& ctx, store::sqliteStore& st, std::string_view accountID,
                               devTermFullPass* pass) {
  if (pass) {
    if (auto it = pass->UseCaps.find(accountID); it != pass->UseCaps.end()) return it->second;
  }
  // A failed read returns here before anything is stored in the pass, so a later call for the same
  // account tries again instead of finding a false "not held".
  TRY_ASSIGN(caps, st.ListCapabilities(ctx, accountID));
  const bool held = rbac::NewCapSetFromMap(caps).Has(DevTermUseCap);
  if (pass) pass->UseCaps.emplace(std::string(accountID), held);
  return held;
}

// The pass open on this thread, or null. It is not owned: the scope object sets and restores it,
// and code reads it through devTermFullPassOf, which also checks the owner.
thread_local devTermFullPass* tFullPass = nullptr;

}  // namespace

base::Result<store::DevTermDeviceSettings> storeSettingsGetter::GetDevTermDeviceSettings(const base::Context& ctx,
                                                                                   std::string_view deviceID) {
  return st_.GetDevTermDeviceSettings(ctx, deviceID);
}

bool devTermSystemAccount(std::string_view name) {
  // Built once on first use; the views stay valid because they point at string literals.
  static const std::unordered_set<std::string_view> kNames = {
      "root",   "toor",     "daemon",   "bin",       "sys",        "sync",     "games",    "man",
      "lp",     "mail",     "news",     "uucp",      "proxy",      "www-data", "backup",   "list",
      "irc",    "gnats",    "nobody",   "nfsnobody", "sshd",       "messagebus", "polkitd", "halt",
      "shutdown", "operator", "adm",    "ftp",       "postfix",    "chrony"};
  // The prefix includes the dash, so "systemd-network" is a system account while plain "systemd"
  // is not.
  return kNames.contains(name) || name.starts_with('_') || name.starts_with("systemd-");
}

bool validDevTermUser(std::string_view name) { return devtermproto::ValidShellUser(name); }

bool devTermEnabledFor(std::string_view mode, const DevTermPilot& pilot, std::string_view accountID,
                       std::string_view deviceID) {
  if (mode == "on") return true;
  // Any mode other than "on" and "pilot" counts as off, so an unknown value admits nobody.
  if (mode != "pilot") return false;
  auto listed = [](const std::vector<std::string>& list, std::string_view id) {
    // An empty id never matches, so an empty entry left in a pilot list does not admit a caller
    // whose id is empty.
    return !id.empty() && std::find(list.begin(), list.end(), id) != list.end();
  };
  return listed(pilot.Accounts, accountID) || listed(pilot.Devices, deviceID);
}

devtermproto::EligibleUsers devTermEligibleUsers(const protocol::DevTermStatus& status) {
  auto clean = devtermproto::SanitizeEligibleUsers(status.EligibleUsers);
  // System accounts go after the cleaning has applied its limit, so a truncated list may end up
  // shorter than the limit. The flag, not the length, tells whether names are missing.
  std::erase_if(clean.Users, [](const std::string& u) { return devTermSystemAccount(u); });
  clean.Truncated = clean.Truncated || status.EligibleTruncated;
  return clean;
}

std::string devTermDefaultUser(std::string_view os, const protocol::DevTermStatus& status) {
  std::string user = devTermShellUserOf(os, status);
  return validDevTermUser(user) ? user : std::string();
}

bool devTermGuestUserExcluded(bool statusKnown, bool online, std::string_view user,
                              const protocol::DevTermStatus& status) {
  // Each unknown answers "not excluded": without a current, complete list, a missing name proves
  // nothing about the user.
  if (!statusKnown || !online) return false;
  const auto eligible = devTermEligibleUsers(status);
  if (eligible.Truncated || eligible.Users.empty()) return false;
  return std::find(eligible.Users.begin(), eligible.Users.end(), user) == eligible.Users.end();
}

int devTermGuestSessionCount(const protocol::DevTermStatus& status) {
  return static_cast<int>(std::count_if(status.Sessions.begin(), status.Sessions.end(),
                                        [](const protocol::DevTermSession& s) { return s.Role == DevTermRoleGrantee; }));
}

bool devTermGuestSlotsFull(bool statusKnown, bool online, std::string_view viewerAccountID,
                           std::string_view shareID, std::int64_t slot, const protocol::DevTermStatus& status) {
  if (!statusKnown || !online) return false;
  // The count covers guests only. With four guest sessions any slot is free; with five, only a
  // viewer re-entering its own window gets past the checks below.
  if (devTermGuestSessionCount(status) < kGuestSessionsMax) return false;
  if (slot == 0) return true;
  // Viewer, role, share and slot must all match. The same viewer on slot 2 while its open window
  // is slot 3 would need a sixth session, so it counts as full.
  const bool ownWindow = std::any_of(status.Sessions.begin(), status.Sessions.end(), [&](const auto& s) {
    return s.Viewer == viewerAccountID && s.Role == DevTermRoleGrantee && s.Share == shareID && s.Slot == slot;
  });
  return !ownWindow;
}

base::Result<devTermOwnerDefaults> devTermOwnerDefaultsOf(const base::Context& ctx, devTermSettingsGetter& settings,
                                                          const protocol::Device& device,
                                                          const protocol::DevTermStatus& status) {
  devTermOwnerDefaults out{.DefaultUser = devTermDefaultUser(device.OS, status)};
  // Off Linux the stored choice plays no part, so the settings are not read at all and a failing
  // read cannot affect those devices.
  if (device.OS != "linux") return out;
  auto set = settings.GetDevTermDeviceSettings(ctx, device.ID);
  if (!set) {
    if (base::Is(set.error(), store::ErrNotFound)) return out;
    return base::Fail(set.error());
  }
  // A stored name that is no longer valid is treated as no choice rather than as an error.
  if (validDevTermUser(set->OwnerUser)) out.OwnerUser = set->OwnerUser;
  return out;
}

devTermFullPass* devTermFullPassOf(const DevTerm* dt) {
  // A pass belongs to one DevTerm; another instance working on the same thread gets null and reads
  // for itself.
  return tFullPass && tFullPass->Owner == dt ? tFullPass : nullptr;
}

// Keeps the previous pointer so that scopes can nest. The scope must end on the thread that opened
// it, inner before outer, and the pass must outlive it, since only its address is kept.
devTermFullPassScope::devTermFullPassScope(devTermFullPass& pass) : prev_(std::exchange(tFullPass, &pass)) {}
devTermFullPassScope::~devTermFullPassScope() { tFullPass = prev_; }

// Checks the capability, then the switch, then suspension, and returns the first reason that
// applies; an empty string means eligible. Authorize uses it for an owner's own request and again
// for the owner behind a guest's grant.
DevTermDeny DevTerm::devTermOwnerEligibility(const base::Context& ctx, std::string_view ownerAccountID,
                                             const protocol::Device& device) {
  auto* pass = devTermFullPassOf(this);
  auto cap = holdsUseCap(ctx, s_.store(), ownerAccountID, pass);
  if (!cap) return "lookup_failed";
  if (!*cap) return "no_capability";
  // Within a full pass, the switch it read under the stripes.
  std::optional<DevTermSwitch> read = pass ? pass->Switch : std::nullopt;
  // Also taken when a pass is open but carries no switch; the value read here is not put back into
  // the pass.
  if (!read) {
    StoreSettings settings(s_.deps().Store);
    auto sw = GetDevTermMode(ctx, settings);
    if (!sw) return "lookup_failed";
    read = std::move(*sw);
  }
  if (!devTermEnabledFor(read->Mode, read->Pilot, ownerAccountID, device.ID)) return "disabled";
  // Read from the store on each call, with or without a pass, so a suspension is not hidden by
  // cached facts.
  auto st = s_.store().GetDeviceStatus(ctx, device.ID);
  if (!st) return "lookup_failed";
  if (st->Suspended) return "suspended";
  return "";
}

// The order of the checks fixes which reason is reported when several apply: an expired grant
// reports "grant_expired" even if the switch is off as well.
DevTermDecision DevTerm::Authorize(const base::Context& ctx, const rbac::Subject& who,
                                   const protocol::Device& device) {
  if (device.ID.empty() || device.DetachedAt) return deny("not_found");
  const std::string& viewer = who.AccountID;
  if (viewer.empty()) return deny("not_owner");
  if (viewer == device.AccountID) {
    if (auto reason = devTermOwnerEligibility(ctx, viewer, device); !reason.empty()) return deny(reason);
    return DevTermDecision{.Allowed = true, .Role = std::string(DevTermRoleOwner)};
  }

  auto row = s_.store().GetDevTermShareGrantForViewer(ctx, device.ID, viewer);
  if (!row) return deny(base::Is(row.error(), store::ErrNotFound) ? "no_grant" : "lookup_failed");
  const auto& g = row->Grant;
  // The grant, the share and the device must agree on guest, owner and device. A share moved to
  // another device or owner therefore stops working even though its grant row is still found.
  if (row->ShareStatus != "accepted" || row->GranteeAccountID != viewer || g.GranteeAccountID != viewer ||
      row->OwnerAccountID != device.AccountID || row->OwnerDeviceID != device.ID || g.DeviceID != device.ID ||
      !row->DevTermCap) {
    return deny("not_shared");
  }
  // Checked again at each decision, so a stored grant naming "root" or "daemon" gives no access,
  // however it came to be stored.
  if (!validDevTermUser(g.ShellUser) || devTermSystemAccount(g.ShellUser)) return deny("no_grant");
  if (!g.Hold.empty()) return deny("grant_on_hold");
  // The end is exclusive: with an end of 1000, second 999 is allowed and 1000 is refused. A timed
  // grant without an end counts as expired, which is also what lets Until be dereferenced below.
  if (!g.Never && !(g.UntilUnix && s_.now().Unix() < *g.UntilUnix)) return deny("grant_expired");
  auto cap = holdsUseCap(ctx, s_.store(), viewer, devTermFullPassOf(this));
  if (!cap) return deny("lookup_failed");
  if (!*cap) return deny("grantee_no_capability");
  if (auto reason = devTermOwnerEligibility(ctx, device.AccountID, device); !reason.empty()) {
    // A guest learns only that the owner is ineligible, not whether the cause is capability,
    // switch or suspension. A failed read keeps its own reason, as it says nothing about the
    // owner.
    return deny(reason == "lookup_failed" ? "lookup_failed" : "owner_ineligible");
  }
  return DevTermDecision{.Allowed = true,
                         .Role = std::string(DevTermRoleGrantee),
                         .ShareID = g.ShareID,
                         .User = g.ShellUser,
                         .Never = g.Never,
                         .Until = g.Never ? 0 : *g.UntilUnix,
                         .Since = g.SinceUnix,
                         .Dedicated = g.Dedicated};
}

base::Result<DevTermDeviceDecision> DevTerm::authorizeDeviceDecision(const base::Context& ctx,
                                                                     const rbac::Subject& who,
                                                                     std::string_view deviceID) {
  auto dev = s_.store().GetDevice(ctx, deviceID);
  if (!dev) {
    if (base::Is(dev.error(), store::ErrNotFound)) return base::Fail(devTermDenied());
    return base::Fail(internalErr("read device failed", dev.error()));
  }
  // The decision is made on the row just read; that row is then moved into the result, so callers
  // should use it rather than read the device again.
  auto d = Authorize(ctx, who, *dev);
  if (!d.Allowed) return base::Fail(devTermDenied());
  return DevTermDeviceDecision{.Device = std::move(*dev), .Decision = std::move(d)};
}

base::Result<protocol::Device> DevTerm::authorizeDevice(const base::Context& ctx, const rbac::Subject& who,
                                                        std::string_view deviceID) {
  TRY_ASSIGN(dd, authorizeDeviceDecision(ctx, who, deviceID));
  return std::move(dd.Device);
}

}  // namespace coordsvc
