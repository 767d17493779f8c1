#include <gtest/gtest.h>

#include <tuple>

#include "internal/coordsvc/fleet/upgrades_fixture_test.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/query/query_operations.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using store::testing::Script;

const std::string kState = R"({"version":"v1.80.0","up":true})";

// The owner's account acct_o with dev_a … dev_d and the member's acct_m
// with dev_m1; upgrade rows are written as the control queue and the
// orchestrator leave them.
class Ops : public testing::UpgradesDB {
 protected:
  void SetUp() override {
    UpgradesDB::SetUp();
    device("dev_c", "10.168.0.12");
    device("dev_d", "10.168.0.13");
    device("dev_m1", "10.168.0.20", "acct_m");
  }
  void upgrade(const std::string& id, const std::string& device, const std::string& account,
               const std::string& lifecycle, base::Time created, base::Time updated, const std::string& reason = "") {
    ASSERT_TRUE(st_->UpsertCommandStatus(ctx_, store::CommandStatusRow{.RequestID = id,
                                                                      .AccountID = account,
                                                                      .DeviceID = device,
                                                                      .Action = "trigger_upgrade",
                                                                      .Lifecycle = lifecycle,
                                                                      .Reason = reason,
                                                                      .Target = "v2.1.0",
                                                                      .Baseline = "v1.2.0",
                                                                      .ConfirmDeadline = created.Add(25min),
                                                                      .CreatedAt = created,
                                                                      .UpdatedAt = updated})
                    .has_value());
  }
  OperationsView ops() {
    auto v = svc_->Query.Operations(ctx_, owner_, Scope{.Fleet = true});
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    return v ? v->Value : OperationsView{};
  }
  static const OperationsDeviceRow& rowOf(const OperationsView& v, const std::string& device) {
    for (const auto& r : v.Devices) {
      if (r.Device.ID == device) return r;
    }
    static const OperationsDeviceRow none;
    ADD_FAILURE() << "no row for " << device;
    return none;
  }
};

