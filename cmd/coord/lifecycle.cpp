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

// The reload channel: room for one pending signal.
struct reloadQueue {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
};

}  // namespace

void installSignalHandlers(std::shared_ptr<serverEvents> events, std::function<void()> reload) {
  if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) base::Fatal("coord: signal pipe: " + errnoText(errno));
  std::shared_ptr<reloadQueue> queue;
  if (reload) {
    queue = std::make_shared<reloadQueue>();
    std::thread([queue, reload = std::move(reload)] {
      while (true) {
        {
          std::unique_lock lock(queue->mu);
          queue->cv.wait(lock, [&] { return queue->pending; });
          queue->pending = false;
        }
        reload();
      }
    }).detach();
  }
  std::thread([events, queue] {
    while (true) {
      unsigned char b = 0;
      ssize_t n = ::read(g_signalPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (b == SIGHUP) {
        if (!queue) continue;
        {
          std::lock_guard lock(queue->mu);
          queue->pending = true;
        }
        queue->cv.notify_one();
      } else {
        events->TerminationSignal();
      }
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  if (queue) ::sigaction(SIGHUP, &sa, nullptr);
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
