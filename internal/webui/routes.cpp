/*
 * Builds the console's HTTP handler from one table that pairs a method-and-path pattern with an
 * access requirement, a page handler and a body kind. routes() makes a router and has
 * registerRoutes fill it; registerRoutes walks the vector from routeSpecs(), drops records with an
 * empty handler and sends the rest through wrapRoute, which puts the session, capability or owner
 * check in front. The filled router is then wrapped in three outer guards. The hooks
 * terminalPages, bulkReauthGuard and devtermRenewGate are read while the handlers are being built,
 * so they have to be set before routes() is called.
 */
#include "internal/webui/frame/routes.h"

#include "internal/base/log.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/terminals/devterm_renew.h"
#include "internal/webui/frame/guards.h"
#include "internal/webui/frame/reauth.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/network/vip.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

// The whole cookie value has to match: "1" gives true, while "01", "true", an empty value or no
// cookie give false. Comparing with an optional covers the missing cookie in the same expression,
// since an empty optional never equals one that holds a string.
bool navCollapsedOf(const httpd::Request& r) {
  return webhttp::Cookie(r, kNavCollapsedCookie) == std::optional<std::string>("1");
}

namespace {

// These helpers only tag a record: the kind picks the branch in wrapRoute, and the string is
// filled for the two capability kinds alone. A pub() record gets no session, CSRF or capability
// check from wrapRoute, so its handler must do whatever checking it needs.
requirement pub() { return {reqKind::reqPublic, {}}; }
// Any signed-in account passes, whatever it has been granted. Finer questions, such as whether a
// share belongs to the caller, are left to the handler.
requirement signedIn() { return {reqKind::reqSignedIn, {}}; }
requirement owner() { return {reqKind::reqOwner, {}}; }
// The text is an exact key, scope suffix included: a grant of device.view@all does not satisfy
// cap("device.view@self").
requirement cap(std::string c) { return {reqKind::reqCapability, std::move(c)}; }
// Uses the same key as cap(), but wrapRoute gives this kind JSON refusals in place of the login
// redirect, leaves out the CSRF check and puts devtermRenewGate in front. Choosing it for an
// ordinary form route would therefore drop that route's CSRF check.
requirement capJSON(std::string c) { return {reqKind::reqCapabilityJSON, std::move(c)}; }

// Serves both exact roots, / and /ui/. It does not look at the session, so a signed-out browser
// makes two hops: 302 to /ui/devices, and from there the session check sends it to the login page.
void rootRedirect(httpd::Request& r, httpd::Response& w) { httpd::Redirect(r, w, "/ui/devices", 302); }

}  // namespace

