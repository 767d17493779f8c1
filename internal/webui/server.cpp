/*
 * Serves the login, logout and static routes of the web UI and supplies the session check that
 * guards its handlers. Handler validates and completes the dependencies, builds one shared server,
 * loads its settings and returns a router whose handlers keep that server alive. A login turns an
 * email and password into a token cookie plus a CSRF cookie. On later requests authWith turns
 * those cookies into a sessionInfo attached to the request, which sessionOf hands to the code
 * behind it. Templates and the dummy hash are per-process statics, built before the first request.
 */
#include "internal/webui/server.h"

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/crypto/password.h"
#include "internal/httpd/router.h"
#include "internal/webui/render.h"
#include "internal/webui/session.h"
#include "internal/webui/settings.h"
#include "internal/webui/templates/templates.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

namespace {

// Key under which authWith stores the session and sessionOf looks it up; both must use the same
// one.
constexpr std::string_view kSessionValue = "webui.session";
constexpr std::size_t kLoginBodyLimit = 65536;
constexpr std::string_view kLoginFailed = "邮箱或密码错误";
constexpr std::string_view kLoginLimited = "尝试过于频繁,请稍后再试";

// The hash a login for an unknown account is checked against, so that it
// costs the same bcrypt work as a real one. Made once per process.
const std::string& dummyPasswordHash() {
  static const std::string h = [] {
    auto r = crypto::HashPassword("velta-console-timing-dummy-password!");  // 36 characters
    if (!r) base::Fatal("webui: login timing hash: " + r.error().Text());
    return *r;
  }();
  return h;
}

struct authOptions {
  // True lets a POST or other writing method through without the token comparison; the cookie and
  // account checks still run.
  bool skipCSRF = false;
  httpd::Handler unauthenticated;  // empty: redirectToLogin
};

// Deps with the defaults of zero values filled.
Deps withDefaults(Deps d) {
  using namespace std::chrono_literals;
  // Only an exact zero counts as unset: a VIPRetention of 0 becomes 720h (30 days), while 1s or a
  // negative value passes through unchanged.
  if (d.OnlineThreshold == base::Duration::zero()) d.OnlineThreshold = 120s;
  if (d.VIPRetention == base::Duration::zero()) d.VIPRetention = 720h;
  if (d.ReleaseDownloadWait == base::Duration::zero()) d.ReleaseDownloadWait = 60s;
  return d;
}

class server : public std::enable_shared_from_this<server> {
 public:
  // The settings are built from deps_, not d, because d has been moved from by then and only deps_
  // carries the filled defaults.
  explicit server(Deps d)
      : deps_(withDefaults(std::move(d))),
        settings_(resolvedSettings{.onlineThreshold = deps_.OnlineThreshold,
                                   .vipRetention = deps_.VIPRetention,
                                   .releaseFleetConcurrency = deps_.ReleaseFleetConcurrency,
                                   .releaseManualConcurrency = deps_.ReleaseManualConcurrency,
                                   .releaseDownloadWait = deps_.ReleaseDownloadWait},
                  [store = deps_.Store](const base::Context& ctx, std::string_view key) {
                    return store->GetSetting(ctx, key);
                  },
                  deps_.SetReleaseDownloadLimits) {}

  settingsCache& settings() { return settings_; }

  void getLogin(httpd::Request& r, httpd::Response& w) {
    // Keeps the login URL, with its next parameter, out of the Referer header of requests made
    // from this page.
    w.Header().Set("Referrer-Policy", "no-referrer");
    std::string next = r.Query("next");
    if (!safeLocalPath(next)) next.clear();
    render(r, w, 200, templatesV2(), "login", templates::LoginPage{"", next});
  }

