// App gateway sign-on: the return-address checks, the gateway cookie and
// the authorize, callback and forward-auth handlers.
#include "internal/webui/shares/gwauth.h"

#include <memory>
#include <set>

#include "internal/base/url.h"
#include "internal/httpd/router.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/random.h"
#include "internal/webui/frame/console_session.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/webhttp/webhttp.h"
#include "internal/webui/frame/assembly.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/shares/gwauth_urls.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/server.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui {

gwLabelPredicate isRegisteredGatewayLabel(server& s, const base::Context& ctx) {
  auto labels = std::make_shared<std::set<std::string, std::less<>>>();
  if (auto list = s.deps.Store->ListGatewayServices(ctx)) {
    for (const store::GatewayService& g : *list) {
      if (g.Enabled && g.AuthMode == "members") labels->insert(g.Subdomain);
    }
  }
  return [labels](std::string_view label) { return labels->contains(label); };
}

gwLabelPredicate gatewayRDPredicate(server& s, const base::Context& ctx) {
  // The listing is read only when a label other than "home" is asked for.
  return [&s, ctx, registered = std::optional<gwLabelPredicate>()](std::string_view label) mutable {
    if (label == kGwHomeLabel) return true;
    if (!registered) registered = isRegisteredGatewayLabel(s, ctx);
    return (*registered)(label);
  };
}

namespace {

webhttp::SetCookie gwCookie(std::string_view name, std::string value) {
  return webhttp::SetCookie{.Name = std::string(name), .Value = std::move(value), .Path = "/", .HttpOnly = true,
                            .Secure = true, .SameSite = webhttp::SetCookie::SameSiteMode::Lax};
}

std::string homeHost(std::string_view rootDomain) { return std::string(kGwHomeLabel) + "." + std::string(rootDomain); }

// The account of the request's gateway cookie for the host: the cookie
// verifies for that host, and the console session it was made from is
// still live (not expired, not signed out, not older than the account's
// last password write, its account still there). A cookie that names no
// session or not its expiry (made before cookies named them) counts as
// none: its browser goes through the console's sign-on again and gets one
// that does. As no cookie outlives its session, a session's sign-out is
// needed only until the session's own expiry.
std::shared_ptr<protocol::Account> gatewayCookieAccount(server& s, httpd::Request& r, std::string_view host) {
  auto cookie = webhttp::Cookie(r, kGwCookie);
  if (!cookie || host.empty()) return nullptr;
  auto claims = s.deps.Tokens->VerifyGatewayCookieClaims(*cookie, host);
  if (!claims || claims->SessionExpiry.IsZero()) return nullptr;
  return liveSessionAccount(s, r.ctx(), claims->AccountID, claims->Session);
}

// The start of the sign-on exchange: a fresh state in its cookie and a
// redirect to the console's authorize route.
void redirectToAuthorize(server& s, httpd::Response& w, httpd::Request& r, std::string_view host) {
  if (host.empty()) return failUnauthorized(w, "unauthorized");
  auto raw = crypto::RandomBytes(16);
  if (!raw) return failInternal(w, "state failed");
  const std::string state = crypto::HexEncode(*raw);
  webhttp::SetCookie c = gwCookie(kGwStateCookie, state);
  c.MaxAge = kGwStateMaxAge;
  webhttp::AddSetCookie(w, c);
  httpd::Redirect(r, w, gwAuthorizeURL(s.deps.GwConsoleOrigin, host, r.Header().Get("X-Forwarded-Uri"), state), 302);
}

// The forward-authentication check of the gateway listener.
void handleGatewayAuth(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string given = r.Header().Get("X-Gw-Proxy-Secret");
  if (s.deps.GwProxySecret.empty() || !crypto::ConstantTimeEqual(given, s.deps.GwProxySecret)) {
    return failForbidden(w, "forbidden");
  }
  const std::string host = r.Header().Get("X-Gw-Service-Host");
  if (s.deps.RootDomain.empty()) return failForbidden(w, "forbidden");
  if (auto acct = gatewayCookieAccount(s, r, host)) {
    if (host == homeHost(s.deps.RootDomain) || isOwnerEmail(s.deps.AdminEmail, acct->Email)) return;
    auto ok = s.deps.Store->IsAccountAuthorizedForService(r.ctx(), acct->ID, gwLabelOf(host, s.deps.RootDomain));
    if (ok && *ok) return;
    return failForbidden(w, "forbidden");
  }
  redirectToAuthorize(s, w, r, host);
}

}  // namespace

