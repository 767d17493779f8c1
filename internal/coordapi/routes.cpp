// The route table and its wrapping.
#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/coordapi/bodylimits.h"
#include "internal/coordapi/reports.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/httpd/router.h"

namespace coordapi {

namespace {

using A = apiAuthKind;
using K = apiReqKind;

// The path variable naming a device in a "/v1/devices/{…}/…" pattern
// ("deviceId", or "id" for the key-expiry route); empty when the pattern
// names none.
std::string_view devicePathVar(std::string_view pattern) {
  constexpr std::string_view prefix = "/v1/devices/{";
  const auto at = pattern.find(prefix);
  if (at == std::string_view::npos) return {};
  // For "POST /v1/devices/{id}/key-expiry" the prefix is found at 5 and is 13 long, so from is 18,
  // to is 20 and the result is "id". A pattern such as "/v1/devices/me/purge" has no brace after
  // "devices/" and has already returned empty. The result is a view into pattern and is valid only
  // as long as that text.
  const auto from = at + prefix.size(), to = pattern.find('}', from);
  return to == std::string_view::npos ? std::string_view{} : pattern.substr(from, to - from);
}

// What a device's credential may not do, by handler: these act for the
// whole account (a key enrols new devices, a revocation takes the key's
// devices off the network, the password is the account's), so only the
// account's sign-in does them. Empty for every other handler.
std::string_view deviceRefusal(std::string_view handler) {
  // The first string must equal the handler name in the route table; the second is the phrase that
  // wrapAPIRoute hands to accountCredentialOnly. None of these handlers has a device variable in
  // its path, so ownDeviceOnly is never added to the same route.
  static constexpr std::pair<std::string_view, std::string_view> refused[] = {
      {"CreateAuthKey", "cannot create auth keys"},
      {"ListAuthKeys", "cannot list auth keys"},
      {"RevokeAuthKey", "cannot revoke auth keys"},
      {"ChangePassword", "cannot change the account's password"},
  };
  for (const auto& [name, what] : refused) {
    if (name == handler) return what;
  }
  return {};
}

}  // namespace

const std::vector<apiRouteRow>& apiRouteTable() {
  // The columns are pattern, authentication, standby gate, request kind, capability and handler
  // name. Rows of kind reqCapability or reqAdmin name a capability and the others leave it empty.
  // Every row that is not a GET has the standby gate on, and every GET has it off. Admin rows say
  // authNone because adminAuthCap does their authentication, not because they are open. The
  // handler name is also the key for binding, body caps, device refusals and the no-store list, so
  // a rename has to be made in all of them. The vector is static, so pointers to its rows stay
  // valid.
  static const std::vector<apiRouteRow> rows = {
      {"POST /v1/auth/register", A::authNone, true, K::reqNone, "", "RegisterAccount"},
      {"POST /v1/auth/login", A::authNone, true, K::reqNone, "", "Login"},
      {"POST /v1/auth/refresh", A::authNone, true, K::reqNone, "", "Refresh"},
      {"GET /v1/derp/regions", A::authNone, false, K::reqNone, "", "ListDerpRegions"},
      {"POST /v1/auth/register-device-with-key", A::authNone, true, K::reqNone, "", "RegisterDeviceWithKey"},
      {"POST /v1/auth/change-password", A::authBearer, true, K::reqAccount, "", "ChangePassword"},
      {"POST /v1/devices", A::authMTLSOrBearer, true, K::reqAccount, "", "RegisterDevice"},
      {"GET /v1/devices", A::authMTLSOrBearer, false, K::reqAccount, "", "ListDevices"},
      {"POST /v1/devices/me/purge", A::authMTLSOrBearer, true, K::reqAccount, "", "PurgeMyDevice"},
      {"DELETE /v1/devices/{deviceId}", A::authMTLSOrBearer, true, K::reqCapability, "device.delete@self",
       "DeleteDevice"},
      {"POST /v1/devices/{deviceId}/revoke", A::authMTLSOrBearer, true, K::reqCapability, "device.delete@self",
       "RevokeDevice"},
      {"POST /v1/devices/{deviceId}/endpoint", A::authMTLSOrBearer, true, K::reqDevice, "", "ReportEndpoint"},
      {"POST /v1/devices/{deviceId}/link-status", A::authMTLSOrBearer, true, K::reqDevice, "", "ReportLinkStatus"},
      {"POST /v1/devices/{deviceId}/terminal-status", A::authMTLSOrBearer, true, K::reqDevice, "",
       "ReportTerminalStatus"},
      {"POST /v1/devices/{deviceId}/upgrade-result", A::authMTLSOrBearer, true, K::reqDevice, "",
       "ReportUpgradeResult"},
      {"POST /v1/devices/{deviceId}/disconnect-episodes", A::authMTLSOrBearer, true, K::reqDevice, "",
       "ReportDisconnectEpisodes"},
      {"POST /v1/devices/{deviceId}/diag-results", A::authMTLSOrBearer, true, K::reqDevice, "", "ReportDiagResults"},
      {"POST /v1/devices/{deviceId}/term-relay-host", A::authMTLSOrBearerRevokeEvidence, true, K::reqDevice, "",
       "TermRelayHostPlan"},
      {"PATCH /v1/devices/{deviceId}/exit-node", A::authMTLSOrBearer, true, K::reqCapability,
       "device.exit_node@self", "UpdateExitNode"},
      {"PATCH /v1/devices/{deviceId}/dns-forwarder", A::authMTLSOrBearer, true, K::reqDevice, "",
       "UpdateDNSForwarder"},
      {"POST /v1/devices/{id}/key-expiry", A::authMTLSOrBearer, true, K::reqCapability, "device.longlived@self",
       "SetDeviceKeyExpiry"},
      {"GET /v1/peers", A::authMTLSOrBearer, false, K::reqPoll, "", "ListPeers"},
      {"POST /v1/term-relay/enroll", A::authNone, true, K::reqNone, "", "EnrollTermRelay"},
      {"POST /v1/term-relay/renew-cert", A::authRelayMTLS, true, K::reqRelay, "", "RenewTermRelayCert"},
      {"GET /v1/term-relay/peers", A::authRelayMTLS, false, K::reqRelay, "", "ListTermRelayPeers"},
      {"POST /v1/devices/me/renew-cert", A::authMTLSOrBearer, true, K::reqAccount, "", "RenewCert"},
      {"POST /v1/devices/me/rebootstrap", A::authMTLSOrBearer, true, K::reqAccount, "", "Rebootstrap"},
      {"POST /v1/devices/me/detach", A::authMTLSOrBearer, true, K::reqAccount, "", "Detach"},
      {"POST /v1/auth-keys", A::authMTLSOrBearer, true, K::reqCapability, "authkey.create@self", "CreateAuthKey"},
      {"GET /v1/auth-keys", A::authMTLSOrBearer, false, K::reqAccount, "", "ListAuthKeys"},
      {"DELETE /v1/auth-keys/{keyId}", A::authMTLSOrBearer, true, K::reqCapability, "authkey.revoke@self",
       "RevokeAuthKey"},
      {"POST /admin/devices/{id}/suspend", A::authNone, true, K::reqAdmin, "device.force@all", "postSuspendDevice"},
      {"POST /admin/devices/{id}/unsuspend", A::authNone, true, K::reqAdmin, "device.force@all",
       "postUnsuspendDevice"},
      {"POST /admin/devices/{id}/kick", A::authNone, true, K::reqAdmin, "device.force@all", "postKickDevice"},
      {"DELETE /admin/devices/{id}", A::authNone, true, K::reqAdmin, "device.delete@all", "deleteAdminDevice"},
      {"GET /admin/pair-policy", A::authNone, false, K::reqAdmin, "pairpolicy.manage@self", "getPairPolicies"},
      {"PUT /admin/pair-policy", A::authNone, true, K::reqAdmin, "pairpolicy.manage@self", "putPairPolicy"},
      {"DELETE /admin/pair-policy/{a}/{b}", A::authNone, true, K::reqAdmin, "pairpolicy.manage@self",
       "deletePairPolicy"},
      {"GET /admin/derp-dial-override", A::authNone, false, K::reqAdmin, "device.dial_override@self",
       "getDerpDialOverrides"},
      {"PUT /admin/derp-dial-override", A::authNone, true, K::reqAdmin, "device.dial_override@self",
       "putDerpDialOverride"},
      {"DELETE /admin/derp-dial-override/{deviceId}/{regionId}", A::authNone, true, K::reqAdmin,
       "device.dial_override@self", "deleteDerpDialOverride"},
  };
  return rows;
}

namespace {

// The body cap of a table route, by its handler, as the handler reads its
// body; a route that reads none gets kNoBodyLimit.
std::size_t routeBodyLimit(std::string_view handler) {
  static const std::pair<std::string_view, std::size_t> caps[] = {
      {"RegisterAccount", kAuthBodyLimit},
      {"Login", kAuthBodyLimit},
      {"ChangePassword", kAuthBodyLimit},
      {"Refresh", kRefreshBodyLimit},
      {"RegisterDevice", kEnrollBodyLimit},
      {"RegisterDeviceWithKey", kEnrollBodyLimit},
      {"CreateAuthKey", kAuthKeyBodyLimit},
      {"EnrollTermRelay", kRelayBodyLimit},
      {"TermRelayHostPlan", kRelayBodyLimit},
      {"RenewCert", kSelfServiceBodyLimit},
      {"PurgeMyDevice", kSelfServiceBodyLimit},
      {"UpdateExitNode", kAdminBodyLimit},
      {"UpdateDNSForwarder", kAdminBodyLimit},
      {"SetDeviceKeyExpiry", kAdminBodyLimit},
      {"putPairPolicy", kPairPolicyBodyLimit},
      {"putDerpDialOverride", kDialOverrideBodyLimit},
      {"ReportEndpoint", kEndpointBodyLimit},
      {"ReportLinkStatus", kLinkStatusBodyLimit},
      {"ReportDisconnectEpisodes", kDisconnectBodyLimit},
      {"ReportDiagResults", kDiagResultsBodyLimit},
      {"ReportUpgradeResult", kUpgradeResultBodyLimit},
      {"ReportTerminalStatus", kTerminalStatusBodyLimit},
  };
  // Names are compared exactly and an unlisted one falls through to kNoBodyLimit, so a new handler
  // that reads a body needs its own entry above.
  for (const auto& [name, cap] : caps) {
    if (name == handler) return cap;
  }
  return kNoBodyLimit;
}

// The routes whose answers carry a secret, by handler: a token (sign-up,
// login, refresh, rebootstrap, enrolment on both roads), a new auth key
// (shown once), a fresh private key (a device's and a relay's certificate
// renewal) or a relay's credentials and join token. Each answers
// "Cache-Control: no-store", refusals included; this list is the one place
// that says so.
bool answersWithSecret(std::string_view handler) {
  // Matched by handler name like the body caps: a new route that hands out a secret gets the
  // header only once its handler is listed here.
  for (std::string_view name :
       {"RegisterAccount", "Login", "Refresh", "Rebootstrap", "RegisterDevice", "RegisterDeviceWithKey",
        "CreateAuthKey", "RenewCert", "EnrollTermRelay", "RenewTermRelayCert", "TermRelayHostPlan"}) {
    if (name == handler) return true;
  }
  return false;
}

}  // namespace

// The whole pattern must match, method included: "GET /v1/devices" and "POST /v1/devices" are
// different rows. The result points into the static table, or is null for a pattern outside it, as
// the release routes are.
const apiRouteRow* findRouteRow(std::string_view pattern) {
  for (const auto& row : apiRouteTable()) {
    if (row.pattern == pattern) return &row;
  }
  return nullptr;
}

void HandlerBindings::Bind(std::string_view name, apiHandler h) {
  // A name missing from the table would never be looked up by apiRoutes, so a misspelt binding is
  // stopped at start-up instead of leaving its route silently absent.
  bool known = false;
  for (const auto& row : apiRouteTable()) known = known || row.handler == name;
  if (!known) base::Fatal(fmt::format("coordapi: handler {} is not in the route table", name));
  // The null test comes first, so an empty handler is never stored. emplace does not overwrite, so
  // a second binding of the same name fails here instead of replacing the first.
  if (h == nullptr || !byName_.emplace(std::string(name), h).second) {
    base::Fatal(fmt::format("coordapi: handler {} bound twice or empty", name));
  }
}

// Returns null for a name that no family has bound; apiRoutes takes that as the sign to leave the
// route out.
apiHandler HandlerBindings::Find(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

// Each handler family adds one call here (see server.h).
void Server::bindHandlers([[maybe_unused]] HandlerBindings& b) {
  // Bindings are keyed by name, so the order of these calls does not affect the routes; their
  // order comes from the table. Two families that bind the same name end in base::Fatal.
  bindPeerHandlers(b);
  bindDeviceReportHandlers(b);
  bindSelfServiceHandlers(b);
  bindDeviceAdminHandlers(b);
  bindAccountHandlers(b);
  bindAuthKeyHandlers(b);
  bindRefreshHandlers(b);
  bindEnrollHandlers(b);
  bindAdminForceHandlers(b);
  bindTermRelayHandlers(b);
}

// Builds the chain from the inside out: each wrapper added later sees the request earlier. For
// "POST /v1/auth-keys" a request passes standbyGate, MTLSOrBearerAuth, accountCredentialOnly and
// requireCapabilityAPI before it reaches CreateAuthKey. Moving a line here therefore changes which
// check runs first and which refusal the caller sees. Names and capabilities are copied into
// strings because the wrappers outlive the row passed in.
httpd::Handler Server::wrapAPIRoute(const apiRouteRow& row, httpd::Handler handler) {
  httpd::Handler h = std::move(handler);
  if (row.req == K::reqAdmin) {
    // The admin gate authenticates by itself; the row's kind is unused.
    h = adminAuthCap(std::string(row.cap), std::move(h));
  } else {
    // Innermost of the checks, so the capability is looked at only after the credential has been
    // accepted and matched to the path. The kinds other than reqAdmin and reqCapability add no
    // wrapper here.
    if (row.req == K::reqCapability) h = requireCapabilityAPI(std::string(row.cap), std::move(h));
    // A device's credential acts on its own device only. The relay-host
    // route holds its certificate to the path itself (and takes no token).
    if (auto var = devicePathVar(row.pattern); !var.empty() && row.handler != "TermRelayHostPlan") {
      h = ownDeviceOnly(std::string(var), std::move(h));
    }
    if (auto what = deviceRefusal(row.handler); !what.empty()) {
      h = accountCredentialOnly(std::string(what), std::move(h));
    }
    // Authentication goes around the checks above, because they judge the credential and need it
    // established first. With authNone nothing is added and the handler receives the request
    // unauthenticated.
    switch (row.auth) {
      case A::authNone:
        break;
      case A::authBearer:
        h = BearerAuth(std::move(h));
        break;
      case A::authMTLSOrBearer:
        h = MTLSOrBearerAuth(std::move(h));
        break;
      case A::authRelayMTLS:
        h = RelayMTLSAuth(std::move(h));
        break;
      case A::authMTLSOrBearerRevokeEvidence:
        h = MTLSOrBearerAuthRevokeEvidence(std::move(h));
        break;
    }
  }
  // Put on last, so it is the first wrapper of this function to see a request, ahead of
  // authentication; it applies to admin routes too.
  if (row.standby) h = standbyGate(std::move(h));
  return h;
}

// Collects the routes with their bare handlers, table rows first in table order and then the
// release routes. No checks are attached yet: Routes() adds them through wrapAPIRoute.
std::vector<apiRoute> Server::apiRoutes() {
  HandlerBindings b;
  bindHandlers(b);
  std::vector<apiRoute> out;
  for (const auto& row : apiRouteTable()) {
    apiHandler m = b.Find(row.handler);
    if (m == nullptr) continue;  // no handler of that name: the route is absent
    // The closure keeps the Server's this pointer, so the Server must outlive each router built
    // from these routes.
    out.push_back(apiRoute{std::string(row.pattern), row.auth, row.standby, row.req, std::string(row.cap),
                           [this, m](httpd::Request& r, httpd::Response& w) { (this->*m)(r, w); }});
  }
  // Without a release service these paths are not registered at all. They are public reads: no
  // authentication, no standby gate, no capability.
  if (Release) {
    // The closures hold this copy, so assigning Release later does not change routes that were
    // already built.
    auto rel = Release;
    using RH = void (ReleaseService::*)(httpd::Request&, httpd::Response&);
    const std::pair<const char*, RH> routes[] = {
        {"GET /v1/release/latest", &ReleaseService::ServeManifest},
        {"GET /v1/release/file/{name}", &ReleaseService::ServeFile},
        {"GET /download", &ReleaseService::ServeIndex},
        {"GET /v1/release/versions", &ReleaseService::ServeVersions},
        {"GET /v1/release/versions/{version}", &ReleaseService::ServeVersionManifest},
        {"GET /v1/release/versions/{version}/file/{name}", &ReleaseService::ServeVersionFile},
        {"GET /v1/release/target", &ReleaseService::ServeTarget},
        {"GET /v1/release/term-relay/{version}/file/{name}", &ReleaseService::ServeTermRelayFile},
    };
    for (const auto& [pattern, fn] : routes) {
      out.push_back(apiRoute{pattern, A::authNone, false, K::reqNone, "",
                             [rel, fn](httpd::Request& r, httpd::Response& w) { ((*rel).*fn)(r, w); }});
    }
  }
  return out;
}

httpd::Handler Server::Routes() {
  auto mux = std::make_shared<httpd::Router>();
  for (auto& route : apiRoutes()) {
    // Null for the release routes, which are not in the table. They then get an empty handler
    // name, which matches no entry in the refusal list, and neither a no-store header nor a body
    // cap.
    const apiRouteRow* table = findRouteRow(route.pattern);
    apiRouteRow row{route.pattern, route.auth, route.standby, route.req, route.cap, table ? table->handler : ""};
    httpd::Handler h = wrapAPIRoute(row, std::move(route.handler));
    // Wrapped around the finished chain, so that a refusal by the standby gate or by
    // authentication carries the header as well as a successful answer.
    if (table && answersWithSecret(table->handler)) h = httpd::NoStore(std::move(h));
    // The cap is registered with the router beside the handler, which lets RouteBodyLimit answer
    // for a method and path without running the route.
    mux->MustHandle(route.pattern, std::move(h), table ? routeBodyLimit(table->handler) : kNoBodyLimit);
  }
  // Keeps the router for RouteBodyLimit; calling Routes() again replaces it with the newer one.
  // The metrics wrapper goes around the whole router, so unmatched requests are counted too.
  routeMux_ = mux;
  return MetricsMiddleware(mux->AsHandler());
}

// Asks the router that Routes() built last. Before the first call to Routes() there is none, and
// the result is nullopt.
std::optional<std::size_t> Server::RouteBodyLimit(std::string_view method, std::string_view path) const {
  return routeMux_ ? routeMux_->BodyLimit(method, path) : std::nullopt;
}

}  // namespace coordapi
