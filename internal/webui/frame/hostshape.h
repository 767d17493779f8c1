// The shape every public front-door host name must have (gateway return
// addresses, terminal public and relay entries).
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace webui {

// Refuses a host that is not a plain ASCII DNS name of at most 253 bytes:
// no brackets, no ":" (not even an empty port), no trailing dot, and
// "."-separated labels of 1 to 63 bytes from [a-zA-Z0-9-]. The first
// failing rule gives the message.
base::Result<void> checkFrontDoorHostShape(std::string_view host);

}  // namespace webui
