// Service errors: their texts and codes, wrapping, the side-effect error
// of a committed write, and the fixed sentinels.
#include "internal/coordsvc/core/errors.h"

#include <fmt/format.h>

#include <memory>

#include "internal/store/frame.h"

namespace coordsvc {

// Joins code, message and cause with ": " and leaves out an empty message or an absent cause. A
// store error wrapped by internalErr reads "internal: delete failed: sqlite: disk I/O error". The
// cause adds its own full text, so a chain of wrapped errors prints from the outermost inwards.
std::string Error::Text() const {
  std::string out = Code;
  if (!Msg.empty()) {
    out += ": ";
    out += Msg;
  }
  if (Cause) {
    out += ": ";
    out += Cause->Text();
  }
  return out;
}

// The wording tells a reader that the write itself stands and only the follow-ups failed, as in
// "account-delete: side effects after commit: plan failed".
std::string SideEffectError::Text() const { return Op + ": side effects after commit: " + Err.Text(); }

namespace {

// Builds both layers of a service error: the typed Error, which carries code and message, and the
// base::Error around it that callers pass on. The cause goes into both, since Text() reads it from
// the detail while searches such as hasCode follow the outer error's chain.
base::Error makeError(std::string_view code, std::string_view msg, std::optional<base::Error> cause) {
  auto d = std::make_shared<Error>();
  d->Code = std::string(code);
  d->Msg = std::string(msg);
  // Copied, not moved, because the outer error below still needs the cause.
  d->Cause = cause;
  // Taken before the call below, which moves d away; the order in which arguments are evaluated is
  // not fixed.
  std::string text = d->Text();
  return base::Error::WithDetail(std::move(text), std::move(d), std::move(cause));
}

// Whether some node of err's chain is a service error with this code.
bool hasCode(const base::Error& err, const std::string& code) {
  // The detail may be absent or of another type, such as SideEffectError. The cast then gives null
  // and the search goes on below this node.
  if (auto* d = dynamic_cast<const Error*>(err.Detail()); d && d->Code == code) return true;
  if (const base::Error* c = err.Cause(); c && hasCode(*c, code)) return true;
  // A joined error has several branches, and a match in one of them is enough. This lets a code be
  // found among the collected failures of a side-effect error.
  for (const auto& j : err.Joined()) {
    if (hasCode(j, code)) return true;
  }
  return false;
}

}  // namespace

// Carries no cause, so its text is just the code and the message.
base::Error NewError(std::string_view code, std::string_view msg) { return makeError(code, msg, std::nullopt); }

// Takes a definite cause and so always yields an error; the overload below is the one that can
// yield none.
base::Error Wrap(std::string_view code, std::string_view msg, base::Error cause) {
  return makeError(code, msg, std::move(cause));
}

// Lets a caller wrap the outcome of a step without testing it first: no cause means the step
// succeeded, and no error comes back.
std::optional<base::Error> Wrap(std::string_view code, std::string_view msg, std::optional<base::Error> cause) {
  if (!cause) return std::nullopt;
  return makeError(code, msg, std::move(cause));
}

// For unexpected failures, as opposed to refusals with a code of their own.
// devTermEffectsAfterWrite treats the two differently: after an "internal" error it still
// recomputes plans, after a refusal it does nothing.
base::Error internalErr(std::string_view msg, base::Error cause) { return makeError("internal", msg, std::move(cause)); }

// Matches by code as well as by sentinel. Two sentinels with the same code are therefore equal
// here: an error made from ErrShareExists matches only "share_exists", but ErrAuthKeyNotFound also
// matches ErrGatewayServiceNotFound, as both are "not_found". Use base::Is where the exact
// sentinel matters.
bool Is(const base::Error& err, const base::Error& target) {
  if (base::Is(err, target)) return true;
  // Only the target's own detail supplies the code; its causes are not searched. A target that is
  // not a service error can match through base::Is alone.
  if (auto* t = dynamic_cast<const Error*>(target.Detail())) return hasCode(err, t->Code);
  return false;
}

// The pointer refers to the detail held by err, so it must not be kept longer than the error. It
// is null when no service error is found.
const Error* AsError(const base::Error& err) { return base::As<Error>(err); }

// An empty code means that no service error was found, as the catalogue below has no empty codes.
// It does not mean success.
ErrCode CodeOf(const base::Error& err) {
  if (auto* d = AsError(err)) return d->Code;
  return {};
}

// Looks for the store's sentinel, not for the code "not_found". A service error counts only if it
// wraps that sentinel, so ErrAuthKeyNotFound, which has no cause, does not.
bool IsNotFound(const base::Error& err) { return base::Is(err, store::ErrNotFound); }
// Also holds for the five stale-page errors further down, whose cause is the store's version
// conflict.
bool IsVersionConflict(const base::Error& err) { return base::Is(err, store::ErrVersionConflict); }
// True means that the write has already committed. A caller that simply repeats the operation
// would write a second time.
bool IsSideEffect(const base::Error& err) { return base::As<SideEffectError>(err) != nullptr; }

// Folds the failures of the follow-ups into one error under the operation's name. An empty list
// gives no error, so the result can be returned directly as the operation's outcome.
std::optional<base::Error> sideEffects(std::string_view op, const std::vector<base::Error>& errs) {
  if (errs.empty()) return std::nullopt;
  base::Error joined = base::Join(errs);
  // The joined error is copied into the detail, for its text, and then moved into the outer error
  // as the cause, so that searches can reach each failure.
  auto d = std::make_shared<SideEffectError>(std::string(op), joined);
  std::string text = d->Text();
  return base::Error::WithDetail(std::move(text), std::move(d), std::move(joined));
}

// For steps that report success as an absent error. Those entries are dropped first; if none
// remains, the overload above returns no error.
std::optional<base::Error> sideEffects(std::string_view op, const std::vector<std::optional<base::Error>>& errs) {
  std::vector<base::Error> present;
  for (const auto& e : errs) {
    if (e) present.push_back(*e);
  }
  return sideEffects(op, present);
}

// The catalogue. Messages are shown to people unchanged.
const base::Error ErrAuthKeyNotFound = NewError("not_found", "no such auth key");
const base::Error ErrAuthKeyStillValid = NewError("bad_request", "auth key is still valid; revoke it first");
// Shares its code with internalErr, so Is reports a match between this sentinel and errors made
// there.
const base::Error ErrVIPAllocatorUnavailable = NewError("internal", "vip allocator unavailable");
const base::Error ErrVIPUnchanged = NewError("bad_request", "new vip equals the current one");
const base::Error ErrVIPInvalid = NewError("bad_params", "invalid vip");
const base::Error ErrVIPInUse = NewError("duplicate", "vip already in use");
const base::Error ErrIPv6Derive = NewError("ipv6_derive", "ipv6 derive failed");
const base::Error ErrDeviceNotDeleted = NewError("bad_state", "device is not deleted");
const base::Error ErrVIPRetentionPending = NewError("bad_request", "device not yet past retention; use early reclaim");
const base::Error ErrRouteInOverlay = NewError("bad_request", "子网路由不能落在 mesh 内网网段之内");
const base::Error ErrDevTermDenied = NewError("devterm_denied", "无权打开这台设备的设备终端");
const base::Error ErrDevTermRenewInvalid = NewError("devterm_renew_invalid", "续票凭据无效");
const base::Error ErrDevTermRenewExpired = NewError("devterm_renew_expired", "续票凭据已过期,请回控制台重新打开");
const base::Error ErrDevTermRelayNotChosen =
    NewError("devterm_relay_not_chosen", "这台中转已不是该设备的选择,请回控制台重新打开");
const base::Error ErrDevTermRelayUnavailable = NewError("devterm_relay_unavailable", "所选中转不可用");
const base::Error ErrDevTermBadSlot = NewError("devterm_bad_slot", "槽位必须是 1–5");
const base::Error ErrDevTermBadUser =
    NewError("devterm_bad_user", "用户名不合法(POSIX 名、不以 - 开头、非纯数字、不是 root)");
const base::Error ErrDevTermBadMode = NewError("devterm_bad_mode", "开关值或试点名单不合法");
const base::Error ErrDevTermBadOrigin = NewError("devterm_bad_origin", "入口源不合法(须为 https 源,不含路径)");
const base::Error ErrDevTermJoinTokenInvalid = NewError("devterm_join_token_invalid", "加入令牌无效、已用过或已过期");
const base::Error ErrDevTermNoSigningKey = NewError("devterm_no_signing_key", "设备终端签名密钥不可用");
const base::Error ErrDevTermUserPickUnsupported =
    NewError("devterm_user_pick_unsupported", "这台设备尚不支持选用户,请用默认用户打开");
const base::Error ErrDevTermUserNotEligible =
    NewError("devterm_user_not_eligible", "所选用户不在这台设备的可选列表里,请刷新后重选");
// Has the same code as ErrDevTermUserPickUnsupported above; only the message differs, sending the
// guest to the device's owner instead of suggesting the default user.
const base::Error ErrDevTermOwnerDeviceUnavailable =
    NewError("devterm_user_pick_unsupported", "主人的设备暂不可用,请联系主人");
const base::Error ErrDevTermOwnerUserUnavailable =
    NewError("devterm_user_unavailable", "主人设定的用户在设备上暂不可用,请联系主人");
// "duplicate" is also the code of an address in use and of a raced gateway toggle, so the code
// alone does not say that the shared windows are full.
const base::Error ErrDevTermGuestWindowsFull = NewError("duplicate", "设备上的共享窗口已满,请稍后再试");
const base::Error ErrRelayHostOwnerOnly = NewError("forbidden", "只有控制台 owner 能启用或停用托管中转");
const base::Error ErrRelayHostUnknown = NewError("not_found", "这台设备还没有上报过宿主信息");
const base::Error ErrRelayHostIneligible =
    NewError("bad_state", "这台宿主已不合格(设备已吊销 / 挂起 / 脱离,或不属控制台 owner 账号)");
const base::Error ErrRelayHostManualRelay = NewError("bad_state", "这台宿主有手动部署的中转,一键启用不接管它");
const base::Error ErrRelayAdoptOwnerOnly = NewError("forbidden", "只有控制台 owner 能接管或释放手工中转");
const base::Error ErrRelayAdoptNoFacts = NewError("bad_state", "宿主对账器最近没报合格的手工中转接管事实,不能接管");
const base::Error ErrRelayAdoptUnsupported =
    NewError("bad_state", "宿主 agent 尚不支持接管(升级到带接管的 agent 后再试)");
const base::Error ErrRelayAdoptAlready =
    NewError("bad_state", "这台宿主的手工中转已接管;偏差时用「重新接管」,要退出用「释放托管」");
const base::Error ErrRelayAdoptNotAdopted = NewError("bad_state", "这台宿主的手工中转没有接管,无从重新接管或释放");
const base::Error ErrRelayReadoptNotDrift = NewError("bad_state", "只有「偏差」时才能重新接管");
// Release is a process that ends by itself: the binding goes once the host has dropped its managed
// header and reports a manual relay again.
const base::Error ErrRelayAdoptReleasing =
    NewError("bad_state", "这台宿主正在释放托管:等宿主去掉托管头、报回手工中转后自动解绑");
// The 15 minutes are written into the text and do not follow a constant, so a changed limit needs
// a changed message.
const base::Error ErrRelayAdoptReportStale = NewError("bad_state", "宿主对账器最近没有上报(超过 15 分钟),不能接管");
const base::Error ErrRelayTermgwVersionOwnerOnly = NewError("forbidden", "只有控制台 owner 能设定托管中转的 termgw 版本");
const base::Error ErrRelayManagedJoinToken = NewError("bad_state", "托管中转由「中转宿主」表管理,请在那里重试");
// The number in the message comes from SlotNoteMaxChars, so text and constant stay in step.
const base::Error ErrDevTermSlotNoteTooLong =
    NewError("bad_request", fmt::format("备注最多 {} 个字", SlotNoteMaxChars));
const base::Error ErrNeedServerSettings = NewError("forbidden", "需要 server.settings@global");
const base::Error ErrDevTermShareUserMissing =
    NewError("devterm_user_not_eligible", "设备上没有可用的这个用户,请刷新后重选");
const base::Error ErrDevTermShareUnsupported =
    NewError("devterm_user_pick_unsupported", "这台设备暂不满足共享设备终端的条件");
const base::Error ErrDevTermNotCandidate = NewError("not_candidate", "这个用户不能标为专用账号");
// A request for confirmation rather than a plain refusal. It shares "missing_field" with the next
// confirmation, so the message tells the two apart.
const base::Error ErrDevTermShareDefaultUserConfirm =
    NewError("missing_field", "所选用户是设备当前的默认用户,需要确认");
// Confirmation is needed because owner and guest would become one system user: the guest could
// then control the owner's windows and use the owner's ssh keys and keychain.
const base::Error ErrDevTermOwnerUserSharedConfirm = NewError(
    "missing_field",
    "这个用户已绑给共享对象:改成它,你与对方将是同一个系统用户(对方能操纵你以它开的窗口、用你的 ssh 密钥与钥匙串),需要确认");
const base::Error ErrDevTermShareSingleDevice = NewError("bad_target", "设备终端只能按单台设备共享");
// The text lists the accepted periods (1 hour, 1, 7 or 30 days, or no limit), so it has to change
// together with the check that returns this error.
const base::Error ErrDevTermBadExpires = NewError("bad_expires", "有效期只能是 1 小时 / 1 天 / 7 天 / 30 天 / 不限");
const base::Error ErrStandbyReadOnly = NewError("standby_read_only", "standby is read-only");
// Reports that nothing took effect because the service changed or was deleted meanwhile. The user
// is told to reload and look at the current state before deciding on another try.
const base::Error ErrGatewayToggleRaced = NewError(
    "duplicate",
    "操作未生效:该服务的鉴权模式或目标设备在本次操作期间被改动,或该服务已被删除。请刷新页面确认当前状态后再决定是否重试");
const base::Error ErrGatewayServiceNotFound = NewError("not_found", "service not found");
const base::Error ErrGranteeNotFound = NewError("grantee_not_found", "grantee account not found");
const base::Error ErrSelfShare = NewError("self_share", "cannot share with yourself");
const base::Error ErrShareDeviceNotFound = NewError("device_not_found", "device not found");
const base::Error ErrShareExists = NewError("share_exists", "share already exists");
const base::Error ErrShareNotFound = NewError("share_not_found", "share not found");
// Code and message equal those of ErrGatewayServiceNotFound; the two differ only as separate
// sentinels, which Is does not tell apart.
const base::Error ErrPublishedServiceNotFound = NewError("not_found", "service not found");
const base::Error ErrTermgwAdoptOwnerOnly = NewError("forbidden", "只有控制台 owner 能接管或释放终端宿主");
const base::Error ErrTermgwNoFactsReported = NewError("not_found", "这台设备还没有上报过 ttyd 路事实");
const base::Error ErrTermgwAdoptNoFacts = NewError("bad_state", "宿主对账器最近没报合格的 ttyd 路事实,不能接管");
const base::Error ErrTermgwAdoptUnsupported =
    NewError("bad_state", "宿主 agent 尚不支持接管(升级到带接管的 agent 后再试)");
const base::Error ErrTermgwAdoptAlready =
    NewError("bad_state", "这台宿主已接管;偏差时用「重新接管」,要退出用「释放托管」");
const base::Error ErrTermgwAdoptNotAdopted = NewError("bad_state", "这台宿主没有接管,无从重新接管或释放");
const base::Error ErrTermgwReadoptNotDrift = NewError("bad_state", "只有「偏差」时才能重新接管");
// The way out has a fixed order: release the host first, then adopt it again, which binds the new
// key.
const base::Error ErrTermgwHostKeyChanged =
    NewError("bad_state", "宿主报的 termgw 宿主键与接管时绑定的不同:先「释放托管」再接管");
const base::Error ErrTermgwHostClaimed = NewError("bad_state", "另一台设备已认领这个 termgw 宿主");
// Adoption deletes leftover pieces and an nft table for good, so it is refused until the user has
// ticked the acknowledgement.
const base::Error ErrTermgwLegacyAckRequired = NewError(
    "bad_state", "接管会删除 #1679 遗留四件与 nft 表(不可逆):请在确认片段里勾选「我知道」后再提交");
const base::Error ErrApplyOwnerOnly = NewError("forbidden", "只有控制台 owner 能「应用」托管件(会重启一次)");
const base::Error ErrApplyUnsupported =
    NewError("bad_state", "宿主 agent 尚不支持「应用」(升级到带应用的 agent 后再试)");
// Applying is bound to one exact target, named by the rendered sha that the host reports. Without
// it there is nothing to bind to, and the user has to wait for the next report.
const base::Error ErrApplyNoRenderedSHA =
    NewError("bad_state", "宿主没报要换的件的托管渲染 sha,无从绑定目标(等宿主下一次上报再试)");
const base::Error ErrApplyNoManagedBuild = NewError("bad_state", "本 coord 暂无可用的托管 termgw 件,无从绑定目标");
const base::Error ErrReapplyNotRolledBack = NewError("bad_state", "只有「应用失败 · 已换回」时才能重新应用");
const base::Error ErrTermgwHostNotRegistered = NewError("not_found", "termgw host not registered");
const base::Error ErrNeedUpgradePause = NewError("forbidden", "需要 upgrade.pause@global");

// A function, unlike the constants above, because it wraps a sentinel defined outside this file.
// The language does not fix the order in which globals of different files are initialised, so a
// constant here could copy store::ErrVersionConflict before it exists. The local static is built
// on the first call, and each call returns the same object.
const base::Error& ErrRelayHostStale() {
  static const base::Error e = Wrap("bad_state", "页面已过期:这台宿主刚被改过,请刷新再试", store::ErrVersionConflict);
  return e;
}
// Covers the other side of the conflict: here the relay was bound by another host, not the host
// changed. The code stays "bad_state", and IsVersionConflict still recognises the cause.
const base::Error& ErrRelayBoundElsewhere() {
  static const base::Error e =
      Wrap("bad_state", "页面已过期:这个中转刚被另一台宿主绑定,请刷新再试", store::ErrVersionConflict);
  return e;
}
// Built on first use for the same reason as ErrRelayHostStale. Text() appends the store's wording
// after the message, so what people should read is Msg alone.
const base::Error& ErrDevTermShareChanged() {
  static const base::Error e = Wrap("bad_state", "设备终端的共享内容已变,请刷新后再试", store::ErrVersionConflict);
  return e;
}
// Must stay a function for as long as it wraps the store's sentinel, like its neighbours.
const base::Error& ErrTermgwAdoptStale() {
  static const base::Error e =
      Wrap("bad_state", "页面已过期:这台终端宿主的托管状态刚变过,请刷新再试", store::ErrVersionConflict);
  return e;
}
// Shares "bad_state" with many plain refusals above; the wrapped version conflict is what marks it
// as a stale page that a reload can cure.
const base::Error& ErrApplyStale() {
  static const base::Error e =
      Wrap("bad_state", "页面已过期:这台宿主的托管 / 应用状态刚变过,请刷新再试", store::ErrVersionConflict);
  return e;
}

// Gathers the sentinels in one list, kept by hand: a new one is missing until it is added here.
// The list is copied once, on the first call, so that call must not come from the initialiser of a
// global in another file, where the constants may not be built yet.
const std::vector<base::Error>& FixedErrors() {
  static const std::vector<base::Error> all = {
      ErrAuthKeyNotFound, ErrAuthKeyStillValid, ErrVIPAllocatorUnavailable, ErrVIPUnchanged, ErrVIPInvalid,
      ErrVIPInUse, ErrIPv6Derive, ErrDeviceNotDeleted, ErrVIPRetentionPending, ErrRouteInOverlay,
      ErrDevTermDenied, ErrDevTermRenewInvalid, ErrDevTermRenewExpired, ErrDevTermRelayNotChosen,
      ErrDevTermRelayUnavailable, ErrDevTermBadSlot, ErrDevTermBadUser, ErrDevTermBadMode, ErrDevTermBadOrigin,
      ErrDevTermJoinTokenInvalid, ErrDevTermNoSigningKey, ErrDevTermUserPickUnsupported, ErrDevTermUserNotEligible,
      ErrDevTermOwnerDeviceUnavailable, ErrDevTermOwnerUserUnavailable, ErrDevTermGuestWindowsFull,
      ErrRelayHostOwnerOnly, ErrRelayHostStale(), ErrRelayHostUnknown, ErrRelayHostIneligible,
      ErrRelayHostManualRelay, ErrRelayAdoptOwnerOnly, ErrRelayAdoptNoFacts, ErrRelayAdoptUnsupported,
      ErrRelayAdoptAlready, ErrRelayAdoptNotAdopted, ErrRelayReadoptNotDrift, ErrRelayAdoptReleasing,
      ErrRelayAdoptReportStale, ErrRelayBoundElsewhere(), ErrRelayTermgwVersionOwnerOnly, ErrRelayManagedJoinToken,
      ErrDevTermSlotNoteTooLong, ErrNeedServerSettings, ErrDevTermShareChanged(), ErrDevTermShareUserMissing,
      ErrDevTermShareUnsupported, ErrDevTermNotCandidate, ErrDevTermShareDefaultUserConfirm,
      ErrDevTermOwnerUserSharedConfirm, ErrDevTermShareSingleDevice, ErrDevTermBadExpires, ErrStandbyReadOnly,
      ErrGatewayToggleRaced, ErrGatewayServiceNotFound, ErrGranteeNotFound, ErrSelfShare, ErrShareDeviceNotFound,
      ErrShareExists, ErrShareNotFound, ErrPublishedServiceNotFound, ErrTermgwAdoptOwnerOnly, ErrTermgwAdoptStale(),
      ErrTermgwNoFactsReported, ErrTermgwAdoptNoFacts, ErrTermgwAdoptUnsupported, ErrTermgwAdoptAlready,
      ErrTermgwAdoptNotAdopted, ErrTermgwReadoptNotDrift, ErrTermgwHostKeyChanged, ErrTermgwHostClaimed,
      ErrTermgwLegacyAckRequired, ErrApplyOwnerOnly, ErrApplyStale(), ErrApplyUnsupported, ErrApplyNoRenderedSHA,
      ErrApplyNoManagedBuild, ErrReapplyNotRolledBack, ErrTermgwHostNotRegistered, ErrNeedUpgradePause,
  };
  return all;
}

}  // namespace coordsvc
