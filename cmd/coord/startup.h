// The points where start-up hands its objects to subsystems that live in
// their own files: the agent API, the service layer and the console, the
// terminal backends, the app gateway, the relay probe collector, the
// background loops, host statistics and the TLS listener. wiring.cpp holds
// most of the bodies, registry.cpp those of the terminal
// gateway host registry, and console.cpp those of the terminal
// daemon's environment file and of the console with its
// slot-note receiver.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/coord/config.h"
#include "cmd/coord/dblock.h"
#include "cmd/coord/lifecycle.h"
#include "cmd/coord/listeners.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/threadname.h"
#include "internal/base/time.h"
#include "internal/crypto/attempts.h"
#include "internal/crypto/passwordpool.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/server.h"
#include "internal/protocol/devices.h"
#include "internal/webui/servers/serverstat.h"

namespace store {
class sqliteStore;
}
namespace token {
class Issuer;
}
namespace topology {
class Notifier;
}
namespace iputil {
class Allocator;
}
namespace pki {
class CA;
}
namespace coordsvc {
class Services;
}
namespace webterm {
class Registry;
class SessionManager;
}
namespace geoip {
class Classifier;
}
namespace logagg {
class Writer;
}
namespace release {
class Service;
}
namespace coordapi {
class ReleaseService;
class Server;
}
namespace coordsvc {
class RelayArtifactSource;
class TerminalRegistry;
class GatewayDirtier;
}
namespace gateway {
class Applier;
}