// Builds the whole table anew on each call, with handlers that are not yet behind their access
// checks; registerRoutes adds those. Some handlers capture shared_from_this(), so the server must
// already be owned by a shared_ptr, otherwise the call throws std::bad_weak_ptr. The helpers bulk,
// term and page run only while the table is being built, which is why they can capture a plain
// this.
std::vector<routeSpec> server::routeSpecs() {
  // The re-authentication guard sits inside the capability check.
  auto bulk = [this](httpd::Handler h) { return bulkReauthGuard ? bulkReauthGuard(std::move(h)) : h; };
  // A terminal page's handler from its installed family; empty (the record
  // is left out) while none is installed or the family has not built that
  // page yet.
  auto term = [this](std::string_view name) -> httpd::Handler {
    // An empty handler is the signal for an absent page. registerRoutes tests for it and skips the
    // record, so the path is not registered at all.
    if (!terminalPages) return {};
    // The lookup goes by the name written in the table. If the family returns an empty handler for
    // a misspelt name, nothing fails here; the route is simply missing.
    return terminalPages(name);
  };
  // A page's handler that is a free function of the server.
  auto page = [this](void (*f)(server&, httpd::Request&, httpd::Response&)) -> httpd::Handler {
    // The handler holds a reference to the server, so the server lives at least as long as the
    // handler does. The function pointer f is copied, because a reference to this parameter would
    // dangle once page returns.
    return [self = shared_from_this(), f](httpd::Request& r, httpd::Response& w) { f(*self, r, w); };
  };
  // A record reads pattern, requirement, handler and, for a few, the body kind; without the fourth
  // entry routeSpec's default applies. A path ending in / matches what lies below it, {$} matches
  // the exact path only, and {name} takes one segment. The more specific pattern wins whatever the
  // order, so POST /ui/admin/vip-reclaim/bulk is not taken by /ui/admin/vip-reclaim/{deviceId}.
  // The route check knows no target, so with an @self capability the handler has to settle whose
  // device is meant. Only device delete and kick pass through bulk.
  return {
      // Frame, sign-in and gateway single sign-on
      {"GET /ui/static/", pub(), serveStatic},
      {"GET /{$}", pub(), rootRedirect},
      {"GET /ui/{$}", pub(), rootRedirect},
      {"GET /ui/login", pub(), bind(&server::getLogin)},
      {"POST /ui/login", pub(), bind(&server::postLogin)},
      {"GET /ui/ping", pub(), getPing},
      {"GET /gw/authorize", signedIn(), bind(&server::handleGatewayAuthorize)},
      {"GET /gw/callback", pub(), bind(&server::handleGatewayCallback)},
      {"POST /ui/logout", signedIn(), bind(&server::postLogout)},
      {"POST /ui/reauth", signedIn(),
       [self = shared_from_this()](httpd::Request& r, httpd::Response& w) { postReauth(*self, r, w); }},
      // Help and message board
      {"GET /ui/help", signedIn(), bind(&server::getHelp)},
      {"GET /ui/board", signedIn(), bind(&server::getBoard)},
      {"GET /ui/board/messages", signedIn(), bind(&server::getBoardMessages)},
      {"POST /ui/board/messages", signedIn(), bind(&server::postHelpMessage)},
      {"POST /ui/board/messages/{id}/delete", signedIn(), bind(&server::postDeleteHelpMessage)},
      // Devices page, device actions, administrative force operations and device control
      {"GET /ui/devices", cap("device.view@self"), bind(&server::getDevices)},
      {"GET /ui/devices/table", cap("device.view@self"), bind(&server::getDevicesTable)},
      {"GET /ui/v2/devices/{deviceId}/panel", cap("device.view@self"), bind(&server::getV2DevicePanel)},
      {"GET /ui/v2/devices/{deviceId}/row", cap("device.view@self"), bind(&server::getV2DeviceRow)},
      {"POST /ui/devices/{deviceId}/delete", cap("device.delete@self"), bulk(bind(&server::postDeleteDevice))},
      {"POST /ui/devices/{deviceId}/revoke", cap("device.delete@self"), bind(&server::postRevokeDevice)},
      {"POST /ui/devices/{deviceId}/exit-node", cap("device.exit_node@self"), bind(&server::postExitNode)},
      {"POST /ui/devices/{deviceId}/key-expiry", cap("device.longlived@self"), bind(&server::postKeyExpiry)},
      {"POST /ui/devices/{deviceId}/note", cap("device.rename@self"), bind(&server::postDeviceNote)},
      {"POST /ui/devices/{deviceId}/public-endpoint", cap("device.endpoint@all"), bind(&server::postDevicePublicEndpoint)},
      {"POST /ui/devices/{deviceId}/management-server", owner(), bind(&server::postDeviceManagementServer)},
      {"POST /ui/devices/{deviceId}/control", cap("device.control@all"), bind(&server::postControl)},
      {"POST /ui/devices/{deviceId}/state", cap("device.control@all"), bind(&server::getState)},
      {"POST /ui/devices/control-bulk", cap("device.control@all"), bind(&server::postBulkControl)},
      {"POST /ui/admin/devices/{deviceId}/suspend", cap("device.force@all"), bind(&server::postUISuspend)},
      {"POST /ui/admin/devices/{deviceId}/unsuspend", cap("device.force@all"), bind(&server::postUIUnsuspend)},
      {"POST /ui/admin/devices/{deviceId}/kick", cap("device.force@all"), bulk(bind(&server::postUIKick))},
      {"DELETE /ui/admin/devices/{deviceId}", cap("device.delete@all"), bind(&server::deleteUIDevice)},
      {"POST /ui/admin/devices/{deviceId}/note", cap("device.rename@all"), bind(&server::postChangeNote)},
      // Account page, members, capabilities and auth keys
      {"GET /ui/account", signedIn(), bind(&server::getAccount)},
      {"POST /ui/account/password", signedIn(), bind(&server::postChangePassword)},
      {"POST /ui/account/system-theme", signedIn(), bind(&server::postSystemTheme)},
      {"POST /ui/v2/prefs/theme", signedIn(), bind(&server::postV2Theme)},
      {"GET /ui/users", signedIn(), bind(&server::getAccountRedirect)},
      {"POST /ui/users", cap("account.manage@global"), bind(&server::postCreateUser)},
      {"POST /ui/users/{id}/reset-password", cap("account.manage@global"), bind(&server::postResetPassword)},
      {"POST /ui/users/{id}/delete", cap("account.manage@global"), bind(&server::postDeleteUser)},
      {"POST /ui/users/{id}/role", signedIn(), bind(&server::postUserRole)},
      {"POST /ui/users/{id}/caps", cap("account.caps@global"), bind(&server::postUserCaps)},
      {"POST /ui/users/{id}/caps/reset", cap("account.caps@global"), bind(&server::postUserCapsReset)},
      {"POST /ui/account/caps-pool", owner(), bind(&server::postCapsPool)},
      {"GET /ui/auth-keys", signedIn(), bind(&server::getAccountRedirect)},
      {"POST /ui/auth-keys", cap("authkey.create@self"), bind(&server::postAuthKey)},
      {"POST /ui/auth-keys/{keyId}/revoke", cap("authkey.revoke@self"), bind(&server::postRevokeAuthKey)},
      {"POST /ui/auth-keys/{keyId}/delete", cap("authkey.revoke@self"), bind(&server::postDeleteAuthKey)},
      {"POST /ui/auth-keys/clear-invalid", cap("authkey.revoke@self"), bind(&server::postClearInvalidAuthKeys)},
      // Operations page and upgrades
      {"GET /ui/operations", cap("device.control@all"), bind(&server::getOperations)},
      {"GET /ui/operations/table", cap("device.control@all"), bind(&server::getOperationsTable)},
      {"POST /ui/operations/control", cap("device.control@all"), bind(&server::postOperationsControl)},
      {"POST /ui/operations/flag", cap("device.longlived@self"), bind(&server::postOperationsFlag)},
      {"POST /ui/operations/diag", owner(), bind(&server::postOperationsDiag)},
      {"POST /ui/operations/state/{deviceId}", cap("device.control@all"), bind(&server::postOperationsStateRefresh)},
      {"GET /ui/operations/state/{deviceId}", cap("device.control@all"), bind(&server::getOperationsState)},
      {"POST /ui/operations/upgrade-pause", cap("upgrade.pause@global"), bind(&server::postUpgradePause)},
      {"POST /ui/operations/upgrade-resume", cap("upgrade.pause@global"), bind(&server::postUpgradeResume)},
      {"POST /ui/operations/upgrade-stop", cap("upgrade.pause@global"), bind(&server::postUpgradeStop)},
      // Topology, pair policies, dial overrides, traceroute and endpoint history
      {"GET /ui/topology", cap("topology.view@self"), bind(&server::getTopology)},
      {"GET /ui/topology/body", cap("topology.view@self"), bind(&server::getTopologyBody)},
      {"POST /ui/topology/traceroute", cap("topology.trace@self"), bind(&server::postTraceroute)},
      {"PUT /ui/admin/pair-policy", cap("pairpolicy.manage@self"), bind(&server::putUIPairPolicy)},
      {"POST /ui/admin/pair-policy/reset-all", cap("pairpolicy.manage@self"), bind(&server::postUIPairPolicyResetAll)},
      {"DELETE /ui/admin/pair-policy/{a}/{b}", cap("pairpolicy.manage@self"), bind(&server::deleteUIPairPolicy)},
      {"PUT /ui/admin/derp-dial-override", cap("device.dial_override@self"), bind(&server::putUIDialOverride)},
      {"DELETE /ui/admin/derp-dial-override/{deviceId}/{regionId}", cap("device.dial_override@self"), bind(&server::deleteUIDialOverride)},
      {"GET /ui/devices/{id}/endpoints", cap("device.endpoint_history@self"), page(getDeviceEndpointHistory)},
      // Disconnect episodes and diagnostics
      {"GET /ui/disconnects", cap("disconnect.view@self"), bind(&server::getDisconnects)},
      {"GET /ui/disconnects/body", cap("disconnect.view@self"), bind(&server::getDisconnectsBody)},
      {"POST /ui/disconnects/clear", cap("disconnect.manage@self"), bind(&server::postClearDisconnects)},
      {"POST /ui/disconnects/{id}/delete", cap("disconnect.manage@self"), bind(&server::postDeleteDisconnect)},
      {"GET /ui/disconnects/export", cap("disconnect.view@self"), bind(&server::getDisconnectsExport)},
      {"GET /ui/disconnects/{id}/download", cap("disconnect.view@self"), bind(&server::getDisconnectDownload)},
      {"GET /ui/disconnects/{id}", cap("disconnect.view@self"), bind(&server::getDisconnectDetail)},
      {"GET /ui/diag/rows", cap("diag.view@self"), bind(&server::getDiagRows)},
      {"GET /ui/diag/{id}/download", cap("diag.view@self"), bind(&server::getDiagDownload)},
      {"POST /ui/devices/{deviceId}/diag", cap("diag.run@self"), bind(&server::postDiag)},
      // Exit nodes
      {"GET /ui/admin/exit-nodes", cap("exitnode.govern@global"), bind(&server::getExitNodes)},
      {"GET /ui/admin/exit-nodes/exempt", cap("exitnode.govern@global"), bind(&server::getExitExempt)},
      {"GET /ui/admin/exit-nodes/consume", cap("exitnode.govern@global"), bind(&server::getExitConsume)},
      {"GET /ui/admin/exit-nodes/supply", cap("exitnode.govern@global"), bind(&server::getExitSupply)},
      {"POST /ui/admin/exit-nodes/candidate", cap("device.exit_node@all"), bind(&server::postExitCandidate)},
      {"POST /ui/admin/exit-nodes/use", cap("device.exit_node@all"), bind(&server::postExitUse)},
      {"POST /ui/admin/exit-nodes/exempt", cap("device.exit_node@all"), bind(&server::postExemptReplace)},
      {"POST /ui/admin/exit-nodes/reapply", cap("device.exit_node@all"), bind(&server::postReapplyExit)},
      {"POST /ui/admin/exit-nodes/exempt/import", cap("device.exit_node@all"), bind(&server::postExemptImport),
       writeBody::upload},
      {"GET /ui/admin/exit-nodes/exempt/export", cap("device.exit_node@all"), bind(&server::getExemptExport)},
      {"POST /ui/admin/exit-nodes/default-exempt", cap("exitnode.govern@global"), bind(&server::postDefaultExempt)},
      {"POST /ui/admin/exit-nodes/default-exempt/import", cap("exitnode.govern@global"), bind(&server::postDefaultExemptImport),
       writeBody::upload},
      {"GET /ui/admin/exit-nodes/default-exempt/export", cap("exitnode.govern@global"), bind(&server::getDefaultExemptExport)},
      // Subnet routes
      {"GET /ui/admin/routes", cap("route.govern@global"), bind(&server::getRoutes)},
      {"GET /ui/admin/routes/advertise", cap("route.govern@global"), bind(&server::getRoutesAdvertise)},
      {"GET /ui/admin/routes/accept", cap("route.govern@global"), bind(&server::getRoutesAccept)},
      {"GET /ui/admin/routes/conflicts", cap("route.govern@global"), bind(&server::getRoutesConflicts)},
      {"POST /ui/admin/routes/{deviceId}/advertise", cap("device.routes@all"), bind(&server::postRoutesAdvertise)},
      {"POST /ui/admin/routes/{deviceId}/accept", cap("device.routes@all"), bind(&server::postRoutesAccept)},
      {"POST /ui/admin/routes/{deviceId}/forward-nat", cap("device.routes@all"), bind(&server::postRoutesForwardNAT)},
      {"POST /ui/admin/routes/{deviceId}/advertise-enable", cap("device.routes@all"), bind(&server::postRoutesAdvertiseEnable)},
      {"POST /ui/admin/routes/{deviceId}/approve-route", cap("device.routes@all"), bind(&server::postRoutesApproveRoute)},
      {"POST /ui/admin/routes/{deviceId}/split-dns", cap("device.routes@all"), bind(&server::postRoutesSplitDNS)},
      {"POST /ui/admin/routes/{deviceId}/split-dns-rules", cap("device.routes@all"), bind(&server::postRoutesSplitDNSRules)},
      // Virtual IPs
      {"POST /ui/admin/devices/{deviceId}/vip", cap("vip.reclaim@global"), page(postChangeVIP)},
      {"GET /ui/admin/vip-reclaim", cap("vip.reclaim@global"), page(getVIPReclaim)},
      {"POST /ui/admin/vip-reclaim/bulk", cap("vip.reclaim@global"), page(postBulkReclaimOrphans)},
      {"POST /ui/admin/vip-reclaim/orphan", cap("vip.reclaim@global"), page(postReclaimOrphan)},
      {"POST /ui/admin/vip-reclaim/{deviceId}/restore", cap("vip.reclaim@global"), page(postVIPRestore)},
      {"POST /ui/admin/vip-reclaim/{deviceId}", cap("vip.reclaim@global"), page(postVIPReclaim)},
      // Cross-account shares
      {"GET /ui/shares", signedIn(), bind(&server::getShares)},
      {"POST /ui/shares", signedIn(), bind(&server::postCreateShare)},
      {"POST /ui/shares/{id}/accept", signedIn(), bind(&server::postAcceptShare)},
      {"POST /ui/shares/{id}/decline", signedIn(), bind(&server::postDeclineShare)},
      {"POST /ui/shares/{id}/leave", signedIn(), bind(&server::postLeaveShare)},
      {"POST /ui/shares/{id}/revoke", signedIn(), bind(&server::postRevokeShare)},
      {"POST /ui/shares/{id}/dismiss", signedIn(), bind(&server::postDismissShare)},
      {"POST /ui/shares/{id}/caps", signedIn(), bind(&server::postShareCaps)},
      {"POST /ui/shares/{id}/devterm", signedIn(), term("postShareDevTerm")},
      {"POST /ui/shares/published/{id}/remove", signedIn(), bind(&server::postSharesPublishedRemove)},
      // Gateway services
      {"GET /ui/admin/gateway", cap("gateway.manage@self"), bind(&server::getGateway)},
      {"POST /ui/admin/gateway/create", cap("gateway.manage@self"), bind(&server::postGatewayCreate)},
      {"POST /ui/admin/gateway/{id}/delete", cap("gateway.manage@self"), bind(&server::postGatewayDelete)},
      {"POST /ui/admin/gateway/{id}/toggle", cap("gateway.manage@self"), bind(&server::postGatewayToggle)},
      {"POST /ui/admin/gateway/{id}/edit", cap("gateway.manage@self"), bind(&server::postGatewayEdit)},
      {"POST /ui/admin/gateway/{id}/members", cap("gateway.manage@self"), bind(&server::postGatewayMembers)},
      // Servers page
      {"GET /ui/admin/servers", cap("server.settings@global"), term("getServers")},
      {"GET /ui/admin/servers/body", cap("server.settings@global"), term("getServersBody")},
      {"POST /ui/admin/servers/settings", cap("server.settings@global"), term("postServersSettings")},
      {"POST /ui/admin/servers/download-limits", cap("server.settings@global"), term("postServersDownloadLimits")},
      {"POST /ui/admin/servers/coord-servers", cap("server.settings@global"), term("postServersCoordServers")},
      {"POST /ui/admin/servers/termgw-hosts/save", cap("server.settings@global"), term("postServersTermgwHostSave")},
      {"POST /ui/admin/servers/termgw-hosts/delete", cap("server.settings@global"), term("postServersTermgwHostDelete")},
      {"POST /ui/admin/servers/relay-entries", cap("server.settings@global"), term("postServersRelayEntries")},
      {"POST /ui/admin/servers/relay-switch", cap("server.settings@global"), term("postServersRelaySwitch")},
      {"GET /ui/admin/servers/device-proof", cap("server.settings@global"), term("getServersDeviceProof")},
      {"POST /ui/admin/servers/device-proof", cap("server.settings@global"), term("postServersDeviceProof")},
      {"GET /ui/admin/servers/devterm", cap("server.settings@global"), term("getServersDevTerm")},
      {"POST /ui/admin/servers/devterm-mode", cap("server.settings@global"), term("postServersDevTermMode")},
      {"POST /ui/admin/servers/devterm-idle-reclaim", cap("server.settings@global"), term("postServersDevTermIdle")},
      {"POST /ui/admin/servers/devterm-owner-self", owner(), term("postServersDevTermOwnerSelf")},
      {"POST /ui/admin/servers/devterm-managed-termgw", owner(), term("postServersDevTermManagedTermgw")},
      {"POST /ui/admin/servers/devterm-relays/save", cap("server.settings@global"), term("postServersDevTermRelaySave")},
      {"POST /ui/admin/servers/devterm-relays/disable", cap("server.settings@global"), term("postServersDevTermRelayDisable")},
      {"POST /ui/admin/servers/devterm-relays/delete", cap("server.settings@global"), term("postServersDevTermRelayDelete")},
      {"POST /ui/admin/servers/devterm-relays/join-token", cap("server.settings@global"), term("postServersDevTermJoinToken")},
      {"POST /ui/admin/servers/devterm-relays/replace-default", cap("server.settings@global"), term("postServersDevTermReplaceDefault")},
      {"POST /ui/admin/servers/devterm-key-rotate", cap("server.settings@global"), term("postServersDevTermKeyRotate")},
      {"POST /ui/admin/servers/devterm-key-revoke", cap("server.settings@global"), term("postServersDevTermKeyRevoke")},
      {"POST /ui/admin/servers/devterm-relay-hosts/set", owner(), term("postServersDevTermRelayHostSet")},
      {"POST /ui/admin/servers/devterm-relay-hosts/confirm", owner(), term("postServersDevTermRelayHostConfirm")},
      {"POST /ui/admin/servers/devterm-relay-hosts/retry", owner(), term("postServersDevTermRelayHostRetry")},
      {"POST /ui/admin/servers/devterm-relay-hosts/adopt", owner(), term("postServersDevTermRelayHostAdopt")},
      {"POST /ui/admin/servers/termgw-host-adopt", owner(), term("postServersTermgwHostAdopt")},
      // Server terminals
      {"GET /ui/admin/terminals", cap("terminal.use@self"), term("getTerminals")},
      {"GET /ui/admin/terminals/body", cap("terminal.use@self"), term("getTerminalsBody")},
      {"GET /ui/admin/terminals/row", cap("terminal.use@self"), term("getTerminalRow")},
      {"POST /ui/admin/terminals/settings", cap("terminal.use@self"), term("postTerminalsSettings")},
      {"POST /ui/admin/terminals/kill", cap("terminal.use@self"), term("postTerminalsKill")},
      {"POST /ui/admin/terminals/kill-host", cap("terminal.use@self"), term("postTerminalsKillHost")},
      {"POST /ui/admin/terminals/reap-idle", cap("terminal.use@self"), term("postTerminalsReapIdle")},
      {"POST /ui/admin/terminals/preset", cap("terminal.config@self"), term("postTerminalPreset")},
      {"POST /ui/admin/terminals/device-host", cap("terminal.use@self"), term("postTerminalDeviceHost")},
      {"POST /ui/admin/terminals/device-entry", cap("server.settings@global"), term("postTerminalDeviceEntry")},
      {"POST /ui/admin/terminals/slot-note", cap("terminal.use@self"), term("postTerminalSlotNote")},
      {"POST /ui/admin/terminals/theme", cap("terminal.config@self"), term("postAdminTerminalsTheme")},
      {"POST /ui/account/terminal-theme", cap("terminal.config@self"), term("postMemberTerminalTheme")},
      {"POST /ui/account/terminal-preset/{deviceId}", cap("terminal.config@self"), term("postMemberTerminalPreset")},
      {"GET /ui/admin/terminal/", signedIn(), term("proxyTerminal")},
      {"GET /ui/admin/terminal-edge/", signedIn(), term("getTerminalEdge")},
      // Device terminals
      {"GET /ui/admin/devterm", cap("terminal.use@self"), term("getDevTerm")},
      {"GET /ui/admin/devterm/body", cap("terminal.use@self"), term("getDevTermBody")},
      {"POST /ui/admin/devterm/relay", cap("terminal.use@self"), term("postDevTermRelay")},
      {"POST /ui/admin/devterm/user", cap("terminal.use@self"), term("postDevTermUser")},
      {"POST /ui/admin/devterm/end", cap("terminal.use@self"), term("postDevTermEnd")},
      {"POST /ui/admin/devterm/end-shared", cap("terminal.use@self"), term("postDevTermEndShared")},
      {"POST /ui/admin/devterm/remark", cap("terminal.use@self"), term("postDevTermRemark")},
      {"GET /ui/admin/devterm/launch/{dev}/{slot}", cap("terminal.use@self"), term("getDevTermLaunch")},
      {"POST /ui/admin/devterm/open", cap("terminal.use@self"), term("postDevTermOpen"), writeBody::json},
      {"OPTIONS /ui/admin/devterm/renew", pub(), term("optionsDevTermRenew")},
      {"POST /ui/admin/devterm/renew", capJSON("terminal.use@self"), term("postDevTermRenew"), writeBody::json},
  };
}

