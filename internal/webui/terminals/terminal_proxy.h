// The terminal reverse proxies and the choice of terminal host: the local
// terminal daemon ("coord"), one proxy per registered terminal gateway
// host, the upstream check start-up shares, the readable dial-failure
// texts, the session filter of the gateway-host wrappers, and the proxy
// route and the wrappers themselves, free functions of the console server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/proxy.h"
#include "internal/protocol/devices.h"
#include "internal/termgwclient/termgwclient.h"
#include "internal/termproto/termproto.h"
#include "internal/webterm/registry.h"

namespace webui {

class server;
struct terminalTunnelGrant;

// The coordinator's own terminal host.
inline constexpr std::string_view kLocalTerminalHost = "coord";
inline constexpr std::string_view kLocalTerminalHostName = "本机(当前 coord)";

// The gateway proxies built for one host-set generation.
struct termgwProxyTable {
  std::uint64_t gen = 0;
  std::map<std::string, std::shared_ptr<httpd::ReverseProxy>, std::less<>> proxies;
};

// The host actually used, its proxy, the bearer it sends ("" for the local
// daemon, which never gets one).
struct terminalProxyTarget {
  std::string HostID;
  std::shared_ptr<httpd::ReverseProxy> Proxy;
  std::string Bearer;
};

// What the proxy route lets a request through to: the device of its path
// ("" without one), and the path and query the daemon is asked for.
struct terminalProxyAccess {
  std::string DeviceID;
  std::string Path;
  std::string Query;
};

// One gateway host's session list for a page build, error included.
struct remoteSessionsFetch {
  std::vector<termproto::HostWebtermSession> sessions;
  std::optional<base::Error> err;
};
using remoteSessionsCache = std::map<std::string, remoteSessionsFetch, std::less<>>;

// "host:port" (numeric port 1-65535) or "unix:" and an absolute path.
base::Result<void> CheckTerminalUpstream(std::string_view upstream);
// Whether a gateway host's URL is the local daemon itself: "http://" +
// upstream, one trailing "/" allowed.
bool sameAsTerminalUpstream(std::string_view hostURL, std::string_view upstream);

// The person-readable text of a failed proxied request.
std::string dialFailureText(const httpd::ProxyFailure& f, bool local);

// Whether the raw query parses as a URL query: no malformed escape, no ";".
bool queryParsable(std::string_view rawQuery);

// The path the daemon is asked for, from the path left after the device
// segment (escaped): every segment decoded and escaped again, refused
// ("") for a "." or ".." segment, an encoded "/" or any "\", or a path
// outside "/ui/admin/terminal/". The gateway's bearer authorises the
// host's whole API, so nothing else may reach it.
std::string terminalUpstreamPath(std::string_view escapedRest);

// Whether a terminal host's "Set-Cookie" value may reach the browser in
// the answer to requestPath (escaped, as the browser asked for it), read
// as a browser stores it (RFC 6265): only a host-only cookie (no Domain)
// whose path keeps it below "/ui/admin/terminal/" (a missing or relative
// Path is the request path's directory; every Path it carries is judged)
// and whose name is none of the console's own, compared without case. A
// value without a name is dropped too.
bool proxiedSetCookieAllowed(std::string_view setCookie, std::string_view requestPath);

// The reverse proxy to the local daemon ("unix:/path" or "host:port").
std::shared_ptr<httpd::ReverseProxy> newLocalTerminalProxy(std::string_view upstream);

// The sessions of the given devices' slots held by ownerUser, or without
// an owner unless requireOwner: session name -> session.
std::map<std::string, termproto::Session> filterRemoteSessionsForDevices(
    const std::vector<termproto::HostWebtermSession>& sessions, const std::vector<protocol::Device>& devices,
    std::string_view ownerUser, bool requireOwner);

// The terminal hosts and the gateway-host API. Host-resolution problems
// fall back to the local daemon and log why.
webterm::HostSet termgwSet(server& s, httpd::Request& r);
// (host id, entry id) of the device for the binding account.
std::pair<std::string, std::string> resolveDeviceBinding(server& s, httpd::Request& r, const webterm::HostSet& set,
                                                         std::string_view deviceID, std::string_view account);
base::Result<termgwclient::Target> termgwTarget(server& s, httpd::Request& r, std::string_view hostID);
base::Result<std::vector<termproto::HostWebtermSession>> termgwSessions(server& s, httpd::Request& r,
                                                                        std::string_view hostID);
const remoteSessionsFetch& termgwSessionsCached(server& s, httpd::Request& r, remoteSessionsCache& cache,
                                                std::string_view hostID);
base::Result<void> termgwKill(server& s, httpd::Request& r, std::string_view hostID, std::string_view session);
base::Result<void> termgwKillOwned(server& s, httpd::Request& r, std::string_view hostID, std::string_view session,
                                   std::string_view ownerUser);

// GET "/ui/admin/terminal/": the viewer's terminals through the proxy of
// the device's host, refused with 403 by its access check, which every
// tunnel it opened passes again on each sweep (terminalTunnelRecheck: why
// not, or "").
std::string terminalTunnelRecheck(server& s, const terminalTunnelGrant& g);
void proxyTerminal(server& s, httpd::Request& r, httpd::Response& w);

}  // namespace webui
