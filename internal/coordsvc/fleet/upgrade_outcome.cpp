// The outcome the operations page shows for an upgrade, deduced from the
// row, the device, the request and the clock.
#include "internal/coordsvc/fleet/upgrade_outcome.h"

#include <algorithm>
#include <tuple>

#include "internal/base/text.h"

namespace coordsvc {

namespace {

constexpr std::size_t kTextLimit = 600;  // characters
// Compared with a strict less-than, so a timeout exactly one hour old is already outside the
// window.
constexpr base::Duration kLateWindow = std::chrono::hours(1);
// Compared with a strict greater-than, so a receipt is overdue only once more than ten minutes
// have passed since delivery.
constexpr base::Duration kReceiptOverdue = std::chrono::minutes(10);

// The length of the UTF-8 sequence at s[i]; an invalid byte counts as one
// character of its own.
std::size_t charLen(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  // 0xC0, 0xC1 and everything from 0xF5 up cannot start a valid sequence, so like stray
  // continuation bytes they keep length 1. "升" starts with 0xE5 and gives 3.
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b >= 0xE0 && b <= 0xEF) n = 3;
  else if (b >= 0xF0 && b <= 0xF4) n = 4;
  // A sequence cut off by the end of the text counts byte by byte, so the caller's index cannot
  // run past the end.
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// s whole when it has at most kTextLimit characters, else its first
// kTextLimit characters and "…".
std::string clipChars(std::string_view s) {
  // i counts bytes and n counts characters. The limit is tested only while bytes remain, so a text
  // of exactly 600 characters leaves the loop and is returned whole, while a 601st character
  // triggers the cut.
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size(); ++n) {
    if (n == kTextLimit) return std::string(s.substr(0, i)) + "…";
    i += charLen(s, i);
  }
  return std::string(s);
}

std::string_view beforeLineBreak(std::string_view s) { return s.substr(0, s.find_first_of("\r\n")); }

// Rounds down, for time already spent: 10 min 59 s gives 10. A negative span, as from clocks that
// disagree, gives 0.
int wholeMinutes(base::Duration d) {
  if (d <= base::Duration::zero()) return 0;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(d).count());
}

