// The subnet routes page's writes: the advertised CIDRs, their approval,
// the advertise switch and the split-DNS rules are the coordinator's own
// device attributes (written through the device service, effective at
// once); accepting routes, forward NAT and split DNS are switched on the
// agent by a light control command whose outcome the page follows from the
// readbacks. The two dialogs' validation failures answer 200 with an error
// fragment, so the dialog swaps it in place.
#include <array>
#include <functional>
#include <mutex>

#include "internal/base/json.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/fleet/versiongates.h"
#include "internal/iputil/validate.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/devices/control.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/webhttp/webhttp.h"
#include "internal/webui/network/subnet_routes.h"

namespace webui {

namespace {

constexpr std::string_view kUpdateFailed = "update failed";

// An approval or revocation reads the device's approved list, edits it and
// writes the whole list back; the edits of one device run one at a time
// (devices share a lock by the hash of their id), so one that came between
// the read and the write of another is never undone. This console is the
// list's only writer.
std::mutex& approvalLock(std::string_view deviceID) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string_view>{}(deviceID) % locks.size()];
}

bool isBadRequest(const base::Error& err) {
  const coordsvc::Error* e = coordsvc::AsError(err);
  return e && e->Code == "bad_request";
}

void routesChanged(httpd::Response& w) {
  setHXTrigger(w, {"routesChanged"});
  w.WriteHeader(204);
}

// A dialog's error fragment: the page data with the message said in
// Chinese, answered 200 so the dialog swaps it in place.
void renderRoutesErr(server& s, httpd::Request& r, httpd::Response& w, std::string_view fragment, std::string message) {
  auto d = buildRoutesData(s, r, formValue(r, "account"), {});
  if (!d) return failInternal(w, "load failed");
  d->Err = routesErrorText(message);
  render(r, w, 200, s.tmplV2, fragment, *d);
}

}  // namespace

void postRoutesAdvertise(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("deviceId");
  if (!s.authorizeDevice(w, r, "device.routes", id)) return;
  auto routes = iputil::CanonicalizeAdvertisedRoutes(splitRoutes(formValue(r, "routes")));
  if (!routes) return renderRoutesErr(s, r, w, "routes_advertise_err", routes.error().Text());
  if (auto res = s.svc().Devices.SetAdvertisedRoutes(r.ctx(), subjectFrom(r), id, *routes); !res) {
    if (isBadRequest(res.error())) return renderRoutesErr(s, r, w, "routes_advertise_err", svcHTTPMessage(res.error()).first);
    return failInternal(w, kUpdateFailed);
  }
  routesChanged(w);
}

void postRoutesApproveRoute(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("deviceId");
  if (!s.authorizeDevice(w, r, "device.routes", id)) return;
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  const webhttp::Form& f = (*form)->Values;
  std::lock_guard edit(approvalLock(id));
  auto dev = s.deps.Store->GetDevice(r.ctx(), id);
  if (!dev) return failNotFound(w, kDeviceNotFound);
  const bool approve = f.Value("on") == "true";
  const std::vector<std::string>& requested = f.All.All("cidr");
  auto targets = approve ? iputil::CanonicalizeAdvertisedRoutes(requested) : revokeTargets(dev->ApprovedRoutes, requested);
  if (!targets) return failBadRequest(w, "invalid cidr: " + targets.error().Text());
  if (targets->empty()) return failBadRequest(w, "cidr required");
  const auto next = applyRouteApproval(dev->ApprovedRoutes, *targets, approve);
  if (auto res = s.svc().Devices.SetApprovedRoutes(r.ctx(), subjectFrom(r), id, next); !res) {
    if (isBadRequest(res.error())) return svcHTTPError(w, res.error());
    return failInternal(w, kUpdateFailed);
  }
  routesChanged(w);
}

void postRoutesAdvertiseEnable(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("deviceId");
  if (!s.authorizeDevice(w, r, "device.routes", id)) return;
  const bool on = formValue(r, "on") == "true";
  if (!s.svc().Devices.SetAdvertiseEnabled(r.ctx(), subjectFrom(r), id, on)) return failInternal(w, kUpdateFailed);
  routesChanged(w);
}

void postRoutesSplitDNSRules(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("deviceId");
  if (!s.authorizeDevice(w, r, "device.routes", id)) return;
  std::vector<protocol::SplitDNSRule> rules;
  if (const std::string text = formValue(r, "rules"); !text.empty()) {
    if (auto dec = base::json::Decode(text, &rules); !dec) {
      return failBadRequest(w, "invalid rules JSON: " + dec.error().Text());
    }
  }
  rules = iputil::NormalizeSplitDNSRules(rules);
  if (auto bad = iputil::ValidateSplitDNSRules(rules); !bad) {
    return renderRoutesErr(s, r, w, "routes_splitdns_err", bad.error().Text());
  }
  if (!s.svc().Devices.SetSplitDNSRules(r.ctx(), subjectFrom(r), id, rules)) return failInternal(w, kUpdateFailed);
  routesChanged(w);
}

namespace {

// An agent switch through the control dispatch: the action with the
// form's parameters, queued for the device when it is online and runs
// minVersion or later.
void routesAgentSwitch(server& s, httpd::Request& r, httpd::Response& w, std::string_view action,
                       std::string_view minVersion) {
  const std::string id = r.PathValue("deviceId");
  if (!s.authorizeDevice(w, r, "device.routes", id)) return;
  auto params = controlParams(w, action, r);
  if (!params) return;
  const auto outcomes = enqueueControlForDevices(s, r, action, *params, true, {id}, minVersion, "");
  writeControlTrigger(w, "routesChanged", outcomes);
  w.WriteHeader(204);
}

}  // namespace

void postRoutesAccept(server& s, httpd::Request& r, httpd::Response& w) {
  routesAgentSwitch(s, r, w, "set_accept_routes", coordsvc::SetAcceptRoutesMinVersion);
}

void postRoutesForwardNAT(server& s, httpd::Request& r, httpd::Response& w) {
  routesAgentSwitch(s, r, w, "set_forward_nat", coordsvc::SetForwardNATMinVersion);
}

void postRoutesSplitDNS(server& s, httpd::Request& r, httpd::Response& w) {
  routesAgentSwitch(s, r, w, "set_split_dns", coordsvc::SetSplitDNSMinVersion);
}

}  // namespace webui