  void postLogin(httpd::Request& r, httpd::Response& w) {
    // A body over the cap leaves the form values empty.
    auto form = webhttp::RequestForm(r, kLoginBodyLimit);
    // Checks form on every read, so an unreadable body becomes an empty email and password and
    // runs through the limiter and the failed-login path like any other attempt.
    auto value = [&](std::string_view k) { return form ? (*form)->Values.Value(k) : std::string(); };
    std::string next = value("next");
    if (!safeLocalPath(next)) next.clear();
    // Asked before the store lookup and the bcrypt check, so a refused attempt costs neither.
    // Attempts with a correct password are counted through here too.
    if (!login_.Allow(clientIP(r)))
      return render(r, w, 429, templatesV2(), "login", templates::LoginPage{std::string(kLoginLimited), next});
    const std::string password = value("password");
    auto acct = deps_.Store->GetAccountByEmail(r.ctx(), value("email"));
    // Any failed lookup ends here. Status and text match those of a wrong password, so the reply
    // doesn't tell whether the account exists.
    if (!acct) {
      (void)crypto::VerifyPassword(dummyPasswordHash(), password);
      return render(r, w, 401, templatesV2(), "login", templates::LoginPage{std::string(kLoginFailed), next});
    }
    if (!crypto::VerifyPassword((*acct)->PasswordHash, password))
      return render(r, w, 401, templatesV2(), "login", templates::LoginPage{std::string(kLoginFailed), next});
    auto tok = deps_.Tokens->IssueWithSrc((*acct)->ID, "login");
    if (!tok) return failInternal(w, "token issue failed");
    using SS = webhttp::SetCookie::SameSiteMode;
    webhttp::AddSetCookie(w, {.Name = std::string(kSessionCookie), .Value = tok->Token, .Path = "/",
                              .Expires = tok->Expiry, .HttpOnly = true, .Secure = deps_.CookieSecure,
                              .SameSite = SS::Strict});
    // Not HttpOnly, unlike the session cookie, so page scripts can read it. Without Expires it
    // lasts for the browser session.
    webhttp::AddSetCookie(w, {.Name = std::string(csrfCookieName(deps_.CookieSecure)), .Value = randomToken(),
                              .Path = "/", .Secure = deps_.CookieSecure, .SameSite = SS::Strict});
    // A next that passed the check wins; otherwise the owner, or an account whose device.view@self
    // is true, lands on /ui/devices and the rest on /ui/account. A failed capability load doesn't
    // fail the login, it just leaves /ui/account.
    std::string landing = next;
    if (landing.empty()) {
      landing = "/ui/account";
      if (isOwnerEmail(deps_.AdminEmail, (*acct)->Email)) {
        landing = "/ui/devices";
      } else if (auto caps = deps_.Store->ListCapabilities(r.ctx(), (*acct)->ID)) {
        auto it = caps->find("device.view@self");
        if (it != caps->end() && it->second) landing = "/ui/devices";
      }
    }
    httpd::Redirect(r, w, landing, 302);
  }

  void postLogout(httpd::Request& r, httpd::Response& w) {
    using SS = webhttp::SetCookie::SameSiteMode;
    // A negative MaxAge tells the browser to drop the cookie. Name and Path must equal those set
    // at login, or the browser would keep the old one.
    webhttp::AddSetCookie(w, {.Name = std::string(kSessionCookie), .Path = "/", .MaxAge = -1, .HttpOnly = true,
                              .Secure = deps_.CookieSecure, .SameSite = SS::Strict});
    webhttp::AddSetCookie(w, {.Name = std::string(csrfCookieName(deps_.CookieSecure)), .Path = "/", .MaxAge = -1,
                              .Secure = deps_.CookieSecure, .SameSite = SS::Strict});
    httpd::Redirect(r, w, "/ui/login", 302);
  }

