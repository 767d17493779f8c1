/*
 * Pins down the pure rules that judge remote commands, down to the exact lifecycle, reason and
 * badge text. Most tests loop over a table of cases and name the current one with SCOPED_TRACE, so
 * a failure shows which row broke. Several rows raise more than one signal at once, and those fix
 * the order in which the rules look at the signals. Rows, readback outputs and times are all built
 * in place; only the test of an unknown exit status also captures the log.
 */
#include "internal/coordsvc/core/lifecycle.h"

#include <gtest/gtest.h>

#include "internal/coordsvc/testutil_test.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;

TEST(Lifecycle, TerminalNamesAndBadges) {
  struct Case {
    std::string lifecycle;
    bool terminal;
    std::string badge;
  };
  // Badges are compared as whole strings, symbols included, so a change of wording in the console
  // text has to be made here as well.
  for (const auto& c : std::vector<Case>{{"queued", false, "排队中"},
                                         {"dispatched", false, "已下发"},
                                         {"running", false, "执行中"},
                                         {"succeeded", true, "✅成功"},
                                         {"failed", true, "❌失败"},
                                         {"timeout", true, "⏱超时"},
                                         {"skipped", true, "⏭跳过"},
                                         {"cancelled", false, "已取消"},
                                         {"weird", false, "weird"}}) {
    SCOPED_TRACE(c.lifecycle);
    EXPECT_EQ(IsTerminal(c.lifecycle), c.terminal);
    EXPECT_EQ(LifecycleBadge(c.lifecycle), c.badge);
  }
  EXPECT_EQ(QueuedBadge(3), "排队中(前面还有 3 台)");
  EXPECT_EQ(QueuedBadge(0), "排队中");
  // A negative count falls back to the plain text instead of being printed.
  EXPECT_EQ(QueuedBadge(-1), "排队中");
}

