// The app gateway's route applier: built before the service layer so that
// every writer can mark it, run with the server context on a task of its
// own.
#include <fmt/format.h>

#include "cmd/coord/config.h"
#include "cmd/coord/startup.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/deps.h"
#include "internal/gateway/applier.h"
#include "internal/store/store.h"

namespace coordcmd {

namespace {

class applierDirtier final : public coordsvc::GatewayDirtier {
 public:
  explicit applierDirtier(std::shared_ptr<gateway::Applier> a) : a_(std::move(a)) {}
  void MarkDirty() override { a_->MarkDirty(); }

 private:
  std::shared_ptr<gateway::Applier> a_;
};

}  // namespace

std::shared_ptr<coordsvc::GatewayDirtier> gatewayDirtier(std::shared_ptr<gateway::Applier> a) {
  return std::make_shared<applierDirtier>(std::move(a));
}

base::Result<void> startAppGateway(startupObjects& o) {
  const Config& cfg = *o.Cfg;
  // The secret and the forward-auth address are written into every route
  // as they stand: one word each, or an apply fails or gains directives.
  // The secret itself is never printed.
  constexpr std::string_view word =
      "must be one word of printable ASCII without white space, '\"', '`', braces, '#' or '\\' (it is written "
      "into the App Gateway's route file as it stands)";
  if (!gateway::RouteWordOK(cfg.Listen.GwProxySecret)) {
    return base::Fail(base::Error(fmt::format("--gw-proxy-secret {}", word)));
  }
  if (!gateway::RouteWordOK(cfg.Listen.GwAuthAddr)) {
    return base::Fail(base::Error(fmt::format("--gw-auth-addr {} {}", base::Quote(cfg.Listen.GwAuthAddr), word)));
  }
  // Every published host ends in the root domain, written into the proxy's
  // configuration as it stands: refuse what is not a plain domain name.
  if (auto ok = gateway::ValidateRootDomain(gateway::RootDomain()); !ok) {
    return base::Fail(base::Error::WithCause(
        fmt::format("the App Gateway (--gw-proxy-secret + --gw-auth-addr) needs its root domain: {}", ok.error().Text()),
        ok.error()));
  }
  if (gatewayConsoleOrigin(cfg.Listen.WebUIHTTPSURL).empty()) {
    base::Log("coord: WARNING: the App Gateway has no https console origin (--webui-https-url unset or not https); "
              "visitors without a gateway cookie cannot be sent to sign in");
  }
  gateway::Paths paths = gateway::DefaultPaths();
  auto list = [st = o.Store, ctx = o.ServerCtx] { return st->ListResolvedGatewayServices(ctx); };
  o.Gateway = gateway::NewApplier(std::move(list), cfg.Listen.GwAuthAddr, cfg.Listen.GwProxySecret,
                                  cfg.Identity.ServerVIP, paths, gateway::NewCaddyRunner(o.ServerCtx),
                                  gateway::ApplierOptions{.Interval = std::chrono::seconds(3)});
  o.Tasks->Go([a = o.Gateway, ctx = o.ServerCtx] { a->Run(ctx); });
  base::Logf("coord: App Gateway applier started (candidate={} live={})", paths.CandidatePath, paths.LivePath);
  return {};
}

}  // namespace coordcmd