void handleGatewayAuthorize(server& s, httpd::Request& r, httpd::Response& w) {
  w.Header().Set("Referrer-Policy", "no-referrer");
  const base::Values query = base::ParseQueryValues(r.RawQuery());
  const auto account = [] (httpd::Request& r, httpd::Response& w) { httpd::Redirect(r, w, "/ui/account", 302); };
  auto rd = validateRD(query.Get("rd"), s.deps.RootDomain, gatewayRDPredicate(s, r.ctx()));
  if (!rd || !isHex32(query.Get("state"))) return account(r, w);
  const sessionInfo* sess = sessionOf(r);
  if (!sess) return account(r, w);
  if (rd->host != homeHost(s.deps.RootDomain) && !sess->Subject.IsOwner) {
    auto ok = s.deps.Store->IsAccountAuthorizedForService(r.ctx(), sess->AccountID, gwLabelOf(rd->host, s.deps.RootDomain));
    if (!ok || !*ok) return account(r, w);
  }
  auto token = s.deps.Tokens->IssueGatewayOneTime(sess->AccountID, rd->host, query.Get("state"), sess->SessionSrc,
                                                  sess->SessionExpiry);
  if (!token) return failInternal(w, "token issue failed");
  base::Values q;
  q.Set("rd", rd->canonical);
  q.Set("token", *token);
  httpd::Redirect(r, w, "https://" + rd->host + "/gw/callback?" + q.Encode(), 302);
}

void handleGatewayCallback(server& s, httpd::Request& r, httpd::Response& w) {
  const base::Values query = base::ParseQueryValues(r.RawQuery());
  if (!s.gwOneTime) return failForbidden(w, "invalid or expired token");
  auto claims = s.gwOneTime->Consume(*s.deps.Tokens, query.Get("token"));
  if (!claims) return failForbidden(w, "invalid or expired token");
  if (r.Host() != claims->Dst) return failForbidden(w, "wrong callback host");
  const std::optional<std::string> state = webhttp::Cookie(r, kGwStateCookie);
  webhttp::SetCookie del = gwCookie(kGwStateCookie, "");
  del.MaxAge = -1;
  webhttp::AddSetCookie(w, del);
  if (!state || !crypto::ConstantTimeEqual(*state, claims->Nonce)) return failForbidden(w, "state mismatch");
  auto rd = validateRD(query.Get("rd"), s.deps.RootDomain, gatewayRDPredicate(s, r.ctx()));
  if (!rd || rd->host != claims->Dst) return failForbidden(w, "rd rejected");
  auto issued = s.deps.Tokens->IssueGatewayCookie(claims->AccountID, rd->host,
                                                  std::chrono::seconds(kGwCookieLifetimeSeconds), claims->Session,
                                                  claims->SessionExpiry);
  if (!issued) return failInternal(w, "cookie issue failed");
  webhttp::SetCookie c = gwCookie(kGwCookie, issued->Token);
  c.Expires = issued->Expiry;
  webhttp::AddSetCookie(w, c);
  httpd::Redirect(r, w, rd->canonical, 302);
}

namespace {

// The gateway home host's page of the services the visitor may open.
void handleGatewayHome(server& s, httpd::Request& r, httpd::Response& w) {
  if (s.deps.RootDomain.empty()) return failUnauthorized(w, "unauthorized");
  auto acct = gatewayCookieAccount(s, r, homeHost(s.deps.RootDomain));
  if (!acct) return failUnauthorized(w, "unauthorized");
  auto list = isOwnerEmail(s.deps.AdminEmail, acct->Email) ? s.deps.Store->ListGatewayServices(r.ctx())
                                                            : s.deps.Store->ListAuthorizedSubdomainsForAccount(r.ctx(), acct->ID);
  if (!list) return failInternal(w, "internal error");
  templates::gatewayHomeView v{.Email = acct->Email};
  for (const store::GatewayService& g : *list) {
    if (!g.Enabled) continue;
    v.Cards.push_back({.Subdomain = g.Subdomain, .URL = "https://" + g.Subdomain + "." + s.deps.RootDomain,
                       .IsPassthrough = g.AuthMode == "passthrough"});
  }
  render(r, w, 200, s.tmplV2, "gateway_home", v);
}

// The gateway-authentication listener's router: the forward-authentication
// check and the gateway home page, for any method. No other path is served
// here.
httpd::Handler gatewayAuthRoutes(server& s) {
  auto mux = std::make_shared<httpd::Router>();
  mux->MustHandle("/gw/auth", pageOf(s, handleGatewayAuth));
  mux->MustHandle("/gw/home", pageOf(s, handleGatewayHome));
  return mux->AsHandler();
}

}  // namespace

httpd::Handler GatewayAuthHandler(Deps d) {
  return gatewayAuthRoutes(*std::make_shared<server>(std::move(d), server::minimal{}));
}

}  // namespace webui