// Rounds up, for time still to come: 90 s gives 2, and the count reaches 0 only when the moment
// has arrived.
int ceilMinutes(base::Duration d) {
  if (d <= base::Duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::minutes>(d).count());
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A threshold of zero or less turns the check off. A device that was never seen counts as offline,
// and that test must stay first because the second one dereferences the time.
bool deviceOffline(const UpgradeOutcomeInput& in) {
  if (!in.DevicePresent || in.OnlineThreshold <= base::Duration::zero()) return false;
  return !in.DeviceLastSeen || in.Now.Sub(*in.DeviceLastSeen) > in.OnlineThreshold;
}

// The deadline is taken to be the dispatch time plus the confirm window, so subtracting the window
// gives the dispatch back. Code that sets the deadline must use the same window. Without a
// deadline the creation time stands in.
base::Time dispatchedAt(const CommandStatusRow& row) {
  return row.ConfirmDeadline ? row.ConfirmDeadline->Add(-UpgradeConfirmWindow) : row.CreatedAt;
}

// The agent's late failure report of this upgrade, if it may be shown.
std::optional<std::string> eligibleWatcherError(const UpgradeOutcomeInput& in) {
  // The target must match, so that a report about another upgrade is not blamed on this row.
  if (!in.ReportPresent || in.ReportState != "failed" || in.ReportTarget != in.Row.Target) return std::nullopt;
  // The dispatch time is cut to the whole second, so a report stamped only in seconds is not
  // dropped. With a dispatch at 12:00:00.7, a report stamped 12:00:00 still counts.
  if (in.ReportedAt.Before(dispatchedAt(in.Row).Truncate(std::chrono::seconds(1)))) return std::nullopt;
  if (base::TrimSpace(in.ReportError).empty()) return std::nullopt;
  return in.ReportError;
}

// The upgrade and rollback errors of a "fail-safe … upgrade=…; rollback=…"
// text; "<nil>" reads as empty.
std::pair<std::string, std::string> splitFailSafe(std::string_view text) {
  // The text must contain "fail-safe": otherwise find returns npos and substr throws. The caller
  // checks this first.
  auto line = beforeLineBreak(text.substr(text.find("fail-safe")));
  std::string up, rb;
  auto u = line.find("upgrade=");
  if (u == std::string_view::npos) {
    // With no "upgrade=" part, the whole line from the marker on serves as the error, as in
    // "fail-safe: watchdog".
    up = std::string(line);
  } else {
    auto rest = line.substr(u + std::string_view("upgrade=").size());
    constexpr std::string_view sep = "; rollback=";
    // The last separator is the one that splits, so an upgrade error may contain semicolons:
    // "upgrade=a; b; rollback=c" gives "a; b" and "c".
    auto r = rest.rfind(sep);
    if (r == std::string_view::npos) {
      up = std::string(base::TrimSpace(rest));
    } else {
      up = std::string(base::TrimSpace(rest.substr(0, r)));
      rb = std::string(base::TrimSpace(rest.substr(r + sep.size())));
    }
  }
  if (up == "<nil>") up.clear();
  if (rb == "<nil>") rb.clear();
  return {up, rb};
}

// The stage and the cause of "<stage> failed, rolled back[ […]]: <cause>".
std::pair<std::string, std::string> splitRolledBack(std::string_view text, std::size_t pos) {
  std::string_view before = base::TrimSpace(text.substr(0, pos));
  // Keeps what follows the last ": ". From "upgrade: download failed, rolled back: disk full" the
  // part before the marker is "upgrade: download", and the stage is "download".
  if (auto c = before.rfind(": "); c != std::string_view::npos) before = before.substr(c + 2);
  std::string stage = firstLine(before);
  // In "upgrade failed, rolled back: x" the word names the whole operation, not a stage, so the
  // stage stays empty.
  if (stage == "upgrade") stage.clear();
  std::string_view rest = text.substr(pos + std::string_view("failed, rolled back").size());
  // Skips a bracketed note such as " [restored v1.2.0]", so that the colon after it is next.
  // Without a closing bracket the text is kept as it is.
  if (rest.starts_with(" [")) {
    if (auto close = rest.find(']'); close != std::string_view::npos) rest = rest.substr(close + 1);
  }
  if (rest.starts_with(":")) rest = rest.substr(1);
  return {stage, firstLine(rest)};
}

// A rollback recognised in an agent's failure text, or nullopt.
std::optional<UpgradeOutcome> classifyFailureText(std::string_view text, std::string_view version,
                                                  UpgradeOutcomeDetail& d) {
  // Tested before the plain rollback wording, so a text with both markers is judged by its
  // fail-safe part.
  if (contains(text, "fail-safe")) {
    d.Raw = rawText(text);
    d.Inferred = true;
    auto [up, rb] = splitFailSafe(text);
    // The rollback counts as done only if the text says so, by the clean tag or by a nil rollback
    // error. "fail-safe upgrade=x" says neither and is taken as a failed rollback.
    if (!contains(text, "fail-safe[rolled_back_clean]") && !contains(text, "rollback=<nil>")) {
      d.Reason = rb.empty() ? up : rb;
      return UpgradeOutcome(OutcomeRollbackFailed);
    }
    d.Version = std::string(version);
    d.Reason = up;
    return UpgradeOutcome(OutcomeRolledBack);
  }
  if (auto pos = text.find("failed, rolled back"); pos != std::string_view::npos) {
    d.Raw = rawText(text);
    d.Inferred = true;
    d.Version = std::string(version);
    std::tie(d.Stage, d.Reason) = splitRolledBack(text, pos);
    return UpgradeOutcome(OutcomeRolledBack);
  }
  return std::nullopt;
}

// Tries the sources in order: the row's reason, its fixed rollback prefix, the agent's late
// report, and last a plain failure. The version shown for a rollback is the device's own, or the
// baseline when that is unknown.
UpgradeOutcome classifyFailed(const UpgradeOutcomeInput& in, UpgradeOutcomeDetail& d) {
  d.Anomaly = true;
  const std::string version = d.Version.empty() ? in.Row.Baseline : d.Version;
  const auto& reason = in.Row.Reason;
  if (auto o = classifyFailureText(reason, version, d)) return *o;
  if (reason.starts_with("已回滚(")) {
    d.Inferred = true;
    d.Version = version;
    return UpgradeOutcome(OutcomeRolledBack);
  }
  // The late report counts only when it describes a rollback. Any other error in it is ignored and
  // the row's own reason is shown.
  if (auto w = eligibleWatcherError(in)) {
    if (auto o = classifyFailureText(*w, version, d)) return *o;
  }
  d.Reason = firstLine(reason);
  // Raw is filled only when the reason has more than one line; otherwise it would repeat Reason.
  if (base::TrimSpace(reason).find_first_of("\r\n") != std::string_view::npos) d.Raw = rawText(reason);
  return UpgradeOutcome(OutcomeFailed);
}

UpgradeOutcome classifyInFlight(const UpgradeOutcomeInput& in, UpgradeOutcomeDetail& d) {
  const auto& row = in.Row;
  const base::Time dispatched = dispatchedAt(row);
  d.At = dispatched;
  d.WaitedMin = wholeMinutes(in.Now.Sub(dispatched));
  // Without a deadline the value stays -1, which differs from 0 for a deadline that has passed.
  if (row.ConfirmDeadline) d.RemainingMin = ceilMinutes(row.ConfirmDeadline->Sub(in.Now));
  d.Offline = deviceOffline(in);

  const bool restartNote = row.Reason == UpgradeRestartWaitingNote;
  // Any one of three signs proves the pickup: a result, the restart note in the row, or a delivery
  // time on a request that still exists.
  const bool pickedUp = in.ResultPresent || restartNote || (in.RequestPresent && in.RequestDeliveredAt);
  if (!pickedUp && in.RequestPresent && in.DevicePresent) {
    if (auto at = UndeliveredSkipAt(row.ConfirmDeadline, in.RequestStatus, in.RequestDeliveredAt,
                                    in.RequestExpiresAt, in.ResultPresent, in.DeviceLastSeen)) {
      d.AutoSkip = true;
      d.AutoSkipMin = ceilMinutes(at->Sub(in.Now));
    }
  }
  if (!pickedUp) {
    d.AwaitingOldRequest = !in.RequestPresent;
    if (d.Offline) {
      d.Anomaly = true;
      return UpgradeOutcome(OutcomeOfflineAfterClick);
    }
    return UpgradeOutcome(OutcomeAwaitPickup);
  }
  if (!in.ResultPresent && !restartNote) {
    // The dereference relies on pickedUp: with no result and no note, it can be true only through
    // a delivery time. The wait is now counted from delivery, replacing the one counted from
    // dispatch.
    const base::Duration since = in.Now.Sub(*in.RequestDeliveredAt);
    d.WaitedMin = wholeMinutes(since);
    d.Anomaly = since > kReceiptOverdue;
    return UpgradeOutcome(OutcomeAwaitReceipt);
  }
  d.Inferred = !in.ResultPresent && restartNote;
  return UpgradeOutcome(OutcomeUpgrading);
}

// A failed rollback is left out on purpose of the list, so it stays visible even when the device
// reports the target version. Unfinished, successful and unknown outcomes are not replaced either.
bool mayBeSuperseded(std::string_view o) {
  return o == OutcomeFailed || o == OutcomeRolledBack || o == OutcomeSkipped || o == OutcomeSkippedUndelivered ||
         o == OutcomeStopped || o == OutcomeTimeout || o == OutcomeCancelled;
}

}  // namespace

