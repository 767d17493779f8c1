// How the operations page names an upgrade: an outcome finer than the row's
// lifecycle, deduced from the row, the device, the upgrade request and the
// agent's reports; and the summary of the newest batch of upgrades.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "internal/coordsvc/core/lifecycle.h"

namespace coordsvc {

using UpgradeOutcome = std::string;

inline constexpr std::string_view OutcomeQueued = "queued";
inline constexpr std::string_view OutcomeAwaitPickup = "await_pickup";
inline constexpr std::string_view OutcomeOfflineAfterClick = "offline_after_click";
inline constexpr std::string_view OutcomeAwaitReceipt = "await_receipt";
inline constexpr std::string_view OutcomeUpgrading = "upgrading";
inline constexpr std::string_view OutcomeSucceeded = "succeeded";
inline constexpr std::string_view OutcomeAlreadyAtTarget = "already_at_target";
inline constexpr std::string_view OutcomeFailed = "failed";
inline constexpr std::string_view OutcomeRolledBack = "rolled_back";
inline constexpr std::string_view OutcomeRollbackFailed = "rollback_failed";
inline constexpr std::string_view OutcomeTimeout = "timeout";
inline constexpr std::string_view OutcomeSkipped = "skipped";
inline constexpr std::string_view OutcomeSkippedUndelivered = "skipped_undelivered";
inline constexpr std::string_view OutcomeCancelled = "cancelled";
inline constexpr std::string_view OutcomeStopped = "stopped";
inline constexpr std::string_view OutcomeSuperseded = "superseded";
inline constexpr std::string_view OutcomeUnknown = "unknown";

struct UpgradeOutcomeDetail {
  std::string Reason;
  std::string Stage;    // the failing stage named by the agent's rollback text
  std::string Raw;      // the agent's raw error text, lines joined
  std::string From;     // the row's baseline
  std::string To;       // the row's target, or the device's version without a baseline
  std::string Version;  // the device's current version
  int WaitedMin = 0;
  int RemainingMin = -1;  // -1: not computed
  bool Offline = false;
  bool AwaitingOldRequest = false;  // in flight but the request is gone
  bool AutoSkip = false;            // will be skipped as never collected
  int AutoSkipMin = 0;
  bool LateWatcherFailure = false;  // timed out, then the agent reported a failure
  bool LateWindow = false;          // timed out less than an hour ago
  bool ReachedTarget = false;
  UpgradeOutcome Prior;  // the outcome before "superseded"
  int AheadCount = 0;
  base::Time At;
  bool Anomaly = false;
  bool Inferred = false;  // deduced from texts rather than reported
};

struct UpgradeOutcomeInput {
  base::Time Now;
  CommandStatusRow Row;
  int AheadCount = 0;
  // The device.
  bool DevicePresent = false;
  std::string DeviceVersion;
  std::optional<base::Time> DeviceLastSeen;
  base::Duration OnlineThreshold{0};
  // The row's diagnostics request.
  bool RequestPresent = false;
  std::string RequestStatus;
  std::optional<base::Time> RequestDeliveredAt;
  base::Time RequestExpiresAt;
  // A result of the request from the row's device exists.
  bool ResultPresent = false;
  // The device's latest upgrade result report.
  bool ReportPresent = false;
  std::string ReportState;
  std::string ReportTarget;
  std::string ReportError;
  base::Time ReportedAt;
};

std::pair<UpgradeOutcome, UpgradeOutcomeDetail> ClassifyUpgradeOutcome(const UpgradeOutcomeInput& in);

struct UpgradeBatchMember {
  base::Time CreatedAt;
  UpgradeOutcome Outcome;
  bool Anomaly = false;
};

struct UpgradeBatchSummary {
  base::Time At;
  int Total = 0;
  int Succeeded = 0;
  int Failed = 0;
  int RolledBack = 0;
  int Timeout = 0;
  int Skipped = 0;
  int Queued = 0;
  int InFlight = 0;
  int Cancelled = 0;
  int Anomalies = 0;
};

// The members created at the latest instant; false for an empty list.
std::pair<UpgradeBatchSummary, bool> SummarizeUpgradeBatch(const std::vector<UpgradeBatchMember>& members);

// The trimmed first line, cut to 600 characters plus "…".
std::string firstLine(std::string_view s);
// The trimmed lines joined with " ⏎ ", cut to 600 characters plus "…".
std::string rawText(std::string_view s);

}  // namespace coordsvc
