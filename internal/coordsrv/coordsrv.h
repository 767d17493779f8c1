// The list of coordinator URLs handed to agents with every peer list, kept
// in one coordinator setting as a JSON array; a start-up default applies
// while the setting is absent or empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace coordsrv {

// The setting that holds the list.
inline constexpr std::string_view SettingKey = "coord_servers";

// What the list needs of the settings table; the store and the service
// layer's settings facade both satisfy it.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // The stored value, or nullopt when the key was never set.
  virtual base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                        base::Time at) = 0;
};

// Wrapped by the refusal of an entry that is not an http(s) URL with a host.
extern const base::Error ErrInvalidURL;
// A write that keeps no entry.
extern const base::Error ErrNoServers;

// The stored list as stored, or `defaults` when the setting is absent,
// blank or an empty array. A stored value that does not decode is an error.
base::Result<std::vector<std::string>> Get(const base::Context& ctx, SettingsStore& s,
                                           const std::vector<std::string>& defaults);
// Trims the entries, skips blank ones, checks each is an http(s) URL with a
// host, drops repeats (first occurrence kept) and stores the rest. The
// first invalid entry ends the call before anything is stored.
base::Result<void> Set(const base::Context& ctx, SettingsStore& s, const std::vector<std::string>& urls,
                       base::Time at);

}  // namespace coordsrv
