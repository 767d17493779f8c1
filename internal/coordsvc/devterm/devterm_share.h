// Device-terminal grants of single-device shares: the planning of a grant
// (the facts of the shared device, its readiness, the user and dedicated
// account rules, widening), the records the owner's writes and the
// life-cycle work pass around, and the small pure helpers behind them.
// The operations themselves are DevTerm's (devterm.h); their bodies are in
// devterm_share_plan.cpp, devterm_share_writes.cpp and
// devterm_share_life.cpp. Only those files and their tests include this
// header, so a change here rebuilds little.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/devterm/devterm_access.h"
#include "internal/coordsvc/fleet/devterm_shares.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/termrelay.h"
#include "internal/store/devterm_grants.h"
#include "internal/store/shares.h"

namespace coordsvc {

// The validities an owner may pick, in the order the share page shows them.
inline constexpr std::array<std::string_view, 5> DevTermShareTTLs = {"1h", "1d", "7d", "30d", "never"};

// One validity: no end, or a duration in seconds.
struct devTermShareTTLValue {
  bool Never = false;
  std::int64_t DurationSec = 0;  // 0 with Never
};
// One of DevTermShareTTLs; anything else is "bad_expires".
base::Result<devTermShareTTLValue> devTermShareTTLSpec(std::string_view ttl);

// The shared device as the planning sees it.
struct devTermShareFacts {
  protocol::Device Device;
  protocol::DevTermStatus Status;  // zero without a report
  bool HasReport = false;
  bool Online = false;
  devTermOwnerDefaults Defaults;

  // The user is one of the device's eligible users, the list cut or not.
  bool listed(std::string_view user) const;
  // "devterm_user_not_eligible" when an online device that reported a
  // complete, non-empty eligible list lacks the user.
  base::Result<void> requireNotExcluded(std::string_view user) const;
  // What keeps the user from being widened and from being restored: the
  // readiness reason for both, else "user_unavailable" or "".
  std::pair<std::string, std::string> keepUserBlocked(std::string_view ownerAccountID, std::string_view user) const;
};

// The device is detached or on another account than the share's owner.
bool devTermShareDeviceOffAccount(const protocol::Device& device, std::string_view ownerAccountID);
// The first reason the device cannot be shared: "not_on_account", then the
// guest readiness ladder ("no_report", "platform", "needs_upgrade",
// "hardening"); "" when ready.
std::string devTermShareDeviceUnready(const protocol::Device& device, std::string_view ownerAccountID,
                                      bool hasReport, const protocol::DevTermStatus& status);
// The "devterm_user_pick_unsupported" refusal of a readiness reason.
base::Error devTermShareDeviceRefusal(std::string_view reason);
// Why the user cannot be marked dedicated on the device: "default_user",
// "owner_session", "other_session", or "".
std::string devTermDedicatedBlock(const devTermShareFacts& facts, std::string_view user);

// Whether the new validity lets the grant run longer than the previous one.
bool devTermShareExtends(const store::DevTermShareGrant& prev, const store::CrossAccountShareRow& share,
                         bool never, std::int64_t durationSec, base::Time now);
// Whether the plan writes nothing new over the previous grant.
bool devTermGrantUnchanged(const store::DevTermShareGrant& prev, const devTermGrantPlan& plan,
                           const store::CrossAccountShareRow& share);
// "never", the decimal end once the clock has started, else "dur=<s>".
std::string devTermGrantUntilAudit(const store::DevTermShareGrant& grant);

// A store error of a grant write as a service error: "share_not_found",
// "bad_state" for a concurrent edit, else "internal" "<label> failed".
base::Error devTermShareStoreErr(std::string_view label, const base::Error& err);

// What a grant edit planned, wrote and answered.
struct devTermGrantEdit {
  devTermGrantPlan Plan;
  std::optional<store::DevTermShareGrantWrite> Write;
  std::optional<base::Error> Err;
};

// The devices that have a grant or a guest in their stored plan, with
// what failed while listing them.
struct devTermGuestDevices {
  std::vector<std::string> DeviceIDs;
  std::optional<base::Error> Err;
};

// The grants an account holds or gave, with the failure that cut the list.
struct devTermAccountGrants {
  std::vector<store::DevTermShareGrant> Grants;
  std::optional<base::Error> Err;
};

}  // namespace coordsvc
