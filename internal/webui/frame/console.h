// The console server: the one object every console handler is a method
// of. Handler builds it (server.cpp); the route table and the pages add
// their handlers in their own files.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/coordsvc/fleet/control.h"
#include "internal/coordsvc/core/deps.h"
#include "internal/base/url.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/proxy.h"
#include "internal/termgwclient/termgwclient.h"
#include "internal/token/gateway.h"
#include "internal/webterm/registry.h"
#include "internal/webui/frame/authz.h"
#include "internal/webui/frame/frame.h"
#include "internal/webui/html/html.h"
#include "internal/webui/frame/routes.h"
#include "internal/webui/frame/server.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/frame/tasks.h"
#include "internal/webui/frame/settings.h"
#include "internal/webui/frame/templates/templates.h"

namespace coordsvc {
class Shares;
struct CommandStatusRow;
struct OperationsDeviceRow;
struct PoolView;
struct DisconnectRow;
}  // namespace coordsvc
namespace store {
struct GatewayService;
}

namespace webui {

// The records of the page families that the server's methods take and
// give, by name only: each family's sources include their own headers.
struct accountMgmtData;
struct deviceView;
struct devicesData;
struct devicesV2Data;
struct deviceActionFlagSet;
struct operationsData;
struct exitNodesData;
struct routesData;
struct routesAdvertiseRow;
struct routesAcceptRow;
struct disconnectFilter;
struct topoEnv;
struct topologyData;
struct adminPolicyRow;
struct adminDialOverrideRow;
struct dialOverrideDeviceOpt;
struct regionOpt;
struct gatewayForm;
struct terminalArgTarget;
struct terminalProxyTarget;
struct terminalProxyAccess;
struct termgwProxyTable;
struct remoteSessionsFetch;
struct terminalColors;
struct terminalFont;
struct terminalViewer;
enum class terminalAct;
struct opsDeviceView;
struct exitParts;
struct exemptRow;
struct exitConsumeRow;
struct exitSupplyRow;
class slotNoteOverlay;
class slotNoteForwarder;
class shareDevTermProvider;
namespace templates {
struct gatewayView;
struct sharesData;
struct boardData;
struct disconnectsData;
struct diagRow;
}  // namespace templates
// One page build's session lists by gateway host (terminals/terminal_proxy.h).
using remoteSessionsCache = std::map<std::string, remoteSessionsFetch, std::less<>>;
// Whether a device of the owner was ever shared out (terminals/terminal_access.h).
using sharedOutTest = std::function<bool(std::string_view deviceID)>;
// The app gateway's label test (shares/gwauth.h).
using gwLabelPredicate = std::function<bool(std::string_view label)>;

// State of subsystems that fill their slot when they are built: the
// re-authentication table.
struct reauthState;

// A live console session (console_session.h).
struct consoleSession;

struct authOptions {
  bool skipCSRF = false;
  httpd::Handler unauthenticated;  // empty: redirectToLogin
  writeBody body = writeBody::form;  // what a write carries (requireWriteForm)
};

class server : public std::enable_shared_from_this<server> {
 public:
  // The console of Handler: d with its defaults filled, a login limiter,
  // the gateway single-use token consumer and a settings cache over the
  // store (not yet refreshed).
  explicit server(Deps d);
  // The gateway-authentication server: d as given, none of the above.
  struct minimal {};
  server(Deps d, minimal);

  // The service layer: Deps' Svc, else one built from fallbackServiceDeps
  // on first use (once).
  coordsvc::Services& svc();
  // The service layer's dependencies from the console's. A Store without
  // the full store behind it is a broken start-up invariant (fatal).
  coordsvc::Deps fallbackServiceDeps();

  // The settings cache's current values (Deps' values on the minimal
  // server, which has no cache).
  base::Duration onlineThreshold() const;
  base::Duration vipRetention() const;

