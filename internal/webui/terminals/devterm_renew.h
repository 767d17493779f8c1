// The cross-origin renew endpoint: a relay's terminal page, served from
// the relay's own entry origin, exchanges a window's renew credential for
// a fresh open ticket with the person's console session. The gate in front
// of the route admits only script requests from an active relay's origin
// and tells the handler which relay that is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpd/httpd.h"

namespace webui {

class server;

// The request value under which the gate leaves the relay it resolved.
inline constexpr std::string_view devtermRelayCtxKey = "webui.devterm.relay";
// That relay's id; empty when the gate left none.
std::string devtermRelayFrom(const httpd::Request& r);

// The active relay whose entry origin the Origin value normalises to; no
// relay (and no error) for an empty Origin or one that is no relay's.
base::Result<std::optional<std::string>> devtermRenewRelay(server& s, const base::Context& ctx,
                                                           std::string_view origin);
// The CORS answer to that origin, repeated exactly as sent.
void setDevTermCORS(httpd::Headers& h, std::string_view origin);
// The audit name of the account whose session cookie verifies; none
// without a verifiable cookie (independent of the later session check).
std::optional<std::string> devtermRenewActor(server& s, httpd::Request& r);
// 403 "forbidden", audited as a rejected renewal when the request carries
// a verifiable session cookie.
void devtermRenewReject(server& s, httpd::Response& w, httpd::Request& r, std::string_view reason);

// The gate in front of the renew route (see the route table's JSON kind).
httpd::Handler devtermRenewGate(server& s, httpd::Handler next);

void optionsDevTermRenew(server& s, httpd::Request& r, httpd::Response& w);
void postDevTermRenew(server& s, httpd::Request& r, httpd::Response& w);

}  // namespace webui