// Sends one store record through both conversions and compares it field by field. Each field holds
// a value of its own, so two swapped fields fail just as a dropped one does. A field added to the
// two structs needs a distinct value and a comparison here, or its loss goes unnoticed.
TEST(Lifecycle, ConversionsKeepEveryField) {
  store::CommandStatusRow r{.RequestID = "ctlreq_1",
                            .AccountID = "acct",
                            .DeviceID = "dev",
                            .Action = "trigger_upgrade",
                            .Lifecycle = "running",
                            .Reason = "why",
                            .Target = "v1.3.0",
                            .Baseline = "v1.2.0",
                            .ConfirmDeadline = base::Time::Unix(1'700'000'900),
                            .BaselineSessionID = "sess",
                            .CreatedAt = base::Time::Unix(1'700'000'000),
                            .UpdatedAt = base::Time::Unix(1'700'000'100)};
  auto back = CommandStatusStoreRow(CommandStatusRowOf(r));
  EXPECT_EQ(back.RequestID, r.RequestID);
  EXPECT_EQ(back.AccountID, r.AccountID);
  EXPECT_EQ(back.DeviceID, r.DeviceID);
  EXPECT_EQ(back.Action, r.Action);
  EXPECT_EQ(back.Lifecycle, r.Lifecycle);
  EXPECT_EQ(back.Reason, r.Reason);
  EXPECT_EQ(back.Target, r.Target);
  EXPECT_EQ(back.Baseline, r.Baseline);
  EXPECT_EQ(back.ConfirmDeadline, r.ConfirmDeadline);
  EXPECT_EQ(back.BaselineSessionID, r.BaselineSessionID);
  EXPECT_EQ(back.CreatedAt, r.CreatedAt);
  EXPECT_EQ(back.UpdatedAt, r.UpdatedAt);
  // The same record twice must give two rows: the list conversion does not merge duplicates.
  auto list = CommandStatusRowsOf({r, r});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Reason, "why");
  auto m = CommandStatusRowsMapOf({{"dev", r}});
  ASSERT_EQ(m.count("dev"), 1u);
  EXPECT_EQ(m.at("dev").Target, "v1.3.0");
}

// Checks the step of a light command, where the action decides the wording of the reason and the
// signals decide the lifecycle.
TEST(Lifecycle, NextLightLifecycleFor) {
  struct Case {
    std::string action, current;
    bool took, errored;
    std::string errText;
    bool deadline;
    std::string want, reason;
  };
  // The first two rows fix the precedence. With took, errored and the deadline all set the result
  // is "succeeded"; with errored and the deadline set it is "failed", so a timeout needs both
  // other signals to be absent. With no signal the current lifecycle comes back with an empty
  // reason, as for "timeout" and "dispatched". The error text "default gw" yields the VPN hint for
  // set_exit_node, but the general reason for set_relay_only.
  for (const auto& c : std::vector<Case>{
           {"get_state", "dispatched", true, true, "", true, "succeeded", "刷新成功"},
           {"get_state", "dispatched", false, true, "x", true, "failed", "刷新失败"},
           {"get_state", "dispatched", false, false, "", true, "timeout", "刷新未确认"},
           {"get_state", "timeout", false, false, "", false, "timeout", ""},
           {"set_exit_node", "dispatched", false, true, "route: default gw busy", false, "failed",
            "可能有其他 VPN 软件占用了默认路由,请退出其他 VPN 后重试"},
           {"reapply_exit_node", "dispatched", false, true, "boom", false, "failed", "agent 执行出错"},
           {"set_exit_node", "dispatched", true, false, "", false, "succeeded", ""},
           {"set_relay_only", "dispatched", true, false, "", false, "succeeded", ""},
           {"set_relay_only", "dispatched", false, true, "default gw", false, "failed", "agent 执行出错"},
           {"set_relay_only", "dispatched", false, false, "", true, "timeout", "窗口内未确认生效"},
           {"set_relay_only", "dispatched", false, false, "", false, "dispatched", ""},
       }) {
    SCOPED_TRACE(c.action + " " + c.want);
    auto [lc, reason] = NextLightLifecycleFor(c.action, c.current, c.took, c.errored, c.errText, c.deadline);
    EXPECT_EQ(lc, c.want);
    EXPECT_EQ(reason, c.reason);
  }
}

// Covers the landing verdict first, then the next step that builds on such a verdict.
TEST(Lifecycle, UpgradeLandingAndNextStep) {
  struct Case {
    std::string version, target, baseline, want, reason;
  };
  // With baseline v1.2.0 and target v1.3.0, landing on v1.3.0 succeeds, staying on v1.2.0 is a
  // rollback, and v1.2.5 is neither, so the reason names it as a wrong version. Without a baseline
  // the target takes over as the mark to pass: v1.4.0 succeeds, while v1.3.0 and v1.2.0 both read
  // as rolled back.
  for (const auto& c : std::vector<Case>{
           {"v1.3.0", "v1.3.0", "v1.2.0", "succeeded", ""},
           {"v1.2.0", "v1.3.0", "v1.2.0", "failed", "已回滚(仍是 v1.2.0)"},
           {"v1.2.5", "v1.3.0", "v1.2.0", "failed", "装到非目标版本 v1.2.5"},
           {"v1.4.0", "v1.3.0", "", "succeeded", ""},
           {"v1.3.0", "v1.3.0", "", "failed", "已回滚(仍是 v1.3.0)"},
           {"v1.2.0", "v1.3.0", "", "failed", "已回滚(仍是 v1.2.0)"},
       }) {
    SCOPED_TRACE(c.version + " " + c.target + " " + c.baseline);
    auto [lc, reason] = ClassifyUpgradeLanding(c.version, c.target, c.baseline);
    EXPECT_EQ(lc, c.want);
    EXPECT_EQ(reason, c.reason);
  }

  struct Step {
    bool landed, deadline, errored;
    std::string want, reason;
  };
  // Every row but the last has the deadline passed, and the signals drop away one by one. A
  // landing outranks an error, an error outranks the timeout, and with nothing set the row stays
  // "running" without a reason.
  for (const auto& c : std::vector<Step>{{true, true, true, "failed", "装到非目标版本 v1.2.5"},
                                         {false, true, true, "failed", "agent error"},
                                         {false, true, false, "timeout", "窗口内未确认升级"},
                                         {false, false, false, "running", ""}}) {
    SCOPED_TRACE(c.want);
    // The versions are the same for all rows. Because v1.2.5 is neither target nor baseline, the
    // landed row must carry the wrong-version reason, which tells it apart from the row that fails
    // with the agent's error text.
    auto [lc, reason] =
        NextUpgradeLifecycle("running", c.landed, "v1.2.5", "v1.3.0", "v1.2.0", c.deadline, c.errored, "agent error");
    EXPECT_EQ(lc, c.want);
    EXPECT_EQ(reason, c.reason);
  }
}

// Feeds each output to all three readers, so a row also shows that what one reader recognises is
// not mistaken by the others.
TEST(Lifecycle, ReceiptsAndExitApplyReports) {
  struct Case {
    std::string output;
    bool receipt;
    bool failed;
    std::string failure;
    bool inFlight;
  };
  for (const auto& c : std::vector<Case>{
           {R"( {"accepted":true} )", true, false, "", false},
           {R"({"accepted":false,"note":"x"})", true, false, "", false},
           {R"({"accepted":true,"version":"v1.80.0"})", false, false, "", false},
           {R"({"version":"v1.80.0","exitLastStatus":"pending"})", false, false, "", true},
           {R"({"version":"v1.80.0","exitLastStatus":"ok"})", false, false, "", false},
           {R"({"exitLastStatus":"error","exitLastError":"no default gw"})", false, true, "no default gw", false},
           {R"({"exitLastStatus":""})", false, false, "", false},
           {R"({"exitLastStatus":7})", false, false, "", false},
           {"", false, false, "", false},
           {"   ", false, false, "", false},
           {"[1,2]", false, false, "", false},
           {"not json", false, false, "", false},
           {"\"accepted\"", false, false, "", false},
           // The key spelled with an escape; the word only inside a value.
           {R"({"\u0061ccepted":true})", true, false, "", false},
           {R"({"version":"v1.80.0","exitLastStatus":"error","exitLastError":"not accepted"})", false, true,
            "not accepted", false},
       }) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(IsAcceptedReceipt(c.output), c.receipt);
    auto [text, failed] = ExitApplyFailureFromReadback(c.output);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(text, c.failure);
    EXPECT_EQ(ExitApplyInFlightFromReadback(c.output), c.inFlight);
  }
}

TEST(Lifecycle, UnknownExitStatusCountsAsInFlightAndIsLogged) {
  testing::LogCapture log;
  EXPECT_TRUE(ExitApplyInFlightFromReadback(R"({"exitLastStatus":"draining"})"));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the end of the line is compared, which leaves room for whatever the logger puts in front.
  // The final newline is part of the expected text.
  EXPECT_TRUE(lines[0].ends_with(
      "coordsvc: exitLastStatus=\"draining\" 不在 protocol.ExitApplyStatus{Pending,OK,Error} 三个取值里 —— "
      "按**进行中**处置(fail-closed:不点亮假 ✅)。这条 log 出现 = agent 侧的取值域与 coord 分叉了,"
      "或者一台比本 coord 新的 agent 加了第四态,两种都要当面查。\n"))
      << lines[0];
}

// The first check gives the older map a later time (9 against 5) and still expects the newest
// map's "{}": times matter only once the newest output turns out to be a receipt.
TEST(Lifecycle, ExitReadbackAfterAcceptedFilter) {
  const std::string receipt = R"({"accepted":true})";
  // Builds a readback of device "d"; the tests vary only its output and completion time.
  auto row = [](std::string out, std::int64_t at) {
    return store::ControlStateRow{.DeviceID = "d", .Output = std::move(out), .CompletedAt = base::Time::Unix(at)};
  };
  using Map = std::map<std::string, store::ControlStateRow>;
  // A full newest readback is returned as it is.
  EXPECT_EQ(exitReadbackAfterAcceptedFilter("d", Map{{"d", row("{}", 5)}}, {Map{{"d", row("{\"up\":true}", 9)}}})
                .Output,
            "{}");
  // A receipt gives way to the latest full readback of the older maps; on a
  // tie the earlier map wins; empty outputs and receipts never count.
  auto got = exitReadbackAfterAcceptedFilter(
      "d", Map{{"d", row(receipt, 10)}},
      {Map{{"d", row("{\"up\":true}", 7)}}, Map{{"d", row("{\"up\":false}", 7)}}, Map{{"d", row("", 9)}},
       Map{{"d", row(receipt, 9)}}, Map{{"x", row("{\"up\":1}", 9)}}});
  // Of the five older maps, the three stamped 9 drop out: one output is empty, one is a receipt,
  // and one belongs to device "x". The two stamped 7 tie, and the first, with "up" true, is kept.
  EXPECT_EQ(got.Output, "{\"up\":true}");
  EXPECT_EQ(got.CompletedAt, base::Time::Unix(7));
  // With receipts everywhere there is no full readback to fall back on, so the output is empty.
  EXPECT_EQ(exitReadbackAfterAcceptedFilter("d", Map{{"d", row(receipt, 10)}}, {Map{{"d", row(receipt, 3)}}}).Output,
            "");
  // A device missing from the newest map gets an empty row even though an older map holds a full
  // readback for it.
  EXPECT_EQ(exitReadbackAfterAcceptedFilter("d", Map{}, {Map{{"d", row("{}", 3)}}}).Output, "");
}

TEST(Lifecycle, UndeliveredSkipAt) {
  const base::Time deadline = base::Time::Unix(1'700'001'500);
  // The function takes no dispatch time, so the test works back from the deadline. The 25 minutes
  // equal UpgradeConfirmWindow and must change with it: 1'700'001'500 less 1500 seconds is
  // 1'700'000'000, and the request expires 600 seconds later, at 1'700'000'600.
  const base::Time dispatched = deadline.Add(-25min);
  const base::Time expiry = dispatched.Add(10min);
  struct Case {
    std::string name;
    std::optional<base::Time> deadline;
    std::string status;
    std::optional<base::Time> delivered;
    bool result;
    std::optional<base::Time> seen;
    bool want;
  };
  // Each row that expects no skip differs from "never seen" in a single input, so it proves that
  // this condition is enough on its own. The two rows around the dispatch time fix the boundary: a
  // device last seen exactly then is still skipped, one seen a second later is not.
  for (const auto& c : std::vector<Case>{
           {"never seen", deadline, "pending", std::nullopt, false, std::nullopt, true},
           {"seen at dispatch", deadline, "pending", std::nullopt, false, dispatched, true},
           {"seen after dispatch", deadline, "pending", std::nullopt, false, dispatched.Add(1s), false},
           {"no deadline", std::nullopt, "pending", std::nullopt, false, std::nullopt, false},
           {"answered", deadline, "done", std::nullopt, false, std::nullopt, false},
           {"delivered", deadline, "pending", dispatched.Add(1s), false, std::nullopt, false},
           {"result present", deadline, "pending", std::nullopt, true, std::nullopt, false},
       }) {
    SCOPED_TRACE(c.name);
    auto at = UndeliveredSkipAt(c.deadline, c.status, c.delivered, expiry, c.result, c.seen);
    // This has to be an ASSERT on presence first; the moment itself is then compared with the
    // request's expiry, not with the confirm deadline.
    ASSERT_EQ(at.has_value(), c.want);
    if (at) {
      EXPECT_EQ(*at, expiry);
    }
  }
}

}  // namespace
}  // namespace coordsvc
