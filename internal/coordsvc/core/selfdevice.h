// The caller's own machine and the endpoint cross-check: pure reads over
// device records.
//
// The self-device match tells, from a request's source address, which of
// an account's devices the request comes from (its overlay address, or else
// its last observed public endpoint), so that destructive actions can spare
// the machine the administrator is using. The cross-check compares a
// device's declared public endpoint with the one last observed for it.
//
// They sit in the service layer so that both the agent API and the
// console's read models use the one definition.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/netip.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"
#include "internal/rbac/rbac.h"
#include "internal/store/devices.h"
#include "internal/store/endpoint_history.h"

namespace coordsvc {

// The address, IPv4-mapped form turned into IPv4, when it is valid, has no
// zone and is neither loopback, unspecified, link-local unicast nor
// multicast.
std::optional<base::Addr> usableAddr(const base::Addr& a);
// A bare address text (white space trimmed) that is usable.
std::optional<base::Addr> srcAddr(std::string_view text);
// The usable address of an endpoint text: "ip:port", "[v6]:port", "[v6]"
// or a bare address.
std::optional<base::Addr> endpointAddr(const std::optional<std::string>& endpoint);
// Whether one of the device's overlay addresses (VirtualIP, AppliedVIP,
// VirtualIPv6) equals a.
bool vipMatches(const base::Addr& a, const protocol::Device& d);
// The canonical address text of "ip:port" or a bare address; "" for
// anything else (host names included).
std::string hostOfEndpoint(std::string_view text);

// The devices, in input order, that the request from src comes from: the
// fresh ones (seen at most window ago) whose overlay address is src, or,
// when none is, the fresh ones whose public endpoint is src.
std::vector<protocol::Device> MatchSelfDevices(const std::vector<protocol::Device>& devices, std::string_view src,
                                               base::Time now, base::Duration window);

// The account's live devices; none (after a log line) when listing fails.
std::vector<protocol::Device> ownDevices(const base::Context& ctx, store::DeviceOps& lister,
                                         std::string_view accountID);

// The subject's devices that match src; the store is not read for an
// unusable source.
std::vector<protocol::Device> SelfDevices(const base::Context& ctx, store::DeviceOps& lister,
                                          const rbac::Subject& who, std::string_view src, base::Time now,
                                          base::Duration window);

struct CrossCheck {
  std::string State;     // "ok", "mismatch", "stale" or "" (nothing to compare)
  std::string Observed;  // the open row's IP, "" when there is none
  friend bool operator==(const CrossCheck&, const CrossCheck&) = default;
};

// The declared endpoint against the history rows (most recently seen
// first): "stale" without an open row or when it was last seen over 15
// minutes ago, else "ok" or "mismatch".
CrossCheck crossCheckState(std::string_view declared, const std::vector<store::EndpointHistoryRow>& rows,
                           base::Time now);

}  // namespace coordsvc
