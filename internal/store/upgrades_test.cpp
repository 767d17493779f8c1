/*
 * These tests drive the batch calls for upgrades, control commands, diagnostics requests and login
 * switches, then read the tables back with SQL. Rows are planted directly by SQL, and triggers
 * that raise an error make one chosen item of a batch fail in three different ways. The batch
 * tests share one pattern: the failed item is undone alone, the others keep their writes, and a
 * run without failures is a single commit, counted by a hook on the connection. The remaining
 * tests cover single dispatches, the fleet-wide stop and the rule for replacing an upgrade result.
 */
#include "internal/store/upgrades.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "internal/store/devicerows_testutil.h"

namespace store {
namespace {

using testing::Script;

// The helpers insert rows with plain SQL, so a test can start from states the store's own calls
// would not leave, such as a running command without a request. Values are pasted into the
// statement and so must not contain quotes.
class UpgradesTest : public testing::DeviceRowsTest {
 protected:
  // A command row of an upgrade in the given lifecycle.
  void Command(const std::string& id, const std::string& device, const std::string& lifecycle,
               const std::string& created, const std::string& action = "trigger_upgrade") {
    // updated_at starts equal to created_at, so a different value later shows that the code under
    // test wrote the row.
    Script(st(), fmt::format("INSERT INTO command_status (request_id, account_id, device_id, action, lifecycle, "
                             "created_at, updated_at) VALUES ('{}', 'acct', '{}', '{}', '{}', '{}', '{}')",
                             id, device, action, lifecycle, created, created));
  }
  // A request row; delivered empty means NULL.
  void Request(const std::string& id, const std::string& device, const std::string& status,
               const std::string& expires, const std::string& delivered = "",
               const std::string& action = "trigger_upgrade") {
    // The delivery time is the one field that may be NULL, so its quotes are added here and not in
    // the format string.
    Script(st(), fmt::format("INSERT INTO diag_requests (id, account_id, device_id, action, status, created_at, "
                             "delivered_at, expires_at) VALUES ('{}', 'acct', '{}', '{}', '{}', "
                             "'2026-05-19T09:00:00Z', {}, '{}')",
                             id, device, action, status, delivered.empty() ? "NULL" : "'" + delivered + "'",
                             expires));
  }
  static DiagRequestRow Dispatch(const std::string& id, const std::string& device, const std::string& now) {
    DiagRequestRow r;
    r.ID = id;
    r.AccountID = "acct";
    r.DeviceID = device;
    r.Action = "trigger_upgrade";
    r.Params = R"({"version":"1.2.0"})";
    r.Status = "pending";
    r.CreatedBy = "orchestrator";
    r.CreatedAt = At(now);
    // Ten minutes of life: a request made at 10:00:00 expires at 10:10:00, which the "fresh" check
    // reads back.
    r.ExpiresAt = At(now).Add(std::chrono::minutes(10));
    return r;
  }
};

TEST_F(UpgradesTest, DispatchFlipsQueuedAndEnqueuesUnlessPending) {
  const std::string now = "2026-05-19T10:00:00Z";
  Command("fresh", "dev-a", "queued", "2026-05-19T09:50:00Z");
  Command("busy", "dev-b", "queued", "2026-05-19T09:50:00Z");
  Request("earlier-b", "dev-b", "pending", "2026-05-19T10:05:00Z");  // still pending, unexpired
  Command("stale", "dev-c", "queued", "2026-05-19T09:50:00Z");
  Request("earlier-c", "dev-c", "pending", "2026-05-19T10:00:00Z");  // expired at now
  Command("running", "dev-d", "running", "2026-05-19T09:50:00Z");
  Command("over", "dev-e", "failed", "2026-05-19T09:50:00Z");

  struct Case {
    std::string id, device;
    bool want;
    std::string lifecycle;
    bool requestInserted;
  };
  // All three queued rows flip to running, but "busy" gets no request of its own because earlier-b
  // is still pending. earlier-c expires exactly at the dispatch time and so no longer blocks
  // "stale". Rows that are running, failed or missing give false and change nothing.
  for (const auto& c : std::vector<Case>{{"fresh", "dev-a", true, "running", true},
                                         {"busy", "dev-b", true, "running", false},
                                         {"stale", "dev-c", true, "running", true},
                                         {"running", "dev-d", false, "running", false},
                                         {"over", "dev-e", false, "failed", false},
                                         {"missing", "dev-f", false, "<no row>", false}}) {
    auto d = st().DispatchUpgrade(bg, Dispatch(c.id, c.device, now), "sess-9", At("2026-05-19T10:25:00Z"));
    ASSERT_TRUE(d.has_value()) << c.id << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.id;
    EXPECT_EQ(One("SELECT lifecycle FROM command_status WHERE request_id = '" + c.id + "'"), c.lifecycle) << c.id;
    EXPECT_EQ(One("SELECT COUNT(*) FROM diag_requests WHERE id = '" + c.id + "'"), c.requestInserted ? "1" : "0")
        << c.id;
  }
  // The text begins with a bar because the reason is empty. The row chosen is "busy", which shows
  // that the deadline and session are recorded even when no request is inserted.
  EXPECT_EQ(One("SELECT reason || '|' || confirm_deadline || '|' || updated_at || '|' || baseline_session_id "
                "FROM command_status WHERE request_id = 'busy'"),
            "|2026-05-19T10:25:00Z|2026-05-19T10:00:00Z|sess-9");
  EXPECT_EQ(One("SELECT status || '|' || created_by || '|' || expires_at || '|' || params FROM diag_requests "
                "WHERE id = 'fresh'"),
            R"(pending|orchestrator|2026-05-19T10:10:00Z|{"version":"1.2.0"})");

  // A second dispatch of the same row loses.
  auto again = st().DispatchUpgrade(bg, Dispatch("fresh", "dev-a", now), "sess-9", At("2026-05-19T10:25:00Z"));
  // Losing is a normal result, not an error: the call succeeds and carries false.
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST_F(UpgradesTest, DispatchRollsBackWhenTheInsertFails) {
  Command("dup", "dev-a", "queued", "2026-05-19T09:50:00Z");
  // A finished request already holds the id: the insert fails.
  Request("dup", "dev-a", "done", "2026-05-19T09:10:00Z");
  // The finished request does not count as pending, so the dispatch goes on to the insert and
  // fails there, after the row was already flipped.
  auto d = st().DispatchUpgrade(bg, Dispatch("dup", "dev-a", "2026-05-19T10:00:00Z"), "", At("2026-05-19T10:25:00Z"));
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Text().starts_with("dispatch upgrade: enqueue diag request: ")) << d.error().Text();
  // Still queued, which proves the flip was rolled back and the upgrade can be dispatched again.
  EXPECT_EQ(One("SELECT lifecycle FROM command_status WHERE request_id = 'dup'"), "queued");
}

// Commits on the store's writer while alive.
class CommitCounter {
 public:
  // Counting starts at construction, so tests create the counter after their setup statements;
  // otherwise those commits would be counted too.
  explicit CommitCounter(sqliteStore& st) : st_(st) { hook(true); }
  // The hook holds a pointer to n_, so it must be removed before the counter goes away.
  ~CommitCounter() { hook(false); }
  int commits() const { return n_; }

