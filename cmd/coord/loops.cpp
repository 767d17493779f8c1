// The server's own background loops: store counters and pruning, the
// primary's replication heartbeat and the standby's lag monitor.
#include "cmd/coord/loops.h"

#include <fmt/format.h>

#include <cmath>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "cmd/coord/dblock.h"
#include "internal/base/log.h"
#include "internal/coordapi/admin_listener.h"
#include "internal/store/store.h"

namespace coordcmd {

using namespace std::chrono_literals;

loopClock loopClock::System() {
  return loopClock{
      .Now = [] { return base::Time::Now(); },
      .Sleep = [](const base::Context& ctx, base::Duration d) {
        // The cast drops any fraction finer than the context clock's tick. The result is passed on
        // as it is, since runEvery ends on false.
        return ctx.Sleep(std::chrono::duration_cast<base::Context::Clock::duration>(d));
      },
  };
}

void runEvery(const base::Context& ctx, base::Duration period, bool firstAtOnce, const loopClock& clock,
              const std::function<void()>& body) {
  // A period of zero or less runs nothing, not even the first pass; it would also divide by zero
  // where the next tick is computed.
  if (period <= base::Duration::zero()) return;
  if (ctx.Done()) return;
  // Ticks fall on a grid from the start; next is the first tick not yet
  // consumed. A tick that fell during a pass waits (the next pass runs at
  // once); the ticks after it are dropped.
  base::Time next = clock.Now().Add(period);
  if (firstAtOnce) body();
  for (;;) {
    base::Time now = clock.Now();
    if (next.After(now)) {
      if (!clock.Sleep(ctx, next.Sub(now))) return;
    }
    // Needed for the path that skipped the sleep: a body that keeps overrunning its period would
    // otherwise never notice that the context ended.
    if (ctx.Done()) return;
    // Read again because the sleep may have lasted longer than asked; ticks missed that way are
    // dropped too.
    now = clock.Now();
    // Moves next to the first grid point after now. With a 10 s period, next at 10 and now at 25,
    // the division gives 1, so next becomes 10 + 2 * 10 = 30 and the tick at 20 is dropped. On
    // time, the division gives 0 and next moves by one period.
    next = next.Add(period * (now.Sub(next) / period + 1));
    body();
  }
}

// ---------------------------------------------------------------------------
// Store counters and pruning.

base::Result<std::int64_t> storeCounterSource::CountDevices(const base::Context& ctx) { return s_->CountDevices(ctx); }

base::Result<std::int64_t> storeCounterSource::CountAuthKeys(const base::Context& ctx, std::string_view status) {
  return s_->CountAuthKeys(ctx, status);
}

base::Result<bool> storeCounterSource::HasManagementServerDevice(const base::Context& ctx) {
  auto list = s_->ListManagementServerDevices(ctx);
  if (!list) return base::Fail(list.error());
  // A failed listing stays an error and is not turned into false, so the caller can leave its
  // gauge alone instead of setting it to 0.
  return !list->empty();
}

void storeCounterSource::Prune(const base::Context& ctx, const std::function<base::Time()>& now) {
  // Each cut-off from the clock just before its call; results ignored.
  (void)s_->PruneDiag(ctx, now().Add(-168h));
  (void)s_->PruneCommandStatus(ctx, now().Add(-168h));
  (void)s_->PruneDisconnectEpisodes(ctx, now().Add(-72h));
  (void)s_->DeleteExpiredRefreshTokens(ctx, now());
}

void pollStoreCountsOnce(const base::Context& ctx, storeCounterSource& src, const storeGauges& g,
                         const std::function<base::Time()>& now) {
  // Kept for the hub gauge below, which needs the same count.
  auto devices = src.CountDevices(ctx);
  if (devices && g.DevicesTotal) g.DevicesTotal->Set(static_cast<double>(*devices));
  // Each status is read on its own, so one failed count does not hold back the others. A count of
  // 0 is set as well, which keeps the series present.
  for (std::string_view status : {"active", "expired", "revoked", "used"}) {
    auto n = src.CountAuthKeys(ctx, status);
    if (n && g.AuthKeysTotal) g.AuthKeysTotal->WithLabelValues({status}).Set(static_cast<double>(*n));
  }
  auto hub = src.HasManagementServerDevice(ctx);
  // Both reads must have succeeded. The value is the count of all devices, the management server
  // included, or 0 when there is none.
  if (hub && devices && g.MgmtHubPeerCount) g.MgmtHubPeerCount->Set(*hub ? static_cast<double>(*devices) : 0.0);
  // Runs even when the counts above failed. The clock is passed as a function because Prune takes
  // the time anew for each deletion.
  src.Prune(ctx, now);
}

void pollStoreCounts(const base::Context& ctx, storeCounterSource& src, const storeGauges& g, base::Duration period,
                     const loopClock& clock) {
  runEvery(ctx, period, true, clock, [&] { pollStoreCountsOnce(ctx, src, g, clock.Now); });
}

// ---------------------------------------------------------------------------
// Replication heartbeat and lag.

std::string heartbeatText(base::Time t) { return t.FormatRFC3339Nano(); }

void writeReplicationHeartbeat(const base::Context& ctx, store::sqliteStore& s, base::Time now) {
  // The same instant is used for the heartbeat text and for the time argument of the setting. A
  // failed write is not retried here; the next period writes a newer one.
  if (auto r = s.SetSetting(ctx, kReplicationHeartbeatKey, heartbeatText(now), now); !r) {
    base::Logf("coord: heartbeat write failed: {}", r.error().Text());
  }
}

void runReplicationHeartbeat(const base::Context& ctx, std::shared_ptr<store::sqliteStore> s, base::Duration period,
                             const loopClock& clock) {
  runEvery(ctx, period, true, clock, [&] { writeReplicationHeartbeat(ctx, *s, clock.Now()); });
}

void replicationLagMonitor::Pass(const base::Context& ctx, store::sqliteStore& s, base::Time now) {
  auto v = s.GetSetting(ctx, kReplicationHeartbeatKey);
  // A failed read and a missing heartbeat are treated alike: the gauge and the stale flag keep
  // their last state, so a passing read error cannot log a false recovery.
  if (!v || !*v) return;
  auto lag = coordapi::ComputeLagSeconds(**v, now);
  if (!lag) return;
  if (gauge_) gauge_->Set(*lag);
  if (*lag > kStaleLagSeconds) {
    // Logged only when the flag flips, not on each pass. The rounding can show 300s for a lag of
    // 300.4, which is already over the limit.
    if (!stale_) base::Logf("coord: \u26a0 replication lag {:.0f}s (>5min) \u2014 replica is stale", *lag);
    stale_ = true;
  } else {
    if (stale_) base::Logf("coord: replication lag recovered to {:.0f}s (<5min)", *lag);
    stale_ = false;
  }
}

void runReplicationLagMonitor(const base::Context& ctx, std::shared_ptr<store::sqliteStore> s,
                              prometheus::Gauge* lagGauge, base::Duration period, const loopClock& clock) {
  replicationLagMonitor mon(lagGauge);
  runEvery(ctx, period, true, clock, [&] { mon.Pass(ctx, *s, clock.Now()); });
}

// ---------------------------------------------------------------------------
// The database lock.

void runDBLockRecheck(const base::Context& ctx, const dbLock& lock, base::Duration period, const loopClock& clock,
                      const std::function<void(std::string_view)>& lost) {
  // No pass at once: the first look comes one period after the start. The loop does not stop
  // itself after a loss, so a lost callback that returns is called again each period until ctx
  // ends.
  runEvery(ctx, period, false, clock, [&] {
    if (lock.Recheck() == dbLock::State::Held) return;
    // Another server may open the file now at the name and lock it: this
    // one must not write beside it, and its own writes would go to a file
    // no name leads to.
    lost(fmt::format("coord: the database file {} was removed or replaced while coord runs (the name no longer leads "
                     "to the file coord holds locked) \u2014 coord is stopping so that no second writer runs beside it",
                     lock.path()));
  });
}

// ---------------------------------------------------------------------------
// Clock steps.

std::optional<base::Duration> clockStepWatch::Look(base::Time wall, std::chrono::steady_clock::time_point steady) {
  std::optional<base::Duration> step;
  // The first look has no earlier reading and only stores the pair.
  if (wall_) {
    // Wall time passed minus monotonic time passed. If the wall clock ran 3605 s while the steady
    // one ran 5 s, d is one hour; 65 s against 5 s gives exactly the limit, which is not a step.
    const base::Duration d = wall.Sub(*wall_) - std::chrono::duration_cast<base::Duration>(steady - steady_);
    if (d > kClockStepLimit || d < -kClockStepLimit) step = d;
  }
  // Stored whether or not a step was found, so the next look measures from the new time and
  // reports the step once. Drift is therefore judged per look and does not add up.
  wall_ = wall;
  steady_ = steady;
  return step;
}

void runClockStepWatch(const base::Context& ctx, base::Duration period) {
  clockStepWatch watch;
  const auto wait = std::chrono::duration_cast<base::Context::Clock::duration>(period);
  do {
    auto step = watch.Look(base::Time::Now(), std::chrono::steady_clock::now());
    // In a do-while loop continue jumps to the condition, so the wait still happens before the
    // next look.
    if (!step) continue;
    base::Logf("coord: the wall clock stepped {} by {} (times written and compared from now on follow it)",
               *step > base::Duration::zero() ? "forward" : "back",
               base::FormatDuration(*step > base::Duration::zero() ? *step : -*step));
  } while (ctx.Sleep(wait));
}

// ---------------------------------------------------------------------------
// Frames of other subsystems' loops.

void runACLPushLoop(const base::Context& ctx, bool writable, const std::function<void(const base::Context&)>& run) {
  if (!writable) {
    base::Log("coordsvc: acl push loop not started (coord is read-only)");
    return;
  }
  // An empty function is skipped, as calling it would throw. This call blocks for as long as run
  // does.
  if (run) run(ctx);
}

void runUpgradeOrchestratorLoop(const base::Context& ctx, const std::function<void(const base::Context&)>& tick,
                                const loopClock& clock) {
  runEvery(ctx, 15s, true, clock, [&] { tick(ctx); });
}

void runDeviceTerminalLeaseLoop(const base::Context& ctx,
                                const std::function<base::Result<void>(const base::Context&)>& tickExpireLeases,
                                const loopClock& clock) {
  runEvery(ctx, 60s, false, clock, [&] {
    // An error does not end the loop; the next tick tries again.
    if (auto r = tickExpireLeases(ctx); !r) base::Logf("devterm: expire leases: {}", r.error().Text());
  });
}

void runMemoryTrimLoop(const base::Context& ctx, const std::function<void()>& trim, base::Duration period,
                       const loopClock& clock) {
  runEvery(ctx, period, false, clock, trim);
}

void trimFreeMemory() {
#ifdef __GLIBC__
  (void)malloc_trim(0);
#endif
}

std::function<void(std::string_view, std::string_view, base::Duration)> downloadSlotObserver(metrics::CounterVec slots,
                                                                                            metrics::HistogramVec waits) {
  // Both metrics are captured by value because the returned observer outlives this call.
  return [slots, waits](std::string_view pool, std::string_view outcome, base::Duration waited) {
    slots.WithLabelValues({pool, outcome}).Increment();
    // The duration counts nanoseconds and the histogram takes seconds: 1500 ms is observed as 1.5.
    // Waits are split by pool only, without the outcome.
    waits.WithLabelValues({pool}).Observe(static_cast<double>(waited.count()) / 1e9);
  };
}

}  // namespace coordcmd
