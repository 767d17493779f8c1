// The start-up assembly's own background loops: store counters and
// pruning, the replication heartbeat of a primary and the lag monitor of a
// standby, and the periodic frames of the loops whose bodies belong to
// other subsystems (their bodies are passed in by the assembly).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/metrics/metrics.h"

namespace store {
class sqliteStore;
}

namespace coordcmd {

class dbLock;

// The loops' view of time: the wall clock and a wait that returns false
// when the context ended first.
struct loopClock {
  std::function<base::Time()> Now;
  std::function<bool(const base::Context&, base::Duration)> Sleep;
  static loopClock System();
};

// Runs body every period until ctx ends: at once first when firstAtOnce,
// otherwise at the first tick. Missed ticks are not queued: a pass that
// overruns its period is followed by one pass right away, then the grid
// resumes.
void runEvery(const base::Context& ctx, base::Duration period, bool firstAtOnce, const loopClock& clock,
              const std::function<void()>& body);

// The setting through which a standby learns its lag.
inline constexpr std::string_view kReplicationHeartbeatKey = "replication_heartbeat";
inline constexpr base::Duration kStoreCountsPeriod = std::chrono::seconds(30);
inline constexpr base::Duration kHeartbeatPeriod = std::chrono::seconds(10);
inline constexpr double kStaleLagSeconds = 300;

// What the counters pass reads and prunes. storeCounterSource over the
// real store; tests may override single calls to make them fail.
class storeCounterSource {
 public:
  explicit storeCounterSource(std::shared_ptr<store::sqliteStore> s) : s_(std::move(s)) {}
  virtual ~storeCounterSource() = default;
  virtual base::Result<std::int64_t> CountDevices(const base::Context& ctx);
  virtual base::Result<std::int64_t> CountAuthKeys(const base::Context& ctx, std::string_view status);
  // Whether at least one management-server device exists.
  virtual base::Result<bool> HasManagementServerDevice(const base::Context& ctx);
  virtual void Prune(const base::Context& ctx, const std::function<base::Time()>& now);

 private:
  std::shared_ptr<store::sqliteStore> s_;
};

// The gauges the counters pass sets (declared with the agent API's
// metrics; any may be null).
struct storeGauges {
  prometheus::Gauge* DevicesTotal = nullptr;          // vpn_coord_devices_total
  const metrics::GaugeVec* AuthKeysTotal = nullptr;   // vpn_coord_authkeys_total{status}
  prometheus::Gauge* MgmtHubPeerCount = nullptr;      // vpn_coord_mgmt_hub_peer_count
};

// One pass: device, auth-key and management-hub gauges (a failed read
// leaves its gauge as it was), then pruning of diagnostics and command
// status older than 7 days, disconnect episodes older than 3 days and
// expired refresh tokens.
void pollStoreCountsOnce(const base::Context& ctx, storeCounterSource& src, const storeGauges& g,
                         const std::function<base::Time()>& now);
// Writable boxes only: a pass at once, then every period.
void pollStoreCounts(const base::Context& ctx, storeCounterSource& src, const storeGauges& g,
                     base::Duration period = kStoreCountsPeriod, const loopClock& clock = loopClock::System());

// The heartbeat text: RFC 3339 in UTC with up to nine fraction digits.
std::string heartbeatText(base::Time t);
// One heartbeat write; a failure is logged.
void writeReplicationHeartbeat(const base::Context& ctx, store::sqliteStore& s, base::Time now);
// Writable boxes only: a write at once, then every period.
void runReplicationHeartbeat(const base::Context& ctx, std::shared_ptr<store::sqliteStore> s,
                             base::Duration period = kHeartbeatPeriod, const loopClock& clock = loopClock::System());

// The standby's lag monitor: one flag, stale, false at start.
class replicationLagMonitor {
 public:
  explicit replicationLagMonitor(prometheus::Gauge* lagGauge) : gauge_(lagGauge) {}
  // One pass: read the heartbeat, set the gauge, warn once above 300 s and
  // log one recovery line back at 300 s or less.
  void Pass(const base::Context& ctx, store::sqliteStore& s, base::Time now);
  bool Stale() const { return stale_; }

