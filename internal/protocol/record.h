// Shared shapes of the wire records: nullable lists and the declaration of
// a record's two JSON functions.
#pragma once

#include <optional>
#include <vector>

#include "internal/base/json.h"

namespace protocol {

// A list written as null when absent and [] when empty.
template <typename T>
using NullableList = std::optional<std::vector<T>>;

}  // namespace protocol

// Declares writeJSON and readJSON of record T (inside namespace protocol).
#define PROTOCOL_RECORD(T)                           \
  void writeJSON(base::json::Writer& j, const T& r); \
  base::Result<void> readJSON(const base::json::Obj& o, T* r)
