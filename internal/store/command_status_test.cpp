/*
 * Runs the command-status operations against a real store and checks both what they return and
 * what the table then holds. Each test writes its rows through the upsert, calls the operations
 * under test, and reads single values back with raw SQL where the record alone would not show the
 * stored form. Steps within a test build on each other: later checks rely on the changes made by
 * earlier ones, so their order matters. Raw scripts put rows into states that the test does not
 * reach through the operations.
 */
#include "internal/store/command_status.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/store/devicerows_testutil.h"

namespace store {
namespace {

using testing::Script;

// The helpers keep each test down to the fields it is about.
class CommandStatusTest : public testing::DeviceRowsTest {
 protected:
  // Both times start equal, so a test about update order has to set UpdatedAt itself. Target,
  // baseline, reason and session id stay empty and the deadline unset.
  static CommandStatusRow Row(const std::string& id, const std::string& device, const std::string& action,
                              const std::string& lifecycle, const std::string& created,
                              const std::string& account = "acct") {
    CommandStatusRow r;
    r.RequestID = id;
    r.AccountID = account;
    r.DeviceID = device;
    r.Action = action;
    r.Lifecycle = lifecycle;
    r.CreatedAt = At(created);
    r.UpdatedAt = At(created);
    return r;
  }
  // A failed assertion here leaves only this helper, not the test that called it, so the message
  // names the row.
  void Put(const CommandStatusRow& r) {
    auto u = st().UpsertCommandStatus(bg, r);
    ASSERT_TRUE(u.has_value()) << r.RequestID << ": " << u.error().Text();
  }
  // Keeps the order of the rows, so comparing ids checks sorting as well as membership.
  static std::vector<std::string> Ids(const std::vector<CommandStatusRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.RequestID);
    return out;
  }
};

// Writes one request id twice with nearly every field different, which shows column by column what
// a conflict keeps and what it replaces.
TEST_F(CommandStatusTest, UpsertKeepsIdentityAndReplacesState) {
  auto first = Row("c1", "dev-a", "trigger_upgrade", "queued", "2026-05-19T10:00:00Z");
  first.Target = "1.2.0";
  first.Baseline = "1.1.0";
  first.ConfirmDeadline = At("2026-05-19T10:25:00Z");
  first.BaselineSessionID = "sess-1";
  Put(first);
  // Account, device, action and creation time differ on purpose: each of them must be ignored.
  auto second = Row("c1", "dev-z", "set_exit_node", "running", "2026-05-20T10:00:00Z", "acct-z");
  second.Reason = "go";
  second.Target = "1.3.0";
  second.Baseline = "1.2.0";
  second.UpdatedAt = At("2026-05-20T11:00:00Z");
  Put(second);  // no deadline, empty session id
  auto got = st().GetCommandStatus(bg, "c1");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->second);
  const auto& r = got->first;
  EXPECT_EQ(r.AccountID, "acct");
  EXPECT_EQ(r.DeviceID, "dev-a");
  EXPECT_EQ(r.Action, "trigger_upgrade");
  EXPECT_EQ(r.CreatedAt, At("2026-05-19T10:00:00Z"));
  EXPECT_EQ(r.Lifecycle, "running");
  EXPECT_EQ(r.Reason, "go");
  EXPECT_EQ(r.Target, "1.3.0");
  EXPECT_EQ(r.Baseline, "1.2.0");
  EXPECT_FALSE(r.ConfirmDeadline.has_value());
  // The record shows an unset deadline for NULL and for unreadable text alike, so the column
  // itself is checked.
  EXPECT_EQ(One("SELECT COALESCE(confirm_deadline, 'null') FROM command_status"), "null");
  EXPECT_EQ(r.BaselineSessionID, "");
  EXPECT_EQ(One("SELECT baseline_session_id FROM command_status"), "");  // written as text, not NULL
  EXPECT_EQ(r.UpdatedAt, At("2026-05-20T11:00:00Z"));

