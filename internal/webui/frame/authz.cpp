// Reading the caller off a request (account, subject, capabilities), the
// route gates, and the device checks of single and bulk actions.
#include "internal/webui/frame/authz.h"

#include "internal/base/log.h"
#include "internal/coordsvc/fleet/terminal_acl.h"
#include "internal/coordsvc/services.h"
#include "internal/store/frame.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/readfail.h"
#include "internal/webui/frame/respond.h"

namespace webui {

// Without a session this is "", so a comparison with it needs its own check for an empty account,
// as in canManageTerminalTarget.
std::string accountIDFrom(const httpd::Request& r) {
  const sessionInfo* s = sessionOf(r);
  return s ? s->AccountID : std::string();
}

rbac::Subject subjectFrom(const httpd::Request& r) {
  const sessionInfo* s = sessionOf(r);
  if (!s) return {};
  rbac::Subject out = s->Subject;
  // The session's account replaces whatever the stored subject carries, so the rbac checks and
  // accountIDFrom agree on who is calling.
  out.AccountID = s->AccountID;
  return out;
}

std::map<std::string, bool> capsFrom(const httpd::Request& r) {
  std::map<std::string, bool> out;
  if (const sessionInfo* s = sessionOf(r)) {
    // Values are always true; a capability that is not held is simply absent from the map.
    for (const auto& c : s->Subject.Caps) out.emplace(c, true);
  }
  return out;
}

bool isOwnerCtx(const httpd::Request& r) {
  const sessionInfo* s = sessionOf(r);
  return s && s->Subject.IsOwner;
}

bool can(const httpd::Request& r, std::string_view cap) {
  const sessionInfo* s = sessionOf(r);
  return s && rbac::HasCap(s->Subject, cap);
}

// Wrapping checks nothing yet: the returned handler tests the capability on each request, and next
// does not run after a refusal. Both arguments are moved into the lambda because it outlives this
// call.
httpd::Handler requireCapability(std::string cap, httpd::Handler next) {
  return [cap = std::move(cap), next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    if (!can(r, cap)) return failForbidden(w, "forbidden: missing capability " + cap);
    next(r, w);
  };
}

httpd::Handler requireOwner(httpd::Handler next) {
  return [next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    if (!isOwnerCtx(r)) return failForbidden(w, "forbidden: owner only");
    next(r, w);
  };
}

httpd::Handler requireCapabilityJSON(std::string cap, httpd::Handler next) {
  return [cap = std::move(cap), next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    // Unlike requireCapability, the body does not name the capability that was missing.
    if (!can(r, cap)) return failJSON(w, 403, "forbidden");
    next(r, w);
  };
}

bool authorize(const httpd::Request& r, std::string_view act, std::string_view targetAccountID) {
  return rbac::CanAct(subjectFrom(r), act, targetAccountID);
}

// ---- per-target checks of the server (they read the store)

std::optional<std::string> server::authorizeDevice(httpd::Response& w, httpd::Request& r, std::string_view act,
                                                   std::string_view deviceID) {
  // An empty id is answered without a store read. Whenever nullopt is returned the response has
  // been written, so the caller must return without writing another.
  if (deviceID.empty()) {
    failNotFound(w, kDeviceNotFound);
    return std::nullopt;
  }
  auto dev = deps.Store->GetDevice(r.ctx(), deviceID);
  if (!dev) {
    // A missing device is ordinary and stays silent; other store errors are logged here, as the
    // answer does not reveal them.
    if (!base::Is(dev.error(), store::ErrNotFound))
      base::Logf("webui: authorizeDevice GetDevice failed: {}", dev.error().Text());
    failNotFound(w, kDeviceNotFound);
    return std::nullopt;
  }
  // The account comes from the stored device, not from the request, which is why the read precedes
  // the check.
  if (!rbac::CanManageDevice(subjectFrom(r), act, rbac::DeviceRef{.ID = dev->ID, .AccountID = dev->AccountID})) {
    failNotFound(w, kDeviceNotFound);
    return std::nullopt;
  }
  return dev->AccountID;
}

std::optional<std::map<std::string, authorizedDevice>> server::authorizeDevices(httpd::Request& r,
                                                                                std::string_view act,
                                                                                const std::vector<std::string>& ids) {
  // Taken once, so all ids are judged against the same subject.
  const rbac::Subject who = subjectFrom(r);
  std::map<std::string, authorizedDevice> out;
  for (const std::string& id : ids) {
    // Blank and repeated ids are skipped: {"a", "", "a"} costs one read and gives one entry. A
    // list with nothing but blanks gives an empty map, not nullopt, so a value alone does not mean
    // that a device was authorized.
    if (id.empty() || out.contains(id)) continue;
    auto dev = deps.Store->GetDevice(r.ctx(), id);
    if (!dev) {
      if (!base::Is(dev.error(), store::ErrNotFound))
        base::Logf("webui: authorizeDevices GetDevice failed: {}", dev.error().Text());
      // One bad id discards the entries gathered so far; the caller gets no partial result and has
      // to write the refusal itself.
      return std::nullopt;
    }
    if (!rbac::CanManageDevice(who, act, rbac::DeviceRef{.ID = dev->ID, .AccountID = dev->AccountID}))
      return std::nullopt;
    out.emplace(id, authorizedDevice{.AccountID = dev->AccountID, .Version = dev->Version});
  }
  return out;
}

bool server::canManageTerminalTarget(httpd::Request& r, std::string_view accountID) {
  if (can(r, "terminal.config@all")) return true;
  // The emptiness test matters: without a session accountIDFrom gives "", which would equal an
  // empty target.
  return !accountID.empty() && accountID == accountIDFrom(r);
}

bool server::canManageTerminalDevice(httpd::Request& r, std::string_view deviceID) {
  // Returns before the store is read, so for these callers true does not prove that the device
  // exists.
  if (can(r, "terminal.config@all")) return true;
  auto dev = deps.Store->GetDevice(r.ctx(), deviceID);
  if (!dev) {
    if (!base::Is(dev.error(), store::ErrNotFound))
      base::Logf("webui: canManageTerminalDevice GetDevice failed: {}", dev.error().Text());
    return false;
  }
  return dev->AccountID == accountIDFrom(r);
}

bool server::sharedInTerminalDevice(httpd::Request& r, std::string_view viewer, const protocol::Device& d) {
  // A viewer's own device is never shared in; canManageTerminalDevice covers that case.
  if (viewer.empty() || d.ID.empty() || viewer == d.AccountID) return false;
  auto shares = deps.Store->ListActiveSharesForGrantee(r.ctx(), viewer);
  if (!shares || shares->empty()) return false;
  // Reached only with at least one active share; the device, its account and the viewer are all
  // passed, so the decision is about this device and not about having shares at all.
  return coordsvc::SharedTerminalCapGranted(*shares, d.ID, d.AccountID, viewer);
}

// For callers holding only an id. The own-device test is left to sharedInTerminalDevice, since it
// needs the account from the loaded device.
bool server::sharedInTerminalDeviceByID(httpd::Request& r, std::string_view viewer, std::string_view deviceID) {
  if (viewer.empty() || deviceID.empty()) return false;
  auto dev = deps.Store->GetDevice(r.ctx(), deviceID);
  if (!dev) {
    if (!base::Is(dev.error(), store::ErrNotFound))
      base::Logf("webui: sharedInTerminalDeviceByID GetDevice failed: {}", dev.error().Text());
    return false;
  }
  return sharedInTerminalDevice(r, viewer, *dev);
}

bool server::canManageTerminalDeviceRow(httpd::Request& r, std::string_view deviceID) {
  // The share lookup runs only when direct management is refused, so a shared-in device is loaded
  // twice and an own device once.
  return canManageTerminalDevice(r, deviceID) || sharedInTerminalDeviceByID(r, accountIDFrom(r), deviceID);
}

bool server::devtermVisible(httpd::Request& r) {
  auto visible = svc().DevTerm.PageVisible(r.ctx(), subjectFrom(r));
  // Tests whether the read succeeded; the answer itself is *visible, which may still be false.
  if (!visible) {
    logReadFailure("devterm PageVisible", visible.error());
    return false;
  }
  return *visible;
}

}  // namespace webui
