// Accounts, roles, capabilities, the member capability pool and the help
// board. A thin sub-service of Services, reaching its dependencies through
// the back reference.
#pragma once

#include <mutex>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/rbac/rbac.h"
#include "internal/store/help_messages.h"

namespace coordsvc {

class Services;

// One help-board message: ID, AuthorAccountID, AuthorEmail, Body, CreatedAt.
using HelpMessage = store::HelpMessageRow;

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

 private:
  [[maybe_unused]] Services& s_;
  // Serialises account creation and the role, capability, member-pool and
  // owner-terminal edits.
  std::mutex mu_;
};

}  // namespace coordsvc
