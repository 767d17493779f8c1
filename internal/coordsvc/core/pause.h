// The fleet-wide upgrade pause, kept as one JSON value in the setting
// "upgrade_pause", and the lax agent-version comparison of the fleet
// services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/core/deps.h"

namespace coordsvc {

struct PauseState {
  bool On = false;             // State is "on"; not stored
  std::string State;           // "state": "on" or "off"
  std::string Source;          // "source": "auto" or "manual"
  std::string Kind;            // "kind": for "auto", "failed" or "timeout"
  std::string DeviceID;        // "device_id"
  std::string DeviceVIP;       // "device_vip"
  std::string Reason;          // "reason"
  std::int64_t CancelledCount = 0;  // "cancelled_count"
  std::string At;              // "at": RFC 3339 UTC, trailing zeros dropped
};

// The pause as stored; every key but "state" is left out when empty or 0.
std::string pauseJSON(const PauseState& p);

// Absent means off. Errors: "read upgrade pause: <cause>", "decode upgrade
// pause: <cause>" and "upgrade pause: missing/invalid state field" (a state
// other than "on" or "off"). An error carries no state; each caller decides
// what it means.
base::Result<PauseState> GetUpgradePause(const base::Context& ctx, SettingReader& r);
// The JSON of an "on" pause.
std::string BuildPauseValue(std::string_view source, std::string_view kind, std::string_view deviceID,
                            std::string_view deviceVIP, std::int64_t cancelledCount, std::string_view reason,
                            base::Time at);
// Writes {"state":"off","at":…} at t.
base::Result<void> SetUpgradePauseOff(const base::Context& ctx, SettingWriter& w, base::Time t);
// "已停止(管理员停止升级,于 2025-01-02 03:04:05 UTC)".
std::string StopReason(base::Time t);

// Whether version is at least minimum, comparing the first three numeric
// segments; a version that does not parse is below every version.
bool VersionAtLeast(std::string_view version, std::string_view minimum);
// The leading-digit values of the segments of a version text ("v1.2.3-rc1"
// gives 1, 2, 3); false unless there are three segments starting with a
// digit.
std::pair<std::vector<std::uint64_t>, bool> parseSemverTriple(std::string_view text);

}  // namespace coordsvc
