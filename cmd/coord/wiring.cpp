// Bodies of the start-up hooks (startup.h) over subsystems that are built:
// the store counters, the replication heartbeat and lag monitor, host
// statistics, the TLS listener with its certificate renewal and handshake
// log aggregation, and the backfill-endpoints command.
#include <thread>

#include "cmd/coord/adapters.h"
#include "cmd/coord/backfill_endpoints.h"
#include "cmd/coord/entry.h"
#include "cmd/coord/loops.h"
#include "cmd/coord/startup.h"
#include "cmd/coord/servercert.h"
#include "internal/base/log.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/fleet/terminal_acl.h"
#include "internal/coordapi/reports.h"
#include "internal/coordapi/respond.h"
#include "internal/hoststats/hoststats.h"
#include "internal/logagg/logagg.h"
#include "internal/pki/ca.h"
#include "internal/store/store.h"

namespace coordcmd {

int runBackfillEndpoints(std::span<const std::string> args, std::ostream& errOut) {
  return backfillEndpointsMain(args, errOut);
}

// The gauges of the counters pass and the lag gauge are declared with the
// agent API's metrics.
void startStoreCountersLoop(const startupObjects& o) {
  auto src = std::make_shared<storeCounterSource>(o.Store);
  const auto& m = coordapi::Metrics();
  storeGauges gauges{&m.DevicesTotal, &m.AuthKeysTotal, &m.MgmtHubPeerCount};
  o.Tasks->Go([ctx = o.ServerCtx, src, gauges] { pollStoreCounts(ctx, *src, gauges); });
}

// The registry refresh, the allocator's trim, the traffic relays' probe
// collector and the access-list push run on every box (the push declines
// by itself on a standby); the orchestrator, the device-terminal lease
// loop and the heartbeat only on a primary.
void startBackgroundLoops(const startupObjects& o) {
  startRegistryRefresh(o);
  o.Tasks->Go([ctx = o.ServerCtx] { runMemoryTrimLoop(ctx, trimFreeMemory); });
  o.Tasks->Go([ctx = o.ServerCtx] { runClockStepWatch(ctx); });
  if (o.RelayProbes) o.Tasks->Go([ctx = o.ServerCtx, probes = o.RelayProbes] { probes->Run(ctx); });
  o.Tasks->Go([ctx = o.ServerCtx, svc = o.Svc, writable = o.Writable] {
    runACLPushLoop(ctx, writable, [&svc](const base::Context& c) {
      coordsvc::RunACLPushLoop(*svc, c, std::chrono::seconds(30), std::chrono::minutes(10));
    });
  });
  if (o.Writable) {
    o.Tasks->Go([ctx = o.ServerCtx, svc = o.Svc] {
      runUpgradeOrchestratorLoop(ctx, [&svc](const base::Context& c) { svc->Upgrades.Tick(c); });
    });
    o.Tasks->Go([ctx = o.ServerCtx, svc = o.Svc] {
      runDeviceTerminalLeaseLoop(ctx, [&svc](const base::Context& c) { return svc->DevTerm.TickExpireLeases(c); });
    });
    o.Tasks->Go([ctx = o.ServerCtx, st = o.Store] { runReplicationHeartbeat(ctx, st); });
    if (o.DBLock) o.Tasks->Go([ctx = o.ServerCtx, lock = o.DBLock] { runDBLockRecheck(ctx, *lock); });
  } else {
    o.Tasks->Go([ctx = o.ServerCtx, st = o.Store] {
      runReplicationLagMonitor(ctx, st, &coordapi::Metrics().ReplicationLagSeconds);
    });
  }
}

void startHostStats(const startupObjects& o) {
  o.Tasks->Go([ctx = o.ServerCtx] {
    auto collector = hoststats::NewCollector();
    collector.Start(ctx);
  });
}

base::Result<tlsFront> startTLSListener(const startupObjects& o, httpd::Server& srv, httpd::Handler handler,
                                        decltype(httpd::ListenerConfig::body_limit) bodyLimits,
                                        std::shared_ptr<serverEvents> events, std::vector<std::jthread>& tasks) {
  const Config& cfg = *o.Cfg;
  auto mint = newServerCertMinter(o.CA, splitHosts(cfg.TLS.Host));
  TRY_ASSIGN(slot, mintStartupServerCert(mint, o.CA != nullptr, cfg.TLS.Host));

  // Renewal until the server context ends.
  o.Tasks->Go([ctx = o.ServerCtx, mint, slot] {
    renewServerCertLoop(ctx, mint, *slot, kRenewExaminePeriod, kRenewRetryDelays, kRenewLogPeriod,
                        loopClock::System(), [](std::string_view result) {
                          coordapi::Metrics().ServerCertRenewTotal.WithLabelValues({result}).Increment();
                        });
  });

  // The handshake error lines go to the aggregator, which counts them and
  // writes summaries.
  TRY_ASSIGN(agg, logagg::New(logagg::kDefaultInterval,
                              logagg::PrometheusCounter(coordapi::Metrics().TLSHandshakeErrorsTotal)));

  httpd::ListenerConfig lc;
  lc.address = cfg.Listen.TLSAddr;
  lc.handler = std::move(handler);
  lc.header_timeout = kTLSHeaderTimeout;
  lc.max_body_bytes = coordapi::kAPIListenerBodyLimit;  // as on the plain listener
  lc.body_limit = std::move(bodyLimits);
  lc.tls = httpd::TLSConfig{slot->Served(), o.CA->CertPEM()};
  lc.error_log = agg->Logger();

  base::Logf("coord: web console mounted on HTTPS listener {} (path /ui)", cfg.Listen.TLSAddr);
  auto ln = listenAndServeFatal(srv, "tls", "--tls-addr", std::move(lc), events, tasks);
  if (!ln) {
    agg->Close();
    return base::Fail(ln.error());
  }
  base::Logf("coord listening (mTLS) on {}", cfg.Listen.TLSAddr);
  return tlsFront{.Listener = *ln, .Aggregator = agg};
}

}  // namespace coordcmd
