// The agent and admin API server: one record per process, the route table
// and the gates around every handler (standby, authentication, capability
// or admin), the request-context values the gates hand to the handlers,
// and the client-address rule.
//
// A request passes, from the outside in: the request metrics, the standby
// gate, the authentication kind (or the admin gate), the capability gate,
// the handler. A refusal by an outer layer means the inner ones never run.
//
// Adding handlers. Every handler is a method of Server, declared below in
// its family's section. A family binds its handlers by name in one
// function of its own file:
//
//   void Server::bindDeviceReportHandlers(HandlerBindings& b) {
//     b.Bind("ReportEndpoint", &Server::ReportEndpoint);
//   }
//
// declared in the "Handler families" section and called from
// Server::bindHandlers (routes.cpp). apiRoutes registers a row of the
// route table only when its handler is bound; an unbound row is absent (the
// router answers 404/405 for it), and binding a name that is not in the
// table ends the process at start-up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordapi/refresh_issue.h"
#include "internal/coordapi/termrelay.h"
#include "internal/coordsvc/core/deps.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/accounts.h"
#include "internal/protocol/devices.h"
#include "internal/rbac/rbac.h"
#include "internal/topology/coalesce.h"

namespace httpd {
class Router;
}

namespace store {
class sqliteStore;
struct RefreshToken;
}
namespace token {
class Issuer;
}
namespace topology {
class Notifier;
}
namespace iputil {
class Allocator;
}
namespace pki {
class CA;
}
namespace crypto {
class AttemptLimiter;
class PasswordPool;
}
namespace coordsvc {
class Services;
struct RegisterResult;
class DiagEnqueuer;
}

namespace coordapi {

class Server;
class DevTermPeerSource;
class longPolls;
class peerEntryCache;
// A new cache of encoded own-account peer entries (peerentries.h).
std::shared_ptr<peerEntryCache> newPeerEntryCache();
struct peerListRequest;
struct peerListEnv;

// The source tags ("src") of the access tokens the agent API issues; a
// device's enrolment token carries none.
inline constexpr std::string_view kSrcLogin = "login";
inline constexpr std::string_view kSrcRefresh = "refresh";
inline constexpr std::string_view kSrcRebootstrap = "rebootstrap";

enum class apiAuthKind {
  authNone = 0,
  authBearer = 1,
  authMTLSOrBearer = 2,
  authRelayMTLS = 3,
  authMTLSOrBearerRevokeEvidence = 4,
};

enum class apiReqKind {
  reqNone = 0,
  reqAccount = 1,
  reqDevice = 2,
  reqPoll = 3,
  reqCapability = 4,  // capability gate with the row's capability
  reqAdmin = 5,       // admin gate with the row's capability
  reqRelay = 6,
};

using apiHandler = void (Server::*)(httpd::Request&, httpd::Response&);

// One row of the static route table: the handler by its method's name.
struct apiRouteRow {
  std::string_view pattern;
  apiAuthKind auth;
  bool standby;
  apiReqKind req;
  std::string_view cap;
  std::string_view handler;
};

// The 41 rows in table order.
const std::vector<apiRouteRow>& apiRouteTable();
// The row of a pattern, or nullptr.
const apiRouteRow* findRouteRow(std::string_view pattern);

// A route ready for registration.
struct apiRoute {
  std::string pattern;
  apiAuthKind auth = apiAuthKind::authNone;
  bool standby = false;
  apiReqKind req = apiReqKind::reqNone;
  std::string cap;
  httpd::Handler handler;
};

// Handler methods by name (see the file comment).
class HandlerBindings {
 public:
  // A name outside the route table, or bound twice, ends the process.
  void Bind(std::string_view name, apiHandler h);
  apiHandler Find(std::string_view name) const;

