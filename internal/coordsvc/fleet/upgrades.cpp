// Upgrade orchestration: pause, stop and resume, light-command
// confirmation during rendering, and the store passes.
#include "internal/coordsvc/fleet/upgrades.h"

#include <fmt/format.h>

#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/core/settings.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

constexpr std::string_view kStopAction = "upgrade.stop";

// Gives, for example, "queued=2,inflight=1,devices=2,picked=1,unpaused=false". Stop also uses it
// when clearing the pause fails; PauseCleared is still false then, so the audit line says so.
std::string stopAuditTarget(const StopResult& r) {
  return fmt::format("queued={},inflight={},devices={},picked={},unpaused={}", r.Queued, r.InFlight, r.Devices,
                     r.AlreadyPicked, r.PauseCleared);
}

}  // namespace

// The orchestrator gets its own copies of the dependencies, and the Now wrapper captures its
// function by value. s_ stays a reference, so the Services object must outlive this one.
Upgrades::Upgrades(Services& s) : s_(s) {
  const auto& d = s.deps();
  orch_.Store = d.Store;
  // base::Time is always UTC and carries no monotonic reading.
  orch_.Now = [now = d.Now] { return now(); };
  orch_.LatestVersion = d.LatestVersion;
  orch_.OnlineThreshold = d.OnlineThreshold;
}

// Writability is tested first, so a standby refuses the owner too, and with the read-only error
// rather than the missing-right one.
base::Result<void> Upgrades::requireStopRight(const rbac::Subject& who) const {
  TRY(s_.requireWritable());
  if (!who.IsOwner && !who.Caps.Has(UpgradePauseCap)) return base::Fail(ErrNeedUpgradePause);
  return {};
}

std::pair<StopResult, std::optional<base::Error>> Upgrades::Stop(const base::Context& ctx,
                                                                 const rbac::Subject& who) {
  if (auto ok = requireStopRight(who); !ok) return {StopResult{}, ok.error()};
  std::lock_guard lock(mu_);
  const base::Time now = s_.now();
  auto& st = s_.store();
  const std::string actor = AuditAccountName(ctx, st, who.AccountID);

  // Cancelling comes before the pause is cleared and is not undone if that later step fails.
  auto stopped = st.StopUpgrades(ctx, StopReason(now), now);
  if (!stopped) {
    AuditAdminAction(actor, kStopAction, "fleet", std::optional<base::Error>(stopped.error()));
    return {StopResult{}, internalErr("stop upgrades failed", stopped.error())};
  }
  StopResult res{.Queued = stopped->Queued,
                 .InFlight = stopped->InFlight,
                 .Devices = stopped->Devices,
                 .AlreadyPicked = static_cast<std::int64_t>(stopped->AlreadyPicked.size())};

  StoreSettings settings(s_.deps().Store);
  auto pause = GetUpgradePause(ctx, settings);
  // An unreadable pause is overwritten like one that is on; the order of the test keeps pause->
  // from being read on an error. A pause that is off or absent is left unwritten, and PauseCleared
  // stays false.
  if (!pause || pause->On) {
    if (auto off = SetUpgradePauseOff(ctx, settings, now); !off) {
      AuditAdminAction(actor, kStopAction, stopAuditTarget(res), std::optional<base::Error>(off.error()));
      return {res, internalErr("clear upgrade pause failed", off.error())};
    }
    res.PauseCleared = true;
  }
  AuditAdminAction(actor, kStopAction, stopAuditTarget(res), std::optional<base::Error>());
  return {res, std::nullopt};
}

base::Result<void> Upgrades::Resume(const base::Context& ctx, const rbac::Subject& who) {
  TRY(requireStopRight(who));
  std::lock_guard lock(mu_);
  // Queued rows go first, then the switch, both under the lock that Stop takes. A failed cancel
  // does not hold back the switch, so rows may still be queued when the pause goes off.
  const base::Time now = s_.now();
  (void)s_.store().CancelQueuedUpgrades(ctx, ResumeCancelReason, now);
  StoreSettings settings(s_.deps().Store);
  return SetUpgradePauseOff(ctx, settings, now);
}