  // A live session's subject (liveConsoleSession): the owner, or the
  // account's capabilities as stored now (a failed read is the error).
  // Every console request is let through on it (authWith), as is every
  // open terminal tunnel on each sweep.
  base::Result<rbac::Subject> sessionSubject(const base::Context& ctx, const consoleSession& live);
  // The session check in front of next; auth checks CSRF on writes and
  // sends an unauthenticated caller to redirectToLogin.
  httpd::Handler authWith(authOptions opts, httpd::Handler next);
  httpd::Handler auth(httpd::Handler next) { return authWith({}, std::move(next)); }

  void getLogin(httpd::Request& r, httpd::Response& w);
  void postLogin(httpd::Request& r, httpd::Response& w);
  void postLogout(httpd::Request& r, httpd::Response& w);

  // Per-target checks. authorizeDevice answers 404 "device not found"
  // itself on refusal (a missing device, a store failure and a refused act
  // alike) and gives the device's account; authorizeDevices is all or
  // nothing and writes nothing.
  std::optional<std::string> authorizeDevice(httpd::Response& w, httpd::Request& r, std::string_view act,
                                             std::string_view deviceID);
  std::optional<std::map<std::string, authorizedDevice>> authorizeDevices(httpd::Request& r,
                                                                          std::string_view act,
                                                                          const std::vector<std::string>& ids);
  bool canManageTerminalTarget(httpd::Request& r, std::string_view accountID);
  bool canManageTerminalDevice(httpd::Request& r, std::string_view deviceID);
  bool canManageTerminalDeviceRow(httpd::Request& r, std::string_view deviceID);
  // Whether the signed-in subject sees the device-terminal page (the
  // device-terminal switch, its pilot lists and the subject's grants); a
  // failed read is logged and counts as hidden.
  bool devtermVisible(httpd::Request& r);

  // Whether the device is shared in to viewer with "share.terminal" (never
  // the viewer's own; a failed read: no).
  bool sharedInTerminalDevice(httpd::Request& r, std::string_view viewer, const protocol::Device& d);
  bool sharedInTerminalDeviceByID(httpd::Request& r, std::string_view viewer, std::string_view deviceID);

  // The app gateway's sign-on (gwauth.cpp). isRegisteredGatewayLabel
  // reads the services once and accepts the subdomains of the enabled
  // members-mode ones (nothing when the listing fails);
  // gatewayRDPredicate also accepts the home label.
  gwLabelPredicate isRegisteredGatewayLabel(const base::Context& ctx);
  gwLabelPredicate gatewayRDPredicate(const base::Context& ctx);
  // The forward-authentication check of the gateway listener, the start
  // of the sign-on exchange, and the console's authorize and callback.
  void handleGatewayAuth(httpd::Request& r, httpd::Response& w);
  void redirectToAuthorize(httpd::Response& w, httpd::Request& r, std::string_view host);
  void handleGatewayAuthorize(httpd::Request& r, httpd::Response& w);
  void handleGatewayCallback(httpd::Request& r, httpd::Response& w);
  // The gateway home host's page of the services the visitor may open.
  void handleGatewayHome(httpd::Request& r, httpd::Response& w);

  // The gateway services page (gateway.cpp): its view, the page, the swap
  // area every write answers with, the form check (it writes its refusal), the two
  // target loaders (404/403 written; the flag: reached only as the owner
  // of the target device) and the five writes.
  base::Result<templates::gatewayView> gatewayData(httpd::Request& r);
  void getGateway(httpd::Request& r, httpd::Response& w);
  void renderGatewayBody(httpd::Request& r, httpd::Response& w);
  std::optional<gatewayForm> parseValidatedGatewayForm(httpd::Response& w, httpd::Request& r,
                                                       std::string_view targetAccountID, bool callerIsOwner);
  std::optional<std::pair<store::GatewayService, bool>> loadGatewayServiceForManage(httpd::Response& w,
                                                                                    httpd::Request& r);
  std::optional<store::GatewayService> loadOwnedGatewayService(httpd::Response& w, httpd::Request& r);
  void postGatewayCreate(httpd::Request& r, httpd::Response& w);
  void postGatewayToggle(httpd::Request& r, httpd::Response& w);
  void postGatewayEdit(httpd::Request& r, httpd::Response& w);
  void postGatewayDelete(httpd::Request& r, httpd::Response& w);
  void postGatewayMembers(httpd::Request& r, httpd::Response& w);

