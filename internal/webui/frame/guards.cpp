// The frame policy, the cross-origin check (also of WebSocket upgrades),
// the read-only standby guard and the latency probe.
#include "internal/webui/frame/guards.h"

#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/frame/tables.h"

namespace webui {

// Sequences of different length are unequal. Bytes outside A-Z are compared as they are,
// independent of any locale.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

namespace {

constexpr std::string_view kFrameAncestors = "frame-ancestors 'none'";
constexpr std::string_view kTerminalEdgePrefix = "/ui/admin/terminal-edge/";

// The cross-origin protection of writes; the one exempt route has its own
// origin gate.
std::optional<std::string> writeCheck(const httpd::Request& r) {
  const std::string& m = r.Method();
  // These methods are taken as reads and skip the check; the websocket and terminal-edge rules in
  // crossOriginVerdict look at GET separately.
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return std::nullopt;
  const std::string site = r.Header().Get("Sec-Fetch-Site");
  if (site == "same-origin" || site == "none") return std::nullopt;
  // Any other value refuses, "same-site" included, and a matching Origin does not help because it
  // is not read before this point.
  if (!site.empty()) return "cross-origin request detected from Sec-Fetch-Site header";
  const auto origin = r.Header().Find("Origin");
  // With neither header there is nothing to compare, so clients that send none of them pass.
  if (!origin) return std::nullopt;
  if (auto u = base::ParseUrl(*origin); u && u->Host == r.Host()) return std::nullopt;
  return "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is missing, and Origin does "
         "not match Host";
}

// Bound to method and exact path: a PUT to the same path is still checked.
bool writeExempt(const httpd::Request& r) { return r.Method() == "POST" && r.Path() == "/ui/admin/devterm/renew"; }

}  // namespace

bool consolePath(std::string_view path) { return path == "/ui" || path.starts_with("/ui/"); }

void applyFramePolicy(httpd::Headers& h) {
  h.Set("X-Frame-Options", "DENY");
  // Makes repeated calls harmless: a second run finds the value already there and adds no
  // duplicate.
  for (const std::string& v : h.Values("Content-Security-Policy")) {
    if (v == kFrameAncestors) return;
  }
  h.Add("Content-Security-Policy", kFrameAncestors);
}

bool isWebSocketUpgrade(const httpd::Request& r) {
  if (r.Method() != "GET") return false;
  // The header may be repeated and each value may be a list. For "h2c, WebSocket" the first round
  // tests "h2c", the second " WebSocket", which matches once trimmed and folded.
  for (const std::string& v : r.Header().Values("Upgrade")) {
    std::string_view rest = v;
    while (true) {
      const auto comma = rest.find(',');
      // With no comma left, substr(0, npos) yields the whole rest, so the last element is tested
      // before the loop ends.
      if (asciiEqualFold(base::TrimSpace(rest.substr(0, comma)), "websocket")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool webSocketOriginOK(const httpd::Request& r) {
  const auto origin = r.Header().Find("Origin");
  if (!origin) return true;
  auto u = base::ParseUrl(*origin);
  // The test for an empty host keeps an Origin without one from matching an empty Host.
  return u && !u->Host.empty() && u->Host == r.Host();
}

std::optional<crossOriginRefusal> crossOriginVerdict(const httpd::Request& r) {
  // A handshake is a GET and passes writeCheck, which is why the websocket rule below is needed.
  // An exempt write is not let through here; it goes on to the remaining rules.
  if (auto err = writeCheck(r); err && !writeExempt(r)) return crossOriginRefusal{"write", std::move(*err)};
  if (isWebSocketUpgrade(r) && !webSocketOriginOK(r))
    return crossOriginRefusal{"websocket", "websocket handshake Origin does not match Host"};
  if ((r.Method() == "GET" || r.Method() == "HEAD") && r.Path().starts_with(kTerminalEdgePrefix)) {
    const std::string site = r.Header().Get("Sec-Fetch-Site");
    // A missing header or "none", as on a typed address, passes; only the two values that name
    // another origin refuse.
    if (site == "same-site" || site == "cross-site")
      return crossOriginRefusal{"terminal-edge",
                                "terminal-edge navigation from another origin (Sec-Fetch-Site same-site / cross-site)"};
  }
  return std::nullopt;
}

httpd::Handler frameGuard(httpd::Handler next) {
  return [next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    if (!consolePath(r.Path())) return next(r, w);
    applyFramePolicy(w.Header());
    // Runs after the handler has set its headers, so a replaced X-Frame-Options is turned back to
    // DENY and a replaced policy gets the frame rule added.
    w.BeforeHead([](httpd::Response& out) { applyFramePolicy(out.Header()); });
    next(r, w);
  };
}

httpd::Handler crossOriginGuard(httpd::Handler next) {
  return [next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    auto refused = crossOriginVerdict(r);
    if (!refused) return next(r, w);
    const httpd::Headers& h = r.Header();
    // The values taken from the request are quoted, so a quote mark inside one is escaped and the
    // fields of the line stay distinguishable.
    base::Logf("webui: cross-origin {} refused: {} {} ip={} sec-fetch-site={} origin={} host={}: {}", refused->verdict,
               base::Quote(r.Method()), base::Quote(r.Path()), base::Quote(clientIP(r)),
               base::Quote(h.Get("Sec-Fetch-Site")), base::Quote(h.Get("Origin")), base::Quote(r.Host()),
               refused->error);
    failForbidden(w, kCrossOriginText);
  };
}

httpd::Handler readOnlyGuard(bool writable, httpd::Handler next) {
  // A writable box gets the handler back unwrapped and pays nothing per request.
  if (writable) return next;
  return [next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    // OPTIONS counts as a write here, unlike in writeCheck.
    const bool write = r.Method() != "GET" && r.Method() != "HEAD";
    // The list is matched by exact path and not by method: PUT "/ui/login" passes, POST
    // "/ui/login/" does not.
    if (write && std::ranges::find(kReadOnlyAllowed, r.Path()) == kReadOnlyAllowed.end())
      return failUnavailable(w, kReadOnlyText);
    next(r, w);
  };
}

void getPing(httpd::Request&, httpd::Response& w) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Timing-Allow-Origin", "*");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

}  // namespace webui
