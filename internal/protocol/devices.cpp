// JSON of the device record, the peer list, relay regions and their dial
// overrides, and the device-terminal records.
#include "internal/protocol/devices.h"

#include <fmt/format.h>

#include <unordered_map>

#include "internal/base/bufpool.h"
#include "internal/base/netip.h"
#include "internal/protocol/peerentry.h"
#include "internal/protocol/record_impl.h"

namespace protocol {

// An endpoint with nothing known but its address is written as a single "addr" member.
void writeJSON(base::json::Writer& j, const LocalEndpointInfo& r) {
  j.Object([&] {
    W("addr", Addr);
    OE("adapter", Adapter);
    OE("kind", Kind);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, LocalEndpointInfo* r) {
  RD("addr", Addr);
  RD("adapter", Adapter);
  RD("kind", Kind);
  return {};
}

void writeJSON(base::json::Writer& j, const SplitDNSRule& r) {
  j.Object([&] {
    W("domainSuffix", DomainSuffix);
    W("dnsServerIP", DNSServerIP);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, SplitDNSRule* r) {
  RD("domainSuffix", DomainSuffix);
  RD("dnsServerIP", DNSServerIP);
  return {};
}

void writeJSON(base::json::Writer& j, const DevTermGuest& r) {
  j.Object([&] {
    // The key and the field have different names: "vacct" on the wire is Viewer in the code. The
    // reader below must use the same pair.
    W("vacct", Viewer);
    W("share", Share);
    W("user", User);
    W("exp", Exp);
    W("since", Since);
    // Written even when false, like the other members, so a guest entry has the same six keys each
    // time.
    W("dedicated", Dedicated);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, DevTermGuest* r) {
  RD("vacct", Viewer);
  RD("share", Share);
  RD("user", User);
  RD("exp", Exp);
  RD("since", Since);
  RD("dedicated", Dedicated);
  return {};
}

// Only "enabled" is sure to appear; a configuration with nothing else set is one member long.
void writeJSON(base::json::Writer& j, const DevTermConfig& r) {
  j.Object([&] {
    W("enabled", Enabled);
    OE("ownerUser", OwnerUser);
    OE("guestUser", GuestUser);
    OE("idleReclaimSec", IdleReclaimSec);
    OE("viewers", Viewers);
    OE("guests", Guests);
    OE("granteeMaxSessions", GranteeMaxSessions);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, DevTermConfig* r) {
  RD("enabled", Enabled);
  RD("ownerUser", OwnerUser);
  RD("guestUser", GuestUser);
  RD("idleReclaimSec", IdleReclaimSec);
  RD("viewers", Viewers);
  RD("guests", Guests);
  RD("granteeMaxSessions", GranteeMaxSessions);
  return {};
}

void writeJSON(base::json::Writer& j, const DevTermKey& r) {
  j.Object([&] {
    W("kid", Kid);
    W("pub", Pub);
    W("state", State);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, DevTermKey* r) {
  RD("kid", Kid);
  RD("pub", Pub);
  RD("state", State);
  return {};
}

namespace {

// A device's keys in three runs around lastSeenAt and failoverCapable,
// which peer-list answers set per caller (peerentry.h).
void deviceKeysToCreatedAt(base::json::Writer& j, const Device& r) {
  // This run opens the object and its keys are written unconditionally, so whatever follows it can
  // begin with a comma.
  W("id", ID);
  W("accountId", AccountID);
  W("hostname", Hostname);
  W("os", OS);
  W("publicKey", PublicKey);
  W("virtualIP", VirtualIP);
  W("createdAt", CreatedAt);
}

void deviceKeysEndpointToKeyExpiry(base::json::Writer& j, const Device& r) {
  OE("endpoint", Endpoint);
  OE("virtualIPv6", VirtualIPv6);
  // The one unconditional key of this run. The keys before it may be missing, so the run does not
  // have a fixed first key.
  W("isExitNodeCandidate", IsExitNodeCandidate);
  OE("dnsForwarderActive", DNSForwarderActive);
  OE("tags", Tags);
  OE("advertisedRoutes", AdvertisedRoutes);
  OE("advertiseEnabled", AdvertiseEnabled);
  OE("publicEndpoint", PublicEndpoint);
  OE("staticEndpoint", StaticEndpoint);
  OE("splitDNSRules", SplitDNSRules);
  OE("localEndpoints", LocalEndpoints);
  OE("localEndpointsInfo", LocalEndpointsInfo);
  OE("version", Version);
  OE("keyExpiryDisabled", KeyExpiryDisabled);
}

void deviceKeysFromDerpDialActual(base::json::Writer& j, const Device& r) {
  // Each key of this run may be omitted, so the run can be empty; the encoded entry then ends with
  // just the closing brace.
  OE("derpDialActual", DerpDialActual);
  OE("homeRegionID", HomeRegionID);
  OE("preferredRegion", PreferredRegion);
  OE("linkPolicy", LinkPolicy);
  OE("linkPolicyRegion", LinkPolicyRegion);
  OE("detachedAt", DetachedAt);
  OE("termRelay", TermRelay);
  OE("devTerm", DevTerm);
}

}  // namespace

// Fixes the order of a device's keys. EncodePeerEntry and EncodePeerList rebuild the same order
// from the same three runs, so a new key belongs in one of the runs; added here directly, it would
// be missing from spliced entries.
void writeDeviceKeys(base::json::Writer& j, const Device& r) {
  deviceKeysToCreatedAt(j, r);
  OE("lastSeenAt", LastSeenAt);
  deviceKeysEndpointToKeyExpiry(j, r);
  OE("failoverCapable", FailoverCapable);
  deviceKeysFromDerpDialActual(j, r);
}

void writeJSON(base::json::Writer& j, const Device& r) {
  j.Object([&] { writeDeviceKeys(j, r); });
}

// The keys are listed a second time here, so a key added to a run also needs its line in this
// reader.
base::Result<void> readJSON(const base::json::Obj& o, Device* r) {
  RD("id", ID);
  RD("accountId", AccountID);
  RD("hostname", Hostname);
  RD("os", OS);
  RD("publicKey", PublicKey);
  RD("virtualIP", VirtualIP);
  RD("createdAt", CreatedAt);
  RD("lastSeenAt", LastSeenAt);
  RD("endpoint", Endpoint);
  RD("virtualIPv6", VirtualIPv6);
  RD("isExitNodeCandidate", IsExitNodeCandidate);
  RD("dnsForwarderActive", DNSForwarderActive);
  RD("tags", Tags);
  RD("advertisedRoutes", AdvertisedRoutes);
  RD("advertiseEnabled", AdvertiseEnabled);
  RD("publicEndpoint", PublicEndpoint);
  RD("staticEndpoint", StaticEndpoint);
  RD("splitDNSRules", SplitDNSRules);
  RD("localEndpoints", LocalEndpoints);
  RD("localEndpointsInfo", LocalEndpointsInfo);
  RD("version", Version);
  RD("keyExpiryDisabled", KeyExpiryDisabled);
  RD("failoverCapable", FailoverCapable);
  RD("derpDialActual", DerpDialActual);
  RD("homeRegionID", HomeRegionID);
  RD("preferredRegion", PreferredRegion);
  RD("linkPolicy", LinkPolicy);
  RD("linkPolicyRegion", LinkPolicyRegion);
  RD("detachedAt", DetachedAt);
  RD("termRelay", TermRelay);
  RD("devTerm", DevTerm);
  return {};
}

namespace {

void peerListKeysAfterPeers(base::json::Writer& j, const PeerList& r) {
  // These follow the peers in both encoders, writeJSON and EncodePeerList; keeping them in one
  // function keeps the two answers alike.
  OE("aclApplied", ACLApplied);
  OE("pendingDiag", PendingDiag);
  OE("coordServers", CoordServers);
  OE("writable", Writable);
  OE("devTermKeys", DevTermKeys);
}

}  // namespace

// Encodes each peer from its record, while EncodePeerList can splice in entries that are already
// text. The reservation looks at the size only when a list is present: ten peers reserve 256 +
// 5120 = 5376 bytes.
void writeJSON(base::json::Writer& j, const PeerList& r) {
  // A peer entry takes a few hundred bytes: room for the whole answer up
  // front instead of growing it entry by entry.
  if (r.Peers) j.Reserve(256 + r.Peers->size() * 512);
  j.Object([&] {
    W("version", Version);
    W("peers", Peers);
    peerListKeysAfterPeers(j, r);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, PeerList* r) {
  RD("version", Version);
  RD("peers", Peers);
  RD("aclApplied", ACLApplied);
  RD("pendingDiag", PendingDiag);
  RD("coordServers", CoordServers);
  RD("writable", Writable);
  RD("devTermKeys", DevTermKeys);
  return {};
}

void writeJSON(base::json::Writer& j, const DerpRegion& r) {
  j.Object([&] {
    W("regionId", RegionID);
    W("regionName", RegionName);
    W("hostname", Hostname);
    W("port", Port);
    OE("tls", TLS);
    // The dial host and port are omitted separately, but DialAddr uses them only as a pair.
    OE("dialHost", DialHost);
    OE("dialPort", DialPort);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, DerpRegion* r) {
  RD("regionId", RegionID);
  RD("regionName", RegionName);
  RD("hostname", Hostname);
  RD("port", Port);
  RD("tls", TLS);
  RD("dialHost", DialHost);
  RD("dialPort", DialPort);
  return {};
}

namespace {
std::string joinAddr(std::string_view host, std::int64_t port) {
  return base::JoinHostPort(host, fmt::format("{}", port));
}
}  // namespace

// An override counts only when both halves are set. With a DialHost but a DialPort of 0, the
// result is still Hostname and Port.
std::string DerpRegion::DialAddr() const {
  if (!DialHost.empty() && DialPort != 0) return joinAddr(DialHost, DialPort);
  return joinAddr(Hostname, Port);
}

// No fallback here, unlike a region: the row has to hold both a host and a port.
std::string DialOverrideRow::DialAddr() const { return joinAddr(DialHost, DialPort); }

// Checks a proposed override as if it were already in force. The checks run from cheap to costly
// and the first failure gives the verdict; the last one works out the dial address of each region
// and refuses if two are equal. Nothing is stored.
DialOverrideVerdict ValidateDialOverride(const std::vector<DerpRegion>& regions,
                                         const std::vector<DialOverrideRow>& existing,
                                         std::string_view region_id, std::string_view dial_host,
                                         std::int64_t dial_port) {
  bool known = false;
  // With no regions at all, this stays false and any id is refused.
  for (const auto& reg : regions) known = known || reg.RegionID == region_id;
  if (!known) return {"unknown_relay_region", "region_id is not a known DERP region"};
  if (!base::ParseAddr(dial_host)) {
    return {"bad_dial_host", "dial_host must be an IP literal (no hostnames: the routing hot path must not depend on DNS)"};
  }
  // Keeps out 0, which DerpRegion::DialAddr reads as "not set", and anything beyond 16 bits: 65535
  // passes, 65536 does not.
  if (dial_port < 1 || dial_port > 65535) return {"bad_dial_port", "dial_port must be 1-65535"};

  std::unordered_map<std::string, std::string> effective;  // region id → dial address
  // When two rows name the same region, the later one wins.
  for (const auto& row : existing) effective[row.RegionID] = row.DialAddr();
  // Goes in after the existing rows, so it replaces the region's old override. Proposing the same
  // address again therefore does not collide with itself. DialAddr formats it the same way as the
  // rows, which the text comparison below relies on.
  effective[std::string(region_id)] = DialOverrideRow{std::string(region_id), std::string(dial_host), dial_port}.DialAddr();

  std::unordered_map<std::string, std::string> taken;  // dial address → region id
  // Walks the regions, not the overrides, so a row for a region that is not in the list plays no
  // part. A clash between two other regions also refuses the proposal.
  for (const auto& reg : regions) {
    auto it = effective.find(reg.RegionID);
    // A stored or proposed override comes before the address the region itself carries.
    std::string addr = it != effective.end() ? it->second : reg.DialAddr();
    auto [prev, fresh] = taken.emplace(addr, reg.RegionID);
    if (!fresh) {
      return {"dial_addr_collision",
              "dial address " + addr + " would be shared by regions " + prev->second + " and " + reg.RegionID +
                  " — two regions on one relay process means the same public key registers twice and the older "
                  "connection is evicted"};
    }
  }
  // An empty verdict means the override is accepted.
  return {};
}

void writeJSON(base::json::Writer& j, const UpdateExitNodeRequest& r) {
  // Written even when false, since switching the setting off is a message of its own. The DNS
  // forwarder request does the same.
  j.Object([&] { W("isExitNodeCandidate", IsExitNodeCandidate); });
}

base::Result<void> readJSON(const base::json::Obj& o, UpdateExitNodeRequest* r) {
  RD("isExitNodeCandidate", IsExitNodeCandidate);
  return {};
}

void writeJSON(base::json::Writer& j, const UpdateDNSForwarderRequest& r) {
  j.Object([&] { W("active", Active); });
}

base::Result<void> readJSON(const base::json::Obj& o, UpdateDNSForwarderRequest* r) {
  RD("active", Active);
  return {};
}

void writeJSON(base::json::Writer& j, const Error& r) {
  j.Object([&] {
    W("code", Code);
    W("message", Message);
  });
}

base::Result<void> readJSON(const base::json::Obj& o, Error* r) {
  RD("code", Code);
  RD("message", Message);
  return {};
}

// ---------------------------------------------------------------------------
// Encoded peer entries (peerentry.h)

namespace {

// The runs after the first are written after a placeholder member, so that
// each begins with its comma as inside the whole object; the placeholder
// is cut off.
constexpr std::string_view kPlaceholder = R"({"":null)";

template <typename Keys>
base::Result<void> appendRun(base::json::Writer& j, std::string& out, Keys&& keys) {
  j.Object([&] {
    j.Key("").Null();
    keys();
  });
  if (j.Err()) return base::Fail(*j.Err());
  out.append(j.Text().substr(kPlaceholder.size()));
  j.Clear();
  return {};
}

}  // namespace

// Encodes a device once so that it can be sent to many callers. The text is a complete object
// without lastSeenAt and failoverCapable, and two offsets mark where those belong. The device's
// own values for the two are not read.
base::Result<EncodedPeerEntry> EncodePeerEntry(const Device& d) {
  EncodedPeerEntry e;
  base::json::Writer j;
  j.Object([&] { deviceKeysToCreatedAt(j, d); });
  if (j.Err()) return base::Fail(*j.Err());
  e.Text = j.Take();
  e.Text.pop_back();  // the object goes on
  // Taken after the brace is gone, so it points just behind createdAt, where a member starting
  // with a comma fits.
  e.LastSeenAt = e.Text.size();
  TRY(appendRun(j, e.Text, [&] { deviceKeysEndpointToKeyExpiry(j, d); }));
  // Drops the brace that closed the second run; the offset taken next would otherwise lie outside
  // the object.
  e.Text.pop_back();
  e.FailoverCapable = e.Text.size();
  // The last run keeps its brace, which closes the entry.
  TRY(appendRun(j, e.Text, [&] { deviceKeysFromDerpDialActual(j, d); }));
  return e;
}

// Entries lie end to end in one string, with their positions kept beside it. The offsets inside an
// entry are relative to its own start and stored in 32 bits, so a single entry must stay below 4
// GiB.
void EncodedPeerEntries::push_back(const EncodedPeerEntry& e) {
  // Has to run before the text is appended, while the current length of text_ is still the new
  // entry's start.
  at_.push_back(place{.begin = text_.size(),
                      .size = static_cast<std::uint32_t>(e.Text.size()),
                      .lastSeenAt = static_cast<std::uint32_t>(e.LastSeenAt),
                      .failoverCapable = static_cast<std::uint32_t>(e.FailoverCapable)});
  text_ += e.Text;
}

// Both are emptied together, because the positions mean nothing without their text.
void EncodedPeerEntries::clear() {
  text_.clear();
  at_.clear();
}

// Returns a view into text_, not a copy: a later push_back or clear may leave it dangling. The
// index must be below the number of entries; it is not checked.
PeerEntryText EncodedPeerEntries::operator[](std::size_t i) const {
  const place& p = at_[i];
  return PeerEntryText{.Text = std::string_view(text_).substr(p.begin, p.size),
                       .LastSeenAt = p.lastSeenAt,
                       .FailoverCapable = p.failoverCapable};
}

base::Result<std::string> EncodePeerList(const PeerList& r, std::size_t at, std::span<const SplicedPeerEntry> spliced) {
  if (!r.Peers || at > r.Peers->size()) return base::Fail(base::Error("json: spliced peers outside the list"));
  const auto& peers = *r.Peers;
  // One writer for the texts made here, each copied out as soon as made:
  // its buffer, sized for a made entry, grows once at most.
  base::json::Writer j;
  j.Reserve(1024);
  // The keys after the peer list first, so that the whole answer is reserved
  // once: growing it would copy it at every doubling, into fresh pages.
  std::string tail;
  TRY(appendRun(j, tail, [&] { peerListKeysAfterPeers(j, r); }));
  j.Object([&] { W("version", Version); });
  const std::string_view head = j.Text().substr(0, j.Text().size() - 1);  // the object goes on
  std::size_t size = head.size() + 16 + tail.size() + peers.size() * 512;  // a made entry: a few hundred bytes
  for (const auto& s : spliced) size += s.Entry.Text.size() + 64;
  // Into a kept buffer: its sender gives it back once sent.
  std::string out = base::BufferPool::Shared().Take(size);
  out += head;
  j.Clear();
  out += R"(,"peers":[)";
  bool first = true;
  auto comma = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  auto device = [&](const Device& d) -> base::Result<void> {
    j.Value(d);
    if (j.Err()) return base::Fail(*j.Err());
    comma();
    out += j.Text();
    j.Clear();
    return {};
  };
  for (std::size_t i = 0; i < at; ++i) TRY(device(peers[i]));
  for (const auto& s : spliced) {
    comma();
    const std::string_view text = s.Entry.Text;
    out.append(text.substr(0, s.Entry.LastSeenAt));
    if (s.LastSeenAt) {
      out += R"(,"lastSeenAt":")";
      s.LastSeenAt->AppendRFC3339Nano(out);
      out.push_back('"');
    }
    out.append(text.substr(s.Entry.LastSeenAt, s.Entry.FailoverCapable - s.Entry.LastSeenAt));
    if (s.FailoverCapable) out += R"(,"failoverCapable":true)";
    out.append(text.substr(s.Entry.FailoverCapable));
  }
  for (std::size_t i = at; i < peers.size(); ++i) TRY(device(peers[i]));
  out.push_back(']');
  out += tail;
  return out;
}

}  // namespace protocol
