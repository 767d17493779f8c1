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
#include "internal/coordsvc/deps.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/devices.h"
#include "internal/rbac/rbac.h"

namespace store {
class sqliteStore;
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
namespace coordsvc {
class Services;
}

namespace coordapi {

class Server;
class DevTermPeerSource;
struct peerListRequest;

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

class Server {
 public:
  // Built by NewServer; never copied or moved (handlers hold it).
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::shared_ptr<store::sqliteStore> Store;
  std::shared_ptr<token::Issuer> Tokens;
  std::shared_ptr<topology::Notifier> Topology;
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
  std::shared_ptr<coordsvc::GatewayDirtier> GatewayDirtier;
  RelayReader DevTermRelays;

  // The re-bootstrap cooldown: device id → last time.
  std::mutex rebootstrapMu;
  std::map<std::string, base::Time> rebootstrapLast;

  // The API as one handler: every bound route, wrapped in its gates, behind
  // the request metrics. Call once, after the fields are set (the handler
  // reads the fields at request time).
  httpd::Handler Routes();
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
  };
  std::optional<BearerCaller> bearer(httpd::Request& r, httpd::Response& w);
  // bearer, then "account_id" and "token_src" set.
  bool bearerInto(httpd::Request& r, httpd::Response& w);
  std::string normalizedAdminEmail() const;

  void bindHandlers(HandlerBindings& b);

  // A parked peer-list poll, and the answer it builds (peers.cpp).
  struct peerPoll;
  void answerPeers(httpd::Response& w, const peerListRequest& req, std::uint64_t version);
};

// Sets Store, Tokens, Topology and IPs; start-up sets the rest.
std::unique_ptr<Server> NewServer(std::shared_ptr<store::sqliteStore> st, std::shared_ptr<token::Issuer> tokens,
                                  std::shared_ptr<topology::Notifier> topo, std::shared_ptr<iputil::Allocator> ips);

// Request-context values handed from the gates to the handlers. Each
// reader answers the empty value when its key is absent.
void WithAccountID(httpd::Request& r, std::string accountID);
std::string AccountIDFrom(const httpd::Request& r);
void WithDeviceID(httpd::Request& r, std::string deviceID);
std::string DeviceIDFrom(const httpd::Request& r);
void WithTokenSrc(httpd::Request& r, std::string src);
std::string TokenSrcFrom(const httpd::Request& r);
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
