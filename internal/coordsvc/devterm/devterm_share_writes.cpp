// The owner's writes on the device-terminal grant of a single-device share
// (edit, clear, restore after a detach) and the end of a guest's windows.
// Each checks the box is writable and that the caller owns the share; a
// stranger learns nothing ("share_not_found", never "forbidden"). Each
// outcome past the share lookup is audited, and a write re-plans the
// device, which ends the guest windows the new plan no longer allows.
#include <fmt/format.h>

#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_ends.h"
#include "internal/coordsvc/devterm/devterm_share.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/fleet/shares.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Highest slot endShared accepts; the range is 0 to 5 inclusive, so -1 and 6 are refused with
// ErrDevTermBadSlot before anything is read.
constexpr std::int64_t kMaxSlot = 5;

// Keeps the colon-separated audit target from having an empty device field. The result may view
// the argument's own memory, so use it while that string is alive.
std::string_view deviceOrStar(std::string_view deviceID) { return deviceID.empty() ? "*" : deviceID; }

// The share test of the edit and the restore.
base::Result<void> liveSingleDeviceShareOf(const rbac::Subject& who, const store::CrossAccountShareRow& share) {
  // The empty test stands apart from the comparison because an empty caller would otherwise match
  // a share whose owner field is empty too. Ownership comes first, so a stranger cannot learn from
  // the later errors whether the share is single-device or has ended.
  if (who.AccountID.empty() || who.AccountID != share.OwnerAccountID) return base::Fail(ErrShareNotFound);
  if (share.OwnerDeviceID.empty()) return base::Fail(ErrDevTermShareSingleDevice);
  // A share in any other status looks missing to its owner as well.
  if (share.Status != "pending" && share.Status != "accepted") return base::Fail(ErrShareNotFound);
  return {};
}

