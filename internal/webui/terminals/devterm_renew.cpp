// The renew endpoint: the gate in front of it (a registered relay's origin
// only, refusals audited), its CORS answers and preflight, and the
// exchange of a renew credential for a fresh open ticket.
#include "internal/webui/terminals/devterm_renew.h"

#include <any>
#include <array>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/devterm/devterm_windows.h"
#include "internal/devtermproto/origin.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/console_session.h"
#include "internal/webui/terminals/devterm_common.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

namespace {

// Trades a renew credential for an open ticket across origins. The gate resolves the Origin header
// to a relay id, sets the CORS headers, checks the remaining request headers and stores the id in
// the request before it calls the next handler. The POST handler reads that id back and passes it
// to the service with the credential, so it depends on the gate having run first. The preflight
// handler stands apart: it repeats the relay lookup itself and leaves nothing behind for the POST.
struct devtermRenewRequest {
  static constexpr std::array<std::string_view, 1> kJSONKeys = {"renew"};
  std::string Renew;
};

base::Result<void> readJSON(const base::json::Obj& o, devtermRenewRequest* r) {
  return base::json::Get(o, "renew", &r->Renew);
}

struct devtermRenewResponse {
  std::string Ticket;
};

void writeJSON(base::json::Writer& j, const devtermRenewResponse& r) {
  j.Object([&] { j.Key("ticket").String(r.Ticket); });
}

}  // namespace

// The pointer form of any_cast gives null on a type mismatch instead of throwing, so a missing
// value and one of another type both read as the empty id.
std::string devtermRelayFrom(const httpd::Request& r) {
  const std::any* v = r.Value(devtermRelayCtxKey);
  if (!v) return "";
  const std::string* id = std::any_cast<std::string>(v);
  return id ? *id : "";
}

// The nested result keeps a failed lookup apart from an origin that is no relay's: the gate
// answers 500 to the first and 403 to the second.
base::Result<std::optional<std::string>> devtermRenewRelay(server& s, const base::Context& ctx,
                                                           std::string_view origin) {
  if (origin.empty()) return std::optional<std::string>();
  return s.svc().DevTerm.RelayForOrigin(ctx, origin);
}

void setDevTermCORS(httpd::Headers& h, std::string_view origin) {
  // Browsers reject a wildcard origin on a credentialed response, so the concrete origin is
  // repeated; Vary then keeps a cache from handing one origin's answer to another.
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Add("Vary", "Origin");
}

std::optional<std::string> devtermRenewActor(server& s, httpd::Request& r) {
  auto live = requestConsoleSession(s, r);
  if (!live) return std::nullopt;
  return coordsvc::AuditAccountName(r.ctx(), *s.deps.Store, live->AccountID);
}

void devtermRenewReject(server& s, httpd::Response& w, httpd::Request& r, std::string_view reason) {
  if (auto actor = devtermRenewActor(s, r)) {
    coordsvc::AuditAdminAction(*actor, "devterm.renew", "-",
                               std::optional<base::Error>(base::Error("rejected: " + std::string(reason))));
  }
  failJSON(w, 403, "forbidden");
}

httpd::Handler devtermRenewGate(server& s, httpd::Handler next) {
  return [self = s.shared_from_this(), next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    server& s = *self;
    const std::string origin = r.Header().Get("Origin");
    if (origin.empty()) return devtermRenewReject(s, w, r, "missing Origin");
    auto relay = devtermRenewRelay(s, r.ctx(), origin);
    if (!relay) {
      base::Logf("webui: devterm renew: RelayForOrigin: {}", relay.error().Text());
      return failJSON(w, 500, "internal");
    }
    if (!*relay) return devtermRenewReject(s, w, r, "unregistered Origin");
    // Set before the remaining checks, so that the relay's page can read the status of a refusal
    // further down. The refusals above go out without these headers.
    setDevTermCORS(w.Header(), origin);
    // A relay's entry is another origin of the console's own site; only a
    // relay at the console origin itself is a same-origin request.
    auto norm = devtermproto::NormalizeOrigin(origin);
    const std::string& console = s.svc().DevTerm.ConsoleOrigin();
    const std::string_view expected = norm && !console.empty() && *norm == console ? "same-origin" : "same-site";
    // An absent header passes; a present one must equal the expected value. With no console origin
    // configured, or an Origin that does not normalise, that value is same-site.
    if (auto site = r.Header().Find("Sec-Fetch-Site"); site && *site != expected) {
      return devtermRenewReject(s, w, r, "Sec-Fetch-Site " + *site);
    }
    // Neither this custom header nor a JSON content type fits a simple cross-origin request, so a
    // browser has to send the preflight before the POST.
    if (r.Header().Get("X-Devterm-Renew") != "1" || !isJSONContentType(r.Header().Get("Content-Type"))) {
      return devtermRenewReject(s, w, r, "missing X-Devterm-Renew or JSON content type");
    }
    r.SetValue(std::string(devtermRelayCtxKey), std::move(**relay));
    next(r, w);
  };
}

void optionsDevTermRenew(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string origin = r.Header().Get("Origin");
  auto relay = devtermRenewRelay(s, r.ctx(), origin);
  // A failed lookup is logged and still ends in 204; lacking the CORS headers, the browser then
  // does not send the POST.
  if (!relay) base::Logf("webui: devterm renew preflight: RelayForOrigin: {}", relay.error().Text());
  if (relay && *relay) {
    setDevTermCORS(w.Header(), origin);
    w.Header().Set("Access-Control-Allow-Methods", "POST");
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type, X-Devterm-Renew");
  }
  w.WriteHeader(204);
}

void postDevTermRenew(server& s, httpd::Request& r, httpd::Response& w) {
  devtermRenewRequest req;
  if (!decodeDevTermJSON(r, &req)) return failJSON(w, 400, "bad_json");
  auto res = s.svc().DevTerm.Renew(r.ctx(), subjectFrom(r), req.Renew, devtermRelayFrom(r));
  std::string ticket;
  if (res) {
    ticket = std::move(res->Ticket);
  } else if (auto err = logSideEffects("devterm renew", res.error())) {
    return devTermFailJSON(w, "devterm renew", *err);
  }
  // Also reached when logSideEffects left no error to report: res held no value in that case, so
  // the ticket is still empty and the answer is 500.
  if (ticket.empty()) {
    base::Logf("webui: devterm renew: coordsvc 回了空票");
    return failJSON(w, 500, "internal");
  }
  writeDevTermJSON(w, devtermRenewResponse{.Ticket = std::move(ticket)});
}

}  // namespace webui
