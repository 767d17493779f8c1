// The console's settings cache: one immutable snapshot of six run-time
// tunables from the store's settings table, replaced whole on refresh and
// read without a lock; the start-up values stand in while there is none.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace webui {

struct resolvedSettings {
  base::Duration onlineThreshold{};
  base::Duration vipRetention{};
  bool openRegistration = false;
  std::int64_t releaseFleetConcurrency = 0;
  std::int64_t releaseManualConcurrency = 0;
  base::Duration releaseDownloadWait{};
};

// The store's GetSetting: the value when the key is present.
using settingGetter = std::function<base::Result<std::optional<std::string>>(const base::Context&, std::string_view key)>;

// Readers of one setting: a read error gives the fallback and the error, a
// missing key or an unusable value (a duration not above zero, a negative
// integer, a boolean text Go does not accept) the fallback alone.
std::pair<base::Duration, std::optional<base::Error>> readDuration(const base::Context& ctx, const settingGetter& get,
                                                                   std::string_view key, base::Duration fallback);
std::pair<bool, std::optional<base::Error>> readBool(const base::Context& ctx, const settingGetter& get,
                                                     std::string_view key, bool fallback);
std::pair<std::int64_t, std::optional<base::Error>> readInt(const base::Context& ctx, const settingGetter& get,
                                                            std::string_view key, std::int64_t fallback);

class settingsCache {
 public:
  using PushLimits = std::function<void(std::int64_t fleet, std::int64_t manual, base::Duration wait)>;
  // fallback holds the start-up values (its openRegistration is false);
  // push, when given, receives changed download limits.
  settingsCache(resolvedSettings fallback, settingGetter get, PushLimits push = {});

  // Reads the six keys; installs a new snapshot when every read succeeded
  // (else logs the six errors and keeps the previous one) and pushes the
  // download limits when they changed or there was no snapshot before.
  void refreshSettings(const base::Context& ctx);

  base::Duration onlineThreshold() const { return read(&resolvedSettings::onlineThreshold); }
  base::Duration vipRetention() const { return read(&resolvedSettings::vipRetention); }
  bool openRegistration() const { return read(&resolvedSettings::openRegistration); }
  std::int64_t releaseFleetConcurrency() const { return read(&resolvedSettings::releaseFleetConcurrency); }
  std::int64_t releaseManualConcurrency() const { return read(&resolvedSettings::releaseManualConcurrency); }
  base::Duration releaseDownloadWait() const { return read(&resolvedSettings::releaseDownloadWait); }

 private:
  // The field of the current snapshot (one atomic load), else the fallback.
  template <typename T>
  T read(T resolvedSettings::*field) const {
    auto s = snapshot_.load(std::memory_order_acquire);
    return s ? (*s).*field : fallback_.*field;
  }

  resolvedSettings fallback_;
  settingGetter get_;
  PushLimits push_;
  std::mutex refreshMu_;
  std::atomic<std::shared_ptr<const resolvedSettings>> snapshot_;
};

}  // namespace webui
