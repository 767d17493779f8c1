// Ending device-terminal sessions: the target their audit lines name. The
// ends themselves are DevTerm's (devterm.h; devterm_ends.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace coordsvc {

// The audit target of an end of a guest's windows: device, viewer, share
// ("-" when empty), slot ("*" for 0 and below) and the reason word, joined
// by ":".
std::string devTermEndSharedTarget(std::string_view deviceID, std::string_view viewer, std::string_view shareID,
                                   std::int64_t slot, std::string_view word);

}  // namespace coordsvc
