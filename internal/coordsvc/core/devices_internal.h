// Small helpers shared by the device operations' source files.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/coordsvc/core/errors.h"

namespace coordsvc::devices_detail {

// "device_not_found" "device not found" with the failure as cause.
inline base::Error deviceNotFound(base::Error cause) {
  return Wrap("device_not_found", "device not found", std::move(cause));
}

// A new service error with the code and message of a fixed one and the
// failure as cause.
inline base::Error withCause(const base::Error& fixed, base::Error cause) {
  const Error* se = AsError(fixed);
  return Wrap(se ? se->Code : "internal", se ? se->Msg : fixed.Text(), std::move(cause));
}

inline void collect(std::vector<base::Error>& errs, const std::optional<base::Error>& e) {
  if (e) errs.push_back(*e);
}
inline void collect(std::vector<base::Error>& errs, const std::vector<base::Error>& more) {
  errs.insert(errs.end(), more.begin(), more.end());
}
// Collects a failed result as "<context>: <failure>".
template <typename T>
void collectWrapped(std::vector<base::Error>& errs, const base::Result<T>& r, std::string_view context) {
  if (!r) errs.push_back(base::Wrap(r.error(), context));
}

// A read whose failure does not end the operation: its value (empty on a
// failure) and the failure, to be reported with the other follow-ups.
template <typename T>
std::pair<T, std::optional<base::Error>> kept(base::Result<T> r) {
  if (!r) return {T{}, std::move(r.error())};
  return {std::move(*r), std::nullopt};
}

// Nothing when errs is empty; otherwise the SideEffectError named op.
inline base::Result<void> finish(std::string_view op, const std::vector<base::Error>& errs) {
  if (auto se = sideEffects(op, errs)) return base::Fail(*se);
  return {};
}

}  // namespace coordsvc::devices_detail
