// Remote control commands and diagnostics requests queued for agents.
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/rbac/rbac.h"
#include "internal/store/command_status.h"

namespace protocol {
struct Device;
}
namespace store {
class sqliteStore;
}

namespace coordsvc {

class Services;

// A control action for many devices.
struct EnqueueRequest {
  std::string Action;
  std::string Params;  // JSON text, passed to the agent unchanged
  std::vector<std::string> DeviceIDs;  // empty ids are ignored
  bool OnlineOnly = false;
  // When not empty, devices below this agent version are refused.
  std::string BaselineMinVersion;
  // For "trigger_upgrade": an explicit target; empty means the latest release.
  std::string UpgradeTarget;
};

// What Enqueue did for one device: "enqueued", "failed" or a "skipped_…"
// reason.
struct Outcome {
  std::string DeviceID;
  std::string Result;
};

// One diagnostics request for one device.
struct DiagRequest {
  std::string DeviceID;
  // The device's account: its long polls are woken and it owns the
  // command-status row.
  std::string OwnerAccountID;
  // When not empty, the account stored on the request instead of the owner
  // (the account that reads the result).
  std::string ReaderAccountID;
  std::string Action;
  std::string Params;     // JSON text
  std::string CreatedBy;  // empty is stored as "ui"
  std::string IDPrefix;   // empty means "diagreq_"
  // Do nothing when the device already has a pending, unexpired request of
  // the same action.
  bool DedupPending = false;
  // Also write a "dispatched" command-status row.
  bool RecordStatus = false;
};

// What EnqueueDiag did: the request id, and whether a request was written
// (false only when DedupPending found one waiting).
struct DiagEnqueued {
  std::string ID;
  bool Enqueued = false;
};

// Queues one diagnostics request for a device's agent. A read-only box
// answers ErrStandbyReadOnly and writes nothing.
class DiagEnqueuer {
 public:
  virtual ~DiagEnqueuer() = default;
  virtual base::Result<DiagEnqueued> EnqueueDiag(const base::Context& ctx, const rbac::Subject& who,
                                                 const DiagRequest& req) = 0;
};

// How long a queued request waits for its agent.
inline constexpr base::Duration DiagRequestTTL = std::chrono::minutes(10);
// How long a light command has to be confirmed.
inline constexpr base::Duration LightConfirmWindow = std::chrono::seconds(90);

class Control final : public DiagEnqueuer {
 public:
  explicit Control(Services& s) : s_(s) {}
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Writes the request (and, with RecordStatus, a "dispatched" row) and
  // wakes the owner's long polls. With DedupPending, a waiting request of
  // the same action (or a failed check, which is logged) makes it write
  // nothing and answer an empty id.
  base::Result<DiagEnqueued> EnqueueDiag(const base::Context& ctx, const rbac::Subject& who,
                                         const DiagRequest& req) override;
  // EnqueueDiag for each request, in order, each with its own result; the
  // batch's writes go in one commit (one for the requests with a status
  // row and one for those without, when it mixes the two). A box that may
  // not write answers ErrStandbyReadOnly for every request.
  std::vector<base::Result<DiagEnqueued>> EnqueueDiags(const base::Context& ctx, const rbac::Subject& who,
                                                       const std::vector<DiagRequest>& reqs);

  // Queues the action for each device that passes the gate chain: a
  // request and a "dispatched" row for a light command; for an upgrade only
  // a "queued" row (under the upgrade mutex), after which each account's
  // head is dispatched at once and the outcomes say what became of it.
  base::Result<std::vector<Outcome>> Enqueue(const base::Context& ctx, const rbac::Subject& who,
                                             const EnqueueRequest& req);
  // The quality-reroute mode of the device's newest full readback; empty
  // when none is known.
  std::string LastQualityReroute(const base::Context& ctx, const protocol::Device& d);

 private:
  // Whether the request is to be written; false when DedupPending finds
  // one waiting or cannot tell (which is logged).
  bool diagWanted(const base::Context& ctx, const DiagRequest& req, base::Time now);
  // The first refusal of the chain for one device; empty passes.
  std::string gate(const base::Context& ctx, const protocol::Device& d, const EnqueueRequest& req, base::Time now);

  Services& s_;
};

// The device's open upgrade row, else its account's newest upgrade row of
// the device; read failures count as none.
std::pair<store::CommandStatusRow, bool> LatestUpgradeRowForDevice(const base::Context& ctx, store::sqliteStore& st,
                                                                    std::string_view deviceID);

}  // namespace coordsvc
