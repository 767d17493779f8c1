// The terminal reverse proxies, the terminal host of a device and the
// gateway-host API wrappers.
#include "internal/webui/terminals/terminal_proxy.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <set>

#include "internal/base/log.h"
#include "internal/base/netip.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/coordsvc/fleet/termgw_client.h"
#include "internal/coordsvc/fleet/terminal_registry.h"
#include "internal/store/frame.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/console_session.h"
#include "internal/webui/frame/guards.h"
#include "internal/webui/frame/reauth.h"
#include "internal/webui/shares/gwauth.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/terminals/terminal_enter.h"
#include "internal/webui/terminals/terminal_paths.h"
#include "internal/webui/terminals/terminal_access.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

namespace {

constexpr std::string_view kForbidden = "forbidden";
constexpr std::string_view kTunnelCapText = "打开的终端过多:请先关闭不用的终端页再试";

// The headers no terminal host ever sees from the browser.
const std::vector<std::string>& droppedHeaders() {
  static const std::vector<std::string> v{"Cookie", "Authorization", "X-Velta-Account"};
  return v;
}

// Every cookie name the console sets or reads, wherever it is defined.
const std::vector<std::string_view>& consoleCookieNames() {
  static const std::vector<std::string_view> v{kSessionCookie, kHostSessionCookie,  csrfCookieName(true),
                                               csrfCookieName(false), kGwStateCookie, kGwCookie,
                                               kNavCollapsedCookie};
  return v;
}

// A cookie's default path: the request path up to its last "/" ("/" when
// that is the first one).
std::string_view defaultCookiePath(std::string_view requestPath) {
  // "/ui/admin/terminal/d-D/x" gives "/ui/admin/terminal/d-D", without the closing slash, and "/x"
  // gives "/".
  if (!requestPath.starts_with('/')) return "/";
  auto last = requestPath.rfind('/');
  return last == 0 ? std::string_view("/") : requestPath.substr(0, last);
}

// One proxy's answer to a failed request: logged with its label, 502 with
// the readable text.
httpd::ReverseProxy::ErrorHandler proxyErrorHandler(std::string label, bool local) {
  // The label is moved into the handler, which outlives this call. The raw failure text goes to
  // the log only; the browser gets the wording of dialFailureText.
  return [label = std::move(label), local](httpd::Request& r, httpd::Response& w, const httpd::ProxyFailure& f) {
    base::Logf("webui: terminal proxy error host={} path={}: {}", label, base::Quote(r.Path()), f.Text);
    failWith(w, dialFailureText(f, local), 502);
  };
}

}  // namespace

// Accepts two forms, "unix:" with an absolute socket path, or host:port with a numeric port. Only
// the spelling is checked; nothing is dialled and the socket need not exist.
base::Result<void> CheckTerminalUpstream(std::string_view upstream) {
  if (upstream.starts_with("unix:")) {
    std::string_view path = upstream.substr(5);
    if (path.empty()) return base::Fail(base::Error("unix: form needs a socket path (unix:/abs/path.sock)"));
    if (path[0] != '/')
      return base::Fail(base::Error(fmt::format("unix socket path must be absolute, got {}", base::Quote(path))));
    return {};
  }
  auto hp = base::SplitHostPort(upstream);
  bool ok = hp && !hp->Host.empty() && !hp->Port.empty() &&
            hp->Port.find_first_not_of("0123456789") == std::string::npos;
  if (ok) {
    // The digits alone don't bound the value: "65536" parses but is out of range, and a number too
    // long for unsigned makes from_chars report an error.
    unsigned value = 0;
    auto [end, ec] = std::from_chars(hp->Port.data(), hp->Port.data() + hp->Port.size(), value);
    ok = ec == std::errc() && end == hp->Port.data() + hp->Port.size() && value >= 1 && value <= 65535;
  }
  if (!ok) {
    return base::Fail(base::Error(
        fmt::format("want host:port (numeric port 1-65535) or unix:/abs/path.sock, got {}", base::Quote(upstream))));
  }
  return {};
}

