// Relay entries: the public front doors of relays that forward browsers to
// a terminal gateway host, kept as one JSON list in the settings table,
// and the switch that turns their use on and off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace relayentries {

// The settings that hold the list and the switch.
inline constexpr std::string_view ListKey = "relay_entries";
inline constexpr std::string_view EnabledKey = "relay_entry_enabled";

// One front door of a terminal gateway host.
struct Entry {
  std::string HostID;   // "host_id"
  std::string EntryID;  // "entry_id", unique within its host
  std::string URL;      // "url"
  friend bool operator==(const Entry&, const Entry&) = default;
};
void writeJSON(base::json::Writer& j, const Entry& e);
base::Result<void> readJSON(const base::json::Obj& o, Entry* e);

// What the functions need of the settings table; the store satisfies it.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // The stored value, or nullopt when the key was never set.
  virtual base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                        base::Time at) = 0;
};

// The comparison key of a front-door URL: trimmed and lower-cased. Two URLs
// with the same key are the same front door.
std::string URLKey(std::string_view url);

// The stored list in stored order; empty when the setting is absent or
// blank. A stored value that does not decode is an error.
base::Result<std::vector<Entry>> Get(const base::Context& ctx, SettingsStore& s);
// The list as Get reads it from the stored value (nullopt: never set).
base::Result<std::vector<Entry>> Decode(const std::optional<std::string>& stored);
// Replaces the whole list with the trimmed entries: a repeated (host id,
// entry id) pair keeps its first entry, an empty field or a URL already
// taken by another pair refuses the whole list before anything is stored.
base::Result<void> Set(const base::Context& ctx, SettingsStore& s, const std::vector<Entry>& entries, base::Time at);

// The switch: on exactly when stored as "1"; absent is off.
base::Result<bool> Enabled(const base::Context& ctx, SettingsStore& s);
base::Result<void> SetEnabled(const base::Context& ctx, SettingsStore& s, bool on, base::Time at);

}  // namespace relayentries