TEST(OpsUpgrade, ShowWindow) {
  const base::Time now = base::Time::Unix(1'800'000'000);
  struct Case {
    std::string lifecycle;
    base::Duration ago;
    bool in;
  };
  for (const auto& c : std::vector<Case>{{"succeeded", 23h + 59min, true},
                                         {"succeeded", 24h - 1ns, true},
                                         {"succeeded", 24h, false},
                                         {"failed", 30h, false},
                                         {"queued", 100h, true},
                                         {"running", 100h, true},
                                         {"dispatched", 100h, true}}) {
    SCOPED_TRACE(c.lifecycle);
    EXPECT_EQ(UpgradeRowInShowWindow(CommandStatusRow{.Lifecycle = c.lifecycle, .UpdatedAt = now.Add(-c.ago)}, now),
              c.in);
  }
}

TEST(OpsUpgrade, AheadCountsPerAccountOverQueuedAndRunningRows) {
  auto row = [](std::string dev, std::string acct, std::string lifecycle) {
    return CommandStatusRow{.AccountID = std::move(acct), .DeviceID = std::move(dev), .Lifecycle = std::move(lifecycle)};
  };
  auto got = UpgradeAheadCounts({row("a", "o", "running"), row("x", "o", "dispatched"), row("m", "m", "queued"),
                                 row("b", "o", "queued"), row("c", "o", "queued"), row("m2", "m", "queued")});
  EXPECT_EQ(got, (std::map<std::string, std::int64_t>{{"a", 0}, {"b", 1}, {"c", 2}, {"m", 0}, {"m2", 1}}));
}

// Queue positions next to each command, the pending counts, the fleet
// state, an undecodable pause, and the page without its pending rows.
TEST_F(Ops, QueuePositionsCountsAndState) {
  upgrade("up_a", "dev_a", "acct_o", "running", t0_, t0_);
  upgrade("up_d", "dev_d", "acct_o", "dispatched", t0_.Add(1s), t0_.Add(1s));
  upgrade("up_b", "dev_b", "acct_o", "queued", t0_.Add(2s), t0_.Add(2s));
  upgrade("up_m1", "dev_m1", "acct_m", "queued", t0_.Add(3s), t0_.Add(3s));
  upgrade("up_c", "dev_c", "acct_o", "queued", t0_.Add(4s), t0_.Add(4s));
  now_ = t0_.Add(1min);

  auto v = ops();
  ASSERT_EQ(v.Devices.size(), 5u);
  EXPECT_EQ(v.Now, now_);
  for (const auto& [dev, ahead] : std::vector<std::pair<std::string, std::int64_t>>{
           {"dev_a", 0}, {"dev_d", 0}, {"dev_b", 1}, {"dev_m1", 0}, {"dev_c", 2}}) {
    SCOPED_TRACE(dev);
    const auto& row = rowOf(v, dev);
    EXPECT_TRUE(row.HasCommand);
    EXPECT_EQ(row.AheadCount, ahead);
    EXPECT_TRUE(row.HasUpgrade);
    EXPECT_TRUE(row.UpgradeIsCommand);
  }
  EXPECT_EQ(rowOf(v, "dev_c").Upgrade.Outcome, "queued");
  EXPECT_EQ(rowOf(v, "dev_c").Upgrade.Detail.AheadCount, 2);
  EXPECT_EQ(rowOf(v, "dev_c").Upgrade.RequestID, "up_c");
  EXPECT_EQ(v.UpgradeQueued, 3);
  EXPECT_EQ(v.UpgradeInFlight, 2);
  EXPECT_FALSE(v.Pause.On);
  EXPECT_EQ(v.UpgradeState, "running");

  Script(*st_, "INSERT INTO coord_settings (key, value, updated_at) VALUES ('upgrade_pause', 'not json', 't')");
  v = ops();
  EXPECT_TRUE(v.Pause.On);
  EXPECT_EQ(v.Pause.State, "on");
  EXPECT_EQ(v.Pause.Source, "error");
  EXPECT_EQ(v.Pause.Reason, "暂停状态读取失败,已按暂停处理");
  EXPECT_EQ(v.UpgradeState, "paused");

  // Without the command rows the page still renders, with no positions.
  Script(*st_, "ALTER TABLE command_status RENAME TO command_status_gone");
  v = ops();
  ASSERT_EQ(v.Devices.size(), 5u);
  for (const auto& row : v.Devices) {
    EXPECT_EQ(row.AheadCount, 0) << row.Device.ID;
    EXPECT_FALSE(row.HasCommand) << row.Device.ID;
  }
  EXPECT_EQ(v.UpgradeQueued, 0);
  EXPECT_EQ(v.UpgradeInFlight, 0);
}

// Which upgrade a row shows, the 24-hour window and the batch.
TEST_F(Ops, UpgradeColumnAndBatch) {
  now_ = t0_.Add(48h);
  const base::Time created = t0_;
  // dev_a: succeeded 23 h 59 min ago, in the window and the batch.
  upgrade("up_a", "dev_a", "acct_o", "succeeded", created, now_.Add(-(23h + 59min)));
  // dev_b: succeeded exactly 24 h ago; its command is a later readback.
  upgrade("up_b", "dev_b", "acct_o", "succeeded", created, now_.Add(-24h));
  command("ctlreq_b", "dev_b", "get_state", "succeeded", now_.Add(-1h), std::nullopt);
  // dev_c: failed 30 h ago and still the device's command.
  upgrade("up_c", "dev_c", "acct_o", "failed", created, now_.Add(-30h), "download: disk full");
  // dev_d: a pending upgrade while the command column shows an older one.
  upgrade("up_d1", "dev_d", "acct_o", "failed", created.Add(-1h), now_.Add(-1h));
  upgrade("up_d2", "dev_d", "acct_o", "queued", created.Add(1s), created.Add(1s));
  Script(*st_, "UPDATE command_status SET updated_at = '" + now_.FormatRFC3339() + "' WHERE request_id = 'up_d1'");

  auto v = ops();
  const auto& a = rowOf(v, "dev_a");
  ASSERT_TRUE(a.HasUpgrade);
  EXPECT_TRUE(a.Upgrade.InWindow);
  EXPECT_EQ(a.Upgrade.RequestID, "up_a");
  EXPECT_FALSE(rowOf(v, "dev_b").HasUpgrade);
  EXPECT_EQ(rowOf(v, "dev_b").Command.Lifecycle, "succeeded");
  const auto& c = rowOf(v, "dev_c");
  ASSERT_TRUE(c.HasUpgrade);
  EXPECT_FALSE(c.Upgrade.InWindow);
  EXPECT_TRUE(c.UpgradeIsCommand);
  EXPECT_EQ(c.Upgrade.Outcome, "failed");
  const auto& d = rowOf(v, "dev_d");
  EXPECT_EQ(d.Command.Lifecycle, "failed");  // the most recently updated row
  ASSERT_TRUE(d.HasUpgrade);
  EXPECT_EQ(d.Upgrade.RequestID, "up_d2");
  EXPECT_FALSE(d.UpgradeIsCommand);
  // Members: dev_a and dev_d's queued row; the batch is the newest
  // creation instant, dev_d's.
  ASSERT_TRUE(v.HasUpgradeBatch);
  EXPECT_EQ(v.UpgradeBatch.Total, 1);
  EXPECT_EQ(v.UpgradeBatch.Queued, 1);
  EXPECT_EQ(v.UpgradeState, "running");

  Script(*st_, "DELETE FROM command_status WHERE request_id IN ('up_a', 'up_d1', 'up_d2')");
  v = ops();
  EXPECT_FALSE(v.HasUpgradeBatch);  // only rows outside the window are left
  EXPECT_EQ(v.UpgradeState, "idle");
}

// A dispatched state readback with a fresh answer is confirmed while the
// page renders, and shown confirmed; on a read-only store the write fails
// unseen and the page still renders.
TEST_F(Ops, RenderingConfirmsLightCommands) {
  light("ctlreq_gs", "get_state", now_);
  answer("ctlreq_gs", kState, "", now_.Add(5s));
  now_ = now_.Add(10s);

  ASSERT_TRUE(st_->Close().has_value());
  auto ro = store::Open(dir_.File("coord.db"), true);
  ASSERT_TRUE(ro.has_value()) << ro.error().Text();
  auto standby = New(Deps{.Store = *ro, .Now = [this] { return now_; }, .Writable = [] { return false; }});
  auto sv = standby->Query.Operations(ctx_, owner_, Scope{.Fleet = true});
  ASSERT_TRUE(sv.has_value()) << sv.error().Text();
  EXPECT_EQ(rowOf(sv->Value, "dev_a").Command.Lifecycle, "succeeded");
  EXPECT_EQ((*ro)->GetCommandStatus(ctx_, "ctlreq_gs")->first.Lifecycle, "dispatched");
  standby.reset();
  ro->reset();

  auto s = store::Open(dir_.File("coord.db"), false);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  st_ = *s;
  svc_ = New(Deps{.Store = st_, .Now = [this] { return now_; }, .Writable = [] { return true; }});
  auto v = ops();
  const auto& a = rowOf(v, "dev_a");
  ASSERT_TRUE(a.HasReadback);
  EXPECT_EQ(a.Readback.Output, kState);
  EXPECT_EQ(a.Readback.CompletedAt, t0_.Add(5s));
  ASSERT_TRUE(a.HasCommand);
  EXPECT_EQ(a.Command.Lifecycle, "succeeded");
  EXPECT_EQ(a.Command.Reason, "刷新成功");
  EXPECT_FALSE(a.HasUpgrade);
  EXPECT_EQ(row("ctlreq_gs").Lifecycle, "succeeded");
  EXPECT_EQ(row("ctlreq_gs").Reason, "刷新成功");
  const auto& b = rowOf(v, "dev_b");
  EXPECT_FALSE(b.HasReadback);
  EXPECT_FALSE(b.HasCommand);
  EXPECT_EQ(b.AheadCount, 0);
}

// The table reads each account's readbacks and open light commands at
// once: every row shows what the one-row refresh reads for that device
// alone.
TEST_F(Ops, TableRowsReadWhatTheOneRowRefreshReads) {
  // dev_a: two state answers in the same second (the later one wins), the
  // second still open to confirmation.
  command("gs1", "dev_a", "get_state", "succeeded", t0_, std::nullopt);
  command("gs2", "dev_a", "get_state", "dispatched", t0_, t0_.Add(90s));
  answer("gs1", R"({"up":true})", "", t0_.Add(5s));
  answer("gs2", R"({"up":false})", "", t0_.Add(5s));
  // dev_b: an empty state answer counts; another action's answer does not.
  command("gs3", "dev_b", "get_state", "succeeded", t0_, std::nullopt);
  answer("gs3", "", "", t0_.Add(6s), "dev_b");
  command("vu", "dev_b", "vpn_up", "succeeded", t0_, std::nullopt);
  answer("vu", kState, "", t0_.Add(7s), "dev_b");
  // dev_c: a request under another account is not its readback; dev_m1:
  // its own account's.
  for (const auto& [id, account, device] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"gx", "acct_m", "dev_c"}, {"gm", "acct_m", "dev_m1"}}) {
    ASSERT_TRUE(st_->EnqueueDiagRequest(ctx_, store::DiagRequestRow{.ID = id,
                                                                   .AccountID = account,
                                                                   .DeviceID = device,
                                                                   .Action = "get_state",
                                                                   .Params = "{}",
                                                                   .Status = "pending",
                                                                   .CreatedBy = "ui",
                                                                   .CreatedAt = t0_,
                                                                   .ExpiresAt = t0_.Add(10min)}));
    answer(id, kState, "", t0_.Add(8s), device);
  }
  now_ = t0_.Add(1min);

  const auto table = ops();
  EXPECT_EQ(row("gs2").Lifecycle, "succeeded");  // confirmed by the table
  EXPECT_EQ(rowOf(table, "dev_a").Readback.Output, R"({"up":false})");
  EXPECT_TRUE(rowOf(table, "dev_b").HasReadback);
  EXPECT_EQ(rowOf(table, "dev_b").Readback.Output, "");
  EXPECT_FALSE(rowOf(table, "dev_c").HasReadback);
  EXPECT_EQ(rowOf(table, "dev_m1").Readback.Output, kState);
  for (const char* id : {"dev_a", "dev_b", "dev_c", "dev_d", "dev_m1"}) {
    SCOPED_TRACE(id);
    const auto& t = rowOf(table, id);
    auto d = svc_->Query.OperationsDevice(ctx_, owner_, id);
    ASSERT_TRUE(d.has_value());
    auto one = svc_->Query.OperationsRow(ctx_, owner_, *d);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(t.HasReadback, one->Row.HasReadback);
    EXPECT_EQ(t.Readback.Output, one->Row.Readback.Output);
    EXPECT_EQ(t.Readback.CompletedAt, one->Row.Readback.CompletedAt);
    EXPECT_EQ(t.HasCommand, one->Row.HasCommand);
    EXPECT_EQ(t.Command.Lifecycle, one->Row.Command.Lifecycle);
    EXPECT_EQ(t.Command.Reason, one->Row.Command.Reason);
  }
}

