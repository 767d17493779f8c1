// Planning a device-terminal share grant: what the owner asked for is
// checked against the shared device (read once, and only when a new user,
// a longer validity or a dedicated account needs it) and turned into the
// grant to write, or refused with a coded error. Nothing here writes.
#include <fmt/format.h>

#include <algorithm>

#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_share.h"
#include "internal/coordsvc/devterm/devterm_status.h"
#include "internal/coordsvc/devterm/devterm_users.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/devtermproto/ids.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

constexpr std::string_view kNotCandidate = "not_candidate";
constexpr std::string_view kUserNotEligible = "devterm_user_not_eligible";

}  // namespace

// Matches the exact spelling, so "7d" gives 604800 seconds and "7D" is refused. The value of zero
// seconds is the unlimited one and sets Never.
base::Result<devTermShareTTLValue> devTermShareTTLSpec(std::string_view ttl) {
  // Paired with DevTermShareTTLs by index: both lists must keep the same order, and a longer list
  // there would read past the end here.
  static constexpr std::array<std::int64_t, 5> kSeconds = {3600, 86400, 604800, 2592000, 0};
  for (std::size_t i = 0; i < DevTermShareTTLs.size(); ++i) {
    if (DevTermShareTTLs[i] == ttl) return devTermShareTTLValue{.Never = kSeconds[i] == 0, .DurationSec = kSeconds[i]};
  }
  return base::Fail(ErrDevTermBadExpires);
}

// The strict test, for picking a user: the name must appear in the reported list. A truncated list
// that leaves the name out counts as not listed.
bool devTermShareFacts::listed(std::string_view user) const {
  const auto eligible = devTermEligibleUsers(Status);
  return std::find(eligible.Users.begin(), eligible.Users.end(), user) != eligible.Users.end();
}

// The lenient test, for keeping a user already bound. An offline device or a truncated list does
// not prove the user is gone, so the grant may stay although listed() would say no.
base::Result<void> devTermShareFacts::requireNotExcluded(std::string_view user) const {
  if (!devTermGuestUserExcluded(HasReport, Online, user, Status)) return {};
  return base::Fail(NewError(kUserNotEligible, fmt::format("设备上的用户 {} 已不可用,请改选用户", user)));
}

// Answers two questions at once: the first string is the reason under the lenient test, the second
// under the strict one, and empty means not blocked. An unready device blocks both for the same
// reason.
std::pair<std::string, std::string> devTermShareFacts::keepUserBlocked(std::string_view ownerAccountID,
                                                                       std::string_view user) const {
  if (auto reason = devTermShareDeviceUnready(Device, ownerAccountID, HasReport, Status); !reason.empty()) {
    return {reason, reason};
  }
  std::pair<std::string, std::string> out;
  if (!requireNotExcluded(user)) out.first = "user_unavailable";
  if (!listed(user)) out.second = "user_unavailable";
  return out;
}

bool devTermShareDeviceOffAccount(const protocol::Device& device, std::string_view ownerAccountID) {
  return device.DetachedAt.has_value() || device.AccountID != ownerAccountID;
}

std::string devTermShareDeviceUnready(const protocol::Device& device, std::string_view ownerAccountID,
                                      bool hasReport, const protocol::DevTermStatus& status) {
  // Ownership is judged before readiness, so a caller whose account does not hold the device gets
  // no word about its report, platform or local check.
  if (devTermShareDeviceOffAccount(device, ownerAccountID)) return "not_on_account";
  return devTermGuestDeviceUnready(hasReport, device.OS, status);
}

// All reasons share one error code and differ in the text. A reason not matched below, including
// "not_on_account", gets the first text.
base::Error devTermShareDeviceRefusal(std::string_view reason) {
  std::string_view text = "设备当前不在你的账号下";
  if (reason == "no_report") {
    text = "设备还没有上报设备终端状态";
  } else if (reason == "platform") {
    text = "这台设备的平台不支持共享设备终端";
  } else if (reason == "needs_upgrade") {
    text = "设备需升级 agent 才能共享设备终端";
  } else if (reason == "hardening") {
    text = "设备本机检查未通过,暂不能共享设备终端";
  }
  return NewError("devterm_user_pick_unsupported", text);
}

// Returns the first obstacle in a fixed order, or an empty string. Only windows with the owner
// role count, so a guest's own running window does not stop its user from being dedicated.
std::string devTermDedicatedBlock(const devTermShareFacts& facts, std::string_view user) {
  if (facts.Defaults.has(user)) return "default_user";
  const auto& sessions = facts.Status.Sessions;
  if (std::any_of(sessions.begin(), sessions.end(), [&](const protocol::DevTermSession& s) {
        return s.Role == DevTermRoleOwner && s.User == user;
      })) {
    return "owner_session";
  }
  const auto& others = facts.Status.OtherSessionUsers;
  if (std::find(others.begin(), others.end(), user) != others.end()) return "other_session";
  return "";
}

