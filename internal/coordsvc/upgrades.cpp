#include "internal/coordsvc/upgrades.h"

#include "internal/coordsvc/services.h"

namespace coordsvc {

Upgrades::Upgrades(Services& s) : s_(s) {
  const auto& d = s.deps();
  orch_.Store = d.Store;
  // base::Time is always UTC and carries no monotonic reading.
  orch_.Now = [now = d.Now] { return now(); };
  orch_.LatestVersion = d.LatestVersion;
  orch_.OnlineThreshold = d.OnlineThreshold;
}

}  // namespace coordsvc
