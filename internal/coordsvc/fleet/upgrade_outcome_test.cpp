/*
 * Checks how an upgrade's row, device, request and agent report are turned into an outcome with
 * details, and how a batch is summed up. The classification tests start from one shared input,
 * change a few fields and compare the result, so each case lists only what differs from a running
 * upgrade on a healthy device. Times are offsets from one fixed instant, which keeps minute counts
 * and boundary cases exact. The remaining tests feed the text helpers and the batch summary
 * directly.
 */
#include "internal/coordsvc/fleet/upgrade_outcome.h"

#include <gtest/gtest.h>

#include <functional>

namespace coordsvc {
namespace {

using namespace std::chrono_literals;

// No test reads the real clock, so limits such as exactly ten minutes or exactly one hour can be
// hit precisely.
const base::Time kNow = base::Time::Unix(1'790'000'000);

// An upgrade from v1.2.0 to v1.3.0 dispatched ten minutes ago, on a device
// that still runs v1.2.0 and was seen just now.
UpgradeOutcomeInput base(std::string lifecycle, std::string reason = "") {
  // The function shares its name with the namespace base. Lookup before :: ignores functions, so
  // base::Time still resolves below.
  UpgradeOutcomeInput in;
  in.Now = kNow;
  // The dispatch time is not stored but follows from the deadline. Creation, dispatch and now lie
  // 30, 10 and 0 minutes back, so a check on At or WaitedMin shows which of them was used.
  in.Row = CommandStatusRow{.RequestID = "ctlreq_1",
                            .AccountID = "acct",
                            .DeviceID = "dev",
                            .Action = "trigger_upgrade",
                            .Lifecycle = std::move(lifecycle),
                            .Reason = std::move(reason),
                            .Target = "v1.3.0",
                            .Baseline = "v1.2.0",
                            .ConfirmDeadline = kNow.Add(15min),
                            .CreatedAt = kNow.Add(-30min),
                            .UpdatedAt = kNow.Add(-10min)};
  in.DevicePresent = true;
  in.DeviceVersion = "v1.2.0";
  in.DeviceLastSeen = kNow;
  in.OnlineThreshold = 120s;
  // The request exists but has no delivery time, so an unedited running row counts as not yet
  // picked up.
  in.RequestPresent = true;
  in.RequestStatus = "pending";
  in.RequestExpiresAt = kNow;
  return in;
}

TEST(UpgradeOutcome, FailureTexts) {
  struct Case {
    std::string reason;
    std::string want, stage, detailReason, version;
    bool inferred;
  };
  // The texts cover both rollback wordings, the fixed prefix and a plain failure. The fail-safe
  // rows differ in whether the rollback is tagged clean, has a nil error, has a real error or is
  // not mentioned; only the first two count as rolled back.
  for (const auto& c : std::vector<Case>{
           {"upgrade: download failed, rolled back: disk full", "rolled_back", "download", "disk full", "v1.2.0", true},
           {"upgrade: swap failed, rolled back [restored v1.2.0]: exec format error\nstack", "rolled_back", "swap",
            "exec format error", "v1.2.0", true},
           {"upgrade failed, rolled back: x", "rolled_back", "", "x", "v1.2.0", true},
           {"fail-safe upgrade=x; rollback=y", "rollback_failed", "", "y", "v1.2.0", true},
           {"fail-safe upgrade=x; rollback=<nil>", "rolled_back", "", "x", "v1.2.0", true},
           {"fail-safe[rolled_back_clean] upgrade=a; b; rollback=c", "rolled_back", "", "a; b", "v1.2.0", true},
           {"fail-safe upgrade=x", "rollback_failed", "", "x", "v1.2.0", true},
           {"fail-safe: watchdog", "rollback_failed", "", "fail-safe: watchdog", "v1.2.0", true},
           {"已回滚(仍是 v1.2.0)", "rolled_back", "", "", "v1.2.0", true},
           {"  agent said no\nsecond line ", "failed", "", "agent said no", "v1.2.0", false},
       }) {
    SCOPED_TRACE(c.reason);
    // The device still runs the baseline, not the target, so none of these failures is replaced by
    // "superseded". It also supplies the version expected in each row.
    auto [o, d] = ClassifyUpgradeOutcome(base("failed", c.reason));
    EXPECT_EQ(o, c.want);
    EXPECT_EQ(d.Stage, c.stage);
    EXPECT_EQ(d.Reason, c.detailReason);
    EXPECT_EQ(d.Version, c.version);
    EXPECT_EQ(d.Inferred, c.inferred);
    EXPECT_TRUE(d.Anomaly);
  }
  // These two names are reused below: std::tie assigns the later results to them.
  auto [o, d] = ClassifyUpgradeOutcome(base("failed", "  agent said no\r\n  second line "));
  EXPECT_EQ(d.Raw, "agent said no ⏎  ⏎ second line");  // CR and LF each break a line
  // A late watcher report explains a plain failure.
  auto in = base("failed", "窗口内未确认升级");
  in.ReportPresent = true;
  in.ReportState = "failed";
  in.ReportTarget = "v1.3.0";
  in.ReportError = "upgrade: verify failed, rolled back: bad signature";
  // Five minutes ago is after the dispatch ten minutes ago, so the report is eligible. The row's
  // own reason is no rollback text, which lets the report decide.
  in.ReportedAt = kNow.Add(-5min);
  std::tie(o, d) = ClassifyUpgradeOutcome(in);
  EXPECT_EQ(o, "rolled_back");
  EXPECT_EQ(d.Stage, "verify");
  // A report from before the dispatch does not.
  in.ReportedAt = kNow.Add(-11min);
  // The report is now eleven minutes old, one minute older than the dispatch, so it is ignored and
  // the row's own reason comes back.
  std::tie(o, d) = ClassifyUpgradeOutcome(in);
  EXPECT_EQ(o, "failed");
  EXPECT_EQ(d.Reason, "窗口内未确认升级");
}

TEST(UpgradeOutcome, LifecyclesAndSuperseded) {
  struct Case {
    std::string name;
    // Each edit changes a fresh input. Fields it leaves alone keep the values of the shared one,
    // including a last-seen time of now and a device on v1.2.0.
    std::function<void(UpgradeOutcomeInput&)> edit;
    std::string want;
    std::function<void(const UpgradeOutcomeDetail&)> check;
  };
  for (const auto& c : std::vector<Case>{
           {"queued", [](auto& in) { in.Row.Lifecycle = "queued"; in.AheadCount = 2; }, "queued",
            [](const auto& d) { EXPECT_EQ(d.AheadCount, 2); EXPECT_EQ(d.At, kNow.Add(-30min)); }},
           {"await pickup with auto-skip",
            [](auto& in) { in.Row.Lifecycle = "running"; in.DeviceLastSeen = kNow.Add(-11min); in.OnlineThreshold = 0s;
                           // The zero threshold switches off the offline check. Without it, a
                           // device last seen eleven minutes ago would give "offline_after_click"
                           // instead.
                           in.RequestExpiresAt = kNow.Add(90s); },
            "await_pickup",
            [](const auto& d) {
              // The dispatch lies ten minutes back and the deadline fifteen ahead, which gives
              // both numbers.
              EXPECT_EQ(d.WaitedMin, 10);
              EXPECT_EQ(d.RemainingMin, 15);
              EXPECT_TRUE(d.AutoSkip);
              // The skip is due at the request's expiry in 90 s, and 1.5 minutes round up to 2.
              EXPECT_EQ(d.AutoSkipMin, 2);
              EXPECT_EQ(d.At, kNow.Add(-10min));
            }},
           {"offline after click", [](auto& in) { in.Row.Lifecycle = "running"; in.DeviceLastSeen = kNow.Add(-3min); },
            "offline_after_click", [](const auto& d) { EXPECT_TRUE(d.Offline); EXPECT_TRUE(d.Anomaly); }},
           {"request gone", [](auto& in) { in.Row.Lifecycle = "running"; in.RequestPresent = false; }, "await_pickup",
            [](const auto& d) { EXPECT_TRUE(d.AwaitingOldRequest); EXPECT_FALSE(d.AutoSkip); }},
           {"await receipt overdue",
            [](auto& in) { in.Row.Lifecycle = "running"; in.RequestDeliveredAt = kNow.Add(-10min - 1s); },
            "await_receipt", [](const auto& d) { EXPECT_EQ(d.WaitedMin, 10); EXPECT_TRUE(d.Anomaly); }},
           {"await receipt", [](auto& in) { in.Row.Lifecycle = "dispatched"; in.RequestDeliveredAt = kNow.Add(-10min); },
            "await_receipt", [](const auto& d) { EXPECT_FALSE(d.Anomaly); }},
           {"upgrading after restart",
            [](auto& in) { in.Row.Lifecycle = "running"; in.Row.Reason = std::string(UpgradeRestartWaitingNote); },
            "upgrading", [](const auto& d) { EXPECT_TRUE(d.Inferred); }},
           {"upgrading with result", [](auto& in) { in.Row.Lifecycle = "running"; in.ResultPresent = true; },
            "upgrading", [](const auto& d) { EXPECT_FALSE(d.Inferred); }},
           {"succeeded", [](auto& in) { in.Row.Lifecycle = "succeeded"; }, "succeeded", nullptr},
           {"already at target", [](auto& in) { in.Row.Lifecycle = "succeeded"; in.Row.Reason = "已在目标版本"; },
            "already_at_target", [](const auto& d) { EXPECT_EQ(d.Reason, "已在目标版本"); }},
           {"skipped undelivered",
            [](auto& in) { in.Row.Lifecycle = "skipped"; in.Row.Reason = std::string(UpgradeUndeliveredReason); },
            "skipped_undelivered", [](const auto& d) { EXPECT_TRUE(d.Anomaly); }},
           {"skipped", [](auto& in) { in.Row.Lifecycle = "skipped"; in.Row.Reason = "设备离线,已跳过"; }, "skipped",
            nullptr},
           {"timeout with late failure",
            [](auto& in) {
              in.Row.Lifecycle = "timeout";
              in.ReportPresent = true;
              in.ReportState = "failed";
              in.ReportTarget = "v1.3.0";
              in.ReportError = "line one\nline two";
              // Stamped now, so after the dispatch, and its target matches: the report is
              // eligible. It holds no rollback wording, and a timeout would keep its outcome in
              // any case.
              in.ReportedAt = kNow;
            },
            "timeout",
            [](const auto& d) {
              // The row was last updated ten minutes ago, well within the hour. The next case
              // moves it back by exactly one hour, which is already outside.
              EXPECT_TRUE(d.LateWindow);
              EXPECT_TRUE(d.LateWatcherFailure);
              EXPECT_EQ(d.Raw, "line one ⏎ line two");
            }},
           {"old timeout", [](auto& in) { in.Row.Lifecycle = "timeout"; in.Row.UpdatedAt = kNow.Add(-1h); }, "timeout",
            [](const auto& d) { EXPECT_FALSE(d.LateWindow); }},
           {"timeout reached target", [](auto& in) { in.Row.Lifecycle = "timeout"; in.DeviceVersion = "v1.3.0"; },
            "superseded",
            [](const auto& d) {
              // The timeout branch had set the anomaly flag. Reaching the target clears it again,
              // while the earlier outcome survives in Prior.
              EXPECT_EQ(d.Prior, "timeout");
              EXPECT_TRUE(d.ReachedTarget);
              EXPECT_FALSE(d.Anomaly);
            }},
           {"stopped", [](auto& in) { in.Row.Lifecycle = "cancelled"; in.Row.Reason = "已停止(管理员停止升级,于 x UTC)"; },
            "stopped", nullptr},
           {"cancelled", [](auto& in) { in.Row.Lifecycle = "cancelled"; in.Row.Reason = "升级已暂停,排队已取消"; },
            "cancelled", nullptr},
           {"cancelled but reached", [](auto& in) { in.Row.Lifecycle = "cancelled"; in.DeviceVersion = "v1.3.0"; },
            "superseded", [](const auto& d) { EXPECT_EQ(d.Prior, "cancelled"); }},
           {"no baseline: the device's version is the goal",
            [](auto& in) { in.Row.Lifecycle = "failed"; in.Row.Baseline = ""; in.DeviceVersion = "v1.3.0"; }, "failed",
            [](const auto& d) { EXPECT_EQ(d.To, "v1.3.0"); EXPECT_EQ(d.Version, "v1.3.0"); }},
           {"unknown", [](auto& in) { in.Row.Lifecycle = "odd"; in.DeviceVersion = "v1.3.0"; }, "unknown", nullptr},
       }) {
    SCOPED_TRACE(c.name);
    // The lifecycle given here is a placeholder for the edits, which set their own.
    auto in = base("running");
    c.edit(in);
    auto [o, d] = ClassifyUpgradeOutcome(in);
    EXPECT_EQ(o, c.want);
    // A nullptr in the table makes an empty std::function, and calling one throws, so cases
    // without a check are skipped here.
    if (c.check) c.check(d);
  }
}

TEST(UpgradeOutcome, TextHelpersCutAtCharacters) {
  // "升" takes three bytes in UTF-8. A limit counted in bytes would keep only 200 of these
  // characters, so the test tells the two ways of counting apart.
  std::string long700;
  for (int i = 0; i < 700; ++i) long700 += "升";
  std::string exact600;
  for (int i = 0; i < 600; ++i) exact600 += "升";
  EXPECT_EQ(firstLine(long700), exact600 + "…");
  // Exactly at the limit nothing is cut and no "…" is added.
  EXPECT_EQ(firstLine(exact600), exact600);
  EXPECT_EQ(firstLine("  a \r\nb"), "a");
  // Three breaks make four lines, the second of them empty, which is why two separators stand side
  // by side.
  EXPECT_EQ(rawText(" a \n\n b \r c "), "a ⏎  ⏎ b ⏎ c");
  // The second line lies beyond the limit, so the joined text is cut to the same result as the
  // single long line.
  EXPECT_EQ(rawText(long700 + "\nz"), exact600 + "…");
}

TEST(UpgradeOutcome, BatchSummaryCountsTheLatestInstant) {
  // The two early members stand first and last in the list, so the result cannot depend on
  // position. They must not reach any count.
  const base::Time early = kNow.Add(-1h);
  auto [none, ok] = SummarizeUpgradeBatch({});
  EXPECT_FALSE(ok);
  // The flag is what tells an empty list apart; the summary that comes with it is just the default
  // one.
  EXPECT_EQ(none.Total, 0);
  auto [s, found] = SummarizeUpgradeBatch({{early, "failed", true},
                                           {kNow, "succeeded", false},
                                           {kNow, "superseded", false},
                                           {kNow, "rollback_failed", true},
                                           {kNow, "rolled_back", true},
                                           {kNow, "timeout", true},
                                           {kNow, "skipped_undelivered", true},
                                           {kNow, "queued", false},
                                           {kNow, "await_receipt", false},
                                           {kNow, "stopped", false},
                                           {kNow, "unknown", false},
                                           {early, "queued", false}});
  ASSERT_TRUE(found);
  EXPECT_EQ(s.At, kNow);
  // Ten of the twelve members share the latest instant. The group counts below add up to nine,
  // because "unknown" belongs to no group.
  EXPECT_EQ(s.Total, 10);
  EXPECT_EQ(s.Succeeded, 2);
  EXPECT_EQ(s.Failed, 1);
  EXPECT_EQ(s.RolledBack, 1);
  EXPECT_EQ(s.Timeout, 1);
  EXPECT_EQ(s.Skipped, 1);
  EXPECT_EQ(s.Queued, 1);
  EXPECT_EQ(s.InFlight, 1);
  EXPECT_EQ(s.Cancelled, 1);
  // These are the failed rollback, the rollback, the timeout and the undelivered skip. The early
  // "failed" member is flagged too, but belongs to an older batch.
  EXPECT_EQ(s.Anomalies, 4);
}

}  // namespace
}  // namespace coordsvc
