// Interim bodies of the start-up hooks (hooks.h) and of the maintenance
// commands whose subsystems are not wired into the executable yet. Each
// one does the least that is still true: nothing is reported as done that
// did not happen, and a feature that cannot run refuses to start.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "cmd/coord/entry.h"
#include "cmd/coord/hooks.h"
#include "internal/base/log.h"
#include "internal/httpd/router.h"
#include "internal/release/release.h"
#include "internal/webui/server.h"

namespace coordcmd {
namespace {

int notBuilt(std::string_view command, std::ostream& errOut) {
  errOut << "coord: " << command << ": this maintenance command is not built yet\n";
  errOut.flush();
  return 1;
}

// A handler with no routes: every request gets the router's 404.
httpd::Handler noRoutes() {
  auto mux = std::make_shared<httpd::Router>();
  return [mux](httpd::Request& r, httpd::Response& w) { mux->Serve(r, w); };
}

}  // namespace

int runMigrateSlotNoteKeys(std::span<const std::string>, std::ostream& errOut) {
  return notBuilt("migrate-slot-note-keys", errOut);
}

// The terminal backend writes the daemon's environment file; until it is
// wired in, the file is left as it is.
base::Result<void> rebuildWebtermEnv(const startupObjects&) {
  return base::Fail(base::Error("the terminal backend is not built into this binary yet; file left unchanged"));
}

// The terminal gateway host registry arrives with the terminal tables;
// until then no host is registered.
registryLoad loadTerminalRegistry(const startupObjects&) {
  registryLoad out;
  out.Registry.HostIDs = [] { return std::set<std::string, std::less<>>{}; };
  return out;
}

// The console: sign-in, sessions, the settings cache and the static files
// so far, pushing changed download limits to the release service when there
// is one; the gateway check answers 404 until it is built.
base::Result<consoleFront> buildConsole(const startupObjects& o, const agentFront&) {
  consoleFront f;
  std::function<void(std::int64_t, std::int64_t, base::Duration)> pushLimits;
  if (o.Release) {
    pushLimits = [rel = o.Release](std::int64_t fleet, std::int64_t manual, base::Duration wait) {
      auto clamp = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, 1 << 20)); };
      rel->SetDownloadLimits(clamp(fleet), clamp(manual), wait);
    };
  }
  f.Console = webui::Handler(webui::Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(o.Store),
                                         .Tokens = o.Tokens,
                                         .CookieSecure = !o.Cfg->Listen.WebUIPlain,
                                         .AdminEmail = o.Cfg->Identity.AdminEmail,
                                         .ReleaseFleetConcurrency = 1,
                                         .ReleaseManualConcurrency = 1,
                                         .SetReleaseDownloadLimits = std::move(pushLimits),
                                         .Writable = o.Writable});
  f.GatewayAuth = noRoutes();
  if (!o.NotePeerBoxIDs.empty()) {
    return base::Fail(base::Error("slot-note peers: the slot-note receiver is not built into this binary yet"));
  }
  return f;
}

// The app gateway's applier arrives with its package; until then the
// gateway stays off, and start-up says so.
void startAppGateway(const startupObjects&) {
  base::Log("coord: WARNING: App Gateway applier is not built into this binary yet; routes are not applied");
}

}  // namespace coordcmd
