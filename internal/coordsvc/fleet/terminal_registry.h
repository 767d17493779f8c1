// The service layer's view of the terminal gateway host registry (declared
// in deps.h, defined here so that only its users see the host set).
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/webterm/registry.h"

namespace coordsvc {

class TerminalRegistry {
 public:
  virtual ~TerminalRegistry() = default;
  // The published host set; may be absent.
  virtual std::shared_ptr<const webterm::HostSet> Snapshot(const base::Context& ctx) = 0;
  // Rebuilds the host set from the database before returning, after a
  // write of the hosts or relay entries; a view that caches nothing has
  // nothing to do.
  virtual void Invalidate() {}
};

}  // namespace coordsvc
