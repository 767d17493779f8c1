// The terminal proxy: the open WebSocket tunnels' threads and resident
// memory, one tunnel's echo throughput, and the terminal argument check of
// the owner over 10,000 devices. The GET latency through the console
// against the daemon's own is measured with wrk (bench/terminal/run.sh).
//
// The tunnels run through the console on a real listener toward the
// stand-in daemon; the daemon and the WebSocket clients live in a forked
// process, so that only the console's side counts in the figures.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "bench/terminalbench.h"
#include "internal/httpd/proxy.h"
#include "internal/httpd/server.h"
#include "internal/httpd/testclient.h"
#include "internal/httpd/testupstream.h"
#include "internal/termproto/termproto.h"
#include "internal/webui/frame/server.h"
#include "internal/webui/terminals/terminal_access.h"

namespace {

using httpd::testing::Client;

long rssBytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int threadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The reply of a WebSocket client frame of n payload bytes: the same bytes
// unmasked, so 4 bytes shorter.
std::size_t echoSize(std::size_t n) { return n + (n < 126 ? 2 : 4); }

// ---- the far side: the stand-in daemon and the browsers, in a child

constexpr int kCmdClose = -1;
constexpr int kCmdEcho = -2;  // followed by the total payload bytes

struct setup {
  char addr[128] = {};
  char cookies[1024] = {};
};

// Opens a tunnel through the console and has one small frame echoed.
bool openTunnel(Client& c, const setup& s) {
  if (!c.Connect(s.addr)) return false;
  if (!c.Send("GET /ui/admin/terminal/d-dev-1/ws HTTP/1.1\r\nHost: coord.test\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Cookie: " +
              std::string(s.cookies) + "\r\n\r\n"))
    return false;
  auto head = c.Read(/*head=*/true);
  if (!head || head->status != 101) return false;
  if (!c.Send(httpd::testing::WebSocketClientFrame("hi"))) return false;
  std::string got;
  while (got.size() < echoSize(2)) {
    auto more = c.ReadSome();
    if (more.empty()) return false;
    got += more;
  }
  return true;
}

// Sends total payload bytes in 16 KiB frames from a second thread while
// reading the echo; the seconds it took, or -1.
double echoThrough(Client& c, long total) {
  constexpr std::size_t kFrame = 16 * 1024;
  const std::string frame = httpd::testing::WebSocketClientFrame(std::string(kFrame, 'x'));
  const long frames = (total + kFrame - 1) / kFrame;
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (long i = 0; i < frames; ++i)
      if (!c.Send(frame)) return;
  });
  std::size_t want = static_cast<std::size_t>(frames) * echoSize(kFrame), got = 0;
  while (got < want) {
    auto more = c.ReadSome();
    if (more.empty()) break;
    got += more.size();
  }
  writer.join();
  if (got < want) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void runFarSide(int cmdFd, int reportFd) {
  httpd::testing::RaiseFileLimit();
  httpd::testing::Upstream daemon("", /*record=*/false);
  char addr[128] = {};
  std::snprintf(addr, sizeof addr, "%s", daemon.Addr().c_str());
  if (write(reportFd, addr, sizeof addr) != sizeof addr) _exit(1);
  setup s;
  if (read(cmdFd, &s, sizeof s) != sizeof s) _exit(1);
  std::vector<Client> clients;
  for (;;) {
    int cmd = 0;
    if (read(cmdFd, &cmd, sizeof cmd) != sizeof cmd || cmd == 0) _exit(0);
    double reply = 0;
    if (cmd == kCmdClose) {
      clients.clear();
    } else if (cmd == kCmdEcho) {
      long total = 0;
      if (read(cmdFd, &total, sizeof total) != sizeof total) _exit(1);
      Client c;
      reply = openTunnel(c, s) ? echoThrough(c, total) : -1;
    } else {
      for (int i = 0; i < cmd; ++i) {
        Client c;
        if (openTunnel(c, s)) reply += 1;
        clients.push_back(std::move(c));
      }
    }
    if (write(reportFd, &reply, sizeof reply) != sizeof reply) _exit(1);
  }
}

// The console on a listener, its terminal daemon and browsers in a child.
class tunnelRig {
 public:
  tunnelRig() {
    httpd::testing::RaiseFileLimit();
    int cmd[2], report[2];
    if (pipe(cmd) != 0 || pipe(report) != 0) std::abort();
    child_ = fork();
    if (child_ == 0) {
      close(cmd[1]);
      close(report[0]);
      runFarSide(cmd[0], report[1]);
    }
    close(cmd[0]);
    close(report[1]);
    cmd_ = cmd[1];
    report_ = report[0];
    char daemonAddr[128] = {};
    if (read(report_, daemonAddr, sizeof daemonAddr) != sizeof daemonAddr) std::abort();

    // Every tunnel is the owner's: its cap is raised past the figure's 500.
    console_ = std::make_unique<bench::TerminalConsole>("terminal-tunnel-bench", daemonAddr, 2, 2, 2,
                                                        webui::terminalTunnelLimits{.PerAccount = 1000});
    server_ = std::make_unique<httpd::Server>();
    httpd::ListenerConfig cfg;
    cfg.address = "127.0.0.1:0";
    cfg.handler = console_->routes;
    cfg.header_timeout = std::chrono::seconds(10);
    auto l = server_->Listen(std::move(cfg));
    if (!l) std::abort();
    listener_ = *l;
    setup s;
    std::snprintf(s.addr, sizeof s.addr, "%s", listener_->Addr().c_str());
    std::snprintf(s.cookies, sizeof s.cookies, "%s", console_->cookies.c_str());
    if (write(cmd_, &s, sizeof s) != sizeof s) std::abort();
  }
  ~tunnelRig() {
    int zero = 0;
    (void)!write(cmd_, &zero, sizeof zero);
    close(cmd_);
    close(report_);
    waitpid(child_, nullptr, 0);
    httpd::ReverseProxy::CloseTunnels();
    listener_->Close();
  }