  // The cross-account shares page (shares.cpp): its data with the error
  // banner's text, the page again with a status and message (500 "load
  // failed" when it cannot be built), and the eight writes; decline, leave
  // and revoke share one shape.
  base::Result<templates::sharesData> buildSharesData(httpd::Request& r, std::string_view errorText,
                                                      webui::baseData frame);
  void renderSharesErrorStatus(httpd::Response& w, httpd::Request& r, int status, std::string_view message);
  void getShares(httpd::Request& r, httpd::Response& w);
  void postCreateShare(httpd::Request& r, httpd::Response& w);
  void postAcceptShare(httpd::Request& r, httpd::Response& w);
  void postDeclineShare(httpd::Request& r, httpd::Response& w);
  void postLeaveShare(httpd::Request& r, httpd::Response& w);
  void postRevokeShare(httpd::Request& r, httpd::Response& w);
  void postDismissShare(httpd::Request& r, httpd::Response& w);
  void postShareCaps(httpd::Request& r, httpd::Response& w);
  void postSharesPublishedRemove(httpd::Request& r, httpd::Response& w);
  void endShare(httpd::Request& r, httpd::Response& w, std::string_view what,
                base::Result<void> (coordsvc::Shares::*op)(const base::Context&, const rbac::Subject&,
                                                           std::string_view));

  // The account page (account.cpp): the member capability pool as read,
  // the page's data (every write answers the whole page rebuilt), the
  // page and the redirect of its two older paths.
  coordsvc::PoolView loadCapsPool(httpd::Request& r);
  base::Result<accountMgmtData> buildAccountMgmtData(httpd::Request& r);
  void getAccount(httpd::Request& r, httpd::Response& w);
  void getAccountRedirect(httpd::Request& r, httpd::Response& w);
  // The answer of every write: the page rebuilt, fill applied to it, with
  // the status; 500 failText (logged) when it cannot be built.
  void answerAccount(httpd::Request& r, httpd::Response& w, int status, std::string_view failText,
                     const std::function<void(accountMgmtData&)>& fill);
  // A refused write: a script's request gets the plain-text failure; a
  // browser's form post gets the page again, under the same status, with
  // the message in the card of the form (card names the card's error text).
  void refuseAccount(httpd::Request& r, httpd::Response& w, int status, std::string_view message,
                     std::string accountMgmtData::*card);
  void refuseAccount(httpd::Request& r, httpd::Response& w, const base::Error& err,
                     std::string accountMgmtData::*card);
  // Its writes: the own password and console theme (account_prefs.cpp);
  // members, roles, capabilities and the pool (account_members.cpp); auth
  // keys (account_keys.cpp). changePassword gives the account's new
  // session generation, or ErrWrongCurrentPassword (also when the password
  // was written since it was checked), ErrPasswordChecksLimited, the
  // hasher's too-short error, or another failure.
  base::Result<std::int64_t> changePassword(httpd::Request& r, std::string_view current, std::string_view next);
  void postChangePassword(httpd::Request& r, httpd::Response& w);
  void postSystemTheme(httpd::Request& r, httpd::Response& w);
  void postV2Theme(httpd::Request& r, httpd::Response& w);
  void postCreateUser(httpd::Request& r, httpd::Response& w);
  void postDeleteUser(httpd::Request& r, httpd::Response& w);
  void postResetPassword(httpd::Request& r, httpd::Response& w);
  void postUserRole(httpd::Request& r, httpd::Response& w);
  void postUserCaps(httpd::Request& r, httpd::Response& w);
  void postUserCapsReset(httpd::Request& r, httpd::Response& w);
  void postCapsPool(httpd::Request& r, httpd::Response& w);
  void postAuthKey(httpd::Request& r, httpd::Response& w);
  void postRevokeAuthKey(httpd::Request& r, httpd::Response& w);
  void postDeleteAuthKey(httpd::Request& r, httpd::Response& w);
  void postClearInvalidAuthKeys(httpd::Request& r, httpd::Response& w);

