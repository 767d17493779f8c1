// The service layer's dependency record, filled from the objects start-up
// owns, and the one Services of the process.
#include "cmd/coord/adapters.h"
#include "cmd/coord/config.h"
#include "cmd/coord/startup.h"
#include "internal/coordapi/respond.h"
#include "internal/coordsvc/core/deps.h"
#include "internal/coordsvc/fleet/session_killer.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/core/settings.h"
#include "internal/iputil/allocator.h"
#include "internal/pki/ca.h"
#include "internal/release/release.h"
#include "internal/store/store.h"
#include "internal/coordsvc/fleet/termgw_client.h"
#include "internal/topology/notifier.h"
#include "internal/webterm/tmux.h"

namespace coordcmd {

namespace {

class caRelayCerts final : public coordsvc::RelayCertIssuer {
 public:
  explicit caRelayCerts(std::shared_ptr<const pki::CA> ca) : ca_(std::move(ca)) {}
  base::Result<pki::RelayClientCert> IssueRelayClientCert(std::string_view relayID) override {
    return ca_->IssueRelayClientCert(relayID);
  }

 private:
  std::shared_ptr<const pki::CA> ca_;
};

}  // namespace

std::shared_ptr<coordsvc::Services> buildServices(const startupObjects& o) {
  const Config& cfg = *o.Cfg;
  coordsvc::Deps d;
  d.Store = o.Store;
  d.Reader = o.Store;
  d.Passwords = o.Passwords;
  d.Writable = [w = o.Writable] { return w; };
  d.Topology = coordsvc::NotifierBumper(o.Topology);
  if (o.Gateway) d.Gateway = gatewayDirtier(o.Gateway);
  d.VIP = coordsvc::AllocatorVIPs(o.IPs);
  d.OverlayCIDR = cfg.Mesh.OverlayCIDR;
  d.IPv6Prefix = cfg.Mesh.IPv6Prefix;
  coordsvc::SettingRead read = [st = o.Store](const base::Context& ctx, std::string_view key) {
    return st->GetSetting(ctx, key);
  };
  d.VIPRetention = coordsvc::DurationSetting(read, std::string(coordsvc::VIPRetentionKey),
                                             coordsvc::VIPRetentionDefault);
  d.OnlineThreshold = coordsvc::DurationSetting(read, std::string(coordsvc::OnlineThresholdKey),
                                                coordsvc::OnlineThresholdDefault);
  // Without a release directory no version is offered.
  if (o.Release) {
    d.LatestVersion = [rel = o.Release] { return rel->Version(); };
    d.HasCompleteVersion = [rel = o.Release](std::string_view v) { return rel->HasCompleteVersion(v); };
    d.RelayArtifacts = releaseRelaySource(o.Release);
  } else {
    d.LatestVersion = [] { return std::string(); };
    d.HasCompleteVersion = [](std::string_view) { return false; };
  }
  d.ServerVIP = cfg.Identity.ServerVIP;
  d.IsOwnerEmail = makeIsOwnerEmail(cfg.Identity.AdminEmail);
  d.TerminalRegistry = terminalRegistryView(o.Registry);
  // The one terminal gateway client of the process, shared with the console.
  d.TermgwClient = std::make_shared<coordsvc::TermgwClient>();
  // The one local terminal session manager (o.Webterm) as the sweeps'
  // killer; the agent API takes it from the service layer's record.
  d.Terminals = std::make_shared<coordsvc::SessionKiller>(o.Webterm);
  d.DevTermSecrets = o.Secrets;
  d.DevTermConsoleOrigin = devTermConsoleOrigin(cfg.Listen.WebUIHTTPSURL);
  d.OwnTermHostMarker = cfg.Identity.OwnTermHost;
  if (o.CA) d.RelayCerts = std::make_shared<caRelayCerts>(o.CA);
  d.FleetCoordURLs = [urls = o.FleetCoordURLs] { return urls; };
  // Refused auth-key redemptions and legacy re-uses feed the API's counters.
  d.RegisterObserver = std::make_shared<coordapi::registerMetrics>();
  return coordsvc::New(std::move(d));
}

}  // namespace coordcmd
