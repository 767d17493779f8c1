// The upgrade orchestrator: starting queued upgrades one device per
// account at a time and watching each to its end.
#include "internal/coordsvc/fleet/orchestrator.h"

#include <fmt/format.h>

#include <set>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/pause.h"
#include "internal/coordsvc/core/settings.h"
#include "internal/coordsvc/fleet/upgrades.h"
#include "internal/coordsvc/fleet/versiongates.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

bool isRunning(const store::CommandStatusRow& r) { return r.Lifecycle == LifecycleRunning; }
bool isQueued(const store::CommandStatusRow& r) { return r.Lifecycle == LifecycleQueued; }

}  // namespace

// Without an injected clock the base library's own clock is read. Methods take one reading and
// pass it on, so the tests and writes of one step agree on the time.
base::Time Orchestrator::now() const { return Now ? Now() : base::Time::Now(); }
// An empty answer means that no latest release is known; dispatch then leaves out its "already
// latest" test.
std::string Orchestrator::latest() const { return LatestVersion ? LatestVersion() : std::string(); }
base::Duration Orchestrator::threshold() const {
  return OnlineThreshold ? OnlineThreshold() : base::Duration::zero();
}

// Running rows go first for two reasons: a row that ends frees its account for the dispatch below,
// and a failure or timeout found there switches the pause on before anything new is started.
void Orchestrator::Tick(const base::Context& ctx) const {
  auto rows = Store->ListPendingOrchestration(ctx);
  if (!rows) return;
  for (const auto& r : *rows) {
    if (isRunning(r)) advanceRunning(ctx, r);
  }
  // Again, so that an account whose upgrade just ended gets its next one.
  rows = Store->ListPendingOrchestration(ctx);
  // Losing this second listing ends the whole pass, so recent timeouts are not judged either until
  // the next one.
  if (!rows) return;
  StoreSettings settings(Store);
  // A pause setting that cannot be read leaves the queue alone: rows are neither dispatched nor
  // cancelled, while the timeouts below are still judged.
  if (auto pause = GetUpgradePause(ctx, settings); pause) {
    if (pause->On) {
      (void)Store->CancelQueuedUpgrades(ctx, PauseCancelReason, now());
    } else {
      dispatchQueued(ctx, *rows);
    }
  }
  // This runs while paused too, since judging an old timeout starts nothing new.
  convergeTimeouts(ctx, now());
}

void Orchestrator::dispatchQueued(const base::Context& ctx, const std::vector<store::CommandStatusRow>& rows) const {
  std::set<std::string_view> done;  // busy accounts, then the ones dispatched to
  for (const auto& r : rows) {
    // All running rows are marked before the first dispatch, because an account's running row may
    // stand later in the list than its queued one.
    if (isRunning(r)) done.insert(r.AccountID);
  }
  // The pass's dispatches are written together, in one commit, before any
  // other write of the pass and at its end: every write still lands in
  // the order of the rows, and a pause switched on by a failed row still
  // finds the rows dispatched before it running.
  std::vector<store::UpgradeDispatch> held;
  for (const auto& r : rows) {
    // The insert fails both for a busy account and for one whose head was already taken. With
    // queued rows o1, m1, o2 of accounts o and m, o1 and m1 are tried and o2 waits, even if o1
    // ended at once without a request.
    if (!isQueued(r) || !done.insert(r.AccountID).second) continue;
    dispatch(ctx, r, &held);
  }
  flushHeld(ctx, &held);
}

// A null `held` comes from DispatchHeadIfFree, which has no batch; the call then does nothing.
void Orchestrator::flushHeld(const base::Context& ctx, std::vector<store::UpgradeDispatch>* held) const {
  if (!held || held->empty()) return;
  (void)Store->DispatchUpgrades(ctx, *held);  // a row not moved stays queued for a later pass
  // Emptied whatever the write returned, so that a second flush in the same pass does not send
  // these rows again.
  held->clear();
}

void Orchestrator::DispatchHeadIfFree(const base::Context& ctx, std::string_view accountID) const {
  auto rows = Store->ListPendingOrchestration(ctx);
  if (!rows) return;
  const store::CommandStatusRow* head = nullptr;
  for (const auto& r : *rows) {
    if (r.AccountID != accountID) continue;
    // One running row anywhere in the list blocks the account, so the scan goes on after a head is
    // found and the dispatch waits until the loop is over.
    if (isRunning(r)) return;
    if (!head && isQueued(r)) head = &r;
  }
  if (head) dispatch(ctx, *head, nullptr);
}

