// The names of the diagnostics and control actions that a diagnostics
// request may carry.
#pragma once

#include <string_view>

namespace protocol {

// A diagnostics action ("wg_peers", "agent_log_tail", "nat_type",
// "disconnect_episodes", "host_net", "traceroute", "coord_log_tail",
// "derp_log_tail") or a control action.
bool IsValidDiagAction(std::string_view action);
// "coord_log_tail" and "derp_log_tail": the coordinator reads its host's
// journal itself instead of asking an agent.
bool IsServerDiagAction(std::string_view action);
// One of the control actions queued for agents ("set_exit_node",
// "get_state", "trigger_upgrade", ...).
bool IsControlAction(std::string_view action);

}  // namespace protocol