 private:
  void hook(bool on) {
    (void)st_.coreForTest().withConn(base::Context::Background(), [&](Exec& db) -> base::Result<void> {
      // The plus sign turns the lambda into a plain function pointer, which the C interface takes.
      // It returns 0 after counting, since a non-zero return would make SQLite turn the commit
      // into a rollback.
      sqlite3_commit_hook(
          db.raw(), on ? +[](void* p) { return ++*static_cast<int*>(p), 0; } : nullptr, on ? &n_ : nullptr);
      return {};
    });
  }
  sqliteStore& st_;
  int n_ = 0;
};

// However a write fails (a statement undone, a partial statement kept, the
// whole transaction rolled back by SQLite), a batch keeps every other
// item's writes, and only its failed item's.
const std::vector<std::string> kRaiseKinds = {"ABORT", "FAIL", "ROLLBACK"};

// Runs one batch under each kind of failure, with the failing item second, so that there is work
// before it to preserve and work after it to carry on with.
TEST_F(UpgradesTest, DispatchesOfOnePassAreOneCommitAndFailAlone) {
  for (const auto& kind : kRaiseKinds) {
    SCOPED_TRACE(kind);
    // Each round starts from empty tables and without the previous round's trigger.
    Script(st(), "DELETE FROM command_status; DELETE FROM diag_requests; DROP TRIGGER IF EXISTS no_b");
    const std::string now = "2026-05-19T10:00:00Z";
    for (const char* d : {"dev-a", "dev-b", "dev-c"}) Command(std::string("up-") + d, d, "queued", "2026-05-19T09:50:00Z");
    // This command is already over, so its dispatch should return false rather than an error.
    Command("up-done", "dev-d", "failed", "2026-05-19T09:50:00Z");
    std::vector<UpgradeDispatch> batch;
    // dev-c comes last, behind both the failed item and the one that is not queued.
    for (const char* d : {"dev-a", "dev-b", "dev-d", "dev-c"}) {
      batch.push_back(UpgradeDispatch{.Request = Dispatch(std::string("up-") + d, d, now),
                                      .BaselineSessionID = "sess-9",
                                      .ConfirmDeadline = At("2026-05-19T10:25:00Z")});
    }
    {
      // An empty batch returns before it opens a transaction, so there is nothing to commit.
      CommitCounter count(st());
      auto clean = st().DispatchUpgrades(bg, {});
      EXPECT_TRUE(clean.empty());
      EXPECT_EQ(count.commits(), 0);
    }
    // The trigger refuses the request insert for dev-b, a step that comes after its command was
    // flipped to running.
    Script(st(), "CREATE TRIGGER no_b BEFORE INSERT ON diag_requests WHEN NEW.device_id = 'dev-b' "
                 "BEGIN SELECT RAISE(" + kind + ", 'disk full'); END");
    auto got = st().DispatchUpgrades(bg, batch);
    // One result per dispatch in input order, also when the batch was lost and its items ran again
    // one by one.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[0].has_value() && *got[0]);
    ASSERT_FALSE(got[1].has_value());
    EXPECT_NE(got[1].error().Text().find("disk full"), std::string::npos) << got[1].error().Text();
    EXPECT_TRUE(got[2].has_value() && !*got[2]);  // no longer queued
    EXPECT_TRUE(got[3].has_value() && *got[3]);
    // up-dev-b is back to queued although its flip had run, while the dispatches on both sides of
    // it stayed.
    EXPECT_EQ(One("SELECT group_concat(request_id || '=' || lifecycle, ' ') FROM "
                  "(SELECT * FROM command_status ORDER BY request_id)"),
              "up-dev-a=running up-dev-b=queued up-dev-c=running up-done=failed");
    // Each dispatched command has exactly one request. A second run of the items leaves no
    // duplicates, since the first run's writes were rolled back.
    EXPECT_EQ(One("SELECT group_concat(id, ' ') FROM (SELECT id FROM diag_requests ORDER BY id)"), "up-dev-a up-dev-c");
  }
  // Without a failure the whole pass is one commit.
  Script(st(), "DROP TRIGGER no_b; DELETE FROM command_status; DELETE FROM diag_requests");
  std::vector<UpgradeDispatch> batch;
  for (const char* d : {"dev-a", "dev-b", "dev-c"}) {
    Command(std::string("up-") + d, d, "queued", "2026-05-19T09:50:00Z");
    batch.push_back(UpgradeDispatch{.Request = Dispatch(std::string("up-") + d, d, "2026-05-19T10:00:00Z"),
                                    .ConfirmDeadline = At("2026-05-19T10:25:00Z")});
  }
  // Created after the rows are planted, so the one commit expected below is that of the batch.
  CommitCounter count(st());
  for (const auto& r : st().DispatchUpgrades(bg, batch)) EXPECT_TRUE(r.has_value() && *r);
  EXPECT_EQ(count.commits(), 1);
  EXPECT_EQ(One("SELECT COUNT(*) FROM command_status WHERE lifecycle = 'running'"), "3");
}

// Covers the two places where a control command can fail, its request and its status row, and how
// each is reported.
TEST_F(UpgradesTest, ControlCommandsAreOneCommitAndFailAlone) {
  // A command that goes out at once: its request and its status row carry the same id.
  auto light = [](const std::string& id, const std::string& device) {
    DiagRequestRow r = Dispatch(id, device, "2026-05-19T10:00:00Z");
    r.Action = "get_state";
    r.CreatedBy = "ui";
    return ControlCommand{.Request = r,
                          .Status = CommandStatusRow{.RequestID = id,
                                                     .AccountID = "acct",
                                                     .DeviceID = device,
                                                     .Action = "get_state",
                                                     .Lifecycle = "dispatched",
                                                     .ConfirmDeadline = At("2026-05-19T10:01:30Z"),
                                                     .CreatedAt = At("2026-05-19T10:00:00Z"),
                                                     .UpdatedAt = At("2026-05-19T10:00:00Z")}};
  };
  // A queued upgrade has no request yet, so it is the same command with the request removed.
  auto upgrade = [&](const std::string& id, const std::string& device) {
    ControlCommand c = light(id, device);
    c.Request.reset();
    c.Status.Action = "trigger_upgrade";
    c.Status.Lifecycle = "queued";
    return c;
  };
  const std::vector<ControlCommand> batch = {
      light("ok-a", "dev-a"),
      light("dup", "dev-b"),          // its id is taken: nothing of it is written
      light("no-status", "dev-c"),    // its status row fails: the request stays
      upgrade("up-fails", "dev-c"),   // an upgrade's status row is all of it
      upgrade("up-ok", "dev-a"),
  };
  for (const auto& kind : kRaiseKinds) {
    SCOPED_TRACE(kind);
    Script(st(), "DELETE FROM command_status; DELETE FROM diag_requests; DROP TRIGGER IF EXISTS no_c");
    // The finished request already holds the id "dup", so inserting another with that id fails.
    Request("dup", "dev-b", "done", "2026-05-19T09:10:00Z");
    // The trigger sits on command_status, so a command for dev-c gets past its request and fails
    // on the second write.
    Script(st(), "CREATE TRIGGER no_c BEFORE INSERT ON command_status WHEN NEW.device_id = 'dev-c' "
                 "BEGIN SELECT RAISE(" + kind + ", 'disk full'); END");
    auto got = st().EnqueueControlCommands(bg, batch);
    ASSERT_EQ(got.size(), batch.size());
    EXPECT_FALSE(got[0].RequestErr || got[0].StatusErr);
    // The failed request is the reported error, and the status list below shows that no status row
    // was written for "dup".
    ASSERT_TRUE(got[1].RequestErr);
    EXPECT_TRUE(got[1].RequestErr->Text().starts_with("enqueue diag request: ")) << got[1].RequestErr->Text();
    EXPECT_FALSE(got[4].RequestErr || got[4].StatusErr);
    // With no request to keep, the whole upgrade failed, and the error is placed on the status row
    // for all three kinds of failure.
    ASSERT_TRUE(got[3].StatusErr);
    EXPECT_FALSE(got[3].RequestErr);
    EXPECT_NE(got[3].StatusErr->Text().find("disk full"), std::string::npos);
    // These two commands stand at the start and the end of the batch, so both survived the three
    // failures between them.
    EXPECT_EQ(One("SELECT group_concat(request_id, ' ') FROM (SELECT request_id FROM command_status "
                  "ORDER BY request_id)"),
              "ok-a up-ok");
    if (kind == "ROLLBACK") {
      // SQLite took the request with the failed transaction: nothing of
      // the command is left, and it is reported so.
      EXPECT_TRUE(got[2].RequestErr);
      EXPECT_EQ(One("SELECT group_concat(id, ' ') FROM (SELECT id FROM diag_requests ORDER BY id)"), "dup ok-a");
    } else {
      // The request was written and kept, so only the status error is set, and "no-status" appears
      // among the requests below.
      EXPECT_FALSE(got[2].RequestErr);
      EXPECT_TRUE(got[2].StatusErr);
      EXPECT_EQ(One("SELECT group_concat(id, ' ') FROM (SELECT id FROM diag_requests ORDER BY id)"),
                "dup no-status ok-a");
    }
  }
  Script(st(), "DROP TRIGGER no_c; DELETE FROM command_status; DELETE FROM diag_requests");
  CommitCounter count(st());
  auto got = st().EnqueueControlCommands(bg, {light("x", "dev-a"), light("y", "dev-b"), upgrade("z", "dev-c")});
  for (const auto& w : got) EXPECT_FALSE(w.RequestErr || w.StatusErr);
  EXPECT_EQ(count.commits(), 1);
  // The two counts are joined as text, not added: "3" status rows followed by "2" requests, since
  // the upgrade has none.
  EXPECT_EQ(One("SELECT COUNT(*) FROM command_status") + One("SELECT COUNT(*) FROM diag_requests"), "32");
}

// A diagnostics request is a single row, so here an item either succeeds or leaves nothing. The
// batch fails in two ways, through a taken id and through the trigger.
TEST_F(UpgradesTest, DiagRequestsAreOneCommitAndFailAlone) {
  auto req = [](const std::string& id, const std::string& device) {
    DiagRequestRow r = Dispatch(id, device, "2026-05-19T10:00:00Z");
    r.Action = "wg_peers";
    r.CreatedBy = "ui";
    return r;
  };
  const std::vector<DiagRequestRow> batch = {req("ok-a", "dev-a"), req("dup", "dev-b"), req("fails", "dev-c"),
                                             req("ok-d", "dev-d")};
  for (const auto& kind : kRaiseKinds) {
    SCOPED_TRACE(kind);
    Script(st(), "DELETE FROM diag_requests; DROP TRIGGER IF EXISTS no_c");
    Request("dup", "dev-b", "done", "2026-05-19T09:10:00Z");
    Script(st(), "CREATE TRIGGER no_c BEFORE INSERT ON diag_requests WHEN NEW.device_id = 'dev-c' "
                 "BEGIN SELECT RAISE(" + kind + ", 'disk full'); END");
    // "dup" fails on its id before the trigger stops "fails", so two failures in a row must still
    // let ok-d through.
    auto got = st().EnqueueDiagRequests(bg, batch);
    ASSERT_EQ(got.size(), batch.size());
    EXPECT_TRUE(got[0].has_value());
    ASSERT_FALSE(got[1].has_value());
    EXPECT_TRUE(got[1].error().Text().starts_with("enqueue diag request: ")) << got[1].error().Text();
    ASSERT_FALSE(got[2].has_value());
    EXPECT_NE(got[2].error().Text().find("disk full"), std::string::npos) << got[2].error().Text();
    EXPECT_TRUE(got[3].has_value());
    // "dup" is still done: the refused insert did not overwrite the finished request that owns the
    // id.
    EXPECT_EQ(One("SELECT group_concat(id || '=' || status, ' ') FROM (SELECT * FROM diag_requests ORDER BY id)"),
              "dup=done ok-a=pending ok-d=pending");
  }
  Script(st(), "DROP TRIGGER no_c; DELETE FROM diag_requests");
  CommitCounter count(st());
  // The counter is already active, so this also shows that an empty batch commits nothing.
  EXPECT_TRUE(st().EnqueueDiagRequests(bg, {}).empty());
  EXPECT_EQ(count.commits(), 0);
  // "x" and "z" go to the same device with the same action and both are stored. The pending check
  // that dispatching makes does not apply here.
  for (const auto& r : st().EnqueueDiagRequests(bg, {req("x", "dev-a"), req("y", "dev-b"), req("z", "dev-a")})) {
    EXPECT_TRUE(r.has_value());
  }
  EXPECT_EQ(count.commits(), 1);
  EXPECT_EQ(One("SELECT COUNT(*) FROM diag_requests"), "3");
}

// Each change has two writes, the switch and a row telling its outcome. The test checks that the
// row matches the outcome and that losing the row does not undo the switch.
TEST_F(UpgradesTest, KeyExpirySwitchesAndTheirRowsAreOneCommitAndFailAlone) {
  Account("acct");
  Account("other");
  Device("dev-a", "acct");
  // This device belongs to another account, which lets the test tell whose account the result
  // names.
  Device("dev-b", "other");
  Device("dev-c", "acct");
  // The third argument makes the device revoked, and the switch must leave such a device alone.
  Device("dev-r", "acct", true);
  // Both outcomes share one request id and differ in lifecycle and reason, so the stored row tells
  // which of them was used.
  auto change = [](const std::string& device) {
    CommandStatusRow done{.RequestID = "flag-" + device,
                          .AccountID = "acct",
                          .DeviceID = device,
                          .Action = "set_longlived",
                          .Lifecycle = "succeeded",
                          .CreatedAt = At("2026-05-19T10:00:00Z"),
                          .UpdatedAt = At("2026-05-19T10:00:00Z")};
    CommandStatusRow failed = done;
    failed.Lifecycle = "failed";
    failed.Reason = "not set";
    return KeyExpiryChange{.DeviceID = device, .Done = done, .Failed = failed};
  };
  const std::vector<KeyExpiryChange> batch = {change("dev-a"), change("dev-missing"), change("dev-r"),
                                              change("dev-c"), change("dev-b")};
  // One string shows the switch of all devices in id order, so a change to the wrong device is
  // noticed too.
  auto flags = [&] {
    return One("SELECT group_concat(id || '=' || key_expiry_disabled, ' ') FROM (SELECT * FROM devices ORDER BY id)");
  };
  auto rows = [&] {
    return One("SELECT group_concat(device_id || '=' || lifecycle, ' ') FROM "
               "(SELECT * FROM command_status ORDER BY device_id)");
  };
  for (const auto& kind : kRaiseKinds) {
    SCOPED_TRACE(kind);
    // Switches are set back to 0, or a value left from the previous round could pass for a new
    // write.
    Script(st(), "DELETE FROM command_status; DROP TRIGGER IF EXISTS no_c; UPDATE devices SET key_expiry_disabled = 0");
    Script(st(), "CREATE TRIGGER no_c BEFORE INSERT ON command_status WHEN NEW.device_id = 'dev-c' "
                 "BEGIN SELECT RAISE(" + kind + ", 'disk full'); END");
    auto got = st().SetKeyExpiryDisabledRecorded(bg, batch, true);
    ASSERT_EQ(got.size(), batch.size());
    EXPECT_FALSE(got[0].SwitchErr || got[0].StatusErr);
    EXPECT_EQ(got[0].AccountID, "acct");
    for (std::size_t i : {1u, 2u}) {  // missing, revoked: the failure row
      ASSERT_TRUE(got[i].SwitchErr) << i;
      // Unknown and revoked devices give the same error, and each still gets its failure row
      // without a status error.
      EXPECT_TRUE(base::Is(*got[i].SwitchErr, ErrNotFound)) << got[i].SwitchErr->Text();
      EXPECT_FALSE(got[i].StatusErr) << i;
    }
    EXPECT_FALSE(got[4].SwitchErr || got[4].StatusErr);
    // The account comes from the device row, not from the command row, which says "acct".
    EXPECT_EQ(got[4].AccountID, "other");
    // dev-c can be switched, but the trigger blocks the row that should record it.
    ASSERT_TRUE(got[3].StatusErr);
    EXPECT_NE(got[3].StatusErr->Text().find("disk full"), std::string::npos);
    // dev-c has no row at all, while the two devices that could not be switched have theirs.
    EXPECT_EQ(rows(), "dev-a=succeeded dev-b=succeeded dev-missing=failed dev-r=failed");
    if (kind == "ROLLBACK") {
      // SQLite took the switch with the failed transaction: nothing of the
      // change is left, and it is reported so.
      EXPECT_TRUE(got[3].SwitchErr);
      EXPECT_EQ(flags(), "dev-a=1 dev-b=1 dev-c=0 dev-r=0");
    } else {
      EXPECT_FALSE(got[3].SwitchErr);
      // Here the switch of dev-c stays on although its row is missing.
      EXPECT_EQ(flags(), "dev-a=1 dev-b=1 dev-c=1 dev-r=0");
    }
  }
  Script(st(), "DROP TRIGGER no_c; DELETE FROM command_status");
  CommitCounter count(st());
  // Switching off again after the trigger is gone: three switches and three rows, still a single
  // commit.
  for (const auto& w : st().SetKeyExpiryDisabledRecorded(bg, {change("dev-a"), change("dev-b"), change("dev-c")},
                                                         false)) {
    EXPECT_FALSE(w.SwitchErr || w.StatusErr);
  }
  EXPECT_EQ(count.commits(), 1);
  EXPECT_EQ(flags(), "dev-a=0 dev-b=0 dev-c=0 dev-r=0");
  EXPECT_EQ(rows(), "dev-a=succeeded dev-b=succeeded dev-c=succeeded");
}

// Builds a fleet in which every way of being in flight occurs once, then checks the tally, what
// was cancelled and what was left alone.
TEST_F(UpgradesTest, StopTalliesAndCancels) {
  const std::string now = "2026-05-19T10:00:00Z";
  // dev-a: one queued and two in flight; one of its requests was delivered.
  Command("a-queued", "dev-a", "queued", "2026-05-19T09:10:00Z");
  Command("a-run1", "dev-a", "running", "2026-05-19T09:00:00Z");
  Request("a-run1", "dev-a", "pending", "2026-05-19T10:10:00Z", "2026-05-19T09:01:00Z");
  Command("a-run2", "dev-a", "running", "2026-05-19T09:05:00Z");
  Request("a-run2", "dev-a", "pending", "2026-05-19T10:10:00Z", "2026-05-19T09:06:00Z");
  // dev-b: in flight, request never delivered and still pending: not picked.
  Command("b-run", "dev-b", "running", "2026-05-19T09:20:00Z");
  Request("b-run", "dev-b", "pending", "2026-05-19T10:10:00Z");
  // dev-c: in flight whose request is missing: picked.
  Command("c-run", "dev-c", "running", "2026-05-19T09:30:00Z");
  // dev-d: in flight, request answered but undelivered: picked.
  Command("d-run", "dev-d", "dispatched", "2026-05-19T09:40:00Z");
  Request("d-run", "dev-d", "done", "2026-05-19T10:10:00Z");
  // Untouched: a finished upgrade, a light action, an expired request.
  Command("e-done", "dev-e", "succeeded", "2026-05-19T09:00:00Z");
  Command("light", "dev-e", "dispatched", "2026-05-19T09:00:00Z", "set_exit_node");
  Request("light", "dev-e", "pending", "2026-05-19T10:10:00Z", "", "set_exit_node");
  Request("expired", "dev-e", "pending", "2026-05-19T09:30:00Z");

  auto res = st().StopUpgrades(bg, "operator stop", At(now));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->Queued, 1);
  // a-run1, a-run2, b-run, c-run and d-run; "dispatched" counts as in flight just like "running".
  EXPECT_EQ(res->InFlight, 5);
  // dev-a to dev-d. dev-a has three commands but counts once, and dev-e has no unfinished upgrade.
  EXPECT_EQ(res->Devices, 4);
  // Ordered by the age of the commands, and dev-a is listed once despite two delivered requests.
  // dev-b is absent because its request was still waiting.
  EXPECT_EQ(res->AlreadyPicked, (std::vector<std::string>{"dev-a", "dev-c", "dev-d"}));
  EXPECT_EQ(res->DiagCancelled, 3);  // a-run1, a-run2, b-run

