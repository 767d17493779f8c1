// Console sign-in sessions: the account's session generation and the
// sessions signed out before their tokens expire. A password write
// (UpdateAccountPassword) moves the account to its next generation, which
// ends every session signed in at an earlier one.
//
// These operations sit beside the table families and reach the store's
// connections through its frame (sqliteStore::coreForTest, the one way in
// from outside the families).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/accounts.h"

namespace store {

class sqliteStore;

struct ConsoleSessionRow {
  std::shared_ptr<protocol::Account> Account;
  std::int64_t Generation = 0;  // the account's session generation now
  bool SignedOut = false;       // the session was signed out
};

// The account of a console session with its session generation, and
// whether that session was signed out, in one read; ErrNotFound when the
// account does not exist.
base::Result<ConsoleSessionRow> GetConsoleSession(sqliteStore& s, const base::Context& ctx,
                                                  std::string_view accountID, std::string_view sessionID);
// The account's session generation; ErrNotFound without the account.
base::Result<std::int64_t> GetSessionGeneration(sqliteStore& s, const base::Context& ctx,
                                                std::string_view accountID);
// Keeps the session as signed out until expiresAt (its token's expiry) and
// forgets the sign-outs of sessions expired by now.
base::Result<void> RecordConsoleSignOut(sqliteStore& s, const base::Context& ctx, std::string_view sessionID,
                                        base::Time expiresAt, base::Time now);

}  // namespace store