// Nests the checks from the outside in: the session check made by authWith, then the capability or
// owner check, then the page handler. The order matters, because the inner check decides about the
// account that the session check has established.
httpd::Handler server::wrapRoute(std::string_view, reqKind kind, const std::string& capability, httpd::Handler h,
                                 writeBody body) {
  // Shared by the kinds that use the ordinary session check. Only the body kind varies; the other
  // fields keep their defaults, which leaves the CSRF check on for writes.
  const authOptions opts{.body = body};
  switch (kind) {
    case reqKind::reqPublic:
      // The handler goes out bare, so the record's body kind has no effect here. The guards that
      // routes() puts around the router still apply.
      return h;
    case reqKind::reqCapabilityJSON: {
      // Without skipCSRF a request that carries only the session cookie would be refused, and
      // without devtermUnauthenticated a missing session would get the login redirect instead of a
      // 401 with a JSON error.
      authOptions json{.skipCSRF = true, .unauthenticated = devtermUnauthenticated, .body = body};
      // The capability check is the JSON variant too, so a signed-in account without the grant
      // gets 403 with a JSON body and not the plain "forbidden: missing capability" text.
      httpd::Handler inner = authWith(std::move(json), requireCapabilityJSON(capability, std::move(h)));
      // The gate is the outermost layer of this route and answers before the session is looked at:
      // a signed-out request that it turns down gets the gate's answer, not the 401. With no gate
      // set, the session check comes first.
      return devtermRenewGate ? devtermRenewGate(std::move(inner)) : inner;
    }
    case reqKind::reqCapability:
      // For GET /ui/devices this gives the session check around
      // requireCapability("device.view@self") around getDevices. A signed-out request is
      // redirected to the login page, a member without the grant gets 403, and the owner passes
      // whatever the text says.
      return authWith(opts, requireCapability(capability, std::move(h)));
    case reqKind::reqOwner:
      // No capability text is passed on. A signed-in member gets 403 with "forbidden: owner only",
      // while a signed-out request is still redirected, because the session check runs first.
      return authWith(opts, requireOwner(std::move(h)));
    case reqKind::reqSignedIn:
      // Leaves the switch for the common exit below, which adds the session check and nothing
      // else. A kind outside the listed ones would end there too and still need a session.
      break;
  }
  return authWith(opts, std::move(h));
}

