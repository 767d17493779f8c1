// Checks and canonical forms of what operators type about addresses: a
// device's fixed public endpoint, advertised subnet routes, exit-node
// exemption entries and split-DNS rules; which routes fall inside the
// overlay range; and the client address of a request behind a local
// reverse proxy. Pure functions: no state, no store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/netip.h"
#include "internal/protocol/devices.h"

namespace iputil {

// Every refusal of NormalizePublicEndpoint wraps this error
// ("invalid public endpoint: <why>").
extern const base::Error ErrInvalidPublicEndpoint;

// The documentation, benchmarking, transition and otherwise reserved
// prefixes never used as peer endpoints, in table order (a fresh copy).
std::vector<base::Prefix> ReservedPrefixes();

// The client address of a request: the connection's host, or, when the
// peer is a loopback address (a local reverse proxy), the last element of
// X-Forwarded-For when that is an IP address.
std::string ClientIP(std::string_view remoteAddr, std::string_view xForwardedFor);

// True for addresses that must not be used as a peer endpoint: invalid,
// loopback, unspecified, multicast, link-local unicast or reserved.
bool RejectAsProbeTarget(const base::Addr& ip);

// Whether an endpoint an agent reports may be handed to its peers: exactly
// "ip:port" ("[v6]:port"), the address public, private or shared (CGNAT)
// unicast without a zone, never loopback, link-local, unspecified, "this
// network" (0.0.0.0/8), broadcast or multicast, and the port 1-65535.
bool AgentEndpointUsable(std::string_view text);

// The canonical "ip:port" ("[v6]:port") of an operator-given endpoint; an
// empty (or blank) text gives "" (no fixed endpoint).
base::Result<std::string> NormalizePublicEndpoint(std::string_view text, int defaultPort);

// Whether the CIDR text has prefix length 0 or 1 (0.0.0.0/0, 128.0.0.0/1,
// ::/0, …): such routes belong to the exit-node mechanism.
bool IsDefaultRouteShaped(std::string_view cidr);

// Each route must be an IPv4 CIDR that is not default-route-shaped.
base::Result<void> ValidateAdvertisedRoutes(const std::vector<std::string>& routes);

// Trimmed, validated, host bits cleared, later duplicates dropped; never
// absent (an empty list when nothing is left).
base::Result<std::vector<std::string>> CanonicalizeAdvertisedRoutes(const std::vector<std::string>& routes);

// The canonical forms of the new exemption entries (bare IPs or CIDRs, of
// either family) that are neither among the existing entries nor repeated.
base::Result<std::vector<std::string>> ValidateExemptEntries(const std::vector<std::string>& entries,
                                                             const std::vector<std::string>& existing);

// Suffixes trimmed, lower-cased and stripped of one trailing "."; server
// addresses trimmed. Same length and order.
std::vector<protocol::SplitDNSRule> NormalizeSplitDNSRules(const std::vector<protocol::SplitDNSRule>& rules);
// The first rule that is not a plain lower-case domain suffix with an IPv4
// server fails ("rule <n>: …", counted from 0).
base::Result<void> ValidateSplitDNSRules(const std::vector<protocol::SplitDNSRule>& rules);

// The routes (as given) that lie inside the overlay range: prefix at least
// as long as the range's and network address inside it.
base::Result<std::vector<std::string>> RoutesInOverlay(const std::vector<std::string>& routes,
                                                       std::string_view overlayCIDR);

}  // namespace iputil