 private:
  std::map<std::string, apiHandler, std::less<>> byName_;
};

// The release service's handlers; when present their routes follow the
// table's.
class ReleaseService {
 public:
  virtual ~ReleaseService() = default;
  virtual void ServeManifest(httpd::Request& r, httpd::Response& w) = 0;
  virtual void ServeFile(httpd::Request& r, httpd::Response& w) = 0;
  virtual void ServeIndex(httpd::Request& r, httpd::Response& w) = 0;
  virtual void ServeVersions(httpd::Request& r, httpd::Response& w) = 0;
  virtual void ServeVersionManifest(httpd::Request& r, httpd::Response& w) = 0;
  virtual void ServeVersionFile(httpd::Request& r, httpd::Response& w) = 0;
  virtual void ServeTarget(httpd::Request& r, httpd::Response& w) = 0;
  virtual void ServeTermRelayFile(httpd::Request& r, httpd::Response& w) = 0;
};

// Address text → region text.
class GeoClassifier {
 public:
  virtual ~GeoClassifier() = default;
  virtual std::string Classify(std::string_view ip) = 0;
};

// What the relay gate needs of a terminal-relay row.
struct RelayRow {
  std::string State;       // "active", ...
  std::string CertSerial;  // lower-case hex of the current certificate
};
// Reads a terminal relay by id; the store's not-found error when there is
// none. Start-up points it at the store's terminal-relay table; while it is
// empty every relay certificate is refused as not current.
using RelayReader = std::function<base::Result<RelayRow>(const base::Context& ctx, std::string_view relayID)>;
// The store's terminal-relay table as a RelayReader.
RelayReader StoreRelayReader(std::shared_ptr<store::sqliteStore> st);

class Server {
 public:
  // Built by NewServer; never copied or moved (handlers hold it).
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::shared_ptr<store::sqliteStore> Store;
  std::shared_ptr<token::Issuer> Tokens;
  std::shared_ptr<topology::Notifier> Topology;
  // The line and timers of the peer-list polls parked on Topology; its
  // handlers keep the server, and so these, for as long as the HTTP server
  // that carries the polls runs.
  std::shared_ptr<longPolls> LongPolls;
  std::shared_ptr<coordsvc::Services> Svc;
  std::shared_ptr<iputil::Allocator> IPs;
  std::vector<protocol::DerpRegion> DerpRegions;
  std::string IPv6Prefix;
  std::string OverlayCIDR;
  std::shared_ptr<const pki::CA> CA;  // empty when none is loaded
  // The console owner's e-mail, compared normalised; empty closes the
  // admin gate.
  std::string AdminEmail;
  base::Duration AccessTokenTTL{0};
  base::Duration RefreshTokenTTL{0};
  base::Duration RefreshReplayWindow{0};
  std::shared_ptr<ReleaseService> Release;
  std::vector<std::string> DefaultCoordServers;
  std::string ServerVIP;
  std::shared_ptr<GeoClassifier> GeoIP;
  std::shared_ptr<coordsvc::TerminalKiller> TerminalKiller;
  // True on the primary; false on a read-only standby.
  bool Writable = false;
  // Whether the store refuses writes now (whatever the role); absent: never.
  std::function<bool()> StoreWritesFailing;
  std::shared_ptr<coordsvc::GatewayDirtier> GatewayDirtier;
  RelayReader DevTermRelays;
  // Where sign-up, login and password change run bcrypt, shared with the
  // services this server builds (svc()); set by NewServer.
  std::shared_ptr<crypto::PasswordPool> Passwords;
  // The limit of wrong passwords (login and password change), which start-
  // up shares with the console; NewServer gives the server its own.
  std::shared_ptr<crypto::AttemptLimiter> Attempts;

  // The routes as Routes() registered them, for RouteBodyLimit.
  std::shared_ptr<const httpd::Router> routeMux_;

  // The re-bootstrap cooldown: device id → last time.
  std::mutex rebootstrapMu;
  std::map<std::string, base::Time> rebootstrapLast;

  // The API as one handler: every bound route, wrapped in its gates, behind
  // the request metrics. Call once, after the fields are set (the handler
  // reads the fields at request time).
  httpd::Handler Routes();
  // The body cap of the route that serves method and escaped path, for the
  // listeners to refuse a longer body before reading it (none before
  // Routes() or for a path no route serves). Safe from any thread.
  std::optional<std::size_t> RouteBodyLimit(std::string_view method, std::string_view path) const;
  // The bound routes in table order, then the release routes.
  std::vector<apiRoute> apiRoutes();
  httpd::Handler wrapAPIRoute(const apiRouteRow& row, httpd::Handler handler);