// The tests run in a fixed order and the first that applies settles the row: pause, missing
// device, version too old, already there, offline. A device that is both too old and offline
// therefore fails, which pauses the fleet, instead of being skipped.
void Orchestrator::dispatch(const base::Context& ctx, const store::CommandStatusRow& row,
                            std::vector<store::UpgradeDispatch>* held) const {
  const base::Time at = now();
  StoreSettings settings(Store);
  // Read again for each row, as an earlier row of the same pass may have failed and switched the
  // pause on. If the read fails, the row stays queued.
  auto pause = GetUpgradePause(ctx, settings);
  if (!pause) return;
  // Held dispatches must be written before the row ends. A failed end cancels what is still
  // queued, and rows that are only held are still queued in the store.
  auto end = [&](std::string_view lifecycle, std::string_view reason) {
    flushHeld(ctx, held);
    (void)markUpgradeTerminal(ctx, row, lifecycle, reason, at, false);
  };
  if (pause->On) {
    flushHeld(ctx, held);
    (void)Store->CancelQueuedUpgrades(ctx, PauseCancelReason, at);
    return;
  }
  auto dev = Store->GetDevice(ctx, row.DeviceID);
  if (!dev) {
    // Only a device that is gone ends the row (and pauses the fleet); a
    // failed read leaves it queued for a later pass.
    if (IsNotFound(dev.error())) {
      end(LifecycleFailed, "设备不存在");
    } else {
      base::Logf("coordsvc: upgrade {} stays queued: read device {}: {}", row.RequestID, row.DeviceID,
                 dev.error().Text());
    }
    return;
  }
  // Judged before any request is written: a device on v1.43.9 with a minimum of v1.44.0 fails
  // here, and the reason names the version it has to reach by hand.
  if (!VersionAtLeast(dev->Version, UpgradeMinVersion)) {
    end(LifecycleFailed, fmt::format("不支持(需手动先升一次到 {})", UpgradeMinVersion));
    return;
  }
  // A row with a baseline is done only when the device runs exactly its target. A row without one
  // is compared with the latest release instead, where a newer version also counts as done.
  if (!row.Baseline.empty()) {
    if (!row.Target.empty() && row.Target == dev->Version) {
      end(LifecycleSucceeded, "已在目标版本");
      return;
    }
  } else if (auto l = latest(); !l.empty() && VersionAtLeast(dev->Version, l)) {
    end(LifecycleSucceeded, "已是最新版本");
    return;
  }
  if (const auto th = threshold(); th > base::Duration::zero()) {
    // A device never seen counts as offline. The comparison is strict: with a threshold of 120 s,
    // a device seen 120 s ago is still dispatched and one seen 121 s ago is skipped. Skipping does
    // not pause the fleet.
    if (!dev->LastSeenAt || at.Sub(*dev->LastSeenAt) > th) {
      end(LifecycleSkipped, "设备离线,已跳过");
      return;
    }
  }
  // The request takes the row's own ID, which is how advanceRunning later finds its result. The
  // agent session of this moment is kept so that a different one later shows a restart, and the
  // confirm deadline is counted from the dispatch, not from the enqueue.
  store::UpgradeDispatch d{.Request = store::DiagRequestRow{.ID = row.RequestID,
                                                            .AccountID = row.AccountID,
                                                            .DeviceID = row.DeviceID,
                                                            .Action = std::string(store::kActionTriggerUpgrade),
                                                            .Params = "",
                                                            .Status = "pending",
                                                            .CreatedBy = "orchestrator",
                                                            .CreatedAt = at,
                                                            .ExpiresAt = at.Add(UpgradeRequestTTL)},
                           .BaselineSessionID = dev->AgentSessionID,
                           .ConfirmDeadline = at.Add(UpgradeConfirmWindow)};
  if (held) {
    held->push_back(std::move(d));
  } else {
    (void)Store->DispatchUpgrade(ctx, d.Request, d.BaselineSessionID, d.ConfirmDeadline);
  }
}

