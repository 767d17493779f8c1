// What relays ask of the coordinator: enrolment with a one-time join token
// (key, overlay address, first client certificate), certificate renewal,
// and the peer list of the devices a relay carries.
#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

#include "internal/base/log.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_switch.h"
#include "internal/coordsvc/devterm/devterm_ids.h"
#include "internal/coordsvc/devterm/devterm_keys.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/core/settings.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Admits relays, renews their certificates and tells them which devices to carry. The public
// EnrollRelay and RenewRelayCert check that the store is writable, let a private helper do the
// work and audit its outcome, so the helpers can return early on any error. Enrolment checks the
// token, then the relay's data, and only then takes an address, issues a certificate and writes
// everything in one store call. Renewal needs a relay already active, which it replaces the
// recorded certificate of. RelayPeers builds its list from stored plans on every call and also
// works when the store is not writable.
base::Error noRelayCA() {
  return Wrap("internal", "coord has no CA for relay certificates", base::Error("Deps.RelayCerts is nil"));
}

// One error serves both an unknown relay and one in another state, so the reply does not tell the
// two apart.
base::Error relayNotActive() { return NewError("bad_client_cert", "relay is not active"); }

// The bundle includes the private key, so the result belongs in the reply and not in a log. The
// serial is not part of it and travels separately for the audit line.
protocol::ClientCertBundle bundleOf(const pki::ClientBundle& b) {
  return protocol::ClientCertBundle{.CertPEM = b.CertPEM, .KeyPEM = b.KeyPEM, .CAPEM = b.CAPEM, .NotAfter = b.NotAfter};
}

std::string actorOf(std::string_view relayID) { return fmt::format("relay:{}", relayID.empty() ? "-" : relayID); }

}  // namespace

const std::string& DevTerm::ConsoleOrigin() const { return s_.deps().DevTermConsoleOrigin; }

