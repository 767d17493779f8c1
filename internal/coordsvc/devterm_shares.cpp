// The share hooks of DevTerm that need no planning: storing a planned
// grant with its new share, the audit lines of displaced grants and the
// target of a grant's audit line. The share page's device-terminal parts
// wait for their views: until then they show nothing. The planning is in
// devterm_share_plan.cpp, the life-cycle hooks in devterm_share_life.cpp.
#include <fmt/format.h>

#include "internal/coordsvc/audit.h"
#include "internal/coordsvc/devterm.h"
#include "internal/coordsvc/devterm_share.h"
#include "internal/coordsvc/services.h"
#include "internal/devtermproto/ids.h"
#include "internal/store/store.h"

namespace coordsvc {

// An endless grant wins over a stored end, and a stored end wins over a duration. UntilUnix
// 1700000000 gives "1700000000"; a grant that has no end yet and DurationSec 3600 gives
// "dur=3600".
std::string devTermGrantUntilAudit(const store::DevTermShareGrant& g) {
  if (g.Never) return "never";
  if (g.UntilUnix) return std::to_string(*g.UntilUnix);
  return fmt::format("dur={}", g.DurationSec);
}

// Share and grant go to the store in a single call, and its result, failure included, is returned
// unchanged. No audit line is written here.
base::Result<store::DevTermShareGrantWrite> DevTerm::CreateShareWithDevTermGrant(
    const base::Context& ctx, const devTermGrantPlan& plan, const store::CrossAccountShareRow& share,
    std::string_view actor, base::Time now) {
  // plan.PrevUser is not part of the spec: it only serves the audit target, where the store's own
  // Prev replaces it once the write has happened.
  const store::DevTermShareGrantSpec spec{.ShellUser = plan.User,
                                          .Never = plan.Never,
                                          .DurationSec = plan.DurationSec,
                                          .Dedicated = plan.Dedicated,
                                          .OwnerUserAck = plan.OwnerUserAck};
  return s_.store().CreateShareWithDevTermGrant(ctx, share, spec, actor, now);
}

// Each displaced grant gets its own line under the actor "system". Share s1 on device d1 for user
// bob gives the target "s1:d1:bob:orphan".
void DevTerm::auditDisplacedShareGrants(const std::vector<store::DevTermShareGrant>& grants) {
  for (const auto& g : grants) {
    AuditAdminAction("system", "devterm.share_clear",
                     fmt::format("{}:{}:{}:orphan", g.ShareID, g.DeviceID, g.ShellUser), std::nullopt);
  }
}

// Describes the grant as stored when the write succeeded, and as planned otherwise, so that a
// refused or failed attempt still names what was asked for.
std::string DevTerm::devTermShareGrantTarget(const std::optional<base::Error>& outcome, std::string_view shareID,
                                             std::string_view ownerDeviceID, const devTermGrantPlan& plan,
                                             const std::optional<store::DevTermShareGrantWrite>& write) {
  // Both conditions are needed: the block below dereferences write, and a failed outcome must not
  // be described with stored values.
  const bool written = !outcome && write.has_value();
  std::string oldUser = plan.PrevUser;
  std::string newUser = plan.User;
  std::string validity = plan.Never ? "never" : fmt::format("dur={}", plan.DurationSec);
  bool ownerUser = plan.OwnerUserAck;
  bool dedicated = plan.Dedicated;
  if (written) {
    // Without a previous grant in the write, the old user stays the one the plan named.
    if (write->Prev) oldUser = write->Prev->ShellUser;
    newUser = write->Cur.ShellUser;
    // The stored validity may differ in form from the planned one: a plan always shows "never" or
    // "dur=", while a stored grant with a fixed end shows its Unix time.
    validity = devTermGrantUntilAudit(write->Cur);
    ownerUser = write->Cur.OwnerUserAck;
    dedicated = write->Cur.Dedicated;
  }
  if (oldUser.empty()) oldUser = "-";
  // A name that is not a valid shell user is replaced, so that its text never reaches the
  // colon-separated target. This also covers a plan without a user if the check refuses the empty
  // name.
  if (!devtermproto::ValidShellUser(newUser)) newUser = "-";
  // Share s1 with no owner device, no previous user and a failed plan for bob, 3600 seconds,
  // dedicated, gives "s1:*:-:bob:until=dur=3600:dedicated".
  std::string target = fmt::format("{}:{}:{}:{}:until={}", shareID, ownerDeviceID.empty() ? "*" : ownerDeviceID,
                                   oldUser, newUser, validity);
  if (ownerUser) target += ":owner_user";
  if (dedicated) target += ":dedicated";
  return target;
}

std::optional<ShareDevTermView> DevTerm::devTermShareViewOf(const base::Context&, store::sqliteStore&, bool, bool,
                                                            const store::CrossAccountShareRow&, base::Time) {
  return std::nullopt;
}

std::vector<ShareDevTermDevice> DevTerm::devTermShareDevicesOf(const base::Context&, store::sqliteStore&,
                                                               std::string_view,
                                                               const std::vector<protocol::Device>& devices,
                                                               const devTermShareBindings&, base::Time,
                                                               base::Duration) {
  std::vector<ShareDevTermDevice> out;
  // The result has one entry per device in the order of the input, with nothing but the id filled
  // in.
  out.reserve(devices.size());
  for (const auto& d : devices) out.push_back(ShareDevTermDevice{.DeviceID = d.ID});
  return out;
}

}  // namespace coordsvc
