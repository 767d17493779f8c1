// The one-time grant of the command-line-equivalent capabilities to every
// account, recorded by a maintenance marker so that it runs once per
// database. Start-up runs it on a writable box only.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace store {
class sqliteStore;
class MaintenanceOps;
}  // namespace store

namespace coordcmd {

inline constexpr std::string_view kCLIEquivalentBackfillMarker = "cli_equivalent_caps_backfill_v1";

// The ten self-scoped capabilities, in the order they are granted.
inline constexpr std::array<std::string_view, 10> kCLIEquivalentCapabilities = {
    "device.view@self",     "device.rename@self", "device.delete@self", "device.exit_node@self",
    "device.longlived@self", "authkey.create@self", "authkey.revoke@self", "topology.view@self",
    "disconnect.view@self", "diag.view@self",
};

// Grants the ten capabilities to every account except the one whose
// e-mail is the configured admin e-mail (compared normalised; an empty
// admin e-mail skips nobody), then records the marker. Returns the number
// of accounts granted to; 0 without doing anything when the marker is
// already there. A failure leaves the marker unwritten (count 0).
base::Result<std::int64_t> backfillCLIEquivalentCapabilities(const base::Context& ctx, store::sqliteStore& s,
                                                             store::MaintenanceOps& maint,
                                                             std::string_view adminEmail);

}  // namespace coordcmd
