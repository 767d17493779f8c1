// Minimum agent versions: the fixed catalog that the control gate chain
// reads (action gates), the versions the console shows as "needs an agent
// upgrade" (display gates) and the product floors of upgrades, each also as
// a named constant; and the small predicates of the gate chain.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/protocol/devices.h"

namespace coordsvc {

inline constexpr std::string_view GetStateMinVersion = "v1.44.0";
inline constexpr std::string_view SetRelaySelfHealMinVersion = "v1.58.0";
inline constexpr std::string_view SetLinkStabilityMinVersion = "v1.66.0";
inline constexpr std::string_view SetExemptIPsMinVersion = "v1.68.0";
inline constexpr std::string_view SetAcceptRoutesMinVersion = "v1.72.0";
inline constexpr std::string_view TracerouteMinVersion = "v1.71.0";
inline constexpr std::string_view SetExitNodeSeedMinVersion = "v1.73.0";
inline constexpr std::string_view SetForwardNATMinVersion = "v1.86.0";
inline constexpr std::string_view SetSplitDNSMinVersion = "v1.88.0";
inline constexpr std::string_view RepairDatapathMinVersion = "v1.93.0";
inline constexpr std::string_view SetQualityRerouteEnforceMinVersion = "v1.95.0";
inline constexpr std::string_view PushSpecificVersionMinVersion = "v2.1.0";
inline constexpr std::string_view EndDeviceTerminalMinVersion = "v2.42.0";
inline constexpr std::string_view ProcessAlarmMinVersion = "v1.93.0";
inline constexpr std::string_view TrustReportMinVersion = "v2.13.0";
inline constexpr std::string_view ConformanceReportMinVersion = "v2.19.0";
inline constexpr std::string_view EndpointSourceMinVersion = "v2.4.0";
inline constexpr std::string_view DevTermMinVersion = "v2.42.0";
inline constexpr std::string_view DevTermWindowsMinVersion = "v999.0.0";
inline constexpr std::string_view DowngradeFloorVersion = "v1.93.0";
inline constexpr std::string_view UpgradeMinVersion = "v1.44.0";
inline constexpr std::string_view EnforcePrecheckBoundary = "v1.95.0";

enum class GateKind { Action = 0, Display = 1, ProductFloor = 2 };

struct VersionGate {
  std::string_view Key;
  std::string_view Constant;
  std::string_view Version;
  GateKind Kind;
  // For an action gate the action the gate chain tests; empty where a
  // dedicated step enforces the rule or nothing does.
  std::string_view Action;
  // Documentation only: where the rule is enforced, why this version, and
  // what it gates.
  std::string_view Guard;
  std::string_view Calibration;
  std::string_view Description;
};

// The 22 rows, in catalog order.
const std::array<VersionGate, 22>& VersionGates();

// The version of the first action gate of the action.
std::pair<std::string_view, bool> MinVersionForAction(std::string_view action);

// Only "vpn_down" is disabled.
bool IsDisabledControl(std::string_view action);
// The parameters are a JSON object with a non-empty "exitNode".
bool IsActivatingExitNode(std::string_view params);
// The parameters are a JSON object whose "mode" is "enforce".
bool IsEnforceQualityReroute(std::string_view params);
// A Windows agent, or the coordinator's own box, may not use an exit node.
bool ExitNodeConsumerBlocked(const protocol::Device& d, std::string_view serverVIP);
// The tests of an explicit upgrade target: the downgrade floor, an archived
// complete build (unless it is the latest release), and the enforce
// boundary for a device in quality-reroute "enforce" mode. An empty
// completeness function counts every version as incomplete.
std::pair<std::string, bool> ValidatePushTarget(const protocol::Device& d, std::string_view target,
                                                std::string_view latest,
                                                const std::function<bool(std::string_view)>& complete,
                                                std::string_view reroute);

}  // namespace coordsvc
