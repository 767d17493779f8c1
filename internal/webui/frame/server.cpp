// The console server's construction, its service layer and settings, the
// sign-in and sign-out pages and the session check.
#include "internal/webui/frame/server.h"

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/fleet/session_killer.h"
#include "internal/crypto/attempts.h"
#include "internal/crypto/password.h"
#include "internal/httpd/router.h"
#include "internal/webui/frame/assembly.h"
#include "internal/webui/frame/authz.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/console_session.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/reauth.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/slot_note_overlay.h"
#include "internal/webui/frame/tables.h"
#include "internal/webui/frame/templates/templates.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

namespace {

// The key under which setSession stores the session on the request and sessionOf finds it again.
constexpr std::string_view kSessionValue = "webui.session";
constexpr std::size_t kLoginBodyLimit = 65536;
constexpr std::string_view kLoginFailed = "邮箱或密码错误";
constexpr std::string_view kLoginLimited = "尝试过于频繁,请稍后再试";
constexpr std::string_view kSignOutReadOnlyText =
    "此 coord 为只读 standby,无法在这里登出:会话仍然有效。请在主控上登出,或修改密码以结束所有会话";
constexpr std::string_view kSignOutFailedText = "登出未能记录,会话仍然有效,请稍后重试";

// Deps with the defaults of zero values filled (WebtermEnvPath stays as
// given: the server keeps its own).
Deps withDefaults(Deps d) {
  using namespace std::chrono_literals;
  // Zero stands for "not set", so a caller cannot ask for a zero duration here. The retention
  // default of 720h is 30 days.
  if (d.OnlineThreshold == base::Duration::zero()) d.OnlineThreshold = 120s;
  if (d.VIPRetention == base::Duration::zero()) d.VIPRetention = 720h;
  if (d.ReleaseDownloadWait == base::Duration::zero()) d.ReleaseDownloadWait = 60s;
  if (!d.RegionName) d.RegionName = MakeRegionNameResolver(d.DerpRegions);
  if (d.GwStatusPath.empty()) d.GwStatusPath = kDefaultGwStatusPath;
  if (d.EdgeHostSuffixes.empty()) d.EdgeHostSuffixes = {std::string(kDefaultEdgeHostSuffix)};
  return d;
}

}  // namespace

// The later initialisers read deps, not d: d has been moved from, and only deps has the defaults
// filled in. The settings reader captures the store itself rather than the server, so it does not
// depend on a server that is still being built.
server::server(Deps d)
    : deps(withDefaults(std::move(d))),
      tmplV2(consoleTemplates()),
      login(deps.Attempts ? deps.Attempts : std::make_shared<loginLimiter>()),
      settings(std::make_unique<settingsCache>(
          resolvedSettings{.onlineThreshold = deps.OnlineThreshold,
                           .vipRetention = deps.VIPRetention,
                           .releaseFleetConcurrency = deps.ReleaseFleetConcurrency,
                           .releaseManualConcurrency = deps.ReleaseManualConcurrency,
                           .releaseDownloadWait = deps.ReleaseDownloadWait},
          [store = deps.Store](const base::Context& ctx, std::string_view key) { return store->GetSetting(ctx, key); },
          deps.SetReleaseDownloadLimits)),
      webtermEnvPath(deps.WebtermEnvPath.empty() ? std::string(kDefaultWebtermEnvPath) : deps.WebtermEnvPath),
      gwOneTime(token::NewOneTimeConsumer()),
      noteOverlay(std::make_shared<slotNoteOverlay>()) {}

// Takes the Deps as given, without defaults, and builds no sign-in limiter or settings cache. That
// is why onlineThreshold and vipRetention test settings first and fall back to the values in deps.
server::server(Deps d, minimal)
    : deps(std::move(d)),
      tmplV2(consoleTemplates()),
      webtermEnvPath(deps.WebtermEnvPath),
      noteOverlay(std::make_shared<slotNoteOverlay>()) {}

coordsvc::Services& server::svc() {
  if (deps.Svc) return *deps.Svc;
  // Requests may arrive here at the same time; call_once makes one of them build the fallback
  // while the others wait for it. A server from newConsoleServer has deps.Svc set and does not get
  // this far.
  std::call_once(svcOnce, [this] { svcFallback = coordsvc::New(fallbackServiceDeps()); });
  return *svcFallback;
}