  // Reason and time are written on cancelled rows only. The finished upgrade and the other action
  // keep an empty reason and their old time.
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"a-queued", "cancelled|operator stop|2026-05-19T10:00:00Z"},
           {"a-run1", "cancelled|operator stop|2026-05-19T10:00:00Z"},
           {"d-run", "cancelled|operator stop|2026-05-19T10:00:00Z"},
           {"e-done", "succeeded||2026-05-19T09:00:00Z"},
           {"light", "dispatched||2026-05-19T09:00:00Z"}}) {
    EXPECT_EQ(One("SELECT lifecycle || '|' || reason || '|' || updated_at FROM command_status WHERE request_id = '" +
                  id + "'"),
              want)
        << id;
  }
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"a-run1", "cancelled"}, {"b-run", "cancelled"}, {"d-run", "done"},
           {"light", "pending"}, {"expired", "pending"}}) {
    // d-run's command is cancelled but its request stays done, because only pending requests are
    // cancelled. The expired one stays pending.
    EXPECT_EQ(One("SELECT status FROM diag_requests WHERE id = '" + id + "'"), want) << id;
  }
  // Cancelled requests are no longer handed out.
  auto list = st().ListActiveDiagRequestsForDevice(bg, "dev-b", At(now));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());

  // A second stop finds nothing left, which shows that cancelled commands count as finished and
  // that stopping twice does no harm.
  auto idle = st().StopUpgrades(bg, "again", At(now));
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->Queued + idle->InFlight + idle->Devices + idle->DiagCancelled, 0);
  EXPECT_TRUE(idle->AlreadyPicked.empty());
}