  // The page frame of the signed-in request (frame.cpp). Only a failed
  // account load is an error; the theme, the device count and the
  // device-terminal item degrade and log.
  base::Result<webui::baseData> baseData(httpd::Request& r, std::string_view active);

  // The devices list (devices_view.cpp): the page's data for a requested
  // account ("" for none), one device as the templates show it from its
  // record alone, the per-account action flags and the viewer's own
  // machines at hand.
  base::Result<webui::devicesData> devicesData(httpd::Request& r, std::string_view active, std::string_view account);
  deviceView toDeviceView(const protocol::Device& d, base::Time now);
  deviceActionFlagSet deviceActionFlags(httpd::Request& r, std::string_view accountID);
  std::vector<protocol::Device> selfDevices(httpd::Request& r);
  // The devices page's data for the account, search text and filter key.
  base::Result<devicesV2Data> devicesDataV2(httpd::Request& r, std::string_view account, std::string_view query,
                                            std::string_view filter);
  // The devices page (devices_page.cpp): its data from the request's
  // "account", "q" and "filter", the page and the table refresh, and one
  // visible device's panel and row (404 written for a device not listed,
  // 500 for a failed read).
  base::Result<devicesV2Data> devicesV2From(httpd::Request& r);
  void renderDevicesPage(httpd::Request& r, httpd::Response& w, std::string_view name);
  void getDevices(httpd::Request& r, httpd::Response& w);
  void getDevicesTable(httpd::Request& r, httpd::Response& w);
  std::optional<std::pair<devicesV2Data, deviceView>> visibleDevice(httpd::Request& r, httpd::Response& w,
                                                                    std::string_view fragment);
  void getV2DevicePanel(httpd::Request& r, httpd::Response& w);
  void getV2DeviceRow(httpd::Request& r, httpd::Response& w);

  // The operations page (operations.cpp): its data for a requested account
  // ("" for none), one row from the read model's row, the page, the table,
  // and one device's state refresh and row.
  base::Result<webui::operationsData> operationsData(httpd::Request& r, std::string_view account);
  opsDeviceView opsRow(httpd::Request& r, const coordsvc::OperationsDeviceRow& row, base::Time now,
                       std::map<std::string, bool>& longlivedByAccount);
  void renderOperations(httpd::Request& r, httpd::Response& w, std::string_view name);
  void getOperations(httpd::Request& r, httpd::Response& w);
  void getOperationsTable(httpd::Request& r, httpd::Response& w);
  void postOperationsStateRefresh(httpd::Request& r, httpd::Response& w);
  void getOperationsState(httpd::Request& r, httpd::Response& w);
  // Its writes (operations_actions.cpp): one control action, the long-lived
  // flag or a diagnostics action for the ticked devices; the manual upgrade
  // pause (the pause switched on only when off, the queue cancelled either
  // way), the unlock and the stop.
  void postOperationsControl(httpd::Request& r, httpd::Response& w);
  void postOperationsFlag(httpd::Request& r, httpd::Response& w);
  void postOperationsDiag(httpd::Request& r, httpd::Response& w);
  base::Result<void> doUpgradePause(httpd::Request& r);
  base::Result<void> doUpgradeResume(httpd::Request& r);
  void postUpgradePause(httpd::Request& r, httpd::Response& w);
  void postUpgradeResume(httpd::Request& r, httpd::Response& w);
  void postUpgradeStop(httpd::Request& r, httpd::Response& w);

