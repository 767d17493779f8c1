// The console's session writes: a sign-out, kept so that the session opens
// the console no more (store/console_sessions.h).
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/rbac/rbac.h"

namespace coordsvc {

class Services;

// The session signed out until expiresAt, its token's expiry. Like the
// settings facade: no writability check (a box that cannot write fails the
// write), no audit line, no follow-up.
base::Result<void> RecordConsoleSignOut(Services& s, const base::Context& ctx, const rbac::Subject& who,
                                        std::string_view sessionID, base::Time expiresAt);

}  // namespace coordsvc
