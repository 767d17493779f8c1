// The member capability pool: the catalog capabilities that accounts with
// role member may be given. It lives in one coordinator setting as a JSON
// array of capability strings, written in catalog order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace capspool {

// The setting that holds the pool.
inline constexpr std::string_view SettingKey = "member_capability_pool";

// What the pool needs of the settings table; the store satisfies it, and
// so can any settings facade in front of it.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // The stored value, or nullopt when the key was never set.
  virtual base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                        base::Time at) = 0;
};

// Wrapped by every refusal of a stored value.
extern const base::Error ErrPoolCorrupt;
// Wrapped when a write would lose validated entries because the catalog
// order cannot place them.
extern const base::Error ErrDomainMismatch;

// The default pool: a fresh copy of the member capabilities.
std::vector<std::string> Default();
// Whether the capability may never enter the pool.
bool Banned(std::string_view cap);
// Why it may not (shown by the console); empty for any other capability.
std::string BanReason(std::string_view cap);

// The stored pool as stored (order and duplicates kept), the default when
// the setting is missing. A corrupt value is refused, never repaired.
base::Result<std::vector<std::string>> Get(const base::Context& ctx, SettingsStore& s);
// Validates every entry, then writes the set in catalog order. A refused
// write stores nothing.
base::Result<void> Set(const base::Context& ctx, SettingsStore& s, const std::vector<std::string>& caps,
                       base::Time at);

}  // namespace capspool
