// Agent, relay and terminal-relay versions ("vMAJOR.MINOR.PATCH"): a strict
// comparison that refuses anything but that form, and a lenient reader of
// whatever numeric segments a version text has.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace semver {

// "semver: malformed version"; every refusal of Compare wraps it.
extern const base::Error ErrMalformedVersion;

// -1 when a < b, 1 when a > b, 0 when equal. When either text is not
// exactly "vMAJOR.MINOR.PATCH" (a is checked first), the refusal of the
// first malformed one.
base::Result<int> Compare(std::string_view a, std::string_view b);

struct LaxSegment {
  std::uint64_t Value = 0;  // the segment's leading decimal digits (0 when none), not checked for overflow
  bool HasDigits = false;   // the segment begins with a digit

  friend bool operator==(const LaxSegment&, const LaxSegment&) = default;
};

// One segment per "."-separated part, after dropping one leading "v".
std::vector<LaxSegment> ParseLax(std::string_view text);

}  // namespace semver
