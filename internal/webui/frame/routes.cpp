// The frame's own routes (static files, sign-in, sign-out, ping), the
// helpers the families' route sections use, and the registration of the
// whole table with the gate each record asks for, under the listener's
// middleware chain.
#include "internal/webui/frame/routes.h"

#include "internal/base/log.h"
#include "internal/webui/frame/assembly.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/guards.h"
#include "internal/webui/frame/reauth.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

bool navCollapsedOf(const httpd::Request& r) {
  // A missing cookie yields an empty optional, which never equals one holding "1", so the sidebar
  // stays open by default.
  return webhttp::Cookie(r, kNavCollapsedCookie) == std::optional<std::string>("1");
}

namespace {

void rootRedirect(httpd::Request& r, httpd::Response& w) { httpd::Redirect(r, w, "/ui/devices", 302); }

// The session check's answer on the JSON kind instead of the sign-in redirect.
void unauthenticatedJSON(httpd::Request&, httpd::Response& w) { failJSON(w, 401, "unauthorized"); }

}  // namespace

// With no guard set the handler comes back unchanged. newConsoleServer sets the guard before it
// returns, ahead of the route table being built.
httpd::Handler bulkGuarded(server& s, httpd::Handler h) {
  // The re-authentication guard sits inside the capability check.
  return s.bulkReauthGuard ? s.bulkReauthGuard(std::move(h)) : h;
}

// An empty handler means the page is not installed, either because there is no lookup at all or
// because the lookup knows no such name. registerRoutes skips such records.
httpd::Handler terminalPage(server& s, std::string_view name) {
  if (!s.terminalPages) return {};
  return s.terminalPages(name);
}

// The handler shares ownership of the server, so the server lives as long as its routes do. It
// must therefore already be held by a shared_ptr when this is called.
httpd::Handler pageOf(server& s, void (*f)(server&, httpd::Request&, httpd::Response&)) {
  return [self = s.shared_from_this(), f](httpd::Request& r, httpd::Response& w) { f(*self, r, w); };
}

std::vector<routeSpec> frameSignInRoutes(server& s) {
  return {
      {"GET /ui/static/", pub(), serveStatic},
      {"GET /{$}", pub(), rootRedirect},
      {"GET /ui/{$}", pub(), rootRedirect},
      {"GET /ui/login", pub(), s.bind(&server::getLogin)},
      {"POST /ui/login", pub(), s.bind(&server::postLogin)},
      {"GET /ui/ping", pub(), getPing},
  };
}

std::vector<routeSpec> frameSessionRoutes(server& s) {
  return {
      {"POST /ui/logout", signedIn(), s.bind(&server::postLogout)},
      {"POST /ui/reauth", signedIn(), pageOf(s, postReauth)},
  };
}

std::vector<routeSpec> server::routeSpecs() {
  std::vector<routeSpec> out;
  for (auto section : consoleAssembly().routes) {
    for (routeSpec& r : section(*this)) out.push_back(std::move(r));
  }
  return out;
}

// The session check is always the outer layer and the capability or owner check the inner one,
// because the inner one needs the subject that authWith stores on the request.
httpd::Handler server::wrapRoute(std::string_view, reqKind kind, const std::string& capability, httpd::Handler h,
                                 writeBody body) {
  const authOptions opts{.body = body};
  switch (kind) {
    case reqKind::reqPublic:
      return h;
    // The renew gate, when installed, goes outside the session check and so sees the request
    // first. This kind skips the CSRF check and answers a missing session with a 401 in JSON, not
    // with a redirect.
    case reqKind::reqCapabilityJSON: {
      authOptions json{.skipCSRF = true, .unauthenticated = unauthenticatedJSON, .body = body};
      httpd::Handler inner = authWith(std::move(json), requireCapabilityJSON(capability, std::move(h)));
      return devtermRenewGate ? devtermRenewGate(std::move(inner)) : inner;
    }
    case reqKind::reqCapability:
      return authWith(opts, requireCapability(capability, std::move(h)));
    case reqKind::reqOwner:
      return authWith(opts, requireOwner(std::move(h)));
    case reqKind::reqSignedIn:
      break;
  }
  return authWith(opts, std::move(h));
}

void server::registerRoutes(httpd::Router& mux) {
  for (routeSpec& s : routeSpecs()) {
    if (!s.handler) continue;  // a terminal page not installed
    httpd::Handler h = wrapRoute(s.pattern, s.req.kind, s.req.cap, std::move(s.handler), s.body);
    // Wrapped around the finished gate, not the bare handler, so that refusals from the session
    // and capability checks pass through it too.
    if (s.carry == answers::secret) h = httpd::NoStore(std::move(h));
    mux.MustHandle(s.pattern, std::move(h));
  }
}

httpd::Handler server::routes() {
  auto mux = std::make_shared<httpd::Router>();
  registerRoutes(*mux);
  // Requests go through the guards from the outside in: frameGuard, crossOriginGuard,
  // readOnlyGuard, then the router. A request refused by one of them never reaches a route's
  // session check.
  return frameGuard(crossOriginGuard(readOnlyGuard(deps.Writable, mux->AsHandler())));
}

}  // namespace webui
