// The interface DevTerm stops managed relay hosts through. The managed
// hosts implement it (hosts/relayhost_stops.h).
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/coordsvc/core/effects.h"

namespace coordsvc {

// What DevTerm asks of the managed relay hosts (hosts/), which build on
// it: stopping a relay together with the host row bound to it. The locator
// registers the managed hosts' implementation.
class RelayHostStops {
 public:
  virtual ~RelayHostStops() = default;
  // The relay disabled (one already gone is no failure) and its host row
  // turned off, as "system"; audit lines go through audit.
  virtual std::vector<base::Error> stopHostRelayAudited(const base::Context& ctx, std::string_view relayID,
                                                        const AuditFunc& audit) = 0;
};

}  // namespace coordsvc
