// The share hooks of DevTerm that need no planning: storing a planned
// grant with its new share, the audit lines of displaced grants and the
// target of a grant's audit line, and the device-terminal parts of the
// shares page (read through the page's reader; they predict what a grant
// edit or restore would accept). The planning is in devterm_share_plan.cpp,
// the life-cycle hooks in devterm_share_life.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_share.h"
#include "internal/coordsvc/devterm/devterm_status.h"
#include "internal/coordsvc/devterm/devterm_users.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/devtermproto/ids.h"
#include "internal/store/store.h"

namespace coordsvc {

// Never wins over a stored end time, and the duration is used only when there is neither. An end
// of 5000 prints "5000"; a grant with no end yet and 3600 seconds prints "dur=3600".
std::string devTermGrantUntilAudit(const store::DevTermShareGrant& g) {
  if (g.Never) return "never";
  if (g.UntilUnix) return std::to_string(*g.UntilUnix);
  return fmt::format("dur={}", g.DurationSec);
}

base::Result<store::DevTermShareGrantWrite> DevTerm::CreateShareWithDevTermGrant(
    const base::Context& ctx, const devTermGrantPlan& plan, const store::CrossAccountShareRow& share,
    std::string_view actor, base::Time now) {
  // Only the user, the lifetime and the two flags are taken from the plan; its PrevUser and Rev
  // play no part when the share itself is new. Share and grant go to the store in a single call.
  const store::DevTermShareGrantSpec spec{.ShellUser = plan.User,
                                          .Never = plan.Never,
                                          .DurationSec = plan.DurationSec,
                                          .Dedicated = plan.Dedicated,
                                          .OwnerUserAck = plan.OwnerUserAck};
  return s_.store().CreateShareWithDevTermGrant(ctx, share, spec, actor, now);
}

// These lines use the same action as an owner's clear; the "system" actor and the "orphan" ending
// tell them apart.
void DevTerm::auditDisplacedShareGrants(const std::vector<store::DevTermShareGrant>& grants) {
  for (const auto& g : grants) {
    AuditAdminAction("system", "devterm.share_clear",
                     fmt::format("{}:{}:{}:orphan", g.ShareID, g.DeviceID, g.ShellUser), std::nullopt);
  }
}

// Builds share:device:old user:new user:until, then the optional flags. A refused first grant for
// user dev with 3600 seconds and a dedicated user gives "s1:d1:-:dev:until=dur=3600:dedicated".
std::string DevTerm::devTermShareGrantTarget(const std::optional<base::Error>& outcome, std::string_view shareID,
                                             std::string_view ownerDeviceID, const devTermGrantPlan& plan,
                                             const std::optional<store::DevTermShareGrantWrite>& write) {
  // The plan's values serve for refusals. After a successful write the stored row replaces them,
  // so the line shows what was saved, such as a fixed end time in place of a duration.
  const bool written = !outcome && write.has_value();
  std::string oldUser = plan.PrevUser;
  std::string newUser = plan.User;
  std::string validity = plan.Never ? "never" : fmt::format("dur={}", plan.DurationSec);
  bool ownerUser = plan.OwnerUserAck;
  bool dedicated = plan.Dedicated;
  if (written) {
    if (write->Prev) oldUser = write->Prev->ShellUser;
    newUser = write->Cur.ShellUser;
    validity = devTermGrantUntilAudit(write->Cur);
    ownerUser = write->Cur.OwnerUserAck;
    dedicated = write->Cur.Dedicated;
  }
  if (oldUser.empty()) oldUser = "-";
  // On an early refusal the name comes straight from the request, so one that fails the check is
  // logged as "-" and not copied into the colon-separated line.
  if (!devtermproto::ValidShellUser(newUser)) newUser = "-";
  std::string target = fmt::format("{}:{}:{}:{}:until={}", shareID, ownerDeviceID.empty() ? "*" : ownerDeviceID,
                                   oldUser, newUser, validity);
  if (ownerUser) target += ":owner_user";
  if (dedicated) target += ":dedicated";
  return target;
}

namespace {

// The limit is inclusive: with a threshold of 60 seconds, a device seen 60 seconds ago is online
// and one seen 61 seconds ago is not. A device with no last-seen time is offline.
bool seenWithin(const protocol::Device& d, base::Time now, base::Duration threshold) {
  return d.LastSeenAt && now.Sub(*d.LastSeenAt) <= threshold;
}

// The reason the owner's device is refused, as the share row names it.
std::string ownerIneligibleReason(std::string_view deny) {
  if (deny == "suspended") return "owner_suspended";
  if (deny == "no_capability") return "owner_no_capability";
  if (deny == "disabled") return "owner_disabled";
  // Any deny without a name of its own ends up here, so a new one needs a line above to be told
  // apart.
  return "unavailable";
}

using stateReason = std::pair<std::string, std::string>;

stateReason blocked(std::string reason) { return {"blocked", std::move(reason)}; }

// The owner-side state and reason of a share's grant, from the same facts,
// readiness ladder and access decision the grant's writes and the guest's
// windows go by; also fills the view's blocked fields, SameAsDefaultUser
// and Sessions. A failed read is ("blocked", "unavailable").
stateReason devTermShareStateOf(const base::Context& ctx, DevTerm& dt, store::sqliteStore& r,
                                base::Duration onlineThreshold, ShareDevTermView& view, base::Time now,
                                const store::CrossAccountShareRow& share, const store::DevTermShareGrant& grant) {
  // Both fields start out blocked so that an early return on a failed read cannot leave them
  // looking allowed. The real answers replace them once all facts are loaded.
  view.WidenBlocked = "unavailable";
  view.RestoreBlocked = "unavailable";
  auto dev = r.GetDevice(ctx, share.OwnerDeviceID);
  if (!dev) {
    // Only a definite not-found may claim the device left the account; any other error says
    // nothing about that.
    if (!base::Is(dev.error(), store::ErrNotFound)) return blocked("unavailable");
    view.WidenBlocked = "not_on_account";
    view.RestoreBlocked = "not_on_account";
    return blocked("not_on_account");
  }
  devTermShareFacts facts{.Device = std::move(*dev)};
  storeDevTermStatusGetter statuses(r);
  auto status = devTermStatusOf(ctx, statuses, share.OwnerDeviceID);
  if (!status) return blocked("unavailable");
  facts.Status = std::move(status->Status);
  facts.HasReport = status->Found;
  storeSettingsGetter settings(r);
  auto defaults = devTermOwnerDefaultsOf(ctx, settings, facts.Device, facts.Status);
  if (!defaults) return blocked("unavailable");
  facts.Defaults = std::move(*defaults);
  facts.Online = seenWithin(facts.Device, now, onlineThreshold);

  // Done before the state is chosen, so a pending, held or expired grant also gets its blocked
  // fields and session count.
  std::tie(view.WidenBlocked, view.RestoreBlocked) = facts.keepUserBlocked(share.OwnerAccountID, grant.ShellUser);
  view.SameAsDefaultUser = facts.Defaults.has(grant.ShellUser);
  if (facts.HasReport) {
    view.Sessions = std::count_if(facts.Status.Sessions.begin(), facts.Status.Sessions.end(),
                                  [&](const protocol::DevTermSession& s) {
                                    // Role, viewer and share must all match, so the owner's
                                    // windows and those the guest has through another share are
                                    // not counted.
                                    return s.Role == DevTermRoleGrantee && s.Viewer == share.GranteeAccountID &&
                                           s.Share == share.ID;
                                  });
  }

  // From here the first match wins, so the order decides what the owner sees: a pending share
  // whose grant is on hold reads "pending", not "on_hold".
  if (share.Status == "pending") return {"pending", ""};
  if (devTermShareDeviceOffAccount(facts.Device, share.OwnerAccountID)) return blocked("not_on_account");
  if (!grant.Hold.empty()) return blocked("on_hold");

  // Asked as the guest, not as the owner viewing the page, so the answer is the one the guest's
  // windows would get.
  const auto decision = dt.Authorize(ctx, rbac::Subject{.AccountID = share.GranteeAccountID}, facts.Device);
  if (decision.Allowed) {
    // Access being allowed is not enough for "active". A device that is not ready is reported
    // before one that is offline, and the missing user comes last.
    if (auto unready = devTermGuestDeviceUnready(facts.HasReport, facts.Device.OS, facts.Status); !unready.empty()) {
      return blocked(std::move(unready));
    }
    if (!facts.Online) return blocked("offline");
    if (devTermGuestUserExcluded(facts.HasReport, true, grant.ShellUser, facts.Status)) {
      return blocked("user_unavailable");
    }
    return {"active", ""};
  }
  const DevTermDeny& deny = decision.Deny;
  if (deny == "grant_expired") return blocked("expired");
  if (deny == "grant_on_hold") return blocked("on_hold");
  if (deny == "not_found") return blocked("not_on_account");
  if (deny == "grantee_no_capability") return blocked("grantee_side");
  if (deny == "owner_ineligible") {
    // The access decision says only that the owner is ineligible, so the eligibility check is
    // asked for the specific deny. For example, "suspended" becomes "owner_suspended".
    return blocked(ownerIneligibleReason(dt.devTermOwnerEligibility(ctx, share.OwnerAccountID, facts.Device)));
  }
  return blocked("unavailable");
}

}  // namespace

std::optional<ShareDevTermView> DevTerm::devTermShareViewOf(const base::Context& ctx, store::sqliteStore& r,
                                                            bool ownerSide, bool noCapability,
                                                            const store::CrossAccountShareRow& share,
                                                            base::Time now) {
  if (share.OwnerDeviceID.empty() || (share.Status != "pending" && share.Status != "accepted")) return std::nullopt;
  auto grant = r.GetDevTermShareGrant(ctx, share.ID, share.OwnerDeviceID);
  // Any read error, not just a missing grant, means the share is shown without a terminal part.
  if (!grant) return std::nullopt;
  const store::DevTermShareGrant& g = *grant;

  ShareDevTermView v{.User = g.ShellUser,
                     .Never = g.Never,
                     .DurationSec = g.DurationSec,
                     .Dedicated = g.Dedicated,
                     .Rev = g.Rev};
  // A grant that never ends, or has no end time yet, leaves Until and Expired at their defaults.
  // The end second itself counts as expired: with an end of 5000, 4999 is still valid and 5000 is
  // not.
  if (!g.Never && g.UntilUnix) {
    v.Until = base::Time::Unix(*g.UntilUnix);
    v.Expired = now.Unix() >= *g.UntilUnix;
  }
  // The guest's view stops here; the acknowledgement, hold, state and lifetime choices are filled
  // for the owner only.
  if (!ownerSide) {
    v.NoCapability = noCapability;
    return v;
  }
  v.OwnerUserAck = g.OwnerUserAck;
  v.Hold = !g.Hold.empty();
  // The view is passed in as well because the call writes its blocked fields, SameAsDefaultUser
  // and Sessions besides returning the pair.
  std::tie(v.State, v.Reason) = devTermShareStateOf(ctx, *this, r, s_.OnlineThreshold(), v, now, share, g);
  v.TTLOptions.reserve(DevTermShareTTLs.size());
  for (std::string_view ttl : DevTermShareTTLs) {
    // The value is taken unchecked, so every entry of DevTermShareTTLs must be one
    // devTermShareTTLSpec understands. Keep the two in step when adding a lifetime.
    const auto spec = devTermShareTTLSpec(ttl).value();
    v.TTLOptions.push_back(ShareDevTermTTLOption{
        .TTL = std::string(ttl), .Widens = devTermShareExtends(g, share, spec.Never, spec.DurationSec, now)});
  }
  return v;
}

std::vector<ShareDevTermDevice> DevTerm::devTermShareDevicesOf(const base::Context& ctx, store::sqliteStore& r,
                                                               std::string_view accountID,
                                                               const std::vector<protocol::Device>& devices,
                                                               const devTermShareBindings& bound, base::Time now,
                                                               base::Duration onlineThreshold) {
  std::vector<ShareDevTermDevice> out;
  out.reserve(devices.size());
  storeDevTermStatusGetter statuses(r);
  storeSettingsGetter settings(r);
  for (const auto& d : devices) {
    // The reference stays good for the whole pass because the list grows only here, at the start
    // of each one.
    ShareDevTermDevice& e = out.emplace_back(ShareDevTermDevice{
        .DeviceID = d.ID, .Online = seenWithin(d, now, onlineThreshold), .ListedAt = d.LastSeenAt});
    devTermShareFacts facts{.Device = d};
    // Status and defaults are taken together or not at all. If either read fails, the device is
    // treated as having no report, so one failing device does not fail the whole list.
    if (auto status = devTermStatusOf(ctx, statuses, d.ID); status && status->Found) {
      if (auto defaults = devTermOwnerDefaultsOf(ctx, settings, d, status->Status)) {
        facts.Status = std::move(status->Status);
        facts.HasReport = true;
        facts.Defaults = std::move(*defaults);
      }
    }
    // Worked out before the skip below, so a device without a report still appears in the list,
    // just with no candidates.
    e.Unready = devTermShareDeviceUnready(d, accountID, facts.HasReport, facts.Status);
    if (!facts.HasReport) continue;
    auto eligible = devTermEligibleUsers(facts.Status);
    e.Truncated = eligible.Truncated;
    const auto it = bound.find(d.ID);
    e.Candidates.reserve(eligible.Users.size());
    for (auto& user : eligible.Users) {
      ShareDevTermCandidate c{.Default = facts.Defaults.has(user), .DedicatedBlock = devTermDedicatedBlock(facts, user)};
      if (it != bound.end()) {
        // The same user may be bound more than once on a device, so all matching bindings are
        // collected.
        for (const auto& b : it->second) {
          if (b.user == user) c.BoundTo.push_back(b.binding);
        }
      }
      // Moved last, since the default, dedicated and binding checks above still read the name.
      c.User = std::move(user);
      e.Candidates.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace coordsvc
