// A service layer over a copy of the migrated database for the upgrade
// and command-lifecycle tests, with helpers that write rows the way the
// control queue and the agent API do.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/coordsvc/services.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"

namespace coordsvc::testing {

using namespace std::chrono_literals;
using store::testing::Script;

// Must equal the email that SetUp gives acct_o, because IsOwnerEmail compares against it.
constexpr const char* kOwnerEmail = "owner@example.com";

// A copy of the migrated database with the owner's account (acct_o, devices
// dev_a and dev_b) and a member (acct_m), a fixed clock and the services.
class UpgradesDB : public ::testing::Test {
 protected:
  // Accounts go in before the devices that name them, and the services come last because they take
  // the opened store.
  void SetUp() override {
    st_ = store::testing::OpenMigratedCopy(dir_);
    ASSERT_NE(st_, nullptr);
    Script(*st_,
           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
           "('acct_o', 'owner@example.com', 'x', '2026-01-01T00:00:00Z'), "
           "('acct_m', 'member@example.com', 'x', '2026-01-01T00:00:00Z')");
    device("dev_a", "10.168.0.10");
    device("dev_b", "10.168.0.11");
    // Without a WHERE clause both devices get the version, the session and the last-seen time t0_.
    Script(*st_, "UPDATE devices SET version = 'v1.2.0', agent_session_id = 'sess-1', last_seen_at = '" +
                     t0_.FormatRFC3339() + "'");
    // The hooks capture this and not values, so a test can move now_ or flip writable_ after SetUp
    // and the next call sees it.
    svc_ = New(Deps{.Store = st_,
                    .Now = [this] { return now_; },
                    .Writable = [this] { return writable_; },
                    .LatestVersion = [this] { return latest_; },
                    .OnlineThreshold = [this] { return threshold_; },
                    .IsOwnerEmail = [](std::string_view e) { return e == kOwnerEmail; }});
  }

  // A failed ASSERT leaves just this helper, and the calling test runs on. The same holds for the
  // other void helpers below.
  void device(const std::string& id, const std::string& vip, const std::string& account = "acct_o") {
    auto r = st_->CreateDevice(ctx_, store::testing::linuxDevice(id, vip, account, now_));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  // A command as the control queue writes it: the agent's request and its
  // command-status row.
  void command(const std::string& id, const std::string& device, const std::string& action,
               const std::string& lifecycle, base::Time created, std::optional<base::Time> deadline) {
    // The request and the status row share ID, device, action and creation time. The request
    // expires ten minutes later, whatever confirmation deadline the status row carries.
    ASSERT_TRUE(st_->EnqueueDiagRequest(ctx_, store::DiagRequestRow{.ID = id,
                                                                   .AccountID = "acct_o",
                                                                   .DeviceID = device,
                                                                   .Action = action,
                                                                   .Params = "{}",
                                                                   .Status = "pending",
                                                                   .CreatedBy = "ui",
                                                                   .CreatedAt = created,
                                                                   .ExpiresAt = created.Add(10min)})
                    .has_value());
    ASSERT_TRUE(st_->UpsertCommandStatus(ctx_, store::CommandStatusRow{.RequestID = id,
                                                                      .AccountID = "acct_o",
                                                                      .DeviceID = device,
                                                                      .Action = action,
                                                                      .Lifecycle = lifecycle,
                                                                      .ConfirmDeadline = deadline,
                                                                      .CreatedAt = created,
                                                                      .UpdatedAt = created})
                    .has_value());
  }
  // A light command already dispatched, with 90 seconds to be confirmed: created at t0_+10s, it is
  // overdue after t0_+100s.
  void light(const std::string& id, const std::string& action, base::Time created) {
    command(id, "dev_a", action, "dispatched", created, created.Add(90s));
  }
  // The device's answer, as the agent API records it.
  void answer(const std::string& id, const std::string& output, const std::string& error, base::Time at,
              const std::string& device = "dev_a") {
    // Bytes follows the output, and CompletedAt is what ConfirmLightFromReadback compares with a
    // command's creation time.
    ASSERT_TRUE(st_->SaveDiagResult(ctx_, store::DiagResultRow{.RequestID = id,
                                                              .DeviceID = device,
                                                              .Output = output,
                                                              .Error = error,
                                                              .Bytes = static_cast<std::int64_t>(output.size()),
                                                              .CompletedAt = at})
                    .has_value());
  }
  // A state readback the device answered at `at`.
  void readback(const std::string& id, const std::string& output, const std::string& error, base::Time at) {
    // The request is dated one second before its answer: a readback at t0_+5s was asked for at
    // t0_+4s. It goes through light and answer, so it leaves a status row of its own.
    light(id, "get_state", at.Add(-1s));
    answer(id, output, error, at);
    // Settled, so that it is not itself confirmed by later calls.
    ASSERT_TRUE(st_->SetCommandLifecycle(ctx_, id, "succeeded", "", at).has_value());
  }
  // A missing row fails the test without stopping it, and an empty row comes back after a store
  // error.
  store::CommandStatusRow row(const std::string& id) {
    auto r = st_->GetCommandStatus(ctx_, id);
    EXPECT_TRUE(r.has_value() && r->second) << id;
    return r ? r->first : store::CommandStatusRow{};
  }
  // Judges dev_a at the present now_, so a test moves the clock before it calls this.
  std::pair<store::CommandStatusRow, bool> confirm() {
    return svc_->Upgrades.ConfirmLightFromReadback(ctx_, "acct_o", "dev_a", now_);
  }
  // The text "(absent)" tells a key that was not written from a stored off value.
  std::string pause() {
    auto v = st_->GetSetting(ctx_, store::UpgradePauseKey);
    EXPECT_TRUE(v.has_value());
    return v && *v ? **v : "(absent)";
  }
  static std::string code(const std::optional<base::Error>& e) { return e ? CodeOf(*e) : ""; }
  // Prefers the service error's bare message; an error of another type gives its full text.
  static std::string msg(const std::optional<base::Error>& e) {
    if (!e) return "";
    auto* d = AsError(*e);
    return d ? d->Msg : e->Text();
  }

  // Neither subject has capabilities: the owner passes Stop and Resume through IsOwner alone,
  // while member_ needs the right added.
  const rbac::Subject owner_{.AccountID = "acct_o", .IsOwner = true, .Caps = {}};
  const rbac::Subject member_{.AccountID = "acct_m", .IsOwner = false, .Caps = {}};
  base::Context ctx_ = base::Context::Background();
  store::testing::TempDir dir_;
  std::shared_ptr<store::sqliteStore> st_;
  // now_ is initialised from this, so it must stay declared before now_.
  base::Time t0_ = base::Time::Unix(1'790'000'000);
  base::Time now_ = t0_;
  bool writable_ = true;
  std::string latest_;
  base::Duration threshold_{0};
  // Declared last, so it is released first, before the store and the members that its hooks read.
  std::shared_ptr<Services> svc_;
};

}  // namespace coordsvc::testing
