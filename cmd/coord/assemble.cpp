// The server's whole life between configuration and exit: every long-lived
// object built in a fixed order, the listeners, the signal handling, the
// wait and the graceful shutdown.
#include <fmt/format.h>

#include <algorithm>

#include "cmd/coord/adapters.h"
#include "cmd/coord/capbackfill.h"
#include "cmd/coord/entry.h"
#include "cmd/coord/startup.h"
#include "cmd/coord/initdb.h"
#include "cmd/coord/lifecycle.h"
#include "cmd/coord/listeners.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordapi/reports.h"
#include "internal/coordrole/role.h"
#include "internal/coordsecrets/secrets.h"
#include "internal/coordsvc/devterm/devterm_keys.h"
#include "internal/coordsvc/services.h"
#include "internal/geoip/geoip.h"
#include "internal/logagg/logagg.h"
#include "internal/iputil/allocator.h"
#include "internal/metrics/metrics.h"
#include "internal/pki/ca.h"
#include "internal/protocol/version.h"
#include "internal/webui/frame/format.h"
#include "internal/store/store.h"
#include "internal/token/issuer.h"
#include "internal/topology/notifier.h"
#include "internal/webterm/registry.h"
#include "internal/webterm/tmux.h"

namespace coordcmd {

namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

base::Error wrapText(std::string prefix, const base::Error& cause) {
  return base::Error::WithCause(prefix + cause.Text(), cause);
}

httpd::ListenerConfig listenerConfig(std::string addr, httpd::Handler h, std::chrono::seconds headerTimeout) {
  httpd::ListenerConfig c;
  c.address = std::move(addr);
  c.handler = std::move(h);
  c.header_timeout = headerTimeout;
  return c;
}

// Steps from the allocator to the end of the shutdown; the store and the
// server context belong to the caller, which closes and cancels them.
base::Result<void> serve(startupObjects& o) {
  const Config& cfg = *o.Cfg;
  const bool writable = o.Writable;

  // Virtual-IP allocator.
  auto ips = iputil::NewAllocator(o.ServerCtx, *o.Store, cfg.Mesh.OverlayCIDR);
  if (!ips) return base::Fail(wrapText("init allocator: ", ips.error()));
  o.IPs = *ips;

  base::Logf("coord: access token TTL = {}", base::FormatDuration(cfg.Identity.AccessTokenTTL));
  base::Logf("coord: refresh token TTL = {}", base::FormatDuration(cfg.Identity.RefreshTokenTTL));
  base::Logf("coord: refresh replay window = {}", base::FormatDuration(cfg.Identity.RefreshReplayWindow));

  // Token issuer and topology notifier.
  o.Tokens = std::shared_ptr<token::Issuer>(token::Issuer::NewIssuerWithSecrets(o.Secrets, cfg.Identity.AccessTokenTTL));
  o.Topology = std::make_shared<topology::Notifier>();

  // Release distribution.
  if (!cfg.Release.Dir.empty()) o.Release = buildReleaseService(o);

  // GeoIP: a failure leaves the classifier that classifies nothing.
  auto geo = geoip::Load(cfg.Mesh.GeoIPDB);
  o.GeoIP = geo.classifier;
  if (geo.err) {
    base::Logf("coord: geoip classification disabled: {}", geo.err->Text());
  } else {
    base::Logf("coord: geoip classification enabled from {}", cfg.Mesh.GeoIPDB);
  }

  // Certificate authority.
  if (cfg.TLS.CACert.empty() != cfg.TLS.CAKey.empty()) {
    return base::Fail(base::Error("--ca-cert and --ca-key must be provided together"));
  }
  if (!cfg.TLS.CACert.empty()) {
    auto certPEM = readWholeFile(cfg.TLS.CACert);
    if (!certPEM) return base::Fail(wrapText("read --ca-cert: ", certPEM.error()));
    auto keyPEM = readWholeFile(cfg.TLS.CAKey);
    if (!keyPEM) return base::Fail(wrapText("read --ca-key: ", keyPEM.error()));
    auto ca = pki::CA::LoadCA(*certPEM, *keyPEM);
    if (!ca) return base::Fail(wrapText("load CA: ", ca.error()));
    o.CA = std::make_shared<const pki::CA>(std::move(*ca));
    base::Logf("coord: loaded mTLS CA from {}", cfg.TLS.CACert);
  }

  // Relay regions and relay metrics targets.
  if (!cfg.Mesh.DerpRegionsFile.empty()) {
    TRY_ASSIGN(regions, loadDerpRegions(cfg.Mesh.DerpRegionsFile));
    o.DerpRegions = std::move(regions);
    base::Logf("coord: loaded {} DERP regions from {}", o.DerpRegions.size(), cfg.Mesh.DerpRegionsFile);
  }
  TRY_ASSIGN(targets, parseRelayMetricsTargets(cfg.Mesh.RelayMetricsJSON));
  o.RelayMetricsTargets = std::move(targets);
  o.RelayProbes = webui::NewServerStat({.Regions = o.DerpRegions,
                                        .RegionName = webui::MakeRegionNameResolver(o.DerpRegions),
                                        .MetricsTargets = o.RelayMetricsTargets,
                                        .Interval = std::chrono::seconds(10)});

  // Terminal gateway host registry.
  auto reg = loadTerminalRegistry(o);
  if (reg.LoadErr) {
    if (!reg.TableMissingOnStandby) return base::Fail(registryLoadHint(*reg.LoadErr));
    base::Logf(
        "coord: WARNING termgw_hosts 表不存在——只读 standby 的 coord.db 复制件早于迁移 056,或 primary "
        "尚未升级;以空注册表继续,等复制追上(原始错误:{})",
        reg.LoadErr->Text());
  }
  o.Registry = reg.Registry;
  std::set<std::string, std::less<>> hostIDs;
  for (const auto& [id, h] : o.Registry->Snapshot(o.ServerCtx)->Hosts) hostIDs.insert(id);
  if (hostIDs.empty()) {
    if (!writable) base::Log("coord: no remote termgw hosts registered (table empty, no env)");
  } else {
    base::Logf("coord: {} web-terminal remote host(s) registered (DB)", hostIDs.size());
  }

  // Slot-note flags.
  auto peers = validateNoteFlags(cfg.HA.BoxID, cfg.HA.NoteForwardURL, cfg.HA.NotePeerBoxIDs, writable, hostIDs);
  if (!peers) return base::Fail(wrapText("slot-note flags: ", peers.error()));
  o.NotePeerBoxIDs = std::move(*peers);
  if (!writable && !cfg.HA.BoxID.empty()) {
    base::Logf("coord: slot-note forward enabled box-id={} target={}", cfg.HA.BoxID, cfg.HA.NoteForwardURL);
  }

  base::Logf("coord: IPv4 overlay CIDR: {}", cfg.Mesh.OverlayCIDR);
  base::Logf("coord: IPv6 overlay prefix: {}", cfg.Mesh.IPv6Prefix);

  // Metrics: the process collector, then the listener (its failures are
  // only logged).
  metrics::Init();
  std::vector<std::jthread> tasks;  // joined after the server below is gone
  // Idle keep-alive connections must not take every descriptor: the public
  // listeners stop at a cap below the limit, the admin one is exempt.
  httpd::Server srv(httpd::ServerOptions{.max_connections = connectionCap(raiseFileLimit())});
  if (!cfg.Listen.MetricsAddr.empty()) startMetricsListener(srv, cfg.Listen.MetricsAddr, tasks);

  if (writable) startStoreCountersLoop(o);
  startHostStats(o);

  // App gateway.
  if (!cfg.Listen.GwProxySecret.empty() && !cfg.Listen.GwAuthAddr.empty()) {
    if (cfg.Identity.ServerVIP.empty()) {
      return base::Fail(base::Error(
          "--server-vip is required when the App Gateway is enabled (--gw-proxy-secret + --gw-auth-addr): it is the "
          "only input to the gateway self-target guard"));
    }
    TRY(startAppGateway(o));
  }

  o.FleetCoordURLs = fleetCoordURLsFromTLS(cfg.Listen.TLSAddr, cfg.TLS.Host);

  o.Webterm = webterm::AccountTmux::NewAccountTmuxWebterm(std::string(webterm::kWebtermRunDir));
  o.Svc = buildServices(o);
  // Device-terminal start-up on a primary: the first ticket signing key (or
  // a check that the stored one still opens), then every plan brought in
  // step with the database as it is now. Neither stops the start.
  if (writable) {
    if (auto r = coordsvc::RunOnceEnsureTicketKey(*o.Svc, o.ServerCtx); !r) base::Logf("{}", r.error().Text());
    if (auto r = o.Svc->DevTerm.RunOnceRecomputeAllPlans(o.ServerCtx); !r) {
      base::Logf("devterm: recompute peer plans at startup: {}", r.error().Text());
    }
  }
  // The API shares the one service layer, so it is built after it.
  agentFront api = buildAgentAPI(o);
  TRY_ASSIGN(console, buildConsole(o, api));

  startBackgroundLoops(o);

  // Front handlers.
  httpd::Handler plainHandler;
  if (cfg.Listen.WebUIPlain) {
    // The console comes over plain HTTP here, but the agent API stays
    // marked plain: no private key is handed out over it.
    plainHandler = buildTLSHandler(buildPlainHandler(api.API, "", api.MarkPlaintext), console.Console, api.Metrics);
    base::Logf("coord: web console mounted on plain HTTP listener {} (test/dev only)", cfg.Listen.Addr);
  } else {
    plainHandler = buildPlainHandler(api.API, cfg.Listen.WebUIHTTPSURL, api.MarkPlaintext);
  }
  if (!o.NotePeerBoxIDs.empty()) {
    plainHandler = wrapPeerNoteEndpoint(console.SlotNoteReceiver, std::move(plainHandler));
    std::vector<std::string> ids(o.NotePeerBoxIDs.begin(), o.NotePeerBoxIDs.end());
    base::Logf("coord: slot-note peer endpoint enabled boxes={}", base::FormatList(ids));
  }

  auto events = std::make_shared<serverEvents>();
  shutdownTargets down;

  if (!cfg.Listen.AdminAddr.empty()) {
    TRY(checkAdminAddr(cfg.Listen.AdminAddr));
    httpd::Handler admin = api.Metrics ? api.Metrics(api.Admin) : api.Admin;
    auto lc = listenerConfig(cfg.Listen.AdminAddr, admin, kAdminHeaderTimeout);
    lc.exempt_from_cap = true;  // reachable even when the public listeners are full
    lc.workers = kAdminWorkers;  // and answering while their handlers are all busy
    lc.body_budget_bytes = kAdminBodyBudget;  // and taking bodies while theirs fill the shared budget
    TRY_ASSIGN(ln, listenAndServeFatal(srv, "admin", "--admin-addr", std::move(lc), events, tasks));
    down.admin = ln;
    base::Logf("coord admin listening on {}", cfg.Listen.AdminAddr);
  }
  if (!cfg.Listen.GwAuthAddr.empty()) {
    if (!isLoopbackListenAddr(cfg.Listen.GwAuthAddr)) {
      base::Logf(
          "coord: WARNING: --gw-auth-addr {} is not a loopback address; only the proxy secret guards /gw/auth and "
          "/gw/home there",
          cfg.Listen.GwAuthAddr);
    }
    httpd::Handler gw = withNoSniff(api.Metrics ? api.Metrics(console.GatewayAuth) : console.GatewayAuth);
    auto lc = listenerConfig(cfg.Listen.GwAuthAddr, gw, kGwAuthHeaderTimeout);
    // On loopback only the local proxy reaches it: a flood of the public
    // listeners must not fail every gateway-protected app closed.
    lc.exempt_from_cap = isLoopbackListenAddr(cfg.Listen.GwAuthAddr);
    TRY_ASSIGN(ln, listenAndServeFatal(srv, "gateway-auth", "--gw-auth-addr", std::move(lc), events, tasks));
    down.gwAuth = ln;
    base::Logf("coord gateway-auth listening on {}", cfg.Listen.GwAuthAddr);
  }
  {
    auto lc = listenerConfig(cfg.Listen.Addr, withNoSniff(plainHandler), kPlainHeaderTimeout);
    // A body is refused over its route's cap before it is read; paths
    // outside the API get the listener's, just above the largest route's.
    lc.max_body_bytes = coordapi::kAPIListenerBodyLimit;
    lc.body_limit = api.BodyLimits;
    TRY_ASSIGN(ln, listenAndServeFatal(srv, "plain", "COORD_ADDR", std::move(lc), events, tasks));
    down.plain = ln;
    base::Logf("coord {} listening on {}", protocol::CoordVersion, cfg.Listen.Addr);
  }
  tlsFront tls;
  if (!cfg.Listen.TLSAddr.empty()) {
    if (!o.CA) return base::Fail(base::Error("--tls-addr requires --ca-cert/--ca-key"));
    httpd::Handler front = withNoSniff(buildTLSHandler(api.API, console.Console, api.Metrics));
    TRY_ASSIGN(started, startTLSListener(o, srv, std::move(front), api.BodyLimits, events, tasks));
    tls = std::move(started);
    down.tls = tls.Listener;
    if (tls.Aggregator) down.closeAggregator = [agg = tls.Aggregator] { agg->Close(); };
  }

  // Signals and reload.
  std::function<void()> reload;
  if (!cfg.Identity.SecretsFile.empty() || !writable || tls.Aggregator) {
    hupDeps d;
    d.secretsFile = cfg.Identity.SecretsFile;
    d.iss = o.Tokens;
    d.hsAgg = tls.Aggregator;
    d.reopen = [ctx = o.ServerCtx, writable, st = o.Store, count = api.CountReopen] {
      reopenStandbyOnHup(ctx, writable, *st, count);
    };
    reload = [d] { onHUP(d); };
  }
  o.Signals = std::make_unique<signalHandling>(events, std::move(reload));

  auto ev = events->Wait();
  o.Signals->BeginShutdown();
  if (ev.Signal) {
    base::Log("shutdown signal received");
  } else if (ev.Err) {
    return base::Fail(*ev.Err);
  }
  return gracefulShutdown(down, kShutdownBudget);
}

}  // namespace

