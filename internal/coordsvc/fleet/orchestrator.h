// The upgrade orchestrator: turns "queued" upgrade rows into upgrades, one
// device per account at a time, watches each running upgrade through what
// the device reports, ends the row, and pauses the fleet after a failure or
// a timeout. It keeps no state of its own: every decision is made from the
// store, and every final move is a guarded transition there, so a tick and
// an enqueue may dispatch at the same moment without a lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/core/lifecycle.h"
#include "internal/store/command_status.h"

namespace store {
class sqliteStore;
struct UpgradeDispatch;
}
namespace protocol {
struct Device;
}

namespace coordsvc {

// The agent answers that stop an upgrade before it starts.
inline constexpr std::string_view AgentUpToDateOutput = "up-to-date";
inline constexpr std::string_view AgentUpgradeBusyOutput = "upgrade already in progress";
// How long the dispatched request waits for its agent.
inline constexpr base::Duration UpgradeRequestTTL = std::chrono::minutes(10);
// How long timed-out rows are judged again.
inline constexpr base::Duration UpgradeLateWindow = std::chrono::hours(1);

struct Orchestrator {
  std::shared_ptr<store::sqliteStore> Store;
  // The service clock, in UTC.
  std::function<base::Time()> Now;
  // The latest release version; may be empty.
  std::function<std::string()> LatestVersion;
  // The online window; empty counts as zero (no offline test).
  std::function<base::Duration()> OnlineThreshold;

  // One pass: advance running rows, dispatch each free account's oldest
  // queued row (or cancel the queue while paused), judge recent timeouts.
  // Failures end the pass quietly; the next pass starts from the store.
  void Tick(const base::Context& ctx) const;
  // Dispatches the account's oldest queued row unless one of its rows runs.
  void DispatchHeadIfFree(const base::Context& ctx, std::string_view accountID) const;
  // Applies the signals to one light command; errors are ignored.
  void ConfirmLight(const base::Context& ctx, const store::CommandStatusRow& row, const LightSignals& sig) const;

 private:
  base::Time now() const;
  std::string latest() const;
  base::Duration threshold() const;
  // Dispatches the first queued row of every account without a running row.
  void dispatchQueued(const base::Context& ctx, const std::vector<store::CommandStatusRow>& rows) const;
  // With `held`, the dispatch itself is added there instead of written, and
  // the ones held before are written first when the row ends another way
  // (flushHeld); without it the dispatch is written at once.
  void dispatch(const base::Context& ctx, const store::CommandStatusRow& row,
                std::vector<store::UpgradeDispatch>* held) const;
  void flushHeld(const base::Context& ctx, std::vector<store::UpgradeDispatch>* held) const;
  void advanceRunning(const base::Context& ctx, const store::CommandStatusRow& row) const;
  bool undeliveredExpired(const base::Context& ctx, const store::CommandStatusRow& row,
                          const protocol::Device& dev, base::Time now) const;
  // Moves the row from "queued" or "running" (or, fromTimeout, only from
  // "timeout"); a failure or timeout of the normal form pauses the fleet.
  base::Result<void> markUpgradeTerminal(const base::Context& ctx, const store::CommandStatusRow& row,
                                         std::string_view lifecycle, std::string_view reason, base::Time now,
                                         bool fromTimeout) const;
  void maybeAutoPause(const base::Context& ctx, std::string_view deviceID, std::string_view deviceVIP,
                      std::string_view kind, std::string_view rowReason, base::Time now) const;
  void convergeTimeouts(const base::Context& ctx, base::Time now) const;
};

}  // namespace coordsvc
