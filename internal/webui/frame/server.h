// The console's HTTP handler and its dependency record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/coordsvc/core/deps.h"
#include "internal/coordsvc/core/webreader.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/devices.h"
#include "internal/rbac/rbac.h"
#include "internal/release/release.h"
#include "internal/token/issuer.h"
#include "internal/webui/html/html.h"
#include "internal/webui/frame/terminal_tunnels.h"

namespace topology {
class Notifier;
}
namespace iputil {
class Allocator;
}
namespace coordsvc {
class Services;
}
namespace webterm {
class SessionManager;
}
namespace crypto {
class AttemptLimiter;
}

namespace webui {

// The relay probe collector of the servers page (serverstat.h).
class ServerStat;

// The console's dependencies, in the order of its design. A function may
// be empty; what an absent value means is said beside it. Handler fills
// the defaults named "zero:".
struct Deps {
  std::shared_ptr<coordsvc::WebReader> Store;   // required; the full store behind it for a fall-back Svc
  std::shared_ptr<const token::Issuer> Tokens;  // required
  std::shared_ptr<topology::Notifier> Topology;  // absent: left out of a fall-back Svc
  base::Duration OnlineThreshold{};             // start-up value; zero: 120 s
  bool CookieSecure = false;                    // Secure cookies (off only in the plain-HTTP test mode)
  std::string AdminEmail;                       // the console owner's e-mail; empty: nobody is owner
  // The login limiter, which also holds the limit of wrong passwords that
  // the agent API shares; absent: the console's own.
  std::shared_ptr<crypto::AttemptLimiter> Attempts;
  std::string ServerVIP;                        // the coordinator's own overlay address
  std::shared_ptr<iputil::Allocator> VIP;       // absent: left out of a fall-back Svc
  std::string OverlayCIDR;
  std::string IPv6Prefix;
  std::string ReleaseDir;                       // servers page backups
  base::Duration VIPRetention{};                // start-up value; zero: 30 days
  std::int64_t ReleaseFleetConcurrency = 0;     // start-up value (start-up passes 1)
  std::int64_t ReleaseManualConcurrency = 0;    // start-up value (start-up passes 1)
  base::Duration ReleaseDownloadWait{};         // start-up value; zero: 60 s
  // Applies changed download limits to the release service; absent: not pushed.
  std::function<void(std::int64_t fleet, std::int64_t manual, base::Duration wait)> SetReleaseDownloadLimits;
  std::int64_t DisconnectRetentionDays = 0;     // start-up passes 3
  // Display name of a relay region; absent: the name DerpRegions gives it,
  // else the id itself.
  std::function<std::string(std::string_view regionID)> RegionName;
  std::vector<protocol::DerpRegion> DerpRegions;
  std::function<std::string()> LatestVersion;   // newest agent release; absent: none
  std::shared_ptr<coordsvc::Services> Svc;      // absent: Handler builds one from these fields
  std::function<std::vector<release::VersionInfo>()> ListReleaseVersions;  // absent: none offered
  std::function<bool(std::string_view version)> HasCompleteVersion;
  std::shared_ptr<webui::ServerStat> ServerStat;  // absent: the servers page shows "未启用"
  std::vector<std::string> Listeners;           // configured listener addresses, empty ones left out
  bool MTLSEnabled = false;                     // the TLS listener runs with a certificate authority
  base::Time CoordStartedAt;
  std::vector<std::string> DefaultCoordServers;
  bool Writable = false;                        // this box is the writable primary
  std::string BoxID;                            // slot-note forwarding
  std::string NoteForwardURL;                   // the primary a standby forwards slot notes to
  std::set<std::string, std::less<>> NotePeerBoxIDs;  // standbys whose slot notes the primary accepts
  std::vector<std::string> EdgeHostSuffixes;    // terminal edge hand-off; empty: kDefaultEdgeHostSuffix
  std::string CoordSealSecret;                  // the first server secret (seals host secrets)
  std::string TerminalUpstream;                 // the local terminal daemon
  std::shared_ptr<coordsvc::TerminalRegistry> TerminalRegistry;  // absent: left out of a fall-back Svc
  std::shared_ptr<coordsvc::TermgwClient> TermgwClient;          // absent: none
  std::string WebtermEnvPath;                   // empty: kDefaultWebtermEnvPath (kept in the server)
  // The local terminal session manager: lists and kills this box's
  // terminal sessions (also the fall-back Svc's killer); absent: the box
  // has no terminal sessions.
  std::shared_ptr<webterm::SessionManager> WebtermSessions;
  std::string GwProxySecret;                    // empty: every forward-authentication check refused
  // The app gateway's root domain (services are published as its
  // subdomains; "home" below it is the gateway home host); empty: the
  // gateway listener refuses every check and the sign-on routes refuse.
  std::string RootDomain;
  std::string GwConsoleOrigin;                  // the console's public https origin ("https://host[:port]")
  std::shared_ptr<coordsvc::GatewayDirtier> GwApplier;  // only for a fall-back Svc
  std::string GwStatusPath;                     // empty: kDefaultGwStatusPath
  terminalTunnelLimits TerminalTunnels;         // the terminal proxy's tunnels: idle limit, per-account cap, sweep
};

// The deployment's terminal edge host suffix when Deps names none. A
// reserved name: until a deployment configures its own, no public host
// lies under it.
inline constexpr std::string_view kDefaultEdgeHostSuffix = "edge.velta.invalid";
inline constexpr std::string_view kDefaultWebtermEnvPath = "/etc/velta-webterm/webterm.env";
inline constexpr std::string_view kDefaultGwStatusPath = "/run/caddy-gateway/apply-status.json";

// What a passed session check attaches to the request.
struct sessionInfo {
  std::string AccountID;
  html::Secret CSRF;
  rbac::Subject Subject;
  bool NavCollapsed = false;
  std::string SessionKey;  // SHA-256 of the session cookie (32 bytes)
  std::string ClientIP;
  std::string SessionSrc;    // the session token's source tag
  base::Time SessionExpiry;  // the session token's expiry
};
// The request's session, or null before (or without) the session check.
const sessionInfo* sessionOf(const httpd::Request& r);
// Attaches s as the request's session (the session check does).
void setSession(httpd::Request& r, sessionInfo s);

// The named fragments of the console, built once per process.
const html::Registry* consoleTemplates();

// Builds the console's handler once (start-up), with the process's one
// service layer in Svc.
httpd::Handler Handler(Deps d);
// The handler of the gateway forward-authentication listener: a second,
// minimal console over a plain copy of d (no defaults, no login limiter,
// re-authentication table or settings cache).
httpd::Handler GatewayAuthHandler(Deps d);

}  // namespace webui
