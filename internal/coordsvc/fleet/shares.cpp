// Cross-account shares of devices and accounts: offers, answers,
// revocation and the share capabilities.
#include "internal/coordsvc/fleet/shares.h"

#include <fmt/format.h>

#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/devices.h"
#include "internal/coordsvc/core/devices_internal.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/crypto/random.h"
#include "internal/sharecaps/sharecaps.h"
#include "internal/store/store.h"

namespace coordsvc {

// Creates, accepts, ends, hides and edits cross-account shares, and removes gateway services that
// another account published on the caller's device. An operation first requires a writable service
// and, where it is given only an id, loads the row; share writes then go to the store and their
// mapped outcome to the audit log. Follow-ups such as the device-terminal hooks, the session
// sweep, bump and dirty come strictly after a successful write, steered by the operation's
// Effects. Their failures are collected and reported together, because the write they follow is
// not undone.
const base::Error ErrShareBlockedByWithdrawnInvite("blocked by the owner's own withdrawn invite");
const base::Error ErrShareBlockedByRevokedShare("blocked by the owner's own undismissed revoked share");

using devices_detail::collect;
using devices_detail::finish;

namespace {

// "share_" and 16 lower-case hex digits.
base::Result<std::string> newShareID() {
  // Eight random bytes make the 16 digits. A failing random source gives an error, never a shorter
  // or fixed id.
  auto hex = crypto::RandomHex(8);
  if (!hex) return base::Fail(base::Wrap(hex.error(), "share id"));
  return "share_" + *hex;
}

// The result views either a literal or the caller's own characters, so it must not outlive
// ownerDeviceID.
std::string_view scopeOf(std::string_view ownerDeviceID) { return ownerDeviceID.empty() ? "*" : ownerDeviceID; }

// "<id>:<device or *>".
std::string shareTarget(std::string_view id, std::string_view ownerDeviceID) {
  return fmt::format("{}:{}", id, scopeOf(ownerDeviceID));
}

// "<id>:<device or *>:caps=<keys once each, in catalog order>".
std::string capsTarget(std::string_view id, std::string_view ownerDeviceID, const std::vector<std::string>& caps) {
  // With no capabilities the suffix stays, its list empty: id "share_1" for a whole account gives
  // "share_1:*:caps=".
  return fmt::format("{}:caps={}", shareTarget(id, ownerDeviceID), fmt::join(sharecaps::NewSet(caps).Sorted(), ","));
}

// The audited outcome: a SideEffectError counts as success.
std::optional<base::Error> auditedOutcome(const std::optional<base::Error>& err) {
  // When only a side effect failed, the share is already stored, so the audit has to say ok
  // although the caller still receives the error.
  if (!err || IsSideEffect(*err)) return std::nullopt;
  return err;
}

// An ended share's audit action, operation name and the reason handed to
// the device-terminal hook.
struct shareEnd {
  std::string_view action;
  std::string_view opName;
  std::string_view reason;
};

// Whatever is neither decline nor revoke counts as leave. The switch in end has the same fallback,
// and the two must agree, or the audit would name another action than the one written.
shareEnd shareEndOf(Op op) {
  switch (op) {
    case OpShareDecline:
      return {"share-decline", "decline share", "decline"};
    case OpShareRevoke:
      return {"share-revoke", "revoke share", "revoke"};
    default:
      return {"share-leave", "leave share", "leave"};
  }
}

}  // namespace

// --- get ---------------------------------------------------------------------

base::Result<store::CrossAccountShareRow> Shares::get(const base::Context& ctx, std::string_view shareID) {
  // Only a missing row becomes ErrShareNotFound; other store failures stay internal errors, so an
  // outage does not look like a share that is gone.
  auto row = s_.store().GetShare(ctx, shareID);
  if (row) return row;
  if (IsNotFound(row.error())) return base::Fail(ErrShareNotFound);
  return base::Fail(internalErr("get share failed", row.error()));
}

// --- create ------------------------------------------------------------------

CreatedShare Shares::Create(const base::Context& ctx, const rbac::Subject& who, const CreateShareInput& in) {
  // A refusal here leaves no audit line; once create has been called, success and refusal are both
  // audited.
  if (auto w = s_.requireWritable(); !w) return CreatedShare{.Err = w.error()};
  // This filtered list, not in.Caps, is what gets stored and audited. The device-terminal marker
  // is added later, to create's own row, so the share-create line does not show it.
  const auto caps = sharecaps::StripParameterized(in.Caps);
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);

