// Remote control commands and diagnostics requests queued for agents.
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/rbac/rbac.h"

namespace coordsvc {

class Services;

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

 private:
  Services& s_;
};

}  // namespace coordsvc
