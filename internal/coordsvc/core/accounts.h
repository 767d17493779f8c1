// Accounts, roles, capabilities, the member capability pool and the help
// board. A thin sub-service of Services, reaching its dependencies through
// the back reference.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/coordsvc/core/accounts_types.h"
#include "internal/protocol/accounts.h"
#include "internal/rbac/rbac.h"
#include "internal/store/help_messages.h"

namespace coordsvc {

class Services;

// One help-board message: ID, AuthorAccountID, AuthorEmail, Body, CreatedAt.
using HelpMessage = store::HelpMessageRow;

// The deleted account's record, read before deletion, and the outcome (a
// SideEffectError still comes with the record).
struct AccountDeleteResult {
  protocol::Account Account;
  std::optional<base::Error> Err;
};

// A list result that may come with an error: the capabilities revoked by a
// demotion, or the revocation report of a pool change (gathered so far
// when the change failed midway).
struct CapsListResult {
  std::vector<std::string> Items;
  std::optional<base::Error> Err;
};

class Accounts {
 public:
  explicit Accounts(Services& s) : s_(s) {}
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Pass-through writes of the help board (no writability check, no audit
  // line, no follow-up effects; the store's errors come back unchanged).
  base::Result<void> CreateHelpMessage(const base::Context& ctx, const rbac::Subject& who, const HelpMessage& m);
  base::Result<void> DeleteHelpMessage(const base::Context& ctx, const rbac::Subject& who,
                                       std::string_view messageID);

  // The member capability pool (accounts_ops.cpp).
  PoolView LoadPool(const base::Context& ctx);
  base::Result<CreatedAccount> Create(const base::Context& ctx, const rbac::Subject& who,
                                      const CreateAccountInput& in);
  AccountDeleteResult Delete(const base::Context& ctx, const rbac::Subject& who, std::string_view accountID);
  base::Result<void> ResetPassword(const base::Context& ctx, const rbac::Subject& who, std::string_view accountID,
                                   std::string_view newPassword);

  // Roles and capabilities (roles_ops.cpp).
  CapsListResult SetRole(const base::Context& ctx, const rbac::Subject& who, std::string_view targetID,
                         std::string_view role);
  base::Result<void> SetCapabilities(const base::Context& ctx, const rbac::Subject& who, std::string_view targetID,
                                     const std::vector<std::string>& caps);
  base::Result<void> ResetCapabilities(const base::Context& ctx, const rbac::Subject& who,
                                       std::string_view targetID);
  CapsListResult SetCapsPool(const base::Context& ctx, const rbac::Subject& who,
                             const std::vector<std::string>& caps);
  base::Result<void> SetOwnerTerminalSelf(const base::Context& ctx, const rbac::Subject& who, bool on);

  // The device-terminal look-ups, registered by the locator.
  void registerDevTermLookups(DevTermLookups& l) { registered_ = &l; }
  // Replaces them (tests); nullptr restores the registered ones.
  void setDevTermLookupsForTest(DevTermLookups* l) { lookups_ = l; }

 private:
  base::Result<bool> isOwnerRow(const base::Context& ctx, std::string_view accountID);
  base::Result<void> writable();
  base::Result<protocol::Account> deleteAccountCheck(const base::Context& ctx, const rbac::Subject& who,
                                                     std::string_view accountID);
  base::Result<void> deleteAccountWrite(const base::Context& ctx, std::string_view accountID);
  base::Result<std::string> targetGate(const base::Context& ctx, const rbac::Subject& who,
                                       std::string_view targetID, std::string_view refusal);
  CapsListResult setRole(const base::Context& ctx, const rbac::Subject& who, std::string_view targetID,
                         std::string_view role);
  base::Result<void> setCapabilities(const base::Context& ctx, const rbac::Subject& who,
                                     std::string_view targetID, const std::vector<std::string>& caps);
  base::Result<void> resetCapabilities(const base::Context& ctx, const rbac::Subject& who,
                                       std::string_view targetID);
  // lost receives the ids of the members that lost a capability.
  CapsListResult setCapsPool(const base::Context& ctx, const rbac::Subject& who, const std::vector<std::string>& caps,
                             std::vector<std::string>& lost);
  base::Result<void> setOwnerTerminalSelf(const base::Context& ctx, const rbac::Subject& who, bool on);
  DevTermLookups& devTermLookups() { return lookups_ ? *lookups_ : *registered_; }

  Services& s_;
  // Serialises account creation and the role, capability, member-pool and
  // owner-terminal edits.
  std::mutex mu_;
  DevTermLookups* registered_ = nullptr;
  DevTermLookups* lookups_ = nullptr;
};

}  // namespace coordsvc
