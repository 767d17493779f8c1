// What device agents report about themselves: endpoints, link status,
// disconnect episodes, diagnostics results, failed upgrades and the state
// of their device-terminal listener. The handlers are methods of Server;
// this header holds their body caps and the small helpers they share (the
// endpoint report record and the readers of report fields are in
// bodies/bodies.h).
#pragma once

#include <chrono>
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
#include "internal/protocol/reports.h"
#include "internal/protocol/termrelay.h"

namespace coordsvc {
class Services;
}

namespace coordapi {

// Body caps of the report routes, each a few times the largest report an
// agent sends on it; one device cannot make the server hold more.
//   * endpoint: a public endpoint, a few LAN endpoints with their details
//     (an agent sends well under 4 KiB);
//   * link status: one entry of some 600 bytes per peer; 1 MiB holds a
//     report about 1,500 peers;
//   * disconnect episodes: a report carries the episodes since the last
//     acknowledgement, each with its samples, and at most
//     kMaxEpisodeSampleBytes of samples are kept per episode;
//   * diagnostics results: at most kMaxDiagResults results; 4 MiB holds
//     the outputs the agents send (a traceroute, the control-state
//     readback) many times over;
//   * upgrade result: a target, an error text of at most 4096 characters
//     and two times;
//   * terminal status: fixed by the agents' protocol.
inline constexpr std::size_t kEndpointBodyLimit = 64 << 10;        // 64 KiB
inline constexpr std::size_t kLinkStatusBodyLimit = 1 << 20;       // 1 MiB
inline constexpr std::size_t kDisconnectBodyLimit = 1 << 20;       // 1 MiB
inline constexpr std::size_t kDiagResultsBodyLimit = 4 << 20;      // 4 MiB
inline constexpr std::size_t kUpgradeResultBodyLimit = 64 << 10;   // 64 KiB
inline constexpr std::size_t kTerminalStatusBodyLimit = 64 << 10;  // 65,536 bytes

// The API listeners' own body cap: a little above the largest route cap, so
// a body one byte over a route's cap reaches the route and gets its answer.
inline constexpr std::size_t kAPIListenerBodyLimit = kDiagResultsBodyLimit + (1 << 20);

// At most this many disconnect episodes of one report are stored, each with
// at most kMaxEpisodeSamples samples; at most kMaxDiagResults results.
inline constexpr std::size_t kMaxEpisodes = 200;
inline constexpr std::size_t kMaxEpisodeSamples = 500;
inline constexpr std::size_t kMaxDiagResults = 20;

// What one device may keep of disconnect episodes: its newest
// kMaxDeviceEpisodes while their samples and texts are at most
// kMaxDeviceEpisodeBytes in all, each episode with at most
// kMaxEpisodeSampleBytes of encoded samples (the first samples that fit:
// 500 bare samples, or some 500 with one peer each). An episode is stored
// only while its times lie within [now - kEpisodeMaxAge, now +
// kEpisodeClockSkew] (older ones would be pruned at once; later ones are a
// wrong clock or a forgery), its id and texts within kMaxEpisodeText bytes
// (the note within four times that).
inline constexpr std::size_t kMaxDeviceEpisodes = 200;
inline constexpr std::size_t kMaxDeviceEpisodeBytes = 4 << 20;
inline constexpr std::size_t kMaxEpisodeSampleBytes = 160 << 10;
inline constexpr std::size_t kMaxEpisodeText = 256;
inline constexpr std::chrono::hours kEpisodeMaxAge{72};
inline constexpr std::chrono::minutes kEpisodeClockSkew{10};

// Whether the episode may be stored as reported at now: its times in the
// window above, its end not before its start, its id and texts bounded.
bool episodeAcceptable(const protocol::DisconnectEpisode& ep, base::Time now);

// The episode's first samples (at most kMaxEpisodeSamples) as one JSON
// array of at most kMaxEpisodeSampleBytes bytes.
base::Result<std::string> encodeEpisodeSamples(const std::vector<protocol::DisconnectSample>& samples);

// What an endpoint report may carry: at most kMaxReportedEndpoints public
// endpoints, local endpoints and local-endpoint details, each an ip:port
// peers may dial (iputil::AgentEndpointUsable), the details' adapter and
// kind at most kMaxEndpointLabel bytes without control characters.
inline constexpr std::size_t kMaxReportedEndpoints = 16;
inline constexpr std::size_t kMaxEndpointLabel = 64;
bool endpointReportUsable(const EndpointReport& r);

// Whether the report changes what the device's peers see: its first public
// endpoint, its local endpoints or their details.
bool endpointReportChanges(const protocol::Device& stored, const EndpointReport& r);

// Hands an agent's device-terminal status to the device-terminal service.
base::Result<void> ingestDevTermStatus(coordsvc::Services& svc, const base::Context& ctx, std::string_view deviceID,
                                       const protocol::DevTermStatus& status);

}  // namespace coordapi
