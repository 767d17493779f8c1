// Accounts: creation and sign-up, the lookups and field updates, deletion
// with the rows no foreign key removes, and the console sessions.
#include "internal/store/accounts.h"

#include "internal/store/keptreads.h"

#include <fmt/format.h>

#include "internal/crypto/random.h"
#include "internal/store/store.h"
#include "internal/store/terminal_hooks.h"

namespace store {

base::Result<std::string> randomID() { return crypto::RandomHex(16); }

namespace {

// scanAccount reads these by position, so a change of order or number here needs the same change
// there. GetConsoleSession also relies on it: it appends one more column and reads that at index
// 6.
constexpr std::string_view kAccountCols =
    "id, email, password_hash, created_at, must_change_password, session_generation";

base::Result<protocol::Account> scanAccount(Row& row) {
  // Extra columns behind the six are allowed, which lets GetConsoleSession pass its wider row.
  if (row.size() < 6) return base::Fail(base::Wrap(base::Error("missing columns"), "scan account"));
  protocol::Account a;
  a.ID = row.TakeText(0);
  a.Email = row.TakeText(1);
  a.PasswordHash = row.TakeText(2);
  auto created = parseAnyTime(row.Text(3));
  // A created_at that cannot be parsed fails the whole read instead of giving an account with a
  // zero time.
  if (!created) return base::Fail(base::Wrap(created.error(), "parse created_at"));
  a.CreatedAt = *created;
  a.MustChangePassword = row.Int(4) != 0;
  a.SessionGeneration = row.Int(5);
  return a;
}

// The where text is pasted into the SQL, so it must be a constant of the caller with one
// placeholder; the value itself goes in bound as arg.
base::Result<std::shared_ptr<protocol::Account>> queryAccount(Exec& db, std::string_view where,
                                                              std::string_view arg) {
  TRY_ASSIGN(row, db.QueryRow(fmt::format("SELECT {} FROM accounts WHERE {}", kAccountCols, where), arg));
  if (row.empty()) return base::Fail(ErrNotFound);
  TRY_ASSIGN(a, scanAccount(row));
  return std::make_shared<protocol::Account>(std::move(a));
}

// One guarded update of one account row: ErrNotFound when no row matched.
template <typename... A>
base::Result<void> updateAccount(Exec& db, std::string_view what, std::string_view sql, const A&... args) {
  auto res = db.Exec(sql, args...);
  if (!res) return base::Fail(base::Wrap(res.error(), what));
  // SQLite counts the rows matched, not the rows whose values differ, so writing the value already
  // stored still succeeds.
  if (res->RowsAffected == 0) return base::Fail(ErrNotFound);
  return {};
}

}  // namespace

namespace {

// Inserts one account row with its e-mail normalized and returns its id.
base::Result<std::string> insertAccount(Exec& db, std::string_view email, std::string_view passwordHash,
                                        bool mustChangePassword, std::string_view role) {
  TRY_ASSIGN(rid, randomID());
  // The prefix and 32 hex digits make an id of 37 characters.
  const std::string id = "acct_" + rid;
  auto res = db.Exec(
      "INSERT INTO accounts (id, email, password_hash, created_at, must_change_password, role) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      id, protocol::NormalizeEmail(email), passwordHash, rfc3339Sec(base::Time::Now()), mustChangePassword ? 1 : 0,
      role);
  if (!res) {
    // No lookup comes before the insert: the unique index decides, so of two concurrent creations
    // with the same address one gets ErrDuplicate.
    if (isUniqueViolation(res.error())) return base::Fail(ErrDuplicate);
    return base::Fail(base::Wrap(res.error(), "insert account"));
  }
  return id;
}

}  // namespace

const base::Error ErrAccountsExist("store: an account already exists");

base::Result<std::string> AccountsOps::CreateAccount(const base::Context& ctx, std::string_view email,
                                                     std::string_view passwordHash, bool mustChangePassword) {
  return core().withConn(ctx, [&](Exec& db) { return insertAccount(db, email, passwordHash, mustChangePassword, "member"); });
}

base::Result<std::string> AccountsOps::CreateSignUpAccount(const base::Context& ctx, std::string_view email,
                                                           std::string_view passwordHash, SignUpOptions how) {
  const std::string_view role = how.Owner ? "owner" : "member";
  // A single insert is atomic by itself; only the test for existing accounts below needs a
  // transaction around it.
  if (!how.FirstOnly) {
    return core().withConn(ctx, [&](Exec& db) { return insertAccount(db, email, passwordHash, false, role); });
  }
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<std::string> {
    auto any = tx.QueryRow("SELECT EXISTS (SELECT 1 FROM accounts)");
    if (!any) return base::Fail(base::Wrap(any.error(), "count accounts"));
    // Tested before the insert, so in this mode an address already taken gives ErrAccountsExist
    // and not ErrDuplicate.
    if (!any->empty() && any->Int(0) != 0) return base::Fail(ErrAccountsExist);
    return insertAccount(tx, email, passwordHash, false, role);
  });
}