// The start time decides which report is kept, whatever order the reports arrive in.
TEST_F(UpgradesTest, ResultReplacedOnlyByALaterStart) {
  UpgradeResultRow first{.DeviceID = "dev-a", .Target = "1.2.0", .State = "failed", .Error = "disk full",
                         .StartedAt = At("2026-05-19T10:00:00Z"), .FinishedAt = {},
                         .ReportedAt = At("2026-05-19T10:05:00Z")};
  ASSERT_TRUE(st().UpsertUpgradeResult(bg, first).has_value());
  // A missing finish time is stored as empty text, not as a formatted zero time.
  EXPECT_EQ(One("SELECT finished_at FROM device_upgrade_result"), "");
  struct Case {
    std::string started, error, wantError, wantReported;
  };
  // The stored report started at 10:00. A report with the same or an older start is accepted but
  // ignored, so "disk full" stays; the one from 11:00 replaces it, with a report time of 11:05.
  for (const auto& c : std::vector<Case>{
           {"2026-05-19T10:00:00Z", "same start", "disk full", "2026-05-19T10:05:00Z"},
           {"2026-05-19T09:00:00Z", "older start", "disk full", "2026-05-19T10:05:00Z"},
           {"2026-05-19T11:00:00Z", "newer start", "newer start", "2026-05-19T11:05:00Z"}}) {
    UpgradeResultRow r = first;
    r.StartedAt = At(c.started);
    r.Error = c.error;
    r.FinishedAt = At(c.started).Add(std::chrono::minutes(1));
    r.ReportedAt = At(c.started).Add(std::chrono::minutes(5));
    // The call succeeds even when the report is ignored, so the read below is what tells the cases
    // apart.
    ASSERT_TRUE(st().UpsertUpgradeResult(bg, r).has_value());
    auto got = st().LatestUpgradeResult(bg, "dev-a");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Error, c.wantError) << c.error;
    EXPECT_EQ(got->ReportedAt, At(c.wantReported)) << c.error;
  }
  auto got = st().LatestUpgradeResult(bg, "dev-a");
  // One minute after the 11:00 start, so the finish time was replaced along with the error.
  EXPECT_EQ(got->FinishedAt, At("2026-05-19T11:01:00Z"));

  // No finish time reads back as the zero time; no row is ErrNotFound.
  UpgradeResultRow open{.DeviceID = "dev-b", .Target = "1.2.0", .State = "failed", .Error = "",
                        .StartedAt = At("2026-05-19T10:00:00Z"), .FinishedAt = {},
                        .ReportedAt = At("2026-05-19T10:05:00Z")};
  ASSERT_TRUE(st().UpsertUpgradeResult(bg, open).has_value());
  auto b = st().LatestUpgradeResult(bg, "dev-b");
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->FinishedAt.IsZero());
  auto none = st().LatestUpgradeResult(bg, "dev-z");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().SameAs(ErrNotFound));
}

}  // namespace
}  // namespace store
