// The coordinator's version text, as the health answer, the start-up line
// and the console show it.
#pragma once

#include <string_view>

namespace protocol {

inline constexpr std::string_view CoordVersion = "v3.17.0";

}  // namespace protocol