// Decides whether access would last longer than before. With an end at now+1000, a new hour ends
// at now+3600 and extends; with an end at now+4000 it does not. An equal end is no extension.
bool devTermShareExtends(const store::DevTermShareGrant& prev, const store::CrossAccountShareRow& share,
                         bool never, std::int64_t durationSec, base::Time now) {
  if (prev.Never) return false;
  if (never) return true;
  if (prev.UntilUnix) return *prev.UntilUnix < now.Unix() + durationSec;
  // No end is set yet. On a pending share the durations are compared; on an accepted one any
  // finite validity counts as an extension.
  return share.Status == "accepted" || prev.DurationSec < durationSec;
}

// True means the write can be skipped. The identity fields are compared first, then the validity,
// which counts as kept when the request named none.
bool devTermGrantUnchanged(const store::DevTermShareGrant& prev, const devTermGrantPlan& plan,
                           const store::CrossAccountShareRow& share) {
  if (plan.User != prev.ShellUser || plan.Dedicated != prev.Dedicated || plan.OwnerUserAck != prev.OwnerUserAck) {
    return false;
  }
  if (!plan.TTLSet) return true;
  if (!plan.Never && share.Status == "accepted") return false;  // a finite validity restarts the clock
  if (prev.UntilUnix) return false;
  if (plan.Never != prev.Never) return false;
  return plan.Never || plan.DurationSec == prev.DurationSec;
}

// Reads device, status and owner defaults once, so the checks that follow judge the same snapshot.
// Storage failures become internal errors, while an unready device is refused with the reason's
// own text.
base::Result<devTermShareFacts> DevTerm::shareDeviceFacts(const base::Context& ctx, std::string_view deviceID,
                                                          std::string_view ownerAccountID) {
  auto& st = s_.store();
  auto dev = st.GetDevice(ctx, deviceID);
  if (!dev) {
    if (IsNotFound(dev.error())) return base::Fail(devTermShareDeviceRefusal("not_on_account"));
    return base::Fail(internalErr("read device failed", dev.error()));
  }
  devTermShareFacts f{.Device = std::move(*dev)};
  storeDevTermStatusGetter statuses(st);
  auto read = devTermStatusOf(ctx, statuses, deviceID);
  if (!read) return base::Fail(internalErr("read status failed", read.error()));
  f.Status = std::move(read->Status);
  f.HasReport = read->Found;
  storeSettingsGetter settings(st);
  auto defaults = devTermOwnerDefaultsOf(ctx, settings, f.Device, f.Status);
  if (!defaults) return base::Fail(internalErr("read device settings failed", defaults.error()));
  f.Defaults = std::move(*defaults);
  // A device that was never seen has no timestamp and counts as offline.
  f.Online = f.Device.LastSeenAt && s_.now().Sub(*f.Device.LastSeenAt) <= s_.OnlineThreshold();
  if (auto reason = devTermShareDeviceUnready(f.Device, ownerAccountID, f.HasReport, f.Status); !reason.empty()) {
    return base::Fail(devTermShareDeviceRefusal(reason));
  }
  return f;
}

base::Result<void> DevTerm::requireDedicatable(const base::Context& ctx, std::string_view shareID,
                                               std::string_view user, const devTermShareFacts& facts) {
  const std::string block = devTermDedicatedBlock(facts, user);
  if (block == "default_user") return base::Fail(NewError(kNotCandidate, "这是设备当前的默认用户,不能标为专用账号"));
  if (block == "owner_session") {
    return base::Fail(
        NewError(kNotCandidate, fmt::format("你自己的设备终端窗口正以 {} 运行,不能标为专用账号", user)));
  }
  if (block == "other_session") {
    return base::Fail(NewError(kNotCandidate, fmt::format("{} 在设备上有别的登录会话,不能标为专用账号", user)));
  }
  return requireExclusive(ctx, facts.Device.ID, shareID, user, true);
}