// relayID is an output that is filled as soon as the token row is read. A later failure, even for
// a used token, can then be audited under the relay's name.
base::Result<DevTerm::enrolled> DevTerm::enrollRelay(const base::Context& ctx,
                                                     const protocol::TermRelayEnrollRequest& req,
                                                     std::string_view clientAddr, std::string& relayID) {
  const base::Time now = s_.now();
  auto& st = s_.store();
  // The token: its form before any read, then its row and its relay.
  const bool prefixed =
      req.Token.starts_with(kDevTermJoinTokenPrefix) || req.Token.starts_with(kDevTermLegacyJoinTokenPrefix);
  // Checking prefix and length first means that malformed or oversized input costs neither a hash
  // nor a store read.
  if (!prefixed || req.Token.size() > kDevTermJoinTokenMaxBytes) {
    return base::Fail(ErrDevTermJoinTokenInvalid);
  }
  // The store is searched by hash, and the enrolment record below carries the hash as well, never
  // the token itself.
  const std::string hash = devTermJoinTokenHash(req.Token);
  auto token = st.GetDevTermRelayJoinToken(ctx, hash);
  if (!token) {
    if (base::Is(token.error(), store::ErrNotFound)) return base::Fail(ErrDevTermJoinTokenInvalid);
    return base::Fail(internalErr("read join token failed", token.error()));
  }
  relayID = token->RelayID;
  // A token is already dead at the instant it expires: with expiry and now both 12:00:00, the
  // comparison is false and the token is refused.
  if (token->UsedAt || !(token->ExpiresAt > now)) return base::Fail(ErrDevTermJoinTokenInvalid);
  auto relay = st.GetDevTermRelay(ctx, relayID);
  if (!relay) {
    if (base::Is(relay.error(), store::ErrNotFound)) return base::Fail(ErrDevTermJoinTokenInvalid);
    return base::Fail(internalErr("read relay failed", relay.error()));
  }
  // Only a pending relay can enrol, so a valid token for a relay in another state gets the same
  // answer as a bad token.
  if (relay->State != "pending") return base::Fail(ErrDevTermJoinTokenInvalid);

  // What the relay sent.
  if (!validWGPublicKey(req.WGPublicKey)) {
    return base::Fail(NewError("bad_key_format", "wgPublicKey 必须是 32 字节的规范标准 base64(44 字符,无换行)"));
  }
  if (!validStaticEndpoint(req.StaticEndpoint)) {
    return base::Fail(NewError("bad_request", "staticEndpoint 必须是 ip:port"));
  }
  // The home region is optional; when given, it must have the form of a relay id.
  if (!req.HomeRegionID.empty() && !validDevTermRelayID(req.HomeRegionID)) {
    return base::Fail(NewError("bad_request", "homeRegionID 不合法"));
  }
  // Revoked devices count too, so a key once used by one of them stays refused. Not found is the
  // one result that lets enrolment go on; other read errors stop it.
  if (auto dev = st.GetDeviceByPublicKeyIncludingRevoked(ctx, req.WGPublicKey); dev) {
    return base::Fail(NewError("duplicate", "这把 WireGuard 公钥已被一台设备使用"));
  } else if (!base::Is(dev.error(), store::ErrNotFound)) {
    return base::Fail(internalErr("check device public key failed", dev.error()));
  }

  const auto& certs = s_.deps().RelayCerts;
  if (!certs) return base::Fail(noRelayCA());
  // The keys are read before an address is taken, so a failure here has nothing to give back.
  TRY_ASSIGN(keys, wireKeys(s_, ctx));

  // The relay's address: kept from an earlier enrolment, else a fresh one
  // that every failure from here on gives back.
  std::string vip = relay->VirtualIP;
  const auto& alloc = s_.deps().VIP;
  // Only an address allocated in this call may be released. One kept from an earlier enrolment
  // still belongs to the relay's row, and releasing it would let the allocator hand it to someone
  // else.
  const bool fresh = vip.empty();
  if (fresh) {
    if (!alloc) return base::Fail(Wrap("internal", "no VIP allocator", base::Error("Deps.VIP is nil")));
    auto ip = alloc->Allocate();
    if (!ip) return base::Fail(internalErr("allocate relay VIP failed", ip.error()));
    vip = std::move(*ip);
  }
  auto giveBack = [&] {
    if (!fresh) return;
    // A failed release is only logged, so the caller still sees the error that ended the
    // enrolment.
    if (auto r = alloc->Release(vip); !r) {
      base::Logf("devterm: relay {} enrol: release vip {}: {}", relayID, vip, r.error().Text());
    }
  };

  // The certificate comes before the store write because the write records its serial and expiry.
  // If that write fails, the certificate is not handed out.
  auto cert = certs->IssueRelayClientCert(relayID);
  if (!cert) {
    giveBack();
    return base::Fail(internalErr("issue relay certificate failed", cert.error()));
  }
  const store::DevTermRelayEnrollment e{.TokenHash = hash,
                                        .RelayID = relayID,
                                        .WGPublicKey = req.WGPublicKey,
                                        .VirtualIP = vip,
                                        .StaticEndpoint = req.StaticEndpoint,
                                        .HomeRegionID = req.HomeRegionID,
                                        .CertSerial = cert->Serial,
                                        .CertExpiresAt = cert->Bundle.NotAfter,
                                        .EnrollRemote = std::string(clientAddr)};
  // The token and relay were read earlier and may have changed since, so not found is reported
  // here with the same code as a bad token. Duplicates cover the key and the address, which the
  // earlier device check alone cannot rule out.
  if (auto w = st.EnrollDevTermRelay(ctx, e, now); !w) {
    giveBack();
    if (base::Is(w.error(), store::ErrNotFound)) return base::Fail(Wrap("devterm_join_token_invalid",
                                                                        "加入令牌无效、已用过或已过期", w.error()));
    if (base::Is(w.error(), store::ErrDuplicate)) {
      return base::Fail(Wrap("duplicate", "WireGuard 公钥已被另一台中转占用,或 VIP 已被另一台中转或一台设备占用",
                             w.error()));
    }
    return base::Fail(internalErr("enroll relay failed", w.error()));
  }
  return enrolled{.Response = protocol::TermRelayEnrollResponse{.RelayID = relayID,
                                                                .VirtualIP = vip,
                                                                .ClientCert = bundleOf(cert->Bundle),
                                                                .DevTermKeys = std::move(keys),
                                                                .ConsoleOrigin = ConsoleOrigin()},
                  .RelayID = relayID,
                  .Serial = cert->Serial};
}

RelayEnrollResult DevTerm::EnrollRelay(const base::Context& ctx, const protocol::TermRelayEnrollRequest& req,
                                       std::string_view clientAddr) {
  if (auto w = s_.requireWritable(); !w) return {.Err = w.error()};
  // Stays empty when the token is refused before its row is found; the audit then names actor
  // "relay:-" and target "-".
  std::string relayID;
  auto r = enrollRelay(ctx, req, clientAddr, relayID);
  const std::string actor = actorOf(relayID);
  AuditAdminAction(actor, "devterm.relay_enroll", relayID.empty() ? "-" : relayID,
                   r ? std::nullopt : std::optional<base::Error>(r.error()));
  if (!r) return {.Err = r.error()};
  // Success writes a second line with the certificate's serial, in the same "relay:serial" form
  // that renewal uses.
  AuditAdminAction(actor, "devterm.relay_cert", relayID + ":" + r->Serial, std::nullopt);
  // A new active relay can change which relay every plan routes through.
  return {.Response = std::move(r->Response),
          .Err = sideEffects("devterm.relay_enroll",
                             s_.devTermEffects(ctx, EffectsOf(OpRelayEnroll), DevTermTargets{.AllPlans = true}))};
}