bool sameAsTerminalUpstream(std::string_view hostURL, std::string_view upstream) {
  if (!hostURL.starts_with("http://")) return false;
  std::string_view rest = hostURL.substr(7);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  return !upstream.empty() && rest == upstream;
}

// The order of the tests matters: a timeout is answered first, whatever the other fields say, then
// the local socket cases, then a refused connection, then other dial failures. What remains failed
// after the dial.
std::string dialFailureText(const httpd::ProxyFailure& f, bool local) {
  if (f.Timeout) {
    return local ? "终端服务未就绪:连接本机 ttyd 超时(ttyd 未运行或卡死?)"
                 : "无法连接终端宿主:网络超时(overlay 断链或宿主不可达,非 ttyd 故障)";
  }
  // On a unix socket the errno tells two states apart: ENOENT means there is no socket file,
  // ECONNREFUSED that the file is there with nobody listening.
  if (f.Dial && f.Unix && local) {
    if (f.Errno == ENOENT)
      return "终端服务未就绪:本机 ttyd 未运行或 socket 不存在(socket 文件不存在:ttyd 未起,或 ttyd unit 与 "
             "--terminal-upstream 指的路径不同)";
    if (f.Errno == ECONNREFUSED)
      return "终端服务未就绪:本机 ttyd 未运行或 socket 不存在(socket 文件在、无人监听:ttyd 未起,残留 socket)";
    return "终端服务未就绪:本机 ttyd 未运行或 socket 不存在(unix socket 拨号失败,详见服务端日志)";
  }
  if (f.Dial && f.Errno == ECONNREFUSED)
    return local ? "终端服务未就绪:本机 ttyd 未监听(ttyd 未运行?)" : "无法连接终端宿主:连接被拒(宿主上 termgw 未监听)";
  if (f.Dial) return "无法连接终端宿主:直连失败(宿主不可达或网络异常,详见服务端日志)";
  return "终端代理失败(详见服务端日志)";
}

// Decides whether a Set-Cookie from the terminal host is passed on to the browser. It must have a
// name the console doesn't use, no domain, and a path under the terminal proxy, given or by
// default; anything else is refused.
bool proxiedSetCookieAllowed(std::string_view setCookie, std::string_view requestPath) {
  auto semi = setCookie.find(';');
  std::string_view pair = setCookie.substr(0, semi);
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = base::TrimSpace(pair.substr(0, eq));
  if (name.empty()) return false;
  // Compared without regard to case, so a name differing from a console cookie only in capitals is
  // refused too.
  for (std::string_view own : consoleCookieNames())
    if (asciiEqualFold(name, own)) return false;
  bool hasPath = false;
  auto inside = [](std::string_view path) { return path.starts_with(kTerminalProxyPath); };
  std::string_view attrs = semi == std::string_view::npos ? std::string_view() : setCookie.substr(semi + 1);
  // Goes through all attributes, not just up to the first Path, so with a repeated Path each one
  // has to lie inside. Other attributes are passed over.
  while (!attrs.empty()) {
    auto next = attrs.find(';');
    std::string_view av = attrs.substr(0, next);
    attrs = next == std::string_view::npos ? std::string_view() : attrs.substr(next + 1);
    auto aeq = av.find('=');
    std::string_view key = base::TrimSpace(av.substr(0, aeq));
    std::string_view value = aeq == std::string_view::npos ? std::string_view() : base::TrimSpace(av.substr(aeq + 1));
    if (asciiEqualFold(key, "Domain")) {
      if (!value.empty()) return false;  // a domain cookie also reaches other hosts
    } else if (asciiEqualFold(key, "Path")) {
      hasPath = true;
      // A Path that is empty or doesn't begin with "/" counts as the default path of the request,
      // which is how browsers read it.
      if (!inside(value.starts_with('/') ? value : defaultCookiePath(requestPath))) return false;
    }
  }
  // Without a Path the request's own default decides. Set from "/ui/admin/terminal/d-D/" it is
  // inside; from "/ui/admin/terminal/" the default loses its closing slash and the cookie is
  // refused.
  return hasPath || inside(defaultCookiePath(requestPath));
}

