// Minimum agent versions: the action gate catalog and the minimum per
// action, and the checks of a command's parameters against a device.
#include "internal/coordsvc/fleet/versiongates.h"

#include <nlohmann/json.hpp>

#include "internal/coordsvc/core/pause.h"

namespace coordsvc {

// Hands out one table shared by all callers. MinVersionForAction searches its action rows; display
// rows and product floors carry an empty Action, so that search passes them by. ValidatePushTarget
// does not read the table but the named constants, so a floor changes in the constant and the row
// follows it.
const std::array<VersionGate, 22>& VersionGates() {
  using K = GateKind;
  // Built once, on the first call, and never changed afterwards, so the reference and the text
  // views in the rows stay valid for the whole run. The size is part of the return type: a 23rd
  // row does not compile until the 22 is raised here and in the header.
  static const std::array<VersionGate, 22> gates = {{
      {"getState", "GetStateMinVersion", GetStateMinVersion, K::Action, "", "console, per device",
       "first agent with the state readback", "the state readback \"get_state\""},
      {"setRelaySelfHeal", "SetRelaySelfHealMinVersion", SetRelaySelfHealMinVersion, K::Action,
       "set_relay_self_heal", "gate chain", "first agent with relay self-heal", "the action and its readback"},
      {"setLinkStability", "SetLinkStabilityMinVersion", SetLinkStabilityMinVersion, K::Action,
       "set_link_stability", "gate chain", "first agent with link stability", "the action and its readback"},
      {"setExemptIPs", "SetExemptIPsMinVersion", SetExemptIPsMinVersion, K::Action, "set_exempt_ips",
       "gate chain; reapply_exit_node step", "first agent with exempt IPs", "exempt IPs and the exit re-apply"},
      {"setAcceptRoutes", "SetAcceptRoutesMinVersion", SetAcceptRoutesMinVersion, K::Action, "set_accept_routes",
       "gate chain", "first agent accepting subnet routes", "accepting subnet routes and its readback"},
      {"traceroute", "TracerouteMinVersion", TracerouteMinVersion, K::Action, "traceroute", "gate chain",
       "first agent with the traceroute diagnostic", "the per-link traceroute"},
      {"setExitNodeSeed", "SetExitNodeSeedMinVersion", SetExitNodeSeedMinVersion, K::Action, "",
       "exit-node payload builder", "first agent reading seedExempt and lanAccess",
       "the extended set_exit_node payload"},
      {"setForwardNAT", "SetForwardNATMinVersion", SetForwardNATMinVersion, K::Action, "set_forward_nat",
       "gate chain", "first agent with forwarding NAT", "forwarding NAT"},
      {"setSplitDNS", "SetSplitDNSMinVersion", SetSplitDNSMinVersion, K::Action, "set_split_dns", "gate chain",
       "first agent with split DNS", "split DNS and its readback"},
      {"repairDatapath", "RepairDatapathMinVersion", RepairDatapathMinVersion, K::Action, "repair_datapath",
       "gate chain", "first agent with the data-path repair", "the data-path repair (Windows included)"},
      {"setQualityRerouteEnforce", "SetQualityRerouteEnforceMinVersion", SetQualityRerouteEnforceMinVersion,
       K::Action, "", "gate chain, enforce step", "first agent with reroute enforce",
       "the value enforce of set_quality_reroute"},
      {"pushSpecificVersion", "PushSpecificVersionMinVersion", PushSpecificVersionMinVersion, K::Action, "",
       "gate chain, explicit target step", "first agent taking an explicit target",
       "upgrades to an explicit target"},
      {"endDeviceTerminal", "EndDeviceTerminalMinVersion", EndDeviceTerminalMinVersion, K::Action,
       "end_device_terminal", "gate chain", "first agent ending device-terminal sessions",
       "ending a device-terminal session"},
      {"processAlarm", "ProcessAlarmMinVersion", ProcessAlarmMinVersion, K::Display, "", "console",
       "first agent reporting process alarms", "process-alarm columns"},
      {"trustReport", "TrustReportMinVersion", TrustReportMinVersion, K::Display, "", "console",
       "first agent reporting trust anchors", "certificate and trust-anchor columns"},
      {"conformanceReport", "ConformanceReportMinVersion", ConformanceReportMinVersion, K::Display, "", "console",
       "first agent reporting upgrade conformance", "the upgrade-conformance column"},
      {"endpointSource", "EndpointSourceMinVersion", EndpointSourceMinVersion, K::Display, "", "console",
       "first agent reporting its endpoint source", "the endpointSource and endpointStatic readbacks"},
      {"devTerm", "DevTermMinVersion", DevTermMinVersion, K::Display, "", "console",
       "first agent serving device terminals", "the device-terminal page"},
      {"devTermWindows", "DevTermWindowsMinVersion", DevTermWindowsMinVersion, K::Display, "", "console",
       "placeholder above every released agent", "device-terminal rows of Windows devices"},
      {"downgradeFloor", "DowngradeFloorVersion", DowngradeFloorVersion, K::ProductFloor, "",
       "ValidatePushTarget", "product decision", "the lowest explicit upgrade target"},
      {"upgradeBaseline", "UpgradeMinVersion", UpgradeMinVersion, K::ProductFloor, "", "orchestrator dispatch",
       "product decision", "the lowest agent upgraded remotely"},
      {"enforcePrecheckBoundary", "EnforcePrecheckBoundary", EnforcePrecheckBoundary, K::ProductFloor, "",
       "ValidatePushTarget", "product decision", "targets refused for a device in reroute enforce"},
  }};
  return gates;
}

// A linear search over exact, case-sensitive names. For example "set_split_dns" gives {"v1.88.0",
// true}. "set_quality_reroute" gives {"", false}, because the row for its enforce value leaves
// Action empty; that case is recognised through IsEnforceQualityReroute.
std::pair<std::string_view, bool> MinVersionForAction(std::string_view action) {
  for (const auto& g : VersionGates()) {
    // The test for an empty Action keeps an empty argument from matching rows such as "getState"
    // and coming back with their version.
    if (g.Kind == GateKind::Action && !g.Action.empty() && g.Action == action) return {g.Version, true};
  }
  // The flag tells "no minimum" apart from a version; callers must test it before they compare the
  // empty text.
  return {"", false};
}

bool IsDisabledControl(std::string_view action) { return action == "vpn_down"; }

namespace {

// The text member of a JSON object; empty when the text is no object or the
// member is no text.
std::string textMember(std::string_view params, const char* key) {
  // The last argument turns exceptions off, so malformed or empty text yields a discarded value
  // instead of a throw.
  auto doc = nlohmann::json::parse(params, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "";
  auto it = doc.find(key);
  // The type test comes before get, which throws when the member is a number, null or another
  // non-text value.
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// Malformed parameters, a missing member and "exitNode": "" all give false, the same answer as a
// request that clears the exit node.
bool IsActivatingExitNode(std::string_view params) { return !textMember(params, "exitNode").empty(); }

// An exact comparison: "Enforce" or a mode that is not text gives false.
bool IsEnforceQualityReroute(std::string_view params) { return textMember(params, "mode") == "enforce"; }

bool ExitNodeConsumerBlocked(const protocol::Device& d, std::string_view serverVIP) {
  // Without the test for an empty serverVIP, a device with no address yet would equal an unset
  // coordinator address and be blocked.
  return d.OS == "windows" || (!serverVIP.empty() && serverVIP == d.VirtualIP);
}

// Runs the tests in a fixed order and returns the code of the first that fails, or {"", true}. A
// target that is both too old and not archived is therefore reported as below the floor. The
// device argument is not used.
std::pair<std::string, bool> ValidatePushTarget(const protocol::Device&, std::string_view target,
                                                std::string_view latest,
                                                const std::function<bool(std::string_view)>& complete,
                                                std::string_view reroute) {
  if (!VersionAtLeast(target, DowngradeFloorVersion)) return {"skipped_below_floor", false};
  // The latest release passes without a call to complete. For any other target the function is
  // tested before it is called, since calling an empty std::function throws.
  if (target != latest && !(complete && complete(target))) return {"skipped_version_unavailable", false};
  // This can only hit targets from the floor v1.93.0 up to, but not including, v1.95.0: v1.94.0 is
  // refused in "enforce" mode and accepted in any other, while v1.95.0 passes in both.
  if (!VersionAtLeast(target, EnforcePrecheckBoundary) && reroute == "enforce") {
    return {"skipped_enforce_precheck", false};
  }
  return {"", true};
}

}  // namespace coordsvc
