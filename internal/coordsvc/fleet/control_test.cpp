/*
 * Checks the queueing of diagnostics requests and control commands against a real store, with the
 * clock, the writability and the release information supplied by the fixtures. ControlDB covers
 * the diagnostics calls, and EnqueueDB builds on it with versions, last-seen times and a server
 * address for the gate chain. Tests change fixture members or table rows between calls, then
 * compare the results with the stored rows and with the accounts that were woken. Write failures
 * are produced in SQLite itself, by triggers or a renamed table, so the store's real error paths
 * run.
 */
#include "internal/coordsvc/fleet/control.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/coordsvc/fleet/upgrades_fixture_test.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using store::testing::Script;
using store::testing::Sql;

// Adds a recording bumper to the upgrade fixture, so tests can see which accounts were woken and
// in which order.
class ControlDB : public testing::UpgradesDB {
 protected:
  // The base must be set up first, since the new service uses its store. Clock and writability are
  // callbacks that read members, so a test can change now_ or writable_ in the middle without
  // building the service again.
  void SetUp() override {
    UpgradesDB::SetUp();
    bumper_ = std::make_shared<testing::RecordingBumper>();
    svc_ = New(Deps{.Store = st_, .Now = [this] { return now_; }, .Writable = [this] { return writable_; },
                    .Topology = bumper_});
  }
  std::shared_ptr<testing::RecordingBumper> bumper_;
};

// Owner and reader differ on purpose: the request must land under acct_m, while the status row and
// the wake-up belong to acct_o.
TEST_F(ControlDB, EnqueueDiagWritesTheRequestAndWakesTheOwner) {
  DiagRequest req{.DeviceID = "dev_a",
                  .OwnerAccountID = "acct_o",
                  .ReaderAccountID = "acct_m",
                  .Action = "agent_log_tail",
                  .Params = R"({"lines":50})",
                  .IDPrefix = "ctlreq_",
                  .RecordStatus = true};
  auto r = svc_->Control.EnqueueDiag(ctx_, member_, req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Enqueued);
  // The prefix has 7 characters and 64 follow it, so the whole id has 71.
  ASSERT_EQ(r->ID.size(), std::string("ctlreq_").size() + 64);
  EXPECT_TRUE(r->ID.starts_with("ctlreq_"));
  auto q = st_->GetDiagRequest(ctx_, "acct_m", r->ID);  // stored under the reader
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_EQ(q->DeviceID, "dev_a");
  EXPECT_EQ(q->Params, R"({"lines":50})");
  EXPECT_EQ(q->Status, "pending");
  EXPECT_EQ(q->CreatedBy, "ui");
  // The clock stands still in this test, so the expiry is exactly DiagRequestTTL after now_, and
  // the confirm deadline below exactly 90 seconds after it.
  EXPECT_EQ(q->ExpiresAt, now_.Add(10min));
  auto st = row(r->ID);
  EXPECT_EQ(st.AccountID, "acct_o");
  EXPECT_EQ(st.Lifecycle, "dispatched");
  EXPECT_EQ(st.ConfirmDeadline, now_.Add(90s));
  // Just the owner is woken; the reader's account is absent although the request is stored under
  // it.
  EXPECT_EQ(bumper_->keys, (std::vector<std::string>{"acct_o"}));

  // Dedup: a waiting request of the same action makes it write nothing.
  req.DedupPending = true;
  // Turned off so that the last call of this test can show a request without a status row.
  req.RecordStatus = false;
  auto again = svc_->Control.EnqueueDiag(ctx_, member_, req);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->Enqueued);
  // The empty id goes with a successful result, which is how a caller tells a duplicate from a
  // failure.
  EXPECT_EQ(again->ID, "");
  // Without dedup (and without the status row) a second one is written
  // with the default prefix.
  req.DedupPending = false;
  req.IDPrefix = "";
  auto plain = svc_->Control.EnqueueDiag(ctx_, member_, req);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->ID.starts_with("diagreq_"));
  // The second member of the pair is false when no row was found.
  EXPECT_FALSE(st_->GetCommandStatus(ctx_, plain->ID)->second);
  // The first request and the one without dedup; the deduplicated call in between added nothing.
  EXPECT_EQ(Sql(*st_, "SELECT COUNT(*) FROM diag_requests")[0].Int(0), 2);
}

