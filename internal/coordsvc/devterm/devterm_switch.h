// The fleet-wide device-terminal switch as it is stored: its position and
// pilot lists, the settings keys beside it (also the idle-reclaim time),
// their readers, the normal form of a pilot list, and who the switch lets
// in. The owner's writes are DevTerm's SetMode and SetIdleReclaim
// (devterm.h; devterm_switch.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/coordsvc/core/deps.h"

namespace coordsvc {

// The fleet-wide device-terminal switch: "off" (also when unset), "pilot"
// (only the pilot accounts and devices) or "on".
using DevTermMode = std::string;

// The pilot lists, kept with every switch position.
struct DevTermPilot {
  std::vector<std::string> Accounts;  // "accounts"
  std::vector<std::string> Devices;   // "devices"
  friend bool operator==(const DevTermPilot&, const DevTermPilot&) = default;
};

struct DevTermSwitch {
  DevTermMode Mode = "off";
  DevTermPilot Pilot;
};

// "on"; or "pilot" with the account or the device equal to a non-empty
// entry of the matching pilot list.
bool devTermEnabledFor(std::string_view mode, const DevTermPilot& pilot, std::string_view accountID,
                       std::string_view deviceID);

inline constexpr std::string_view DevTermModeKey = "devterm_mode";
inline constexpr std::string_view DevTermPilotKey = "devterm_pilot";
inline constexpr std::string_view DevTermIdleReclaimKey = "devterm_idle_reclaim_sec";
inline constexpr std::int64_t DevTermIdleReclaimMin = 600;
inline constexpr std::int64_t DevTermIdleReclaimMax = 2592000;
inline constexpr std::int64_t DevTermIdleReclaimDefault = 86400;

// The switch and its pilot lists as stored (lists not normalised). A read
// failure, or a stored mode that is not exactly off/pilot/on, is an error
// (callers then treat the switch as "off").
base::Result<DevTermSwitch> GetDevTermMode(const base::Context& ctx, SettingReader& r);
// The idle-reclaim seconds: 86400 when unset; a value that is not a
// decimal integer in [600, 2592000] is an error.
base::Result<std::int64_t> GetDevTermIdleReclaimSec(const base::Context& ctx, SettingReader& r);

// One pilot list as it is stored: entries trimmed, blank ones and repeats
// dropped, sorted by bytes. An entry over 128 bytes, or holding white space
// or an unprintable character, and more than 500 entries are
// "devterm_bad_mode".
base::Result<std::vector<std::string>> normalizeDevTermPilotList(const std::vector<std::string>& entries);

}  // namespace coordsvc
