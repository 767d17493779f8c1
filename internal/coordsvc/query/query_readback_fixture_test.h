// The exit-node and routes pages' test world: the upgrade fixture's
// accounts and devices (acct_o with dev_a and dev_b, acct_m with dev_m1), a
// 120 s online window, and helpers that store agent answers as the agent
// API stores diagnostics results.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/coordsvc/fleet/upgrades_fixture_test.h"

namespace coordsvc::testing {

class ReadbackViews : public UpgradesDB {
 protected:
  void SetUp() override {
    UpgradesDB::SetUp();
    device("dev_m1", "10.168.0.20", "acct_m");
    threshold_ = 120s;
    now_ = t0_.Add(1h);
  }
  // Rebuilds the services with changed dependencies.
  void rebuild(const std::function<void(Deps&)>& change) {
    Deps d = svc_->Deps();
    change(d);
    svc_ = New(std::move(d));
  }
  void set(const std::string& id, const std::string& assignments) {
    Script(*st_, "UPDATE devices SET " + assignments + " WHERE id = '" + id + "'");
  }
  std::string ago(base::Duration d) const { return now_.Add(-d).FormatRFC3339(); }
  // The device's answer to a request of the action, completed `before` now.
  void result(const std::string& id, const std::string& device, const std::string& action, const std::string& output,
              base::Duration before, const std::string& account = "acct_o") {
    const base::Time at = now_.Add(-before);
    ASSERT_TRUE(st_->EnqueueDiagRequest(ctx_, store::DiagRequestRow{.ID = id,
                                                                   .AccountID = account,
                                                                   .DeviceID = device,
                                                                   .Action = action,
                                                                   .Params = "{}",
                                                                   .Status = "pending",
                                                                   .CreatedBy = "ui",
                                                                   .CreatedAt = at.Add(-1s),
                                                                   .ExpiresAt = at.Add(10min)})
                    .has_value());
    answer(id, output, "", at, device);
  }
};

}  // namespace coordsvc::testing