// The first trim drops leading blank lines, so the first line with text is used. The second
// removes spaces left before the break: "  a \r\nb" gives "a".
std::string firstLine(std::string_view s) { return clipChars(base::TrimSpace(beforeLineBreak(base::TrimSpace(s)))); }

std::string rawText(std::string_view s) {
  s = base::TrimSpace(s);
  std::string out;
  // CR and LF each end a line, so "a\r\nb" yields an empty line in the middle: "a ⏎  ⏎ b". The cut
  // to the limit comes after the joining, so the separators count towards it.
  for (bool first = true;; first = false) {
    auto cut = s.find_first_of("\r\n");
    if (!first) out += " ⏎ ";
    out += base::TrimSpace(s.substr(0, cut));
    if (cut == std::string_view::npos) break;
    s = s.substr(cut + 1);
  }
  return clipChars(out);
}

std::pair<UpgradeOutcome, UpgradeOutcomeDetail> ClassifyUpgradeOutcome(const UpgradeOutcomeInput& in) {
  const auto& row = in.Row;
  // These are defaults that the branches below refine. The queued and in-flight branches replace
  // At with the creation or dispatch time.
  UpgradeOutcomeDetail d{.From = row.Baseline, .To = row.Target, .RemainingMin = -1, .At = row.UpdatedAt};
  if (in.DevicePresent) {
    d.Version = in.DeviceVersion;
    if (row.Baseline.empty() && !d.Version.empty()) d.To = d.Version;
  }
  const auto& lc = row.Lifecycle;
  UpgradeOutcome out;
  if (lc == LifecycleQueued) {
    d.AheadCount = in.AheadCount;
    d.At = row.CreatedAt;
    out = OutcomeQueued;
  } else if (lc == LifecycleDispatched || lc == LifecycleRunning) {
    out = classifyInFlight(in, d);
  } else if (lc == LifecycleSucceeded) {
    d.Reason = row.Reason;
    // A success that carries a reason means that there was nothing to upgrade.
    out = row.Reason.empty() ? OutcomeSucceeded : OutcomeAlreadyAtTarget;
  } else if (lc == LifecycleFailed) {
    out = classifyFailed(in, d);
  } else if (lc == LifecycleSkipped) {
    d.Reason = row.Reason;
    d.Anomaly = true;
    out = row.Reason == UpgradeUndeliveredReason ? OutcomeSkippedUndelivered : OutcomeSkipped;
  } else if (lc == LifecycleTimeout) {
    d.Anomaly = true;
    d.Reason = row.Reason;
    d.LateWindow = in.Now.Sub(row.UpdatedAt) < kLateWindow;
    d.Offline = deviceOffline(in);
    // A late failure report does not change the outcome. It only sets a flag and supplies the raw
    // text.
    if (auto w = eligibleWatcherError(in)) {
      d.LateWatcherFailure = true;
      d.Raw = rawText(*w);
    }
    out = OutcomeTimeout;
  } else if (lc == LifecycleCancelled) {
    d.Reason = row.Reason;
    out = row.Reason.starts_with("已停止(") ? OutcomeStopped : OutcomeCancelled;
  } else {
    d.Reason = row.Reason;
    out = OutcomeUnknown;
  }

  // The device's present version can overrule a bad ending: if it counts as a landing on the
  // target, the upgrade did arrive. Empty versions prove nothing and are excluded.
  if (mayBeSuperseded(out) && in.DevicePresent && !in.DeviceVersion.empty() && !row.Target.empty() &&
      ClassifyUpgradeLanding(in.DeviceVersion, row.Target, row.Baseline).first == LifecycleSucceeded) {
    // The old outcome must be saved before out is overwritten. The two flags belonged to that
    // outcome and are cleared, while its reason and raw text stay.
    d.Prior = out;
    d.ReachedTarget = true;
    d.Anomaly = false;
    d.Inferred = false;
    out = OutcomeSuperseded;
  }
  return {out, d};
}

