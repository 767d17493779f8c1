// The heads a reverse proxy writes, as plain functions of what came in:
// the request head it sends upstream and the answer headers it passes back.
// The connection code is in proxy.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/httpd/httpd.h"
#include "internal/httpd/proxy.h"

namespace httpd {

// Whether the request asks for a protocol upgrade (a WebSocket): an Upgrade
// field and "upgrade" among the Connection tokens.
bool ProxyWantsUpgrade(const Headers& in);

// The request head sent upstream, up to and with its blank line: the
// request line (the upstream's prefix before the rewritten path, "/" for
// none), Host of the upstream, every incoming field but Host,
// Content-Length, the hop-by-hop ones, those Connection names, Forwarded,
// X-Forwarded-*, those in out.Drop and any value holding a line break;
// then the bearer, the upgrade fields when ProxyWantsUpgrade, and
// Content-Length when there is a body or the request declared one.
std::string ProxyRequestHead(std::string_view method, const ProxyUpstream& up, const ProxyRequest& out,
                             const Headers& in, std::size_t bodySize);

// The upstream answer's fields as the client gets them: without the
// hop-by-hop ones and those its Connection names, without the fields that
// speak for the whole origin (Clear-Site-Data, Strict-Transport-Security,
// Access-Control-*), without Content-Length
// on a 101 (switching), and without each Set-Cookie value keepSetCookie
// (when given) refuses.
Headers ProxyAnswerHeaders(const Headers& answer, bool switching,
                           const std::function<bool(std::string_view setCookie)>& keepSetCookie = {});

}  // namespace httpd