  // Gates.
  httpd::Handler standbyGate(httpd::Handler next);
  httpd::Handler BearerAuth(httpd::Handler next);
  httpd::Handler MTLSOrBearerAuth(httpd::Handler next);
  httpd::Handler MTLSOrBearerAuthRevokeEvidence(httpd::Handler next);
  httpd::Handler RelayMTLSAuth(httpd::Handler next);
  httpd::Handler requireCapabilityAPI(std::string cap, httpd::Handler next);
  httpd::Handler adminAuthCap(std::string cap, httpd::Handler next);

  // The caller's subject: the owner flag and granted capabilities.
  base::Result<rbac::Subject> loadSubject(const base::Context& ctx, std::string_view accountID);
  // Ids of the caller's devices that the request from clientAddr comes from.
  std::vector<std::string> adminSelfDevices(httpd::Request& r, std::string_view clientAddr);
  // The service layer (a transient one when Svc is unset).
  std::shared_ptr<coordsvc::Services> svc();
  // Wakes the account's long polls and every management hub.
  void bumpDeviceLifecycle(std::string_view accountID);

  // Handler families (see the file comment): one bind function each.

  // Long-poll peer list, relay regions and dial overrides (peers.cpp,
  // derp.cpp).
  void ListPeers(httpd::Request& r, httpd::Response& w);
  void ListDerpRegions(httpd::Request& r, httpd::Response& w);
  void getDerpDialOverrides(httpd::Request& r, httpd::Response& w);
  void putDerpDialOverride(httpd::Request& r, httpd::Response& w);
  void deleteDerpDialOverride(httpd::Request& r, httpd::Response& w);
  void bindPeerHandlers(HandlerBindings& b);
  // How long a poll waits when its request carries no deadline.
  base::Duration PeerPollWait{std::chrono::seconds(30)};
  // The device-terminal subsystem's side of the peer list; empty until it
  // is installed (no plan rows, relays or keys).
  std::shared_ptr<DevTermPeerSource> DevTermPeers;
  // The own-account peer entries, encoded once per account listing.
  std::shared_ptr<peerEntryCache> PeerEntries = newPeerEntryCache();

  // Per-device reports of the agents (reports.cpp).
  void ReportEndpoint(httpd::Request& r, httpd::Response& w);
  void ReportLinkStatus(httpd::Request& r, httpd::Response& w);
  void ReportDisconnectEpisodes(httpd::Request& r, httpd::Response& w);
  void ReportDiagResults(httpd::Request& r, httpd::Response& w);
  void ReportUpgradeResult(httpd::Request& r, httpd::Response& w);
  void ReportTerminalStatus(httpd::Request& r, httpd::Response& w);
  void bindDeviceReportHandlers(HandlerBindings& b);

  // An agent's actions on its own device (renew.cpp).
  void RenewCert(httpd::Request& r, httpd::Response& w);
  void PurgeMyDevice(httpd::Request& r, httpd::Response& w);
  void Detach(httpd::Request& r, httpd::Response& w);
  // Detaches through the device service as the device's account; a
  // follow-up failure after the committed detach is logged, not returned.
  base::Result<void> detachDevice(const base::Context& ctx, const protocol::Device& dev);
  void bindSelfServiceHandlers(HandlerBindings& b);

  // The account's device administration (device_admin.cpp).
  void ListDevices(httpd::Request& r, httpd::Response& w);
  void DeleteDevice(httpd::Request& r, httpd::Response& w);
  void RevokeDevice(httpd::Request& r, httpd::Response& w);
  void UpdateExitNode(httpd::Request& r, httpd::Response& w);
  void UpdateDNSForwarder(httpd::Request& r, httpd::Response& w);
  void SetDeviceKeyExpiry(httpd::Request& r, httpd::Response& w);
  // (message, code) of a refused exit-candidacy change; an empty message
  // when it is allowed.
  std::pair<std::string, std::string> exitCandidateRefusal(const base::Context& ctx, const protocol::Device& dev,
                                                           bool enable);
  void bindDeviceAdminHandlers(HandlerBindings& b);

