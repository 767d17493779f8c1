// Helpers shared by the wire-record tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.h"

namespace protocol::testing {

// The record's JSON text; a failed encoding fails the test and reads as "".
template <typename T>
std::string enc(const T& v) {
  auto r = base::json::Encode(v);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

}  // namespace protocol::testing