  // The exit-node page (exitnodes.cpp): its data for the caller's own
  // account and a selected one ("" for all), the lifecycle badges of the
  // exit commands, whether the supply still awaits state readbacks, the
  // coordinator entries of a never-saved default table (read through the
  // settings facade bound to the caller), the lifecycle rows of one light
  // command, the page and its three polled fragments.
  base::Result<exitNodesData> buildExitNodesData(httpd::Request& r, webui::baseData frame,
                                                 std::string_view ownAccountID, std::string_view selectedAccountID,
                                                 exitParts parts);
  // Every part (exitParts::all()).
  base::Result<exitNodesData> buildExitNodesData(httpd::Request& r, webui::baseData frame,
                                                 std::string_view ownAccountID, std::string_view selectedAccountID);
  void attachExitLifecycle(httpd::Request& r, std::vector<exemptRow>& exempt, std::vector<exitConsumeRow>& consume,
                           base::Time now);
  bool supplyConverging(httpd::Request& r, const std::vector<exitSupplyRow>& supply);
  std::vector<std::string> coordServerExemptIPs(httpd::Request& r);
  std::vector<std::string> defaultExemptWithCoord(httpd::Request& r, std::vector<std::string> list,
                                                  std::int64_t version);
  std::map<std::string, coordsvc::CommandStatusRow> mergeCommandStatusForAction(
      httpd::Request& r, const std::vector<std::string>& accountIDs, std::string_view action);
  void getExitNodes(httpd::Request& r, httpd::Response& w);
  void getExitSupply(httpd::Request& r, httpd::Response& w);
  void renderExitRows(httpd::Request& r, httpd::Response& w, std::string_view name, exitParts parts);
  void getExitConsume(httpd::Request& r, httpd::Response& w);
  void getExitExempt(httpd::Request& r, httpd::Response& w);
  // Its writes (exitnodes_actions.cpp): the candidate mark with the state
  // readback it asks for, the exit choice, the re-activation, both kinds
  // of exempt list with their imports and exports, and the default table's
  // fragment every default-table write answers with.
  void postExitCandidate(httpd::Request& r, httpd::Response& w);
  void postExitUse(httpd::Request& r, httpd::Response& w);
  void postReapplyExit(httpd::Request& r, httpd::Response& w);
  void postExemptReplace(httpd::Request& r, httpd::Response& w);
  void postExemptImport(httpd::Request& r, httpd::Response& w);
  void getExemptExport(httpd::Request& r, httpd::Response& w);
  void postDefaultExempt(httpd::Request& r, httpd::Response& w);
  void postDefaultExemptImport(httpd::Request& r, httpd::Response& w);
  void getDefaultExemptExport(httpd::Request& r, httpd::Response& w);
  void renderDefaultPartial(httpd::Response& w, httpd::Request& r, std::string_view ownAccountID);
  void saveDefaultExempt(httpd::Response& w, httpd::Request& r, const std::vector<std::string>& lines,
                         std::string_view version);
  void queueExemptList(httpd::Response& w, httpd::Request& r, std::string_view deviceID,
                       const std::vector<std::string>& lines, bool offlineEdit);

  // The subnet routes page (subnet_routes.cpp): its data for an account
  // filter ("" for all), the badges of its three command chains (which
  // first confirm open commands from the readbacks: writes that may fail
  // unseen), the page and its three fragments.
  base::Result<routesData> buildRoutesData(httpd::Request& r, std::string_view account, webui::baseData frame);
  void attachAdvertiseLifecycle(httpd::Request& r, std::vector<routesAdvertiseRow>& rows, base::Time now);
  void attachAcceptLifecycle(httpd::Request& r, std::vector<routesAcceptRow>& rows, base::Time now);
  void attachSplitDNSLifecycle(httpd::Request& r, std::vector<routesAcceptRow>& rows, base::Time now);
  void getRoutes(httpd::Request& r, httpd::Response& w);
  void getRoutesAdvertise(httpd::Request& r, httpd::Response& w);
  void getRoutesAccept(httpd::Request& r, httpd::Response& w);
  void getRoutesConflicts(httpd::Request& r, httpd::Response& w);
  // Its writes (subnet_routes_actions.cpp): four device attributes through
  // the device service, three agent switches through the control
  // dispatch, and the error fragment a dialog shows in place.
  void postRoutesAdvertise(httpd::Request& r, httpd::Response& w);
  void postRoutesApproveRoute(httpd::Request& r, httpd::Response& w);
  void postRoutesAdvertiseEnable(httpd::Request& r, httpd::Response& w);
  void postRoutesSplitDNSRules(httpd::Request& r, httpd::Response& w);
  void postRoutesAccept(httpd::Request& r, httpd::Response& w);
  void postRoutesForwardNAT(httpd::Request& r, httpd::Response& w);
  void postRoutesSplitDNS(httpd::Request& r, httpd::Response& w);
  void routesAgentSwitch(httpd::Request& r, httpd::Response& w, std::string_view action,
                         std::string_view minVersion);
  void renderRoutesErr(httpd::Request& r, httpd::Response& w, std::string_view fragment, std::string message);

