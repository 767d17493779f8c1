// The local terminal session manager as the service layer's terminal
// killer (Deps::Terminals): the device-wide kills passed through.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "internal/coordsvc/core/deps.h"
#include "internal/webterm/tmux.h"

namespace coordsvc {

// Puts a webterm::SessionManager behind the TerminalKiller interface: both kills forward their
// arguments unchanged and hand back the manager's result as it is, with no error mapped, logged or
// retried on the way.
class SessionKiller final : public TerminalKiller {
 public:
  explicit SessionKiller(std::shared_ptr<webterm::SessionManager> m) : m_(std::move(m)) {}
  base::Result<void> KillDeviceSessions(const base::Context& ctx, std::string_view accountID,
                                        std::string_view deviceVIP, std::string_view deviceID) override {
    return m_->KillDeviceSessions(ctx, accountID, deviceVIP, deviceID);
  }
  base::Result<void> KillDeviceSessionsForAccount(const base::Context& ctx, std::string_view accountID,
                                                  std::string_view deviceVIP, std::string_view deviceID) override {
    return m_->KillDeviceSessionsForAccount(ctx, accountID, deviceVIP, deviceID);
  }

 private:
  // Must be set at construction, since both kills dereference it without a test; shared ownership
  // keeps the manager alive as long as this killer.
  std::shared_ptr<webterm::SessionManager> m_;
};

}  // namespace coordsvc
