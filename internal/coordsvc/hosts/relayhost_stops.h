// The managed relay hosts' side of DevTerm's RelayHostStops: a relay
// whose host device goes away is disabled and its host row turned off
// (relayhost_sweep.cpp). The locator registers it with DevTerm.
#pragma once

#include <string_view>
#include <vector>

#include "internal/coordsvc/devterm/relayhost_stops.h"

namespace coordsvc {

class Services;

class ManagedRelayHostStops final : public RelayHostStops {
 public:
  explicit ManagedRelayHostStops(Services& s) : s_(s) {}
  std::vector<base::Error> stopHostRelayAudited(const base::Context& ctx, std::string_view relayID,
                                                const AuditFunc& audit) override;

 private:
  Services& s_;
};

}  // namespace coordsvc
