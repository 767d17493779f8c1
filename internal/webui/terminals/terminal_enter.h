// Where a terminal slot's enter link leads: through the console's proxy
// or, when the device's host publishes an HTTPS entry, through the edge
// hand-off; the relay entry of two host labels; the choice between a
// host's own entry and a relay entry; and the throttle of the log line of
// a missing relay entry. The hand-off route and the return hop are in
// terminal_edge.h.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/base/url.h"
#include "internal/webterm/registry.h"
#include "internal/webui/terminals/terminal_paths.h"

namespace webui {

inline constexpr std::string_view kTerminalProxyPath = "/ui/admin/terminal/";
inline constexpr std::string_view kTerminalEdgePath = "/ui/admin/terminal-edge/";
inline constexpr base::Duration kEntryLogWindow = std::chrono::seconds(60);

// q's carried keys only (kTerminalPassQueryKeys, in that order).
base::Values carriedEnterKeys(const base::Values& q);

// The preset when it is not empty and valid.
std::optional<std::string> resolveInjectedPreset(std::string_view preset);
// Whether every preset is valid (none is).
bool requestPresetsValid(const std::vector<std::string>& presets);

// A slot's enter URL from the account's theme and font (base): the
// argument, the preset when valid, the title (" @" and the host id for a
// gateway host), through the edge when the device's entry is an HTTPS edge
// entry and the session is the viewer's own. Gives (URL, via edge).
std::pair<std::string, bool> bakeEnterURLFromBase(base::Values base, std::string_view arg, std::string_view title,
                                                  std::string_view preset, std::string_view hostID,
                                                  std::string_view deviceSeg, bool httpsEdgeEntry,
                                                  bool ownSession);
// The proxy URL of the device with q's carried keys; "" without a device.
std::string proxyFallbackURL(std::string_view deviceID, const base::Values& q);

// An edge label: empty, or at most 32 bytes of lower-case letters, digits
// and inner hyphens.
base::Result<void> validateEdgeLabel(std::string_view label);
// "https://<relay>.<suffix>/relay/<target>", after its seven checks.
base::Result<std::string> deriveRelayEntryURL(std::string_view targetLabel, std::string_view relayLabel,
                                              std::string_view suffix);

// The log throttle of relay entries missing from a host set: per (host,
// entry), at most one line per window, with the count suppressed since.
class entryLogThrottle {
 public:
  // (occurrences suppressed since the last line, whether to log now).
  std::pair<std::int64_t, bool> allow(std::string_view hostID, std::string_view entryID, base::Time now,
                                      base::Duration window);

 private:
  struct seen {
    base::Time last;
    std::int64_t suppressed = 0;
  };
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, seen> pairs_;
};

// The device's entry on its host: the relay entry when the switch is on
// and the set has it (via relay), else the host's public entry; a missing
// relay entry is logged through the throttle. Gives (URL, via relay).
std::pair<std::string, bool> resolveDeviceEntry(const webterm::HostSet& set, std::string_view hostID,
                                                std::string_view entryID, bool relaySwitch,
                                                entryLogThrottle& throttle, base::Time now);

}  // namespace webui
