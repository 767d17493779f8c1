// Account creation, deletion and password reset, the pool reader and the
// owner test shared with the role and capability operations, and the
// interim device-terminal look-ups.
#include <fmt/format.h>

#include <algorithm>

#include "internal/capspool/capspool.h"
#include "internal/coordsvc/core/accounts.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/crypto/password.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Hashes a password chosen by an administrator: a short one is a refusal,
// any other failure (one over bcrypt's 72 bytes included) internal.
base::Result<std::string> hashAdminPassword(std::string_view password) {
  auto h = crypto::HashPassword(password);
  if (h) return h;
  if (base::Is(h.error(), crypto::ErrPasswordTooShort)) {
    return base::Fail(Wrap("bad_request", "password too short (>= 12)", h.error()));
  }
  return base::Fail(internalErr("hash failed", h.error()));
}

// A failed lookup of the target account.
base::Error lookupErr(const base::Error& err) {
  // Keeps a missing account apart from a store failure, so the caller sees not_found only when the
  // row is really absent.
  if (IsNotFound(err)) return Wrap("not_found", "not found", err);
  return internalErr("lookup failed", err);
}

// The store can answer with an error or with a success that holds no account. Both become an error
// here, the second one ErrNotFound, so callers have a single failure path.
base::Result<protocol::Account> getAccount(store::sqliteStore& st, const base::Context& ctx, std::string_view id) {
  auto a = st.GetAccountByID(ctx, id);
  if (!a) return base::Fail(a.error());
  if (!*a) return base::Fail(store::ErrNotFound);
  return **a;
}

}  // namespace

// --- shared pieces ---------------------------------------------------------

PoolView Accounts::LoadPool(const base::Context& ctx) {
  auto caps = capspool::Get(ctx, s_.store());
  // The failure travels inside the view next to an empty pool. Callers must test Err first, or a
  // failed read looks like a pool with nothing in it.
  if (!caps) return PoolView{.Pool = {}, .Err = caps.error()};
  return PoolView{.Pool = CapKeySet(caps->begin(), caps->end()), .Err = std::nullopt};
}

// The account is looked up before the owner test, so a missing account is an error even when no
// IsOwnerEmail is configured; an existing one then answers false.
base::Result<bool> Accounts::isOwnerRow(const base::Context& ctx, std::string_view accountID) {
  TRY_ASSIGN(acct, getAccount(s_.store(), ctx, accountID));
  const auto& owner = s_.deps().IsOwnerEmail;
  if (!owner) return false;
  return owner(acct.Email);
}

base::Result<void> Accounts::writable() { return s_.requireWritable(); }

// --- create ------------------------------------------------------------------

base::Result<CreatedAccount> Accounts::Create(const base::Context& ctx, const rbac::Subject& who,
                                              const CreateAccountInput& in) {
  TRY(writable());
  // The admin e-mail's account is the console owner: only the owner's own
  // sign-up makes it, never an account manager with a password of its
  // choosing.
  if (const auto& owner = s_.deps().IsOwnerEmail; owner && owner(protocol::NormalizeEmail(in.Email))) {
    return base::Fail(NewError("forbidden", "不能创建 owner 账号:该邮箱只能由 owner 本人注册"));
  }
  // A request for an administrator by anyone but the owner is not refused but yields a member; the
  // Role in the result tells which one was made.
  const std::string role = (who.IsOwner && in.Admin) ? "admin" : "member";
  // The slow hash runs before the lock.
  TRY_ASSIGN(hash, hashAdminPassword(in.Password));

  // Held from the pool read to the last grant, so a pool edit under the same mutex cannot fall
  // between them and leave the new member with capabilities from an old pool.
  std::lock_guard lock(mu_);
  PoolView pool;
  // Only members draw on the pool. It is read before the account is written, so a failed read
  // leaves nothing behind.
  if (role == "member") {
    pool = LoadPool(ctx);
    if (pool.Err) return base::Fail(internalErr("成员权限池读取失败,已中止创建", *pool.Err));
  }
  auto id = s_.store().CreateAccount(ctx, in.Email, hash, true);
  if (!id) {
    if (base::Is(id.error(), store::ErrDuplicate)) {
      return base::Fail(Wrap("duplicate", "email already exists", id.error()));
    }
    return base::Fail(internalErr("create failed", id.error()));
  }
  // The account exists from here on and is not removed when a later step fails. The messages
  // therefore say how to finish the setup by hand instead of asking for a new creation.
  if (role == "admin") {
    if (auto r = s_.store().SetAccountRole(ctx, *id, "admin"); !r) {
      return base::Fail(internalErr("账号已建,但设置角色失败,请手动改角色", r.error()));
    }
  }
  for (const auto& cap : roleTemplateCaps(role, pool.Pool)) {
    if (auto r = s_.store().GrantCapability(ctx, *id, cap); !r) {
      return base::Fail(internalErr("账号已建、能力未套完,请用「重置为默认模板」重试", r.error()));
    }
  }
  const Effects e = EffectsOf(OpAccountCreate);
  s_.bump(*id, {}, e);
  s_.dirty(e);
  return CreatedAccount{.ID = *id, .Email = protocol::NormalizeEmail(in.Email), .Role = role};
}