  // Account sign-up, login and password change (auth_handlers.cpp).
  void RegisterAccount(httpd::Request& r, httpd::Response& w);
  void Login(httpd::Request& r, httpd::Response& w);
  void ChangePassword(httpd::Request& r, httpd::Response& w);
  void bindAccountHandlers(HandlerBindings& b);
  // The login's steps after the password matched.
  void finishLogin(httpd::Response& w, const base::Context& ctx, const protocol::Account& a,
                   const std::string& deviceID);
  // The answer of a committed password change; before: the account's
  // session generation its check read; signIn: a sign-in token made it.
  void reissueAfterPasswordChange(httpd::Response& w, const base::Context& ctx, const std::string& accountID,
                                  std::int64_t before, bool signIn);
  // A fresh refresh token for the device that replaces its live ones
  // (refresh_issue.cpp); loginGeneration: the account's session generation
  // when a sign-in hands it out (a password change then ends it).
  base::Result<IssuedRefresh> issueDeviceRefresh(const base::Context& ctx, const protocol::Device& d,
                                                 std::optional<std::int64_t> loginGeneration = std::nullopt);

  // The caller's auth keys (authkey_handlers.cpp).
  void CreateAuthKey(httpd::Request& r, httpd::Response& w);
  void ListAuthKeys(httpd::Request& r, httpd::Response& w);
  void RevokeAuthKey(httpd::Request& r, httpd::Response& w);
  void bindAuthKeyHandlers(HandlerBindings& b);

  // Refresh-token rotation and re-bootstrap (refresh_handlers.cpp).
  void Refresh(httpd::Request& r, httpd::Response& w);
  void Rebootstrap(httpd::Request& r, httpd::Response& w);
  void bindRefreshHandlers(HandlerBindings& b);
  // The lifetimes in force: the fields, or 180 days and 1 hour when zero.
  base::Duration refreshTTL() const;
  base::Duration refreshReplayWindow() const;
  bool refreshLongLived(httpd::Request& r, std::string_view deviceID);
  // A refusal code, or empty.
  std::string checkRefreshDevice(httpd::Request& r, std::string_view deviceID);
  std::string checkRefreshExpiryAndDevice(httpd::Request& r, bool longLived, base::Time now,
                                          const store::RefreshToken& row);
  // checkRefreshDevice for the row's device, then "refresh_revoked" for a
  // sign-in's token from before the account's last password write
  // ("internal" when the account cannot be read).
  std::string checkRefreshHolder(httpd::Request& r, const store::RefreshToken& row);
  base::Result<std::pair<std::string, store::RefreshToken>> buildRotationRT(base::Time now,
                                                                            const store::RefreshToken& row);
  void issueFreshPair(httpd::Response& w, const std::string& text, bool longLived, std::string_view origin,
                      const store::RefreshToken& presented, const store::RefreshToken& next);

  // Device enrolment (enroll_handlers.cpp).
  void RegisterDevice(httpd::Request& r, httpd::Response& w);
  void RegisterDeviceWithKey(httpd::Request& r, httpd::Response& w);
  void bindEnrollHandlers(HandlerBindings& b);
  void respondRegistered(httpd::Response& w, httpd::Request& r, protocol::Device dev, int status, bool certAllowed);
  void respondReusedUnproven(httpd::Response& w, httpd::Request& r, const protocol::Device& dev);
  void respondEnrolled(httpd::Response& w, httpd::Request& r, coordsvc::RegisterResult res, bool certAllowed);
  // None over the plain listener, without a CA, or when issuing fails.
  std::optional<protocol::ClientCertBundle> issueClientCertBundle(httpd::Request& r, std::string_view accountID,
                                                                  std::string_view deviceID);
  // Stores a well-formed "X-Agent-Session" that differs from the device's.
  void updateAgentSession(httpd::Request& r, protocol::Device& dev, std::string_view label);

