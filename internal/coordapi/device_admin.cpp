// The account's own device administration: list, revoke (also behind
// DELETE, which never removes the row), exit-node candidacy, DNS forwarding
// and key expiry. Every handler acts only on devices of the caller's account.
#include "internal/coordapi/bodylimits.h"
#include "internal/coordapi/bodies/bodies.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/protocol/devices.h"
#include "internal/rbac/rbac.h"
#include "internal/store/store.h"
#include "internal/topology/notifier.h"

namespace coordapi {

namespace {

// Answers an account's requests to list, revoke and configure its devices. The handlers share one
// shape: take the account from the request context, read the device from the store, compare its
// account with the caller's, and only then change anything. Revocation, exit candidacy and key
// expiry go through the services, whose results pass logSideEffects, while the DNS forwarder flag
// is written straight to the store. The two handlers that change exit candidacy and forwarding
// also bump the account's topology version after the write.
constexpr std::string_view kNoToken = "missing or invalid token";

// A body that is too long, cannot be read or does not decode gives the same false, so the handlers
// answer one 400 for all of these.
template <typename T>
bool decodeBody(httpd::Request& r, T* out) {
  auto body = r.ReadBody(kAdminBodyLimit);
  return body && base::json::Decode(*body, out).has_value();
}

struct KeyExpiryAnswer {
  bool KeyExpiryDisabled = false;
};
void writeJSON(base::json::Writer& j, const KeyExpiryAnswer& a) {
  j.Object([&] { j.Key("keyExpiryDisabled").Bool(a.KeyExpiryDisabled); });
}

}  // namespace

void Server::ListDevices(httpd::Request& r, httpd::Response& w) {
  const std::string account = AccountIDFrom(r);
  if (account.empty()) return writeError(w, 401, "unauthorized", kNoToken);
  auto devs = Store->ListDevicesByAccountID(r.ctx(), account);
  if (!devs) return writeError(w, 500, "internal", "list failed");
  // A device sees its own record here; its peers reach it through the peer
  // list, which applies the account's pair policies and shares.
  if (const std::string own = CallerDeviceIDFrom(r); !own.empty()) {
    // An account sign-in carries no device id, skips this and keeps the whole list. Should the
    // device's own record be absent from the list, the answer is empty.
    std::erase_if(*devs, [&](const protocol::Device& d) { return d.ID != own; });
  }
  writeJSON(w, 200, *devs);
}

// Shared by DeleteDevice and RevokeDevice, which differ only in the label for the side-effect log
// and in the failure message. The audit action is "revoke" for both.
void Server::revokeOwnDevice(httpd::Request& r, httpd::Response& w, std::string_view label,
                             std::string_view failMessage) {
  const std::string account = AccountIDFrom(r);
  if (account.empty()) return writeError(w, 401, "unauthorized", kNoToken);
  const std::string id = r.PathValue("deviceId");
  if (id.empty()) return writeError(w, 400, "missing_id", "missing deviceId");
  auto dev = Store->GetDevice(r.ctx(), id);
  // A foreign device is answered like an unknown one, so the caller cannot tell whether the id
  // exists elsewhere.
  if (!dev || dev->AccountID != account) return writeError(w, 404, "device_not_found", "device not found");
  const std::string actor = coordsvc::AuditAccountName(r.ctx(), *Store, account);
  auto services = svc();
  auto res = logSideEffects(std::string(label) + dev->ID,
                            services->Devices.Revoke(r.ctx(), subjectFrom(r).first, dev->ID));
  // Audited before the result is checked, so that a failed revocation is recorded too.
  coordsvc::AuditAdminAction(actor, "revoke", dev->ID, res);
  if (!res) return writeError(w, 500, "internal", failMessage);
  w.WriteHeader(204);
}

void Server::DeleteDevice(httpd::Request& r, httpd::Response& w) {
  revokeOwnDevice(r, w, "delete ", "delete failed");
}

void Server::RevokeDevice(httpd::Request& r, httpd::Response& w) {
  revokeOwnDevice(r, w, "revoke ", "revoke failed");
}

// Answers a message and an error code; an empty message means the change is allowed, and that is
// what UpdateExitNode tests. Ownership is not looked at here, so the caller must have checked it.
std::pair<std::string, std::string> Server::exitCandidateRefusal(const base::Context& ctx,
                                                                 const protocol::Device& dev, bool enable) {
  rbac::DeviceRef ref;
  ref.ID = dev.ID;
  ref.AccountID = dev.AccountID;
  // The first test matters: with no ServerVIP configured, a device without a virtual IP would
  // otherwise compare equal and count as the coordinator's host.
  ref.IsCoordHost = !ServerVIP.empty() && ServerVIP == dev.VirtualIP;
  // The device's last reported state is read only when it can matter: not for switching off, and
  // not for the coordinator's host. A failed read or a device without a readback leaves the state
  // empty instead of failing the request.
  if (enable && !ref.IsCoordHost) {
    auto state = Store->LatestControlStateForDevice(ctx, dev.AccountID, dev.ID);
    if (state && state->second) ref.ControlStateJSON = state->first.Output;
  }
  auto d = rbac::ExitCandidateAllowed(rbac::Subject{}, enable, ref);
  if (d.Allowed) return {};
  // Code 3 is kept apart because UpdateExitNode answers it with 409; other refusals become 400.
  return {d.Message, d.Code == 3 ? "exit_candidate_busy" : "exit_candidate_refused"};
}

void Server::UpdateExitNode(httpd::Request& r, httpd::Response& w) {
  const std::string account = AccountIDFrom(r);
  if (account.empty()) return writeError(w, 401, "unauthorized", kNoToken);
  const std::string id = r.PathValue("deviceId");
  if (id.empty()) return writeError(w, 400, "missing_field", "deviceId required");
  auto& ctx = r.ctx();
  auto dev = Store->GetDevice(ctx, id);
  if (!dev) {
    if (base::Is(dev.error(), store::ErrNotFound)) return writeError(w, 404, "not_found", "device not found");
    return writeError(w, 500, "internal", dev.error().Text());
  }
  // Here and in UpdateDNSForwarder a foreign device gets 403 and a missing one 404, unlike in the
  // revoke and key-expiry handlers, which answer 404 for both.
  if (dev->AccountID != account) return writeError(w, 403, "forbidden", "token does not own this device");
  protocol::UpdateExitNodeRequest req;
  if (!decodeBody(r, &req)) return writeError(w, 400, "bad_json", "invalid JSON body");
  auto [message, code] = exitCandidateRefusal(ctx, *dev, req.IsExitNodeCandidate);
  if (!message.empty()) return writeError(w, code == "exit_candidate_busy" ? 409 : 400, code, message);
  auto services = svc();
  auto set = logSideEffects("exit-node " + dev->ID, services->Devices.SetExitCandidate(
                                                          ctx, subjectFrom(r).first, dev->ID, req.IsExitNodeCandidate));
  if (!set) {
    // The device can disappear between the read above and this write, so not found is handled a
    // second time.
    if (base::Is(set.error(), store::ErrNotFound)) return writeError(w, 404, "not_found", "device not found");
    return writeError(w, 500, "internal", set.error().Text());
  }
  if (Topology) Topology->Bump(account);
  // Read again so that the answer shows the stored record after the change, not the copy fetched
  // before it.
  auto again = Store->GetDevice(ctx, dev->ID);
  if (!again) return writeError(w, 500, "internal", again.error().Text());
  writeJSON(w, 200, *again);
}

void Server::UpdateDNSForwarder(httpd::Request& r, httpd::Response& w) {
  const std::string account = AccountIDFrom(r);
  if (account.empty()) return writeError(w, 401, "unauthorized", kNoToken);
  const std::string id = r.PathValue("deviceId");
  if (id.empty()) return writeError(w, 400, "bad_request", "deviceId required");
  protocol::UpdateDNSForwarderRequest req;
  // The body is decoded before the device is read, so a malformed body gets 400 even for an
  // unknown device; UpdateExitNode checks in the opposite order.
  if (!decodeBody(r, &req)) return writeError(w, 400, "bad_request", "invalid JSON");
  auto& ctx = r.ctx();
  auto dev = Store->GetDevice(ctx, id);
  if (!dev) {
    if (base::Is(dev.error(), store::ErrNotFound)) return writeError(w, 404, "not_found", "device not found");
    return writeError(w, 500, "internal", "get device failed");
  }
  if (dev->AccountID != account) return writeError(w, 403, "forbidden", "device not owned by this account");
  // Only switching on needs candidacy. Switching off goes through for a device that is no longer a
  // candidate.
  if (req.Active && !dev->IsExitNodeCandidate) {
    return writeError(w, 409, "not_candidate", "device is not an exit-node candidate");
  }
  if (auto set = Store->SetDeviceDNSForwarder(ctx, dev->ID, req.Active); !set) {
    if (base::Is(set.error(), store::ErrNotFound)) return writeError(w, 404, "not_found", "device not found");
    return writeError(w, 500, "internal", "update failed");
  }
  if (Topology) Topology->Bump(account);
  // The copy in hand is brought up to date instead of being read again, so its other fields are as
  // they were before the write.
  dev->DNSForwarderActive = req.Active;
  writeJSON(w, 200, *dev);
}

void Server::SetDeviceKeyExpiry(httpd::Request& r, httpd::Response& w) {
  const std::string account = AccountIDFrom(r);
  if (account.empty()) return writeError(w, 401, "unauthorized", kNoToken);
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(w, 400, "missing_id", "missing device id");
  KeyExpiryBody req;
  if (!decodeBody(r, &req)) return writeError(w, 400, "bad_json", "invalid JSON body");
  auto dev = Store->GetDevice(r.ctx(), id);
  if (!dev || dev->AccountID != account) return writeError(w, 404, "device_not_found", "device not found");
  auto services = svc();
  auto set = logSideEffects("key-expiry " + dev->ID, services->Devices.SetKeyExpiryDisabled(
                                                           r.ctx(), subjectFrom(r).first, dev->ID, req.Disabled));
  if (!set) {
    return writeError(w, 500, "internal", "could not update device");
  }
  // Echoes the requested value once the write has succeeded; the record is not read back.
  writeJSON(w, 200, KeyExpiryAnswer{req.Disabled});
}

// Pairs each handler with its name. The shared helpers revokeOwnDevice and exitCandidateRefusal
// stay unbound because they are not routes of their own.
void Server::bindDeviceAdminHandlers(HandlerBindings& b) {
  b.Bind("ListDevices", &Server::ListDevices);
  b.Bind("DeleteDevice", &Server::DeleteDevice);
  b.Bind("RevokeDevice", &Server::RevokeDevice);
  b.Bind("UpdateExitNode", &Server::UpdateExitNode);
  b.Bind("UpdateDNSForwarder", &Server::UpdateDNSForwarder);
  b.Bind("SetDeviceKeyExpiry", &Server::SetDeviceKeyExpiry);
}

}  // namespace coordapi