// --- delete ------------------------------------------------------------------

base::Result<protocol::Account> Accounts::deleteAccountCheck(const base::Context& ctx, const rbac::Subject& who,
                                                             std::string_view accountID) {
  // The refusals run from the target itself to what it still owns: owner account, own account, an
  // administrator without owner rights, remaining devices, remaining gateway services. Nothing is
  // written here, so a refusal leaves the account as it was.
  TRY(writable());
  TRY_ASSIGN(acct, getAccount(s_.store(), ctx, accountID), lookupErr);
  const auto& owner = s_.deps().IsOwnerEmail;
  if (owner && owner(acct.Email)) return base::Fail(NewError("bad_request", "不能删除管理员账号"));
  if (acct.ID == who.AccountID) return base::Fail(NewError("bad_request", "不能删除自己的账号"));
  auto role = s_.store().GetAccountRole(ctx, acct.ID);
  if (!role) return base::Fail(internalErr("role lookup failed", role.error()));
  if (*role == "admin" && !who.IsOwner) return base::Fail(NewError("forbidden", "只有 owner 可删除管理员账号"));
  auto devices = s_.store().ListDevicesByAccountID(ctx, acct.ID);
  if (!devices) return base::Fail(internalErr("list devices failed", devices.error()));
  if (!devices->empty()) {
    return base::Fail(NewError("bad_request", fmt::format("该账号下还有 {} 台设备,请先删除设备", devices->size())));
  }
  auto services = s_.store().ListGatewayServicesByAccount(ctx, acct.ID);
  if (!services) return base::Fail(internalErr("list gateway services failed", services.error()));
  if (!services->empty()) {
    return base::Fail(NewError(
        "bad_request", fmt::format("该账号名下还有 {} 个对外服务登记,请先在「对外服务」页删除", services->size())));
  }
  return acct;
}

base::Result<void> Accounts::deleteAccountWrite(const base::Context& ctx, std::string_view accountID) {
  if (auto r = s_.store().DeleteAccount(ctx, accountID); !r) {
    if (IsNotFound(r.error())) return base::Fail(Wrap("not_found", "not found", r.error()));
    // deleteAccountCheck already looked for gateway services, but one can be registered between
    // that check and this write; the store's own refusal gets a matching message.
    if (base::Is(r.error(), store::ErrAccountOwnsGatewayServices)) {
      return base::Fail(Wrap("bad_request", "该账号名下还有对外服务登记,请先在「对外服务」页删除", r.error()));
    }
    return base::Fail(internalErr("delete failed", r.error()));
  }
  const Effects e = EffectsOf(OpAccountDelete);
  s_.bump(accountID, {}, e);
  s_.dirty(e);
  return {};
}

