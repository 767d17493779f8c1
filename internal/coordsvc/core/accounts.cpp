// The accounts sub-service: accounts, roles, capabilities, the member
// capability pool and the help board.
#include "internal/coordsvc/core/accounts.h"

#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"

namespace coordsvc {

base::Result<void> Accounts::CreateHelpMessage(const base::Context& ctx, const rbac::Subject&, const HelpMessage& m) {
  return s_.store().CreateHelpMessage(ctx, m);
}

base::Result<void> Accounts::DeleteHelpMessage(const base::Context& ctx, const rbac::Subject&,
                                               std::string_view messageID) {
  return s_.store().DeleteHelpMessage(ctx, messageID);
}

}  // namespace coordsvc