coordsvc::Deps server::fallbackServiceDeps() {
  coordsvc::Deps d;
  d.Store = coordsvc::StoreFrom(*deps.Store);
  d.Reader = coordsvc::StoreReaderFrom(*deps.Store);
  // Both views of the store are needed, and a console without a service layer cannot serve, so
  // this ends the process instead of failing on the first request.
  if (!d.Store || !d.Reader) base::Fatal("webui: the console's store is not the full store; no service layer can be built");
  d.OverlayCIDR = deps.OverlayCIDR;
  d.IPv6Prefix = deps.IPv6Prefix;
  d.ServerVIP = deps.ServerVIP;
  d.LatestVersion = deps.LatestVersion;
  d.HasCompleteVersion = deps.HasCompleteVersion;
  d.TermgwClient = deps.TermgwClient;
  // The server outlives every service call (both live for the process).
  d.VIPRetention = [this] { return vipRetention(); };
  d.OnlineThreshold = [this] { return onlineThreshold(); };
  // Captured by value: whether this box takes writes is fixed when the service layer is built. The
  // two durations above are asked for on every call instead, so a changed setting takes effect
  // without a restart.
  d.Writable = [w = deps.Writable] { return w; };
  d.IsOwnerEmail = [admin = deps.AdminEmail](std::string_view email) { return isOwnerEmail(admin, email); };
  // The collaborators from here on are optional and are set only when the console was given them;
  // the adapters are not built around a null pointer.
  if (deps.Topology) d.Topology = coordsvc::NotifierBumper(deps.Topology);
  if (deps.WebtermSessions) d.Terminals = std::make_shared<coordsvc::SessionKiller>(deps.WebtermSessions);
  if (deps.GwApplier) d.Gateway = deps.GwApplier;
  if (deps.TerminalRegistry) d.TerminalRegistry = deps.TerminalRegistry;
  if (deps.VIP) d.VIP = coordsvc::AllocatorVIPs(deps.VIP);
  return d;
}

base::Duration server::onlineThreshold() const {
  return settings ? settings->onlineThreshold() : deps.OnlineThreshold;
}
base::Duration server::vipRetention() const { return settings ? settings->vipRetention() : deps.VIPRetention; }

httpd::Handler server::bind(void (server::*m)(httpd::Request&, httpd::Response&)) {
  return [self = shared_from_this(), m](httpd::Request& r, httpd::Response& w) { ((*self).*m)(r, w); };
}

void server::getLogin(httpd::Request& r, httpd::Response& w) {
  w.Header().Set("Referrer-Policy", "no-referrer");
  std::string next = r.Query("next");
  // A target that is not a local path is dropped, so that the sign-in form cannot be used to send
  // the user on to another site.
  if (!safeLocalPath(next)) next.clear();
  render(r, w, 200, tmplV2, "login", templates::LoginPage{"", next});
}

void server::postLogin(httpd::Request& r, httpd::Response& w) {
  // A body over the cap leaves the form values empty.
  auto form = webhttp::RequestForm(r, kLoginBodyLimit);
  // With no form every value reads as empty, so an oversized body goes on as a sign-in without
  // email or password.
  auto value = [&](std::string_view k) { return form ? (*form)->Values.Value(k) : std::string(); };
  std::string next = value("next");
  // Checked again although getLogin did so, because the form field comes from the client and need
  // not be what the page put there.
  if (!safeLocalPath(next)) next.clear();
  auto limited = [&] {
    render(r, w, 429, tmplV2, "login", templates::LoginPage{std::string(kLoginLimited), next});
  };
  const std::string ip = clientIP(r);
  const std::string password = value("password");
  auto byEmail = deps.Store->GetAccountByEmail(r.ctx(), value("email"));
  // The password is checked against the hash read with the session
  // generation: a reset made while the check runs ends this session.
  std::optional<store::ConsoleSessionRow> acct;
  // byEmail is a result holding an optional, hence the two tests. A store error, an unknown
  // address and a failed second read all leave acct empty and end in the same answer as a wrong
  // password.
  if (byEmail && *byEmail) {
    if (auto row = signInAccount(*this, r.ctx(), (*byEmail)->ID)) acct = std::move(*row);
  }
  // Only wrong passwords are limited (per address, per account and
  // address, and account-wide for the addresses that failed for it),
  // across every path that checks one: right sign-ins behind one address
  // are never slowed.
  auto check = crypto::TakePasswordCheck(login, ip, acct ? acct->Account->ID : "");
  // Comes before any hash is computed, so a limited caller costs no password check. An unknown
  // account is passed as an empty ID.
  if (!check) return limited();
  // Verifies against a stand-by hash and discards the result, so that an unknown address takes
  // about as long as a wrong password. Status and text are the same too, and the answer does not
  // tell which addresses have accounts.
  if (!acct) {
    check->Failed();
    (void)crypto::VerifyPassword(loginTimingHash(), password);
    return render(r, w, 401, tmplV2, "login", templates::LoginPage{std::string(kLoginFailed), next});
  }
  if (!crypto::VerifyPassword(acct->Account->PasswordHash, password)) {
    check->Failed();
    return render(r, w, 401, tmplV2, "login", templates::LoginPage{std::string(kLoginFailed), next});
  }
  // The cookies are written to the response here, before the redirect. If that fails, the user
  // gets a 500 and no landing page.
  if (auto started = startConsoleSession(*this, r, w, acct->Account->ID, acct->Generation); !started) {
    base::Logf("webui: sign-in: {}", started.error().Text());
    return failInternal(w, "token issue failed");
  }
  // A valid next wins. Otherwise the owner lands on the devices page, as does an account whose
  // "device.view@self" is present and true; the rest land on their account page. A failed
  // capability read is not an error here: the account page serves as the fallback.
  std::string landing = next;
  if (landing.empty()) {
    landing = "/ui/account";
    if (isOwnerEmail(deps.AdminEmail, acct->Account->Email)) {
      landing = "/ui/devices";
    } else if (auto caps = deps.Store->ListCapabilities(r.ctx(), acct->Account->ID)) {
      auto it = caps->find("device.view@self");
      if (it != caps->end() && it->second) landing = "/ui/devices";
    }
  }
  httpd::Redirect(r, w, landing, 302);
}

