// Operations and their follow-up effects. Every mutating service operation
// has a number (Op); a fixed table gives each number one row of follow-up
// flags (Effects). After its write has committed an operation looks its
// row up and runs what the row names through the shared mechanisms of
// Services: bump (long-poll wake-ups), dirty (the app gateway mark), sweep
// (web-terminal sessions that lost access) and devTermEffects (device
// terminal plans, fleet and relay wake-ups, hosted relay stops).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace store {
struct CrossAccountShareRow;
}

namespace coordsvc {

using Op = int;

// Device lifecycle.
inline constexpr Op OpRevoke = 0;
inline constexpr Op OpKick = 1;
inline constexpr Op OpDelete = 2;
inline constexpr Op OpDetach = 3;
inline constexpr Op OpSuspend = 4;  // suspend and unsuspend
// Virtual IPs.
inline constexpr Op OpChangeVIP = 5;
inline constexpr Op OpReclaimVIP = 6;
inline constexpr Op OpRestore = 7;
// Device attributes.
inline constexpr Op OpSetExitCandidate = 9;
inline constexpr Op OpSetKeyExpiryDisabled = 10;
inline constexpr Op OpSetManagementServer = 12;
// Shares.
inline constexpr Op OpShareCreate = 13;
inline constexpr Op OpShareAccept = 14;
inline constexpr Op OpShareDecline = 15;
inline constexpr Op OpShareRevoke = 16;
inline constexpr Op OpShareLeave = 17;
inline constexpr Op OpShareSetCaps = 19;
inline constexpr Op OpGatewayRemovePublished = 20;
// Auth keys.
inline constexpr Op OpAuthKeyRevoke = 22;
// Remote control.
inline constexpr Op OpControlEnqueue = 25;
inline constexpr Op OpControlEnqueueDiag = 26;
// Registration.
inline constexpr Op OpRegisterNew = 27;
inline constexpr Op OpRegisterReattach = 28;  // re-attach or re-use
// Routes, DNS, endpoints, links.
inline constexpr Op OpSetAdvertisedRoutes = 29;
inline constexpr Op OpSetApprovedRoutes = 30;
inline constexpr Op OpSetAdvertiseEnabled = 31;
inline constexpr Op OpSetSplitDNSRules = 32;
inline constexpr Op OpSetPublicEndpoint = 33;
inline constexpr Op OpSetDialOverride = 34;
inline constexpr Op OpDeleteDialOverride = 35;
inline constexpr Op OpSetPairPolicy = 36;
inline constexpr Op OpDeletePairPolicy = 37;
// Accounts, roles, capabilities.
inline constexpr Op OpAccountCreate = 38;
inline constexpr Op OpAccountDelete = 39;
inline constexpr Op OpResetPassword = 40;
inline constexpr Op OpSetRole = 41;
inline constexpr Op OpSetCapabilities = 42;
inline constexpr Op OpResetCapabilities = 43;
inline constexpr Op OpSetCapsPool = 44;
// App gateway services.
inline constexpr Op OpGatewayCreate = 45;
inline constexpr Op OpGatewayToggle = 46;
inline constexpr Op OpGatewayEdit = 47;
inline constexpr Op OpGatewayDelete = 48;
inline constexpr Op OpGatewaySetMembers = 49;
// Web terminals.
inline constexpr Op OpTerminalSetDeviceHost = 50;
inline constexpr Op OpTerminalSetDeviceEntry = 51;
inline constexpr Op OpTerminalSetDevicePreset = 52;
inline constexpr Op OpTerminalSetSlotNote = 53;
inline constexpr Op OpTerminalUpsertHost = 54;
inline constexpr Op OpTerminalDeleteHost = 55;
inline constexpr Op OpTerminalSetTheme = 56;
inline constexpr Op OpTerminalDeleteTheme = 57;
inline constexpr Op OpTerminalSetFont = 58;
inline constexpr Op OpTerminalDeleteFont = 59;
// Device terminals and terminal relays.
inline constexpr Op OpDevTermMode = 60;
inline constexpr Op OpDevTermIdleReclaim = 61;
inline constexpr Op OpDevTermKeyRotate = 62;
inline constexpr Op OpDevTermKeyRotateEmergency = 63;
inline constexpr Op OpSetOwnerTerminalSelf = 64;
inline constexpr Op OpRelayCreate = 65;  // also the confirmation of a managed relay host
inline constexpr Op OpRelayDisable = 66;
inline constexpr Op OpRelayDelete = 67;
inline constexpr Op OpRelayJoinToken = 68;  // also the reset of a managed relay
inline constexpr Op OpRelayReplaceDefault = 69;
inline constexpr Op OpRelayEnroll = 70;
inline constexpr Op OpRelayCertRenew = 71;
inline constexpr Op OpDevTermRelayChoice = 72;
inline constexpr Op OpDevTermLeaseOpen = 73;
inline constexpr Op OpDevTermLeaseExpiry = 74;
inline constexpr Op OpDevTermStatus = 75;
inline constexpr Op OpDevTermOwnerUser = 76;
inline constexpr Op OpDevTermShareGrant = 79;  // set, clear or restore
inline constexpr Op OpDevTermShareGrantExpiry = 80;

inline constexpr Op OpLast = 80;

// The follow-up flags of one operation, in table order.
struct Effects {
  bool Owner = false;             // wake the owner account's long polls
  bool Hub = false;               // wake the management hubs
  bool Grantees = false;          // wake every account the target is shared with
  bool GatewayDirty = false;      // regenerate the app gateway's routes
  bool Sweep = false;             // sweep web-terminal sessions that lost access
  bool DevTermPlan = false;       // recompute device-terminal plans
  bool DevTermFleet = false;      // wake every account, the hubs and every relay
  bool DevTermRelays = false;     // wake the relays that carry the affected devices
  bool DevTermHostRelay = false;  // stop the relays hosted on the affected devices

