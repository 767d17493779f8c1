// The once-per-database grant of the command-line-equivalent capabilities
// to every account, guarded by its maintenance marker.
#include "cmd/coord/capbackfill.h"

#include <fmt/format.h>

#include <vector>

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
  std::vector<store::CapabilityGrant> grants;
  std::int64_t granted = 0;
  for (const auto& a : *accounts) {
    if (!admin.empty() && admin == protocol::NormalizeEmail(a.Email)) continue;  // the owner holds everything
    for (std::string_view cap : kCLIEquivalentCapabilities) grants.push_back({.AccountID = a.ID, .Capability = cap});
    ++granted;
  }
  // One transaction for every grant: at a thousand accounts, a commit per
  // grant was most of a start-up.
  if (auto failed = s.GrantCapabilities(ctx, grants)) {
    const auto& g = grants[failed->At];
    return base::Fail(base::Error::WithCause(
        fmt::format("cli-equivalent backfill: grant {} to {}: {}", g.Capability, g.AccountID, failed->Err.Text()),
        failed->Err));
  }

  if (auto r = maint.RecordBackfillMarker(ctx, kCLIEquivalentBackfillMarker); !r) {
    return base::Fail(base::Wrap(r.error(), "cli-equivalent backfill: write marker"));
  }
  return granted;
}

}  // namespace coordcmd
