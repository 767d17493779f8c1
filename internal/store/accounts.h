// Accounts: the login accounts of the coordinator and their deletion with
// every dependant row that no foreign key removes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/protocol/accounts.h"
#include "internal/store/frame.h"

namespace store {

// 16 random bytes from the operating system as 32 lower-case hex digits.
base::Result<std::string> randomID();

// "store: an account already exists": a first-account-only creation
// found one.
extern const base::Error ErrAccountsExist;

struct SignUpOptions {
  // The test that no account exists and the insert are one transaction:
  // of concurrent first sign-ups exactly one succeeds, the others get
  // ErrAccountsExist.
  bool FirstOnly = false;
  // Stored with the role "owner" (the configured admin e-mail's account,
  // as the start-up repair would mark it).
  bool Owner = false;
};

class AccountsOps : protected Family {
 public:
  // Stores the e-mail normalized and returns the new "acct_…" id. An
  // address already taken, in any letter case, gives ErrDuplicate.
  base::Result<std::string> CreateAccount(const base::Context& ctx, std::string_view email,
                                          std::string_view passwordHash, bool mustChangePassword);
  // CreateAccount for a sign-up: the must-change flag off, the rest as
  // SignUpOptions say.
  base::Result<std::string> CreateSignUpAccount(const base::Context& ctx, std::string_view email,
                                                std::string_view passwordHash, SignUpOptions how);
  base::Result<std::shared_ptr<protocol::Account>> GetAccountByID(const base::Context& ctx, std::string_view id);
  // Matches the normalized address against the lower-cased stored one.
  base::Result<std::shared_ptr<protocol::Account>> GetAccountByEmail(const base::Context& ctx,
                                                                     std::string_view email);
  // Oldest first.
  base::Result<std::vector<protocol::Account>> ListAccounts(const base::Context& ctx);
  base::Result<std::int64_t> CountAccounts(const base::Context& ctx);
  base::Result<void> SetMustChangePassword(const base::Context& ctx, std::string_view id, bool must);
  base::Result<void> UpdateAccountPassword(const base::Context& ctx, std::string_view id,
                                           std::string_view passwordHash);
  // Deletes the account and its dependants in one transaction. Refused
  // with ErrAccountOwnsGatewayServices while it owns a gateway service,
  // and by the auth-key foreign key while it has any auth key; an unknown
  // id gives ErrNotFound. A refusal changes nothing.
  base::Result<void> DeleteAccount(const base::Context& ctx, std::string_view id);

 protected:
  ~AccountsOps() = default;
};

}  // namespace store