void server::postLogout(httpd::Request& r, httpd::Response& w) {
  // The session ends here, not only in this browser: its sign-out is kept
  // in the database, so a copy of the cookie opens nothing afterwards on
  // any box, and the terminals it opened close now. A sign-out that cannot
  // be kept (a standby, or a failed write) is refused as such, the session
  // and the browser's cookies left as they were: never reported as done.
  if (auto live = requestConsoleSession(*this, r)) {
    if (!deps.Writable) return failUnavailable(w, kSignOutReadOnlyText);
    // Recorded first, as both later steps cannot be undone: closing the terminals and clearing the
    // cookies must not happen for a sign-out that was not kept.
    if (auto res = svc().Settings.RecordConsoleSignOut(r.ctx(), subjectFrom(r), live->SessionID, live->Expiry);
        !res) {
      base::Logf("webui: sign-out of a console session not recorded: {}", res.error().Text());
      return failInternal(w, kSignOutFailedText);
    }
    if (tunnels) tunnels->CloseSession(live->Cookie);
  }
  // Also reached when the request had no live session; then there is nothing to record, and
  // leftover cookies are simply cleared.
  endConsoleSessionCookies(*this, w);
  httpd::Redirect(r, w, "/ui/login", 302);
}

// The owner's capabilities are not loaded, so Caps stays empty for the owner and checks have to
// look at IsOwner as well. For other accounts a failed read is returned as an error, which
// authWith answers with a 500 instead of treating it as "no capabilities".
base::Result<rbac::Subject> server::sessionSubject(const base::Context& ctx, const consoleSession& live) {
  rbac::Subject who{.AccountID = live.AccountID, .IsOwner = isOwnerEmail(deps.AdminEmail, live.Account->Email)};
  if (!who.IsOwner) {
    TRY_ASSIGN(caps, deps.Store->ListCapabilities(ctx, live.AccountID));
    who.Caps = rbac::NewCapSetFromMap(caps);
  }
  return who;
}

void setSession(httpd::Request& r, sessionInfo s) {
  r.SetValue(std::string(kSessionValue), std::make_shared<const sessionInfo>(std::move(s)));
}

// The steps run in a fixed order: session, subject, CSRF token, form check, then the handler. A
// step that refuses has answered the request, and next is not called.
httpd::Handler server::authWith(authOptions opts, httpd::Handler next) {
  return [self = shared_from_this(), opts = std::move(opts), next = std::move(next)](httpd::Request& r,
                                                                                     httpd::Response& w) {
    auto unauthenticated = [&] { opts.unauthenticated ? opts.unauthenticated(r, w) : redirectToLogin(w, r); };
    auto live = requestConsoleSession(*self, r);
    if (!live) return unauthenticated();
    auto who = self->sessionSubject(r.ctx(), *live);
    if (!who) return failInternal(w, "capability load failed");
    sessionInfo s;
    s.AccountID = live->AccountID;
    s.Subject = std::move(*who);
    // Runs for reads too, because the page being shown needs the token for its forms. The token is
    // tied to the session cookie passed in.
    const std::string token = ensureCSRF(w, r, self->deps.CookieSecure, live->Cookie);
    // GET and HEAD are exempt as they are not meant to change anything; a route that writes must
    // therefore not be registered under them.
    if (r.Method() != "GET" && r.Method() != "HEAD" && !opts.skipCSRF && !checkCSRF(r, token))
      return failForbidden(w, kCSRFText);
    if (!requireWriteForm(r, w, opts.body)) return;
    s.CSRF = html::Secret(token);
    s.NavCollapsed = navCollapsedOf(r);
    s.SessionKey = sessionKeyOf(live->Cookie);
    s.ClientIP = clientIP(r);
    s.SessionSrc = std::move(live->Src);
    s.SessionExpiry = live->Expiry;
    // Must come before next: the capability checks and the handlers find the account, subject and
    // token through sessionOf.
    setSession(r, std::move(s));
    next(r, w);
  };
}