// The order is check, stop relays, read share grants, delete, audit, then device-terminal effects.
// Failures up to the delete itself end the call, except a failed grant read; that one and later
// side effects are gathered and reported after the account is gone.
AccountDeleteResult Accounts::Delete(const base::Context& ctx, const rbac::Subject& who,
                                     std::string_view accountID) {
  auto checked = deleteAccountCheck(ctx, who, accountID);
  if (!checked) return AccountDeleteResult{.Account = {}, .Err = checked.error()};
  // A copy taken before the delete, so every later outcome can still carry the record.
  const protocol::Account acct = *checked;
  auto fail = [&](base::Error err) { return AccountDeleteResult{.Account = acct, .Err = std::move(err)}; };

  // Relays hosted on the account's devices that are no longer live: the
  // delete below would orphan them, so they stop first.
  const std::string target = acct.ID;
  auto hosts = devTermLookups().hostRelaysByDevice(
      ctx, [&](const protocol::Device& d) { return d.AccountID == target; });
  if (!hosts) return fail(internalErr("read relay hosts failed", hosts.error()));
  std::vector<std::string> relays;
  for (const auto& [deviceID, relayID] : *hosts) {
    auto live = s_.store().GetDevice(ctx, deviceID);
    // Only a device the store no longer finds gives up its relay here.
    if (!live && IsNotFound(live.error())) relays.push_back(relayID);
  }
  // The map is ordered by device, not by relay: dev_a with relay_2 and dev_b with relay_1 would
  // come out as relay_2, relay_1. Sorting makes the stop order depend on the relay ids alone.
  std::sort(relays.begin(), relays.end());

  // Collects the errors that do not prevent the deletion; they are folded into one result at the
  // end.
  std::vector<base::Error> held;
  auto stopped = devTermLookups().stopHostRelaysFirst(ctx, relays);
  // The account must outlive a failed stop, so the operator can still deal with the relay and try
  // again.
  if (stopped.Err) {
    return fail(internalErr("停托管中转失败,未删账号;持续失败时可在「高级」先删该托管中转(默认中转走「替换默认中转」)",
                            *stopped.Err));
  }
  held.insert(held.end(), stopped.SideEffects.begin(), stopped.SideEffects.end());

  // Read while the account still exists, but audited only after the delete has succeeded, so the
  // log never reports shares cleared by a deletion that failed.
  auto grants = devTermLookups().accountShareGrants(ctx, target);
  if (!grants) held.push_back(grants.error());

  if (auto w = deleteAccountWrite(ctx, target); !w) return fail(w.error());

  if (grants) {
    for (const auto& g : *grants) {
      // One line per grant; share s1 on device d1 for shell user root is logged as
      // s1:d1:root:account_deleted.
      AuditAdminAction("system", "devterm.share_clear",
                       g.ShareID + ":" + g.DeviceID + ":" + g.ShellUser + ":account_deleted", std::nullopt);
    }
  }
  auto dt = s_.devTermEffects(ctx, EffectsOf(OpAccountDelete), DevTermTargets{.AccountIDs = {target}});
  held.insert(held.end(), dt.begin(), dt.end());
  // The record is returned together with any gathered error, so an error here does not by itself
  // mean that the account still exists.
  return AccountDeleteResult{.Account = acct, .Err = sideEffects("account-delete", held)};
}

// --- password reset --------------------------------------------------------

base::Result<void> Accounts::ResetPassword(const base::Context& ctx, const rbac::Subject& who,
                                           std::string_view accountID, std::string_view newPassword) {
  TRY(writable());
  TRY_ASSIGN(acct, getAccount(s_.store(), ctx, accountID), lookupErr);
  const auto& owner = s_.deps().IsOwnerEmail;
  // The owner and the caller's own account are turned away here; both are sent to the account page
  // to change their password.
  if (owner && owner(acct.Email)) return base::Fail(NewError("bad_request", "管理员账号请用「我的账户」改密"));
  if (acct.ID == who.AccountID) return base::Fail(NewError("bad_request", "请用「我的账户」改自己的密码"));
  auto role = s_.store().GetAccountRole(ctx, acct.ID);
  if (!role) return base::Fail(internalErr("role lookup failed", role.error()));
  if (*role == "admin" && !who.IsOwner) return base::Fail(NewError("forbidden", "只有 owner 可重置管理员密码"));
  // The slow hash comes after the refusals, so a rejected request does not pay for it.
  TRY_ASSIGN(hash, hashAdminPassword(newPassword));
  if (auto r = s_.store().UpdateAccountPassword(ctx, acct.ID, hash); !r) {
    if (IsNotFound(r.error())) return base::Fail(Wrap("not_found", "not found", r.error()));
    return base::Fail(internalErr("update failed", r.error()));
  }
  // A separate write after the new hash is stored, so an error here means the password has already
  // changed. Repeating the call runs both writes again.
  if (auto r = s_.store().SetMustChangePassword(ctx, acct.ID, true); !r) {
    return base::Fail(internalErr("set flag failed", r.error()));
  }
  s_.bump(acct.ID, {}, EffectsOf(OpResetPassword));
  return {};
}

}  // namespace coordsvc