base::Result<std::shared_ptr<protocol::Account>> AccountsOps::GetAccountByID(const base::Context& ctx,
                                                                             std::string_view id) {
  // Asked for by every bearer-token check: kept while the accounts table
  // is unchanged (keptreads.h), handed out as a copy of its own. An id
  // with no account is not kept (an error), so asking for made-up ids
  // fills nothing.
  auto read = [&]() -> base::Result<protocol::Account> {
    TRY_ASSIGN(a, core().withRead(ctx, [&](Exec& db) { return queryAccount(db, "id = ?", id); }));
    return std::move(*a);
  };
  auto& kept = keptReads(core());
  // The lambda runs the database read for an id; its errors, ErrNotFound among them, come back
  // through here unchanged in kind.
  TRY_ASSIGN(row, kept.accounts.Get(kept.watch, Watched::Accounts, id, read));
  // The kept row may serve other callers too, so each gets a new object it can change freely.
  return std::make_shared<protocol::Account>(*row);
}

base::Result<std::shared_ptr<protocol::Account>> AccountsOps::GetAccountByEmail(const base::Context& ctx,
                                                                                std::string_view email) {
  // Both sides are brought to lower case: the argument by normalizing, the column by lower(),
  // which also finds rows stored with capitals.
  const std::string normalized = protocol::NormalizeEmail(email);
  return core().withRead(ctx, [&](Exec& db) { return queryAccount(db, "lower(email) = ?", normalized); });
}

base::Result<std::vector<protocol::Account>> AccountsOps::ListAccounts(const base::Context& ctx) {
  return core().withConn(ctx, [&](Exec& db) -> base::Result<std::vector<protocol::Account>> {
    // datetime() compares points in time rather than their spelling, so a value with a fraction
    // sorts properly beside one without. It drops the fraction, so accounts created within the
    // same second come in no fixed order.
    auto rows = db.Query(fmt::format("SELECT {} FROM accounts ORDER BY datetime(created_at) ASC", kAccountCols));
    if (!rows) return base::Fail(base::Wrap(rows.error(), "query accounts"));
    std::vector<protocol::Account> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
      // One unreadable row fails the whole list; nothing is skipped silently.
      TRY_ASSIGN(a, scanAccount(row));
      out.push_back(std::move(a));
    }
    return out;
  });
}

base::Result<std::int64_t> AccountsOps::CountAccounts(const base::Context& ctx) {
  return core().withRead(ctx, [&](Exec& db) -> base::Result<std::int64_t> {
    auto row = db.QueryRow("SELECT COUNT(*) FROM accounts");
    if (!row) return base::Fail(base::Wrap(row.error(), "count accounts"));
    return row->empty() ? 0 : row->Int(0);
  });
}

// Leaves session_generation alone, so setting or clearing the flag ends no console session.
base::Result<void> AccountsOps::SetMustChangePassword(const base::Context& ctx, std::string_view id, bool must) {
  return core().withConn(ctx, [&](Exec& db) {
    return updateAccount(db, "set must_change_password", "UPDATE accounts SET must_change_password = ? WHERE id = ?",
                         must ? 1 : 0, id);
  });
}

base::Result<void> AccountsOps::UpdateAccountPassword(const base::Context& ctx, std::string_view id,
                                                      std::string_view passwordHash) {
  // Hash and generation change in one statement: no reader can see the new hash with the old
  // generation, which would keep old sessions valid after a reset.
  return core().withConn(ctx, [&](Exec& db) {
    return updateAccount(db, "update account password",
                         "UPDATE accounts SET password_hash = ?, session_generation = session_generation + 1 "
                         "WHERE id = ?",
                         passwordHash, id);
  });
}

base::Result<std::int64_t> AccountsOps::ChangeAccountPassword(const base::Context& ctx, std::string_view id,
                                                              std::string_view checkedHash,
                                                              std::string_view passwordHash) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<std::int64_t> {
    // The stored hash is part of the condition, so comparing and writing are one step. With "hash"
    // stored at generation 0, a change checked against "hash" returns 1; a second one still
    // holding "hash" matches no row.
    auto row = tx.QueryRow(
        "UPDATE accounts SET password_hash = ?, session_generation = session_generation + 1 "
        "WHERE id = ? AND password_hash = ? RETURNING session_generation",
        passwordHash, id, checkedHash);
    if (!row) return base::Fail(base::Wrap(row.error(), "change account password"));
    if (!row->empty()) return row->Int(0);
    // No row matched, either because the id is unknown or because the hash has moved on. Looking
    // up the id alone, in the same transaction, tells the two apart.
    TRY_ASSIGN(found, tx.QueryRow("SELECT 1 FROM accounts WHERE id = ?", id));
    return base::Fail(found.empty() ? ErrNotFound : ErrVersionConflict);
  });
}