// The rule is not symmetric: a dedicated user may have no other grant on the device, while a plain
// one only conflicts with a dedicated grant. Two plain shares may therefore both use bob.
base::Result<void> DevTerm::requireExclusive(const base::Context& ctx, std::string_view deviceID,
                                             std::string_view shareID, std::string_view user, bool dedicated) {
  auto grants = s_.store().ListDevTermShareGrantsForDevice(ctx, deviceID);
  if (!grants) return base::Fail(internalErr("list share grants failed", grants.error()));
  for (const auto& g : *grants) {
    // The share's own row is skipped, otherwise marking its current user as dedicated would
    // conflict with itself.
    if (g.ShareID == shareID || g.ShellUser != user) continue;
    if (dedicated) {
      return base::Fail(
          NewError(kNotCandidate, fmt::format("{} 已绑给这台设备上的另一条共享,不能标为专用账号", user)));
    }
    if (g.Dedicated) {
      return base::Fail(NewError(
          kNotCandidate, fmt::format("{} 已标为这台设备上另一条共享的专用账号,不能再绑给别的共享", user)));
    }
  }
  return {};
}

// Fills the plan step by step and stops at the first refusal. The partly filled plan is returned
// with the error, so a refusal before the validity is parsed still shows a duration of 0.
preparedGrant DevTerm::planShareGrant(const base::Context& ctx, const std::optional<store::DevTermShareGrant>& prev,
                                      const store::CrossAccountShareRow& share, const DevTermShareGrantInput& in) {
  preparedGrant out;
  devTermGrantPlan& p = out.Plan;
  auto refuse = [&](base::Error e) {
    out.Err = std::move(e);
    return out;
  };
  if (prev) {
    p.PrevUser = prev->ShellUser;
    p.Rev = prev->Rev;
  }
  p.User = !in.User.empty() || !prev ? in.User : prev->ShellUser;
  if (p.User.empty() || !devtermproto::ValidShellUser(p.User) || devTermSystemAccount(p.User)) {
    return refuse(ErrDevTermBadUser);
  }

  std::string_view ttl = in.TTL;
  // The default applies to a new grant only. On an edit an empty validity leaves TTLSet false,
  // which means the old one is kept.
  if (ttl.empty() && !prev) ttl = "7d";
  if (!ttl.empty()) {
    auto v = devTermShareTTLSpec(ttl);
    if (!v) return refuse(v.error());
    p.Never = v->Never;
    p.DurationSec = v->DurationSec;
    p.TTLSet = true;
  }

  if (prev) {
    p.Dedicated = prev->Dedicated;
    p.OwnerUserAck = prev->OwnerUserAck;
  }
  if (in.Dedicated) p.Dedicated = *in.Dedicated;

  const bool userChange = !prev || p.User != prev->ShellUser;
  const bool extends = prev && p.TTLSet && devTermShareExtends(*prev, share, p.Never, p.DurationSec, s_.now());
  // An account already dedicated to the same user is not checked again, so an unrelated edit
  // cannot fail on it.
  const bool dedicatedCheck = p.Dedicated && (!prev || !prev->Dedicated || userChange);

  // Without a previous grant userChange is true, so prev is always set inside this branch.
  // Shortening a validity ends here too and therefore works on a device that has no report.
  if (!userChange && !extends && !dedicatedCheck) {
    p.Unchanged = devTermGrantUnchanged(*prev, p, share);
    return out;
  }

  auto facts = shareDeviceFacts(ctx, share.OwnerDeviceID, share.OwnerAccountID);
  if (!facts) return refuse(facts.error());
  if (userChange) {
    if (!facts->listed(p.User)) {
      return refuse(NewError(kUserNotEligible, fmt::format("设备上没有可用的用户 {},请刷新后重选", p.User)));
    }
    // The acknowledgement belongs to one user. It is dropped when the user changes and set again
    // only if the new one is an owner default and was confirmed.
    p.OwnerUserAck = false;
    if (facts->Defaults.has(p.User)) {
      if (!in.ConfirmOwnerUser) return refuse(ErrDevTermShareDefaultUserConfirm);
      p.OwnerUserAck = true;
    }
  } else if (auto r = facts->requireNotExcluded(p.User); !r) {
    return refuse(r.error());
  }
  base::Result<void> rule;
  // requireDedicatable ends with the exclusivity check itself, so the plain check is needed only
  // for a new user that is not being dedicated.
  if (dedicatedCheck) {
    rule = requireDedicatable(ctx, share.ID, p.User, *facts);
  } else if (userChange) {
    rule = requireExclusive(ctx, facts->Device.ID, share.ID, p.User, false);
  }
  if (!rule) return refuse(rule.error());
  return out;
}

preparedGrant DevTerm::prepareCreateGrant(const base::Context& ctx, const DevTermShareGrantInput& in,
                                          const store::CrossAccountShareRow& share) {
  if (share.OwnerDeviceID.empty()) {
    return preparedGrant{.Plan = {.User = in.User}, .Err = ErrDevTermShareSingleDevice};
  }
  return planShareGrant(ctx, std::nullopt, share, in);
}

}  // namespace coordsvc
