// Records that agents report back (link status, disconnect episodes,
// diagnostics results, failed upgrades, the control-state readback) and
// the diagnostics requests handed to them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/protocol/record.h"

namespace protocol {

// State of the link to one peer. The default member values are also the ones the writer treats as
// empty, so changing a default changes which keys appear in the JSON.
struct LinkStatus {
  std::string PeerPublicKey;
  std::string Mode;  // "direct", "relay" or "none"
  // Written even when unset, as 0001-01-01T00:00:00Z.
  base::Time LastHandshake;
  // Unsigned over the full 64 bits: 18446744073709551615 survives a write and a read, while -1 is
  // refused as out of range.
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  std::string Endpoint;
  std::string LinkState;
  std::int64_t DirectRTTms = 0;
  std::int64_t RelayRTTms = 0;
  std::int64_t LossPct = 0;
  std::string RelayRegion;
  std::int64_t DirectJitterMs = 0;
  std::int64_t RelayJitterMs = 0;
  std::int64_t RelayLossPct = 0;
  // Written in key order whatever the order of insertion, so equal maps give equal text.
  std::map<std::string, std::int64_t> RelayRTTByRegion;
  bool Settled = false;
  std::uint64_t RaddrMatchTotal = 0;
  std::uint64_t RaddrMismatchTotal = 0;
  std::string IntentMode;
  // Three states: unset drops the key, while true and false are both written. Null in a document
  // reads back as unset.
  std::optional<bool> RelayCongested;
  std::optional<std::uint64_t> RelayBusyEpisodes;
  std::optional<bool> OverlayDirectDown;
  // A plain counter, so 0 is not written, whereas RelayBusyEpisodes above can report an explicit
  // 0.
  std::uint64_t OverlayEpisodes = 0;
};

struct LinkStatusReport {
  // Tells an unset list (null) from an empty one ([]).
  NullableList<LinkStatus> Links;
  std::optional<bool> RelayHealthy;
  std::int64_t RelayWedged = 0;
};

// One peer's values within a DisconnectSample. The tests fill this record by position, so a field
// added or moved in the middle shifts the values after it.
struct DisconnectPeerSample {
  std::string PeerPublicKey;
  bool ProbeOK = false;
  double ProbeRTTMs = 0;
  std::int64_t WGHandshakeAgeSec = 0;
  std::uint64_t RxDelta = 0;
  std::uint64_t TxDelta = 0;
  std::string Endpoint;
  bool EndpointChanged = false;
  std::string Mode;
};

// One moment within an episode: process and host values, then the peers seen at that time.
struct DisconnectSample {
  base::Time TS;
  bool CoordReachable = false;
  bool DerpConnected = false;
  std::int64_t Goroutines = 0;
  double HostLoad1 = 0;
  bool HostLoadOK = false;
  NullableList<DisconnectPeerSample> Peers;
  std::string LinkState;
  std::int64_t DirectRTTms = 0;
  std::int64_t RelayRTTms = 0;
  std::int64_t LossPct = 0;
};

// One episode with the samples that belong to it. EndedAt, DurationSec and Recovered are separate
// fields that nothing here keeps consistent, so whoever ends an episode must set all three.
struct DisconnectEpisode {
  std::string ID;
  std::string Subject;
  std::string PeerPublicKey;
  base::Time StartedAt;
  std::optional<base::Time> EndedAt;  // absent while the episode lasts
  std::int64_t DurationSec = 0;
  bool Recovered = false;
  std::string Trigger;
  std::string RecoveryNote;
  NullableList<DisconnectSample> Samples;
};

struct DisconnectReport {
  NullableList<DisconnectEpisode> Episodes;
};

struct DiagRequest {
  std::string ID;
  std::string Action;
  // Holds JSON text, not a decoded value; it has to be a valid JSON document when set, because it
  // is placed in the output unchanged.
  base::json::RawValue Params;  // passed through byte for byte
};

struct DiagResult {
  std::string RequestID;
  std::string Action;
  // For a ControlState this means JSON inside a JSON string, so a reader decodes twice: the result
  // first, then this text.
  std::string Output;  // for "get_state" the JSON text of a ControlState
  std::string Error;
  base::Time CompletedAt;
};

struct DiagResultReport {
  NullableList<DiagResult> Results;
};

struct TracerouteParams {
  std::string Target;
  // 0 stands for not given and is left out of the JSON.
  std::int64_t MaxHops = 0;
  std::string Path;  // "direct" or "relay:<region>"
};

// Keys in snake case.
struct UpgradeResultReport {
  std::string State;
  std::string Target;
  std::string Error;
  // Kept as text and not as base::Time, so decoding does not check the form.
  std::string StartedAt;   // whole-second UTC RFC 3339
  std::string FinishedAt;  // same form
};

struct OverlayDegradeState {
  // An object kept here loses its original member order, since nlohmann::json sorts members by
  // name.
  nlohmann::json Enabled;  // any JSON value, kept as decoded (null when absent)
  std::string Dwell;
  std::int64_t PeersDirectDown = 0;
};

// Readback of an agent's control settings and status. A new field needs a line in both writeJSON
// and readJSON, and the choice there between always written and dropped when empty decides whether
// it joins ControlStateAlwaysKeys.
struct ControlState {
  bool MultiRelay = false;
  bool RelayOnly = false;
  bool Longlived = false;
  std::string QualityReroute;
  std::string ExitNode;
  std::string Version;
  bool Up = false;
  std::string FailoverReason;
  std::map<std::string, std::string> RelayRegionMismatch;
  std::map<std::string, std::string> RelayDialOverrideMismatch;
  bool RelayHealthy = false;
  std::int64_t RelayWedged = 0;
  bool SelfHealExhausted = false;
  std::string SelfHealReason;
  bool RelaySelfHeal = false;
  bool LinkStability = false;
  OverlayDegradeState OverlayDegrade;
  std::string EndpointSource;
  std::string EndpointStatic;
  // Nullable, unlike the plain vectors below, so its key can always be present and still show null
  // for a list that was not set.
  NullableList<std::string> ExemptIPs;
  std::vector<std::string> InstalledBypassV4;
  std::vector<std::string> InstalledBypassV6;
  std::string ExemptIPsLastStatus;
  std::string ExemptIPsLastError;
  std::optional<bool> ExitLanAccess;
  bool AcceptRoutes = false;
  std::vector<std::string> InstalledSubnetRoutes;
  std::vector<std::string> RouteAcceptPeers;
  std::vector<std::string> ExcludedSubnetRoutes;
  std::vector<std::string> CoordServers;
  bool ForwardNAT = false;
  std::vector<std::string> ForwardNATActive;
  std::vector<std::string> ForwardNATSkipped;
  bool SplitDNS = false;
  std::vector<std::string> SplitDNSActive;
  std::vector<std::string> SplitDNSUnreachable;
  bool ExitNAT = false;
  std::string ExitNATEgress;
  bool ExitNATIPv6 = false;
  bool TunnelWedged = false;
  std::string TunnelWedgedOp;
  bool ReexecFailed = false;
  std::string ReexecFailedReason;
  std::optional<bool> OverlayRouteOK;
  std::int64_t DatapathRepairs = 0;
  std::string LastRepairAt;
  std::optional<bool> ExitNATForwarding;
  std::string CoordCAPath;
  std::string CoordCAStatus;
  std::string CertDirCAStatus;
  std::vector<std::string> TrustAnchors;
  std::int64_t TrustAnchorCount = 0;
  std::string ClientCertNotAfter;
  std::string ClientCertSubject;
  std::string ActiveCoordBase;
  std::string UpgradeConformance;
  std::string UpgradeConformanceDetail;
  std::string ExitLastStatus;
  std::string ExitLastError;
};

// The keys a complete ControlState readback always carries, in record
// order; a readback missing any of them is a bare command receipt.
const std::vector<std::string>& ControlStateAlwaysKeys();

// Each record named in this list has its writeJSON and readJSON pair in reports.cpp.
PROTOCOL_RECORD(LinkStatus);
PROTOCOL_RECORD(LinkStatusReport);
PROTOCOL_RECORD(DisconnectPeerSample);
PROTOCOL_RECORD(DisconnectSample);
PROTOCOL_RECORD(DisconnectEpisode);
PROTOCOL_RECORD(DisconnectReport);
PROTOCOL_RECORD(DiagRequest);
PROTOCOL_RECORD(DiagResult);
PROTOCOL_RECORD(DiagResultReport);
PROTOCOL_RECORD(TracerouteParams);
PROTOCOL_RECORD(UpgradeResultReport);
PROTOCOL_RECORD(OverlayDegradeState);
PROTOCOL_RECORD(ControlState);

}  // namespace protocol
