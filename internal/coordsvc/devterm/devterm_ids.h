// The identifier forms of device terminals that arrive in agents' reports:
// relay ids and the session and share ids of windows. An id that does not
// have its form is ignored (or written "-"), never stored or matched.
#pragma once

#include <string_view>

namespace coordsvc {

// "^[a-z0-9][a-z0-9-]{0,31}$"
bool validDevTermRelayID(std::string_view id);
// "^[A-Za-z0-9._-]{1,64}$": a window's session id or a share id.
bool validDevTermSessionID(std::string_view id);

}  // namespace coordsvc
