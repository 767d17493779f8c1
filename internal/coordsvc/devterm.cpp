#include "internal/coordsvc/devterm.h"

#include "internal/coordsvc/services.h"
#include "internal/topology/notifier.h"

namespace coordsvc {

// Waiting for the device-terminal plans: nothing to recompute yet.
base::Result<void> DevTerm::recomputePlanFor(const base::Context&, std::string_view,
                                             const std::vector<std::string>&) {
  return {};
}
base::Result<void> DevTerm::recomputeForAccounts(const base::Context&, const std::vector<std::string>&) {
  return {};
}
base::Result<void> DevTerm::recomputeAll(const base::Context&) { return {}; }

// Waiting for the relay registry, without which the fleet wake-up cannot
// list the relays it must reach.
base::Result<void> DevTerm::bumpFleet(const base::Context&) { return {}; }

// Waiting for the stored plans: no device names a relay yet.
std::vector<std::string> DevTerm::planRelays(const base::Context&, std::string_view) { return {}; }

void DevTerm::bumpRelays(const std::vector<std::string>& relayIDs) {
  auto topo = s_.deps().Topology;
  if (!topo) return;
  for (const auto& id : relayIDs) topo->Bump(topology::DevtermRelayKey(id));
}

// Waiting for the managed relay hosts: there is no hosted relay to stop.
std::vector<base::Error> DevTerm::stopHostRelayAudited(const base::Context&, std::string_view, const AuditFunc&) {
  return {};
}

}  // namespace coordsvc