std::shared_ptr<server> newConsoleServer(Deps d) {
  if (!d.Store || !d.Tokens) base::Fatal("webui: Handler needs a store and a token issuer");
  // Checked before anything is built: without Svc the console needs the
  // full store for its own service layer.
  if (!d.Svc && !coordsvc::StoreFrom(*d.Store)) {
    base::Fatal("webui: the console's store is not the full store; no service layer can be built");
  }
  (void)loginTimingHash();
  auto s = std::make_shared<server>(std::move(d));
  s->reauth = std::make_shared<reauthState>();
  // Captures the shared re-authentication state and not the server, so the server does not end up
  // owning a reference to itself.
  s->bulkReauthGuard = [st = s->reauth](httpd::Handler h) { return webui::bulkReauthGuard(st, std::move(h)); };
  s->settings->refreshSettings(base::Context::Background());
  const consoleParts& parts = consoleAssembly();
  // The installs run before the service layer is built at the end, so what they put into deps is
  // still picked up by fallbackServiceDeps.
  for (auto install : parts.installs) install(*s);
  // The terminal pages the families have built; the others stay unregistered.
  s->terminalPages = [w = std::weak_ptr<server>(s), &parts](std::string_view name) -> httpd::Handler {
    // The function is stored in the server itself, so a shared pointer here would form a cycle and
    // the server would never be freed. The first lookup that returns a handler wins.
    auto self = w.lock();
    if (!self) return {};
    for (auto lookup : parts.terminalPages) {
      if (auto h = lookup(*self, name)) return h;
    }
    return {};
  };
  // Filled last, from the finished server; from then on svc() returns this one.
  if (!s->deps.Svc) s->deps.Svc = coordsvc::New(s->fallbackServiceDeps());
  return s;
}

const sessionInfo* sessionOf(const httpd::Request& r) {
  const std::any* v = r.Value(kSessionValue);
  // The cast must name exactly the type setSession stored, a shared_ptr to a const sessionInfo;
  // any other type would throw. A request that did not pass authWith has no value and gives null.
  return v ? std::any_cast<const std::shared_ptr<const sessionInfo>&>(*v).get() : nullptr;
}

const html::Registry* consoleTemplates() {
  // Built on first use, once even with concurrent callers, and const afterwards, so all servers
  // can share the pointer without a lock.
  static const html::Registry set = [] {
    html::Registry r;
    templates::registerAll(r);
    return r;
  }();
  return &set;
}

void frameTemplates(html::Registry& r) {
  // The names are what render is called with: getLogin and postLogin ask for "login".
  r.Add("login", &templates::login);
  r.Add("header", &templates::header);
  r.Add("sidebar", &templates::sidebar);
  r.Add("footer", &templates::footer);
}

void templates::registerAll(html::Registry& r) {
  for (auto add : consoleAssembly().templates) add(r);
}

std::string dbActor(const httpd::Request& r, std::string_view actor) {
  // Without a signed-in account the actor is recorded as empty, whatever name the caller passed.
  return accountIDFrom(r).empty() ? std::string() : std::string(actor);
}

std::string server::auditActor(httpd::Request& r) {
  return coordsvc::AuditAccountName(r.ctx(), *deps.Store, accountIDFrom(r));
}

// The note dialogs of the devices and terminals pages.
void server::noteEditErr(httpd::Response& w, std::string_view message) {
  // Sent with status 200 as an HTML fragment, unlike the plain-text failures of respond.h. The
  // message is escaped, so markup characters in it show as text.
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write("<p class=\"err\">" + html::Escape(message) + "</p>");
}

// The local shared pointer ends here, but the handlers made by bind and pageOf hold the server,
// which keeps it alive as long as the returned handler.
httpd::Handler Handler(Deps d) { return newConsoleServer(std::move(d))->routes(); }

}  // namespace webui