// Takes one request through three obstacles: a dedup check that fails, a write that fails and a
// box that may not write. Only the first still returns a success.
TEST_F(ControlDB, EnqueueDiagFailures) {
  DiagRequest req{.DeviceID = "dev_a", .OwnerAccountID = "acct_o", .Action = "wg_peers", .DedupPending = true};
  // A failed dedup check queues nothing and is no error (it is logged).
  Script(*st_, "ALTER TABLE diag_requests RENAME TO diag_requests_away");
  {
    // The capture lives for this block alone, so it counts just the lines of the two calls inside
    // it.
    testing::LogCapture log;
    auto r = svc_->Control.EnqueueDiag(ctx_, owner_, req);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->Enqueued);
    EXPECT_EQ(log.lines().size(), 1u);
    // Without the flag the check is not run, and the missing table now hits the write itself,
    // which is reported as an error.
    req.DedupPending = false;
    auto w = svc_->Control.EnqueueDiag(ctx_, owner_, req);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(CodeOf(w.error()), "internal");
    EXPECT_EQ(AsError(w.error())->Msg, "enqueue diag wg_peers for dev_a");
  }
  Script(*st_, "ALTER TABLE diag_requests_away RENAME TO diag_requests");
  // Checked after both calls: neither the failed check nor the failed write may wake the owner.
  EXPECT_TRUE(bumper_->keys.empty());
  writable_ = false;
  auto ro = svc_->Control.EnqueueDiag(ctx_, owner_, req);
  ASSERT_FALSE(ro.has_value());
  EXPECT_EQ(CodeOf(ro.error()), "standby_read_only");
  // The table is back under its own name here, so the count covers the failed attempts as well as
  // the read-only one.
  EXPECT_EQ(Sql(*st_, "SELECT COUNT(*) FROM diag_requests")[0].Int(0), 0);
}

// One batch mixes plain requests, a failing one, one with a status row and a duplicate, to show
// that results keep their places and that one failure does not spoil the rest.
TEST_F(ControlDB, EnqueueDiagsAnswersEachRequestAndWakesEachOwnerOnce) {
  device("dev_c", "10.168.0.12", "acct_m");
  // Fails the insert for dev_b alone, while the other rows of the same batch must still be stored.
  Script(*st_, "CREATE TRIGGER no_b BEFORE INSERT ON diag_requests WHEN NEW.device_id = 'dev_b' "
               "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto req = [](const std::string& device, const std::string& owner) {
    return DiagRequest{.DeviceID = device, .OwnerAccountID = owner, .ReaderAccountID = "acct_o", .Action = "wg_peers"};
  };
  DiagRequest recorded = req("dev_a", "acct_o");
  // A different action from the first request for dev_a, so the duplicate below can only match
  // that first one.
  recorded.Action = "get_state";
  recorded.IDPrefix = "ctlreq_";
  recorded.RecordStatus = true;
  // Same device and action as the first request of the batch. Nothing is stored yet when it is
  // examined, so the batch's own record has to catch it.
  DiagRequest dedup = req("dev_a", "acct_o");
  dedup.DedupPending = true;  // finds the first request waiting
  auto got = svc_->Control.EnqueueDiags(
      ctx_, owner_, {req("dev_a", "acct_o"), req("dev_b", "acct_o"), req("dev_c", "acct_m"), recorded, dedup});
  ASSERT_EQ(got.size(), 5u);
  // Indexes 0, 2 and 3 are the stored requests; 1 is the failed write and 4 the duplicate.
  for (std::size_t i : {0u, 2u, 3u}) {
    ASSERT_TRUE(got[i].has_value()) << i << ": " << got[i].error().Text();
    EXPECT_TRUE(got[i]->Enqueued) << i;
    auto q = st_->GetDiagRequest(ctx_, "acct_o", got[i]->ID);  // stored under the reader
    EXPECT_TRUE(q.has_value()) << i;
  }
  EXPECT_TRUE(got[0]->ID.starts_with("diagreq_"));
  EXPECT_TRUE(got[3]->ID.starts_with("ctlreq_"));
  EXPECT_EQ(row(got[3]->ID).Lifecycle, "dispatched");
  EXPECT_FALSE(st_->GetCommandStatus(ctx_, got[0]->ID)->second);
  ASSERT_FALSE(got[1].has_value());
  EXPECT_EQ(CodeOf(got[1].error()), "internal");
  EXPECT_EQ(AsError(got[1].error())->Msg, "enqueue diag wg_peers for dev_b");
  ASSERT_TRUE(got[4].has_value());
  EXPECT_FALSE(got[4]->Enqueued);
  // Five requests less the failed one and the duplicate leave three.
  EXPECT_EQ(Sql(*st_, "SELECT COUNT(*) FROM diag_requests")[0].Int(0), 3);
  // acct_o has two stored requests and one failed one, yet appears once, ahead of acct_m.
  EXPECT_EQ(bumper_->keys, (std::vector<std::string>{"acct_o", "acct_m"}));  // in the order of their requests

  // A box that may not write refuses every request and writes nothing.
  writable_ = false;
  // Cleared so that the last check sees wake-ups of the read-only call alone.
  bumper_->keys.clear();
  auto ro = svc_->Control.EnqueueDiags(ctx_, owner_, {req("dev_a", "acct_o"), req("dev_c", "acct_m")});
  ASSERT_EQ(ro.size(), 2u);
  for (const auto& r : ro) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodeOf(r.error()), "standby_read_only");
  }
  EXPECT_EQ(Sql(*st_, "SELECT COUNT(*) FROM diag_requests")[0].Int(0), 3);
  EXPECT_TRUE(bumper_->keys.empty());
}

