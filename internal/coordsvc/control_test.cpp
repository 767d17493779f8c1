/*
 * Runs EnqueueDiag against a real store and reads the rows back. The first test follows one
 * request through a write with a status row, a duplicate that is skipped and a plain second write;
 * the second covers a failed duplicate check, a failed insert and a read-only box. Both reuse one
 * request and flip its flags between calls, so their steps depend on order.
 */
#include "internal/coordsvc/control.h"

#include <gtest/gtest.h>

#include "internal/coordsvc/upgrades_fixture_test.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using store::testing::Script;
using store::testing::Sql;

class ControlDB : public testing::UpgradesDB {
 protected:
  void SetUp() override {
    UpgradesDB::SetUp();
    bumper_ = std::make_shared<testing::RecordingBumper>();
    // The clock and the writable flag are captured through this, so a test can change now_ or
    // writable_ after the service is built.
    svc_ = New(Deps{.Store = st_, .Now = [this] { return now_; }, .Writable = [this] { return writable_; },
                    .Topology = bumper_});
  }
  std::shared_ptr<testing::RecordingBumper> bumper_;
};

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
  // The id is the prefix followed by 64 characters, here 7 + 64 = 71.
  ASSERT_EQ(r->ID.size(), std::string("ctlreq_").size() + 64);
  EXPECT_TRUE(r->ID.starts_with("ctlreq_"));
  auto q = st_->GetDiagRequest(ctx_, "acct_m", r->ID);  // stored under the reader
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_EQ(q->DeviceID, "dev_a");
  EXPECT_EQ(q->Params, R"({"lines":50})");
  EXPECT_EQ(q->Status, "pending");
  EXPECT_EQ(q->CreatedBy, "ui");
  EXPECT_EQ(q->ExpiresAt, now_.Add(10min));
  auto st = row(r->ID);
  EXPECT_EQ(st.AccountID, "acct_o");
  EXPECT_EQ(st.Lifecycle, "dispatched");
  EXPECT_EQ(st.ConfirmDeadline, now_.Add(90s));
  // One entry proves a single wake-up, for the owner and not for the reader acct_m.
  EXPECT_EQ(bumper_->keys, (std::vector<std::string>{"acct_o"}));

  // Dedup: a waiting request of the same action makes it write nothing.
  req.DedupPending = true;
  req.RecordStatus = false;
  auto again = svc_->Control.EnqueueDiag(ctx_, member_, req);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->Enqueued);
  EXPECT_EQ(again->ID, "");
  // Without dedup (and without the status row) a second one is written
  // with the default prefix.
  req.DedupPending = false;
  req.IDPrefix = "";
  auto plain = svc_->Control.EnqueueDiag(ctx_, member_, req);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->ID.starts_with("diagreq_"));
  EXPECT_FALSE(st_->GetCommandStatus(ctx_, plain->ID)->second);
  // The first and the plain call wrote one row each; the deduplicated call in between added none.
  EXPECT_EQ(Sql(*st_, "SELECT COUNT(*) FROM diag_requests")[0].Int(0), 2);
}

TEST_F(ControlDB, EnqueueDiagFailures) {
  DiagRequest req{.DeviceID = "dev_a", .OwnerAccountID = "acct_o", .Action = "wg_peers", .DedupPending = true};
  // A failed dedup check queues nothing and is no error (it is logged).
  Script(*st_, "ALTER TABLE diag_requests RENAME TO diag_requests_away");
  {
    testing::LogCapture log;
    auto r = svc_->Control.EnqueueDiag(ctx_, owner_, req);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->Enqueued);
    // Counted before the second call, so the one line belongs to the failed duplicate check.
    EXPECT_EQ(log.lines().size(), 1u);
    // With the check switched off, the missing table is hit by the insert itself, which is
    // reported as an error.
    req.DedupPending = false;
    auto w = svc_->Control.EnqueueDiag(ctx_, owner_, req);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(CodeOf(w.error()), "internal");
    EXPECT_EQ(AsError(w.error())->Msg, "enqueue diag wg_peers for dev_a");
  }
  // The table has to be back under its name before the row count at the end can run.
  Script(*st_, "ALTER TABLE diag_requests_away RENAME TO diag_requests");
  EXPECT_TRUE(bumper_->keys.empty());
  writable_ = false;
  auto ro = svc_->Control.EnqueueDiag(ctx_, owner_, req);
  ASSERT_FALSE(ro.has_value());
  EXPECT_EQ(CodeOf(ro.error()), "standby_read_only");
  EXPECT_EQ(Sql(*st_, "SELECT COUNT(*) FROM diag_requests")[0].Int(0), 0);
}

}  // namespace
}  // namespace coordsvc
