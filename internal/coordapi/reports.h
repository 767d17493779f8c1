// What device agents report about themselves: endpoints, link status,
// disconnect episodes, diagnostics results, failed upgrades and the state
// of their device-terminal listener. The handlers are methods of Server;
// this header holds their body caps and the small helpers they share (the
// endpoint report record and the readers of report fields are in
// bodies/bodies.h).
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
#include "internal/coordapi/bodies/bodies.h"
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

// Whether the report changes what the device's peers see: its first public
// endpoint, its local endpoints or their details.
bool endpointReportChanges(const protocol::Device& stored, const EndpointReport& r);

// Hands an agent's device-terminal status to the device-terminal service.
base::Result<void> ingestDevTermStatus(coordsvc::Services& svc, const base::Context& ctx, std::string_view deviceID,
                                       const protocol::DevTermStatus& status);

}  // namespace coordapi