 private:
  prometheus::Gauge* gauge_;
  bool stale_ = false;
};
// Read-only boxes only: a pass at once, then every period.
void runReplicationLagMonitor(const base::Context& ctx, std::shared_ptr<store::sqliteStore> s,
                              prometheus::Gauge* lagGauge, base::Duration period = kHeartbeatPeriod,
                              const loopClock& clock = loopClock::System());

// The database lock of a writable box looked at again every period: when
// the database's name no longer leads to the locked file (removed, or
// replaced by another file that a second server could lock), lost runs
// with the one line that says so; by default it logs the line and ends the
// process.
inline constexpr base::Duration kDBLockRecheckPeriod = std::chrono::seconds(1);
void runDBLockRecheck(const base::Context& ctx, const dbLock& lock, base::Duration period = kDBLockRecheckPeriod,
                      const loopClock& clock = loopClock::System(),
                      const std::function<void(std::string_view)>& lost = base::Fatal);

// The wall clock watched against the monotonic one: a step of the wall
// clock by more than a minute (set by hand, or by a time service after a
// long drift) is logged once, when a look finds it.
inline constexpr base::Duration kClockStepLimit = std::chrono::minutes(1);
inline constexpr base::Duration kClockWatchPeriod = std::chrono::seconds(5);
class clockStepWatch {
 public:
  // One look at both clocks as they are now: the wall clock's step since
  // the last look beyond what the monotonic clock ran, when it exceeds
  // the limit (negative: the clock went back).
  std::optional<base::Duration> Look(base::Time wall, std::chrono::steady_clock::time_point steady);

 private:
  std::optional<base::Time> wall_;
  std::chrono::steady_clock::time_point steady_;
};
// Every box: a look every period, each step found logged.
void runClockStepWatch(const base::Context& ctx, base::Duration period = kClockWatchPeriod);

// Frames of the loops whose bodies other subsystems provide.

// Terminal access-list pushes: on a read-only box logs "coordsvc: acl push
// loop not started (coord is read-only)" and returns at once; otherwise
// runs the service's own loop (which receives ctx and returns with it).
void runACLPushLoop(const base::Context& ctx, bool writable, const std::function<void(const base::Context&)>& run);
// The upgrade orchestrator: Tick at once, then every 15 s.
void runUpgradeOrchestratorLoop(const base::Context& ctx, const std::function<void(const base::Context&)>& tick,
                                const loopClock& clock = loopClock::System());
// The device-terminal leases: first pass after 60 s, then every 60 s; an
// error is logged "devterm: expire leases: <cause>".
void runDeviceTerminalLeaseLoop(const base::Context& ctx,
                                const std::function<base::Result<void>(const base::Context&)> &tickExpireLeases,
                                const loopClock& clock = loopClock::System());
// The allocator's free pages handed back to the system: the first pass
// after the period, then every period. Without it the allocator's
// per-thread arenas keep the pages that a fleet's re-polls once used: an
// hour's soak with 10,000 agents saw a coord of ten minutes hold 8.4 GB,
// of which 150 MB was in use.
inline constexpr base::Duration kMemoryTrimPeriod = std::chrono::seconds(30);
void runMemoryTrimLoop(const base::Context& ctx, const std::function<void()>& trim,
                       base::Duration period = kMemoryTrimPeriod, const loopClock& clock = loopClock::System());
// glibc's malloc_trim(0); nothing with another C library.
void trimFreeMemory();
// The release service's download-slot observer over the two release
// metrics: counts the acquisition and observes the time waited.
std::function<void(std::string_view pool, std::string_view outcome, base::Duration waited)> downloadSlotObserver(
    metrics::CounterVec slots, metrics::HistogramVec waits);

}  // namespace coordcmd
