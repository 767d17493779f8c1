// The account page: the caller's own block, the member list and the
// auth-key list. Only the auth-key list looks at the caller's rights.
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_accounts.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/rbac/rbac.h"
#include "internal/store/store.h"

namespace coordsvc {

// Answers the account page from the store. Each method takes a reader, runs its reads in order and
// stops at the first that fails, so a caller gets a whole answer or an error naming the step. The
// member list takes two calls: AccountMgmtAccounts gives the accounts, and AccountMgmtUser builds
// the row for one of them. The caller's own block and the auth keys come wrapped as fresh
// snapshots, the member list and its rows as plain values.
base::Result<Snapshot<AccountMgmtSelfView>> Query::AccountMgmtSelf(const base::Context& ctx, const rbac::Subject&,
                                                                   std::string_view accountID) {
  TRY_ASSIGN(r, reader());
  auto acct = r->GetAccountByID(ctx, accountID);
  if (!acct) {
    // An unknown ID is the caller's answer, not a store failure, so it gets its own code; other
    // errors become internal.
    if (IsNotFound(acct.error())) return base::Fail(NewError("not_found", "coordsvc: account not found"));
    return base::Fail(internalErr("get account", acct.error()));
  }
  // The live-device count is kept by the store beside the rows: one row
  // read, whatever the size of the account.
  auto n = r->CountDevicesByAccount(ctx, accountID);
  if (!n) return base::Fail(internalErr("list devices", n.error()));
  return freshSnapshot(AccountMgmtSelfView{.CreatedAt = (*acct)->CreatedAt, .DeviceCount = *n});
}

base::Result<std::vector<protocol::Account>> Query::AccountMgmtAccounts(const base::Context& ctx,
                                                                        const rbac::Subject&) {
  TRY_ASSIGN(r, reader());
  auto accts = r->ListAccounts(ctx);
  if (!accts) return base::Fail(internalErr("list accounts", accts.error()));
  // The move is needed: *accts is not a plain local name, so returning it would copy the vector.
  return std::move(*accts);
}

base::Result<AccountMgmtUserRow> Query::AccountMgmtUser(const base::Context& ctx, const rbac::Subject&,
                                                        const protocol::Account& account) {
  TRY_ASSIGN(r, reader());
  auto n = r->CountDevicesByAccount(ctx, account.ID);
  if (!n) return base::Fail(internalErr("list devices", n.error()));
  auto caps = r->ListCapabilities(ctx, account.ID);
  if (!caps) return base::Fail(internalErr("list capabilities", caps.error()));
  AccountMgmtUserRow row{.DeviceCount = *n, .GrantedCaps = std::move(*caps)};
  // The e-mail decides the owner row before the stored role is read, so a failing role read cannot
  // affect it. The two reads above still can.
  if (isOwnerEmail(account.Email)) {
    row.Role = "owner";
    row.IsOwnerRow = true;
    return row;
  }
  auto role = r->GetAccountRole(ctx, account.ID);
  if (!role) return base::Fail(internalErr("get account role", role.error()));
  row.Role = std::move(*role);
  return row;
}

base::Result<Snapshot<AuthKeysView>> Query::AccountMgmtAuthKeys(const base::Context& ctx, const rbac::Subject& who,
                                                                std::string_view accountID) {
  TRY_ASSIGN(r, reader());
  AuthKeysView v;
  v.ViewAll = rbac::HasCap(who, "authkey.view@all");
  // accountID narrows the list only here; with the view right it is not used. AccountEmail and
  // Accounts stay empty in this branch.
  if (!v.ViewAll) {
    auto keys = r->ListAuthKeysByAccount(ctx, accountID);
    if (!keys) return base::Fail(internalErr("list auth keys by account", keys.error()));
    v.Keys = std::move(*keys);
    return freshSnapshot(std::move(v));
  }
  auto keys = r->ListAllAuthKeys(ctx);
  if (!keys) return base::Fail(internalErr("list all auth keys", keys.error()));
  auto accts = r->ListAccounts(ctx);
  if (!accts) return base::Fail(internalErr("list accounts", accts.error()));
  v.Keys = std::move(*keys);
  // Keyed by ID, so a key's AccountID leads to its e-mail, also for accounts without keys.
  for (const auto& a : *accts) v.AccountEmail[a.ID] = a.Email;
  v.Accounts = accountRefsOf(*accts);
  return freshSnapshot(std::move(v));
}

}  // namespace coordsvc
