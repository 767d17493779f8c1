// The guards every console request passes before the router: the frame
// policy, the cross-origin check and the read-only standby guard; and the
// public latency probe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/httpd/httpd.h"

namespace webui {

inline constexpr std::string_view kCrossOriginText =
    "请求来源不是本控制台,已拒绝(浏览器过旧或代理改写了请求头时也会出现)";

// Exactly "/ui" and every path below "/ui/".
bool consolePath(std::string_view path);
// X-Frame-Options "DENY" (replacing any value), and one more
// Content-Security-Policy value "frame-ancestors 'none'" unless one of the
// values is exactly that (the others stay).
void applyFramePolicy(httpd::Headers& h);

// The rule that refuses the request ("write", "websocket" or
// "terminal-edge") and why; nullopt lets it pass.
struct crossOriginRefusal {
  std::string_view verdict;
  std::string error;
};
std::optional<crossOriginRefusal> crossOriginVerdict(const httpd::Request& r);
// a and b are equal but for the case of ASCII letters.
bool asciiEqualFold(std::string_view a, std::string_view b);
// A GET whose Upgrade header lists "websocket" (comma lists, trimmed, any case).
bool isWebSocketUpgrade(const httpd::Request& r);
// No Origin, or an Origin URL whose host (with port) is exactly the Host.
bool webSocketOriginOK(const httpd::Request& r);

// On a console path, the frame policy now and again just before the head
// leaves, so a handler (or a proxy copying upstream headers) cannot remove
// it; other paths pass untouched.
httpd::Handler frameGuard(httpd::Handler next);
// Refused requests are logged and answered 403 kCrossOriginText.
httpd::Handler crossOriginGuard(httpd::Handler next);
// On a read-only box, a write (any method but GET and HEAD) to a path off
// the allow-list answers 503 before any session check.
httpd::Handler readOnlyGuard(bool writable, httpd::Handler next);

// "GET /ui/ping": 204, no body, open to any origin, never cached.
void getPing(httpd::Request& r, httpd::Response& w);

}  // namespace webui
