// A trivial server for wrk: "httpd_bench_server httpd|beast PORT [IO_THREADS] [WORKERS]".
// "httpd" serves through our stack (router, worker pool); "beast" is a bare
// Beast server answering on its I/O threads, for comparison.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/httpd/router.h"
#include "internal/httpd/server.h"

int RunBareBeast(unsigned short port, int threads);

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s httpd|beast PORT [IO_THREADS] [WORKERS]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  int port = std::atoi(argv[2]);
  int io = argc > 3 ? std::atoi(argv[3]) : 2;
  int workers = argc > 4 ? std::atoi(argv[4]) : 4;
  if (mode == "beast") return RunBareBeast(static_cast<unsigned short>(port), io + workers);
  httpd::Server server(httpd::ServerOptions{.io_threads = io, .workers = workers});
  httpd::Router router;
  router.MustHandle("GET /hello", [](httpd::Request&, httpd::Response& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("hello world\n");
  });
  httpd::ListenerConfig cfg;
  cfg.address = "127.0.0.1:" + std::to_string(port);
  cfg.handler = router.AsHandler();
  cfg.header_timeout = std::chrono::seconds(10);
  auto l = server.Listen(std::move(cfg));
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Text().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*l)->Addr().c_str());
  std::fflush(stdout);
  (void)(*l)->Wait();
  return 0;
}
