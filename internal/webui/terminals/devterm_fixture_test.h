// The console over a store holding an openable device terminal: acct_a's
// online Linux device D reporting a running helper (owner user alice,
// eligible alice and bob); relays r1 (default, online, at
// https://r1.example) and r2 (active, never seen), r3 disabled; the switch
// on; a ticket signing key; the console at kConsoleOrigin.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/coordsvc/devterm/devterm_keys.h"
#include "internal/coordsvc/services.h"
#include "internal/webui/frame/console_fixture_test.h"

namespace webui::testing {

inline constexpr std::string_view kConsoleOrigin = "http://127.0.0.1:8080";

class DevTermConsoleFixture : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    Deps d = consoleDeps();
    // The fall-back service's clock and thresholds read the server that
    // made them, which therefore lives as long as the fixture.
    depsOwner_ = newConsoleServer(consoleDeps());
    coordsvc::Deps sd = depsOwner_->fallbackServiceDeps();
    sd.DevTermConsoleOrigin = std::string(kConsoleOrigin);
    sd.DevTermSecrets = {std::string(32, 's')};
    d.Svc = coordsvc::New(std::move(sd));
    start(std::move(d));
    grant("acct_a", {"terminal.use@self", "device.view@self"});
    grant("acct_b", {"terminal.use@self"});
    ASSERT_TRUE(s_->SetSetting(ctx_, "devterm_mode", "on", base::Time::Now()));
    create(device("D", "10.168.0.2"));
    store::testing::Script(*s_, "UPDATE devices SET version = 'v2.42.0', os = 'linux' WHERE id = 'D'");
    ASSERT_TRUE(s_->UpdateDeviceLastSeen(ctx_, "D", base::Time::Now()));
    relay("r1", "active", true);
    relay("r2", "active");
    relay("r3", "disabled");
    ASSERT_TRUE(s_->TouchDevTermRelaySeen(ctx_, "r1", base::Time::Now()));
    protocol::DevTermStatus st{.V = 1,
                               .Supported = true,
                               .Helper = "running",
                               .HelperProto = 3,
                               .EffectiveOwnerUser = "alice",
                               .EligibleUsers = {"alice", "bob"},
                               .LocalHardening = "ok"};
    auto r = srv_->svc().DevTerm.IngestStatus(ctx_, "D", st);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto key = coordsvc::RunOnceEnsureTicketKey(srv_->svc(), ctx_);
    ASSERT_TRUE(key.has_value()) << key.error().Text();
  }
  std::shared_ptr<server> depsOwner_;

  void relay(const std::string& id, const std::string& state, bool isDefault = false) {
    store::testing::Script(*s_,
                           "INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, "
                           "updated_at) VALUES ('" + id + "', 'Relay " + id + "', 'https://" + id + ".example', " +
                               (isDefault ? "1" : "0") + ", '" + state +
                               "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }
};

}  // namespace webui::testing
