// The agent API record of the process, filled from the objects start-up
// owns, and the handlers the listeners serve it through.
#include <memory>
#include <string>
#include <string_view>

#include "cmd/coord/config.h"
#include "cmd/coord/startup.h"
#include "internal/coordapi/devtermpeers.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/coordapi/termrelay.h"
#include "internal/base/json.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/geoip/geoip.h"
#include "internal/protocol/termhost.h"
#include "internal/protocol/termrelay.h"
#include "internal/store/store.h"

namespace coordcmd {
namespace {

// The loaded address database as the API's classifier.
class geoipClassifier final : public coordapi::GeoClassifier {
 public:
  explicit geoipClassifier(std::shared_ptr<const geoip::Classifier> c) : c_(std::move(c)) {}
  std::string Classify(std::string_view ip) override { return c_->Classify(ip); }

 private:
  std::shared_ptr<const geoip::Classifier> c_;
};

// The device-terminal service as the routes relays call: enrolment with a
// join token, certificate renewal and the relay's peer list.
class devTermRelays final : public coordapi::TermRelayService {
 public:
  explicit devTermRelays(std::shared_ptr<coordsvc::Services> s) : s_(std::move(s)) {}

  coordapi::EnrollRelayResult EnrollRelay(const base::Context& ctx, std::string_view clientAddr,
                                          std::string_view joinToken, std::string_view wgPublicKey,
                                          std::string_view staticEndpoint, std::string_view homeRegionID) override {
    auto r = s_->DevTerm.EnrollRelay(ctx,
                                     protocol::TermRelayEnrollRequest{.Token = std::string(joinToken),
                                                                      .WGPublicKey = std::string(wgPublicKey),
                                                                      .StaticEndpoint = std::string(staticEndpoint),
                                                                      .HomeRegionID = std::string(homeRegionID)},
                                     clientAddr);
    coordapi::EnrollRelayResult out{.Response = std::move(r.Response)};
    if (r.Err) out.Err = base::Fail(std::move(*r.Err));
    return out;
  }
  base::Result<coordapi::RelayCert> RenewRelayCert(const base::Context& ctx, std::string_view relayID) override {
    TRY_ASSIGN(b, s_->DevTerm.RenewRelayCert(ctx, relayID));
    return coordapi::RelayCert{.CertPEM = std::move(b.CertPEM),
                               .KeyPEM = std::move(b.KeyPEM),
                               .CAPEM = std::move(b.CAPEM),
                               .NotAfter = b.NotAfter};
  }
  base::Result<protocol::TermRelayPeerList> RelayPeers(const base::Context& ctx, std::string_view relayID) override {
    return s_->DevTerm.RelayPeers(ctx, relayID);
  }

 private:
  std::shared_ptr<coordsvc::Services> s_;
};

// The device-terminal service as the relay hosts' report-and-plan route:
// the report decoded into its record, the plan encoded as the answer.
class devTermRelayHosts final : public coordapi::TermRelayHostService {
 public:
  explicit devTermRelayHosts(std::shared_ptr<coordsvc::Services> s) : s_(std::move(s)) {}

  base::Result<base::json::RawValue> RelayHostPlan(const base::Context& ctx, std::string_view deviceID,
                                                   std::string_view clientAddr,
                                                   const base::json::RawValue& report) override {
    protocol::TermRelayHostReport rep;
    if (!base::json::Decode(report.Bytes, &rep)) {
      return base::Fail(coordsvc::NewError("bad_json", "invalid JSON body"));
    }
    TRY_ASSIGN(plan, s_->DevTerm.RelayHostPlan(ctx, deviceID, clientAddr, std::move(rep)));
    TRY_ASSIGN(bytes, base::json::Encode(plan));
    return base::json::RawValue{std::move(bytes)};
  }

 private:
  std::shared_ptr<coordsvc::Services> s_;
};

}  // namespace

void installTermRelayHosts(coordapi::Server& s, const startupObjects& o) {
  if (o.Svc) s.TermRelayHosts = std::make_shared<devTermRelayHosts>(o.Svc);
}

agentFront buildAgentAPI(const startupObjects& o) {
  const Config& cfg = *o.Cfg;
  coordapi::RegisterMetrics();

  std::shared_ptr<coordapi::Server> s = coordapi::NewServer(o.Store, o.Tokens, o.Topology, o.IPs, o.Passwords);
  s->Svc = o.Svc;
  // The control service queues the admin listener's device diagnostics.
  if (o.Svc) s->DiagQueue = std::shared_ptr<coordsvc::DiagEnqueuer>(o.Svc, &o.Svc->Control);
  s->CA = o.CA;
  s->DerpRegions = o.DerpRegions;
  s->OverlayCIDR = cfg.Mesh.OverlayCIDR;
  s->IPv6Prefix = cfg.Mesh.IPv6Prefix;
  s->DefaultCoordServers = cfg.Mesh.DefaultCoordServers;
  s->AdminEmail = cfg.Identity.AdminEmail;
  s->Attempts = o.Attempts;
  s->ServerVIP = cfg.Identity.ServerVIP;
  s->AccessTokenTTL = cfg.Identity.AccessTokenTTL;
  s->RefreshTokenTTL = cfg.Identity.RefreshTokenTTL;
  s->RefreshReplayWindow = cfg.Identity.RefreshReplayWindow;
  s->Writable = o.Writable;
  s->StoreWritesFailing = [st = o.Store] { return st->WritesFailing(); };
  o.Store->SetWriteHealthObserver(
      [](bool failing) { coordapi::Metrics().StoreWritesFailing.Set(failing ? 1.0 : 0.0); });
  if (o.GeoIP) s->GeoIP = std::make_shared<geoipClassifier>(o.GeoIP);
  if (o.Release) s->Release = releaseAPI(o.Release);
  if (o.Gateway) s->GatewayDirtier = gatewayDirtier(o.Gateway);
  s->DevTermRelays = coordapi::StoreRelayReader(o.Store);
  s->DevTermPeers = coordapi::StoreDevTermPeerSource(o.Store);
  if (o.Svc) s->TerminalKiller = o.Svc->deps().Terminals;
  if (o.Svc) s->TermRelays = std::make_shared<devTermRelays>(o.Svc);
  installTermRelayHosts(*s, o);
  // The terminal hand-offs join the record as their subsystems are wired
  // in; until then those paths refuse.

  agentFront f;
  // The handler keeps the record alive: its routes call into it.
  f.API = [s, routes = s->Routes()](httpd::Request& r, httpd::Response& w) { routes(r, w); };
  f.BodyLimits = [s](std::string_view method, std::string_view path) { return s->RouteBodyLimit(method, path); };
  // The admin listener's four routes, for loopback peers only.
  f.Admin = [s, admin = s->AdminRoutes()](httpd::Request& r, httpd::Response& w) { admin(r, w); };
  f.Metrics = [](httpd::Handler next) { return coordapi::MetricsMiddleware(std::move(next)); };
  f.MarkPlaintext = [](httpd::Request& r) { coordapi::WithPlaintextListener(r); };
  f.CountReopen = [](std::string_view result) {
    coordapi::Metrics().StandbyReopenTotal.WithLabelValues({std::string(result)}).Increment();
  };
  return f;
}

}  // namespace coordcmd