  // create fills writtenID, plan and write as far as it gets. They are separate from its return
  // value because the audit below needs them after a refusal too, when the result is empty.
  std::string writtenID;
  devTermGrantPlan plan;
  // Lets the grant's audit line name the requested user even if create refuses before
  // prepareCreateGrant has replaced the plan.
  if (in.DevTerm) plan.User = in.DevTerm->User;
  std::optional<store::DevTermShareGrantWrite> write;
  CreatedShare out = create(ctx, who, in, caps, actor, writtenID, plan, write);

  const auto outcome = auditedOutcome(out.Err);
  // A dash takes the id's place when no row was stored, so a refused whole-account offer is
  // audited as "-:*:caps=" and its keys.
  const std::string id = writtenID.empty() ? "-" : writtenID;
  AuditAdminAction(actor, "share-create", capsTarget(id, in.OwnerDeviceID, caps), outcome);
  // An offer with a grant leaves two audit lines, one for the share and one for the grant, with
  // the same outcome.
  if (in.DevTerm) {
    AuditAdminAction(actor, "devterm.share_grant",
                     devTermHooks().devTermShareGrantTarget(outcome, id, in.OwnerDeviceID, plan, write), outcome);
  }
  return out;
}

// Runs the checks, then the one store write, then the follow-ups. Up to the write a failure is a
// refusal with writtenID still empty; after it, failures are side effects beside a filled result.
CreatedShare Shares::create(const base::Context& ctx, const rbac::Subject& who, const CreateShareInput& in,
                            const std::vector<std::string>& caps, std::string_view actor, std::string& writtenID,
                            devTermGrantPlan& plan, std::optional<store::DevTermShareGrantWrite>& write) {
  auto refuse = [](base::Error e) { return CreatedShare{.Err = std::move(e)}; };
  if (in.DevTerm && in.OwnerDeviceID.empty()) return refuse(ErrDevTermShareSingleDevice);

  auto grantee = s_.store().GetAccountByEmail(ctx, in.GranteeEmail);
  if (!grantee) {
    if (IsNotFound(grantee.error())) return refuse(ErrGranteeNotFound);
    return refuse(internalErr("grantee lookup failed", grantee.error()));
  }
  // The lookup can succeed and still hold no account; testing for that here keeps the dereference
  // below valid.
  if (!*grantee) return refuse(ErrGranteeNotFound);
  const protocol::Account& g = **grantee;
  // Compared by account id, not by e-mail, so it holds for whatever spelling led the lookup to the
  // caller's own account.
  if (g.ID == who.AccountID) return refuse(ErrSelfShare);

  std::string hostname;
  if (!in.OwnerDeviceID.empty()) {
    auto dev = s_.store().GetDevice(ctx, in.OwnerDeviceID);
    if (!dev) {
      if (IsNotFound(dev.error())) return refuse(ErrShareDeviceNotFound);
      return refuse(internalErr("device lookup failed", dev.error()));
    }
    // A device of another account gets the same answer as a missing one, so the reply does not
    // reveal that the id exists.
    if (dev->AccountID != who.AccountID) return refuse(ErrShareDeviceNotFound);
    hostname = dev->Hostname;
  }

  auto id = newShareID();
  if (!id) return refuse(internalErr("create share failed", id.error()));
  const base::Time now = s_.now();
  store::CrossAccountShareRow row{.ID = *id,
                                  .OwnerAccountID = who.AccountID,
                                  .GranteeAccountID = g.ID,
                                  .OwnerDeviceID = in.OwnerDeviceID,
                                  .Status = "pending",
                                  .CreatedAt = now,
                                  .UpdatedAt = now,
                                  .Caps = caps};

  base::Result<void> stored;
  if (in.DevTerm) {
    auto prepared = devTermHooks().prepareCreateGrant(ctx, *in.DevTerm, row);
    // Copied out before the error test, so that the audit line shows the prepared plan even when
    // the grant is refused.
    plan = prepared.Plan;
    if (prepared.Err) return refuse(*prepared.Err);
    auto w = devTermHooks().CreateShareWithDevTermGrant(ctx, plan, row, actor, now);
    if (w) {
      // row was built from the filtered list, so the marker is added by hand once the grant is
      // written; the hook and the returned result both see it.
      row.Caps.emplace_back(sharecaps::CapDevTerm);
      // Has to come before the move on the next line, which takes the contents of *w.
      devTermHooks().auditDisplacedShareGrants(w->Displaced);
      write = std::move(*w);
    } else {
      stored = base::Fail(w.error());
    }
  } else {
    stored = s_.store().CreateShare(ctx, row);
  }
  if (!stored) {
    // The store's duplicate error does not say which share is in the way, so the owner's rows are
    // read again to find the cause.
    if (base::Is(stored.error(), store::ErrDuplicate)) return refuse(shareExistsError(ctx, row));
    return refuse(internalErr("create share failed", stored.error()));
  }
  // From here on the share exists: the audit shows its id, and no later step may turn the outcome
  // into a refusal.
  writtenID = row.ID;

  const Effects e = EffectsOf(OpShareCreate);
  std::vector<base::Error> errs;
  // write is set only when a grant was stored with the share, so a plain offer never reaches the
  // hook.
  if (write) collect(errs, devTermHooks().onShareChanged(ctx, OpShareCreate, "", true, row));
  s_.bump(row.OwnerAccountID, {row.GranteeAccountID}, e);
  s_.dirty(e);

  // row is moved only now, because the hook and the bump above still read it.
  CreatedShare out{.Result = {.Row = std::move(row), .GranteeEmail = g.Email, .DeviceHostname = hostname}};
  out.Err = sideEffects("create share", errs);
  return out;
}