// Turns a result into the optional error the audit call takes; nullopt stands for success.
std::optional<base::Error> errorOf(const base::Result<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace

// The label shows up only in the fallback, where "save share grant" becomes "save share grant
// failed". Not-found and version conflicts get errors the caller can act on.
base::Error devTermShareStoreErr(std::string_view label, const base::Error& err) {
  if (IsNotFound(err)) return ErrShareNotFound;
  if (IsVersionConflict(err)) return ErrDevTermShareChanged();
  return internalErr(fmt::format("{} failed", label), err);
}

// --- the grant edit ----------------------------------------------------------

devTermGrantEdit DevTerm::setShareGrant(const base::Context& ctx, const rbac::Subject& who, std::string_view actor,
                                        const store::CrossAccountShareRow& share, const DevTermShareGrantInput& in) {
  // Plan, error and write travel together, even on a refusal, because SetShareGrant builds its
  // audit line from all three.
  devTermGrantEdit out;
  if (auto live = liveSingleDeviceShareOf(who, share); !live) {
    // No plan exists yet on this path, so the requested user is copied in for the audit line to
    // name.
    out.Plan.User = in.User;
    out.Err = live.error();
    return out;
  }
  auto& st = s_.store();
  std::optional<store::DevTermShareGrant> prev;
  // Not-found is the normal case of a first grant and leaves prev empty. Any other read error must
  // stop the edit, or an existing grant would be planned as if there were none.
  if (auto g = st.GetDevTermShareGrant(ctx, share.ID, share.OwnerDeviceID); g) {
    prev = std::move(*g);
  } else if (!IsNotFound(g.error())) {
    out.Plan.User = in.User;
    out.Err = internalErr("read share grant failed", g.error());
    return out;
  }
  auto planned = planShareGrant(ctx, prev, share, in);
  // The plan is moved out before the error test so that a refused edit still has its planned
  // values in the audit line.
  out.Plan = std::move(planned.Plan);
  if (planned.Err) {
    out.Err = std::move(planned.Err);
    return out;
  }
  // Nothing is stored here and Write stays empty; SetShareGrant then skips the audit line and the
  // re-plan.
  if (out.Plan.Unchanged) return out;

  const devTermGrantPlan& p = out.Plan;
  // The plan's revision goes along with the write, and a version conflict from the store reaches
  // the caller as ErrDevTermShareChanged.
  auto w = st.SetDevTermShareGrant(ctx, share.ID, who.AccountID, p.Rev,
                                   store::DevTermShareGrantSpec{.ShellUser = p.User,
                                                                .Never = p.Never,
                                                                .DurationSec = p.DurationSec,
                                                                .Dedicated = p.Dedicated,
                                                                .OwnerUserAck = p.OwnerUserAck},
                                   p.TTLSet, actor, s_.now());
  if (!w) {
    out.Err = devTermShareStoreErr("save share grant", w.error());
    return out;
  }
  // Must run before the move below, which takes the displaced grants away with the rest of the
  // write.
  auditDisplacedShareGrants(w->Displaced);
  out.Write = std::move(*w);
  return out;
}

base::Result<void> DevTerm::SetShareGrant(const base::Context& ctx, const rbac::Subject& who,
                                          std::string_view shareID, const DevTermShareGrantInput& in) {
  TRY(s_.requireWritable());
  TRY_ASSIGN(share, s_.Shares.get(ctx, shareID));
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  auto edit = setShareGrant(ctx, who, actor, share, in);
  // An edit that changes nothing is not logged, but one that failed is, whatever its plan says.
  if (!edit.Plan.Unchanged || edit.Err) {
    AuditAdminAction(actor, "devterm.share_grant",
                     devTermShareGrantTarget(edit.Err, share.ID, share.OwnerDeviceID, edit.Plan, edit.Write),
                     edit.Err);
  }
  if (edit.Err) return base::Fail(*edit.Err);
  if (edit.Plan.Unchanged) return {};
  // The grant is already stored by now, so an error from here on reports a failed side effect and
  // does not undo the edit.
  auto errs = s_.devTermEffects(ctx, EffectsOf(OpDevTermShareGrant),
                                DevTermTargets{.DeviceIDs = {share.OwnerDeviceID}, .EndReason = "owner"});
  if (auto se = sideEffects("devterm.share_grant", errs)) return base::Fail(*se);
  return {};
}

// --- clear -------------------------------------------------------------------

base::Result<void> DevTerm::ClearShareGrant(const base::Context& ctx, const rbac::Subject& who,
                                            std::string_view shareID) {
  TRY(s_.requireWritable());
  TRY_ASSIGN(share, s_.Shares.get(ctx, shareID));
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);

  // Failures are collected instead of returned at once, so that the audit lines below cover them
  // too.
  std::optional<base::Error> err;
  std::vector<store::DevTermShareGrant> gone;
  // Only ownership is tested, not liveSingleDeviceShareOf: the owner may also clear grants of a
  // share that has ended or names no single device.
  if (who.AccountID.empty() || who.AccountID != share.OwnerAccountID) {
    err = ErrShareNotFound;
  } else if (auto cleared = s_.store().ClearDevTermShareGrant(ctx, share.ID, who.AccountID, s_.now()); cleared) {
    gone = std::move(*cleared);
  } else {
    err = devTermShareStoreErr("clear share grant", cleared.error());
  }
  // One line covers a failure or a clear that found nothing, with "-" for the user: share s1 on
  // device d1 gives "s1:d1:-:owner". Otherwise the loop below writes one line per removed grant.
  // The two never mix, since gone stays empty when err is set.
  if (err || gone.empty()) {
    AuditAdminAction(actor, "devterm.share_clear",
                     fmt::format("{}:{}:-:owner", share.ID, deviceOrStar(share.OwnerDeviceID)), err);
  }
  for (const auto& g : gone) {
    AuditAdminAction(actor, "devterm.share_clear", fmt::format("{}:{}:{}:owner", g.ShareID, g.DeviceID, g.ShellUser),
                     std::nullopt);
  }
  if (err) return base::Fail(*err);

  // The re-plan runs even when no grant was removed, so a repeated clear also repeats the effects.
  DevTermTargets t{.EndReason = "owner"};
  // A share without a single device leaves the list empty rather than adding an empty id to it.
  if (!share.OwnerDeviceID.empty()) t.DeviceIDs.push_back(share.OwnerDeviceID);
  if (auto se = sideEffects("devterm.share_clear", s_.devTermEffects(ctx, EffectsOf(OpDevTermShareGrant), t))) {
    return base::Fail(*se);
  }
  return {};
}

// --- restore -----------------------------------------------------------------

base::Result<void> DevTerm::restoreShareGrant(const base::Context& ctx, const rbac::Subject& who,
                                              std::string_view actor, const store::CrossAccountShareRow& share) {
  TRY(liveSingleDeviceShareOf(who, share));
  auto& st = s_.store();
  auto grant = st.GetDevTermShareGrant(ctx, share.ID, share.OwnerDeviceID);
  // A share with no grant has nothing to restore and answers ErrShareNotFound through the shared
  // mapping.
  if (!grant) return base::Fail(devTermShareStoreErr("read share grant", grant.error()));
  TRY_ASSIGN(facts, shareDeviceFacts(ctx, share.OwnerDeviceID, share.OwnerAccountID));
  // The device may have lost this user since the grant was made, so the name is checked against
  // current facts before the hold is touched.
  if (!facts.listed(grant->ShellUser)) {
    return base::Fail(NewError("devterm_user_not_eligible",
                               fmt::format("设备上没有可用的用户 {},请刷新后重选", grant->ShellUser)));
  }
  // The write comes last, so a failed check leaves the stored hold as it was.
  if (auto held = st.SetDevTermShareGrantHold(ctx, share.ID, who.AccountID, "", actor, s_.now()); !held) {
    return base::Fail(devTermShareStoreErr("restore share grant", held.error()));
  }
  return {};
}