  friend bool operator==(const Effects&, const Effects&) = default;
};

// The table's row; every flag unset for a number outside the table.
Effects EffectsOf(Op op);

// The targets of the device-terminal follow-up.
struct DevTermTargets {
  bool AllPlans = false;  // recompute every plan (the id lists are then ignored)
  std::vector<std::string> DeviceIDs;
  std::vector<std::string> AccountIDs;
  std::vector<std::string> HostedRelayIDs;
  std::string EndReason;  // why sessions that lose access end
};

// Writes an audit line (actor, action, target, outcome), as
// AuditAdminAction does.
using AuditFunc = std::function<void(std::string_view actor, std::string_view action, std::string_view target,
                                     const std::optional<base::Error>& outcome)>;

// The web-terminal session sweeps behind Services::sweep, sweepShare and
// sweepAccount; the fleet's Terminal service implements them
// (fleet/terminal.h).
class SessionSweeps {
 public:
  virtual ~SessionSweeps() = default;
  // Ends the device's web-terminal sessions of the owner and of each
  // distinct grantee; returns the failures.
  virtual std::vector<base::Error> sweep(const base::Context& ctx, const std::vector<std::string>& grantees,
                                         std::string_view owner, std::string_view deviceVIP,
                                         std::string_view deviceID) = 0;
  // The same sweep for the devices one share covers, for the grantee.
  virtual std::vector<base::Error> sweepShare(const base::Context& ctx,
                                              const store::CrossAccountShareRow& share) = 0;
  // When the account may no longer use web terminals: ends its sessions
  // on its own devices and on the devices shared in to it, here and on
  // every host.
  virtual std::vector<base::Error> sweepAccount(const base::Context& ctx, std::string_view accountID) = 0;
};

// The device-terminal work that devTermEffects drives. DevTerm implements
// it; a test can put a recording fake in its place.
class DevTermHooks {
 public:
  virtual ~DevTermHooks() = default;
  // Recomputes the plans of these devices; sessions that lose access end
  // with the reason unless a narrower one applies.
  virtual base::Result<void> recomputePlanFor(const base::Context& ctx, std::string_view endReason,
                                              const std::vector<std::string>& deviceIDs) = 0;
  virtual base::Result<void> recomputeForAccounts(const base::Context& ctx,
                                                  const std::vector<std::string>& accountIDs) = 0;
  virtual base::Result<void> recomputeAll(const base::Context& ctx) = 0;
  // Wakes every account, the management hubs and every relay.
  virtual base::Result<void> bumpFleet(const base::Context& ctx) = 0;
  // The relays named by the device's stored plan; none when unreadable.
  virtual std::vector<std::string> planRelays(const base::Context& ctx, std::string_view deviceID) = 0;
  virtual void bumpRelays(const std::vector<std::string>& relayIDs) = 0;
  // Stops the relay and the managed host bound to it; audit lines go
  // through audit.
  virtual std::vector<base::Error> stopHostRelayAudited(const base::Context& ctx, std::string_view relayID,
                                                        const AuditFunc& audit) = 0;
};

}  // namespace coordsvc
