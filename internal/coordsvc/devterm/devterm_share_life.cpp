// Device-terminal grants following their shares and devices: the hook the
// share service calls after a share was created, accepted or ended, the
// clean-up of an ended share, the sweep of orphaned grants and of grants
// on detached devices, and the tick's reconciliation, which audits each
// end of validity once and re-plans every device with guests (the
// re-planning is what takes an expired grant's access away). Every step
// records its failure and goes on.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/devices_hooks.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_ends.h"
#include "internal/coordsvc/devterm/devterm_share.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

constexpr std::string_view kSystem = "system";

// Splits the events in two: these four take a share's grants away, while anything else, such as a
// creation or an acceptance, passes through onShareChanged without clean-up.
bool shareEnded(std::string_view event) {
  return event == "leave" || event == "revoke" || event == "decline" || event == "device_revoked";
}

// Appends each id once, in the order first seen.
void addOnce(std::vector<std::string>& out, std::set<std::string, std::less<>>& seen, std::string id) {
  // The set takes a copy and reports whether it was new, and only then is the id moved into out.
  // Moving it earlier would leave an empty string to be recorded.
  if (seen.insert(id).second) out.push_back(std::move(id));
}

}  // namespace

// Clears grants first when the event ends the share, then runs the effects of op on the shared
// device. Without force the effects run only if the clean-up changed something, so declining a
// share that had no grant re-plans nothing. Errors from both halves are returned together.
std::vector<base::Error> DevTerm::onShareChanged(const base::Context& ctx, Op op, std::string_view event,
                                                 bool force, const store::CrossAccountShareRow& share) {
  std::vector<base::Error> errs;
  if (shareEnded(event)) {
    auto cleared = clearEndedShare(ctx, event, share);
    errs = std::move(cleared.Errs);
    force = force || cleared.Cleared;
  }
  if (!force) return errs;
  DevTermTargets t{.EndReason = std::string(event)};
  // A share of the whole account carries no device id, so the effects then run with an empty
  // target list.
  if (!share.OwnerDeviceID.empty()) t.DeviceIDs.push_back(share.OwnerDeviceID);
  for (auto& e : s_.devTermEffects(ctx, EffectsOf(op), t)) errs.push_back(std::move(e));
  return errs;
}

// Removes the ended share's grants and audits one line per removed grant. Cleared tells
// onShareChanged whether the device has to be re-planned.
ClearedShare DevTerm::clearEndedShare(const base::Context& ctx, std::string_view event,
                                      const store::CrossAccountShareRow& share) {
  ClearedShare out;
  auto& st = s_.store();
  auto gone = st.ClearDevTermShareGrantsForEndedShare(ctx, share.ID, s_.now());
  if (!gone) {
    out.Errs.push_back(base::Wrap(gone.error(), fmt::format("clear devterm share grants of {}", share.ID)));
    // After a failed delete it is unknown what remains, so this reports a change and lets the
    // caller re-plan rather than skip it.
    out.Cleared = true;
  } else {
    out.Cleared = !gone->empty();
    for (const auto& g : *gone) {
      AuditAdminAction(kSystem, "devterm.share_clear",
                       fmt::format("{}:{}:{}:{}", g.ShareID, g.DeviceID, g.ShellUser, event), std::nullopt);
      // Only an accepted share can have had guest windows to end. A pending share on a revoked
      // device gets the clear line alone. Slot 0 stands for all slots and is printed as "*".
      if (event == "device_revoked" && share.Status == "accepted") {
        AuditAdminAction(kSystem, "devterm.end_shared",
                         devTermEndSharedTarget(g.DeviceID, g.GranteeAccountID, g.ShareID, 0, "device_revoked"),
                         std::nullopt);
      }
    }
  }
  // The viewer rows are keyed by device and account. If grantee and owner were the same account,
  // this delete would hit the owner's own rows, hence the last condition.
  if (!share.OwnerDeviceID.empty() && !share.GranteeAccountID.empty() &&
      share.GranteeAccountID != share.OwnerAccountID) {
    if (auto d = st.DeleteDevTermViewerRowsForDevice(ctx, share.OwnerDeviceID, share.GranteeAccountID); !d) {
      out.Errs.push_back(base::Wrap(d.error(), fmt::format("clear devterm viewer rows of {} for {}",
                                                           share.OwnerDeviceID, share.GranteeAccountID)));
    }
  }
  return out;
}

// The two steps are independent: a failed orphan delete is recorded and the hold step still runs.
// Orphans are deleted for good, while grants on detached devices stay and are only held.
std::vector<base::Error> DevTerm::sweepShareGrants(const base::Context& ctx) {
  std::vector<base::Error> errs;
  auto& st = s_.store();
  if (auto orphans = st.DeleteOrphanDevTermShareGrants(ctx); !orphans) {
    errs.push_back(base::Wrap(orphans.error(), "devterm share grants: delete orphans"));
  } else {
    for (const auto& g : *orphans) {
      AuditAdminAction(kSystem, "devterm.share_clear",
                       fmt::format("{}:{}:{}:orphan", g.ShareID, g.DeviceID, g.ShellUser), std::nullopt);
    }
  }
  if (auto held = st.HoldDevTermShareGrantsOnDetachedDevices(ctx, kSystem, s_.now()); !held) {
    errs.push_back(base::Wrap(held.error(), "devterm share grants: hold detached"));
  } else {
    auditShareHolds(ctx, *held, "");
  }
  return errs;
}