base::Result<void> DevTerm::RestoreShareGrant(const base::Context& ctx, const rbac::Subject& who,
                                              std::string_view shareID) {
  TRY(s_.requireWritable());
  TRY_ASSIGN(share, s_.Shares.get(ctx, shareID));
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  auto r = restoreShareGrant(ctx, who, actor, share);
  // Logged for success and refusal alike, as in "s1:d1:restore"; the effects below run only after
  // a success.
  AuditAdminAction(actor, "devterm.share_hold",
                   fmt::format("{}:{}:restore", share.ID, deviceOrStar(share.OwnerDeviceID)), errorOf(r));
  if (!r) return r;
  if (auto se = sideEffects("devterm.share_hold",
                            s_.devTermEffects(ctx, EffectsOf(OpDevTermShareGrant),
                                              DevTermTargets{.DeviceIDs = {share.OwnerDeviceID}}))) {
    return base::Fail(*se);
  }
  return {};
}

// --- ending a guest's windows ------------------------------------------------

base::Result<void> DevTerm::endShared(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                      std::string_view granteeAccountID, std::string_view shareID,
                                      std::int64_t slot) {
  if (slot < 0 || slot > kMaxSlot) return base::Fail(ErrDevTermBadSlot);
  auto& st = s_.store();
  auto dev = st.GetDevice(ctx, deviceID);
  if (!dev) {
    // A missing device gets the same answer as one owned by somebody else, so the caller cannot
    // tell them apart. Real read failures stay internal errors.
    if (IsNotFound(dev.error())) return base::Fail(ErrDevTermDenied);
    return base::Fail(internalErr("read device failed", dev.error()));
  }
  const std::string& caller = who.AccountID;
  // The device must still be attached to the caller's account, and the grantee must be a different
  // account, so an owner cannot end their own windows by this route.
  if (caller.empty() || dev->AccountID != caller || dev->DetachedAt || granteeAccountID.empty() ||
      granteeAccountID == caller || shareID.empty()) {
    return base::Fail(ErrDevTermDenied);
  }
  auto share = st.GetShare(ctx, shareID);
  if (!share) {
    if (IsNotFound(share.error())) return base::Fail(ErrDevTermDenied);
    return base::Fail(internalErr("read share failed", share.error()));
  }
  // Owner, device and grantee must all match the stored share, which stops a valid share id from
  // being paired with another device or guest. The status is not tested, so windows left from an
  // ended share can still be ended.
  if (share->OwnerAccountID != caller || share->OwnerDeviceID != deviceID ||
      share->GranteeAccountID != granteeAccountID) {
    return base::Fail(ErrDevTermDenied);
  }
  // Before carries the time of this request. The end is limited to one guest, slot and share.
  return enqueueConsoleEnd(ctx, deviceID,
                           protocol::EndDeviceTerminalParams{.Viewer = std::string(granteeAccountID),
                                                             .Slot = slot,
                                                             .Reason = "ended_by_console",
                                                             .Share = std::string(shareID),
                                                             .Before = s_.now().Unix()});
}

// Wraps endShared so that each of its outcomes, a bad slot included, is logged with the ids as
// they were passed in.
base::Result<void> DevTerm::EndShared(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                      std::string_view granteeAccountID, std::string_view shareID,
                                      std::int64_t slot) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  auto r = endShared(ctx, who, deviceID, granteeAccountID, shareID, slot);
  AuditAdminAction(actor, "devterm.end_shared", devTermEndSharedTarget(deviceID, granteeAccountID, shareID, slot, "owner"),
                   errorOf(r));
  return r;
}

// Fills in the device and grantee from the share id, then relies on EndShared for the ownership
// tests and the audit line; nothing here checks the caller.
base::Result<void> DevTerm::EndSharedByShare(const base::Context& ctx, const rbac::Subject& who,
                                             std::string_view shareID, std::int64_t slot) {
  TRY(s_.requireWritable());
  // These placeholders remain when the share is unknown. The call still goes through EndShared, so
  // the refusal is logged with "-" for both ids instead of ending silently here.
  std::string deviceID = "-";
  std::string grantee = "-";
  if (auto share = s_.store().GetShare(ctx, shareID); share) {
    deviceID = share->OwnerDeviceID;
    grantee = share->GranteeAccountID;
  } else if (!IsNotFound(share.error())) {
    return base::Fail(internalErr("read share failed", share.error()));
  }
  return EndShared(ctx, who, deviceID, grantee, shareID, slot);
}

}  // namespace coordsvc
