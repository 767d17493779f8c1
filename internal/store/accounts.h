// Accounts: the login accounts of the coordinator and their deletion with
// every dependant row that no foreign key removes, and their console
// sign-in sessions: the account's session generation and the sessions
// signed out before their tokens expire. A password write
// (UpdateAccountPassword) moves the account to its next generation, which
// ends every session signed in at an earlier one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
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

struct ConsoleSessionRow {
  std::shared_ptr<protocol::Account> Account;
  std::int64_t Generation = 0;  // the account's session generation now
  bool SignedOut = false;       // the session was signed out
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
  // An account's change of its own password: UpdateAccountPassword, done
  // only while the stored hash is still checkedHash, the one the current
  // password was checked against; gives the account's new session
  // generation. A hash written since (an owner's reset landing while the
  // check ran) gives ErrVersionConflict and writes nothing; an unknown id
  // gives ErrNotFound.
  base::Result<std::int64_t> ChangeAccountPassword(const base::Context& ctx, std::string_view id,
                                                   std::string_view checkedHash, std::string_view passwordHash);
  // Deletes the account and its dependants in one transaction. Refused
  // with ErrAccountOwnsGatewayServices while it owns a gateway service,
  // and by the auth-key foreign key while it has any auth key; an unknown
  // id gives ErrNotFound. A refusal changes nothing.
  base::Result<void> DeleteAccount(const base::Context& ctx, std::string_view id);

  // The account of a console session with its session generation, and
  // whether that session was signed out, in one read; ErrNotFound when the
  // account does not exist.
  base::Result<ConsoleSessionRow> GetConsoleSession(const base::Context& ctx, std::string_view accountID,
                                                    std::string_view sessionID);
  // The account's session generation; ErrNotFound without the account.
  base::Result<std::int64_t> GetSessionGeneration(const base::Context& ctx, std::string_view accountID);
  // Keeps the session as signed out until expiresAt (its token's expiry) and
  // forgets the sign-outs of sessions expired by now: nothing made from a
  // session outlives it (a gateway cookie expires with its session at the
  // latest), so a forgotten sign-out revives nothing.
  base::Result<void> RecordConsoleSignOut(const base::Context& ctx, std::string_view sessionID, base::Time expiresAt,
                                          base::Time now);

 protected:
  ~AccountsOps() = default;
};

}  // namespace store
