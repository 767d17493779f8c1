// Records of the account, role and capability operations of Accounts and
// of the auth-key operations of AuthKeys, and the device-terminal look-ups
// that account deletion and the auth-key revocation cascade need.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/record.h"
#include "internal/rbac/rbac.h"

namespace coordsvc {

// A set of capability keys.
using CapKeySet = std::set<std::string, std::less<>>;

struct CreateAccountInput {
  std::string Email;     // as typed
  std::string Password;  // clear text
  bool Admin = false;    // the caller asks for an administrator
};

struct CreatedAccount {
  std::string ID;
  std::string Email;  // normalised
  std::string Role;   // "admin" or "member"
};

// The member capability pool as read: the set, or the read error with an
// empty set.
struct PoolView {
  CapKeySet Pool;
  std::optional<base::Error> Err;
};

// What a caller may switch on (Grantable) and off (Revocable) on one
// target; Grantable is always inside Revocable.
struct CapsWriteDomain {
  CapKeySet Grantable;
  CapKeySet Revocable;
};

// The cause of refusing to keep a capability a member still holds although
// the pool no longer has it.
struct StaleOutOfPoolCap final : base::ErrorDetail {
  std::string Cap;
};
base::Error NewStaleOutOfPoolCap(std::string_view cap);

// The catalogue's capabilities that the pool holds, in catalogue order.
std::vector<std::string> PoolCapsSorted(const CapKeySet& pool);

// The write domain of a target with this role holding these capabilities.
// Only the caller's IsOwner enters.
CapsWriteDomain WriteDomainFor(const rbac::Subject& who, std::string_view targetRole, const CapKeySet& held,
                               const PoolView& pool);
// Both sets empty.
CapsWriteDomain EmptyCapsWriteDomain();

// The refusal text for a capability that fell out of the pool.
std::string staleOutOfPoolMessage(std::string_view cap);

// The template of a role: AdminTemplateCaps for "admin", else the pool's
// catalogue capabilities.
std::vector<std::string> roleTemplateCaps(std::string_view role, const CapKeySet& pool);

// The input of AuthKeys::Create.
struct AuthKeyInput {
  std::string AccountID;
  bool Reusable = false;
  protocol::NullableList<std::string> Tags;  // kept as given, absent included
  base::Duration ExpiresIn{0};
};

// One device-terminal share grant (also read by the device lifecycle).
struct DevTermShareGrant {
  std::string ShareID;
  std::string DeviceID;
  std::string ShellUser;
};

// The result of stopping hosted relays before a delete: the follow-up
// failures of committed stops, and every other failure joined.
struct StopHostRelaysResult {
  std::vector<base::Error> SideEffects;
  std::optional<base::Error> Err;
};

// The device-terminal look-ups of account deletion and of the auth-key
// revocation cascade. DevTerm implements them (devterm/core_hooks.h).
class DevTermLookups {
 public:
  virtual ~DevTermLookups() = default;
  // Device id → relay id of every relay host bound to a relay whose device
  // (revoked ones included) the filter accepts.
  virtual base::Result<std::map<std::string, std::string>> hostRelaysByDevice(
      const base::Context& ctx, const std::function<bool(const protocol::Device&)>& filter) = 0;
  virtual StopHostRelaysResult stopHostRelaysFirst(const base::Context& ctx,
                                                   const std::vector<std::string>& relayIDs) = 0;
  // Grants the account holds as grantee, then those of its own
  // single-device shares.
  virtual base::Result<std::vector<DevTermShareGrant>> accountShareGrants(const base::Context& ctx,
                                                                         std::string_view accountID) = 0;
};

}  // namespace coordsvc