// Issues first and records second, so the bundle is returned only once the store holds its serial
// and expiry. If the relay has gone by the time of the write, the caller gets the same code as for
// an inactive one.
base::Result<DevTerm::renewed> DevTerm::renewRelayCert(const base::Context& ctx, std::string_view relayID) {
  auto relay = s_.store().GetDevTermRelay(ctx, relayID);
  if (!relay) {
    if (base::Is(relay.error(), store::ErrNotFound)) return base::Fail(relayNotActive());
    return base::Fail(internalErr("read relay failed", relay.error()));
  }
  if (relay->State != "active") return base::Fail(relayNotActive());
  const auto& certs = s_.deps().RelayCerts;
  if (!certs) return base::Fail(noRelayCA());
  auto cert = certs->IssueRelayClientCert(relayID);
  if (!cert) return base::Fail(internalErr("issue relay certificate failed", cert.error()));
  if (auto w = s_.store().SetDevTermRelayCert(ctx, relayID, cert->Serial, cert->Bundle.NotAfter, s_.now()); !w) {
    if (base::Is(w.error(), store::ErrNotFound)) return base::Fail(Wrap("bad_client_cert", "relay is not active", w.error()));
    return base::Fail(internalErr(fmt::format("record relay {} certificate failed", relayID), w.error()));
  }
  return renewed{.Bundle = bundleOf(cert->Bundle), .Serial = cert->Serial};
}

base::Result<protocol::ClientCertBundle> DevTerm::RenewRelayCert(const base::Context& ctx, std::string_view relayID) {
  TRY(s_.requireWritable());
  auto r = renewRelayCert(ctx, relayID);
  // A failed renewal has no serial, so relay r1 is logged as "r1:-".
  AuditAdminAction(actorOf(relayID), "devterm.relay_cert",
                   fmt::format("{}:{}", relayID, r ? std::string_view(r->Serial) : std::string_view("-")),
                   r ? std::nullopt : std::optional<base::Error>(r.error()));
  if (!r) return base::Fail(r.error());
  return std::move(r->Bundle);
}

base::Result<protocol::TermRelayPeerList> DevTerm::RelayPeers(const base::Context& ctx, std::string_view relayID) {
  auto& st = s_.store();
  std::vector<protocol::TermRelayPeer> peers;

  StoreSettings settings(s_.deps().Store);
  auto sw = GetDevTermMode(ctx, settings);
  // A mode that cannot be read is treated like "off": the relay gets an empty peer list but still
  // receives the keys and the console origin.
  if (!sw) base::Logf("devterm: relay {} peers: {} (listing no devices)", relayID, sw.error().Text());
  if (sw && sw->Mode != "off") {
    auto rows = st.ListDevTermPeerPlansForRelay(ctx, relayID);
    if (!rows) return base::Fail(internalErr("list plans for relay failed", rows.error()));
    std::vector<std::string> ids;  // the plans' order
    ids.reserve(rows->size());
    for (auto& row : *rows) {
      // One unreadable row is skipped, so it does not cost the relay its other devices.
      auto plan = DecodeDevTermPlanRow(row);
      if (!plan) {
        base::Logf("devterm: relay {} peers: plan row for device {} is unreadable, skipped", relayID, row.DeviceID);
        continue;
      }
      // A plan without viewers or without relays gives nobody a path to the device, so the device
      // is not listed.
      if (plan->Viewers.empty() || plan->RelayIDs.empty()) continue;
      ids.push_back(std::move(row.DeviceID));
    }
    // The devices in one read (unknown and revoked ones are not there),
    // then listed in the plans' order.
    auto devices = st.ListDevicesByIDs(ctx, ids);
    if (!devices) return base::Fail(internalErr("read device failed", devices.error()));
    // The map's keys are views into the ids held in devices, so that vector must neither grow nor
    // lose its ids while the map is in use. This is why the loop below copies dev.ID but moves the
    // other strings.
    std::unordered_map<std::string_view, protocol::Device*> byID;
    byID.reserve(devices->size());
    for (auto& d : *devices) byID.emplace(d.ID, &d);
    peers.reserve(devices->size());
    for (const auto& id : ids) {
      auto it = byID.find(id);
      if (it == byID.end() || it->second->DetachedAt) continue;
      protocol::Device& dev = *it->second;
      peers.push_back(protocol::TermRelayPeer{.DeviceID = dev.ID,
                                              .PublicKey = std::move(dev.PublicKey),
                                              .VirtualIP = std::move(dev.VirtualIP),
                                              .Endpoint = dev.Endpoint.value_or(""),
                                              .HomeRegionID = std::move(dev.HomeRegionID)});
    }
  }
  TRY_ASSIGN(keys, wireKeys(s_, ctx));
  // Last-seen is a convenience: it is skipped when the store is not writable, and a failed write
  // is logged without failing the reply.
  if (s_.writable()) {
    if (auto t = st.TouchDevTermRelaySeen(ctx, relayID, s_.now()); !t) {
      base::Logf("devterm: touch relay {} last_seen: {}", relayID, t.error().Text());
    }
  }
  return protocol::TermRelayPeerList{
      .Peers = std::move(peers), .DevTermKeys = std::move(keys), .ConsoleOrigin = ConsoleOrigin()};
}

}  // namespace coordsvc
