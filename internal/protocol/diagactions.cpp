// The lists of diagnostics and control action names and the tests of an
// action against them.
#include "internal/protocol/diagactions.h"

#include <algorithm>
#include <array>

namespace protocol {

namespace {

// The size must match the names: with fewer names the rest would be empty views, and an empty
// action would then be found. The same holds for the list below.
constexpr std::array<std::string_view, 8> kDiagActions = {
    "wg_peers", "agent_log_tail", "nat_type", "disconnect_episodes", "host_net", "traceroute", "coord_log_tail",
    "derp_log_tail"};

constexpr std::array<std::string_view, 18> kControlActions = {
    "set_multi_relay", "set_relay_only",      "set_longlived",     "set_quality_reroute", "set_exit_node",
    "vpn_up",          "vpn_down",            "trigger_upgrade",   "get_state",           "set_relay_self_heal",
    "set_link_stability", "set_exempt_ips",   "reapply_exit_node", "set_accept_routes",   "set_forward_nat",
    "set_split_dns",   "repair_datapath",     "end_device_terminal"};

// Compares whole names, case included; N is deduced so that both lists fit.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view action) {
  return std::find(list.begin(), list.end(), action) != list.end();
}

}  // namespace

// A name added to kControlActions becomes valid here without a second entry.
bool IsValidDiagAction(std::string_view action) { return in(kDiagActions, action) || IsControlAction(action); }

// These names repeat entries of kDiagActions, so a rename must be made in both places.
bool IsServerDiagAction(std::string_view action) { return action == "coord_log_tail" || action == "derp_log_tail"; }

bool IsControlAction(std::string_view action) { return in(kControlActions, action); }

}  // namespace protocol