// Looks through the owner's rows for the same grantee and the same scope; the first one that still
// blocks decides the cause. If the list cannot be read, or the blocking row is no longer there,
// the plain ErrShareExists is returned.
base::Error Shares::shareExistsError(const base::Context& ctx, const store::CrossAccountShareRow& row) {
  auto rows = s_.store().ListOwnerShareRows(ctx, row.OwnerAccountID);
  if (!rows) return ErrShareExists;
  for (const auto& r : *rows) {
    if (r.Share.GranteeAccountID != row.GranteeAccountID || r.Share.OwnerDeviceID != row.OwnerDeviceID) continue;
    // A dismissed revoked share no longer blocks and is passed over. A dismissed withdrawn invite
    // still does, so it must not be skipped here.
    if (r.Dismissed && !r.Withdrawn) continue;
    // Tested before the status, so that a row both withdrawn and revoked reports the cause that
    // dismissing cannot lift.
    if (r.Withdrawn) return Wrap("share_exists", "share already exists", ErrShareBlockedByWithdrawnInvite);
    if (r.Share.Status == "revoked") return Wrap("share_exists", "share already exists", ErrShareBlockedByRevokedShare);
    return ErrShareExists;
  }
  return ErrShareExists;
}

// --- audited writes ----------------------------------------------------------

base::Result<void> Shares::auditedShareWrite(const base::Context& ctx, const rbac::Subject& who,
                                             std::string_view action, std::string_view opName,
                                             std::string_view target, const base::Result<void>& write) {
  // The store call has already run, as an argument of this call; only its result is judged here.
  // mapped stays a success unless that write failed.
  base::Result<void> mapped;
  if (!write) {
    if (IsNotFound(write.error())) {
      mapped = base::Fail(ErrShareNotFound);
    } else if (IsVersionConflict(write.error())) {
      mapped = base::Fail(ErrDevTermShareChanged());
    } else {
      mapped = base::Fail(internalErr(fmt::format("{} failed", opName), write.error()));
    }
  }
  // Reached on success and failure alike, and given the mapped error, so the log and the caller
  // see the same one.
  AuditAdminAction(AuditAccountName(ctx, s_.store(), who.AccountID), action, target, mapped);
  return mapped;
}

