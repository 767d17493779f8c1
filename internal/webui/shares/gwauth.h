// The app gateway's single sign-on: the console's authorize and callback
// handlers, the label tests of the registered services, and the
// return-address validation they share with the forward-auth check.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/httpd/httpd.h"

namespace webui {

class server;

// Cookies and fixed values of the sign-on exchange.
inline constexpr std::string_view kGwStateCookie = "__Host-velta_gw_state";
inline constexpr std::string_view kGwCookie = "velta_gw";
inline constexpr int kGwStateMaxAge = 300;          // seconds
inline constexpr int kGwCookieLifetimeSeconds = 43200;  // 12 hours
inline constexpr std::string_view kGwHomeLabel = "home";

// Accepts or refuses a service label (what precedes "." + root domain).
using gwLabelPredicate = std::function<bool(std::string_view label)>;

struct validatedRD {
  std::string host;       // the service host
  std::string canonical;  // the return address written back out
};

// A return address of the sign-on exchange: https, a non-empty host of
// front-door shape with no user information, no backslash anywhere, and
// exactly one label below rootDomain that accept takes. An empty root
// domain refuses everything.
std::optional<validatedRD> validateRD(std::string_view rd, std::string_view rootDomain, const gwLabelPredicate& accept);

// The labels of the registered services: isRegisteredGatewayLabel reads
// the services once and accepts the subdomains of the enabled members-mode
// ones (nothing when the listing fails); gatewayRDPredicate also accepts
// the home label, and reads the services only when asked another.
gwLabelPredicate isRegisteredGatewayLabel(server& s, const base::Context& ctx);
gwLabelPredicate gatewayRDPredicate(server& s, const base::Context& ctx);

// The console's side of the sign-on exchange: authorize issues the
// single-use token for a signed-in account that may open the service;
// callback, on the service host, trades it for the gateway cookie.
void handleGatewayAuthorize(server& s, httpd::Request& r, httpd::Response& w);
void handleGatewayCallback(server& s, httpd::Request& r, httpd::Response& w);

// Exactly 32 hexadecimal characters.
bool isHex32(std::string_view s);

// The label of host below rootDomain: host without "." + rootDomain, or
// the whole host when it lacks that suffix.
std::string_view gwLabelOf(std::string_view host, std::string_view rootDomain);

}  // namespace webui
