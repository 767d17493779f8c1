// The app gateway's routes: the checks that decide whether a service may be
// published (its subdomain label and its target), the generator of the
// reverse proxy's route text (one Caddyfile site per published service)
// and the apply-status record the console shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/gateway_services.h"

namespace gateway {

// The environment variable that holds the gateway's root domain.
inline constexpr std::string_view RootDomainEnv = "COORD_GW_ROOT_DOMAIN";

// The root domain every service is published under (subdomain, ".", root
// domain), as the deployment gives it in COORD_GW_ROOT_DOMAIN; "" when
// unset. Read afresh on each call; the route generator and the console's
// gateway pages use this one value.
std::string RootDomain();
// Whether the root domain can be written into the route text: one or more
// dot-separated labels of lower-case letters, digits and inner hyphens, at
// most 253 characters. Start-up refuses to run the gateway otherwise.
base::Result<void> ValidateRootDomain(std::string_view domain);
// Whether a value can be written into the route text as one word of the
// proxy's configuration: not empty, printable ASCII, and none of white
// space, '"', '`', braces, '#' or a backslash (each would end the word, open or
// close a block or a placeholder, or start a comment or an escape).
// Start-up refuses the proxy secret and the forward-auth address otherwise.
bool RouteWordOK(std::string_view value);

// The fixed range of publishable targets (it does not follow the overlay
// range of the configuration).
inline constexpr std::string_view TargetRange = "10.168.0.0/16";
// The sign-on callback's local address of "members" sites.
inline constexpr std::string_view CallbackUpstream = "127.0.0.1:8444";

// Nothing when the label may be used as a subdomain.
base::Result<void> ValidateLabel(std::string_view label);
// Nothing when the target may be published. selfVIP is the coordinator's
// own virtual IP as configured; every target is refused when it is not an
// address.
base::Result<void> ValidateTarget(std::string_view selfVIP, std::string_view vip, std::int64_t port,
                                  std::string_view scheme);

// One enabled service left out of the route text, with the reason.
struct Rejected {
  std::string Subdomain;
  std::string Reason;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};

struct Generated {
  std::string Text;               // the concatenated sites; "" when none qualifies
  std::vector<gateway::Rejected> Rejected;  // in listing order
};

// The route text of the enabled services (in the listing's order) under
// RootDomain(). Never fails: a service that fails a check is rejected and
// the others are still published.
Generated Generate(const std::vector<store::ResolvedGatewayService>& services, std::string_view gwAuthUpstream,
                   std::string_view proxySecret, std::string_view selfVIP);
// Appends the site of one checked service.
void writeSite(std::string& out, std::string_view rootDomain, std::string_view gwAuthUpstream,
               std::string_view proxySecret, const store::ResolvedGatewayService& svc);

// The outcome of one apply.
struct Status {
  std::int64_t Seq = 0;
  base::Time TS;
  std::string Result;  // "ok", "list_failed", "write_failed", "validate_failed", "rename_failed", "reload_failed"
  std::vector<gateway::Rejected> Rejected;
};
// The status as JSON indented by two spaces, keys in field order, TS in the
// local time zone, "Rejected" null when empty; no trailing line feed.
std::string encodeStatus(const Status& s);
// RFC 3339 with up to nine fraction digits in the local time zone ("Z" when
// it is UTC).
std::string formatLocalRFC3339Nano(base::Time t);

}  // namespace gateway