base::Result<void> Shares::Accept(const base::Context& ctx, const rbac::Subject& who, std::string_view shareID,
                                  std::int64_t devTermRev) {
  TRY(s_.requireWritable());
  TRY_ASSIGN(row, get(ctx, shareID));
  // A failed write returns here, already audited, so the follow-ups below run only for a share
  // that was really accepted.
  TRY(auditedShareWrite(ctx, who, "share-accept", "accept share", shareTarget(row.ID, row.OwnerDeviceID),
                        s_.store().AcceptShareWithDevTermRev(ctx, row.ID, who.AccountID, devTermRev, s_.now())));
  const Effects e = EffectsOf(OpShareAccept);
  // row was read before the write and still has its earlier status. The flag tells the hook
  // whether a grant is involved: devTermRev 0 means the share carries none.
  auto errs = devTermHooks().onShareChanged(ctx, OpShareAccept, "", devTermRev != 0, row);
  s_.bump(row.OwnerAccountID, {row.GranteeAccountID}, e);
  s_.dirty(e);
  return finish("accept share", errs);
}

// Declining, revoking and leaving differ only in their Op, from which end picks the store write,
// the audit names and the effects.
base::Result<void> Shares::Decline(const base::Context& ctx, const rbac::Subject& who, std::string_view shareID) {
  return end(ctx, who, shareID, OpShareDecline);
}

base::Result<void> Shares::Revoke(const base::Context& ctx, const rbac::Subject& who, std::string_view shareID) {
  return end(ctx, who, shareID, OpShareRevoke);
}

base::Result<void> Shares::Leave(const base::Context& ctx, const rbac::Subject& who, std::string_view shareID) {
  return end(ctx, who, shareID, OpShareLeave);
}

base::Result<void> Shares::end(const base::Context& ctx, const rbac::Subject& who, std::string_view shareID, Op op) {
  TRY(s_.requireWritable());
  TRY_ASSIGN(row, get(ctx, shareID));
  const shareEnd how = shareEndOf(op);
  auto& st = s_.store();
  base::Result<void> write;
  // Each of these writes takes the caller's account id, and the store decides whether that account
  // may end the share from its side.
  switch (op) {
    case OpShareDecline:
      write = st.DeclineShare(ctx, row.ID, who.AccountID);
      break;
    case OpShareRevoke:
      write = st.RevokeShare(ctx, row.ID, who.AccountID);
      break;
    default:
      write = st.LeaveShare(ctx, row.ID, who.AccountID);
      break;
  }
  TRY(auditedShareWrite(ctx, who, how.action, how.opName, shareTarget(row.ID, row.OwnerDeviceID), write));
  return finishShareEnd(ctx, row, op, how.reason, how.opName);
}

// Runs every follow-up even if an earlier one fails: the share has ended by now, and stopping
// halfway would leave, say, sessions unswept because a policy could not be pruned.
base::Result<void> Shares::finishShareEnd(const base::Context& ctx, const store::CrossAccountShareRow& share, Op op,
                                          std::string_view reason, std::string_view opName) {
  const Effects e = EffectsOf(op);
  std::vector<base::Error> errs;
  if (auto pruned = s_.Devices.pruneUnmeshedPairPolicies(ctx, share); !pruned) {
    errs.push_back(base::Error::WithCause(
        fmt::format("prune pair policies of share {}: {}", share.ID, pruned.error().Text()), pruned.error()));
  }
  if (e.Sweep) collect(errs, s_.sweepShare(ctx, share));
  collect(errs, devTermHooks().onShareChanged(ctx, op, reason, false, share));
  // Comes after the pruning, the sweep and the hook, and is not skipped when they report errors.
  s_.bump(share.OwnerAccountID, {share.GranteeAccountID}, e);
  s_.dirty(e);
  return finish(opName, errs);
}

