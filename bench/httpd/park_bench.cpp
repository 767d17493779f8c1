// Resident memory per parked (deferred) request, plain and TLS, measured in
// the server process while a forked client process holds the connections,
// and the live heap among it.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "internal/httpd/server.h"
#include "internal/httpd/testcerts.h"
#include "internal/httpd/testclient.h"

namespace {

using namespace httpd;

// Bytes the allocator has handed out and not had back, in every arena
// and in chunks of their own.
long heap_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
}

// The second field of statm is the resident page count: 2,500 pages of 4,096 bytes give
// 10,240,000. If the file can't be read, the result is 0.
long rss_bytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

enum class Mode { plain, tls, tls_client_cert };

// The client side, in its own process. Commands: n > 0 opens n more
// connections with one request each, -1 closes them all, 0 exits; each
// command but 0 is answered with the number of requests sent.
[[noreturn]] void run_clients(int cmd_fd, int report_fd, Mode mode, const testing::Cert* client_cert) {
  char addr[128] = {};
  // The address comes first, as one fixed 128-byte block, because the port is known only once the
  // parent listens.
  if (read(cmd_fd, addr, sizeof addr) != sizeof addr) _exit(1);
  SSL_CTX* ctx = nullptr;
  if (mode != Mode::plain) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (client_cert) {
      SSL_CTX_use_certificate(ctx, client_cert->cert.get());
      SSL_CTX_use_PrivateKey(ctx, client_cert->key.get());
    }
  }
  std::vector<testing::Client> clients;
  for (;;) {
    int n = 0;
    if (read(cmd_fd, &n, sizeof n) != sizeof n || n == 0) _exit(0);
    int ok = 0;
    if (n < 0) {
      clients.clear();
    } else {
      for (int i = 0; i < n; ++i) {
        testing::Client c;
        if (!c.Connect(addr)) continue;
        if (ctx && !c.StartTLS(ctx)) continue;
        // Counts requests written, not answered: the reply is held back by the server, and this
        // process never reads it. The client is kept in the vector so that its connection stays
        // open.
        if (c.Send(testing::Get("/poll"))) ++ok;
        clients.push_back(std::move(c));
      }
    }
    if (write(report_fd, &ok, sizeof ok) != sizeof ok) _exit(1);
  }
}

void park(benchmark::State& state, Mode mode) {
  const int n = static_cast<int>(state.range(0));
  testing::RaiseFileLimit();
  auto ca = testing::MakeCert({.cn = "bench CA", .serial = 1, .is_ca = true});
  auto server_cert = testing::MakeCert({.cn = "coord", .serial = 2, .san = "IP:127.0.0.1", .server = true}, &ca);
  auto device = testing::MakeCert({.cn = "d-1", .o = {"a-1"}, .serial = 3, .san = "URI:spiffe://velta/d-1"}, &ca);

  int cmd[2], report[2];
  if (pipe(cmd) != 0 || pipe(report) != 0) return state.SkipWithError("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(cmd[1]);
    close(report[0]);
    run_clients(cmd[0], report[1], mode, mode == Mode::tls_client_cert ? &device : nullptr);
  }
  close(cmd[0]);
  close(report[1]);

  std::mutex mu;
  std::vector<Deferred> parked;
  auto release = [&] {
    std::vector<Deferred> all;
    {
      std::lock_guard lock(mu);
      all.swap(parked);
    }
    for (auto& d : all) d.Complete([](Response& w) { (void)w.Write("ok"); });
  };
  double per_conn = 0;
  {
    Server server(ServerOptions{.io_threads = 2, .workers = 8});
    ListenerConfig cfg;
    cfg.address = "127.0.0.1:0";
    cfg.header_timeout = std::chrono::seconds(10);
    auto slot = std::make_shared<CertificateSlot>();
    if (mode != Mode::plain) {
      (void)slot->Set(server_cert.cert_pem, server_cert.key_pem);
      cfg.tls = TLSConfig{slot, ca.cert_pem};
    }
    cfg.handler = [&](Request&, Response& w) {
      Deferred d = w.Defer();
      std::lock_guard lock(mu);
      parked.push_back(std::move(d));
    };
    auto l = server.Listen(std::move(cfg));
    if (!l) return state.SkipWithError(l.error().Text().c_str());
    char addr[128] = {};
    std::snprintf(addr, sizeof addr, "%s", (*l)->Addr().c_str());
    if (write(cmd[1], addr, sizeof addr) != sizeof addr) return state.SkipWithError("pipe");

    auto command = [&](int c) {
      int ok = -1;
      if (write(cmd[1], &c, sizeof c) != sizeof c || read(report[0], &ok, sizeof ok) != sizeof ok) return -1;
      return ok;
    };
    auto wave = [&](int count) {
      int ok = command(count);
      for (int i = 0; i < 4000; ++i) {
        {
          std::lock_guard lock(mu);
          if (static_cast<int>(parked.size()) >= ok) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return ok;
    };
    for (auto _ : state) {
      // A warm-up wave fills the allocator's and the server's one-time pools.
      wave(n / 5);
      release();
      command(-1);
      for (int i = 0; i < 2000 && (*l)->Connections() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Hand freed pages back so that reusing them counts again.
      malloc_trim(0);
      long before = rss_bytes(), heap_before = heap_bytes();
      int ok = wave(n);
      long after = rss_bytes(), heap_after = heap_bytes();
      if (ok <= 0) return state.SkipWithError("no connections");
      per_conn = static_cast<double>(after - before) / ok;
      state.counters["connections"] = ok;
      state.counters["rss_per_parked_bytes"] = per_conn;
      // What the connections hold themselves: RSS beyond it is the
      // allocator's free memory and its pages' slack.
      state.counters["heap_per_parked_bytes"] = static_cast<double>(heap_after - heap_before) / ok;
      state.counters["rss_total_MB"] = static_cast<double>(after) / (1 << 20);
      release();
      command(-1);
    }
    int zero = 0;
    (void)!write(cmd[1], &zero, sizeof zero);
    (*l)->Close();
  }
  close(cmd[1]);
  close(report[0]);
  waitpid(pid, nullptr, 0);
}

// One iteration is enough because the result is in the counters, which a further pass would
// overwrite.
BENCHMARK_CAPTURE(park, plain, Mode::plain)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(park, tls, Mode::tls)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(park, tls_client_cert, Mode::tls_client_cert)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
