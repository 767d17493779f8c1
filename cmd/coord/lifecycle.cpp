// Signal handling, reload on SIGHUP and the graceful shutdown of the
// listeners.
#include "cmd/coord/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "cmd/coord/initdb.h"
#include "internal/base/log.h"
#include "internal/base/threadname.h"
#include "internal/httpd/proxy.h"
#include "internal/coordsecrets/secrets.h"
#include "internal/logagg/logagg.h"
#include "internal/store/store.h"
#include "internal/token/issuer.h"

namespace coordcmd {

void onHUP(const hupDeps& d) {
  if (!d.secretsFile.empty()) {
    auto secrets = coordsecrets::LoadFile(d.secretsFile);
    if (!secrets) {
      base::Logf("coord: secrets reload failed: {}", secrets.error().Text());
    } else {
      std::size_t n = secrets->size();
      if (auto set = d.iss->SetSecrets(std::move(*secrets)); !set) {
        base::Logf("coord: secrets reload failed: {}", set.error().Text());
      } else {
        base::Logf("coord: secrets reloaded: {} active", n);
      }
    }
  }
  if (d.hsAgg) logagg::ReloadInterval(*d.hsAgg, d.intervalFile);
  if (d.reopen) d.reopen();
}

void reopenStandbyOnHup(const base::Context& ctx, bool writable, store::sqliteStore& st,
                        const std::function<void(std::string_view)>& count) {
  if (writable) return;
  if (auto r = st.Reopen(ctx); !r) {
    base::Logf("coord: standby DB reopen failed: {} (keeping previous DB)", r.error().Text());
    if (count) count("error");
    return;
  }
  base::Log("coord: standby DB reopened");
  if (count) count("ok");
}

namespace {

// The signal handler only writes the signal number to this pipe; a thread
// of ours reads it and does the work.
int g_signalPipe[2] = {-1, -1};

extern "C" void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &b, 1);
  errno = saved;
}

// What Stop writes to the pipe to wake the reader; no signal has number 0.
constexpr unsigned char kWakeReader = 0;

}  // namespace

signalHandling::signalHandling(std::shared_ptr<serverEvents> events, std::function<void()> reload)
    : events_(std::move(events)), reload_(std::move(reload)) {
  if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) base::Fatal("coord: signal pipe: " + errnoText(errno));
  if (reload_) {
    worker_ = std::jthread([this](std::stop_token st) {
      base::NameThisThread("reload");
      reloadWorker(st);
    });
  }
  reader_ = std::jthread([this](std::stop_token st) {
    base::NameThisThread("signals");
    readSignals(st);
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // Caught even with nothing to reload, so that its end is logged.
  ::sigaction(SIGHUP, &sa, nullptr);
}

void signalHandling::BeginShutdown() { shutting_down_.store(true); }

void signalHandling::Stop() {
  BeginShutdown();
  if (reader_.joinable()) {
    reader_.request_stop();
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &kWakeReader, 1);
    reader_.join();
  }
  if (worker_.joinable()) {
    worker_.request_stop();  // wakes the worker; a reload under way ends first
    worker_.join();
  }
}

void signalHandling::readSignals(const std::stop_token& st) {
  while (!st.stop_requested()) {
    unsigned char b = 0;
    ssize_t n = ::read(g_signalPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (b == kWakeReader) continue;
    if (b != SIGHUP) {
      events_->TerminationSignal();
      continue;
    }
    if (shutting_down_.load()) continue;  // nothing is reloaded once shutdown began
    if (!reload_) {
      // As the default action would, but said first.
      base::Log("coord: SIGHUP received with nothing to reload (no secrets file, no TLS listener, not a standby) "
                "\u2014 the process ends");
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(SIGHUP, &dfl, nullptr);
      ::kill(::getpid(), SIGHUP);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }
}

void signalHandling::reloadWorker(const std::stop_token& st) {
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, st, [&] { return pending_; })) return;
      pending_ = false;
    }
    if (shutting_down_.load()) return;
    reload_();
  }
}

base::Result<void> gracefulShutdown(const shutdownTargets& t, std::chrono::steady_clock::duration budget) {
  auto [ctx, release] = base::Context::WithTimeout(base::Context::Background(), budget);
  struct releaser {
    std::function<void()> f;
    ~releaser() { f(); }
  } done{release};
  auto fail = [&](std::string_view what, const base::Error& err) {
    return base::Fail(base::Error::WithCause(std::string(what) + ": " + err.Text(), err));
  };
  // Terminal tunnels have no end of their own: they close first, at once.
  httpd::ReverseProxy::CloseTunnels();
  // The TLS listener winds down beside the plain one, so that the polls
  // parked on it are answered within the budget too, not in whatever time
  // the plain listener leaves; a plain failure is still the one reported.
  std::future<base::Result<>> tlsDown;
  if (t.tls) tlsDown = std::async(std::launch::async, [&] { return t.tls->Shutdown(ctx); });
  if (t.plain) {
    if (auto r = t.plain->Shutdown(ctx); !r) {
      if (tlsDown.valid()) tlsDown.wait();
      if (t.closeAggregator) t.closeAggregator();
      return fail("graceful shutdown", r.error());
    }
  }
  if (tlsDown.valid()) {
    if (auto r = tlsDown.get(); !r) {
      if (t.closeAggregator) t.closeAggregator();
      return fail("graceful TLS shutdown", r.error());
    }
  }
  if (t.closeAggregator) t.closeAggregator();
  if (t.admin) {
    if (auto r = t.admin->Shutdown(ctx); !r) return fail("graceful admin shutdown", r.error());
  }
  if (t.gwAuth) {
    if (auto r = t.gwAuth->Shutdown(ctx); !r) return fail("graceful gateway-auth shutdown", r.error());
  }
  base::Log("coord stopped cleanly");
  return {};
}

}  // namespace coordcmd
