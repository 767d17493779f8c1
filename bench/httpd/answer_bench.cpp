// What one answer and one TLS handshake cost the server over loopback:
//   answer      the time from a request on a kept-alive connection to the
//               last byte of its answer, plain and TLS, by answer size (an
//               answer written as several pieces must not wait on the
//               client's delayed acknowledgement between them);
//   handshake   the server's CPU per new TLS connection with one request,
//               the client in a process of its own so that only the
//               server's side is counted.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/httpd/server.h"
#include "internal/httpd/testcerts.h"
#include "internal/httpd/testclient.h"

namespace {

using namespace httpd;

struct Fixture {
  testing::Cert ca = testing::MakeCert({.cn = "bench CA", .serial = 1, .is_ca = true});
  testing::Cert cert = testing::MakeCert({.cn = "coord", .serial = 2, .san = "IP:127.0.0.1", .server = true}, &ca);
  Server server{ServerOptions{.io_threads = 2, .workers = 2}};
  std::shared_ptr<Listener> listener;

  explicit Fixture(bool tls) {
    ListenerConfig cfg;
    cfg.address = "127.0.0.1:0";
    cfg.header_timeout = std::chrono::seconds(10);
    if (tls) {
      auto slot = std::make_shared<CertificateSlot>();
      (void)slot->Set(cert.cert_pem, cert.key_pem);
      // Client certificates requested, as the agents' listener does.
      cfg.tls = TLSConfig{slot, ca.cert_pem};
    }
    cfg.error_log = [](std::string_view) {};
    cfg.handler = [](Request& r, Response& w) {
      auto path = r.Path();
      std::size_t n = path.size() > 1 ? std::stoul(std::string(path.substr(1))) : 0;
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(std::string(n, 'x'));
    };
    auto l = server.Listen(std::move(cfg));
    if (l) listener = *l;
  }
};

SSL_CTX* client_ctx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

void answer(benchmark::State& state, bool tls) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Fixture f(tls);
  if (!f.listener) return state.SkipWithError("listen");
  SSL_CTX* ctx = tls ? client_ctx() : nullptr;
  testing::Client c;
  if (!c.Connect(f.listener->Addr()) || (ctx && !c.StartTLS(ctx))) return state.SkipWithError("connect");
  const std::string req = testing::Get("/" + std::to_string(size));
  for (auto _ : state) {
    if (!c.Send(req)) return state.SkipWithError("send");
    auto r = c.Read(false, 10000);
    if (!r || r->body.size() != size) return state.SkipWithError("answer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  c.Close();
  if (ctx) SSL_CTX_free(ctx);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void handshake(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fixture f(true);
  if (!f.listener) return state.SkipWithError("listen");
  const std::string addr = f.listener->Addr();
  for (auto _ : state) {
    int done[2];
    if (pipe(done) != 0) return state.SkipWithError("pipe");
    const double cpu0 = cpu_seconds();
    pid_t pid = fork();
    if (pid == 0) {
      close(done[0]);
      SSL_CTX* ctx = client_ctx();
      int ok = 0;
      for (int i = 0; i < n; ++i) {
        testing::Client c;
        if (!c.Connect(addr) || !c.StartTLS(ctx) || !c.Send(testing::Get("/64"))) continue;
        if (c.Read(false, 10000)) ++ok;
      }
      (void)!write(done[1], &ok, sizeof ok);
      _exit(0);
    }
    close(done[1]);
    int ok = 0;
    if (read(done[0], &ok, sizeof ok) != sizeof ok) ok = 0;
    close(done[0]);
    waitpid(pid, nullptr, 0);
    // The last connections' ends are the server's work too.
    for (int i = 0; i < 1000 && f.listener->Connections() > 0; ++i) usleep(1000);
    const double cpu = cpu_seconds() - cpu0;
    if (ok == 0) return state.SkipWithError("no handshake");
    state.counters["handshakes"] = ok;
    state.counters["server_cpu_us_per_handshake"] = cpu / ok * 1e6;
  }
}

// The server's CPU per answer: the client, in a process of its own, asks
// for n answers of the size on one kept-alive connection.
void answer_cpu(benchmark::State& state, bool tls) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  Fixture f(tls);
  if (!f.listener) return state.SkipWithError("listen");
  const std::string addr = f.listener->Addr();
  for (auto _ : state) {
    int done[2];
    if (pipe(done) != 0) return state.SkipWithError("pipe");
    const double cpu0 = cpu_seconds();
    pid_t pid = fork();
    if (pid == 0) {
      close(done[0]);
      SSL_CTX* ctx = tls ? client_ctx() : nullptr;
      int ok = 0;
      testing::Client c;
      if (c.Connect(addr) && (!ctx || c.StartTLS(ctx))) {
        const std::string req = testing::Get("/" + std::to_string(size));
        for (int i = 0; i < n; ++i) {
          if (!c.Send(req)) break;
          auto r = c.Read(false, 10000);
          if (!r || r->body.size() != size) break;
          ++ok;
        }
      }
      (void)!write(done[1], &ok, sizeof ok);
      _exit(0);
    }
    close(done[1]);
    int ok = 0;
    if (read(done[0], &ok, sizeof ok) != sizeof ok) ok = 0;
    close(done[0]);
    waitpid(pid, nullptr, 0);
    for (int i = 0; i < 1000 && f.listener->Connections() > 0; ++i) usleep(1000);
    const double cpu = cpu_seconds() - cpu0;
    if (ok != n) return state.SkipWithError("answers missing");
    state.counters["server_cpu_us_per_answer"] = cpu / ok * 1e6;
  }
}

BENCHMARK_CAPTURE(answer, plain, false)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(answer, tls, true)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
// 40 KB and 400 KB: the answers of accounts of 100 and of 1,000 devices.
BENCHMARK_CAPTURE(answer_cpu, plain, false)->Args({40 << 10, 2000})->Args({400 << 10, 500})->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(answer_cpu, tls, true)->Args({40 << 10, 2000})->Args({400 << 10, 500})->Iterations(3)->Unit(benchmark::kMillisecond);
// 200: small enough to run under callgrind for the server's instructions.
BENCHMARK(handshake)->Arg(200)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
