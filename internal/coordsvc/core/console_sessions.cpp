/*
 * Passes a console sign-out to the store, stamped with the service clock's current time, and
 * returns the store's result unchanged.
 */
#include "internal/coordsvc/core/console_sessions.h"

#include "internal/coordsvc/core/locator.h"
#include "internal/store/console_sessions.h"

namespace coordsvc {

base::Result<void> RecordConsoleSignOut(Services& s, const base::Context& ctx, const rbac::Subject&,
                                        std::string_view sessionID, base::Time expiresAt) {
  return store::RecordConsoleSignOut(s.store(), ctx, sessionID, expiresAt, s.now());
}

}  // namespace coordsvc
