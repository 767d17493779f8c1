// The rights an account holds: its role, its device quota and the
// capability strings granted to it; and the start-up repair that leaves
// only the configured admin e-mail's account marked as owner.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/store/frame.h"

namespace store {

// Sets the role of one account on the connection or transaction given.
// Only "admin" and "member" are written (else ErrInvalidRole, before any
// statement); an unknown account gives ErrNotFound.
base::Result<void> setAccountRole(Exec& db, std::string_view accountID, std::string_view role);

// One capability string for one account.
struct CapabilityGrant {
  std::string_view AccountID;
  std::string_view Capability;
};

// The first grant of a run that failed (its index in the run) and why.
struct CapabilityGrantFailure {
  std::size_t At = 0;
  base::Error Err;
};

struct HealOwnerResult {
  bool OwnerFound = false;
  std::int64_t Demoted = 0;
};

class RolesOps : protected Family {
 public:
  base::Result<std::string> GetAccountRole(const base::Context& ctx, std::string_view accountID);
  base::Result<void> SetAccountRole(const base::Context& ctx, std::string_view accountID, std::string_view role);
  base::Result<std::int64_t> GetDeviceQuota(const base::Context& ctx, std::string_view accountID);
  // No range check: the caller decides what a quota may be.
  base::Result<void> SetDeviceQuota(const base::Context& ctx, std::string_view accountID, std::int64_t quota);
  // Unrevoked devices of the account; an unknown account has 0.
  base::Result<std::int64_t> CountDevicesByAccount(const base::Context& ctx, std::string_view accountID);
  // Every stored string of the account, each mapped to true; empty for an
  // unknown account.
  base::Result<std::map<std::string, bool>> ListCapabilities(const base::Context& ctx, std::string_view accountID);
  // Granting a held string, or revoking one not held, changes nothing.
  base::Result<void> GrantCapability(const base::Context& ctx, std::string_view accountID, std::string_view cap);
  base::Result<void> RevokeCapability(const base::Context& ctx, std::string_view accountID, std::string_view cap);
  // GrantCapability of each pair in order, in one transaction (one commit,
  // not one per pair), leaving what granting them one by one up to the
  // first failure leaves: that grant's failure, and every grant before it
  // made. When the transaction does not commit (a failure that ended it,
  // or the commit's own), the grants are made one by one instead.
  std::optional<CapabilityGrantFailure> GrantCapabilities(const base::Context& ctx,
                                                          std::span<const CapabilityGrant> grants);

  // Start-up repair, in one transaction: every "owner" row other than the
  // admin e-mail's account becomes "admin" (with an empty e-mail, every
  // one does), and the admin e-mail's account, when there is one, becomes
  // "owner". Any failure rolls the whole repair back.
  base::Result<HealOwnerResult> HealOwnerAnchor(const base::Context& ctx, std::string_view adminEmail);

 protected:
  ~RolesOps() = default;
};

}  // namespace store
