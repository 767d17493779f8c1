// Ending device-terminal sessions. The coordinator never reaches into a
// session: it queues the agent action "end_device_terminal" for the device
// through the control service, with a record of whose sessions, which
// slot and which of them end. Ends asked in the console report the
// outcome; ends the system decided (a narrowed plan, a machine switch) are
// audited as "system", and an agent that cannot take the action is
// recorded there and is no failure. A detach or delete queues nothing:
// their hooks write the audit lines, and a detach holds the device's share
// grants.
#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/fleet/control.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_ends.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Turns a decision to end device terminals into one queued action and its audit lines. The paths
// that queue go through enqueueEnd, which returns the control service's result word: the console
// path turns words other than "enqueued" into errors, while the system path only writes them to
// the audit log. EndSessions authorises the caller first and names that caller's own account as
// the viewer. The detach and delete hooks bypass the queue and only log, apart from the store call
// that holds grants.
constexpr std::string_view kEndDeviceTerminal = "end_device_terminal";
constexpr std::string_view kSystemActor = "system";
constexpr std::int64_t kMaxSlot = 5;

}  // namespace

// The placeholders keep every field in its position: device d1, viewer a2, no share, slot 0 and
// word detach give "d1:a2:-:*:detach".
std::string devTermEndSharedTarget(std::string_view deviceID, std::string_view viewer, std::string_view shareID,
                                   std::int64_t slot, std::string_view word) {
  return fmt::format("{}:{}:{}:{}:{}", deviceID, viewer, shareID.empty() ? "-" : shareID,
                     slot <= 0 ? std::string("*") : std::to_string(slot), word);
}

base::Result<std::string> DevTerm::enqueueEnd(const base::Context& ctx, std::string_view deviceID,
                                              const protocol::EndDeviceTerminalParams& params) {
  auto text = base::json::Encode(params);
  if (!text) return base::Fail(NewError("internal", "encode end params failed"));
  // The request carries an empty subject, so callers must settle permission before they get here,
  // as EndSessions does.
  TRY_ASSIGN(out, s_.Control.Enqueue(ctx, rbac::Subject{},
                                     EnqueueRequest{.Action = std::string(kEndDeviceTerminal),
                                                    .Params = std::move(*text),
                                                    .DeviceIDs = {std::string(deviceID)}}));
  // One device is asked for, so the first entry is its result. An empty list becomes "failed",
  // which keeps front() off an empty vector and counts as not enqueued.
  return out.empty() ? std::string("failed") : std::move(out.front().Result);
}

base::Result<void> DevTerm::enqueueConsoleEnd(const base::Context& ctx, std::string_view deviceID,
                                              const protocol::EndDeviceTerminalParams& params) {
  TRY_ASSIGN(result, enqueueEnd(ctx, deviceID, params));
  if (result == "enqueued") return {};
  if (result == "skipped_unsupported") {
    return base::Fail(NewError("bad_action", "这台设备的 agent 太旧,不支持在控制台结束设备终端会话"));
  }
  return base::Fail(NewError("internal", "enqueue end failed: " + result));
}

namespace {

// The audit outcome of a system end: the call's failure, else the result
// when it is not "enqueued".
std::optional<base::Error> systemEndOutcome(const base::Result<std::string>& result) {
  if (!result) return result.error();
  if (*result != "enqueued") return base::Error("not enqueued: " + *result);
  return std::nullopt;
}

}  // namespace

base::Result<void> DevTerm::endBySystem(const base::Context& ctx, std::string_view deviceID, std::string_view word,
                                        const protocol::EndDeviceTerminalParams& params) {
  // The audit line comes before the error check, so a failed call is logged too. The word
  // "skipped_unsupported" is logged as "not enqueued: skipped_unsupported", and the method still
  // succeeds.
  auto result = enqueueEnd(ctx, deviceID, params);
  AuditAdminAction(kSystemActor, "devterm.end_all", fmt::format("{}:{}", deviceID, word), systemEndOutcome(result));
  if (!result) return base::Fail(result.error());
  return {};
}

base::Result<void> DevTerm::endSharedBySystem(const base::Context& ctx, std::string_view deviceID,
                                              std::string_view guestAccountID, std::string_view shareID,
                                              std::string_view word, std::int64_t before) {
  // Slot 0 leaves the slot open and shows as "*" in the audit target. The agent gets the fixed
  // reason "revoked"; word reaches only the audit line.
  auto result = enqueueEnd(ctx, deviceID,
                           protocol::EndDeviceTerminalParams{.Viewer = std::string(guestAccountID),
                                                             .Slot = 0,
                                                             .Reason = "revoked",
                                                             .Share = std::string(shareID),
                                                             .Before = before});
  AuditAdminAction(kSystemActor, "devterm.end_shared",
                   devTermEndSharedTarget(deviceID, guestAccountID, shareID, 0, word), systemEndOutcome(result));
  if (!result) return base::Fail(result.error());
  return {};
}