  // Administrative force operations and the helpers every administrative
  // handler shares (device_actions.cpp). auditActor: the signed-in
  // account's e-mail, else "acct:<id>". refuseSelfDevice answers 409 (always
  // audited "self-device") when the device is one of the viewer's own
  // machines at hand and says whether it did. pairRefFor builds the pair
  // reference and fills its shared-mesh flag when the subject's check needs
  // it; on a failed read the error comes with the reference so far.
  std::string auditActor(httpd::Request& r);
  bool refuseSelfDevice(httpd::Response& w, httpd::Request& r, std::string_view actor, std::string_view action,
                        std::string_view verb, std::string_view deviceID);
  void respondDevicesChanged(httpd::Response& w, httpd::Request& r);
  std::pair<rbac::PairRef, std::optional<base::Error>> pairRefFor(const base::Context& ctx, const rbac::Subject& who,
                                                                   const protocol::Device* a,
                                                                   const protocol::Device* b);
  void uiMutateDevice(httpd::Request& r, httpd::Response& w, bool suspend);
  void postUISuspend(httpd::Request& r, httpd::Response& w) { uiMutateDevice(r, w, true); }
  void postUIUnsuspend(httpd::Request& r, httpd::Response& w) { uiMutateDevice(r, w, false); }
  void postUIKick(httpd::Request& r, httpd::Response& w);
  void deleteUIDevice(httpd::Request& r, httpd::Response& w);

  // The single-device actions of the devices page (device_actions.cpp).
  // exitCandidateGuard gives the refusal text of switching the flag, empty
  // when allowed; noteEditErr answers 200 with the note dialog's error.
  std::string exitCandidateGuard(const base::Context& ctx, const protocol::Device& d, bool enabling);
  void noteEditErr(httpd::Response& w, std::string_view message);
  void revokeDevice(httpd::Request& r, httpd::Response& w, std::string_view label, std::string_view failText);
  void postDeleteDevice(httpd::Request& r, httpd::Response& w);
  void postRevokeDevice(httpd::Request& r, httpd::Response& w);
  void postExitNode(httpd::Request& r, httpd::Response& w);
  void postKeyExpiry(httpd::Request& r, httpd::Response& w);
  void postDeviceNote(httpd::Request& r, httpd::Response& w);
  void postChangeNote(httpd::Request& r, httpd::Response& w) { postDeviceNote(r, w); }
  void postDevicePublicEndpoint(httpd::Request& r, httpd::Response& w);
  void postDeviceManagementServer(httpd::Request& r, httpd::Response& w);

  // Device control (control.cpp). enqueueControlForDevices hands the
  // request to the control service (every device "failed" when the service
  // refuses it whole); enqueueControl sends one action to one device and
  // writes the refusal of anything but "enqueued"; respondUpgradeTriggerHtmx
  // re-draws the clicked row or card with the upgrade's notice.
  std::vector<coordsvc::Outcome> enqueueControlForDevices(httpd::Request& r, std::string_view action,
                                                          std::string_view params, bool onlineOnly,
                                                          const std::vector<std::string>& deviceIDs,
                                                          std::string_view baselineMinVersion,
                                                          std::string_view upgradeTarget);
  bool enqueueControl(httpd::Response& w, httpd::Request& r, std::string_view deviceID, std::string_view accountID,
                      std::string_view action, std::string_view params);
  // A deduplicated "get_state" request ("ctlreq_" ids, a status row only
  // with record) for an agent at the remote-control floor or later;
  // nothing otherwise. Unreported: the page sees the readback or not.
  void enqueueStateReadback(httpd::Request& r, const protocol::Device& d, bool record = false);
  std::string lastQualityRerouteForDevice(const base::Context& ctx, const protocol::Device& d);
  void postControl(httpd::Request& r, httpd::Response& w);
  void getState(httpd::Request& r, httpd::Response& w);
  void postBulkControl(httpd::Request& r, httpd::Response& w);
  void respondUpgradeTriggerHtmx(httpd::Response& w, httpd::Request& r, std::string_view deviceID,
                                 std::string_view result);

