// An in-memory settings table for tests of code that reaches the settings
// through its package's two-operation settings interface (GetSetting and
// SetSetting). The store's own tests run that code over a real database.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace base::testing {

template <class Interface>
class MemSettings final : public Interface {
 public:
  base::Result<std::optional<std::string>> GetSetting(const base::Context&, std::string_view key) override {
    if (fail_read) return base::Fail(read_err);
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  base::Result<void> SetSetting(const base::Context&, std::string_view key, std::string_view value,
                                base::Time) override {
    values[std::string(key)] = std::string(value);
    ++writes;
    return {};
  }

  std::map<std::string, std::string> values;
  bool fail_read = false;  // every read fails with read_err
  base::Error read_err{"read failed"};
  int writes = 0;
};

}  // namespace base::testing