  double command(int c, long arg = 0) {
    double reply = -1;
    if (write(cmd_, &c, sizeof c) != sizeof c) return -1;
    if (c == kCmdEcho && write(cmd_, &arg, sizeof arg) != sizeof arg) return -1;
    if (read(report_, &reply, sizeof reply) != sizeof reply) return -1;
    return reply;
  }
  // Waits until the console holds n tunnels (up to 10 s).
  static bool waitTunnels(std::size_t n) {
    for (int i = 0; i < 2000 && httpd::ReverseProxy::OpenTunnels() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return httpd::ReverseProxy::OpenTunnels() == n;
  }

 private:
  pid_t child_ = -1;
  int cmd_ = -1, report_ = -1;
  std::unique_ptr<bench::TerminalConsole> console_;
  std::unique_ptr<httpd::Server> server_;
  std::shared_ptr<httpd::Listener> listener_;
};

void BM_OpenTunnels(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  tunnelRig rig;
  for (auto _ : state) {
    // A first wave fills the allocator's and the server's one-time pools.
    rig.command(n / 5);
    rig.command(kCmdClose);
    if (!tunnelRig::waitTunnels(0)) return state.SkipWithError("tunnels left open");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    malloc_trim(0);
    const long rssBefore = rssBytes();
    const int threadsBefore = threadCount();
    const int ok = static_cast<int>(rig.command(n));
    if (ok != n || !tunnelRig::waitTunnels(static_cast<std::size_t>(n)))
      return state.SkipWithError("not every tunnel opened");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rssAfter = rssBytes();
    const int threadsAfter = threadCount();
    state.counters["tunnels"] = ok;
    state.counters["threads_before"] = threadsBefore;
    state.counters["threads_open"] = threadsAfter;
    state.counters["rss_per_tunnel_bytes"] = static_cast<double>(rssAfter - rssBefore) / ok;
    state.counters["rss_total_MB"] = static_cast<double>(rssAfter) / (1 << 20);
    rig.command(kCmdClose);
    tunnelRig::waitTunnels(0);
  }
}
BENCHMARK(BM_OpenTunnels)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

// One tunnel carrying 64 MiB each way; the time is the browser's, the CPU
// the console process's (its I/O threads and the proxy's) per MiB.
void BM_TunnelEcho(benchmark::State& state) {
  const long total = 64L << 20;
  tunnelRig rig;
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpuSeconds();
    const double secs = rig.command(kCmdEcho, total);
    if (secs <= 0) return state.SkipWithError("echo failed");
    cpu += cpuSeconds() - before;
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
  state.counters["console_cpu_ms_per_MiB"] = cpu * 1e3 / static_cast<double>(state.iterations() * (total >> 20));
}
BENCHMARK(BM_TunnelEcho)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- the terminal argument check

constexpr int kDevices = 10'000;
constexpr int kAccounts = 100;

// The owner (account 0) with 10 of the devices, the others spread over 99
// accounts; the three arguments: one of the owner's own devices, the
// device the owner's scan of every device reaches last, and one of no
// device (both scans in full).
struct argFixture {
  bench::TerminalConsole console{"terminal-arg-bench", "127.0.0.1:7681", kAccounts, kDevices, 10};
  std::string own, last, none = "vip010199000001x5";

  argFixture() {
    auto all = console.st->ListAllDevices(base::Context::Background());
    if (!all || all->empty()) std::abort();
    own = termproto::DeriveTerminalSlotArg("10.168.0.10", "dev-9", 3);
    last = termproto::DeriveTerminalSlotArg(all->back().VirtualIP, all->back().ID, 5);
  }
  httpd::Request ownerRequest() {
    auto r = httpd::Request::Make("GET", "/ui/admin/terminal/");
    webui::sessionInfo s;
    s.AccountID = console.accounts[0];
    s.Subject = rbac::Subject{.AccountID = console.accounts[0], .IsOwner = true};
    r->SetValue("webui.session", std::make_shared<const webui::sessionInfo>(std::move(s)));
    return std::move(*r);
  }
};

argFixture& args() {
  static argFixture f;
  return f;
}

void authorizeArg(benchmark::State& state, const std::string argFixture::*which, bool found) {
  auto& f = args();
  const std::string& arg = f.*which;
  for (auto _ : state) {
    auto r = f.ownerRequest();
    auto got = authorizeTerminalArg(*f.console.srv, r, f.console.accounts[0], arg);
    if (got.has_value() != found) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(got);
  }
  state.counters["devices"] = kDevices;
}
BENCHMARK_CAPTURE(authorizeArg, owner_own_device, &argFixture::own, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(authorizeArg, owner_last_device, &argFixture::last, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(authorizeArg, owner_no_device, &argFixture::none, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