std::shared_ptr<httpd::ReverseProxy> newLocalTerminalProxy(std::string_view upstream) {
  httpd::ProxyUpstream up;
  // A bare "unix:" has no socket path and is not taken as the socket form. Only the socket form
  // sets a dial timeout here.
  if (upstream.size() > 5 && upstream.starts_with("unix:")) {
    up.Host = "ttyd.local";
    up.UnixSocket = std::string(upstream.substr(5));
    up.DialTimeout = std::chrono::seconds(10);
  } else {
    up.Host = std::string(upstream);
  }
  return std::make_shared<httpd::ReverseProxy>(std::move(up), proxyErrorHandler(std::string(kLocalTerminalHost), true));
}

// Keeps the sessions whose name belongs to one of the devices' slots and whose owner fits, keyed
// by name. If a name comes twice, the later session wins.
std::map<std::string, termproto::Session> filterRemoteSessionsForDevices(
    const std::vector<termproto::HostWebtermSession>& sessions, const std::vector<protocol::Device>& devices,
    std::string_view ownerUser, bool requireOwner) {
  std::set<std::string, std::less<>> names;
  for (const auto& d : devices) {
    // Slots run from 1 to 5, so one device adds up to five names, and a session outside those
    // slots is left out of the result.
    for (int slot = 1; slot <= 5; ++slot) names.insert("web-" + termproto::DeriveTerminalSlotArg(d.VirtualIP, d.ID, slot));
  }
  std::map<std::string, termproto::Session> out;
  for (const auto& s : sessions) {
    if (!names.contains(s.Name)) continue;
    // A session without an owner counts only when requireOwner is false; one with a different
    // owner is left out either way.
    if (s.OwnerUser == ownerUser || (s.OwnerUser.empty() && !requireOwner)) out[s.Name] = s;
  }
  return out;
}

// ---- the console server's part

