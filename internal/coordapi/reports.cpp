// The per-device reports of the agents. Each writes to the store directly
// (no service operation, no audit line) and answers 204 without a body.
#include "internal/coordapi/reports.h"

#include <algorithm>
#include <initializer_list>
#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/netip.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/coordsvc/services.h"
#include "internal/iputil/validate.h"
#include "internal/protocol/reports.h"
#include "internal/store/store.h"
#include "internal/topology/coalesce.h"
#include "internal/topology/notifier.h"

namespace coordapi {

// Takes in what agents report about their device: addresses, link state, disconnects, diagnostics,
// upgrade failures and terminal status. A handler first settles the device from the caller's
// account and the path, then decodes a size-limited body, checks it and writes rows under that
// device's id. The large reports go through decodeShaped, which prunes the JSON by a tree of Shape
// constants while it is being parsed. For addresses, the comparison with the stored device decides
// whether the change limiter is asked and whether the account is woken through the shared
// coalescer.
bool endpointReportChanges(const protocol::Device& stored, const EndpointReport& r) {
  const std::string reported = r.Endpoints.empty() ? std::string() : r.Endpoints.front();
  // Compares the first endpoint alone, since ReportEndpoint stores no other; a device without a
  // stored endpoint compares as an empty string.
  if (reported != stored.Endpoint.value_or("")) return true;
  if (r.LocalEndpoints != stored.LocalEndpoints) return true;
  if (r.LocalEndpointsInfo.size() != stored.LocalEndpointsInfo.size()) return true;
  // The sizes are equal here, so one index serves both lists. The comparison goes by position: the
  // same entries in another order count as a change.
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

// The limit is in bytes, not characters, and a text of exactly max bytes passes.
bool boundedText(std::string_view s, std::size_t max) {
  if (s.size() > max) return false;
  // Read as unsigned so that the bytes of UTF-8 text, 0x80 and above, pass. As a signed char they
  // would be negative and fall under the 0x20 test.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

bool episodeAcceptable(const protocol::DisconnectEpisode& ep, base::Time now) {
  // Both ends of the window are inclusive, and it reaches a little into the future to allow for an
  // agent whose clock runs ahead.
  const base::Time earliest = now.Add(-std::chrono::duration_cast<base::Duration>(kEpisodeMaxAge));
  const base::Time latest = now.Add(std::chrono::duration_cast<base::Duration>(kEpisodeClockSkew));
  if (ep.StartedAt.Before(earliest) || ep.StartedAt.After(latest)) return false;
  // An episode that is still open has no end and passes. An end needs no test against the earliest
  // time, because it may not precede the start, which was tested.
  if (ep.EndedAt && (ep.EndedAt->Before(ep.StartedAt) || ep.EndedAt->After(latest))) return false;
  // The console addresses an episode by a path segment of its id: "." and
  // ".." cannot be one, and would leave the account's page unable to link it.
  if (ep.ID.empty() || ep.ID == "." || ep.ID == "..") return false;
  // The note is free text and is held to length alone, four times the limit of the others; line
  // breaks in it are accepted.
  return boundedText(ep.ID, kMaxEpisodeText) && boundedText(ep.Subject, kMaxEpisodeText) &&
         boundedText(ep.Trigger, kMaxEpisodeText) && boundedText(ep.PeerPublicKey, kMaxEpisodeText) &&
         ep.RecoveryNote.size() <= 4 * kMaxEpisodeText;
}

// Cuts the list rather than failing it: the samples that come first are kept until the count or
// the byte limit is reached. The result is complete JSON in either case, and "[]" for no samples.
base::Result<std::string> encodeEpisodeSamples(const std::vector<protocol::DisconnectSample>& samples) {
  std::string out = "[";
  for (std::size_t i = 0; i < samples.size() && i < kMaxEpisodeSamples; ++i) {
    TRY_ASSIGN(one, base::json::Encode(samples[i]));
    // The 2 stands for a comma and the closing bracket. With 10 bytes written and a sample of 5,
    // 17 must fit. For the first sample, which has no comma, this asks for one byte more than is
    // used.
    if (out.size() + one.size() + 2 > kMaxEpisodeSampleBytes) break;
    if (i > 0) out += ',';
    out += one;
  }
  out += ']';
  return out;
}

namespace {

// Reads and decodes a body of at most limit bytes; false on any failure.
template <typename T>
bool decodeBody(httpd::Request& r, std::size_t limit, T* out) {
  // The limit applies while reading, before the JSON parser sees anything.
  auto body = r.ReadBody(limit);
  if (!body) return false;
  return base::json::Decode(*body, out).has_value();
}

constexpr std::string_view kNoToken = "missing or invalid token";

// What a report parse keeps of a JSON value: for an object the members of
// the named keys (or, for a map, of every key) each with its own shape,
// for a list at most maxElements elements of one shape; a scalar is kScalar.
// Everything else is checked for syntax and dropped as it is read, so a
// parse holds about the kept values, never a tree of the whole body. A
// container where a scalar belongs, or a list where an object belongs, is
// refused; other kind mismatches are left to the readers.
struct Shape {
  // The pointers are not owned: the shapes they name must outlive this one. A Shape describes an
  // object, a map or a list, depending on which of the fields is set.
  std::vector<std::pair<std::string_view, const Shape*>> members;
  const Shape* anyMember = nullptr;  // a map: every key, values of this shape
  const Shape* element = nullptr;    // a list
  // Unlimited unless set; such a list is bounded by the body limit alone.
  std::size_t maxElements = SIZE_MAX;

  // Null means "drop this member with all that is in it". The search is linear, which suits the
  // short key lists here.
  const Shape* member(std::string_view key) const {
    if (anyMember) return anyMember;
    for (const auto& [k, s] : members) {
      if (k == key) return s;
    }
    return nullptr;
  }
};
// Recognised by its address and not by its contents. Another empty Shape would be an object that
// keeps no members, so scalars must point at this very constant.
const Shape kScalar{};

template <typename T>
base::Result<void> decodeShaped(std::string_view body, const Shape& root, T* out) {
  using E = nlohmann::json::parse_event_t;
  // Per depth: the shape of the open container (null when it is dropped),
  // the shape its next member takes, and how many elements it kept.
  struct level {
    const Shape* shape = nullptr;
    const Shape* next = nullptr;
    std::size_t elements = 0;
  };
  // Indexed by depth. Entries are left in place when a container closes and are overwritten by the
  // next one opened at that depth.
  std::vector<level> open;
  bool misshapen = false;
  // The parser calls this for each event and drops what it answers false to. In
  // {"results":[{"action":"x"}]} the root object has depth 0, the key "results" and its list depth
  // 1, the element depth 2, and "action" with its value depth 3.
  auto keep = [&](int d, E ev, nlohmann::json& parsed) -> bool {
    // Once the shape is wrong nothing more is kept, but the parser still reads to the end and so
    // finds syntax errors further on.
    if (misshapen) return false;
    if (ev == E::object_end || ev == E::array_end) return true;
    const auto depth = static_cast<std::size_t>(d);
    if (open.size() <= depth) open.resize(depth + 1);
    // A member's container is one level up. The pointer leads to a Shape and not into the vector,
    // so growing the vector does not invalidate it.
    const Shape* parent = depth == 0 ? nullptr : open[depth - 1].shape;
    if (ev == E::key) {
      // The enclosing container was dropped, so its keys are dropped too.
      if (!parent) return false;
      // Remembered at the key's own depth, where the value's event looks for it. The value arrives
      // as a separate event that does not name its key.
      open[depth].next = parent->member(parsed.get_ref<const std::string&>());
      return open[depth].next != nullptr;
    }
    const Shape* self = &root;
    if (depth > 0) {
      if (!parent) return false;
      if (parent->element) {
        // Counted before the comparison: with a maximum of 2, the first two elements see 1 and 2
        // and are kept, the third sees 3 and is dropped. Surplus elements do not make the body
        // invalid.
        self = ++open[depth - 1].elements <= parent->maxElements ? parent->element : nullptr;
      } else {
        self = open[depth].next;
      }
    }
    const bool opens = ev == E::object_start || ev == E::array_start;
    // A dropped container has no self and cannot be misshapen, so unknown members may hold
    // whatever they like. "action": {} inside a result is refused, because action is a scalar.
    if (self && opens && (self == &kScalar || (ev == E::array_start && !self->element))) misshapen = true;
    // Replaces the whole level, so the element count starts at 0 for a new list. A dropped
    // container leaves a null shape, by which its contents are dropped in turn.
    if (opens) open[depth] = {.shape = misshapen ? nullptr : self};
    return self && !misshapen;
  };
  nlohmann::json doc;
  try {
    // The parser throws on bad syntax; the exception is turned into an error here and does not
    // reach the handler.
    doc = nlohmann::json::parse(body.begin(), body.end(), keep);
  } catch (const std::exception&) {
    return base::Fail(base::Error("json: invalid input"));
  }
  // Tested after the parse, so a body that is both misshapen and broken is reported as invalid
  // input.
  if (misshapen) return base::Fail(base::Error("json: a report of the wrong shape"));
  // The typed read sees the pruned document, so its work grows with what was kept and not with
  // what was sent.
  return base::json::Read(base::json::Val(&doc, body), out);
}

// An object of scalar members.
Shape scalars(std::initializer_list<std::string_view> keys) {
  // The keys are kept as views, so callers must pass string literals or other text that outlives
  // the shape.
  Shape s;
  for (auto k : keys) s.members.emplace_back(k, &kScalar);
  return s;
}
// Keeps the address of element, so a temporary must not be passed; the callers below pass
// constants of this namespace.
Shape listOf(const Shape& element, std::size_t max = SIZE_MAX) {
  return Shape{.members = {}, .anyMember = nullptr, .element = &element, .maxElements = max};
}
// The shape is taken by value and returned, which leaves the caller's own untouched. The member is
// kept by address and must outlive the result.
Shape with(Shape s, std::string_view key, const Shape& member) {
  s.members.emplace_back(key, &member);
  return s;
}

// The stored parts of the diagnostics, disconnect and link-status reports
// (the three that may be large).
const Shape kDiagResult = scalars({"requestId", "action", "output", "error", "completedAt"});
// Results past the limit are dropped during the parse, before a typed value is built for them.
const Shape kDiagResults = listOf(kDiagResult, kMaxDiagResults);
const Shape kDiagReport = with({}, "results", kDiagResults);

const Shape kPeerSample = scalars({"peerPublicKey", "probeOk", "probeRttMs", "wgHandshakeAgeSec", "rxDelta",
                                   "txDelta", "endpoint", "endpointChanged", "mode"});
// Has no element limit of its own, so the number of peers in a sample is bounded by the body
// limit.
const Shape kPeerSamples = listOf(kPeerSample);
const Shape kSample = with(scalars({"ts", "coordReachable", "derpConnected", "goroutines", "hostLoad1", "hostLoadOk",
                                    "linkState", "directRttMs", "relayRttMs", "lossPct"}),
                           "peers", kPeerSamples);
const Shape kSamples = listOf(kSample, kMaxEpisodeSamples);
const Shape kEpisode = with(scalars({"id", "subject", "peerPublicKey", "startedAt", "endedAt", "durationSec",
                                     "recovered", "trigger", "recoveryNote"}),
                            "samples", kSamples);
const Shape kEpisodes = listOf(kEpisode, kMaxEpisodes);
const Shape kDisconnectReport = with({}, "episodes", kEpisodes);

// The keys are region names and so are data, not known beforehand. A map keeps them all, where a
// member list would drop them.
const Shape kRTTByRegion{.members = {}, .anyMember = &kScalar, .element = nullptr, .maxElements = SIZE_MAX};
const Shape kLink = with(scalars({"peerPublicKey", "mode", "lastHandshake", "rxBytes", "txBytes", "endpoint",
                                  "linkState", "directRttMs", "relayRttMs", "lossPct", "relayRegion",
                                  "directJitterMs", "relayJitterMs", "relayLossPct", "settled", "raddrMatchTotal",
                                  "raddrMismatchTotal", "intentMode", "relayCongested", "relayBusyEpisodes",
                                  "overlayDirectDown", "overlayEpisodes"}),
                         "relayRttByRegion", kRTTByRegion);
const Shape kLinks = listOf(kLink);
const Shape kLinkStatusReport = with(scalars({"relayHealthy", "relayWedged"}), "links", kLinks);

// Reads a body of at most limit bytes and parses what the shape keeps of
// it; false on any failure.
template <typename T>
bool decodeShapedBody(httpd::Request& r, std::size_t limit, const Shape& shape, T* out) {
  // A failed read, bad syntax and a wrong shape all come back as false, and the handlers answer
  // them alike.
  auto body = r.ReadBody(limit);
  return body && decodeShaped(*body, shape, out).has_value();
}

}  // namespace

topology::Coalescer& Server::endpointWakes() {
  std::call_once(endpoint_wakes_once_,
                 [&] { endpoint_wakes_ = std::make_unique<topology::Coalescer>(Topology, EndpointWakeInterval); });
  // Built once, on first use, even when requests arrive together. Topology and the interval must
  // be set before the first changed endpoint is reported, as they are read at that moment.
  return *endpoint_wakes_;
}

bool endpointReportUsable(const EndpointReport& r) {
  auto texts = [](const protocol::LocalEndpointInfo& i) {
    return boundedText(i.Adapter, kMaxEndpointLabel) && boundedText(i.Kind, kMaxEndpointLabel);
  };
  // The counts are tested before the entries are looked at, so an overlong list is refused without
  // walking it.
  if (r.Endpoints.size() > kMaxReportedEndpoints || r.LocalEndpoints.size() > kMaxReportedEndpoints ||
      r.LocalEndpointsInfo.size() > kMaxReportedEndpoints) {
    return false;
  }
  if (!std::all_of(r.Endpoints.begin(), r.Endpoints.end(), iputil::AgentEndpointUsable)) return false;
  if (!std::all_of(r.LocalEndpoints.begin(), r.LocalEndpoints.end(), iputil::AgentEndpointUsable)) return false;
  for (const auto& i : r.LocalEndpointsInfo) {
    // One bad entry refuses the whole report; entries are not dropped singly.
    if (!iputil::AgentEndpointUsable(i.Addr) || !texts(i)) return false;
  }
  // The observed endpoint is optional, but when present it is held to the same rule as the others.
  return r.ObservedEndpoint.empty() || iputil::AgentEndpointUsable(r.ObservedEndpoint);
}

// The common beginning of the device reports: the caller's account and the
// live device of the path, owned by that account. Refusals are written.
std::optional<protocol::Device> Server::reportDevice(httpd::Request& r, httpd::Response& w, bool refuseEmptyID) {
  const std::string account = AccountIDFrom(r);
  if (account.empty()) {
    writeError(w, 401, "unauthorized", kNoToken);
    return std::nullopt;
  }
  const std::string id = r.PathValue("deviceId");
  // Handlers that pass false let an empty id go on to the store lookup instead of getting this
  // answer.
  if (refuseEmptyID && id.empty()) {
    writeError(w, 400, "missing_id", "missing deviceId");
    return std::nullopt;
  }
  auto dev = Store->GetDevice(r.ctx(), id);
  // A device of another account is answered like an unknown one, so the caller cannot probe for
  // foreign ids.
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
  if (!endpointReportUsable(rep)) {
    return writeError(w, 400, "bad_endpoint",
                      "endpoints must be ip:port with a public, private or CGNAT address (at most 16 of each)");
  }
  // A change is what the device's peers see; the device may change it
  // only so often.
  const bool changes = endpointReportChanges(*dev, rep);
  // The limiter is asked only when something changed, so an agent that repeats the same addresses
  // does not use up its allowance. A refused change writes nothing.
  if (changes && !endpointChanges.allow(dev->ID, limiterNow())) {
    return writeError(w, 429, "endpoint_rate_limited", "endpoint changes too frequent; report again later");
  }
  const base::Time now = base::Time::Now();
  auto& ctx = r.ctx();
  if (!Store->UpdateDeviceEndpoint(ctx, dev->ID, rep.Endpoints.front())) {
    return writeError(w, 500, "internal", "update failed");
  }
  if (!Store->UpdateDeviceLocalEndpoints(ctx, dev->ID, rep.LocalEndpoints, rep.LocalEndpointsInfo)) {
    return writeError(w, 500, "internal", "update failed");
  }
  // An empty address means that there is nothing to record. The history is an extra: its failure
  // is logged and the report still succeeds.
  const std::string addr = endpointHistoryAddr(rep);
  if (!addr.empty()) {
    // The region stays empty when no classifier is configured.
    const std::string region = GeoIP ? GeoIP->Classify(addr) : std::string();
    if (auto rec = Store->RecordEndpointObservation(ctx, dev->ID, addr, region, now); !rec) {
      base::Logf("coord: record endpoint history dev={} ip={}: {}", dev->ID, base::Quote(addr),
                 rec.error().Text());
    }
  }
  (void)Store->UpdateDeviceLastSeen(ctx, dev->ID, now);
  // Comes after the writes, so that whoever is woken finds the new addresses in the store. An
  // unchanged report wakes nobody.
  if (changes && Topology) endpointWakes().Bump(dev->AccountID);
  w.WriteHeader(204);
}

void Server::ReportLinkStatus(httpd::Request& r, httpd::Response& w) {
  auto dev = reportDevice(r, w, true);
  if (!dev) return;
  protocol::LinkStatusReport rep;
  if (!decodeShapedBody(r, kLinkStatusBodyLimit, kLinkStatusReport, &rep)) {
    return writeError(w, 400, "bad_json", "invalid JSON body");
  }
  const base::Time now = base::Time::Now();
  auto& ctx = r.ctx();
  // A missing list is treated as empty: the report then updates the last-seen time and answers
  // 204.
  for (const auto& l : rep.Links.value_or(std::vector<protocol::LinkStatus>{})) {
    // Unusable links are skipped one by one, so a single odd entry does not cost the agent the
    // rest of its report.
    if (l.Mode != "direct" && l.Mode != "relay" && l.Mode != "none") continue;
    // The texts the console shows: an address and two short words.
    if (!boundedText(l.Endpoint, kMaxEndpointLabel) || !boundedText(l.LinkState, kMaxEndpointLabel) ||
        !boundedText(l.RelayRegion, kMaxEndpointLabel)) {
      continue;
    }
    auto peer = Store->GetDeviceByPublicKey(ctx, l.PeerPublicKey);
    // A key that leads to no device gives no peer id to file the row under.
    if (!peer) continue;
    // A peer in the same account needs no further check; one in another account counts only when
    // the two devices share a mesh. A failed check ends the request, as the link can be neither
    // accepted nor ruled out.
    if (peer->AccountID != dev->AccountID) {
      auto shared = Store->AreSharedMeshPeers(ctx, dev->ID, dev->AccountID, peer->ID, peer->AccountID);
      if (!shared) return writeError(w, 500, "internal", "mesh check failed");
      if (!*shared) continue;
    }
    store::LinkStatusRow row;
    row.ReporterDeviceID = dev->ID;
    row.PeerDeviceID = peer->ID;
    row.Mode = l.Mode;
    // Left unset when there was no handshake, which keeps "none yet" apart from a real time.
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
    // Rows written before the failure remain. Since this is an upsert, the agent can send the
    // whole report again.
    if (!Store->UpsertLinkStatus(ctx, row)) return writeError(w, 500, "internal", "store upsert failed");
  }
  (void)Store->UpdateDeviceLastSeen(ctx, dev->ID, now);
  w.WriteHeader(204);
}

void Server::ReportDisconnectEpisodes(httpd::Request& r, httpd::Response& w) {
  auto dev = reportDevice(r, w, false);
  if (!dev) return;
  protocol::DisconnectReport rep;
  if (!decodeShapedBody(r, kDisconnectBodyLimit, kDisconnectReport, &rep)) {
    return writeError(w, 400, "bad_json", "invalid JSON body");
  }
  const base::Time now = base::Time::Now();
  auto& ctx = r.ctx();
  const auto episodes = rep.Episodes.value_or(std::vector<protocol::DisconnectEpisode>{});
  // Set after a successful write, so a report whose episodes were all skipped does not trigger a
  // trim.
  bool stored = false;
  for (std::size_t i = 0; i < episodes.size() && i < kMaxEpisodes; ++i) {
    const auto& ep = episodes[i];
    // An episode out of the window or with unbounded texts is not kept;
    // the agent's copy is acknowledged with the rest.
    if (!episodeAcceptable(ep, now)) continue;
    store::DisconnectEpisodeRow row;
    if (!ep.PeerPublicKey.empty()) {
      auto peer = Store->GetDeviceByPublicKey(ctx, ep.PeerPublicKey);
      // A peer in another account is not linked, but the episode is kept without a peer id.
      if (peer && peer->AccountID == dev->AccountID) row.PeerDeviceID = peer->ID;
    }
    auto encoded = encodeEpisodeSamples(ep.Samples.value_or(std::vector<protocol::DisconnectSample>{}));
    // An episode whose samples cannot be encoded is skipped; the others are still stored.
    if (!encoded) continue;
    row.ID = ep.ID;
    // The caller's identity: the store keeps episode ids per reporting
    // device and updates only this device's own episode.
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
    // Ends the request at once, so episodes stored before this one stay and the trim is left to a
    // later report.
    if (!Store->UpsertDisconnectEpisode(ctx, row)) return writeError(w, 500, "internal", "store upsert failed");
    stored = true;
  }
  // The device keeps its newest episodes only.
  if (stored) {
    // Bounded both by count and by total bytes. The episodes are already stored, so a failed trim
    // is logged and the agent still gets its 204.
    if (auto t = Store->TrimDeviceDisconnectEpisodes(ctx, dev->ID, static_cast<std::int64_t>(kMaxDeviceEpisodes),
                                                     static_cast<std::int64_t>(kMaxDeviceEpisodeBytes));
        !t) {
      base::Logf("coordapi: trim disconnect episodes of {}: {}", dev->ID, t.error().Text());
    }
  }
  (void)Store->UpdateDeviceLastSeen(ctx, dev->ID, now);
  w.WriteHeader(204);
}

void Server::ReportDiagResults(httpd::Request& r, httpd::Response& w) {
  auto dev = reportDevice(r, w, false);
  if (!dev) return;
  protocol::DiagResultReport rep;
  if (!decodeShapedBody(r, kDiagResultsBodyLimit, kDiagReport, &rep)) {
    return writeError(w, 400, "bad_json", "invalid JSON body");
  }
  const base::Time now = base::Time::Now();
  auto& ctx = r.ctx();
  const auto results = rep.Results.value_or(std::vector<protocol::DiagResult>{});
  // The shape already limits the list; the bound here keeps the loop to the same number of rows.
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
    // Measured from the output received, not taken from a size claimed by the agent.
    row.Bytes = static_cast<std::int64_t>(res.Output.size());
    // An agent that gave no completion time gets the time of arrival.
    row.CompletedAt = res.CompletedAt.IsZero() ? now : res.CompletedAt;
    // A result that was not stored is answered as a failure, so that the
    // agent sends the report again.
    if (auto saved = Store->SaveDiagResult(ctx, row); !saved) {
      // The request id is text from the agent and is quoted, so that odd characters in it stay
      // recognisable in the log line.
      base::Logf("coordapi: diag-results: save failed dev={} request={}: {}", dev->ID, base::Quote(row.RequestID),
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
    // No digit was read, as after a double or a trailing dot.
    if (i == start) return false;
    ++parts;
    if (i == t.size()) return parts == 3;
    // A dot is accepted only while another run may follow, so the loop ends after the third.
    if (t[i] != '.' || parts == 3) return false;
    ++i;
  }
}

bool withinDay(base::Time t, base::Time now) {
  const base::Duration day = std::chrono::hours(24);
  // Tested in both directions: one difference is negative and passes, the other holds the real
  // distance. Exactly 24 hours is still within.
  return t.Sub(now) <= day && now.Sub(t) <= day;
}

}  // namespace

// Loads the device itself instead of using reportDevice, because it answers a failed lookup with
// 500 and keeps 404 for a device that is unknown or foreign.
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
  // Other states are refused and not ignored, so each stored row stands for a failed upgrade.
  if (rep.State != "failed") return writeError(w, 400, "bad_state", "only state=failed is accepted");
  if (!validUpgradeTarget(rep.Target)) return writeError(w, 400, "bad_target", "target must be vX.Y.Z");
  auto started = parseUTCWholeSecond(rep.StartedAt);
  if (!started) {
    return writeError(w, 400, "bad_started_at", "started_at must be UTC whole-second RFC3339 (Z suffix)");
  }
  // Optional: an empty string means no finish time, but a text that is present must parse.
  std::optional<base::Time> finished;
  if (!rep.FinishedAt.empty()) {
    finished = parseUTCWholeSecond(rep.FinishedAt);
    if (!finished) return writeError(w, 400, "bad_finished_at", "finished_at must be UTC whole-second RFC3339");
  }
  const base::Time now = base::Time::Now();
  // Both times are held against the same clock reading. A report sent more than a day after the
  // attempt started is refused, even if it finished recently.
  if (!withinDay(*started, now) || (finished && !withinDay(*finished, now))) {
    return writeError(w, 400, "clock_skew", "timestamp beyond 24h of coord clock");
  }
  store::UpgradeResultRow row;
  row.DeviceID = dev->ID;
  row.Target = rep.Target;
  row.State = rep.State;
  // The error text is shortened and not refused, so a long message does not cost the report.
  row.Error = clipUpgradeError(rep.Error);
  row.StartedAt = *started;
  // A missing finish time is stored as the zero time.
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
  // The answer follows from the service's error through writeSvcError, where the other reports
  // give a fixed 500.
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