base::Result<void> assemble(const base::Context& ctx, const Config& cfg) {
  startupObjects o;
  o.Cfg = &cfg;
  o.StartedAt = base::Time::Now();

  // Secrets.
  if (!cfg.Identity.SecretsFile.empty()) {
    if (!cfg.Identity.Secret.empty()) base::Log("coord: COORD_SECRETS_FILE set; ignoring COORD_SECRET env var");
    auto secrets = coordsecrets::LoadFile(cfg.Identity.SecretsFile);
    if (!secrets) return base::Fail(wrapText("coord: load secrets file: ", secrets.error()));
    o.Secrets = std::move(*secrets);
    base::Logf("coord: loaded {} secret(s) from {}", o.Secrets.size(), cfg.Identity.SecretsFile);
  } else {
    o.Secrets = {cfg.Identity.Secret};
  }

  // Role.
  auto role = coordrole::Resolve(cfg.HA.RoleFile, cfg.HA.ReplicationLockFile);
  if (!role) {
    return base::Fail(base::Error::WithCause(
        "coord role: " + role.error().Text() +
            " — refusing to start; set --role-file to a file containing 'primary' or 'standby'",
        role.error()));
  }
  o.Writable = role->Writable;
  base::Logf("coord role: {} writable={} replication-lock={} (marker={})", role->Role, boolText(role->Writable),
             boolText(role->ReplicationLock), role->Marker);

  // Store: closed on every return from here on.
  auto st = openCoordStore(cfg.Identity.DBPath, o.Writable);
  if (!st) return base::Fail(wrapText("open store: ", st.error()));
  o.Store = st->Store;
  o.DBLock = st->Lock;

  auto [serverCtx, cancel] = base::Context::WithCancel(ctx);
  auto result = [&]() -> base::Result<void> {
    if (auto env = rebuildWebtermEnv(o); !env) {
      base::Logf("coord: webterm env rebuild failed (terminal will use built-in defaults): {}", env.error().Text());
    }
    if (!o.Writable) {
      base::Log("coord: standby read-only — data layer immutable (no WAL, writes refused); primary-only writers "
                "disabled");
    }
    o.ServerCtx = serverCtx;

    if (o.Writable) {
      auto orphans = o.Store->PopulateLegacyOrphans(o.ServerCtx, cfg.Mesh.OverlayCIDR);
      if (!orphans) return base::Fail(wrapText("populate legacy orphans: ", orphans.error()));
      if (*orphans > 0) base::Logf("coord: surfaced {} legacy orphan VIP(s) into the reclaim pool", *orphans);

      auto heal = o.Store->HealOwnerAnchor(o.ServerCtx, cfg.Identity.AdminEmail);
      if (!heal) {
        base::Logf("owner self-heal failed: {}", heal.error().Text());
      } else {
        if (heal->Demoted > 0) base::Logf("owner self-heal: demoted {} ghost owner row(s)", heal->Demoted);
        if (!cfg.Identity.AdminEmail.empty() && !heal->OwnerFound) {
          base::Logf("WARNING: --admin-email {} matches no account; console has NO owner until that account exists",
                     base::Quote(cfg.Identity.AdminEmail));
        } else if (!cfg.Identity.AdminEmail.empty()) {
          base::Logf("owner anchor: {}", cfg.Identity.AdminEmail);
        }
      }

      auto backfill = backfillCLIEquivalentCapabilities(o.ServerCtx, *o.Store, *o.Store, cfg.Identity.AdminEmail);
      if (!backfill) {
        base::Logf("CLI-equivalent capability backfill failed: {}", backfill.error().Text());
      } else if (*backfill > 0) {
        base::Logf("CLI-equivalent capability backfill: {} account(s)", *backfill);
      }
    }
    return serve(o);
  }();
  cancel();
  // A reload under way (its reopen ends with the server context) is
  // waited for, and the signal threads end, before the store closes.
  o.Signals.reset();
  // The loops end with the server context; they are joined so that none
  // outlives what it uses (the store, the metrics, the logger).
  o.Tasks->Wait();
  if (auto closed = o.Store->Close(); !closed) base::Logf("coord: close store: {}", closed.error().Text());
  return result;
}

}  // namespace coordcmd
