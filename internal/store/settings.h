// Coordinator settings: a small key/value table of runtime settings whose
// values are opaque text to the store (each owner parses its own keys), and
// the two single-statement edits of the fleet-wide upgrade-pause record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/capspool/capspool.h"
#include "internal/coordsrv/coordsrv.h"
#include "internal/store/frame.h"

namespace store {

// The key of the upgrade-pause record.
inline constexpr std::string_view UpgradePauseKey = "upgrade_pause";

// The settings operations. The store is itself the settings interface of
// the member capability pool and of the coordinator-server list.
class SettingsOps : protected Family, public capspool::SettingsStore, public coordsrv::SettingsStore {
 public:
  // The value, or nullopt when the key was never set. Failures (a standby
  // copy without the table among them) come back unchanged.
  base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) override;
  // Inserts or replaces the value; updated_at is `at`.
  base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                base::Time at) override;
  // A missing key is no error.
  base::Result<void> DeleteSetting(const base::Context& ctx, std::string_view key);
  // Writes `record` under the upgrade-pause key unless a pause is on
  // (stored "state" equal to "on"); true when it wrote.
  base::Result<bool> CASUpgradePauseOn(const base::Context& ctx, std::string_view record, base::Time at);
  // Sets the record's "cancelled_count" while the pause identified by its
  // "at" text is still on; otherwise changes nothing and reports success.
  base::Result<void> UpdateUpgradePauseCountIfOn(const base::Context& ctx, std::string_view pauseAt,
                                                 std::int64_t count, base::Time at);

 protected:
  ~SettingsOps() = default;
};

}  // namespace store