namespace {

// One proxy per gateway host of the set with a usable URL.
std::shared_ptr<const termgwProxyTable> buildTermgwProxies(const webterm::HostSet& set) {
  auto t = std::make_shared<termgwProxyTable>();
  t->gen = set.Gen;
  for (const auto& [id, h] : set.Hosts) {
    // The local daemon has its own proxy in the server and needs no place in this table.
    if (id == kLocalTerminalHost) continue;
    auto u = base::ParseUrl(h.URL);
    if (!u || u->Host.empty()) {
      base::Logf("webui: termgw host {} has unparseable URL {}, skipping: {}", base::Quote(id), base::Quote(h.URL),
                 u ? std::string("no host") : u.error().Text());
      continue;
    }
    // Scheme, host and port only: a path, query, fragment or user
    // information of the stored URL never comes before the request's own.
    httpd::ProxyUpstream up{.Scheme = u->Scheme, .Host = u->Host};
    t->proxies.emplace(id, std::make_shared<httpd::ReverseProxy>(std::move(up), proxyErrorHandler(id, false)));
  }
  return t;
}

// The host's proxy from the table of set's generation (built anew when the
// generation moved on); none for a host without one.
std::shared_ptr<httpd::ReverseProxy> termgwProxy(server& s, const webterm::HostSet& set, std::string_view hostID) {
  // Works on one loaded table from here on, so a swap by another request can't change it midway. A
  // new generation replaces the whole table; the published one is const and is not edited.
  auto t = s.termgwProxies.load();
  if (!t || t->gen != set.Gen) {
    t = buildTermgwProxies(set);
    s.termgwProxies.store(t);  // a concurrent builder may win; both tables are alike
  }
  auto it = t->proxies.find(hostID);
  // The shared pointer keeps the proxy alive for the caller even if the table is replaced while a
  // request is being served.
  return it == t->proxies.end() ? nullptr : it->second;
}

// The host a request is proxied to and the bearer it carries; the local
// daemon, logged, when the host has no issuer, bearer or proxy.
terminalProxyTarget resolveTerminalProxyTarget(server& s, const webterm::HostSet& set, std::string_view hostID) {
  const terminalProxyTarget local{std::string(kLocalTerminalHost), s.terminalProxy, ""};
  auto host = set.Hosts.find(hostID);
  // Not remote when the host is unknown, is the local one, or has a URL that leads to the very
  // daemon the local proxy serves. Such a host ends at the local proxy without a bearer.
  const bool remote = host != set.Hosts.end() && hostID != kLocalTerminalHost &&
                      !sameAsTerminalUpstream(host->second.URL, s.deps.TerminalUpstream);
  auto iss = set.Issuers.find(hostID);
  if (iss == set.Issuers.end() || !iss->second) {
    // Only a remote host is worth a log line; for the local one, having no issuer is no surprise.
    if (remote)
      base::Logf("webui: termgw host {} has no issuer in the resolved snapshot, falling back to local",
                 base::Quote(hostID));
    return local;
  }
  auto tok = iss->second->IssueTermgwInternal(hostID);
  if (!tok) {
    base::Logf("webui: mint termgw internal bearer for host {} failed, falling back to local: {}", base::Quote(hostID),
               tok.error().Text());
    return local;
  }
  if (!remote) return local;  // the local daemon never gets the token
  // Host, proxy and bearer are returned together, so the token goes only to the host it was issued
  // for.
  if (auto p = termgwProxy(s, set, hostID)) return {std::string(hostID), std::move(p), std::move(*tok)};
  base::Logf("webui: termgw host {} has no proxy in the resolved snapshot, falling back to local", base::Quote(hostID));
  return local;
}

// Deps' client, else the server's own, built at first use.
const termgwclient::Client& termgwClient(server& s) {
  if (s.deps.TermgwClient) return *s.deps.TermgwClient;
  // call_once lets concurrent first requests build a single client; the server owns it, so the
  // returned reference stays good after the request.
  std::call_once(s.termgwClientOnce, [&s] { s.termgwClientOwn = std::make_shared<const termgwclient::Client>(); });
  return *s.termgwClientOwn;
}

// The proxy route's access check (none: 403): the device of the path and
// the terminal argument must be the viewer's to open.
std::optional<terminalProxyAccess> authorizeTerminalProxy(server& s, httpd::Request& r) {
  // Either permission gets a request past this line; which device and account it may open is
  // decided by the checks below. Each failure gives the same nullopt, so the caller can't tell the
  // reasons apart.
  if (!can(r, "terminal.use@self") && !can(r, "terminal.use@all")) return std::nullopt;
  const std::string viewer = accountIDFrom(r);
  terminalProxyAccess out;
  auto seg = termproto::ParseDevicePathSeg(r.EscapedPath());
  if (seg.Found) {
    auto id = base::PathUnescape(seg.DeviceID);
    if (!id) return std::nullopt;
    out.DeviceID = std::move(*id);
    if (!authorizeTerminalDevice(s, r, viewer, out.DeviceID)) return std::nullopt;
  }
  out.Path = terminalUpstreamPath(seg.Rest);
  if (out.Path.empty()) return std::nullopt;
  // Without an "arg" the query goes on as the browser wrote it, once it has parsed; with one it is
  // replaced below by the re-encoded form.
  out.Query = r.RawQuery();
  auto parsed = base::ParseQuery(out.Query);
  if (!parsed) return std::nullopt;
  const auto& args = parsed->All("arg");
  if (!args.empty()) {
    auto target = authorizeTerminalArg(s, r, viewer, args.front());
    if (!target) return std::nullopt;
    // The first arg names the target, the rest are presets, and one invalid preset refuses the
    // whole request. For account A, "arg=vip1&arg=htop" goes upstream as
    // "arg=A&arg=vip1&arg=htop".
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (!termproto::ValidatePreset(args[i])) return std::nullopt;
    }
    out.Query = withAccountArg(*parsed, target->AccountID);
  }
  return out;
}

}  // namespace