base::Result<ConsoleSessionRow> AccountsOps::GetConsoleSession(const base::Context& ctx, std::string_view accountID,
                                                               std::string_view sessionID) {
  return core().withRead(ctx, [&](Exec& db) -> base::Result<ConsoleSessionRow> {
    // sessionID is bound first because its placeholder stands in the column list, ahead of the one
    // in WHERE. The sign-out test becomes column 6, right after the account columns.
    TRY_ASSIGN(row, db.QueryRow(fmt::format("SELECT {}, EXISTS (SELECT 1 FROM console_signouts "
                                            "WHERE session_id = ?) FROM accounts WHERE id = ?",
                                            kAccountCols),
                                sessionID, accountID));
    if (row.empty()) return base::Fail(ErrNotFound);
    // Read before scanAccount, which takes the texts out of the row. Index 5 is session_generation
    // in kAccountCols.
    ConsoleSessionRow out{.Generation = row.Int(5), .SignedOut = row.Int(6) != 0};
    TRY_ASSIGN(a, scanAccount(row));
    out.Account = std::make_shared<protocol::Account>(std::move(a));
    return out;
  });
}

base::Result<std::int64_t> AccountsOps::GetSessionGeneration(const base::Context& ctx, std::string_view accountID) {
  return core().withRead(ctx, [&](Exec& db) -> base::Result<std::int64_t> {
    TRY_ASSIGN(row, db.QueryRow("SELECT session_generation FROM accounts WHERE id = ?", accountID));
    if (row.empty()) return base::Fail(ErrNotFound);
    return row.Int(0);
  });
}

base::Result<void> AccountsOps::RecordConsoleSignOut(const base::Context& ctx, std::string_view sessionID,
                                                     base::Time expiresAt, base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    // The bound is inclusive: a sign-out whose expires_at equals now is already forgotten. Doing
    // this on each sign-out keeps the table from growing without a separate clean-up job.
    if (auto r = tx.Exec("DELETE FROM console_signouts WHERE expires_at <= ?", now.Unix()); !r) {
      return base::Fail(base::Wrap(r.error(), "forget expired console sign-outs"));
    }
    // Signing out the same session again is no error; the row first written stays, with its
    // expiry.
    if (auto r = tx.Exec("INSERT OR IGNORE INTO console_signouts (session_id, expires_at) VALUES (?, ?)", sessionID,
                         expiresAt.Unix());
        !r) {
      return base::Fail(base::Wrap(r.error(), "record console sign-out"));
    }
    return {};
  });
}

base::Result<void> AccountsOps::DeleteAccount(const base::Context& ctx, std::string_view id) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    // Gateway services have no foreign key to the account: refuse while
    // any exists. A database from before the gateway tables has none.
    auto owned = tx.QueryRow("SELECT COUNT(*) FROM gateway_services WHERE account_id = ?", id);
    // Stays 0 when the table does not exist; any other failure of the count stops the deletion.
    std::int64_t services = 0;
    if (owned) {
      services = owned->empty() ? 0 : owned->Int(0);
    } else if (!isMissingTable(owned.error())) {
      return base::Fail(base::Wrap(owned.error(), "delete account: count gateway services"));
    }
    if (services > 0) return base::Fail(ErrAccountOwnsGatewayServices);

    // Found through devices.account_id, so before those rows cascade away.
    TRY(deleteDevTermRowsForAccountDevices(ctx, tx, id));

    // Rows tied by cascading foreign keys go with the account. An auth key still pointing to it
    // makes this statement fail instead, whether or not the key is revoked or used.
    auto del = tx.Exec("DELETE FROM accounts WHERE id = ?", id);
    if (!del) return base::Fail(base::Wrap(del.error(), "delete account"));
    // The error rolls the transaction back, so the device-terminal rows deleted above return as
    // well.
    if (del->RowsAffected == 0) return base::Fail(ErrNotFound);

    // These are the account's memberships in services of other accounts; its own services were
    // ruled out above. As with the count, a database without the table has nothing to purge.
    auto members = tx.Exec("DELETE FROM gateway_service_members WHERE account_id = ?", id);
    if (!members && !isMissingTable(members.error())) {
      return base::Fail(base::Wrap(members.error(), "delete account: purge gateway memberships"));
    }
    // The remaining clean-ups work from the account id alone, so they can follow the deletion. A
    // failure in one of them still undoes everything.
    TRY(deleteTerminalConnectForAccount(ctx, tx, id));
    TRY(deleteTerminalHostRowsForViewer(ctx, tx, id));
    return deleteDevTermRowsForViewer(ctx, tx, id);
  });
}

}  // namespace store
