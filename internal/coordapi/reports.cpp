// The per-device reports of the agents. Each writes to the store directly
// (no service operation, no audit line) and answers 204 without a body.
#include "internal/coordapi/reports.h"

#include <chrono>
#include <cstdint>

#include "internal/base/log.h"
#include "internal/base/netip.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/coordsvc/services.h"
#include "internal/protocol/reports.h"
#include "internal/store/store.h"
#include "internal/topology/notifier.h"

namespace coordapi {

bool endpointReportChanges(const protocol::Device& stored, const EndpointReport& r) {
  const std::string reported = r.Endpoints.empty() ? std::string() : r.Endpoints.front();
  if (reported != stored.Endpoint.value_or("")) return true;
  if (r.LocalEndpoints != stored.LocalEndpoints) return true;
  if (r.LocalEndpointsInfo.size() != stored.LocalEndpointsInfo.size()) return true;
  for (std::size_t i = 0; i < r.LocalEndpointsInfo.size(); ++i) {
    const auto& a = r.LocalEndpointsInfo[i];
    const auto& b = stored.LocalEndpointsInfo[i];
    if (a.Addr != b.Addr || a.Adapter != b.Adapter || a.Kind != b.Kind) return true;
  }
  return false;
}

base::Result<void> ingestDevTermStatus(coordsvc::Services& svc, const base::Context& ctx, std::string_view deviceID,
                                       const protocol::DevTermStatus& status) {
  return svc.DevTerm.IngestStatus(ctx, deviceID, status);
}

namespace {

// Reads and decodes a body of at most limit bytes; false on any failure.
template <typename T>
bool decodeBody(httpd::Request& r, std::size_t limit, T* out) {
  auto body = r.ReadBody(limit);
  if (!body) return false;
  return base::json::Decode(*body, out).has_value();
}

constexpr std::string_view kNoToken = "missing or invalid token";

}  // namespace

// The common beginning of the device reports: the caller's account and the
// live device of the path, owned by that account. Refusals are written.
std::optional<protocol::Device> Server::reportDevice(httpd::Request& r, httpd::Response& w, bool refuseEmptyID) {
  const std::string account = AccountIDFrom(r);
  if (account.empty()) {
    writeError(w, 401, "unauthorized", kNoToken);
    return std::nullopt;
  }
  const std::string id = r.PathValue("deviceId");
  if (refuseEmptyID && id.empty()) {
    writeError(w, 400, "missing_id", "missing deviceId");
    return std::nullopt;
  }
  auto dev = Store->GetDevice(r.ctx(), id);
  if (!dev || dev->AccountID != account) {
    writeError(w, 404, "device_not_found", "device not found");
    return std::nullopt;
  }
  return std::move(*dev);
}

void Server::ReportEndpoint(httpd::Request& r, httpd::Response& w) {
  auto dev = reportDevice(r, w, true);
  if (!dev) return;
  EndpointReport rep;
  if (!decodeBody(r, kEndpointBodyLimit, &rep)) return writeError(w, 400, "bad_json", "invalid JSON body");
  if (rep.Endpoints.empty()) {
    return writeError(w, 400, "missing_endpoints", "endpoints array must contain at least one entry");
  }
  const base::Time now = base::Time::Now();
  auto& ctx = r.ctx();
  if (!Store->UpdateDeviceEndpoint(ctx, dev->ID, rep.Endpoints.front())) {
    return writeError(w, 500, "internal", "update failed");
  }
  if (!Store->UpdateDeviceLocalEndpoints(ctx, dev->ID, rep.LocalEndpoints, rep.LocalEndpointsInfo)) {
    return writeError(w, 500, "internal", "update failed");
  }
  const std::string addr = endpointHistoryAddr(rep);
  if (!addr.empty()) {
    const std::string region = GeoIP ? GeoIP->Classify(addr) : std::string();
    if (auto rec = Store->RecordEndpointObservation(ctx, dev->ID, addr, region, now); !rec) {
      base::Logf("coord: record endpoint history dev={} ip={}: {}", dev->ID, addr, rec.error().Text());
    }
  }
  (void)Store->UpdateDeviceLastSeen(ctx, dev->ID, now);
  if (endpointReportChanges(*dev, rep) && Topology) Topology->Bump(dev->AccountID);
  w.WriteHeader(204);
}

void Server::ReportLinkStatus(httpd::Request& r, httpd::Response& w) {
  auto dev = reportDevice(r, w, true);
  if (!dev) return;
  protocol::LinkStatusReport rep;
  if (!decodeBody(r, kLinkStatusBodyLimit, &rep)) return writeError(w, 400, "bad_json", "invalid JSON body");
  const base::Time now = base::Time::Now();
  auto& ctx = r.ctx();
  for (const auto& l : rep.Links.value_or(std::vector<protocol::LinkStatus>{})) {
    if (l.Mode != "direct" && l.Mode != "relay" && l.Mode != "none") continue;
    auto peer = Store->GetDeviceByPublicKey(ctx, l.PeerPublicKey);
    if (!peer) continue;
    if (peer->AccountID != dev->AccountID) {
      auto shared = Store->AreSharedMeshPeers(ctx, dev->ID, dev->AccountID, peer->ID, peer->AccountID);
      if (!shared) return writeError(w, 500, "internal", "mesh check failed");
      if (!*shared) continue;
    }
    store::LinkStatusRow row;
    row.ReporterDeviceID = dev->ID;
    row.PeerDeviceID = peer->ID;
    row.Mode = l.Mode;
    if (!l.LastHandshake.IsZero()) row.LastHandshake = l.LastHandshake;
    row.RxBytes = l.RxBytes;
    row.TxBytes = l.TxBytes;
    row.Endpoint = l.Endpoint;
    row.ReportedAt = now;
    row.DirectRTTms = l.DirectRTTms;
    row.RelayRegion = l.RelayRegion;
    row.RelayRTTms = l.RelayRTTms;
    row.LossPct = l.LossPct;
    row.RelayLossPct = l.RelayLossPct;
    row.DirectJitterMs = l.DirectJitterMs;
    row.RelayJitterMs = l.RelayJitterMs;
    row.LinkState = l.LinkState;
    row.Settled = l.Settled;
    row.RaddrMatchTotal = l.RaddrMatchTotal;
    row.RaddrMismatchTotal = l.RaddrMismatchTotal;
    row.RelayCongested = l.RelayCongested;
    row.RelayBusyEpisodes = l.RelayBusyEpisodes;
    if (!Store->UpsertLinkStatus(ctx, row)) return writeError(w, 500, "internal", "store upsert failed");
  }
  (void)Store->UpdateDeviceLastSeen(ctx, dev->ID, now);
  w.WriteHeader(204);
}

void Server::ReportDisconnectEpisodes(httpd::Request& r, httpd::Response& w) {
  auto dev = reportDevice(r, w, false);
  if (!dev) return;
  protocol::DisconnectReport rep;
  if (!decodeBody(r, kDisconnectBodyLimit, &rep)) return writeError(w, 400, "bad_json", "invalid JSON body");
  const base::Time now = base::Time::Now();
  auto& ctx = r.ctx();
  const auto episodes = rep.Episodes.value_or(std::vector<protocol::DisconnectEpisode>{});
  for (std::size_t i = 0; i < episodes.size() && i < kMaxEpisodes; ++i) {
    const auto& ep = episodes[i];
    std::vector<protocol::DisconnectSample> samples = ep.Samples.value_or(std::vector<protocol::DisconnectSample>{});
    if (samples.size() > kMaxEpisodeSamples) samples.resize(kMaxEpisodeSamples);
    store::DisconnectEpisodeRow row;
    if (!ep.PeerPublicKey.empty()) {
      auto peer = Store->GetDeviceByPublicKey(ctx, ep.PeerPublicKey);
      if (peer && peer->AccountID == dev->AccountID) row.PeerDeviceID = peer->ID;
    }
    auto encoded = base::json::Encode(samples);
    if (!encoded) continue;
    row.ID = ep.ID;
    // The caller's identity: the store updates an existing episode only
    // when it was reported by this device of this account.
    row.AccountID = dev->AccountID;
    row.ReporterDeviceID = dev->ID;
    row.Subject = ep.Subject;
    row.StartedAt = ep.StartedAt;
    row.EndedAt = ep.EndedAt;
    row.DurationSec = ep.DurationSec;
    row.Recovered = ep.Recovered;
    row.Trigger = ep.Trigger;
    row.RecoveryNote = ep.RecoveryNote;
    row.SamplesJSON = std::move(*encoded);
    row.ReportedAt = now;
    if (!Store->UpsertDisconnectEpisode(ctx, row)) return writeError(w, 500, "internal", "store upsert failed");
  }
  (void)Store->UpdateDeviceLastSeen(ctx, dev->ID, now);
  w.WriteHeader(204);
}

void Server::ReportDiagResults(httpd::Request& r, httpd::Response& w) {
  auto dev = reportDevice(r, w, false);
  if (!dev) return;
  protocol::DiagResultReport rep;
  if (!decodeBody(r, kDiagResultsBodyLimit, &rep)) return writeError(w, 400, "bad_json", "invalid JSON body");
  const base::Time now = base::Time::Now();
  auto& ctx = r.ctx();
  const auto results = rep.Results.value_or(std::vector<protocol::DiagResult>{});
  for (std::size_t i = 0; i < results.size() && i < kMaxDiagResults; ++i) {
    const auto& res = results[i];
    store::DiagResultRow row;
    row.RequestID = res.RequestID;
    // The reporting device: the store saves the result only when the
    // request was addressed to this device within its own account, so a
    // device cannot answer another device's request.
    row.DeviceID = dev->ID;
    row.Output = res.Output;
    row.Error = res.Error;
    row.Bytes = static_cast<std::int64_t>(res.Output.size());
    row.CompletedAt = res.CompletedAt.IsZero() ? now : res.CompletedAt;
    // A result that was not stored is answered as a failure, so that the
    // agent sends the report again.
    if (auto saved = Store->SaveDiagResult(ctx, row); !saved) {
      base::Logf("coordapi: diag-results: save failed dev={} request={}: {}", dev->ID, row.RequestID,
                 saved.error().Text());
      return writeError(w, 500, "internal", "save failed");
    }
  }
  (void)Store->UpdateDeviceLastSeen(ctx, dev->ID, now);
  w.WriteHeader(204);
}

namespace {

// "v" and three dot-separated runs of ASCII digits.
bool validUpgradeTarget(std::string_view t) {
  if (t.empty() || t.front() != 'v') return false;
  int parts = 0;
  std::size_t i = 1;
  while (true) {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
    ++parts;
    if (i == t.size()) return parts == 3;
    if (t[i] != '.' || parts == 3) return false;
    ++i;
  }
}

bool withinDay(base::Time t, base::Time now) {
  const base::Duration day = std::chrono::hours(24);
  return t.Sub(now) <= day && now.Sub(t) <= day;
}

}  // namespace

void Server::ReportUpgradeResult(httpd::Request& r, httpd::Response& w) {
  const std::string account = AccountIDFrom(r);
  if (account.empty()) return writeError(w, 401, "unauthorized", kNoToken);
  auto dev = Store->GetDevice(r.ctx(), r.PathValue("deviceId"));
  if (!dev) {
    if (base::Is(dev.error(), store::ErrNotFound)) return writeError(w, 404, "device_not_found", "device not found");
    return writeError(w, 500, "internal", "device lookup failed");
  }
  if (dev->AccountID != account) return writeError(w, 404, "device_not_found", "device not found");
  protocol::UpgradeResultReport rep;
  if (!decodeBody(r, kUpgradeResultBodyLimit, &rep)) return writeError(w, 400, "bad_json", "invalid JSON body");
  if (rep.State != "failed") return writeError(w, 400, "bad_state", "only state=failed is accepted");
  if (!validUpgradeTarget(rep.Target)) return writeError(w, 400, "bad_target", "target must be vX.Y.Z");
  auto started = parseUTCWholeSecond(rep.StartedAt);
  if (!started) {
    return writeError(w, 400, "bad_started_at", "started_at must be UTC whole-second RFC3339 (Z suffix)");
  }
  std::optional<base::Time> finished;
  if (!rep.FinishedAt.empty()) {
    finished = parseUTCWholeSecond(rep.FinishedAt);
    if (!finished) return writeError(w, 400, "bad_finished_at", "finished_at must be UTC whole-second RFC3339");
  }
  const base::Time now = base::Time::Now();
  if (!withinDay(*started, now) || (finished && !withinDay(*finished, now))) {
    return writeError(w, 400, "clock_skew", "timestamp beyond 24h of coord clock");
  }
  store::UpgradeResultRow row;
  row.DeviceID = dev->ID;
  row.Target = rep.Target;
  row.State = rep.State;
  row.Error = clipUpgradeError(rep.Error);
  row.StartedAt = *started;
  row.FinishedAt = finished.value_or(base::Time{});
  row.ReportedAt = now;
  if (!Store->UpsertUpgradeResult(r.ctx(), row)) return writeError(w, 500, "internal", "save failed");
  w.WriteHeader(204);
}

void Server::ReportTerminalStatus(httpd::Request& r, httpd::Response& w) {
  auto dev = reportDevice(r, w, true);
  if (!dev) return;
  protocol::DevTermStatus status;
  if (!decodeBody(r, kTerminalStatusBodyLimit, &status)) return writeError(w, 400, "bad_json", "invalid JSON body");
  auto services = svc();
  auto res = logSideEffects("terminal-status", ingestDevTermStatus(*services, r.ctx(), dev->ID, status));
  if (!res) return writeSvcError(w, res.error());
  w.WriteHeader(204);
}

void Server::bindDeviceReportHandlers(HandlerBindings& b) {
  b.Bind("ReportEndpoint", &Server::ReportEndpoint);
  b.Bind("ReportLinkStatus", &Server::ReportLinkStatus);
  b.Bind("ReportDisconnectEpisodes", &Server::ReportDisconnectEpisodes);
  b.Bind("ReportDiagResults", &Server::ReportDiagResults);
  b.Bind("ReportUpgradeResult", &Server::ReportUpgradeResult);
  b.Bind("ReportTerminalStatus", &Server::ReportTerminalStatus);
}

}  // namespace coordapi
