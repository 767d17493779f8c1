/*
 * Runs sample action names through the three classifiers and checks the answers together, so an
 * action landing in a wrong group shows up.
 */
#include "internal/protocol/diagactions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace protocol {
namespace {

TEST(DiagActions, Classification) {
  struct Case {
    std::string action;
    bool valid, server, control;
  };
  // Server actions are valid but not control actions. The empty name and the upper-case WG_PEERS
  // match nothing, since names are compared exactly.
  for (const auto& c : std::vector<Case>{
           {"wg_peers", true, false, false},
           {"traceroute", true, false, false},
           {"coord_log_tail", true, true, false},
           {"derp_log_tail", true, true, false},
           {"get_state", true, false, true},
           {"end_device_terminal", true, false, true},
           {"vpn_down", true, false, true},
           {"", false, false, false},
           {"WG_PEERS", false, false, false},
           {"reboot", false, false, false},
       }) {
    EXPECT_EQ(IsValidDiagAction(c.action), c.valid) << c.action;
    EXPECT_EQ(IsServerDiagAction(c.action), c.server) << c.action;
    EXPECT_EQ(IsControlAction(c.action), c.control) << c.action;
  }
}

}  // namespace
}  // namespace protocol