// Devices seen at t0 on v2.1.0 (dev_a, linux) and the latest release v2.2.0.
class EnqueueDB : public ControlDB {
 protected:
  // Replaces the service made by ControlDB::SetUp but keeps its bumper. latest_ and threshold_ may
  // be set after New because the callbacks read them at call time; ServerVIP is a plain value and
  // is fixed here.
  void SetUp() override {
    ControlDB::SetUp();
    svc_ = New(Deps{.Store = st_,
                    .Now = [this] { return now_; },
                    .Writable = [this] { return writable_; },
                    .Topology = bumper_,
                    .LatestVersion = [this] { return latest_; },
                    .OnlineThreshold = [this] { return threshold_; },
                    .HasCompleteVersion = [this](std::string_view v) { return complete_.contains(std::string(v)); },
                    .ServerVIP = "10.168.0.10"});  // dev_a's address
    latest_ = "v2.2.0";
    threshold_ = 120s;
    // Gives every device the same version and last-seen time. With now_ 30 seconds later and a
    // threshold of 120 seconds, all of them count as online.
    Script(*st_, "UPDATE devices SET version = 'v2.1.0', last_seen_at = '" + t0_.FormatRFC3339() + "'");
    now_ = t0_.Add(30s);
  }
  // A failed call is recorded as a test failure and yields an empty list, so the caller's own
  // checks still run without touching a missing value.
  std::vector<Outcome> enqueue(const EnqueueRequest& req) {
    auto r = svc_->Control.Enqueue(ctx_, owner_, req);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : std::vector<Outcome>{};
  }
  // For calls that should give a single outcome. Any other number turns into text such as "(2
  // outcomes)", which matches no expected reason and shows the count in the failure message.
  std::string one(const EnqueueRequest& req) {
    auto out = enqueue(req);
    return out.size() == 1 ? out[0].Result : "(" + std::to_string(out.size()) + " outcomes)";
  }
  // The versions HasCompleteVersion accepts. It starts empty, so an explicit target is unavailable
  // until a test adds it.
  std::set<std::string> complete_;
};

