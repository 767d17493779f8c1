// What device agents report about themselves: endpoints, link status,
// disconnect episodes, diagnostics results, failed upgrades and the state
// of their device-terminal listener. The handlers are methods of Server;
// this header holds their wire record and the small helpers they share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/termrelay.h"

namespace coordsvc {
class Services;
}

namespace coordapi {

// Body caps of the report routes. The diagnostics and terminal-status caps
// are fixed by the agents' protocol; the others are ours, generous for
// what an agent sends.
inline constexpr std::size_t kEndpointBodyLimit = 1 << 20;         // 1 MiB
inline constexpr std::size_t kLinkStatusBodyLimit = 1 << 20;       // 1 MiB
inline constexpr std::size_t kDisconnectBodyLimit = 16 << 20;      // 16 MiB: 200 episodes of 500 samples
inline constexpr std::size_t kDiagResultsBodyLimit = 48 << 20;     // 50,331,648 bytes
inline constexpr std::size_t kUpgradeResultBodyLimit = 1 << 20;    // 1 MiB
inline constexpr std::size_t kTerminalStatusBodyLimit = 64 << 10;  // 65,536 bytes

// The API listeners' own body cap: a little above the largest route cap, so
// a body one byte over a route's cap reaches the route and gets its answer.
inline constexpr std::size_t kAPIListenerBodyLimit = kDiagResultsBodyLimit + (1 << 20);

// At most this many disconnect episodes of one report are stored, each with
// at most kMaxEpisodeSamples samples; at most kMaxDiagResults results.
inline constexpr std::size_t kMaxEpisodes = 200;
inline constexpr std::size_t kMaxEpisodeSamples = 500;
inline constexpr std::size_t kMaxDiagResults = 20;

// The endpoint report body.
struct EndpointReport {
  std::vector<std::string> Endpoints;  // best first; only the first is stored
  std::vector<std::string> LocalEndpoints;
  std::vector<protocol::LocalEndpointInfo> LocalEndpointsInfo;
  std::string ObservedEndpoint;
};
base::Result<void> readJSON(const base::json::Obj& o, EndpointReport* r);

// The address an endpoint report adds to the device's endpoint history:
// the observed endpoint when given, else the first reported one; its host
// alone (without brackets) when it splits as host and port, else whole.
std::string endpointHistoryAddr(const EndpointReport& r);

// Whether the report changes what the device's peers see: its first public
// endpoint, its local endpoints or their details.
bool endpointReportChanges(const protocol::Device& stored, const EndpointReport& r);

// A time of exactly the form 2026-01-31T23:59:59Z.
std::optional<base::Time> parseUTCWholeSecond(std::string_view text);

// An upgrade error longer than 4096 code points, cut to its first 4091
// followed by "…(截断)"; shorter texts (and invalid UTF-8, by bytes) as they are.
std::string clipUpgradeError(std::string_view text);

// Hands an agent's device-terminal status to the device-terminal service.
// That service does not keep agent status yet: until it does, this hook
// applies its standby refusal ("standby_read_only") and otherwise accepts
// the status without keeping it.
base::Result<void> ingestDevTermStatus(coordsvc::Services& svc, const base::Context& ctx, std::string_view deviceID,
                                       const protocol::DevTermStatus& status);

}  // namespace coordapi
