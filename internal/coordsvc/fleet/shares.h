// Cross-account shares of devices and accounts: an owner offers one of its
// devices, or all of them, to a grantee account with a list of share
// capabilities; the grantee accepts, declines or later leaves; the owner
// revokes or edits the capabilities; either side hides a revoked share.
//
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference,
// and holds no state. No operation checks a capability: each uses only the
// caller's account id, and the store's conditional writes decide who may
// act (a share in the wrong state, or of another account, is
// "share_not_found"). Every write is audited as "admin: <caller's e-mail>
// share-<action> <share id>:<owner device or *>[:caps=<keys>] ok|err=…".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/coordsvc/fleet/devterm_shares.h"
#include "internal/coordsvc/core/effects.h"
#include "internal/rbac/rbac.h"
#include "internal/sharecaps/sharecaps.h"
#include "internal/store/gateway_services.h"
#include "internal/store/shares.h"

namespace coordsvc {

class Services;

// What Create is asked to write.
struct CreateShareInput {
  std::string GranteeEmail;
  std::string OwnerDeviceID;  // empty: the whole account
  std::vector<std::string> Caps;
  std::optional<DevTermShareGrantInput> DevTerm;
};

struct CreateShareResult {
  // As written; "share.devterm" is appended to Caps when a grant was
  // written with the share.
  store::CrossAccountShareRow Row;
  std::string GranteeEmail;    // as stored
  std::string DeviceHostname;  // empty for a whole-account share
};

// What Create did: the result, alone or beside a SideEffectError in Err;
// or, with any other Err, the refusal and an empty result.
struct CreatedShare {
  CreateShareResult Result;
  std::optional<base::Error> Err;
};

// The causes of a "share_exists" refusal that callers explain (compared by
// identity): a withdrawn invitation blocks that grantee and scope for
// good; a revoked share blocks until its owner dismisses it.
extern const base::Error ErrShareBlockedByWithdrawnInvite;
extern const base::Error ErrShareBlockedByRevokedShare;

class Shares {
 public:
  explicit Shares(Services& s) : s_(s) {}
  Shares(const Shares&) = delete;
  Shares& operator=(const Shares&) = delete;

  CreatedShare Create(const base::Context& ctx, const rbac::Subject& who, const CreateShareInput& in);
  // The grantee accepts a pending share, provided its device-terminal grant
  // is still at devTermRev (0 when it carries none): "bad_state" otherwise.
  base::Result<void> Accept(const base::Context& ctx, const rbac::Subject& who, std::string_view shareID,
                            std::int64_t devTermRev);
  base::Result<void> Decline(const base::Context& ctx, const rbac::Subject& who, std::string_view shareID);
  // Revoking a pending share withdraws the invitation.
  base::Result<void> Revoke(const base::Context& ctx, const rbac::Subject& who, std::string_view shareID);
  base::Result<void> Leave(const base::Context& ctx, const rbac::Subject& who, std::string_view shareID);
  // Hides a revoked share from the caller's side, once per side.
  base::Result<void> Dismiss(const base::Context& ctx, const rbac::Subject& who, std::string_view shareID);
  // The owner replaces the capabilities of a share (the row as the caller
  // loaded it) in any state; the device-terminal marker stays as stored.
  base::Result<void> SetCaps(const base::Context& ctx, const rbac::Subject& who,
                             const store::CrossAccountShareRow& share, const std::vector<std::string>& caps);
  // The owner of a device removes a gateway service that another account
  // published on it; not audited.
  base::Result<store::GatewayService> RemovePublished(const base::Context& ctx, const rbac::Subject& who,
                                                      std::string_view serviceID);

  // The share row: "share_not_found", or "internal" "get share failed".
  base::Result<store::CrossAccountShareRow> get(const base::Context& ctx, std::string_view shareID);

  // The device-terminal share hooks in use (also by the shares page's
  // views): DevTerm's, registered by the locator, unless a test replaced
  // them; nullptr restores DevTerm's.
  DevTermShareHooks& devTermHooks() { return hooks_ ? *hooks_ : *registered_; }
  void registerDevTermShareHooks(DevTermShareHooks& hooks) { registered_ = &hooks; }
  void setDevTermShareHooksForTest(DevTermShareHooks* hooks) { hooks_ = hooks; }

 private:
  CreatedShare create(const base::Context& ctx, const rbac::Subject& who, const CreateShareInput& in,
                      const std::vector<std::string>& caps, std::string_view actor, std::string& writtenID,
                      devTermGrantPlan& plan, std::optional<store::DevTermShareGrantWrite>& write);
  base::Error shareExistsError(const base::Context& ctx, const store::CrossAccountShareRow& row);
  // Maps the store write's error, writes the audit line, returns the
  // mapped result.
  base::Result<void> auditedShareWrite(const base::Context& ctx, const rbac::Subject& who, std::string_view action,
                                       std::string_view opName, std::string_view target,
                                       const base::Result<void>& write);
  // Decline, revoke and leave.
  base::Result<void> end(const base::Context& ctx, const rbac::Subject& who, std::string_view shareID, Op op);
  // The follow-up of an ended share (the row as read before the write).
  base::Result<void> finishShareEnd(const base::Context& ctx, const store::CrossAccountShareRow& share, Op op,
                                    std::string_view reason, std::string_view opName);

  Services& s_;
  DevTermShareHooks* registered_ = nullptr;
  DevTermShareHooks* hooks_ = nullptr;
};

// The shares as the capability rules see them, one per row in order.
std::vector<sharecaps::ShareGrant> ShareGrants(const std::vector<store::CrossAccountShareRow>& rows);

}  // namespace coordsvc