webterm::HostSet termgwSet(server& s, httpd::Request& r) {
  webterm::HostSet out;
  if (s.deps.TerminalRegistry) {
    // Copied, because the local host is added below and the registry's snapshot must not change.
    // With no registry or no snapshot the set holds the local host alone.
    if (auto snap = s.deps.TerminalRegistry->Snapshot(r.ctx())) out = *snap;
  }
  // Written last, so it replaces a host that the snapshot lists under the same ID.
  out.Hosts[std::string(kLocalTerminalHost)] = webterm::Host{.Name = std::string(kLocalTerminalHostName)};
  return out;
}

// Gives the host and the entry ID bound to the device for this account. Whatever goes wrong ends
// in the local host with an empty entry ID, so callers need no error path.
std::pair<std::string, std::string> resolveDeviceBinding(server& s, httpd::Request& r, const webterm::HostSet& set,
                                                         std::string_view deviceID, std::string_view account) {
  const std::pair<std::string, std::string> local{std::string(kLocalTerminalHost), ""};
  if (deviceID.empty()) return local;
  auto full = coordsvc::StoreFrom(*s.deps.Store);
  if (!full) return local;
  auto b = full->GetDeviceTerminalBinding(r.ctx(), deviceID, account);
  if (!b) {
    // A device without a binding is the ordinary case and stays out of the log; other store errors
    // are logged.
    if (!base::Is(b.error(), store::ErrNotFound))
      base::Logf("webui: get device terminal host for {} failed, falling back to local: {}", base::Quote(deviceID),
                 b.error().Text());
    return local;
  }
  if (b->Host.empty() || b->Host == kLocalTerminalHost) return local;
  // Asks for a usable proxy, not just for the ID in the set, so a host whose URL was skipped when
  // the table was built counts as not registered.
  if (termgwProxy(s, set, b->Host)) return {b->Host, b->EntryID};
  base::Logf("webui: device terminal host {} for device {} not registered, falling back to local", base::Quote(b->Host),
             base::Quote(deviceID));
  return local;
}

// Unlike the proxy route, this gives an error instead of falling back to the local daemon: a
// caller that names a host gets that host or nothing.
base::Result<termgwclient::Target> termgwTarget(server& s, httpd::Request& r, std::string_view hostID) {
  auto set = termgwSet(s, r);
  auto h = set.Hosts.find(hostID);
  if (h == set.Hosts.end())
    return base::Fail(base::Error(fmt::format("termgw: host {} not registered", base::Quote(hostID))));
  auto iss = set.Issuers.find(hostID);
  if (iss == set.Issuers.end() || !iss->second)
    return base::Fail(base::Error(fmt::format("termgw: no issuer for host {}", base::Quote(hostID))));
  return termgwclient::Target{std::string(hostID), h->second.URL, termgwclient::IssuerBearer(iss->second)};
}

base::Result<std::vector<termproto::HostWebtermSession>> termgwSessions(server& s, httpd::Request& r,
                                                                        std::string_view hostID) {
  auto t = termgwTarget(s, r, hostID);
  if (!t) return std::unexpected(t.error());
  return termgwClient(s).Sessions(r.ctx(), *t);
}

const remoteSessionsFetch& termgwSessionsCached(server& s, httpd::Request& r, remoteSessionsCache& cache,
                                                std::string_view hostID) {
  // Failures are kept as well as results, so a host that can't be reached is asked once per cache,
  // not once per device. The reference points into the cache, which must outlive its use.
  if (auto it = cache.find(hostID); it != cache.end()) return it->second;
  remoteSessionsFetch f;
  if (auto got = termgwSessions(s, r, hostID)) f.sessions = std::move(*got);
  else f.err = got.error();
  return cache.emplace(std::string(hostID), std::move(f)).first->second;
}

// Looks at neither the session's name nor its owner; whether the viewer may end it has to be
// settled by the caller.
base::Result<void> termgwKill(server& s, httpd::Request& r, std::string_view hostID, std::string_view session) {
  auto t = termgwTarget(s, r, hostID);
  if (!t) return std::unexpected(t.error());
  return termgwClient(s).Kill(r.ctx(), *t, session);
}