  // The upsert writes empty text here, so a NULL session id has to be planted by hand.
  Script(st(), "UPDATE command_status SET baseline_session_id = NULL");
  got = st().GetCommandStatus(bg, "c1");
  EXPECT_EQ(got->first.BaselineSessionID, "");
  auto none = st().GetCommandStatus(bg, "nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->second);
}

TEST_F(CommandStatusTest, CompareAndSet) {
  Put(Row("c1", "dev-a", "set_exit_node", "dispatched", "2026-05-19T10:00:00Z"));
  const auto now = At("2026-05-19T10:05:00Z");
  struct Case {
    std::vector<std::string> allowed;
    std::string to;
    std::int64_t want;
    std::string after;
  };
  // The cases share one row and run in order. The first two leave it dispatched, the third moves
  // it to succeeded, and the fourth then fails because dispatched is no longer its state.
  for (const auto& c : std::vector<Case>{{{}, "failed", 0, "dispatched"},
                                         {{"running", "queued"}, "failed", 0, "dispatched"},
                                         {{"running", "dispatched"}, "succeeded", 1, "succeeded"},
                                         {{"dispatched"}, "failed", 0, "succeeded"}}) {
    auto n = st().SetCommandLifecycleIfState(bg, "c1", c.allowed, c.to, "why", now);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, c.want) << c.to;
    EXPECT_EQ(One("SELECT lifecycle FROM command_status"), c.after);
  }
  // Comes from the third case, the only one that changed the row.
  EXPECT_EQ(One("SELECT reason || '|' || updated_at FROM command_status"), "why|2026-05-19T10:05:00Z");
  // The unguarded setter rewrites even a terminal row; a missing row is fine.
  ASSERT_TRUE(st().SetCommandLifecycle(bg, "c1", "timeout", "late", At("2026-05-19T10:30:00Z")).has_value());
  EXPECT_EQ(One("SELECT lifecycle || '|' || reason FROM command_status"), "timeout|late");
  EXPECT_TRUE(st().SetCommandLifecycle(bg, "nope", "timeout", "", now).has_value());
}

// One mixed set of rows serves all the queries, with each row there to be included by some and
// left out by others. The lifecycle "paused" stands for one that the store does not know.
TEST_F(CommandStatusTest, InFlightAndConfirmableQueries) {
  Put(Row("u-queued", "dev-a", "trigger_upgrade", "queued", "2026-05-19T10:00:00Z"));
  Put(Row("u-weird", "dev-a", "trigger_upgrade", "paused", "2026-05-19T10:01:00Z"));
  Put(Row("u-done", "dev-a", "trigger_upgrade", "succeeded", "2026-05-19T09:00:00Z"));
  Put(Row("l-disp", "dev-a", "set_exit_node", "dispatched", "2026-05-19T10:02:00Z"));
  Put(Row("l-timeout", "dev-a", "vpn_up", "timeout", "2026-05-19T09:30:00Z"));
  Put(Row("l-queued", "dev-a", "get_state", "queued", "2026-05-19T10:03:00Z"));
  Put(Row("l-failed", "dev-a", "vpn_down", "failed", "2026-05-19T10:04:00Z"));
  Put(Row("b-up", "dev-b", "trigger_upgrade", "running", "2026-05-19T08:00:00Z", "acct-b"));

  auto pending = st().ListPendingOrchestration(bg);
  ASSERT_TRUE(pending.has_value()) << pending.error().Text();
  // Creation times 08:00, 10:00 and 10:01 give this order across two accounts. The unknown state
  // counts as pending because it is not in the terminal list.
  EXPECT_EQ(Ids(*pending), (std::vector<std::string>{"b-up", "u-queued", "u-weird"}));
  auto active = st().ListActiveCommandStatusForDevice(bg, "dev-a");
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(Ids(*active), (std::vector<std::string>{"u-queued", "u-weird", "l-disp", "l-queued"}));
  auto confirmable = st().ListConfirmableLightForDevice(bg, "dev-a");
  ASSERT_TRUE(confirmable.has_value());
  // The timeout row was created at 09:30 and the dispatched one at 10:02. The queued and failed
  // light actions and the upgrades are left out.
  EXPECT_EQ(Ids(*confirmable), (std::vector<std::string>{"l-timeout", "l-disp"}));

  auto cancelled = st().CancelQueuedUpgrades(bg, "paused by operator", At("2026-05-19T11:00:00Z"));
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, 1);  // not the running upgrade nor the queued light action
  EXPECT_EQ(One("SELECT lifecycle || '|' || reason FROM command_status WHERE request_id = 'u-queued'"),
            "cancelled|paused by operator");
  EXPECT_EQ(One("SELECT lifecycle FROM command_status WHERE request_id = 'l-queued'"), "queued");

  auto inflight = st().HasInFlightUpgrade(bg);
  ASSERT_TRUE(inflight.has_value());
  EXPECT_TRUE(*inflight);  // b-up is running
  // With u-queued cancelled above, b-up was the last upgrade that counted, so moving it to
  // dispatched must turn the answer to false.
  Script(st(), "UPDATE command_status SET lifecycle = 'dispatched' WHERE request_id = 'b-up'");
  inflight = st().HasInFlightUpgrade(bg);
  EXPECT_FALSE(*inflight);  // "dispatched" and unknown lifecycles are not in flight
}

