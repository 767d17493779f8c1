// Roles, capabilities, the member capability pool and the console owner's
// own device-terminal switch.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/capspool/capspool.h"
#include "internal/coordsvc/core/accounts.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Granted and revoked straight through the store by setOwnerTerminalSelf, so neither the member
// pool nor the rule against editing one's own capabilities in setCapabilities applies to it.
inline constexpr std::string_view kOwnerTerminalCap = "terminal.use@self";

// The trimmed, non-blank entries.
std::vector<std::string> trimmedEntries(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& e : in) {
    auto t = base::TrimSpace(e);
    // Order and duplicates survive: " a ", " " and "a" give "a", "a". Callers that need unique
    // keys put the result into a CapKeySet.
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// A capability write may have taken "terminal.use" away: each account
// that may no longer use web terminals has its sessions ended here and on
// every host, as the end of a share ends the grantee's. A refusal decided
// before anything was written sweeps nothing; the sweep's failures are the
// write's side effects (logged when the follow-up already failed).
base::Result<void> sweepTerminalUsers(Services& s, const base::Context& ctx, std::string_view op,
                                      const base::Result<void>& write, base::Result<void> after,
                                      const std::vector<std::string>& accounts) {
  if (!write) {
    // An "internal" failure may have come after some rows had already changed, so it is swept like
    // a success. Any other code is a refusal and returns here. An error that carries no Error at
    // all is swept too.
    const Error* se = AsError(write.error());
    if (se && se->Code != "internal") return after;
  }
  std::vector<base::Error> errs;
  for (const auto& a : accounts) {
    auto failed = s.sweepAccount(ctx, a);
    errs.insert(errs.end(), failed.begin(), failed.end());
  }
  if (errs.empty()) return after;
  // The follow-up's error wins over the sweep's, so the sweep's errors would be lost if they were
  // not logged here. Only when the follow-up succeeded do they become the returned error.
  if (!after) {
    base::Logf("coordsvc: {}: terminal session sweep: {}", op, base::Join(errs).Text());
    return after;
  }
  return base::Fail(*sideEffects(op, errs));
}

// A capability stored with false counts as not held: a=true, b=false gives only a.
CapKeySet heldSet(const std::map<std::string, bool>& caps) {
  CapKeySet out;
  for (const auto& [cap, on] : caps) {
    if (on) out.insert(cap);
  }
  return out;
}

// What the caller may grant and revoke on the target now. A member's
// capabilities come from the pool, so a pool that cannot be read refuses
// the write instead of narrowing it.
base::Result<CapsWriteDomain> capsWriteDomain(const base::Context& ctx, store::sqliteStore& st,
                                              const rbac::Subject& who, std::string_view targetID,
                                              const std::string& role, const PoolView& pool) {
  // Only a member's write depends on the pool. For other roles WriteDomainFor never looks at it,
  // so an unreadable pool does not stop the owner from editing an admin.
  if (pool.Err && role == "member") {
    return base::Fail(internalErr("成员权限池读取失败,请检查 coord_settings 的 member_capability_pool 值", *pool.Err));
  }
  auto held = st.ListCapabilities(ctx, targetID);
  if (!held) return base::Fail(internalErr("capability load failed", held.error()));
  return WriteDomainFor(who, role, heldSet(*held), pool);
}

// The device-terminal switch position: "off", "pilot" or "on". An unset
// switch is "off"; an unknown position or an unreadable pilot list is an
// error. (The device-terminal subsystem will own this reader; its pilot
// lists matter to nobody here.)
base::Result<std::string> readDevTermMode(const base::Context& ctx, store::sqliteStore& st) {
  auto mode = st.GetSetting(ctx, "devterm_mode");
  if (!mode) return base::Fail(base::Wrap(mode.error(), "read devterm_mode"));
  const std::string m = mode->value_or("off");
  if (m != "off" && m != "pilot" && m != "on") {
    return base::Fail(fmt::format("decode devterm_mode: {} is not off/pilot/on", base::Quote(m)));
  }
  // The pilot list is checked whatever the mode is, so a malformed list fails the read even when
  // the switch is "off" or "on". An unset list is accepted.
  auto pilot = st.GetSetting(ctx, "devterm_pilot");
  if (!pilot) return base::Fail(base::Wrap(pilot.error(), "read devterm_pilot"));
  if (*pilot) {
    // With exceptions turned off, a parse failure comes back as a discarded value, which the next
    // line turns into an ordinary error.
    auto doc = nlohmann::json::parse(**pilot, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return base::Fail(std::string("decode devterm_pilot: not a JSON object"));
  }
  return m;
}

}  // namespace

// --- pure helpers ------------------------------------------------------------

base::Error NewStaleOutOfPoolCap(std::string_view cap) {
  auto d = std::make_shared<StaleOutOfPoolCap>();
  d->Cap = std::string(cap);
  // The text is built before d is moved into the error. Reading d->Cap inside the call below would
  // depend on the order in which the arguments are evaluated.
  std::string text = "stale out-of-pool capability: " + d->Cap;
  return base::Error::WithDetail(std::move(text), std::move(d), std::nullopt);
}

// Walks the catalog and not the pool, so the result has catalog order, not alphabetical order, and
// a pool key that the catalog does not know drops out.
std::vector<std::string> PoolCapsSorted(const CapKeySet& pool) {
  std::vector<std::string> out;
  for (auto& cap : rbac::AllCapsInCatalogOrder()) {
    if (pool.count(cap)) out.push_back(std::move(cap));
  }
  return out;
}

// Every role other than "admin" gets the pool as its template. The admin template ignores the pool
// argument, so it may be passed even when the pool could not be read.
std::vector<std::string> roleTemplateCaps(std::string_view role, const CapKeySet& pool) {
  if (role == "admin") return rbac::AdminTemplateCaps();
  return PoolCapsSorted(pool);
}

CapsWriteDomain EmptyCapsWriteDomain() { return {}; }

// For a member, what is held but no longer in the pool can be taken away but not given: pool {a,
// b} and held {b, c} make a and b grantable, and a, b and c revocable. In each case Grantable is a
// subset of Revocable, which the write loops rely on. The member branch does not look at the
// caller, so targetGate has to run first.
CapsWriteDomain WriteDomainFor(const rbac::Subject& who, std::string_view targetRole, const CapKeySet& held,
                               const PoolView& pool) {
  if (targetRole == "member") {
    if (pool.Err) return EmptyCapsWriteDomain();
    CapsWriteDomain d{.Grantable = pool.Pool, .Revocable = pool.Pool};
    d.Revocable.insert(held.begin(), held.end());
    return d;
  }
  if (!who.IsOwner) return EmptyCapsWriteDomain();
  auto all = rbac::AllCapsInCatalogOrder();
  CapKeySet set(all.begin(), all.end());
  return CapsWriteDomain{.Grantable = set, .Revocable = set};
}

std::string staleOutOfPoolMessage(std::string_view cap) {
  std::string label(cap);
  // A capability without catalog data, or with a blank label, is shown by its raw key.
  if (auto meta = rbac::CapMetaFor(cap); meta.Known && !meta.Meta.Label.empty()) label = meta.Meta.Label;
  return "「" + label + "」已不在成员权限池内,无法再授予。请取消勾选该「池外」红格子后再保存本行。";
}

// Returns the target's role when the caller may edit it, so callers need no second lookup. The
// owner passes for any target; anyone else passes only for a member. The owner's row is tested
// separately because its stored role may itself be "member". The refusal text is the caller's, and
// a failed lookup refuses the write.
base::Result<std::string> Accounts::targetGate(const base::Context& ctx, const rbac::Subject& who,
                                               std::string_view targetID, std::string_view refusal) {
  auto role = s_.store().GetAccountRole(ctx, targetID);
  if (!role) {
    if (IsNotFound(role.error())) return base::Fail(Wrap("not_found", "not found", role.error()));
    return base::Fail(internalErr("role lookup failed", role.error()));
  }
  auto owner = isOwnerRow(ctx, targetID);
  if (!owner) return base::Fail(internalErr("role lookup failed", owner.error()));
  if (who.IsOwner || (*role == "member" && !*owner)) return *role;
  return base::Fail(NewError("forbidden", refusal));
}

// --- role ----------------------------------------------------------------------

CapsListResult Accounts::setRole(const base::Context& ctx, const rbac::Subject& who, std::string_view targetID,
                                 std::string_view role) {
  // Failures carry the capabilities already revoked, so a demotion that stops halfway still tells
  // the caller what was taken.
  auto fail = [](base::Error e, std::vector<std::string> items = {}) {
    std::sort(items.begin(), items.end());
    return CapsListResult{.Items = std::move(items), .Err = std::move(e)};
  };
  if (auto w = writable(); !w) return fail(w.error());
  if (!who.IsOwner) return fail(NewError("forbidden", "forbidden: owner only"));
  if (targetID == who.AccountID) return fail(NewError("forbidden", "不能修改自己的角色"));

  // Held from the pool read to the last revoke. setCapsPool takes the same lock, so the pool
  // cannot be replaced through it between the role change and the trimming.
  std::lock_guard lock(mu_);
  PoolView pool;
  // The pool is read before the role is written, so an unreadable pool aborts a demotion with the
  // role unchanged. A promotion does not need the pool.
  if (role == "member") {
    pool = LoadPool(ctx);
    if (pool.Err) return fail(internalErr("成员权限池读取失败,已中止降级(角色未改动)", *pool.Err));
  }
  if (auto r = s_.store().SetAccountRole(ctx, targetID, role); !r) {
    if (base::Is(r.error(), store::ErrInvalidRole)) {
      return fail(Wrap("bad_request", "无效角色(仅 admin/member)", r.error()));
    }
    if (IsNotFound(r.error())) return fail(Wrap("not_found", "not found", r.error()));
    return fail(internalErr("set role failed", r.error()));
  }
  std::vector<std::string> revoked;
  // A demoted account keeps only what the pool allows: held {a, c} with pool {a, b} loses c and
  // keeps a. Nothing is granted, so b is not added.
  if (role == "member") {
    auto caps = s_.store().ListCapabilities(ctx, targetID);
    if (!caps) return fail(internalErr("capability load failed", caps.error()));
    for (const auto& cap : heldSet(*caps)) {
      if (pool.Pool.count(cap)) continue;
      if (auto r = s_.store().RevokeCapability(ctx, targetID, cap); !r) {
        return fail(internalErr("revoke failed", r.error()), revoked);
      }
      revoked.push_back(cap);
    }
  }
  std::sort(revoked.begin(), revoked.end());
  s_.bump(targetID, {}, EffectsOf(OpSetRole));
  return CapsListResult{.Items = std::move(revoked), .Err = std::nullopt};
}

// The lock is released when setRole returns, so the follow-up and the sweep run without it. Both
// receive the write's own result, which lets the sweep tell a refusal from a write that broke off.
// Err is then replaced by their combined outcome, while Items stays as setRole left it.
CapsListResult Accounts::SetRole(const base::Context& ctx, const rbac::Subject& who, std::string_view targetID,
                                 std::string_view role) {
  auto body = setRole(ctx, who, targetID, role);
  base::Result<void> write;
  if (body.Err) write = base::Fail(*body.Err);
  auto r = s_.devTermEffectsAfterWrite(ctx, "role-set", write, EffectsOf(OpSetRole),
                                       DevTermTargets{.AccountIDs = {std::string(targetID)}});
  r = sweepTerminalUsers(s_, ctx, "role-set", write, std::move(r), {std::string(targetID)});
  body.Err = r ? std::nullopt : std::optional<base::Error>(r.error());
  return body;
}

// --- capabilities --------------------------------------------------------------

base::Result<void> Accounts::setCapabilities(const base::Context& ctx, const rbac::Subject& who,
                                             std::string_view targetID, const std::vector<std::string>& caps) {
  TRY(writable());
  // Applies to the owner as well, and is decided before the lock is taken or the store is read.
  if (targetID == who.AccountID) return base::Fail(NewError("forbidden", "不能修改自己的能力"));

  std::lock_guard lock(mu_);
  TRY_ASSIGN(role, targetGate(ctx, who, targetID, "只有 owner 可编辑管理员/owner 的能力"));
  const PoolView pool = LoadPool(ctx);
  TRY_ASSIGN(domain, capsWriteDomain(ctx, s_.store(), who, targetID, role, pool));

  // The whole list is checked before anything is written.
  CapKeySet desired;
  // With pool {a} and held {b}, submitting a is accepted, b is refused as stale because it can
  // only be removed, and c is forbidden. One bad entry refuses the whole list.
  for (const auto& cap : trimmedEntries(caps)) {
    if (domain.Grantable.count(cap)) {
      desired.insert(cap);
    } else if (domain.Revocable.count(cap)) {
      return base::Fail(Wrap("bad_request", staleOutOfPoolMessage(cap), NewStaleOutOfPoolCap(cap)));
    } else {
      return base::Fail(NewError(
          "forbidden", fmt::format("forbidden: capability {} is not grantable to this account by you", base::Quote(cap))));
    }
  }
  // The submitted list replaces the old state within the domain: whatever is revocable and not
  // listed is revoked, so an empty list clears the whole domain. Listed capabilities are granted
  // again even if already held.
  for (const auto& cap : domain.Revocable) {
    if (desired.count(cap)) {
      if (auto r = s_.store().GrantCapability(ctx, targetID, cap); !r) {
        return base::Fail(internalErr("grant failed", r.error()));
      }
    } else if (auto r = s_.store().RevokeCapability(ctx, targetID, cap); !r) {
      return base::Fail(internalErr("revoke failed", r.error()));
    }
  }
  s_.bump(targetID, {}, EffectsOf(OpSetCapabilities));
  return {};
}

base::Result<void> Accounts::SetCapabilities(const base::Context& ctx, const rbac::Subject& who,
                                             std::string_view targetID, const std::vector<std::string>& caps) {
  auto write = setCapabilities(ctx, who, targetID, caps);
  auto r = s_.devTermEffectsAfterWrite(ctx, "caps-set", write, EffectsOf(OpSetCapabilities),
                                       DevTermTargets{.AccountIDs = {std::string(targetID)}});
  return sweepTerminalUsers(s_, ctx, "caps-set", write, std::move(r), {std::string(targetID)});
}

base::Result<void> Accounts::resetCapabilities(const base::Context& ctx, const rbac::Subject& who,
                                               std::string_view targetID) {
  TRY(writable());
  if (targetID == who.AccountID) return base::Fail(NewError("forbidden", "不能重置自己的能力"));

  std::lock_guard lock(mu_);
  TRY_ASSIGN(role, targetGate(ctx, who, targetID, "只有 owner 可重置管理员/owner 的能力"));
  const PoolView pool = LoadPool(ctx);
  TRY_ASSIGN(domain, capsWriteDomain(ctx, s_.store(), who, targetID, role, pool));
  CapKeySet desired;
  // Unlike setCapabilities, a template entry that is not grantable is left out silently instead of
  // refusing the request.
  for (const auto& cap : roleTemplateCaps(role, pool.Pool)) {
    if (domain.Grantable.count(cap)) desired.insert(cap);
  }
  // For a member with pool {a, b} and held {b, c}, a and b are granted and c is revoked, provided
  // the catalog knows a and b.
  for (const auto& cap : domain.Revocable) {
    auto r = desired.count(cap) ? s_.store().GrantCapability(ctx, targetID, cap)
                                : s_.store().RevokeCapability(ctx, targetID, cap);
    if (!r) return base::Fail(internalErr("apply failed", r.error()));
  }
  s_.bump(targetID, {}, EffectsOf(OpResetCapabilities));
  return {};
}

base::Result<void> Accounts::ResetCapabilities(const base::Context& ctx, const rbac::Subject& who,
                                               std::string_view targetID) {
  auto write = resetCapabilities(ctx, who, targetID);
  auto r = s_.devTermEffectsAfterWrite(ctx, "caps-reset", write, EffectsOf(OpResetCapabilities),
                                       DevTermTargets{.AccountIDs = {std::string(targetID)}});
  return sweepTerminalUsers(s_, ctx, "caps-reset", write, std::move(r), {std::string(targetID)});
}

// --- the member capability pool -------------------------------------------------

CapsListResult Accounts::setCapsPool(const base::Context& ctx, const rbac::Subject& who,
                                     const std::vector<std::string>& caps, std::vector<std::string>& lostBy) {
  // Every return goes through done, so a failure partway still reports the accounts already
  // trimmed. lostBy collects the same accounts by ID for the sweep, since the report holds only
  // display text.
  std::vector<std::string> report;
  auto done = [&](std::optional<base::Error> err) {
    std::sort(report.begin(), report.end());
    return CapsListResult{.Items = report, .Err = std::move(err)};
  };
  if (auto w = writable(); !w) return done(w.error());
  if (!who.IsOwner) return done(NewError("forbidden", "forbidden: owner only"));
  const std::vector<std::string> entries = trimmedEntries(caps);

  std::lock_guard lock(mu_);
  // An empty pool is a valid choice only while the current one can be read. A non-empty list skips
  // this check and can therefore replace an unreadable value.
  if (entries.empty()) {
    if (auto pool = LoadPool(ctx); pool.Err) {
      return done(Wrap("bad_request",
                       "成员权限池当前不可读,不能用空提交覆盖 —— 这会把每个成员当前持有的全部能力当成「不在新池里」一次性撤销。"
                       "请提交一个非空的新池以修复损坏值,或先排查 coord_settings 里 member_capability_pool 的值",
                       *pool.Err));
    }
  }
  // The pool is stored before any account is touched, so a rejected pool leaves every member's
  // capabilities as they were.
  if (auto r = capspool::Set(ctx, s_.store(), entries, s_.now()); !r) {
    return done(Wrap("bad_request", "保存失败:" + r.error().Text(), r.error()));
  }
  const CapKeySet kept(entries.begin(), entries.end());
  auto accounts = s_.store().ListAccounts(ctx);
  if (!accounts) return done(internalErr("list accounts failed", accounts.error()));
  const auto& owner = s_.deps().IsOwnerEmail;
  for (const auto& acct : *accounts) {
    // The owner is skipped by email whatever role is stored for it. With no owner predicate
    // configured, nobody is skipped here.
    if (owner && owner(acct.Email)) continue;
    auto role = s_.store().GetAccountRole(ctx, acct.ID);
    if (!role) return done(internalErr("role lookup failed", role.error()));
    if (*role != "member") continue;
    auto held = s_.store().ListCapabilities(ctx, acct.ID);
    if (!held) return done(internalErr("capability load failed", held.error()));
    std::vector<std::string> lost;
    // The failure is held back until the entry below is written. Returning at once would drop the
    // capabilities this account has already lost from the report, and the account from the sweep.
    std::optional<base::Error> failed;
    for (const auto& cap : heldSet(*held)) {
      if (kept.count(cap)) continue;
      if (auto r = s_.store().RevokeCapability(ctx, acct.ID, cap); !r) {
        failed = internalErr("revoke failed", r.error());
        break;
      }
      lost.push_back(cap);
    }
    if (!lost.empty()) {
      lostBy.push_back(acct.ID);
      std::sort(lost.begin(), lost.end());
      std::string entry = acct.Email + ": ";
      // The separator goes before each item but the first, so lost {b, a} reads "a、b" after the
      // email.
      for (std::size_t i = 0; i < lost.size(); ++i) entry += (i ? "、" : "") + lost[i];
      report.push_back(std::move(entry));
    }
    if (failed) return done(failed);
  }
  s_.bump("", {}, EffectsOf(OpSetCapsPool));
  return done(std::nullopt);
}

CapsListResult Accounts::SetCapsPool(const base::Context& ctx, const rbac::Subject& who,
                                     const std::vector<std::string>& caps) {
  std::vector<std::string> lost;
  auto body = setCapsPool(ctx, who, caps, lost);
  base::Result<void> write;
  if (body.Err) write = base::Fail(*body.Err);
  auto r = s_.devTermEffectsAfterWrite(ctx, "caps-pool", write, EffectsOf(OpSetCapsPool),
                                       DevTermTargets{.AllPlans = true});
  // Only accounts that really lost a capability are swept, including those trimmed before a later
  // failure. The device-terminal follow-up above covers all plans instead.
  r = sweepTerminalUsers(s_, ctx, "caps-pool", write, std::move(r), lost);
  body.Err = r ? std::nullopt : std::optional<base::Error>(r.error());
  return body;
}

// --- the console owner's own terminal switch --------------------------------------

base::Result<void> Accounts::setOwnerTerminalSelf(const base::Context& ctx, const rbac::Subject& who, bool on) {
  std::lock_guard lock(mu_);
  const std::string name = AuditAccountName(ctx, s_.store(), who.AccountID);
  // The steps sit in a lambda so that each early return, refusals included, reaches the single
  // audit call below.
  auto run = [&]() -> base::Result<void> {
    bool ownerRow = false;
    // The caller's IsOwner flag is not enough: the account must also be the owner's row. A caller
    // without an account ID is refused without a lookup.
    if (who.IsOwner && !who.AccountID.empty()) {
      auto o = isOwnerRow(ctx, who.AccountID);
      if (!o) return base::Fail(internalErr("owner lookup failed", o.error()));
      ownerRow = *o;
    }
    if (!ownerRow) return base::Fail(NewError("forbidden", "只有控制台 owner 能用这个开关"));
    if (on) {
      // Both "pilot" and "on" allow switching on. Switching off does not read the mode, so it
      // still works when that setting is off or unreadable.
      auto mode = readDevTermMode(ctx, s_.store());
      if (!mode) return base::Fail(internalErr("设备终端开关读取失败", mode.error()));
      if (*mode == "off") return base::Fail(ErrDevTermDenied);
      if (auto r = s_.store().GrantCapability(ctx, who.AccountID, kOwnerTerminalCap); !r) {
        return base::Fail(internalErr("grant failed", r.error()));
      }
      return {};
    }
    if (auto r = s_.store().RevokeCapability(ctx, who.AccountID, kOwnerTerminalCap); !r) {
      return base::Fail(internalErr("revoke failed", r.error()));
    }
    return {};
  };
  auto res = run();
  // The owner acts on their own account, so the same name serves as both actor and target.
  AuditAdminAction(name, "caps-set", name, res);
  return res;
}

base::Result<void> Accounts::SetOwnerTerminalSelf(const base::Context& ctx, const rbac::Subject& who, bool on) {
  // Checked outside the audited part, so a refusal here writes no audit entry and runs no
  // follow-up.
  TRY(writable());
  return s_.devTermEffectsAfterWrite(ctx, "caps-set", setOwnerTerminalSelf(ctx, who, on),
                                     EffectsOf(OpSetOwnerTerminalSelf),
                                     DevTermTargets{.AccountIDs = {who.AccountID}});
}

}  // namespace coordsvc