// Gathers three signals, landed, errored and deadline passed, and lets NextUpgradeLifecycle weigh
// them. The two skip answers and the undelivered case are settled here first, and only while the
// row has neither landed nor errored.
void Orchestrator::advanceRunning(const base::Context& ctx, const store::CommandStatusRow& row) const {
  const base::Time at = now();
  auto dev = Store->GetDevice(ctx, row.DeviceID);
  // A failed device read does not stop the judgement: the row cannot land in this pass, but an
  // error or the deadline can still end it.
  const std::string version = dev ? dev->Version : std::string();

  bool landed = false;
  if (dev) {
    const std::string& ref = row.Baseline.empty() ? row.Target : row.Baseline;
    // Both sessions must be known; an empty one proves no restart.
    const bool restarted = !dev->AgentSessionID.empty() && !row.BaselineSessionID.empty() &&
                           dev->AgentSessionID != row.BaselineSessionID;
    // The row stays running, still subject to errors and its deadline. The note is written once,
    // as later passes find it in Reason.
    if (restarted && !row.Baseline.empty() && row.Baseline == version) {
      // The agent came back on the old version: wait for its report.
      if (row.Reason != UpgradeRestartWaitingNote) {
        (void)Store->SetCommandLifecycleIfState(ctx, row.RequestID, {std::string(LifecycleRunning)},
                                                LifecycleRunning, UpgradeRestartWaitingNote, at);
      }
    } else {
      // With a baseline, landing means only that the version has left it. Going from v2.0.0 to
      // v2.0.5 lands too, and NextUpgradeLifecycle then fails the row because the target was
      // v2.1.0.
      landed = version != ref || (restarted && row.Baseline.empty());
    }
  }
  const bool deadlinePassed = row.ConfirmDeadline && at.After(*row.ConfirmDeadline);

  bool errored = false;
  std::string errText;
  auto result = Store->GetDiagResult(ctx, row.RequestID);
  // The request's own error comes first, and one of blanks alone does not count. Otherwise the
  // device's last upgrade report is used, if it failed for this row's target and is not older than
  // the row's last update, so that an earlier attempt's failure does not end this one.
  if (result && !base::TrimSpace(result->Error).empty()) {
    errored = true;
    errText = std::string(base::TrimSpace(result->Error));
  } else if (auto rep = Store->LatestUpgradeResult(ctx, row.DeviceID);
             rep && rep->State == "failed" && rep->Target == row.Target && !rep->ReportedAt.Before(row.UpdatedAt)) {
    // Both times are kept in whole seconds, so a failure reported in the
    // second of the dispatch counts as reported after it.
    errored = true;
    errText = rep->Error;
  }

  // Landing or an error outweighs a skip, and without a readable device no skip is decided.
  if (dev && !landed && !errored) {
    if (result && result->DeviceID == row.DeviceID && base::TrimSpace(result->Error).empty()) {
      const auto out = base::TrimSpace(result->Output);
      if (out == AgentUpToDateOutput) {
        (void)markUpgradeTerminal(
            ctx, row, LifecycleSkipped,
            fmt::format("agent 判已是最新,未执行升级(设备 {},目标 {})", version, row.Target), at, false);
        return;
      }
      // Skipped and not failed, because a failure would pause the whole fleet over an upgrade that
      // is merely still at work.
      if (out == AgentUpgradeBusyOutput) {
        (void)markUpgradeTerminal(ctx, row, LifecycleSkipped, "设备上一次升级仍在进行,本次未执行", at, false);
        return;
      }
    } else if (undeliveredExpired(ctx, row, *dev, at)) {
      (void)markUpgradeTerminal(ctx, row, LifecycleSkipped, UpgradeUndeliveredReason, at, false);
      return;
    }
  }

  auto [lifecycle, reason] = NextUpgradeLifecycle(LifecycleRunning, landed, version, row.Target, row.Baseline,
                                                  deadlinePassed, errored, errText);
  // Still running means nothing is decided yet, so nothing is written.
  if (lifecycle == LifecycleRunning) return;
  (void)markUpgradeTerminal(ctx, row, lifecycle, reason, at, false);
}

// Tells whether the request ran out without the agent ever collecting it. Any doubt, such as a
// missing deadline or a failed read, answers false and leaves the row to its normal deadline.
bool Orchestrator::undeliveredExpired(const base::Context& ctx, const store::CommandStatusRow& row,
                                      const protocol::Device& dev, base::Time at) const {
  if (!row.ConfirmDeadline) return false;
  auto req = Store->GetDiagRequest(ctx, row.AccountID, row.RequestID);
  if (!req) return false;
  auto skipAt =
      UndeliveredSkipAt(row.ConfirmDeadline, req->Status, req->DeliveredAt, req->ExpiresAt, false, dev.LastSeenAt);
  if (!skipAt || !at.After(*skipAt)) return false;
  auto result = Store->GetDiagResult(ctx, row.RequestID);
  // Only a definite "not found" proves that no answer came; another read error proves nothing.
  return !result && base::Is(result.error(), store::ErrNotFound);
}

