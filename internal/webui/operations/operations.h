// The operations page's rows: one device as the fleet control board shows
// it, judged cell by cell from the agent's last state readback, with the
// status of its newest command and upgrade; the page's data; the pure
// builders of the judged cells and of the upgrade texts; and the page's
// handlers, free functions of the console server.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/coordsvc/core/pause.h"
#include "internal/coordsvc/fleet/upgrade_outcome.h"
#include "internal/coordsvc/fleet/upgrades.h"
#include "internal/coordsvc/query/query_operations.h"
#include "internal/release/release.h"
#include "internal/webui/devices/control.h"
#include "internal/webui/devices/devices_view.h"
#include "internal/webui/frame/frame.h"

namespace httpd {
class Request;
class Response;
}

namespace webui {

// One badge of the process-alarm cell.
struct opsAlarm {
  std::string Text, Class, Tip;
};

// A status line: the command's or the upgrade's.
struct opsStatusLine {
  std::string Badge, Class, Reason, Tip, At;
  bool Inferred = false;
  bool InProgress = false;
};

// The newest upgrade batch with its age as text.
struct opsUpgradeBatch : coordsvc::UpgradeBatchSummary {
  std::string Ago;
};

struct opsDeviceView : deviceView {
  bool VersionOK = false;      // at least the remote-control floor
  bool HasState = false;       // a readback exists and decoded
  bool StateErr = false;       // a readback exists but is empty or not a state
  bool StateResolved = false;  // the row awaits no readback
  bool RelayOnly = false;
  std::string QualityReroute;
  bool StateUp = false;
  bool StateStale = false;
  std::string StateAgeText;
  std::string OnlineText;
  std::string MultiRelayMark;
  std::string MultiRelayDetail;
  std::string LonglivedMark;
  std::string RelayOnlyCell, QualityCell, UpCell;
  std::string LifecycleBadge, LifecycleReason, LifecycleClass;
  bool LifecycleInProgress = false;
  std::string LifecycleTip, LifecycleAt;
  bool LifecycleInferred = false;
  std::optional<opsStatusLine> UpgradeLine;  // the upgrade when the newest command is another one
  bool RowAnomaly = false;
  std::int64_t AheadCount = 0;
  std::string RelayHealthCell, RelayHealthClass, RelayHealthTip;
  std::string SelfHealCell, LinkStabilityCell, EndpointSourceCell;
  std::string EndpointStaticText;
  std::string CoordServersCell;
  std::string DatapathCell, DatapathClass, DatapathTip;
  std::vector<opsAlarm> ProcessAlarms;
  std::string ProcessAlarmCell, ProcessAlarmClass;
  std::string TrustCell, TrustClass, TrustTip;
  std::string ConformanceCell, ConformanceClass, ConformanceTip;
  bool Operable = false;
  std::string InoperableReason;
  bool CanLonglived = false;
  bool RetiredSwitches = false;
  std::string RetiredSwitchTip, QualityRetiredTip, LinkStabilityRetiredTip;
};

struct operationsData : baseData {
  std::vector<opsDeviceView> Devices;
  std::map<std::string, std::string> AccountEmail;
  std::vector<accountOpt> AccountOpts;
  std::string SelectedAccount;
  std::string LatestVersion;     // "最新可用: v…" or "未配置发布"
  std::string LatestVersionRaw;  // empty without a release
  std::vector<release::VersionInfo> ReleaseVersions;
  coordsvc::PauseState Pause;
  std::string UpgradeState;  // "idle", "paused" or "running"
  std::int64_t UpgradeQueued = 0;
  std::int64_t UpgradeInFlight = 0;
  std::optional<opsUpgradeBatch> UpgradeBatch;
  devCounts Counts;               // All, Online and Offline only
  std::string RetiredSwitchMode;  // "", "all" or "mixed"
};

// The viewer sees the whole fleet: the console owner, or a holder of the
// act "device.view" at scope all or global.
bool canFleetView(const httpd::Request& r);
// A fleet viewer, or the device's own account signed in.
bool canViewOperationsDevice(const httpd::Request& r, std::string_view accountID);

// ---- judged cells of a readback

// A cell with its class and tooltip.
struct opsCell {
  std::string Cell, Class, Tip;
};
struct opsAlarmCell {
  std::vector<opsAlarm> Alarms;
  std::string Cell, Class;
};

opsCell relayHealthCells(const opsDeviceView& row, bool healthy, std::int64_t wedged, bool selfHealExhausted,
                         std::string_view selfHealReason, const std::map<std::string, std::string>& regionMismatch);
std::string regionMismatchTip(const std::map<std::string, std::string>& regionMismatch);
std::string selfHealCell(const opsDeviceView& row, bool on);
std::string linkStabilityCell(const opsDeviceView& row, bool on);
std::string endpointSourceCell(const opsDeviceView& row, std::string_view source);
std::string coordServersCell(const opsDeviceView& row, const std::vector<std::string>& servers);
opsCell datapathCells(const opsDeviceView& row, std::optional<bool> overlayRouteOK, std::int64_t repairs,
                      std::string_view lastRepairAt);
opsAlarmCell processAlarmCells(const opsDeviceView& row, bool tunnelWedged, std::string_view wedgedOp,
                               bool reexecFailed, std::string_view reexecReason);
opsCell trustCells(const opsDeviceView& row, std::string_view caPath, std::string_view caStatus,
                   std::string_view certDirCAStatus, const std::vector<std::string>& anchors,
                   std::int64_t anchorCount, std::string_view certNotAfter, std::string_view certSubject,
                   std::string_view activeCoordBase);
opsCell conformanceCells(const opsDeviceView& row, std::string_view verdict, std::string_view detail);
std::string failoverReasonText(std::string_view reason);

// Fills the readback fields of the row (Online, Version, FailoverCapable
// and KeyExpiryDisabled already set): the output is judged when exists is
// set; a readback older than threshold at now is stale.
void applyControlState(opsDeviceView& row, std::string_view output, base::Time completedAt, bool exists,
                       base::Time now, base::Duration threshold);
// Whether the row's checkbox can be ticked, and why not.
void computeOperable(opsDeviceView& row);

// ---- status cell and upgrade texts

void applyCommandState(opsDeviceView& v, base::Time now, const coordsvc::OperationsDeviceRow& row);
opsStatusLine upgradeStatusLine(base::Time now, const coordsvc::OperationsUpgrade& u);
// Empty for an outcome the page does not name.
std::string upgradeOutcomeBadge(std::string_view outcome, const coordsvc::UpgradeOutcomeDetail& d);
std::string upgradeOutcomeSentence(std::string_view outcome, const coordsvc::UpgradeOutcomeDetail& d);
std::string remainingText(const coordsvc::UpgradeOutcomeDetail& d);
std::string pickupDeadlineText(const coordsvc::UpgradeOutcomeDetail& d);
std::optional<opsUpgradeBatch> upgradeBatchView(const coordsvc::OperationsView& v);

// ---- upgrade pause and stop

// The pause banner's heading ("升级已暂停 — …。") and the advice under it.
std::string pauseBannerHeading(const coordsvc::PauseState& p);
std::string pauseBannerAdvice(const coordsvc::PauseState& p);
// The stop's answer to the page script: {"queued":…,"inflight":…,
// "picked":…,"unpaused":…} and a newline.
std::string upgradeStopReply(const coordsvc::StopResult& s);

// ---- the page and its writes

class server;

// The page, the table, and one device's state refresh and row
// (operations.cpp).
void getOperations(server& s, httpd::Request& r, httpd::Response& w);
void getOperationsTable(server& s, httpd::Request& r, httpd::Response& w);
void postOperationsStateRefresh(server& s, httpd::Request& r, httpd::Response& w);
void getOperationsState(server& s, httpd::Request& r, httpd::Response& w);
// One control action, the long-lived flag or a diagnostics action for the
// ticked devices; the manual upgrade pause (the pause switched on only when
// off, the queue cancelled either way), the unlock and the stop
// (operations_actions.cpp).
void postOperationsControl(server& s, httpd::Request& r, httpd::Response& w);
void postOperationsFlag(server& s, httpd::Request& r, httpd::Response& w);
void postOperationsDiag(server& s, httpd::Request& r, httpd::Response& w);
void postUpgradePause(server& s, httpd::Request& r, httpd::Response& w);
void postUpgradeResume(server& s, httpd::Request& r, httpd::Response& w);
void postUpgradeStop(server& s, httpd::Request& r, httpd::Response& w);

}  // namespace webui