base::Result<void> DevTerm::EndSessions(const base::Context& ctx, const rbac::Subject& who,
                                        std::string_view deviceID, std::int64_t slot) {
  // A refusal here leaves no audit line, whereas each outcome of run() below leaves one.
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  // Slot 3 on device d1 is audited as devterm.end on "d1:3", slot 0 as devterm.end_all on
  // "d1:console". A bad slot such as -1 is logged as "d1:-1" with its error.
  const bool one = slot != 0;
  const std::string target = one ? fmt::format("{}:{}", deviceID, slot) : fmt::format("{}:console", deviceID);

  auto run = [&]() -> base::Result<void> {
    if (slot < 0 || slot > kMaxSlot) return base::Fail(ErrDevTermBadSlot);
    TRY_ASSIGN(dd, authorizeDeviceDecision(ctx, who, deviceID));
    const DevTermDecision& d = dd.Decision;
    protocol::EndDeviceTerminalParams params{.Viewer = who.AccountID, .Slot = slot, .Reason = "ended_by_console"};
    if (!d.Allowed || who.AccountID.empty()) return base::Fail(ErrDevTermDenied);
    // A grantee's request is tied to the share that admits them. A grantee without a share id
    // falls to the next branch, which lets only owners through, and is denied.
    if (d.Role == DevTermRoleGrantee && !d.ShareID.empty()) {
      params.Share = d.ShareID;
    } else if (d.Role != DevTermRoleOwner) {
      return base::Fail(ErrDevTermDenied);
    }
    return enqueueConsoleEnd(ctx, dd.Device.ID, params);
  };
  auto r = run();
  AuditAdminAction(actor, one ? "devterm.end" : "devterm.end_all", target, r);
  return r;
}

void DevTerm::auditShareHolds(const base::Context& ctx, const std::vector<store::DevTermShareGrant>& held,
                              std::string_view deviceID) {
  for (const auto& g : held) {
    AuditAdminAction(kSystemActor, "devterm.share_hold", fmt::format("{}:{}:detach", g.ShareID, g.DeviceID),
                     std::nullopt);
    // The store call behind this list takes no device id, so grants of other devices may appear.
    // They get a hold line but no end line.
    if (g.DeviceID != deviceID) continue;
    // A share that cannot be read is passed over like one that is not accepted: the hold line
    // stands, and no error is raised.
    auto share = s_.store().GetShare(ctx, g.ShareID);
    if (!share || share->Status != "accepted") continue;
    AuditAdminAction(kSystemActor, "devterm.end_shared",
                     devTermEndSharedTarget(deviceID, g.GranteeAccountID, g.ShareID, 0, "detach"), std::nullopt);
  }
}

base::Result<void> DevTerm::onDeviceDetached(const base::Context& ctx, std::string_view deviceID) {
  // Written before the grants are held, so the line stands even if the store call fails.
  AuditAdminAction(kSystemActor, "devterm.end_all", fmt::format("{}:detach", deviceID), std::nullopt);
  auto held = s_.store().HoldDevTermShareGrantsOnDetachedDevices(ctx, kSystemActor, s_.now());
  if (!held) {
    return base::Fail(base::Wrap(held.error(), fmt::format("hold devterm share grants on detach of {}", deviceID)));
  }
  auditShareHolds(ctx, *held, deviceID);
  return {};
}

base::Result<void> DevTerm::beforeDeviceDelete(const base::Context&, std::string_view deviceID) {
  // The fixed error marks the end as not delivered, yet the hook returns success and so does not
  // stop the delete.
  AuditAdminAction(kSystemActor, "devterm.end_all", fmt::format("{}:delete", deviceID),
                   std::optional<base::Error>(base::Error("undeliverable")));
  return {};
}

base::Result<void> DevTerm::onMachineSwitched(const base::Context& ctx, std::string_view deviceID,
                                              std::string_view newAccountID) {
  // With no viewer and slot 0 the request is open to all windows except as OwnerAccountNot narrows
  // it by the new account. The agent is told "revoked", the audit line says "switch".
  return endBySystem(ctx, deviceID, "switch",
                     protocol::EndDeviceTerminalParams{
                         .Slot = 0, .OwnerAccountNot = std::string(newAccountID), .Reason = "revoked"});
}

}  // namespace coordsvc
