/*
 * Records a console sign-out by passing the session id and its expiry to the store, stamped with
 * the service clock's current time.
 */
#include "internal/coordsvc/console_sessions.h"

#include "internal/coordsvc/services.h"
#include "internal/store/console_sessions.h"

namespace coordsvc {

base::Result<void> RecordConsoleSignOut(Services& s, const base::Context& ctx, const rbac::Subject&,
                                        std::string_view sessionID, base::Time expiresAt) {
  return store::RecordConsoleSignOut(s.store(), ctx, sessionID, expiresAt, s.now());
}

}  // namespace coordsvc