base::Result<void> termgwKillOwned(server& s, httpd::Request& r, std::string_view hostID, std::string_view session,
                                   std::string_view ownerUser) {
  auto t = termgwTarget(s, r, hostID);
  if (!t) return std::unexpected(t.error());
  return termgwClient(s).KillOwned(r.ctx(), *t, session, ownerUser);
}

// Repeats the opening checks for a tunnel already running: it makes a GET with the granted target,
// looks the session up again and runs the same access check as the route. An empty string means
// the tunnel may stay; otherwise it is the reason to end it.
std::string terminalTunnelRecheck(server& s, const terminalTunnelGrant& g) {
  auto r = httpd::Request::Make("GET", g.Target);
  if (!r) return "access ended";
  auto live = liveConsoleSession(s, r->ctx(), g.SessionCookie);
  // A live session is not enough: it must still belong to the account the tunnel was opened for.
  if (!live || live->AccountID != g.AccountID) return "session ended";
  auto who = s.sessionSubject(r->ctx(), *live);
  if (!who) return "access ended";
  // Must come before the access check, which reads the viewer from the request's session.
  setSession(*r, sessionInfo{.AccountID = live->AccountID, .Subject = std::move(*who)});
  if (!authorizeTerminalProxy(s, *r)) return "access ended";
  return "";
}

void proxyTerminal(server& s, httpd::Request& r, httpd::Response& w) {
  // Removed before the access check, so a value sent by the browser is gone by the time anything
  // below reads the request.
  r.MutableHeader().Del("X-Velta-Account");
  auto access = authorizeTerminalProxy(s, r);
  if (!access) return failForbidden(w, kForbidden);
  const std::string viewer = accountIDFrom(r);

  webterm::HostSet set;
  std::string host(kLocalTerminalHost);
  if (!access->DeviceID.empty()) {
    set = termgwSet(s, r);
    auto v = terminalViewerDecisionByID(s, r, access->DeviceID);
    // The binding is looked up for the account of the viewer decision, which need not be the
    // viewer's own. With no decision the host stays local.
    if (v.Kind != terminalViewerKind::none) host = resolveDeviceBinding(s, r, set, access->DeviceID, v.AccountID).first;
  }

  auto t = resolveTerminalProxyTarget(s, set, host);
  // The fallback target carries the server's local proxy, which can be null; this answers it with
  // a 502.
  if (!t.Proxy) return failWith(w, "终端代理失败(详见服务端日志)", 502);
  // A protocol upgrade becomes a tunnel: it needs room under the viewer's
  // cap before it goes upstream, and is held with what let it through.
  const bool upgrade = r.Header().Has("Upgrade") && s.tunnels;
  // Empty both for a plain request and for a viewer at the cap, which is why the test below looks
  // at upgrade as well.
  auto place = [&]() -> std::optional<terminalTunnels::Place> {
    if (!upgrade) return std::nullopt;
    return s.tunnels->Reserve(viewer, r.EscapedPath());
  }();
  if (upgrade && !place) return failWith(w, kTunnelCapText, 429);
  auto tunnel = t.Proxy->Serve(
      r, w,
      httpd::ProxyRequest{.EscapedPath = access->Path, .RawQuery = access->Query, .Drop = droppedHeaders(),
                          .Bearer = t.Bearer,
                          .KeepSetCookie = [browserPath = r.EscapedPath()](std::string_view c) {
                            return proxiedSetCookieAllowed(c, browserPath);
                          }});
  if (tunnel && place) {
    // The grant keeps the viewer, the session cookie and the full target, which is what
    // terminalTunnelRecheck needs to run the checks again.
    s.tunnels->Add(std::move(*place), std::move(tunnel),
                   terminalTunnelGrant{.AccountID = viewer, .SessionCookie = sessionToken(r), .Target = r.Target()});
  }
}

}  // namespace webui