std::pair<UpgradeBatchSummary, bool> SummarizeUpgradeBatch(const std::vector<UpgradeBatchMember>& members) {
  if (members.empty()) return {UpgradeBatchSummary{}, false};
  base::Time latest = members.front().CreatedAt;
  for (const auto& m : members) latest = std::max(latest, m.CreatedAt);
  UpgradeBatchSummary s{.At = latest};
  for (const auto& m : members) {
    // A batch is recognised by an exactly equal creation time, so its members must share one
    // timestamp. A member created even slightly earlier is left out.
    if (m.CreatedAt != latest) continue;
    ++s.Total;
    if (m.Anomaly) ++s.Anomalies;
    const auto& o = m.Outcome;
    // An outcome that matches no group, such as "unknown", still counts in Total, so the groups
    // may add up to less. Anomalies cut across the groups.
    if (o == OutcomeSucceeded || o == OutcomeSuperseded || o == OutcomeAlreadyAtTarget) ++s.Succeeded;
    else if (o == OutcomeFailed || o == OutcomeRollbackFailed) ++s.Failed;
    else if (o == OutcomeRolledBack) ++s.RolledBack;
    else if (o == OutcomeTimeout) ++s.Timeout;
    else if (o == OutcomeSkipped || o == OutcomeSkippedUndelivered) ++s.Skipped;
    else if (o == OutcomeQueued) ++s.Queued;
    else if (o == OutcomeUpgrading || o == OutcomeAwaitPickup || o == OutcomeAwaitReceipt ||
             o == OutcomeOfflineAfterClick) ++s.InFlight;
    else if (o == OutcomeCancelled || o == OutcomeStopped) ++s.Cancelled;
  }
  return {s, true};
}

}  // namespace coordsvc
