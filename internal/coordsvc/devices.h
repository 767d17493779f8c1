// Device lifecycle, attributes, virtual IPs and the self-device match.
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/rbac/rbac.h"

namespace coordsvc {

class Services;

class Devices {
 public:
  explicit Devices(Services& s) : s_(s) {}
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  // Pass-through writes (no writability check, no audit line, no follow-up
  // effects; the store's errors come back unchanged).
  // Removes the episode only when it belongs to accountID; the store's
  // not-found error when nothing was removed.
  base::Result<void> DeleteDisconnectEpisode(const base::Context& ctx, const rbac::Subject& who,
                                             std::string_view episodeID, std::string_view accountID);
  base::Result<void> DeleteDisconnectEpisodesForAccount(const base::Context& ctx, const rbac::Subject& who,
                                                        std::string_view accountID);

 private:
  [[maybe_unused]] Services& s_;
};

}  // namespace coordsvc