// The row without a baseline is the newest of all, so it would win if the baseline were not
// checked.
TEST_F(CommandStatusTest, InFlightTargetNeedsBaseline) {
  auto old = Row("u-old", "dev-a", "trigger_upgrade", "queued", "2026-05-19T11:00:00Z");
  old.Target = "1.0.0";  // written before baselines existed
  Put(old);
  auto none = st().InFlightUpgradeTargetForDevice(bg, "dev-a");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->second);

  for (const auto& [id, lifecycle, target, created] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"u1", "running", "1.2.0", "2026-05-19T10:00:00Z"},
           {"u2", "dispatched", "1.3.0", "2026-05-19T10:30:00Z"},
           {"u3", "failed", "1.4.0", "2026-05-19T10:45:00Z"}}) {
    auto r = Row(id, "dev-a", "trigger_upgrade", lifecycle, created);
    r.Target = target;
    r.Baseline = "1.1.0";
    Put(r);
  }
  auto got = st().InFlightUpgradeTargetForDevice(bg, "dev-a");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->second);
  // Of the rows with a baseline, u3 is newest but failed, so u2 from 10:30 wins over u1 from
  // 10:00.
  EXPECT_EQ(got->first, "1.3.0");
}

// Update times are set apart from creation times so that sorting or filtering by the wrong one
// gives a different result.
TEST_F(CommandStatusTest, AccountMapsAndRecentTimeouts) {
  auto a1 = Row("a1", "dev-a", "set_exit_node", "succeeded", "2026-05-19T10:00:00Z");
  a1.UpdatedAt = At("2026-05-19T10:10:00Z");
  auto a2 = Row("a2", "dev-a", "trigger_upgrade", "timeout", "2026-05-19T09:00:00Z");
  a2.UpdatedAt = At("2026-05-19T10:20:00Z");
  auto b1 = Row("b1", "dev-b", "set_exit_node", "dispatched", "2026-05-19T10:00:00Z");
  auto x1 = Row("x1", "dev-x", "trigger_upgrade", "timeout", "2026-05-19T09:00:00Z", "other");
  x1.UpdatedAt = At("2026-05-19T09:30:00Z");
  for (const auto& r : {a1, a2, b1, x1}) Put(r);

  auto all = st().ListCommandStatusByAccount(bg, "acct");
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  // a2 was created first but updated last, at 10:20 against 10:10 for a1.
  EXPECT_EQ(all->at("dev-a").RequestID, "a2");
  auto exit = st().LatestCommandStatusByAccountForAction(bg, "acct", "set_exit_node");
  ASSERT_TRUE(exit.has_value());
  // Restricting the action removes a2, so the older a1 becomes the latest for dev-a.
  EXPECT_EQ(exit->at("dev-a").RequestID, "a1");
  EXPECT_EQ(exit->at("dev-b").RequestID, "b1");
  auto empty = st().LatestCommandStatusByAccountForActions(bg, "acct", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The bound equals the update time of x1, which shows that it is inclusive. Rows of both
  // accounts are returned.
  auto recent = st().ListRecentTimeoutUpgrades(bg, At("2026-05-19T09:30:00Z"));
  ASSERT_TRUE(recent.has_value());
  EXPECT_EQ(Ids(*recent), (std::vector<std::string>{"x1", "a2"}));

  // x1 and a2 were created at 09:00 and go, although a2 was updated well after the cutoff.
  ASSERT_TRUE(st().PruneCommandStatus(bg, At("2026-05-19T09:30:00Z")).has_value());
  EXPECT_EQ(One("SELECT group_concat(request_id) FROM (SELECT request_id FROM command_status ORDER BY 1)"),
            "a1,b1");
  ASSERT_TRUE(st().DeleteCommandStatusForDevice(bg, "dev-a").has_value());
  EXPECT_EQ(One("SELECT group_concat(request_id) FROM command_status"), "b1");
}

}  // namespace
}  // namespace store
