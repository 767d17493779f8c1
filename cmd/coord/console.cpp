// Two start-up hooks (startup.h): the terminal daemon's environment file
// and the console with its slot-note receiver.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "cmd/coord/entry.h"
#include "cmd/coord/startup.h"
#include "internal/base/log.h"
#include "internal/coordsvc/services.h"
#include "internal/gateway/routes.h"
#include "internal/release/release.h"
#include "internal/webterm/env.h"
#include "internal/webui/frame/server.h"
#include "internal/webui/terminals/slot_notes.h"
#include "internal/coordsvc/fleet/terminal_registry.h"
#include "internal/webterm/registry.h"

namespace coordcmd {

// The terminal daemon's environment file from the stored limits; a box
// without the daemon's directory is left alone.
base::Result<void> rebuildWebtermEnv(const startupObjects& o) {
  auto st = o.Store;
  return webterm::RebuildWebtermEnv(
      base::Context::Background(),
      [st](const base::Context& ctx, std::string_view key) { return st->GetSetting(ctx, key); },
      std::string(webterm::kWebtermEnvPath));
}

// The console over the process's one service layer, pushing changed
// download limits to the release service when there is one. The fields
// left empty (the terminal edge host suffixes, the terminal environment
// path, the gateway status path) take the console's defaults.
base::Result<consoleFront> buildConsole(const startupObjects& o, const agentFront&) {
  const Config& cfg = *o.Cfg;
  webui::Deps d;
  d.Store = std::make_shared<coordsvc::StoreWebReader>(o.Store);
  d.Tokens = o.Tokens;
  d.Topology = o.Topology;
  d.OnlineThreshold = std::chrono::seconds(120);
  d.CookieSecure = !cfg.Listen.WebUIPlain;
  d.AdminEmail = cfg.Identity.AdminEmail;
  d.Attempts = o.Attempts;
  d.ServerVIP = cfg.Identity.ServerVIP;
  d.VIP = o.IPs;
  d.OverlayCIDR = cfg.Mesh.OverlayCIDR;
  d.IPv6Prefix = cfg.Mesh.IPv6Prefix;
  d.ReleaseDir = cfg.Release.Dir;
  d.VIPRetention = std::chrono::hours(720);
  d.ReleaseFleetConcurrency = 1;
  d.ReleaseManualConcurrency = 1;
  d.ReleaseDownloadWait = std::chrono::seconds(60);
  d.DisconnectRetentionDays = 3;
  if (o.Release) {
    d.SetReleaseDownloadLimits = [rel = o.Release](std::int64_t fleet, std::int64_t manual, base::Duration wait) {
      auto clamp = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, 1 << 20)); };
      rel->SetDownloadLimits(clamp(fleet), clamp(manual), wait);
    };
    d.LatestVersion = [rel = o.Release] { return rel->Version(); };
    d.ListReleaseVersions = [rel = o.Release] { return rel->ListVersions(); };
    d.HasCompleteVersion = [rel = o.Release](std::string_view v) { return rel->HasCompleteVersion(v); };
  }
  d.DerpRegions = o.DerpRegions;
  d.ServerStat = o.RelayProbes;
  d.Svc = o.Svc;
  for (const std::string* addr : {&cfg.Listen.Addr, &cfg.Listen.TLSAddr, &cfg.Listen.AdminAddr,
                                  &cfg.Listen.MetricsAddr, &cfg.Listen.GwAuthAddr}) {
    if (!addr->empty()) d.Listeners.push_back(*addr);
  }
  d.MTLSEnabled = !cfg.TLS.CACert.empty() && !cfg.TLS.CAKey.empty() && !cfg.Listen.TLSAddr.empty();
  d.CoordStartedAt = o.StartedAt;
  d.DefaultCoordServers = cfg.Mesh.DefaultCoordServers;
  d.Writable = o.Writable;
  d.BoxID = cfg.HA.BoxID;
  d.NoteForwardURL = cfg.HA.NoteForwardURL;
  d.NotePeerBoxIDs.insert(o.NotePeerBoxIDs.begin(), o.NotePeerBoxIDs.end());
  if (!o.Secrets.empty()) d.CoordSealSecret = o.Secrets.front();
  d.TerminalUpstream = cfg.Listen.TerminalUpstream;
  d.TerminalRegistry = terminalRegistryView(o.Registry);
  d.TermgwClient = o.Svc->deps().TermgwClient;  // the one client made at start-up
  d.WebtermSessions = o.Webterm;  // the one local session manager
  d.GwProxySecret = cfg.Listen.GwProxySecret;
  // The route file's root domain, when it is a usable one (an enabled
  // gateway refuses to start without it); empty keeps every gateway check
  // refused.
  if (std::string root = gateway::RootDomain(); gateway::ValidateRootDomain(root)) d.RootDomain = root;
  d.GwConsoleOrigin = gatewayConsoleOrigin(cfg.Listen.WebUIHTTPSURL);
  if (o.Gateway) d.GwApplier = gatewayDirtier(o.Gateway);

  consoleFront f;
  if (!o.NotePeerBoxIDs.empty()) {
    // The primary's receiver of the standbys' forwarded slot notes; an
    // edit may name any gateway host of the registry's current snapshot.
    f.SlotNoteReceiver = webui::PeerSlotNoteHandler(
        {.Tokens = o.Tokens,
         .PeerBoxIDs = {o.NotePeerBoxIDs.begin(), o.NotePeerBoxIDs.end()},
         .HostIDs = [reg = d.TerminalRegistry](const base::Context& ctx) {
           std::set<std::string, std::less<>> ids;
           auto set = reg ? reg->Snapshot(ctx) : nullptr;
           if (set)
             for (const auto& [id, h] : set->Hosts) ids.insert(id);
           return ids;
         },
         .Store = d.Store,
         .Svc = o.Svc});
  }
  f.Console = webui::Handler(d);
  f.GatewayAuth = webui::GatewayAuthHandler(std::move(d));
  return f;
}

}  // namespace coordcmd
