// A device's newest state readback (its answer to "get_state") as the
// operations and exit-node views carry it.
#pragma once

#include <string>

#include "internal/base/time.h"

namespace coordsvc {

// The device's newest answer to "get_state".
struct ControlReadback {
  std::string Output;
  base::Time CompletedAt;
};

}  // namespace coordsvc