// One row refreshed: the queue position is read only for a queued row.
TEST_F(Ops, RowRefresh) {
  upgrade("up_a", "dev_a", "acct_o", "running", t0_, t0_);
  upgrade("up_b", "dev_b", "acct_o", "queued", t0_.Add(1s), t0_.Add(1s));
  upgrade("up_c", "dev_c", "acct_o", "queued", t0_.Add(2s), t0_.Add(2s));
  upgrade("up_d", "dev_d", "acct_o", "succeeded", t0_.Add(3s), t0_.Add(3s));
  now_ = t0_.Add(1min);
  auto refresh = [&](const std::string& id) {
    auto d = svc_->Query.OperationsDevice(ctx_, owner_, id);
    EXPECT_TRUE(d.has_value());
    auto v = svc_->Query.OperationsRow(ctx_, owner_, d ? *d : protocol::Device{});
    EXPECT_TRUE(v.has_value());
    return v ? v->Row : OperationsDeviceRow{};
  };
  auto c = refresh("dev_c");
  EXPECT_EQ(c.Command.Lifecycle, "queued");
  EXPECT_EQ(c.AheadCount, 2);
  EXPECT_EQ(c.Upgrade.Outcome, "queued");
  EXPECT_EQ(c.Upgrade.Detail.AheadCount, 2);
  auto d = refresh("dev_d");
  EXPECT_EQ(d.Command.Lifecycle, "succeeded");
  EXPECT_EQ(d.AheadCount, 0);
  EXPECT_TRUE(d.UpgradeIsCommand);

  Script(*st_, "UPDATE devices SET revoked_at = '" + now_.FormatRFC3339() + "' WHERE id = 'dev_d'");
  for (const char* id : {"dev_d", "dev_nope"}) {
    auto gone = svc_->Query.OperationsDevice(ctx_, owner_, id);
    ASSERT_FALSE(gone.has_value()) << id;
    EXPECT_EQ(CodeOf(gone.error()), "not_found") << id;
    EXPECT_EQ(AsError(gone.error())->Msg, "get device") << id;
  }
}

}  // namespace
}  // namespace coordsvc