  // The session check in front of next.
  httpd::Handler authWith(authOptions opts, httpd::Handler next) {
    return [self = shared_from_this(), opts = std::move(opts), next = std::move(next)](httpd::Request& r,
                                                                                       httpd::Response& w) {
      auto unauthenticated = [&] { opts.unauthenticated ? opts.unauthenticated(r, w) : redirectToLogin(w, r); };
      auto cookie = webhttp::Cookie(r, kSessionCookie);
      if (!cookie || cookie->empty()) return unauthenticated();
      auto claims = self->deps_.Tokens->Verify(*cookie);
      if (!claims) return unauthenticated();
      auto acct = self->deps_.Store->GetAccountByID(r.ctx(), claims->AccountID);
      if (!acct) return unauthenticated();
      sessionInfo s;
      s.AccountID = claims->AccountID;
      s.Subject.AccountID = claims->AccountID;
      s.Subject.IsOwner = isOwnerEmail(self->deps_.AdminEmail, (*acct)->Email);
      // An owner skips the capability load and keeps a default Caps. For others a failed load ends
      // the request instead of passing on an empty set.
      if (!s.Subject.IsOwner) {
        auto caps = self->deps_.Store->ListCapabilities(r.ctx(), claims->AccountID);
        if (!caps) return failInternal(w, "capability load failed");
        s.Subject.Caps = rbac::NewCapSetFromMap(*caps);
      }
      // Runs for GET as well, so that a page has a token to send back with its later POST. GET and
      // HEAD skip the comparison below.
      const std::string token = ensureCSRF(w, r, self->deps_.CookieSecure);
      if (r.Method() != "GET" && r.Method() != "HEAD" && !opts.skipCSRF && !checkCSRF(r, token))
        return failForbidden(w, kCSRFText);
      s.CSRF = html::Secret(token);
      // A missing cookie is an empty optional and compares unequal, so only the exact value "1"
      // collapses the sidebar.
      s.NavCollapsed = webhttp::Cookie(r, "sidebar_collapsed") == std::optional<std::string>("1");
      s.SessionKey = sessionKeyOf(*cookie);
      s.ClientIP = clientIP(r);
      // The stored type must stay exactly shared_ptr<const sessionInfo>, since the any_cast in
      // sessionOf throws on any other. s is moved from here and must not be read afterwards.
      r.SetValue(std::string(kSessionValue), std::make_shared<const sessionInfo>(std::move(s)));
      next(r, w);
    };
  }
  httpd::Handler auth(httpd::Handler next) { return authWith({}, std::move(next)); }

  httpd::Handler routes() {
    auto mux = std::make_shared<httpd::Router>();
    auto self = shared_from_this();
    // Each bound handler holds a reference to the server, which therefore lives as long as the
    // router does. The server doesn't hold the router, so no ownership cycle arises.
    auto bind = [self](void (server::*m)(httpd::Request&, httpd::Response&)) {
      return [self, m](httpd::Request& r, httpd::Response& w) { ((*self).*m)(r, w); };
    };
    // Both login routes stay outside auth, as a visitor has no session yet; behind it, the
    // redirect to the login page would loop. Static files are open too, while logout needs a
    // session and a CSRF token.
    mux->MustHandle("GET /ui/login", bind(&server::getLogin));
    mux->MustHandle("POST /ui/login", bind(&server::postLogin));
    mux->MustHandle("POST /ui/logout", auth(bind(&server::postLogout)));
    mux->MustHandle("GET /ui/static/", serveStatic);
    return [mux](httpd::Request& r, httpd::Response& w) { mux->Serve(r, w); };
  }

 private:
  // Must stay declared before settings_, whose initializer reads it; members are initialized in
  // declaration order.
  Deps deps_;
  loginLimiter login_;
  settingsCache settings_;
};

}  // namespace

// Null when the request didn't pass through authWith. The pointer is borrowed from the value held
// by the request, so don't keep it beyond that.
const sessionInfo* sessionOf(const httpd::Request& r) {
  const std::any* v = r.Value(kSessionValue);
  return v ? std::any_cast<const std::shared_ptr<const sessionInfo>&>(*v).get() : nullptr;
}

const html::Registry* templatesV2() {
  static const html::Registry set = [] {
    html::Registry r;
    templates::registerAll(r);
    return r;
  }();
  return &set;
}

// Missing dependencies are fatal at startup. Calling the two static builders here also moves their
// cost, and a possible hashing failure, from the first login to startup.
httpd::Handler Handler(Deps d) {
  if (!d.Store || !d.Tokens) base::Fatal("webui: Handler needs a store and a token issuer");
  (void)dummyPasswordHash();
  (void)templatesV2();
  auto s = std::make_shared<server>(std::move(d));
  // Runs before the routes are handed out, so the stored settings are consulted before any request
  // is served.
  s->settings().refreshSettings(base::Context::Background());
  return s->routes();
}

}  // namespace webui
