// The console server: the state every console handler works over (its
// dependencies, the service layer, templates, sessions, settings, the
// terminal proxy's tables) and the frame's own services (sign-in, the
// session check, the per-target checks, the page frame, the route table).
// Handler builds it (server.cpp); each page family's handlers are free
// functions over it in the family's own folder, which registers them
// through its family.h.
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

#include "internal/coordsvc/core/deps.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/proxy.h"
#include "internal/termgwclient/termgwclient.h"
#include "internal/token/gateway.h"
#include "internal/webui/frame/authz.h"
#include "internal/webui/frame/frame.h"
#include "internal/webui/html/html.h"
#include "internal/webui/frame/routes.h"
#include "internal/webui/frame/secret_handoff.h"
#include "internal/webui/frame/server.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/frame/tasks.h"
#include "internal/webui/frame/settings.h"

namespace webui {

// The parts of the terminal family that the server holds, by name only.
struct termgwProxyTable;
class slotNoteOverlay;
class slotNoteForwarder;
class shareDevTermProvider;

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

  // The page frame of the signed-in request (frame.cpp). Only a failed
  // account load is an error; the theme, the device count and the
  // device-terminal item degrade and log.
  base::Result<webui::baseData> baseData(httpd::Request& r, std::string_view active);

  // Helpers the handlers of several pages share (server.cpp). auditActor:
  // the signed-in account's e-mail, else "acct:<id>". noteEditErr answers
  // 200 with the note dialog's error.
  std::string auditActor(httpd::Request& r);
  void noteEditErr(httpd::Response& w, std::string_view message);

  // The route table (routes.cpp) and its registration.
  std::vector<routeSpec> routeSpecs();
  httpd::Handler wrapRoute(std::string_view pattern, reqKind kind, const std::string& cap, httpd::Handler h,
                           writeBody body = writeBody::form);
  void registerRoutes(httpd::Router& mux);
  // The console's middleware chain: frame guard, cross-origin guard,
  // read-only guard, router.
  httpd::Handler routes();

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
  secretHandoff handoffs;  // secrets a write hands to the page it redirects to (a new auth key)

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
