#include "internal/coordsvc/devterm.h"

#include "internal/coordsvc/services.h"

namespace coordsvc {

// Waiting for the managed relay hosts: there is no hosted relay to stop.
std::vector<base::Error> DevTerm::stopHostRelayAudited(const base::Context&, std::string_view, const AuditFunc&) {
  return {};
}

}  // namespace coordsvc
