// The console's settings facade bound to the caller, as a setting store of
// the packages that keep their values in the settings table (the
// coordinator list, the relay entries and their switch).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/core/settings.h"

namespace webui {

template <typename Store>
class boundSettingsStore final : public Store {
 public:
  explicit boundSettingsStore(coordsvc::BoundSettings s) : s_(std::move(s)) {}
  base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) override {
    return s_.GetSetting(ctx, key);
  }
  base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                base::Time at) override {
    return s_.SetSetting(ctx, key, value, at);
  }

 private:
  coordsvc::BoundSettings s_;
};

}  // namespace webui