base::Result<void> Orchestrator::markUpgradeTerminal(const base::Context& ctx, const store::CommandStatusRow& row,
                                                     std::string_view lifecycle, std::string_view reason,
                                                     base::Time at, bool fromTimeout) const {
  const std::vector<std::string> from =
      fromTimeout ? std::vector<std::string>{std::string(LifecycleTimeout)}
                  : std::vector<std::string>{std::string(LifecycleQueued), std::string(LifecycleRunning)};
  // The move takes effect only from the listed states. Zero moved rows means another caller ended
  // the row first, so this one must not pause the fleet for it. A late verdict on a timeout does
  // not pause either.
  TRY_ASSIGN(moved, Store->SetCommandLifecycleIfState(ctx, row.RequestID, from, lifecycle, reason, at));
  if (moved == 0 || fromTimeout) return {};
  if (row.Action == store::kActionTriggerUpgrade && (lifecycle == LifecycleFailed || lifecycle == LifecycleTimeout)) {
    auto dev = Store->GetDevice(ctx, row.DeviceID);
    maybeAutoPause(ctx, row.DeviceID, dev ? dev->VirtualIP : std::string(), lifecycle, reason, at);
  }
  return {};
}

void Orchestrator::maybeAutoPause(const base::Context& ctx, std::string_view deviceID, std::string_view deviceVIP,
                                  std::string_view kind, std::string_view rowReason, base::Time at) const {
  std::string reason = kind == LifecycleTimeout ? "升级超时" : "升级失败";
  if (!rowReason.empty()) reason.append(":").append(rowReason);
  // The count starts at 0 because the pause is switched on before the queue is cancelled. In that
  // order a dispatch that reads the pause from now on refuses to start, and the real count is
  // filled in afterwards.
  const std::string value = BuildPauseValue("auto", kind, deviceID, deviceVIP, 0, reason, at);
  auto switched = Store->CASUpgradePauseOn(ctx, value, at);
  if (!switched || !*switched) return;  // an existing pause keeps its own reason and count
  auto cancelled = Store->CancelQueuedUpgrades(ctx, PauseCancelReason, at);
  (void)Store->UpdateUpgradePauseCountIfOn(ctx, at.FormatRFC3339Nano(), cancelled ? *cancelled : 0, at);
}

// Corrects timeouts that came true late: a device that has since reached the target turns its row
// into a success, an error that has since arrived turns it into a failure.
void Orchestrator::convergeTimeouts(const base::Context& ctx, base::Time at) const {
  auto rows = Store->ListRecentTimeoutUpgrades(ctx, at.Add(-UpgradeLateWindow));
  if (!rows) return;
  for (const auto& row : *rows) {
    auto dev = Store->GetDevice(ctx, row.DeviceID);
    // A device that cannot be read now may be judged by a later pass, as long as the row is inside
    // the window.
    if (!dev) continue;
    const bool reached = row.Baseline.empty()
                             ? ClassifyUpgradeLanding(dev->Version, row.Target, "").first == LifecycleSucceeded
                             : dev->Version == row.Target;
    std::string errText;
    if (auto res = Store->GetDiagResult(ctx, row.RequestID); res) errText = base::TrimSpace(res->Error);
    // With neither an arrival nor an error there is nothing new to say, and the row stays timed
    // out.
    if (!reached && errText.empty()) continue;
    auto [lifecycle, reason] = NextUpgradeLifecycle(LifecycleTimeout, reached, dev->Version, row.Target,
                                                    row.Baseline, true, !errText.empty(), errText);
    if (lifecycle == LifecycleSucceeded || lifecycle == LifecycleFailed) {
      (void)markUpgradeTerminal(ctx, row, lifecycle, reason, at, true);
    }
  }
}

void Orchestrator::ConfirmLight(const base::Context& ctx, const store::CommandStatusRow& row,
                                const LightSignals& sig) const {
  const base::Time at = now();
  // Either source is enough: the caller's own signal or the deadline kept in the row.
  const bool deadlinePassed = sig.DeadlinePassed || (row.ConfirmDeadline && at.After(*row.ConfirmDeadline));
  auto [lifecycle, reason] = NextLightLifecycle(row.Lifecycle, sig.Took, sig.Errored, deadlinePassed);
  // An unchanged lifecycle writes nothing, so repeated calls without news leave the row as it is.
  if (lifecycle == row.Lifecycle) return;
  (void)Store->SetCommandLifecycle(ctx, row.RequestID, lifecycle, reason, at);
}

}  // namespace coordsvc