  // The admin listener (admin_listener.cpp, allowlist.cpp): its four
  // routes, reachable from loopback peers only.
  httpd::Handler AdminRoutes();
  void EnqueueDiagAdmin(httpd::Request& r, httpd::Response& w);
  void GetDiagResultAdmin(httpd::Request& r, httpd::Response& w);
  void Health(httpd::Request& r, httpd::Response& w);
  void handleTerminalAllowlist(httpd::Request& r, httpd::Response& w);
  // Queues device diagnostics; the control service, once wired. While it
  // is empty, device actions on the admin listener answer 500 "internal".
  std::shared_ptr<coordsvc::DiagEnqueuer> DiagQueue;

  // Admin force actions and pair link policies (admin_force.cpp).
  void postSuspendDevice(httpd::Request& r, httpd::Response& w);
  void postUnsuspendDevice(httpd::Request& r, httpd::Response& w);
  void postKickDevice(httpd::Request& r, httpd::Response& w);
  void deleteAdminDevice(httpd::Request& r, httpd::Response& w);
  void adminMutateDevice(httpd::Request& r, httpd::Response& w, bool suspend);
  void getPairPolicies(httpd::Request& r, httpd::Response& w);
  void putPairPolicy(httpd::Request& r, httpd::Response& w);
  void deletePairPolicy(httpd::Request& r, httpd::Response& w);
  void bindAdminForceHandlers(HandlerBindings& b);

  // Terminal relays and relay hosts (termrelay.cpp). The three relay
  // routes are registered only when TermRelays is set before Routes() is
  // called, the relay-host route only when TermRelayHosts is.
  void EnrollTermRelay(httpd::Request& r, httpd::Response& w);
  void RenewTermRelayCert(httpd::Request& r, httpd::Response& w);
  void ListTermRelayPeers(httpd::Request& r, httpd::Response& w);
  void TermRelayHostPlan(httpd::Request& r, httpd::Response& w);
  void bindTermRelayHandlers(HandlerBindings& b);
  void bindTermRelayHostHandler(HandlerBindings& b);
  void answerRelayPeers(httpd::Response& w, const std::string& relayID, std::uint64_t version);
  std::shared_ptr<TermRelayService> TermRelays;
  std::shared_ptr<TermRelayHostService> TermRelayHosts;
  // Relay enrolment by client address (12 s / 5) and relay-host reports by
  // device id (10 s / 6).
  ipRateLimiter devtermEnroll;
  ipRateLimiter devtermRelayHost{std::chrono::seconds(10), 6};
  // Endpoint changes by device id (6 s / 10), and the account wake-ups
  // they cause, folded to one per account per EndpointWakeInterval (zero:
  // none folded), set before the first endpoint report.
  ipRateLimiter endpointChanges{std::chrono::seconds(6), 10};
  std::chrono::steady_clock::duration EndpointWakeInterval = std::chrono::seconds(1);
  topology::Coalescer& endpointWakes();
  std::once_flag endpoint_wakes_once_;
  std::unique_ptr<topology::Coalescer> endpoint_wakes_;
  // The limiters' clock; empty means the wall clock.
  std::function<base::Time()> LimiterClock;
  base::Time limiterNow() const;

 private:
  // A certificate check of the certificate-or-bearer gates; when it
  // refuses it has written the answer.
  using certDeviceCheck = bool (Server::*)(httpd::Response& w, httpd::Request& r, const std::string& accountID,
                                           const std::string& deviceID);
  httpd::Handler mtlsOrBearerAuth(certDeviceCheck check, httpd::Handler next);
  bool certDeviceRevokedOrUnknown(httpd::Response& w, httpd::Request& r, const std::string& accountID,
                                  const std::string& deviceID);
  bool certDeviceRevokeEvidence(httpd::Response& w, httpd::Request& r, const std::string& accountID,
                                const std::string& deviceID);
  // The bearer check: the caller on success; otherwise the refusal is
  // written and nothing is returned.
  struct BearerCaller {
    std::string AccountID;
    std::string Src;
    std::string DeviceID;  // the device the token was minted for, if any
  };
  std::optional<BearerCaller> bearer(httpd::Request& r, httpd::Response& w);
  // bearer, then "account_id", "token_src" and the token's device set.
  bool bearerInto(httpd::Request& r, httpd::Response& w);
  std::string normalizedAdminEmail() const;
  // Refuses (403) a request made with a device's credential whose path
  // variable names another device.
  httpd::Handler ownDeviceOnly(std::string pathVar, httpd::Handler next);
  // The 403 of a device's credential used on another device; what: where
  // that device was named ("in the path", ...).
  static void writeNotOwnDevice(httpd::Request& r, httpd::Response& w, std::string_view what);
  // The 403 of a device's credential used for what only the account's
  // sign-in may do; what: the refused act ("cannot create auth keys").
  static void writeDeviceCannot(httpd::Request& r, httpd::Response& w, std::string_view what);
  // Refuses (403) a request made with a device's credential, token or
  // certificate alike: what the route does belongs to the account.
  httpd::Handler accountCredentialOnly(std::string what, httpd::Handler next);
  // False (403 written) when a device's credential made the request and
  // dev is another device.
  bool ownMachine(httpd::Request& r, httpd::Response& w, const protocol::Device& dev);