std::pair<store::CommandStatusRow, bool> Upgrades::ConfirmLightFromReadback(const base::Context& ctx,
                                                                            std::string_view accountID,
                                                                            std::string_view deviceID,
                                                                            base::Time now) {
  auto& st = s_.store();
  auto rows = st.ListConfirmableLightForDevice(ctx, deviceID);
  // Most devices have none: then there is no readback to read.
  if (!rows || rows->empty()) return {store::CommandStatusRow{}, false};

  std::optional<store::ControlStateRow> rb;
  // A failed read and a device with no readback both leave rb empty. Then no row is fresh, and a
  // passed deadline is the one signal left to the loop below.
  if (auto r = st.LatestControlReadbackForDevice(ctx, accountID, deviceID); r && r->second) rb = r->first;
  const std::string_view output = rb ? std::string_view(rb->Output) : std::string_view();
  const auto [exitErr, exitFailed] = ExitApplyFailureFromReadback(output);
  const bool rbIsReceipt = IsAcceptedReceipt(output);
  const bool exitInFlight = ExitApplyInFlightFromReadback(output);
  const std::string rbErr = rb ? rb->Error : std::string();

  store::CommandStatusRow last;
  bool changed = false;
  for (auto& row : *rows) {
    // An equal time counts as fresh; a readback completed at t0 says nothing about a command
    // created at t0+10s.
    const bool fresh = rb && !rb->CompletedAt.Before(row.CreatedAt);
    const bool exitCmd = ExitApplyReportIsTheSignalFor(row.Action);

    // An exit command acknowledged by a bare receipt of its own waits for a
    // full readback newer than that receipt.
    bool receiptRule = true;
    // Needs a readback strictly newer than the row's own receipt: with a receipt at t0+2s, the
    // receipt itself does not count, a readback at t0+5s does. If the row's own answer cannot be
    // read, both flags keep their defaults and an exit command waits.
    bool laterReadback = false;
    if (auto own = st.GetDiagResult(ctx, row.RequestID); own) {
      if (!IsAcceptedReceipt(own->Output)) {
        receiptRule = false;
      } else if (!own->CompletedAt.IsZero()) {
        laterReadback = rb && rb->CompletedAt.After(own->CompletedAt);
      }
    }
    const bool waiting = exitCmd && receiptRule && !laterReadback;

    std::string err = rbErr;
    // The readback's own error takes precedence. The exit error is passed on for other actions
    // too, since waiting is false for them.
    if (err.empty() && exitFailed && !waiting) err = exitErr;
    bool counts;
    // A bare receipt as the newest readback settles no row. After that an error outranks waiting,
    // and an apply still in flight holds back exit commands alone.
    if (rbIsReceipt) counts = false;
    else if (!err.empty()) counts = true;
    else if (waiting) counts = false;
    else counts = !(exitInFlight && exitCmd);

    // took looks at rbErr and not at err, so a fresh exit error that counts makes both took and
    // errored true; NextLightLifecycleFor gets both.
    const bool took = counts && fresh && rbErr.empty();
    const bool errored = !err.empty() && counts && fresh;
    // Without a deadline nothing can pass, and the exact moment of the deadline is still in time.
    const bool deadlinePassed = row.ConfirmDeadline && now.After(*row.ConfirmDeadline);
    auto [lifecycle, reason] =
        NextLightLifecycleFor(row.Action, row.Lifecycle, took, errored, err, deadlinePassed);
    if (lifecycle == row.Lifecycle) continue;
    // A read-only box refuses the write; the next render tries again.
    (void)st.SetCommandLifecycle(ctx, row.RequestID, lifecycle, reason, now);
    // These moves must follow the write above, which still needs the strings. The local row
    // changes even when the write was refused, so the caller sees the judged state.
    row.Lifecycle = std::move(lifecycle);
    row.Reason = std::move(reason);
    row.UpdatedAt = now;
    last = row;
    changed = true;
  }
  return {last, changed};
}

base::Result<bool> Upgrades::CASUpgradePauseOn(const base::Context& ctx, const rbac::Subject&,
                                               std::string_view value, base::Time at) {
  return s_.store().CASUpgradePauseOn(ctx, value, at);
}

base::Result<void> Upgrades::UpdateUpgradePauseCountIfOn(const base::Context& ctx, const rbac::Subject&,
                                                         std::string_view pauseAt, std::int64_t count,
                                                         base::Time at) {
  return s_.store().UpdateUpgradePauseCountIfOn(ctx, pauseAt, count, at);
}

base::Result<std::int64_t> Upgrades::CancelQueuedUpgrades(const base::Context& ctx, const rbac::Subject&,
                                                          std::string_view reason, base::Time at) {
  return s_.store().CancelQueuedUpgrades(ctx, reason, at);
}

base::Result<void> Upgrades::UpsertCommandStatus(const base::Context& ctx, const rbac::Subject&,
                                                 const CommandStatusRow& row) {
  return s_.store().UpsertCommandStatus(ctx, CommandStatusStoreRow(row));
}

}  // namespace coordsvc