  // The help page and the message board (help.cpp). buildBoardData reads
  // the newest 200 messages for the board or its list.
  void getHelp(httpd::Request& r, httpd::Response& w);
  void getBoard(httpd::Request& r, httpd::Response& w);
  void getBoardMessages(httpd::Request& r, httpd::Response& w);
  void postHelpMessage(httpd::Request& r, httpd::Response& w);
  void postDeleteHelpMessage(httpd::Request& r, httpd::Response& w);
  base::Result<templates::boardData> buildBoardData(httpd::Request& r, webui::baseData frame);
  void renderBoard(httpd::Request& r, httpd::Response& w, std::string_view name);

  // The disconnect diagnosis page (disconnects.cpp): its data for a filter
  // and page, the page, its body (also the answer of delete and clear), the
  // detail page, the CSV export and one episode's text dump; the loader
  // writes its 404/500 itself.
  base::Result<templates::disconnectsData> disconnectsData(httpd::Request& r, std::string_view active,
                                                           const disconnectFilter& filter, std::int64_t page);
  void renderDisconnectsBody(httpd::Request& r, httpd::Response& w, const disconnectFilter& filter,
                             std::int64_t page);
  std::optional<coordsvc::DisconnectRow> loadViewableEpisode(httpd::Request& r, httpd::Response& w);
  void getDisconnects(httpd::Request& r, httpd::Response& w);
  void getDisconnectsBody(httpd::Request& r, httpd::Response& w);
  void postDeleteDisconnect(httpd::Request& r, httpd::Response& w);
  void postClearDisconnects(httpd::Request& r, httpd::Response& w);
  void getDisconnectDetail(httpd::Request& r, httpd::Response& w);
  void getDisconnectsExport(httpd::Request& r, httpd::Response& w);
  void getDisconnectDownload(httpd::Request& r, httpd::Response& w);
  // Diagnostics requests (diag.cpp): queue one for a device, the
  // account's newest 50 as table rows, the table, one request's download.
  void postDiag(httpd::Request& r, httpd::Response& w);
  base::Result<std::vector<templates::diagRow>> buildDiagRows(httpd::Request& r, std::string_view accountID);
  void getDiagRows(httpd::Request& r, httpd::Response& w);
  void getDiagDownload(httpd::Request& r, httpd::Response& w);

  // The topology page (topology.cpp): the group builders' view of the
  // console, the page's data for a requested account ("" for none), the
  // page and its body, and the ledgers with the relay-region helpers.
  topoEnv topologyEnv(httpd::Request& r);
  base::Result<webui::topologyData> topologyData(httpd::Request& r, std::string_view active, std::string_view account);
  void renderTopology(httpd::Request& r, httpd::Response& w, std::string_view name);
  void getTopology(httpd::Request& r, httpd::Response& w);
  void getTopologyBody(httpd::Request& r, httpd::Response& w);
  base::Result<std::vector<adminPolicyRow>> buildPolicyRows(httpd::Request& r);
  base::Result<std::vector<adminDialOverrideRow>> buildDialOverrideRows(httpd::Request& r);
  base::Result<std::vector<dialOverrideDeviceOpt>> dialOverrideDeviceOpts(httpd::Request& r,
                                                                          std::string_view accountID);
  std::vector<regionOpt> derpRegionOpts() const;
  bool servesRegion(std::string_view regionID) const;
  // The topology page's writes (topology_admin.cpp). governsPair writes
  // its refusal (500 "mesh check failed", 400 "pair not allowed");
  // canManageDeviceOverride takes null for a device that does not exist.
  bool governsPair(httpd::Response& w, httpd::Request& r, const protocol::Device& a, const protocol::Device& b);
  void putUIPairPolicy(httpd::Request& r, httpd::Response& w);
  void deleteUIPairPolicy(httpd::Request& r, httpd::Response& w);
  void postUIPairPolicyResetAll(httpd::Request& r, httpd::Response& w);
  void renderPolicySection(httpd::Request& r, httpd::Response& w);
  bool canManageDeviceOverride(httpd::Request& r, const protocol::Device* d);
  void renderDialOverrideSection(httpd::Response& w, httpd::Request& r, std::string_view errText);
  void putUIDialOverride(httpd::Request& r, httpd::Response& w);
  void deleteUIDialOverride(httpd::Request& r, httpd::Response& w);
  void postTraceroute(httpd::Request& r, httpd::Response& w);

