// The device-terminal side of cross-account shares: the grant a share
// creation may carry, the hooks through which the share service writes,
// clears and audits such grants, and the device-terminal parts of the
// shares page. DevTerm implements the hooks (devterm_shares.cpp); the
// locator registers them with the share service.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/core/effects.h"
#include "internal/protocol/devices.h"
#include "internal/store/devterm_grants.h"
#include "internal/store/shares.h"

namespace store {
class sqliteStore;
}

namespace coordsvc {

// A grant's validity: "1h", "1d", "7d", "30d" or "never"; empty keeps the
// current one ("7d" for a new grant).
using DevTermShareTTL = std::string;

// The device-terminal grant asked for with a share.
struct DevTermShareGrantInput {
  std::string User;  // the system user the grantee's windows run as
  DevTermShareTTL TTL;
  std::optional<bool> Dedicated;  // absent keeps the current flag
  bool ConfirmOwnerUser = false;
};

// What the planning decided to write for a grant; also returned beside a
// refusal, for the audit line.
struct devTermGrantPlan {
  std::string PrevUser;  // empty for a new grant
  std::string User;
  bool Never = false;
  std::int64_t DurationSec = 0;  // 0 with Never
  bool Dedicated = false;
  bool OwnerUserAck = false;
  bool TTLSet = false;  // the validity is (re)written
  std::int64_t Rev = 0;  // the expected revision of the write
  bool Unchanged = false;
};

// The plan, and the refusal when there is one.
struct preparedGrant {
  devTermGrantPlan Plan;
  std::optional<base::Error> Err;
};

// One validity the owner may pick, and whether it widens the grant.
struct ShareDevTermTTLOption {
  DevTermShareTTL TTL;
  bool Widens = false;
};

// The device-terminal part of one share row on the shares page.
struct ShareDevTermView {
  std::string User;
  bool Never = false;
  std::int64_t DurationSec = 0;
  std::optional<base::Time> Until;  // finite and started
  bool Expired = false;
  bool Dedicated = false;
  std::int64_t Rev = 0;
  // Owner side only.
  bool OwnerUserAck = false;
  bool Hold = false;
  std::string State;   // "pending", "active" or "blocked"
  std::string Reason;  // why "blocked"
  bool SameAsDefaultUser = false;
  std::int64_t Sessions = 0;
  std::vector<ShareDevTermTTLOption> TTLOptions;
  std::string WidenBlocked;
  std::string RestoreBlocked;
  // Grantee side only: the viewer may not use device terminals.
  bool NoCapability = false;
};

// A share already bound to a shell user of a candidate device.
struct ShareDevTermBinding {
  std::string ShareID;
  std::string GranteeEmail;
  bool Dedicated = false;
};

// One shell user of a device that a grant may name.
struct ShareDevTermCandidate {
  std::string User;
  bool Default = false;
  std::string DedicatedBlock;  // "default_user", "owner_session", "other_session" or ""
  std::vector<ShareDevTermBinding> BoundTo;
};

// One of the owner's devices as a device-terminal share candidate.
struct ShareDevTermDevice {
  std::string DeviceID;
  std::string Unready;  // "" when ready
  bool Online = false;
  std::optional<base::Time> ListedAt;
  bool Truncated = false;
  std::vector<ShareDevTermCandidate> Candidates;
};

// One outgoing share's binding of a device's shell user.
struct devTermShareBound {
  std::string user;
  ShareDevTermBinding binding;
};
// The bindings of the owner's outgoing shares, by owner device id.
using devTermShareBindings = std::map<std::string, std::vector<devTermShareBound>>;

// The device-terminal work of the share service and of the shares page.
class DevTermShareHooks {
 public:
  virtual ~DevTermShareHooks() = default;

  // Plans the grant to store with a new single-device share, or refuses it.
  virtual preparedGrant prepareCreateGrant(const base::Context& ctx, const DevTermShareGrantInput& in,
                                           const store::CrossAccountShareRow& share) = 0;
  // Stores the share and its grant in one transaction.
  virtual base::Result<store::DevTermShareGrantWrite> CreateShareWithDevTermGrant(
      const base::Context& ctx, const devTermGrantPlan& plan, const store::CrossAccountShareRow& share,
      std::string_view actor, base::Time now) = 0;
  // After a share operation (the row as read before it): clears an ended
  // share's grants and, when forced or when it cleared something, runs the
  // operation's device-terminal follow-up for the share's device.
  virtual std::vector<base::Error> onShareChanged(const base::Context& ctx, Op op, std::string_view reason,
                                                  bool force, const store::CrossAccountShareRow& share) = 0;
  // One "devterm.share_clear" line per grant a write displaced.
  virtual void auditDisplacedShareGrants(const std::vector<store::DevTermShareGrant>& grants) = 0;
  // The target of the "devterm.share_grant" line; shareID is "-" when the
  // share was not written.
  virtual std::string devTermShareGrantTarget(const std::optional<base::Error>& outcome, std::string_view shareID,
                                              std::string_view ownerDeviceID, const devTermGrantPlan& plan,
                                              const std::optional<store::DevTermShareGrantWrite>& write) = 0;
  // The share's device-terminal part; none for a whole-account share or a
  // share neither pending nor accepted. Never fails.
  virtual std::optional<ShareDevTermView> devTermShareViewOf(const base::Context& ctx, store::sqliteStore& r,
                                                             bool ownerSide, bool noCapability,
                                                             const store::CrossAccountShareRow& share,
                                                             base::Time now) = 0;
  // One entry per device, in the order given. Never fails.
  virtual std::vector<ShareDevTermDevice> devTermShareDevicesOf(const base::Context& ctx, store::sqliteStore& r,
                                                                std::string_view accountID,
                                                                const std::vector<protocol::Device>& devices,
                                                                const devTermShareBindings& bound, base::Time now,
                                                                base::Duration onlineThreshold) = 0;
};

}  // namespace coordsvc
