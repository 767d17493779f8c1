// The share hooks of DevTerm. The grant planning (users, dedicated
// accounts, readiness), the clean-up of an ended share's grants and the
// share page's device-terminal parts wait for the device-terminal planner;
// what needs no planner (storing a planned grant, the audit lines and
// their targets, the forced follow-up) is complete.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "internal/coordsvc/audit.h"
#include "internal/coordsvc/devterm.h"
#include "internal/coordsvc/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/devtermproto/ids.h"
#include "internal/store/store.h"

namespace coordsvc {

const base::Error ErrDevTermShareGrantUnavailable = NewError(
    "devterm_user_pick_unsupported", "device-terminal share grants are not available in this build");

namespace {

// The validity tiers; an empty TTL is "7d" for a new grant.
struct ttlTier {
  std::string_view ttl;
  std::int64_t seconds;  // 0: never
};
constexpr std::array<ttlTier, 5> kTTLs = {{{"1h", 3600}, {"1d", 86400}, {"7d", 604800}, {"30d", 2592000}, {"never", 0}}};

// "never", the decimal end once the clock has started, else "dur=<s>".
std::string untilAudit(const store::DevTermShareGrant& g) {
  if (g.Never) return "never";
  if (g.UntilUnix) return std::to_string(*g.UntilUnix);
  return fmt::format("dur={}", g.DurationSec);
}

}  // namespace

preparedGrant DevTerm::prepareCreateGrant(const base::Context&, const DevTermShareGrantInput& in,
                                          const store::CrossAccountShareRow& share) {
  preparedGrant out;
  out.Plan.User = in.User;
  out.Plan.Dedicated = in.Dedicated.value_or(false);
  out.Plan.TTLSet = true;
  const std::string_view ttl = in.TTL.empty() ? std::string_view("7d") : std::string_view(in.TTL);
  for (const auto& t : kTTLs) {
    if (t.ttl != ttl) continue;
    out.Plan.Never = t.seconds == 0;
    out.Plan.DurationSec = t.seconds;
  }
  if (share.OwnerDeviceID.empty()) {
    out.Err = ErrDevTermShareSingleDevice;
  } else {
    out.Err = ErrDevTermShareGrantUnavailable;
  }
  return out;
}

base::Result<store::DevTermShareGrantWrite> DevTerm::CreateShareWithDevTermGrant(
    const base::Context& ctx, const devTermGrantPlan& plan, const store::CrossAccountShareRow& share,
    std::string_view actor, base::Time now) {
  const store::DevTermShareGrantSpec spec{.ShellUser = plan.User,
                                          .Never = plan.Never,
                                          .DurationSec = plan.DurationSec,
                                          .Dedicated = plan.Dedicated,
                                          .OwnerUserAck = plan.OwnerUserAck};
  return s_.store().CreateShareWithDevTermGrant(ctx, share, spec, actor, now);
}

// No grant can exist before the planner is built, so an ended share has
// nothing to clear; a forced call still runs the operation's follow-up.
std::vector<base::Error> DevTerm::onShareChanged(const base::Context& ctx, Op op, std::string_view reason,
                                                 bool force, const store::CrossAccountShareRow& share) {
  if (!force) return {};
  DevTermTargets t;
  if (!share.OwnerDeviceID.empty()) t.DeviceIDs.push_back(share.OwnerDeviceID);
  t.EndReason = std::string(reason);
  return s_.devTermEffects(ctx, EffectsOf(op), t);
}

// Waiting for the grant clean-up: the start-up sweep has nothing to do.
std::vector<base::Error> DevTerm::sweepShareGrants(const base::Context&) { return {}; }

void DevTerm::auditDisplacedShareGrants(const std::vector<store::DevTermShareGrant>& grants) {
  for (const auto& g : grants) {
    AuditAdminAction("system", "devterm.share_clear",
                     fmt::format("{}:{}:{}:orphan", g.ShareID, g.DeviceID, g.ShellUser), std::nullopt);
  }
}

std::string DevTerm::devTermShareGrantTarget(const std::optional<base::Error>& outcome, std::string_view shareID,
                                             std::string_view ownerDeviceID, const devTermGrantPlan& plan,
                                             const std::optional<store::DevTermShareGrantWrite>& write) {
  const bool written = !outcome && write.has_value();
  std::string oldUser = plan.PrevUser;
  std::string newUser = plan.User;
  std::string validity = plan.Never ? "never" : fmt::format("dur={}", plan.DurationSec);
  bool ownerUser = plan.OwnerUserAck;
  bool dedicated = plan.Dedicated;
  if (written) {
    if (write->Prev) oldUser = write->Prev->ShellUser;
    newUser = write->Cur.ShellUser;
    validity = untilAudit(write->Cur);
    ownerUser = write->Cur.OwnerUserAck;
    dedicated = write->Cur.Dedicated;
  }
  if (oldUser.empty()) oldUser = "-";
  if (!devtermproto::ValidShellUser(newUser)) newUser = "-";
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
  out.reserve(devices.size());
  for (const auto& d : devices) out.push_back(ShareDevTermDevice{.DeviceID = d.ID});
  return out;
}

}  // namespace coordsvc
