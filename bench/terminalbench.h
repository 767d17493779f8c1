// What the terminal proxy benchmarks share: a console over a real SQLite
// file whose owner (account 0) has its terminal daemon at a given upstream,
// its device dev-1 at 10.168.0.2, and the signed-in owner's cookies.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "bench/benchutil.h"
#include "bench/signin.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/console_session.h"

namespace bench {

struct TerminalConsole : Store {
  std::shared_ptr<token::Issuer> issuer;
  std::shared_ptr<webui::server> srv;
  httpd::Handler routes;
  std::string cookies;  // the owner's session

  // nDevices devices: dev-0 … dev-<owned-1> the owner's, the others spread
  // over the other accounts in turn; tunnels: the console's tunnel limits.
  TerminalConsole(const std::string& name, const std::string& upstream, int nAccounts = 2, int nDevices = 2,
                  int owned = 2, webui::terminalTunnelLimits tunnels = {})
      : Store(name, nAccounts) {
    auto ctx = base::Context::Background();
    for (int i = 0; i < nDevices; ++i) {
      const std::string& account =
          i < owned || nAccounts < 2 ? accounts[0] : accounts[1 + (i - owned) % (nAccounts - 1)];
      if (auto ok = st->CreateDevice(ctx, numberedDevice(i, account)); !ok) {
        std::fprintf(stderr, "create device: %s\n", ok.error().Text().c_str());
        std::abort();
      }
    }
    using namespace std::chrono_literals;
    issuer = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    srv = webui::newConsoleServer({.Store = std::make_shared<coordsvc::StoreWebReader>(st), .Tokens = issuer,
                                   .AdminEmail = "user0@example.com", .Writable = true,
                                   .TerminalUpstream = upstream, .TerminalTunnels = tunnels});
    routes = srv->routes();
    cookies = signIn(*st, *issuer, accounts[0]).cookies;
  }
};

// dev-1's terminal through the console (slot 2, a preset) and the same
// request as the daemon gets it, the owner's account first.
inline std::string proxiedTerminalTarget() {
  return "/ui/admin/terminal/d-dev-1/x/y?arg=vip010168000002x2&arg=ls%20-la";
}
inline std::string directTerminalTarget(const std::string& owner) {
  return "/ui/admin/terminal/x/y?arg=" + owner + "&arg=vip010168000002x2&arg=ls%20-la";
}

}  // namespace bench