// Each case changes columns of dev_a and expects the first refusal its command meets. Neighbouring
// cases show both sides of a rule, such as setting and clearing an exit node on Windows.
TEST_F(EnqueueDB, GateChain) {
  struct Case {
    std::string name;
    std::string set;  // dev_a columns
    EnqueueRequest req;
    std::string want;
  };
  // Ten minutes before t0_ is 630 seconds before now_, well past the threshold of 120.
  const std::string offline = "last_seen_at = '" + t0_.Add(-10min).FormatRFC3339() + "'";
  for (const auto& c : std::vector<Case>{
           {"vpn_down even offline", offline, {.Action = "vpn_down", .OnlineOnly = true}, "skipped_disabled"},
           {"offline", offline, {.Action = "get_state", .OnlineOnly = true}, "skipped_offline"},
           {"below the baseline", "version = 'v1.40.0'", {.Action = "get_state", .BaselineMinVersion = "v1.44.0"},
            "skipped_unsupported"},
           {"no version: split dns", "version = ''", {.Action = "set_split_dns"}, "skipped_unsupported"},
           {"no version: multi relay", "version = ''", {.Action = "set_multi_relay"}, "enqueued"},
           {"below the floor", "", {.Action = "trigger_upgrade", .UpgradeTarget = "v1.92.9"}, "skipped_below_floor"},
           {"explicit target from v2.0.9", "version = 'v2.0.9'",
            {.Action = "trigger_upgrade", .UpgradeTarget = "v2.1.5"}, "skipped_unsupported"},
           {"explicit target not archived", "", {.Action = "trigger_upgrade", .UpgradeTarget = "v2.1.5"},
            "skipped_version_unavailable"},
           {"already current", "version = 'v2.2.0'", {.Action = "trigger_upgrade"}, "skipped_already_current"},
           {"exit node on windows", "os = 'windows', virtual_ip = '10.168.0.99'",
            {.Action = "set_exit_node", .Params = R"({"exitNode":"x"})"}, "skipped_unsupported"},
           {"exit node off on windows", "os = 'windows'", {.Action = "set_exit_node", .Params = R"({"exitNode":""})"},
            "enqueued"},
           {"exit node on the server", "",
            {.Action = "set_exit_node", .Params = R"({"exitNode":"x"})"}, "skipped_unsupported"},
           {"enforce below v1.95.0", "version = 'v1.94.0'",
            {.Action = "set_quality_reroute", .Params = R"({"mode":"enforce"})"}, "skipped_unsupported"},
           {"exempt ips on windows", "os = 'windows'", {.Action = "set_exempt_ips"}, "skipped_unsupported"},
           {"reapply below v1.68.0", "version = 'v1.67.0'", {.Action = "reapply_exit_node"}, "skipped_unsupported"},
       }) {
    SCOPED_TRACE(c.name);
    // Puts dev_a back to its starting state, so no case inherits rows or columns from the one
    // before. The address is the server's own again, which is why the Windows exit-node case sets
    // another: the refusal must come from the system, not the address.
    Script(*st_, "DELETE FROM command_status; DELETE FROM diag_requests; UPDATE devices SET version = 'v2.1.0', "
                 "os = 'linux', virtual_ip = '10.168.0.10', last_seen_at = '" + t0_.FormatRFC3339() +
                 "' WHERE id = 'dev_a'");
    if (!c.set.empty()) Script(*st_, "UPDATE devices SET " + c.set + " WHERE id = 'dev_a'");
    auto req = c.req;
    // Works on a copy, since the case is const and names no device itself.
    req.DeviceIDs = {"dev_a"};
    EXPECT_EQ(one(req), c.want);
  }
}