  void bindHandlers(HandlerBindings& b);

  // The common start of the per-device reports: the caller's live device
  // of the path; nothing (the refusal written) otherwise.
  std::optional<protocol::Device> reportDevice(httpd::Request& r, httpd::Response& w, bool refuseEmptyID);
  // Revokes a device of the caller's account with its audit line "revoke".
  void revokeOwnDevice(httpd::Request& r, httpd::Response& w, std::string_view label, std::string_view failMessage);

  // A parked peer-list poll, and the answer it builds (peers.cpp).
  void answerPeers(httpd::Response& w, const peerListRequest& req, std::uint64_t version);
  // A parked peer-list poll whose client left before its answer was built.
  void peersClientGone(const peerListRequest& req);
  peerListEnv peerEnv();
};

// Sets Store, Tokens, Topology and IPs, and gives the server its long polls
// and attempt limit, and passwords as its password pool (absent: a pool of
// its own); start-up sets the rest.
std::unique_ptr<Server> NewServer(std::shared_ptr<store::sqliteStore> st, std::shared_ptr<token::Issuer> tokens,
                                  std::shared_ptr<topology::Notifier> topo, std::shared_ptr<iputil::Allocator> ips,
                                  std::shared_ptr<crypto::PasswordPool> passwords = nullptr);

// Request-context values handed from the gates to the handlers. Each
// reader answers the empty value when its key is absent.
void WithAccountID(httpd::Request& r, std::string accountID);
std::string AccountIDFrom(const httpd::Request& r);
void WithDeviceID(httpd::Request& r, std::string deviceID);
std::string DeviceIDFrom(const httpd::Request& r);
void WithTokenSrc(httpd::Request& r, std::string src);
std::string TokenSrcFrom(const httpd::Request& r);
// The device a bearer token was minted for (its dev claim); set by the
// bearer check, empty for an account's own sign-in and for a certificate.
void WithTokenDeviceID(httpd::Request& r, std::string deviceID);
std::string TokenDeviceIDFrom(const httpd::Request& r);
// The device whose own credential made the request: the certificate's, else
// the device token's; empty for an account's sign-in token. Such a caller
// acts on that device only.
std::string CallerDeviceIDFrom(const httpd::Request& r);
// The device a request acts for: the caller's own device when a device's
// credential made it (an "X-Device-Id" header is then not looked at), else
// the device that header names.
std::string RequestDeviceID(const httpd::Request& r);
// Set by the plain listener's handler on every request.
void WithPlaintextListener(httpd::Request& r);
bool PlaintextListenerFrom(const httpd::Request& r);
void WithRelayID(httpd::Request& r, std::string relayID);
std::string RelayIDFrom(const httpd::Request& r);
void withAdminEmail(httpd::Request& r, std::string email);
std::string adminEmailFrom(const httpd::Request& r);
void withSubject(httpd::Request& r, rbac::Subject s);
// The gate-loaded subject (found true), else one holding only the account
// id (found false); empty when neither is present.
std::pair<rbac::Subject, bool> subjectFrom(const httpd::Request& r);

// The connection's host, or the last X-Forwarded-For entry when the peer is
// a loopback address and that entry is an IP address.
std::string clientIP(const httpd::Request& r);

}  // namespace coordapi
