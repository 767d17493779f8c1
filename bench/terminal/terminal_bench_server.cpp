// The two servers of the terminal proxy's wrk load:
//   terminal_bench_server daemon            the stand-in terminal daemon
//   terminal_bench_server console UPSTREAM  a console whose owner reaches
//                                           dev-1's terminal at UPSTREAM
// Each prints "listening on ADDR"; the console then prints the owner's
// "cookies …", the "proxied …" target and the "direct …" target the daemon
// gets for it. Both run until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <string>

#include "bench/terminalbench.h"
#include "internal/httpd/server.h"
#include "internal/httpd/testupstream.h"

namespace {

// SIGTERM and SIGINT, blocked in every thread started after this.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const sigset_t stop = stopSignals();
  int sig = 0;
  if (mode == "daemon") {
    httpd::testing::Upstream daemon("", /*record=*/false);
    std::printf("listening on %s\n", daemon.Addr().c_str());
    std::fflush(stdout);
    sigwait(&stop, &sig);
    return 0;
  }
  if (mode != "console" || argc < 3) {
    std::fprintf(stderr, "usage: %s daemon | console UPSTREAM\n", argv[0]);
    return 2;
  }
  bench::TerminalConsole console("terminal-bench-server", argv[2]);
  httpd::Server server;
  httpd::ListenerConfig cfg;
  cfg.address = "127.0.0.1:0";
  cfg.handler = console.routes;
  cfg.header_timeout = std::chrono::seconds(10);
  auto l = server.Listen(std::move(cfg));
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Text().c_str());
    return 1;
  }
  std::printf("listening on %s\ncookies %s\nproxied %s\ndirect %s\n", (*l)->Addr().c_str(), console.cookies.c_str(),
              bench::proxiedTerminalTarget().c_str(), bench::directTerminalTarget(console.accounts[0]).c_str());
  std::fflush(stdout);
  sigwait(&stop, &sig);
  (*l)->Close();  // the store's directory goes with the console
  return 0;
}