// Mixes an empty and an unknown id with two valid ones. The empty one disappears, while the
// unknown one keeps its place as "failed".
TEST_F(EnqueueDB, LightCommandsGetARequestAndADispatchedRow) {
  auto out = enqueue({.Action = "get_state", .Params = "{}", .DeviceIDs = {"", "dev_a", "nope", "dev_b"}});
  ASSERT_EQ(out.size(), 3u);  // the empty id gets no outcome
  EXPECT_EQ(out[0].DeviceID, "dev_a");
  EXPECT_EQ(out[0].Result, "enqueued");
  EXPECT_EQ(out[1].Result, "failed");
  EXPECT_EQ(out[2].Result, "enqueued");
  // The join on the request id proves that both rows of a command share it; a command with only
  // one of its rows would be missing from the result.
  auto rows = Sql(*st_, "SELECT cs.request_id, cs.lifecycle, cs.baseline, dr.status FROM command_status cs "
                        "JOIN diag_requests dr ON dr.id = cs.request_id ORDER BY cs.device_id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(std::string(rows[0].Text(0)).starts_with("ctlreq_"));
  EXPECT_EQ(rows[0].Text(1), "dispatched");
  EXPECT_EQ(rows[0].Text(2), "v2.1.0");
  EXPECT_EQ(rows[0].Text(3), "pending");
  // dev_a and dev_b belong to the same account, so two stored commands wake it once.
  EXPECT_EQ(bumper_->keys, (std::vector<std::string>{"acct_o"}));  // once per account
}

// Both devices share an account, so dispatch moves just its head to running while the other row
// waits; both are still reported as "enqueued".
TEST_F(EnqueueDB, UpgradesQueueAndTheHeadIsDispatchedAtOnce) {
  auto out = enqueue({.Action = "trigger_upgrade", .DeviceIDs = {"dev_a", "dev_b"}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Result, "enqueued");
  EXPECT_EQ(out[1].Result, "enqueued");
  auto rows = Sql(*st_, "SELECT lifecycle, target FROM command_status ORDER BY device_id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Text(0), "running");
  // The call named no target, so the row carries the latest release at the time of the call.
  EXPECT_EQ(rows[0].Text(1), "v2.2.0");
  EXPECT_EQ(rows[1].Text(0), "queued");
  // A second batch while one runs is busy.
  EXPECT_EQ(one({.Action = "trigger_upgrade", .DeviceIDs = {"dev_b"}}), "skipped_busy");
  // A pause refuses every device.
  Script(*st_, "DELETE FROM command_status");
  ASSERT_TRUE(st_->SetSetting(ctx_, store::UpgradePauseKey, R"({"state":"on"})", now_).has_value());
  EXPECT_EQ(one({.Action = "trigger_upgrade", .DeviceIDs = {"dev_b"}}), "skipped_paused");
}

// OnlineOnly is not set, so the gate lets the offline device through. The row is written, dispatch
// ends it, and the outcome is taken from the ended row.
TEST_F(EnqueueDB, AnUpgradeThatEndsAtDispatchIsReportedSo) {
  Script(*st_, "UPDATE devices SET last_seen_at = '" + t0_.Add(-10min).FormatRFC3339() + "' WHERE id = 'dev_a'");
  EXPECT_EQ(one({.Action = "trigger_upgrade", .DeviceIDs = {"dev_a"}}), "skipped_offline");
}

// Every status row write fails here. For an upgrade that row is the command itself, for a light
// command it is only a record beside the request, hence the two different outcomes.
TEST_F(EnqueueDB, AFailedUpgradeRowWriteIsAFailure) {
  Script(*st_, "CREATE TRIGGER no_rows BEFORE INSERT ON command_status BEGIN SELECT RAISE(ABORT, 'full'); END");
  testing::LogCapture log;
  EXPECT_EQ(one({.Action = "trigger_upgrade", .DeviceIDs = {"dev_a"}}), "failed");
  EXPECT_EQ(Sql(*st_, "SELECT COUNT(*) FROM diag_requests")[0].Int(0), 0);  // nothing dispatched
  // A light command keeps its request and reports it queued.
  EXPECT_EQ(one({.Action = "get_state", .DeviceIDs = {"dev_a"}}), "enqueued");
  // The one request is that of the light command, so the failed upgrade stored none.
  EXPECT_EQ(Sql(*st_, "SELECT COUNT(*) FROM diag_requests")[0].Int(0), 1);
  // One line for each of the two calls, since the missing status row is logged in either case.
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(EnqueueDB, OneDevicesFailedWriteLeavesTheOthersQueued) {
  // However the write of one device's command fails (the statement undone,
  // or the whole transaction dropped by SQLite), the other devices of the
  // call keep their request and status row.
  for (const std::string kind : {"ABORT", "ROLLBACK"}) {
    SCOPED_TRACE(kind);
    // The trigger from the first pass has to be dropped before it can be created again with the
    // other kind of failure.
    Script(*st_, "DELETE FROM diag_requests; DELETE FROM command_status; DROP TRIGGER IF EXISTS no_a;"
                 "CREATE TRIGGER no_a BEFORE INSERT ON diag_requests WHEN NEW.device_id = 'dev_a' "
                 "BEGIN SELECT RAISE(" + kind + ", 'disk full'); END");
    auto out = enqueue({.Action = "get_state", .DeviceIDs = {"dev_a", "dev_b"}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].Result, "failed");
    EXPECT_EQ(out[1].Result, "enqueued");
    // With a single row left, the concatenation is just its device id; a surviving row of dev_a
    // would show up as a second name.
    EXPECT_EQ(Sql(*st_, "SELECT group_concat(device_id) FROM diag_requests")[0].Text(0), "dev_b");
    EXPECT_EQ(Sql(*st_, "SELECT group_concat(device_id) FROM command_status")[0].Text(0), "dev_b");
  }
}

// The full readback is from t0_ and the receipt from two seconds later, so the newest answer
// carries no mode and the older full state must supply it.
TEST_F(EnqueueDB, LastQualityRerouteSkipsAReceipt) {
  readback("ctlreq_full", R"({"qualityReroute":"enforce","version":"v2.1.0"})", "", t0_);
  light("ctlreq_exit", "set_exit_node", t0_.Add(1s));
  answer("ctlreq_exit", R"({"accepted":true})", "", t0_.Add(2s));
  auto dev = st_->GetDevice(ctx_, "dev_a");
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(svc_->Control.LastQualityReroute(ctx_, *dev), "enforce");
  // With that mode a target below the enforce boundary is refused.
  complete_ = {"v1.94.0"};
  // The target was marked as available just above, so the refusal can only come from a check on
  // the target other than availability, here the one for the enforce mode.
  EXPECT_EQ(one({.Action = "trigger_upgrade", .DeviceIDs = {"dev_a"}, .UpgradeTarget = "v1.94.0"}),
            "skipped_enforce_precheck");
}

}  // namespace
}  // namespace coordsvc
