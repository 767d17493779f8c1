// The single-device writes of the devices page and the fleet-wide force
// operations, with the refusal to act on the viewer's own machine at hand,
// the device-changed answer, the exit-candidate check the exit-node page
// shares and the pair reference of the pair-policy checks.
#include "internal/webui/devices/device_actions.h"

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/iputil/validate.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/devices/control.h"
#include "internal/webui/devices/devices_view.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/respond.h"
#include "internal/coordsvc/query/query_readback.h"

namespace webui {

namespace {

constexpr int kDefaultWireGuardPort = 51820;
// Counted in characters, not bytes: 128 Chinese characters take 384 bytes in UTF-8 and still fit.
constexpr std::size_t kNoteMaxRunes = 128;

// Turns a result into an optional error, empty on success, so that one value can pass through the
// log, the audit line and the answer.
std::optional<base::Error> errorOf(const base::Result<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

bool deviceNotFoundCode(const base::Error& err) { return coordsvc::CodeOf(err) == "device_not_found"; }

// Answers 409 (always audited "self-device") when the device is one of the
// viewer's own machines at hand, and says whether it did.
bool refuseSelfDevice(server& s, httpd::Response& w, httpd::Request& r, std::string_view actor,
                      std::string_view action, std::string_view verb, std::string_view deviceID) {
  // When this returns true the response is already written, so the caller must return at once. A
  // request without a usable client address matches no device and nothing is refused.
  for (const protocol::Device& d : selfDevices(s, r)) {
    if (d.ID != deviceID) continue;
    coordsvc::AuditAdminAction(actor, action, deviceID, std::optional<base::Error>(base::Error("self-device")));
    failWith(w, fmt::format("{} 是你正在用的设备(本机),不能{}", devname(d.Hostname, d.Note), verb), 409);
    return true;
  }
  return false;
}

// The 204 gives htmx nothing to swap; the event makes the page react instead. The header has to be
// set before WriteHeader sends the status.
void respondDevicesChanged(httpd::Response& w) {
  w.Header().Set("HX-Trigger", "devicesChanged");
  w.WriteHeader(204);
}

void uiMutateDevice(server& s, httpd::Request& r, httpd::Response& w, bool suspend) {
  const std::string id = r.PathValue("deviceId");
  if (id.empty()) return failBadRequest(w, "missing device id");
  const std::string_view action = suspend ? "suspend" : "unsuspend";
  const std::string actor = s.auditActor(r);
  // Only suspending is checked against the machine at hand. Lifting a suspension cuts nobody off,
  // so it goes through even for the viewer's own device.
  if (suspend && refuseSelfDevice(s, w, r, actor, action, "拉黑", id)) return;
  auto& devices = s.svc().Devices;
  auto res = suspend ? devices.Suspend(r.ctx(), subjectFrom(r), id, dbActor(r, actor))
                     : devices.Unsuspend(r.ctx(), subjectFrom(r), id, dbActor(r, actor));
  // The audit line and the answer both go by what logSideEffects hands back, not by the raw
  // result.
  auto err = logSideEffects(fmt::format("{} {}", action, id), errorOf(res));
  // Written before the error is examined, so a failed attempt leaves an audit line too.
  coordsvc::AuditAdminAction(actor, action, id, err);
  // A device that does not exist is answered like a success, with 204; its error shows in the
  // audit line alone.
  if (err && !deviceNotFoundCode(*err)) return failInternalErr(w, action, *err);
  respondDevicesChanged(w);
}

// Both revoke routes end here and differ just in the log label and the failure text; the audit
// action is "revoke" for both.
void revokeDevice(server& s, httpd::Request& r, httpd::Response& w, std::string_view label,
                  std::string_view failText) {
  const std::string id = r.PathValue("deviceId");
  // authorizeDevice writes its own refusal, hence the bare return. It runs ahead of the
  // self-device check, so a caller without the right causes no self-device audit line.
  if (!s.authorizeDevice(w, r, "device.delete", id)) return;
  const std::string actor = s.auditActor(r);
  if (refuseSelfDevice(s, w, r, actor, "revoke", "删除", id)) return;
  auto err =
      logSideEffects(fmt::format("{} {}", label, id), errorOf(s.svc().Devices.Revoke(r.ctx(), subjectFrom(r), id)));
  coordsvc::AuditAdminAction(actor, "revoke", id, err);
  // Unlike suspend and kick, a not-found error counts as a failure here.
  if (err) return failInternal(w, failText);
  respondDevicesChanged(w);
}

}  // namespace

std::pair<rbac::PairRef, std::optional<base::Error>> pairRefFor(server& s, const base::Context& ctx,
                                                                 const rbac::Subject& who, const protocol::Device* a,
                                                                 const protocol::Device* b) {
  rbac::PairRef ref;
  // A null end leaves its half of the reference blank, with empty ids.
  if (a) ref.A = rbac::DeviceRef{.ID = a->ID, .AccountID = a->AccountID};
  if (b) ref.B = rbac::DeviceRef{.ID = b->ID, .AccountID = b->AccountID};
  // When the subject needs no mesh check, as with the owner, the store is not asked. SharedMesh
  // then stays false, which means "not looked up" rather than "not shared".
  if (!rbac::PairMeshRequired(who, ref)) return {std::move(ref), std::nullopt};
  auto shared = s.deps.Store->AreSharedMeshPeers(ctx, ref.A.ID, ref.A.AccountID, ref.B.ID, ref.B.AccountID);
  // The flag is still false here, so callers must look at the error before they trust it.
  if (!shared) return {std::move(ref), shared.error()};
  ref.SharedMesh = *shared;
  return {std::move(ref), std::nullopt};
}

std::string exitCandidateGuard(server& s, const base::Context& ctx, const protocol::Device& d, bool enabling) {
  rbac::DeviceRef ref{.ID = d.ID, .AccountID = d.AccountID};
  // Without the empty test, an unset ServerVIP would match a device that has no virtual IP and
  // mark it as the coordinator's host.
  ref.IsCoordHost = !s.deps.ServerVIP.empty() && s.deps.ServerVIP == d.VirtualIP;
  // The last readback matters only when switching on a device that is not the coordinator's host;
  // otherwise the query is skipped.
  if (enabling && !ref.IsCoordHost) {
    // The blank subject means this check judges the device, not the person. Callers must settle
    // who may act beforehand, as postExitNode does with authorizeDevice.
    auto [readback, found] = s.svc().Query.ControlStateForDevice(ctx, rbac::Subject{}, d.AccountID, d.ID);
    // With no readback the state stays empty and does not block: a device that has never reported
    // can become a candidate.
    if (found) ref.ControlStateJSON = std::move(readback.Output);
  }
  auto decision = rbac::ExitCandidateAllowed(rbac::Subject{}, enabling, ref);
  return decision.Allowed ? std::string() : decision.Message;
}

// ---- Force operations

void postUISuspend(server& s, httpd::Request& r, httpd::Response& w) { uiMutateDevice(s, r, w, true); }

void postUIUnsuspend(server& s, httpd::Request& r, httpd::Response& w) { uiMutateDevice(s, r, w, false); }

// Keeps the order of uiMutateDevice: id, self check, write, audit, answer. A kick sets revoked_at,
// and an unknown device again gets 204.
void postUIKick(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("deviceId");
  if (id.empty()) return failBadRequest(w, "missing device id");
  const std::string actor = s.auditActor(r);
  if (refuseSelfDevice(s, w, r, actor, "kick", "踢下线", id)) return;
  auto err =
      logSideEffects("kick " + id, errorOf(s.svc().Devices.Kick(r.ctx(), subjectFrom(r), id, dbActor(r, actor))));
  coordsvc::AuditAdminAction(actor, "kick", id, err);
  if (err && !deviceNotFoundCode(*err)) return failInternalErr(w, "kick", *err);
  respondDevicesChanged(w);
}

void deleteUIDevice(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("deviceId");
  if (id.empty()) return failBadRequest(w, "missing device id");
  // Revoked devices are looked up as well, since they can still be deleted for good. An unknown id
  // ends here with 404 and no audit line.
  if (!s.deps.Store->GetDeviceIncludingRevoked(r.ctx(), id)) return failNotFound(w, kDeviceNotFound);
  const std::string actor = s.auditActor(r);
  if (refuseSelfDevice(s, w, r, actor, "delete", "彻底删除", id)) return;
  auto err = logSideEffects("delete " + id,
                            errorOf(s.svc().Devices.Delete(r.ctx(), subjectFrom(r), id, dbActor(r, actor))));
  coordsvc::AuditAdminAction(actor, "delete", id, err);
  if (err) return failInternalErr(w, "force op", *err);
  respondDevicesChanged(w);
}

// ---- Single-device actions

void postDeleteDevice(server& s, httpd::Request& r, httpd::Response& w) {
  // Despite the route's name this revokes: the row stays, with revoked_at set. deleteUIDevice is
  // what removes it.
  revokeDevice(s, r, w, "deletedevice", "delete failed");
}

void postRevokeDevice(server& s, httpd::Request& r, httpd::Response& w) {
  revokeDevice(s, r, w, "revokedevice", "revoke failed");
}

void postExitNode(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("deviceId");
  if (!s.authorizeDevice(w, r, "device.exit_node", id)) return;
  auto dev = s.deps.Store->GetDevice(r.ctx(), id);
  if (!dev) return failNotFound(w, kDeviceNotFound);
  const bool enabling = formValue(r, "enabled") == "true";
  // The guard needs the loaded device for its account and virtual IP, so it follows GetDevice. Its
  // text goes to the user as a 400.
  if (auto refusal = exitCandidateGuard(s, r.ctx(), *dev, enabling); !refusal.empty()) return failBadRequest(w, refusal);
  if (!s.svc().Devices.SetExitCandidate(r.ctx(), subjectFrom(r), id, enabling)) return failInternal(w, "update failed");
  respondDevicesChanged(w);
}

void postKeyExpiry(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("deviceId");
  if (!s.authorizeDevice(w, r, "device.longlived", id)) return;
  // Only the exact text "true" disables expiry; "TRUE" reads as false and switches expiry back on.
  const bool disabled = formValue(r, "disabled") == "true";
  if (!s.svc().Devices.SetKeyExpiryDisabled(r.ctx(), subjectFrom(r), id, disabled))
    return failInternal(w, "update failed");
  respondDevicesChanged(w);
}

void postDeviceNote(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("deviceId");
  if (!s.authorizeDevice(w, r, "device.rename", id)) return;
  // Control characters go first, then the outer spaces. Tabs and line breaks turn into spaces, so
  // trimming first could leave new ones at the ends: a \x01 followed by " a" would keep its
  // leading space.
  const std::string note(base::TrimSpace(stripControl(formValue(r, "note"))));
  // Measured after cleaning, so stripped characters and outer spaces do not count toward the
  // limit.
  if (runeCount(note) > kNoteMaxRunes) return s.noteEditErr(w, "备注最多 128 字");
  if (auto res = s.svc().Devices.SetNote(r.ctx(), subjectFrom(r), id, note); !res) {
    if (coordsvc::IsNotFound(res.error())) return s.noteEditErr(w, "设备不存在");
    return writeFailed(w, "device note " + id, res.error(), "更新失败,请重试");
  }
  // Note edits raise their own event, which is why respondDevicesChanged is not used here.
  w.Header().Set("HX-Trigger", "noteChanged");
  w.WriteHeader(204);
}

void postChangeNote(server& s, httpd::Request& r, httpd::Response& w) { postDeviceNote(s, r, w); }

void postDevicePublicEndpoint(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("deviceId");
  if (!s.authorizeDevice(w, r, "device.endpoint", id)) return;
  auto endpoint = iputil::NormalizePublicEndpoint(formValue(r, "endpoint"), kDefaultWireGuardPort);
  if (!endpoint) return failBadRequest(w, endpoint.error().Text());
  if (auto res = s.svc().Devices.SetPublicEndpoint(r.ctx(), subjectFrom(r), id, *endpoint); !res) {
    if (coordsvc::IsNotFound(res.error())) return failNotFound(w, kDeviceNotFound);
    return failInternal(w, "update failed");
  }
  w.Header().Set("HX-Trigger", "devicesChanged");
  w.WriteHeader(204);
}

void postDeviceManagementServer(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("deviceId");
  const bool enabled = formValue(r, "enabled") == "true";
  // The account check lies in the service call: a device of another account comes back as not
  // found and is answered with 403. The standby's read-only error is tested first and keeps its
  // own answer.
  if (auto res = s.svc().Devices.SetManagementServer(r.ctx(), subjectFrom(r), id, enabled); !res) {
    if (coordsvc::Is(res.error(), coordsvc::ErrStandbyReadOnly)) return svcHTTPError(w, res.error());
    if (coordsvc::IsNotFound(res.error())) return failForbidden(w, "device not in owner account");
    return failInternal(w, "update failed");
  }
  base::Logf("webui: owner {} set management-server device={} on={}", accountIDFrom(r), base::Quote(id), enabled);
  respondDevicesChanged(w);
}

}  // namespace webui
