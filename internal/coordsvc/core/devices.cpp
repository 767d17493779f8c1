// The devices sub-service: device lifecycle, attributes, virtual IPs and
// the self-device match.
#include "internal/coordsvc/core/devices.h"

#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"

namespace coordsvc {

// Hands the key and accountID to the store and returns its result untouched. The subject is
// unnamed because nothing here reads it, so accountID alone decides whose episode may go; callers
// must pass the right one.
base::Result<void> Devices::DeleteDisconnectEpisode(const base::Context& ctx, const rbac::Subject&,
                                                    store::DisconnectEpisodeKey episode, std::string_view accountID) {
  return s_.store().DeleteDisconnectEpisode(ctx, episode, accountID);
}

base::Result<void> Devices::DeleteDisconnectEpisodesForAccount(const base::Context& ctx, const rbac::Subject&,
                                                               std::string_view accountID) {
  return s_.store().DeleteDisconnectEpisodesForAccount(ctx, accountID);
}

}  // namespace coordsvc