  // The route table (routes.cpp) and its registration.
  std::vector<routeSpec> routeSpecs();
  httpd::Handler wrapRoute(std::string_view pattern, reqKind kind, const std::string& cap, httpd::Handler h,
                           writeBody body = writeBody::form);
  void registerRoutes(httpd::Router& mux);
  // The console's middleware chain: frame guard, cross-origin guard,
  // read-only guard, router.
  httpd::Handler routes();
  // The gateway-authentication listener's router.
  httpd::Handler gatewayAuthRoutes();

  // A method as a handler holding this server.
  httpd::Handler bind(void (server::*m)(httpd::Request&, httpd::Response&));

  Deps deps;
  std::once_flag svcOnce;
  std::shared_ptr<coordsvc::Services> svcFallback;
  const html::Registry* tmplV2 = nullptr;       // null when the set is unavailable
  std::shared_ptr<loginLimiter> login;          // null on the minimal server
  std::unique_ptr<settingsCache> settings;      // null on the minimal server; refreshes under its own lock
  std::shared_ptr<reauthState> reauth;          // filled by the re-authentication window
  std::mutex relayWriteMu;                      // serialises relay-entry writes
  std::shared_ptr<httpd::ReverseProxy> terminalProxy;  // to the local terminal daemon
  std::once_flag termgwClientOnce;
  std::shared_ptr<const termgwclient::Client> termgwClientOwn;  // when Deps has none
  std::atomic<std::shared_ptr<const termgwProxyTable>> termgwProxies;  // swapped whole; empty until built
  std::string webtermEnvPath;
  std::unique_ptr<token::OneTimeConsumer> gwOneTime;  // null on the minimal server
  std::shared_ptr<slotNoteOverlay> noteOverlay;  // made by the constructors
  std::shared_ptr<const slotNoteForwarder> noteForwarder;  // a standby with a box id and a primary only

  // Slots filled before routes() by the parts that own them; empty means
  // pass-through (the two guards) or not registered (the terminal pages).
  // The re-authentication window's guard of the two bulk-guarded routes.
  std::function<httpd::Handler(httpd::Handler)> bulkReauthGuard;
  // The device-terminal renew gate in front of the JSON route kind.
  std::function<httpd::Handler(httpd::Handler)> devtermRenewGate;
  // The handler family of the servers, server-terminal and device-terminal
  // pages by handler name; until installed their records are not
  // registered and their paths answer 404.
  std::function<httpd::Handler(std::string_view handlerName)> terminalPages;
  // The device-terminal parts of the shares page; empty until the
  // device-terminal share builders are installed.
  std::shared_ptr<shareDevTermProvider> shareDevTerm;

  // Work that outlives its request (the forwarded note deletes); waited
  // for when the console ends, before anything above is freed.
  taskGroup background;
  // The terminal proxy's open tunnels: null on the minimal server, and on
  // a full one until the terminals family's install (terminalsInstall) sets
  // it, so for good in a console assembled without that family. Last: its
  // sweep, which asks this server, ends before anything else is freed.
  std::unique_ptr<terminalTunnels> tunnels;
};

// The actor the store records for an administrative write: the given
// actor when the request has a signed-in account, else empty.
std::string dbActor(const httpd::Request& r, std::string_view actor);

// The console server of Handler, built in its order: defaults, templates,
// limiter and consumer, one settings refresh, the fall-back service layer
// when Svc is absent, the terminal daemon path.
std::shared_ptr<server> newConsoleServer(Deps d);

}  // namespace webui