// The sweep comes first so that the re-planning at the end already sees orphans gone and detached
// grants held. An instance that may not write reports success without doing anything.
base::Result<void> DevTerm::reconcileShareGrants(const base::Context& ctx) {
  if (!s_.writable()) return {};
  auto errs = sweepShareGrants(ctx);
  auto& st = s_.store();
  const base::Time now = s_.now();
  if (auto due = st.ListDevTermShareGrantsExpireUnaudited(ctx, now); !due) {
    errs.push_back(base::Wrap(due.error(), "devterm share grants: list expired"));
  } else {
    for (const auto& g : *due) {
      if (!g.UntilUnix) continue;
      // The mark names the end of validity it belongs to, so a later validity of the same grant
      // can be audited again. The audit line is written only when this call set the mark.
      auto marked = st.MarkDevTermShareGrantExpireAudited(ctx, g.ShareID, g.DeviceID, *g.UntilUnix, now);
      if (!marked) {
        errs.push_back(base::Wrap(marked.error(), "devterm share grants: mark expire audited"));
        continue;
      }
      if (*marked) {
        AuditAdminAction(kSystem, "devterm.share_expire",
                         fmt::format("{}:{}:{}", g.ShareID, g.DeviceID, g.GranteeAccountID), std::nullopt);
      }
    }
  }
  auto guests = devicesWithGuests(ctx);
  // An error does not empty the list: the devices that were found are still re-planned below.
  if (guests.Err) errs.push_back(*guests.Err);
  for (auto& e : s_.devTermEffects(ctx, EffectsOf(OpDevTermShareGrantExpiry),
                                   DevTermTargets{.DeviceIDs = std::move(guests.DeviceIDs)})) {
    errs.push_back(std::move(e));
  }
  if (errs.empty()) return {};
  return base::Fail(base::Join(std::move(errs)));
}

// Joins two sources, because a plan can still name a guest whose grant has been deleted. Looking
// at grants alone would never re-plan that device and its guest would stay in the plan.
devTermGuestDevices DevTerm::devicesWithGuests(const base::Context& ctx) {
  devTermGuestDevices out;
  std::vector<base::Error> errs;
  std::set<std::string, std::less<>> seen;
  auto& st = s_.store();
  if (auto grants = st.ListAllDevTermShareGrants(ctx); !grants) {
    errs.push_back(base::Wrap(grants.error(), "devterm share grants: list"));
  } else {
    for (auto& g : *grants) addOnce(out.DeviceIDs, seen, std::move(g.DeviceID));
  }
  if (auto rows = st.ListDevTermPeerPlans(ctx); !rows) {
    errs.push_back(base::Wrap(rows.error(), "devterm share grants: list plans"));
  } else {
    for (auto& r : *rows) {
      auto viewers = DecodeDevTermPlanViewers(r.Viewers);
      // A plan that cannot be decoded is passed over without an error; its device is still
      // included if it has a grant.
      if (!viewers) continue;
      const bool guest = std::any_of(viewers->begin(), viewers->end(),
                                     [](const DevTermPlanViewer& v) { return v.Role == DevTermRoleGrantee; });
      if (guest) addOnce(out.DeviceIDs, seen, std::move(r.DeviceID));
    }
  }
  if (!errs.empty()) out.Err = base::Join(std::move(errs));
  return out;
}

// Collects the grants the account holds as a guest, then those it gave as an owner, in that order.
// It stops at the first read error, so when Err is set Grants may be incomplete.
devTermAccountGrants DevTerm::accountShareGrants(const base::Context& ctx, std::string_view accountID) {
  devTermAccountGrants out;
  auto& st = s_.store();
  auto held = st.ListDevTermShareGrantsForGrantee(ctx, accountID);
  if (!held) {
    out.Err = base::Wrap(held.error(), fmt::format("list devterm share grants of grantee {}", accountID));
    return out;
  }
  out.Grants = std::move(*held);
  auto shares = st.ListSharesByOwner(ctx, accountID);
  if (!shares) {
    out.Err = base::Wrap(shares.error(), fmt::format("list shares of owner {}", accountID));
    return out;
  }
  for (const auto& sh : *shares) {
    if (sh.OwnerDeviceID.empty()) continue;
    auto g = st.GetDevTermShareGrant(ctx, sh.ID, sh.OwnerDeviceID);
    if (g) {
      out.Grants.push_back(std::move(*g));
    } else if (!IsNotFound(g.error())) {
      out.Err = base::Wrap(g.error(), fmt::format("read devterm share grant of {}", sh.ID));
      return out;
    }
  }
  return out;
}

}  // namespace coordsvc