// Fills a router given by the caller and adds the access checks only. The frame, cross-origin and
// read-only guards come from routes(), so a router filled here and served directly would lack
// them.
void server::registerRoutes(httpd::Router& mux) {
  // The returned vector lives until the loop ends, so the records can be taken by reference and
  // their handlers moved out.
  for (routeSpec& s : routeSpecs()) {
    // This test has to come before wrapRoute: once wrapped, an empty handler would no longer look
    // empty, and a request that passed the checks would end in a call to an empty function.
    if (!s.handler) continue;  // a terminal page not installed
    // The pattern goes to both calls and must not be moved from, since the order in which function
    // arguments are evaluated is not fixed. The handler is used once and can be given away.
    mux.MustHandle(s.pattern, wrapRoute(s.pattern, s.req.kind, s.req.cap, std::move(s.handler), s.body));
  }
}

// Each call builds a fresh router, so a hook changed afterwards shows only in a handler obtained
// by a further call.
httpd::Handler server::routes() {
  auto mux = std::make_shared<httpd::Router>();
  registerRoutes(*mux);
  // A request passes frameGuard first, then crossOriginGuard, then readOnlyGuard, and only then
  // the router. These layers therefore also cover the public routes and unknown paths, which get
  // no check from wrapRoute, and the read-only decision falls before the session check.
  return frameGuard(crossOriginGuard(readOnlyGuard(deps.Writable, mux->AsHandler())));
}

}  // namespace webui
