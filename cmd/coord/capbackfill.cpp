#include "cmd/coord/capbackfill.h"

#include <fmt/format.h>

#include "internal/protocol/accounts.h"
#include "internal/store/store.h"

namespace coordcmd {

base::Result<std::int64_t> backfillCLIEquivalentCapabilities(const base::Context& ctx, store::sqliteStore& s,
                                                             store::MaintenanceOps& maint,
                                                             std::string_view adminEmail) {
  auto applied = maint.BackfillMarkerApplied(ctx, kCLIEquivalentBackfillMarker);
  if (!applied) return base::Fail(base::Wrap(applied.error(), "cli-equivalent backfill: check marker"));
  if (*applied) return 0;

  auto accounts = s.ListAccounts(ctx);
  if (!accounts) return base::Fail(base::Wrap(accounts.error(), "cli-equivalent backfill: list accounts"));

  const std::string admin = protocol::NormalizeEmail(adminEmail);
  std::int64_t granted = 0;
  for (const auto& a : *accounts) {
    if (!admin.empty() && admin == protocol::NormalizeEmail(a.Email)) continue;  // the owner holds everything
    for (std::string_view cap : kCLIEquivalentCapabilities) {
      if (auto r = s.GrantCapability(ctx, a.ID, cap); !r) {
        return base::Fail(base::Error::WithCause(
            fmt::format("cli-equivalent backfill: grant {} to {}: {}", cap, a.ID, r.error().Text()), r.error()));
      }
    }
    ++granted;
  }

  if (auto r = maint.RecordBackfillMarker(ctx, kCLIEquivalentBackfillMarker); !r) {
    return base::Fail(base::Wrap(r.error(), "cli-equivalent backfill: write marker"));
  }
  return granted;
}

}  // namespace coordcmd
