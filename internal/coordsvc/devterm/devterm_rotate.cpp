// Ticket key rotation, one step per call: a new key to verify with, its
// promotion to the signing key, the retirement of the keys left to verify
// once no renew credential signed by them can still be valid, and the
// emergency replacement of the active key.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/base/text.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/devterm/devterm_keys.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"
#include "internal/token/devterm.h"

namespace coordsvc {

namespace {

// The step names are compared exactly in rotateLocked, and they also appear in the audit target of
// the steps other than the emergency one.
constexpr std::string_view kAddVerify = "add_verify";
constexpr std::string_view kPromote = "promote";
constexpr std::string_view kRetire = "retire";
constexpr std::string_view kEmergency = "emergency";
constexpr std::string_view kSettingsCap = "server.settings@global";

// A renew credential's lifetime and the leeway of its verification: a key
// that signed one must verify that long after it stopped signing.
constexpr base::Duration kRetireGuard =
    std::chrono::seconds(token::kDevtermRenewLifetimeSeconds) + token::kDevtermLeeway;
// Pins the sum at 12 hours and 15 seconds. Changing the lifetime or the leeway breaks the build
// here, which forces a look at how long old keys must stay.
static_assert(kRetireGuard == std::chrono::seconds(43215));

// An empty side becomes "-", so the target keeps two parts: an empty left side with "promote"
// gives "-:promote".
std::string target(std::string_view left, std::string_view right) {
  return fmt::format("{}:{}", left.empty() ? "-" : left, right.empty() ? "-" : right);
}

// Sorts its own copy, so the text does not depend on the order of retirement: "k2" and "k1" give
// "k1,k2". An empty list gives an empty string, which target() turns into "-".
std::string joinKids(std::vector<std::string> kids) {
  std::sort(kids.begin(), kids.end());
  std::string out;
  for (const auto& k : kids) out += (out.empty() ? "" : ",") + k;
  return out;
}

// A step's audit target and its failure, if any.
struct rotated {
  // Filled on failure too, with the key concerned once one is known, because the audit line is
  // written either way.
  std::string Target;
  std::optional<base::Error> Err;
};

// One step; the caller holds the key lock.
rotated rotateLocked(Services& svc, const base::Context& ctx, const RotateStep& step) {
  // Read once, so the age check and the writes of one step share the same time.
  const base::Time now = svc.now();
  // New keys are made with the first configured secret; without any secret, the steps that create
  // a key fail before touching the store.
  const auto& secrets = svc.deps().DevTermSecrets;
  auto makeKey = [&](std::string_view state) -> base::Result<store::DevTermTicketKey> {
    if (secrets.empty()) {
      return base::Fail(Wrap("internal", "no COORD_SECRET configured", base::Error("Deps.DevTermSecrets is empty")));
    }
    auto key = newDevTermKey(secrets.front(), state);
    if (!key) return base::Fail(internalErr("generate signing key failed", key.error()));
    return key;
  };

  // The new key starts in the "verify" state and signs nothing until a later promote step picks
  // it.
  if (step == kAddVerify) {
    auto key = makeKey("verify");
    if (!key) return {target("-", step), key.error()};
    if (auto ins = svc.store().InsertDevTermTicketKey(ctx, *key, now); !ins) {
      return {target(key->Kid, step), internalErr("insert signing key failed", ins.error())};
    }
    return {target(key->Kid, step), std::nullopt};
  }

  if (step == kPromote) {
    auto keys = svc.store().ListDevTermTicketKeys(ctx);
    if (!keys) return {target("-", step), internalErr("list signing keys failed", keys.error())};
    // Chooses the newest verify key, and among keys created at the same time the one with the
    // greatest Kid, so the choice does not depend on listing order. The pointer refers into the
    // list above.
    const store::DevTermTicketKey* chosen = nullptr;
    for (const auto& k : *keys) {
      if (k.State != "verify") continue;
      if (chosen == nullptr || k.CreatedAt > chosen->CreatedAt ||
          (k.CreatedAt == chosen->CreatedAt && k.Kid > chosen->Kid)) {
        chosen = &k;
      }
    }
    if (chosen == nullptr) return {target("-", step), NewError("bad_request", "没有 verify 态的钥可以切换为 active")};
    if (auto p = svc.store().PromoteDevTermTicketKey(ctx, chosen->Kid, now); !p) {
      return {target(chosen->Kid, step), internalErr("promote signing key failed", p.error())};
    }
    return {target(chosen->Kid, step), std::nullopt};
  }

  if (step == kRetire) {
    auto active = svc.store().GetActiveDevTermTicketKey(ctx);
    // Having no active key is not an error here: there is then no activation to wait for, and the
    // retirement goes ahead.
    if (!active && !base::Is(active.error(), store::ErrNotFound)) {
      return {target("-", step), internalErr("read active signing key failed", active.error())};
    }
    // Counted from the activation of the current key, which is when its predecessor stopped
    // signing. At 43214 seconds the step is refused, at 43215 it passes. An active key without an
    // activation time does not hold it back.
    if (active && active->ActivatedAt && now.Sub(*active->ActivatedAt) < kRetireGuard) {
      return {target("-", step),
              NewError("bad_request", fmt::format("切换 active 之后至少等续票凭据有效期 + 宽限({})再退役旧钥",
                                                  base::FormatDuration(kRetireGuard)))};
    }
    auto keys = svc.store().ListDevTermTicketKeys(ctx);
    if (!keys) return {target("-", step), internalErr("list signing keys failed", keys.error())};
    // One statement per key: a failure keeps the retirements before it.
    std::vector<std::string> retired;
    for (const auto& k : *keys) {
      if (k.State != "verify") continue;
      if (auto r = svc.store().RetireDevTermTicketKey(ctx, k.Kid, now); !r) {
        // Names the keys already retired in sorted order and then the one that failed: with "k1"
        // retired and "k2" failing, the target is "k1,k2:retire". Calling the step again takes up
        // the keys still in the verify state.
        std::string left = joinKids(retired);
        left += (left.empty() ? "" : ",") + k.Kid;
        return {target(left, step), internalErr("retire signing key failed", r.error())};
      }
      retired.push_back(k.Kid);
    }
    if (retired.empty()) return {target("-", step), NewError("bad_request", "没有可退役的 verify 钥")};
    return {target(joinKids(retired), step), std::nullopt};
  }

  // Creates a key that is active at once, with no verify stage and no waiting time. Its target
  // reads former key, then new key, instead of key and step name.
  if (step == kEmergency) {
    auto key = makeKey("active");
    if (!key) return {target("-", "-"), key.error()};
    auto former = svc.store().ReplaceActiveDevTermTicketKey(ctx, *key, now);
    if (!former) return {target("-", key->Kid), internalErr("emergency key replace failed", former.error())};
    return {target(*former, key->Kid), std::nullopt};
  }

  return {target("-", step), NewError("bad_request", "未知的轮换步骤 " + step)};
}

}  // namespace

// Checks that writes are allowed, then the caller's right, then runs the step under the key lock,
// audits it and last triggers the side effects. Each stage returns early on failure.
base::Result<void> RotateTicketKey(Services& svc, const base::Context& ctx, const rbac::Subject& who,
                                   const RotateStep& step) {
  TRY(svc.requireWritable());
  const std::string actor = AuditAccountName(ctx, svc.store(), who.AccountID);
  const bool emergency = step == kEmergency;
  const std::string_view action = emergency ? "devterm.key_revoke" : "devterm.key_rotate";
  // Owners pass without the capability. A refusal is audited as well, with "-" for the key since
  // none was looked at.
  if (!who.IsOwner && !rbac::HasCap(who, kSettingsCap)) {
    auto refused = ErrNeedServerSettings;
    AuditAdminAction(actor, action, target("-", step), refused);
    return base::Fail(refused);
  }
  // Declared outside the block so the result outlives the lock. The lock covers reading and
  // changing the keys, as promote and retire decide from a list that must not shift under them;
  // auditing and side effects run after its release.
  rotated r;
  {
    std::lock_guard lock(devTermKeyLock());
    r = rotateLocked(svc, ctx, step);
  }
  // Comes before the error return so that failed steps are recorded too.
  AuditAdminAction(actor, action, r.Target, r.Err);
  if (r.Err) return base::Fail(*r.Err);
  const Op op = emergency ? OpDevTermKeyRotateEmergency : OpDevTermKeyRotate;
  // The key change is already stored at this point, so an error from here does not mean the step
  // was undone. Repeating add_verify after it would insert one more key.
  if (auto se = sideEffects("devterm.key_rotate", svc.devTermEffects(ctx, EffectsOf(op), DevTermTargets{}))) {
    return base::Fail(*se);
  }
  return {};
}

}  // namespace coordsvc
