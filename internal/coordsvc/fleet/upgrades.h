// Upgrade orchestration: pause, stop and resume, the light-command
// confirmation that views run while they render, and the store
// pass-throughs of the operations page. A thin sub-service of Services
// holding the orchestrator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/core/lifecycle.h"
#include "internal/coordsvc/fleet/orchestrator.h"
#include "internal/coordsvc/core/pause.h"
#include "internal/rbac/rbac.h"
#include "internal/store/command_status.h"

namespace coordsvc {

class Services;

// What Stop cancelled.
struct StopResult {
  std::int64_t Queued = 0;         // queued rows
  std::int64_t InFlight = 0;       // other open rows
  std::int64_t Devices = 0;        // distinct devices of both
  std::int64_t AlreadyPicked = 0;  // devices whose agent may already be upgrading
  bool PauseCleared = false;
};

// The right that Stop and Resume demand of anyone but the owner.
inline constexpr std::string_view UpgradePauseCap = "upgrade.pause@global";
// The reasons written into cancelled queued rows.
inline constexpr std::string_view PauseCancelReason = "升级已暂停,排队已取消";
inline constexpr std::string_view ResumeCancelReason = "已解锁,排队已清空";

class Upgrades {
 public:
  explicit Upgrades(Services& s);
  Upgrades(const Upgrades&) = delete;
  Upgrades& operator=(const Upgrades&) = delete;

  const coordsvc::Orchestrator& Orchestrator() const { return orch_; }
  // The orchestrator's operations, forwarded.
  void Tick(const base::Context& ctx) { orch_.Tick(ctx); }
  void DispatchHeadIfFree(const base::Context& ctx, std::string_view accountID) {
    orch_.DispatchHeadIfFree(ctx, accountID);
  }
  void ConfirmLight(const base::Context& ctx, const store::CommandStatusRow& row, const LightSignals& sig) {
    orch_.ConfirmLight(ctx, row, sig);
  }

  // Cancels every open upgrade of the fleet and switches the pause off
  // (when it is on or unreadable); one audit line. The counts come back
  // also when clearing the pause fails afterwards.
  std::pair<StopResult, std::optional<base::Error>> Stop(const base::Context& ctx, const rbac::Subject& who);
  // Clears the queue and switches the pause off; running rows keep
  // running. Only a failed switch is reported.
  base::Result<void> Resume(const base::Context& ctx, const rbac::Subject& who);

  // Confirms the device's open light commands from its newest control
  // readback; the last row changed and whether any changed. Runs while
  // views render: it tests no writability and ignores a refused write.
  std::pair<store::CommandStatusRow, bool> ConfirmLightFromReadback(const base::Context& ctx,
                                                                    std::string_view accountID,
                                                                    std::string_view deviceID, base::Time now);

  // The store's operations unchanged (no writability test; the subject is
  // not looked at).
  base::Result<bool> CASUpgradePauseOn(const base::Context& ctx, const rbac::Subject& who, std::string_view value,
                                       base::Time at);
  base::Result<void> UpdateUpgradePauseCountIfOn(const base::Context& ctx, const rbac::Subject& who,
                                                 std::string_view pauseAt, std::int64_t count, base::Time at);
  base::Result<std::int64_t> CancelQueuedUpgrades(const base::Context& ctx, const rbac::Subject& who,
                                                  std::string_view reason, base::Time at);
  base::Result<void> UpsertCommandStatus(const base::Context& ctx, const rbac::Subject& who,
                                         const CommandStatusRow& row);

 private:
  friend class Control;  // upgrade enqueues hold mu_
  // Writable box, then the owner or the pause right.
  base::Result<void> requireStopRight(const rbac::Subject& who) const;

  Services& s_;
  coordsvc::Orchestrator orch_;
  // Serialises enqueueing, stop and resume.
  std::mutex mu_;
};

}  // namespace coordsvc