base::Result<void> Shares::Dismiss(const base::Context& ctx, const rbac::Subject& who, std::string_view shareID) {
  TRY(s_.requireWritable());
  // The row supplies the id and device for the audit target; an unknown id therefore ends here
  // without an audit line.
  TRY_ASSIGN(row, get(ctx, shareID));
  return auditedShareWrite(ctx, who, "share-dismiss", "dismiss share", shareTarget(row.ID, row.OwnerDeviceID),
                           s_.store().DismissShare(ctx, row.ID, who.AccountID));
}

// Takes a loaded row instead of an id, so there is no lookup here; whether the caller may edit the
// share is left to the store write, which gets the caller's account id.
base::Result<void> Shares::SetCaps(const base::Context& ctx, const rbac::Subject& who,
                                   const store::CrossAccountShareRow& share, const std::vector<std::string>& caps) {
  TRY(s_.requireWritable());
  const auto filtered = sharecaps::StripParameterized(caps);
  TRY(auditedShareWrite(ctx, who, "share-caps", "update share caps",
                        capsTarget(share.ID, share.OwnerDeviceID, filtered),
                        s_.store().UpdateShareCaps(ctx, share.ID, who.AccountID, filtered)));
  const Effects e = EffectsOf(OpShareSetCaps);
  std::vector<base::Error> errs;
  // share is still the row as loaded, so the sweep sees the capabilities from before this update.
  if (e.Sweep) errs = s_.sweepShare(ctx, share);
  s_.bump(share.OwnerAccountID, {share.GranteeAccountID}, e);
  s_.dirty(e);
  return finish("update share caps", errs);
}

// --- published gateway services ---------------------------------------------

base::Result<store::GatewayService> Shares::RemovePublished(const base::Context& ctx, const rbac::Subject& who,
                                                            std::string_view serviceID) {
  TRY(s_.requireWritable());
  auto notFound = [](const base::Error& err) {
    return IsNotFound(err) ? ErrPublishedServiceNotFound : Wrap("not_found", "service not found", err);
  };
  TRY_ASSIGN(svc, s_.store().GetGatewayService(ctx, serviceID), notFound);
  // Revoked devices are looked up as well, so their owner can still remove a service left on one.
  TRY_ASSIGN(dev, s_.store().GetDeviceIncludingRevoked(ctx, svc.DeviceID), notFound);
  // The caller must own the device, and the service must belong to someone else. The caller's own
  // service on its own device is refused too, with the same answer as a missing one.
  if (dev.AccountID != who.AccountID || svc.AccountID == who.AccountID) {
    return base::Fail(ErrPublishedServiceNotFound);
  }
  // Passing the device id ties the delete to the device whose owner was just checked; if the
  // service is gone by then, the answer is again not found.
  if (auto del = s_.store().DeleteGatewayServiceIfDevice(ctx, svc.ID, svc.DeviceID); !del) {
    if (IsNotFound(del.error())) return base::Fail(ErrPublishedServiceNotFound);
    return base::Fail(internalErr("删除失败", del.error()));
  }
  s_.dirty(EffectsOf(OpGatewayRemovePublished));
  // The service as read before the delete, so the caller can still tell what was removed.
  return svc;
}

std::vector<sharecaps::ShareGrant> ShareGrants(const std::vector<store::CrossAccountShareRow>& rows) {
  std::vector<sharecaps::ShareGrant> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // Pending and revoked rows are kept with Accepted false instead of being left out; only the
    // exact status "accepted" sets it.
    out.push_back({.OwnerAccountID = r.OwnerAccountID,
                   .GranteeAccountID = r.GranteeAccountID,
                   .OwnerDeviceID = r.OwnerDeviceID,
                   .Accepted = r.Status == "accepted",
                   .Caps = r.Caps});
  }
  return out;
}

}  // namespace coordsvc
