// JSON of what agents report back: link status, disconnect episodes,
// diagnostics results, failed upgrades and control state.
#include "internal/protocol/reports.h"

#include "internal/protocol/record_impl.h"

namespace protocol {

// The five keys up to txBytes are written even for a zero record. The rest are dropped when empty,
// which for a plain number means 0, so a directRttMs of 0 and one that was not set look the same
// to a reader. The optional fields differ: relayCongested and relayBusyEpisodes are dropped only
// when unset, so a set false or 0 still goes out.
void writeJSON(base::json::Writer& j, const LinkStatus& r) {
  j.Object([&] {
    W("peerPublicKey", PeerPublicKey);
    W("mode", Mode);
    W("lastHandshake", LastHandshake);
    W("rxBytes", RxBytes);
    W("txBytes", TxBytes);
    OE("endpoint", Endpoint);
    OE("linkState", LinkState);
    OE("directRttMs", DirectRTTms);
    OE("relayRttMs", RelayRTTms);
    OE("lossPct", LossPct);
    OE("relayRegion", RelayRegion);
    OE("directJitterMs", DirectJitterMs);
    OE("relayJitterMs", RelayJitterMs);
    OE("relayLossPct", RelayLossPct);
    OE("relayRttByRegion", RelayRTTByRegion);
    OE("settled", Settled);
    OE("raddrMatchTotal", RaddrMatchTotal);
    OE("raddrMismatchTotal", RaddrMismatchTotal);
    OE("intentMode", IntentMode);
    OE("relayCongested", RelayCongested);
    OE("relayBusyEpisodes", RelayBusyEpisodes);
    OE("overlayDirectDown", OverlayDirectDown);
    OE("overlayEpisodes", OverlayEpisodes);
  });
}

// Keys are taken one by one, and the first value of the wrong kind or range ends the call with its
// error, leaving the fields before it already filled. An absent key is no error and leaves its
// field alone, so pass a fresh record when defaults matter. Keys not listed here are ignored,
// which lets a sender add new ones.
base::Result<void> readJSON(const base::json::Obj& o, LinkStatus* r) {
  RD("peerPublicKey", PeerPublicKey);
  RD("mode", Mode);
  RD("lastHandshake", LastHandshake);
  RD("rxBytes", RxBytes);
  RD("txBytes", TxBytes);
  RD("endpoint", Endpoint);
  RD("linkState", LinkState);
  RD("directRttMs", DirectRTTms);
  RD("relayRttMs", RelayRTTms);
  RD("lossPct", LossPct);
  RD("relayRegion", RelayRegion);
  RD("directJitterMs", DirectJitterMs);
  RD("relayJitterMs", RelayJitterMs);
  RD("relayLossPct", RelayLossPct);
  RD("relayRttByRegion", RelayRTTByRegion);
  RD("settled", Settled);
  RD("raddrMatchTotal", RaddrMatchTotal);
  RD("raddrMismatchTotal", RaddrMismatchTotal);
  RD("intentMode", IntentMode);
  RD("relayCongested", RelayCongested);
  RD("relayBusyEpisodes", RelayBusyEpisodes);
  RD("overlayDirectDown", OverlayDirectDown);
  RD("overlayEpisodes", OverlayEpisodes);
  return {};
}

// links is written in every case and keeps two empty forms apart: an unset list gives null, a set
// list without entries gives []. relayHealthy is optional, so false is still written, while
// relayWedged is a plain number and vanishes at 0.
void writeJSON(base::json::Writer& j, const LinkStatusReport& r) {
  j.Object([&] {
    W("links", Links);
    OE("relayHealthy", RelayHealthy);
    OE("relayWedged", RelayWedged);
  });
}

// Each entry of links is decoded by the LinkStatus reader, and an error there carries the whole
// path, as in links[0].rxBytes.
base::Result<void> readJSON(const base::json::Obj& o, LinkStatusReport* r) {
  RD("links", Links);
  RD("relayHealthy", RelayHealthy);
  RD("relayWedged", RelayWedged);
  return {};
}

// A zero or false here is a measurement, so all keys but endpoint are written unconditionally.
// With an empty Endpoint the endpoint key is missing while endpointChanged still appears as false.
void writeJSON(base::json::Writer& j, const DisconnectPeerSample& r) {
  j.Object([&] {
    W("peerPublicKey", PeerPublicKey);
    W("probeOk", ProbeOK);
    W("probeRttMs", ProbeRTTMs);
    W("wgHandshakeAgeSec", WGHandshakeAgeSec);
    W("rxDelta", RxDelta);
    W("txDelta", TxDelta);
    OE("endpoint", Endpoint);
    W("endpointChanged", EndpointChanged);
    W("mode", Mode);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, DisconnectPeerSample* r) {
  RD("peerPublicKey", PeerPublicKey);
  RD("probeOk", ProbeOK);
  RD("probeRttMs", ProbeRTTMs);
  RD("wgHandshakeAgeSec", WGHandshakeAgeSec);
  RD("rxDelta", RxDelta);
  RD("txDelta", TxDelta);
  RD("endpoint", Endpoint);
  RD("endpointChanged", EndpointChanged);
  RD("mode", Mode);
  return {};
}

// The keys up to peers are always present, with peers as null when the list was not set. The four
// link values after them are dropped at zero or empty, as they are in LinkStatus.
void writeJSON(base::json::Writer& j, const DisconnectSample& r) {
  j.Object([&] {
    W("ts", TS);
    W("coordReachable", CoordReachable);
    W("derpConnected", DerpConnected);
    W("goroutines", Goroutines);
    W("hostLoad1", HostLoad1);
    W("hostLoadOk", HostLoadOK);
    W("peers", Peers);
    OE("linkState", LinkState);
    OE("directRttMs", DirectRTTms);
    OE("relayRttMs", RelayRTTms);
    OE("lossPct", LossPct);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, DisconnectSample* r) {
  RD("ts", TS);
  RD("coordReachable", CoordReachable);
  RD("derpConnected", DerpConnected);
  RD("goroutines", Goroutines);
  RD("hostLoad1", HostLoad1);
  RD("hostLoadOk", HostLoadOK);
  // Peers go through the DisconnectPeerSample reader, so one bad value in one peer fails the whole
  // sample.
  RD("peers", Peers);
  RD("linkState", LinkState);
  RD("directRttMs", DirectRTTms);
  RD("relayRttMs", RelayRTTms);
  RD("lossPct", LossPct);
  return {};
}

// An episode without an end has no endedAt key at all, yet still carries durationSec 0, recovered
// false and, with no list set, samples null. A reader should therefore tell a running episode by
// the missing endedAt and not by the duration.
void writeJSON(base::json::Writer& j, const DisconnectEpisode& r) {
  j.Object([&] {
    W("id", ID);
    W("subject", Subject);
    OE("peerPublicKey", PeerPublicKey);
    W("startedAt", StartedAt);
    OE("endedAt", EndedAt);
    W("durationSec", DurationSec);
    W("recovered", Recovered);
    W("trigger", Trigger);
    OE("recoveryNote", RecoveryNote);
    W("samples", Samples);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, DisconnectEpisode* r) {
  RD("id", ID);
  RD("subject", Subject);
  RD("peerPublicKey", PeerPublicKey);
  RD("startedAt", StartedAt);
  // When the key is absent a fresh record keeps EndedAt unset, which is how an ongoing episode
  // survives a write and a read.
  RD("endedAt", EndedAt);
  RD("durationSec", DurationSec);
  RD("recovered", Recovered);
  RD("trigger", Trigger);
  RD("recoveryNote", RecoveryNote);
  RD("samples", Samples);
  return {};
}

// The key is written for an unset list too, giving {"episodes":null} and not {}.
void writeJSON(base::json::Writer& j, const DisconnectReport& r) {
  j.Object([&] { W("episodes", Episodes); });
}

base::Result<void> readJSON(const base::json::Obj& o, DisconnectReport* r) {
  RD("episodes", Episodes);
  return {};
}

void writeJSON(base::json::Writer& j, const DiagRequest& r) {
  j.Object([&] {
    W("id", ID);
    W("action", Action);
    // Params holds raw JSON text and is copied out with its own spacing and number forms: {
    // "b":1,"a" : 2.50 } stays exactly that. Empty params drop the key, since an empty text would
    // not be valid JSON after a colon.
    OE("params", Params);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, DiagRequest* r) {
  RD("id", ID);
  RD("action", Action);
  RD("params", Params);
  return {};
}

// output is written even when empty, while error appears only when there is one, so the presence
// of the error key is what tells the two outcomes apart.
void writeJSON(base::json::Writer& j, const DiagResult& r) {
  j.Object([&] {
    W("requestId", RequestID);
    W("action", Action);
    W("output", Output);
    OE("error", Error);
    W("completedAt", CompletedAt);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, DiagResult* r) {
  RD("requestId", RequestID);
  RD("action", Action);
  RD("output", Output);
  RD("error", Error);
  RD("completedAt", CompletedAt);
  return {};
}

void writeJSON(base::json::Writer& j, const DiagResultReport& r) {
  j.Object([&] { W("results", Results); });
}

base::Result<void> readJSON(const base::json::Obj& o, DiagResultReport* r) {
  RD("results", Results);
  return {};
}

// A maxHops of 0 and an empty path are left out, so the receiver sees them as not given rather
// than as real values.
void writeJSON(base::json::Writer& j, const TracerouteParams& r) {
  j.Object([&] {
    W("target", Target);
    OE("maxHops", MaxHops);
    OE("path", Path);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, TracerouteParams* r) {
  RD("target", Target);
  RD("maxHops", MaxHops);
  RD("path", Path);
  return {};
}

// The two time keys use underscores, unlike the other records here. The spelling must match the
// reader below exactly: a key the reader does not know is skipped without an error, so a mismatch
// would just lose the value.
void writeJSON(base::json::Writer& j, const UpgradeResultReport& r) {
  j.Object([&] {
    W("state", State);
    W("target", Target);
    OE("error", Error);
    W("started_at", StartedAt);
    OE("finished_at", FinishedAt);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, UpgradeResultReport* r) {
  RD("state", State);
  RD("target", Target);
  RD("error", Error);
  RD("started_at", StartedAt);
  RD("finished_at", FinishedAt);
  return {};
}

void writeJSON(base::json::Writer& j, const OverlayDegradeState& r) {
  j.Object([&] {
    // Enabled is a free JSON value and goes through Any instead of the usual short form. A default
    // one is written as null, so the key is present either way. Object members come out sorted by
    // key: {"z":1,"a":"on"} is written as {"a":"on","z":1}.
    j.Key("enabled").Any(r.Enabled);
    W("dwell", Dwell);
    W("peersDirectDown", PeersDirectDown);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, OverlayDegradeState* r) {
  RD("enabled", Enabled);
  RD("dwell", Dwell);
  RD("peersDirectDown", PeersDirectDown);
  return {};
}

// Which keys are always written and which are dropped when empty is part of the contract here,
// because ControlStateAlwaysKeys derives its list from this output. Turning a dropped key into an
// always-written one makes it required of a complete readback, and the reverse stops requiring it.
// Moving a key changes the order of that list as well.
void writeJSON(base::json::Writer& j, const ControlState& r) {
  j.Object([&] {
    W("multiRelay", MultiRelay);
    W("relayOnly", RelayOnly);
    W("longlived", Longlived);
    W("qualityReroute", QualityReroute);
    W("exitNode", ExitNode);
    W("version", Version);
    W("up", Up);
    OE("failoverReason", FailoverReason);
    OE("relayRegionMismatch", RelayRegionMismatch);
    OE("relayDialOverrideMismatch", RelayDialOverrideMismatch);
    // This is a plain bool and false is written, unlike relayHealthy in LinkStatusReport, which
    // can be absent.
    W("relayHealthy", RelayHealthy);
    OE("relayWedged", RelayWedged);
    OE("selfHealExhausted", SelfHealExhausted);
    OE("selfHealReason", SelfHealReason);
    W("relaySelfHeal", RelaySelfHeal);
    W("linkStability", LinkStability);
    // The nested record is written whole even when it is all defaults. For the key list it counts
    // as the single key overlayDegrade; its inner keys lie one level deeper and are not collected.
    W("overlayDegrade", OverlayDegrade);
    OE("endpointSource", EndpointSource);
    OE("endpointStatic", EndpointStatic);
    // An unset list gives null and a set but empty one gives []. The plain lists around it, such
    // as installedBypassV4, have no such distinction and are dropped when empty.
    W("exemptIPs", ExemptIPs);
    OE("installedBypassV4", InstalledBypassV4);
    OE("installedBypassV6", InstalledBypassV6);
    OE("exemptIPsLastStatus", ExemptIPsLastStatus);
    OE("exemptIPsLastError", ExemptIPsLastError);
    // Optional, so an explicit false is written and only an unset value is dropped.
    OE("exitLanAccess", ExitLanAccess);
    W("acceptRoutes", AcceptRoutes);
    OE("installedSubnetRoutes", InstalledSubnetRoutes);
    OE("routeAcceptPeers", RouteAcceptPeers);
    OE("excludedSubnetRoutes", ExcludedSubnetRoutes);
    OE("coordServers", CoordServers);
    W("forwardNAT", ForwardNAT);
    OE("forwardNATActive", ForwardNATActive);
    OE("forwardNATSkipped", ForwardNATSkipped);
    W("splitDNS", SplitDNS);
    OE("splitDNSActive", SplitDNSActive);
    OE("splitDNSUnreachable", SplitDNSUnreachable);
    W("exitNAT", ExitNAT);
    OE("exitNATEgress", ExitNATEgress);
    W("exitNATIPv6", ExitNATIPv6);
    OE("tunnelWedged", TunnelWedged);
    OE("tunnelWedgedOp", TunnelWedgedOp);
    OE("reexecFailed", ReexecFailed);
    OE("reexecFailedReason", ReexecFailedReason);
    OE("overlayRouteOK", OverlayRouteOK);
    OE("datapathRepairs", DatapathRepairs);
    OE("lastRepairAt", LastRepairAt);
    OE("exitNATForwarding", ExitNATForwarding);
    OE("coordCAPath", CoordCAPath);
    OE("coordCAStatus", CoordCAStatus);
    OE("certDirCAStatus", CertDirCAStatus);
    OE("trustAnchors", TrustAnchors);
    OE("trustAnchorCount", TrustAnchorCount);
    OE("clientCertNotAfter", ClientCertNotAfter);
    OE("clientCertSubject", ClientCertSubject);
    OE("activeCoordBase", ActiveCoordBase);
    W("upgradeConformance", UpgradeConformance);
    OE("upgradeConformanceDetail", UpgradeConformanceDetail);
    OE("exitLastStatus", ExitLastStatus);
    OE("exitLastError", ExitLastError);
  });
}

// Missing keys pass without complaint, so a successful read does not show that the document was a
// full readback. That question needs a separate comparison of the document's keys with
// ControlStateAlwaysKeys.
base::Result<void> readJSON(const base::json::Obj& o, ControlState* r) {
  RD("multiRelay", MultiRelay);
  RD("relayOnly", RelayOnly);
  RD("longlived", Longlived);
  RD("qualityReroute", QualityReroute);
  RD("exitNode", ExitNode);
  RD("version", Version);
  RD("up", Up);
  RD("failoverReason", FailoverReason);
  RD("relayRegionMismatch", RelayRegionMismatch);
  RD("relayDialOverrideMismatch", RelayDialOverrideMismatch);
  RD("relayHealthy", RelayHealthy);
  RD("relayWedged", RelayWedged);
  RD("selfHealExhausted", SelfHealExhausted);
  RD("selfHealReason", SelfHealReason);
  RD("relaySelfHeal", RelaySelfHeal);
  RD("linkStability", LinkStability);
  // A partial object is accepted: {"enabled":true,"peersDirectDown":2} leaves Dwell empty.
  RD("overlayDegrade", OverlayDegrade);
  RD("endpointSource", EndpointSource);
  RD("endpointStatic", EndpointStatic);
  RD("exemptIPs", ExemptIPs);
  RD("installedBypassV4", InstalledBypassV4);
  RD("installedBypassV6", InstalledBypassV6);
  RD("exemptIPsLastStatus", ExemptIPsLastStatus);
  RD("exemptIPsLastError", ExemptIPsLastError);
  RD("exitLanAccess", ExitLanAccess);
  RD("acceptRoutes", AcceptRoutes);
  RD("installedSubnetRoutes", InstalledSubnetRoutes);
  RD("routeAcceptPeers", RouteAcceptPeers);
  RD("excludedSubnetRoutes", ExcludedSubnetRoutes);
  RD("coordServers", CoordServers);
  RD("forwardNAT", ForwardNAT);
  RD("forwardNATActive", ForwardNATActive);
  RD("forwardNATSkipped", ForwardNATSkipped);
  RD("splitDNS", SplitDNS);
  RD("splitDNSActive", SplitDNSActive);
  RD("splitDNSUnreachable", SplitDNSUnreachable);
  RD("exitNAT", ExitNAT);
  RD("exitNATEgress", ExitNATEgress);
  RD("exitNATIPv6", ExitNATIPv6);
  RD("tunnelWedged", TunnelWedged);
  RD("tunnelWedgedOp", TunnelWedgedOp);
  RD("reexecFailed", ReexecFailed);
  RD("reexecFailedReason", ReexecFailedReason);
  RD("overlayRouteOK", OverlayRouteOK);
  RD("datapathRepairs", DatapathRepairs);
  RD("lastRepairAt", LastRepairAt);
  RD("exitNATForwarding", ExitNATForwarding);
  RD("coordCAPath", CoordCAPath);
  RD("coordCAStatus", CoordCAStatus);
  RD("certDirCAStatus", CertDirCAStatus);
  RD("trustAnchors", TrustAnchors);
  RD("trustAnchorCount", TrustAnchorCount);
  RD("clientCertNotAfter", ClientCertNotAfter);
  RD("clientCertSubject", ClientCertSubject);
  RD("activeCoordBase", ActiveCoordBase);
  RD("upgradeConformance", UpgradeConformance);
  RD("upgradeConformanceDetail", UpgradeConformanceDetail);
  RD("exitLastStatus", ExitLastStatus);
  RD("exitLastError", ExitLastError);
  return {};
}

// Builds the list once, on the first call, by writing a default ControlState and scanning the text
// for its top-level names. Initialization of a function-local static is thread-safe in C++, and
// the returned reference stays valid until static destruction at program exit.
const std::vector<std::string>& ControlStateAlwaysKeys() {
  static const std::vector<std::string> keys = [] {
    // Derived from the writer itself: the keys a zero value still carries.
    std::vector<std::string> out;
    base::json::Writer j;
    // A default record drops the keys that are omitted when empty, so what remains is just the
    // always-written set. This relies on the record's default member values being the empty ones;
    // a field that defaulted to true would add its key to the list.
    writeJSON(j, ControlState{});
    auto text = j.Take();
    // Keys in written order: the top-level member names (a zero record
    // holds no string with quotes or brackets in it).
    std::size_t depth = 0;
    // Walks the text once, tracking the nesting depth: the outer brace makes it 1, and the brace
    // after overlayDegrade makes it 2 until its closing brace.
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') --depth;
      else if (c == '"') {
        std::size_t end = text.find('"', i + 1);
        // A string is a key only if a colon follows it, which rules out values such as the "" of
        // qualityReroute. For a text starting {"multiRelay":false the opening quote is at 1 and
        // the closing one at 12, position 13 is a colon, and the 10 characters from 2 are taken.
        if (depth == 1 && text[end + 1] == ':') out.push_back(text.substr(i + 1, end - i - 1));
        // Continues after the closing quote; otherwise that quote would be read as the start of
        // another string.
        i = end;
      }
    }
    return out;
  }();
  return keys;
}

}  // namespace protocol