namespace coordcmd {

// The background tasks of the server context (loops, collectors, the
// certificate renewal). Each must return soon after the server context is
// cancelled: start-up joins them before it returns, so that none is still
// running while the process tears down what they use.
class backgroundTasks {
 public:
  void Go(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    threads_.emplace_back([fn = std::move(fn)] {
      base::NameThisThread("loops");
      fn();
    });
  }
  // Joins every task started so far.
  void Wait() {
    std::vector<std::jthread> joining;
    {
      std::lock_guard lock(mu_);
      joining.swap(threads_);
    }
    joining.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::jthread> threads_;
};

// The long-lived objects built so far, handed to every hook.
struct startupObjects {
  const Config* Cfg = nullptr;
  base::Time StartedAt;
  std::vector<std::string> Secrets;  // as loaded at start; the first signs
  bool Writable = false;
  base::Context ServerCtx = base::Context::Background();
  std::shared_ptr<backgroundTasks> Tasks = std::make_shared<backgroundTasks>();
  std::shared_ptr<store::sqliteStore> Store;
  std::shared_ptr<dbLock> DBLock;  // a writable box's lock of its database
  // Installed once the listeners are up; stopped before the store closes.
  std::unique_ptr<signalHandling> Signals;
  std::shared_ptr<token::Issuer> Tokens;
  // The console's login limiter and the one limit of wrong passwords that
  // the console and the agent API share.
  std::shared_ptr<crypto::AttemptLimiter> Attempts = std::make_shared<crypto::AttemptLimiter>();
  // The process's bcrypt threads, shared by the service layer and the API.
  std::shared_ptr<crypto::PasswordPool> Passwords =
      std::make_shared<crypto::PasswordPool>(crypto::PasswordPool::ProcessOptions());
  std::shared_ptr<topology::Notifier> Topology;
  std::shared_ptr<iputil::Allocator> IPs;
  std::shared_ptr<const geoip::Classifier> GeoIP;  // classifies nothing when loading failed
  std::shared_ptr<const pki::CA> CA;  // empty without both CA files
  std::vector<protocol::DerpRegion> DerpRegions;
  std::map<std::string, std::string> RelayMetricsTargets;
  // The traffic relays' probe collector of the servers page (every box).
  std::shared_ptr<webui::ServerStat> RelayProbes;
  std::vector<std::string> FleetCoordURLs;
  std::set<std::string> NotePeerBoxIDs;  // empty when there is none
  std::shared_ptr<coordsvc::Services> Svc;  // the one service layer of the process
  std::shared_ptr<release::Service> Release;  // only with --release-dir
  std::shared_ptr<gateway::Applier> Gateway;  // only with the app gateway
  std::shared_ptr<webterm::Registry> Registry;  // the terminal gateway host registry, loaded at start
  // The one local terminal session manager, over the run directory: the
  // service layer's killer and the console's session lists.
  std::shared_ptr<webterm::SessionManager> Webterm;
};

// The release service over --release-dir (only called when it is set).
std::shared_ptr<release::Service> buildReleaseService(const startupObjects& o);
// The release service as the agent API's handlers and as the service
// layer's source of terminal-relay builds.
std::shared_ptr<coordapi::ReleaseService> releaseAPI(std::shared_ptr<release::Service> rel);
std::shared_ptr<coordsvc::RelayArtifactSource> releaseRelaySource(std::shared_ptr<release::Service> rel);

// Terminal daemon environment file rewritten from the settings.
base::Result<void> rebuildWebtermEnv(const startupObjects& o);

// The terminal gateway host registry over the store and the secrets as
// loaded, loaded once with the server context.
struct registryLoad {
  std::shared_ptr<webterm::Registry> Registry;  // always built
  std::optional<base::Error> LoadErr;
  // Whether a failed load is the replica of a read-only box that lacks the
  // hosts table yet (start-up then goes on with no hosts).
  bool TableMissingOnStandby = false;
};
registryLoad loadTerminalRegistry(const startupObjects& o);
// The registry as the service layer's and the console's host-set view;
// empty without a registry.
std::shared_ptr<coordsvc::TerminalRegistry> terminalRegistryView(std::shared_ptr<webterm::Registry> r);
// Refreshes the registry until the server context ends.
void startRegistryRefresh(const startupObjects& o);

// The agent API as the listeners see it.
struct agentFront {
  httpd::Handler API;    // the whole route table behind the request metrics
  httpd::Handler Admin;  // the admin listener's routes behind the request metrics
  // The body cap of the API route a request goes to (ListenerConfig::body_limit).
  std::function<std::optional<std::size_t>(std::string_view method, std::string_view path)> BodyLimits;
  std::function<httpd::Handler(httpd::Handler)> Metrics;  // the API's request metrics
  std::function<void(httpd::Request&)> MarkPlaintext;
  // Counts a standby reopen with "ok" or "error".
  std::function<void(std::string_view result)> CountReopen;
};
agentFront buildAgentAPI(const startupObjects& o);
// Gives the agent API's record the relay hosts' report-and-plan service
// (Server::TermRelayHosts); without one the relay-host route stays
// unregistered.
void installTermRelayHosts(coordapi::Server& s, const startupObjects& o);

// The one service layer of the process, over the store, the notifier, the
// allocator and the settings.
std::shared_ptr<coordsvc::Services> buildServices(const startupObjects& o);

// The console and the gateway forward-authentication handler, built over
// the service layer together with the agent API's record.
struct consoleFront {
  httpd::Handler Console;
  httpd::Handler GatewayAuth;
  // The primary's slot-note receiver; empty without note peers.
  httpd::Handler SlotNoteReceiver;
};
base::Result<consoleFront> buildConsole(const startupObjects& o, const agentFront& api);

// Store counters and pruning (primary only).
void startStoreCountersLoop(const startupObjects& o);
// Host statistics until the server context ends.
void startHostStats(const startupObjects& o);
// The app gateway's route applier (both the proxy secret and the
// gateway-authentication address set, the server overlay address checked):
// built into o.Gateway and run with the server context. Fails when the
// gateway's root domain is missing or malformed.
base::Result<void> startAppGateway(startupObjects& o);
// The applier as the service layer's and the agent API's gateway dirtier.
std::shared_ptr<coordsvc::GatewayDirtier> gatewayDirtier(std::shared_ptr<gateway::Applier> a);
// The loops that follow the console: access-list pushes, orchestrator,
// lease loop, replication heartbeat or lag monitor, relay probes, registry
// refresh (on every box).
void startBackgroundLoops(const startupObjects& o);

// The TLS listener with its certificate slot, renewal loop and handshake
// log aggregator.
struct tlsFront {
  std::shared_ptr<httpd::Listener> Listener;
  // The handshake log aggregator: closed at shutdown, its interval
  // re-read on SIGHUP.
  std::shared_ptr<logagg::Writer> Aggregator;
};
// bodyLimits: the body caps of the API routes (ListenerConfig::body_limit).
base::Result<tlsFront> startTLSListener(const startupObjects& o, httpd::Server& srv, httpd::Handler handler,
                                        decltype(httpd::ListenerConfig::body_limit) bodyLimits,
                                        std::shared_ptr<serverEvents> events, std::vector<std::jthread>& tasks);

}  // namespace coordcmd
