// Building the listeners and the front handlers that send each request to
// the agent API or the console.
#include "cmd/coord/listeners.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/netip.h"
#include "internal/base/text.h"
#include "internal/base/threadname.h"
#include "internal/httpd/router.h"
#include "internal/metrics/metrics.h"

namespace coordcmd {

// Ends are queued rather than flagged, so several listeners ending together are reported one per
// Wait. The lock is released before the notify, so a woken waiter need not block on it.
void serverEvents::ListenerEnded(std::optional<base::Error> err) {
  {
    std::lock_guard lock(mu_);
    ended_.push_back(std::move(err));
  }
  cv_.notify_all();
}

// A flag, not a count: two signals that arrive before the next Wait yield one event.
void serverEvents::TerminationSignal() {
  {
    std::lock_guard lock(mu_);
    signal_ = true;
  }
  cv_.notify_all();
}

serverEvents::Event serverEvents::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return signal_ || !ended_.empty(); });
  // The queue is left alone here. With an error queued and a signal set, this call returns the
  // signal and the next one the error.
  if (signal_) {
    signal_ = false;
    return Event{.Signal = true};
  }
  Event ev;
  // Err starts empty, so the swap takes the error out without a copy. A clean close leaves it
  // empty, giving an event with neither Signal nor Err.
  ev.Err.swap(ended_.front());
  ended_.pop_front();
  return ev;
}

base::Result<std::shared_ptr<httpd::Listener>> listenAndServeFatal(httpd::Server& srv, std::string_view name,
                                                                   std::string_view source,
                                                                   httpd::ListenerConfig cfg,
                                                                   std::shared_ptr<serverEvents> events,
                                                                   std::vector<std::jthread>& tasks) {
  // Built before cfg is moved into Listen, since both the listen error and the later serve error
  // need the address.
  std::string label = fmt::format("{} listener ({} {})", name, source, cfg.address);
  cfg.name = std::string(name);
  auto ln = srv.Listen(std::move(cfg));
  if (!ln) return base::Fail(base::Error::WithCause(label + ": " + ln.error().Text(), ln.error()));
  // The task shares ownership of the listener and the events, so both live until Wait has returned
  // and its outcome is reported.
  tasks.emplace_back([listener = *ln, events, label] {
    base::NameThisThread("listener wait");
    auto served = listener->Wait();
    if (served) {
      events->ListenerEnded(std::nullopt);
    } else {
      events->ListenerEnded(base::Error::WithCause(label + ": " + served.error().Text(), served.error()));
    }
  });
  return *ln;
}

// A limit of 1024 reserves 256 and gives 768; 65536 reserves 8192 and gives 57344. At 512 or
// below, the reserve would take half or more, so the limit is simply halved: 400 gives 200.
std::size_t connectionCap(std::size_t fdLimit) {
  if (fdLimit == 0) return 0;
  const std::size_t reserve = std::max<std::size_t>(256, fdLimit / 8);
  return fdLimit > 2 * reserve ? fdLimit - reserve : fdLimit / 2;
}

std::size_t raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  // A process may raise its soft limit up to the hard one without privilege. If that fails, rl
  // keeps the old values, so the limit logged and returned is the one in force.
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  // Unlimited becomes 0, which connectionCap also reads as no cap.
  const std::size_t limit = rl.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::size_t>(rl.rlim_cur);
  if (limit == 0) {
    base::Logf("coord: file descriptor limit = unlimited, connections not capped");
  } else {
    base::Logf("coord: file descriptor limit = {}, connections capped at {}", limit, connectionCap(limit));
  }
  return limit;
}

// An address that does not split into host and port is not loopback, and neither is a host that is
// no IP address, except for the exact name "localhost".
bool isLoopbackListenAddr(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return false;
  if (hp->Host == "localhost") return true;
  auto ip = base::ParseAddr(hp->Host);
  return ip && ip->IsLoopback();
}

base::Result<void> checkAdminAddr(std::string_view addr) {
  if (isLoopbackListenAddr(addr)) return {};
  return base::Fail(fmt::format(
      "--admin-addr {}: the admin listener serves unauthenticated routes and must listen on a loopback address "
      "(127.0.0.0/8, ::1 or localhost); an empty host means every interface",
      base::Quote(addr)));
}

httpd::Handler buildTLSHandler(httpd::Handler api, httpd::Handler console,
                               const std::function<httpd::Handler(httpd::Handler)>& metrics) {
  auto mux = std::make_shared<httpd::Router>();
  mux->MustHandle("/v1/", std::move(api));
  // The console over TLS tells browsers to come back over TLS only.
  console = [next = std::move(console)](httpd::Request& r, httpd::Response& w) {
    // Browsers ignore this header over plain HTTP, so it is set for TLS requests only. Its max-age
    // of 31536000 seconds is 365 days.
    if (r.TLS()) {
      w.BeforeHead([](httpd::Response& out) { out.Header().Set("Strict-Transport-Security", "max-age=31536000"); });
    }
    next(r, w);
  };
  mux->MustHandle("/", metrics ? metrics(std::move(console)) : std::move(console));
  return [mux](httpd::Request& r, httpd::Response& w) { mux->Serve(r, w); };
}

httpd::Handler buildPlainHandler(httpd::Handler api, std::string_view consoleURL,
                                 std::function<void(httpd::Request&)> markPlaintext) {
  httpd::Handler h = std::move(api);
  // An owned copy, because the handler outlives this call and the view may not.
  std::string base(consoleURL);
  if (!base.empty()) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    h = [base, next = std::move(h)](httpd::Request& r, httpd::Response& w) {
      const std::string& p = r.Path();
      // "/ui/a" is redirected, but "/uix" is not and goes to the API handler.
      if (p == "/" || p == "/ui" || p.starts_with("/ui/")) {
        // The escaped path keeps percent-encoding intact in the Location header. "/ui/a" with
        // query "x=1" becomes the base followed by "/ui/a?x=1".
        std::string target = base + r.EscapedPath();
        if (!r.RawQuery().empty()) target += "?" + r.RawQuery();
        // Status 308 makes the client repeat the same method and body at the target.
        httpd::Redirect(r, w, target, 308);
        return;
      }
      next(r, w);
    };
  }
  // Marking wraps the redirect as well, so a redirected request is marked before it is answered.
  return [mark = std::move(markPlaintext), next = std::move(h)](httpd::Request& r, httpd::Response& w) {
    if (mark) mark(r);
    next(r, w);
  };
}

httpd::Handler withNoSniff(httpd::Handler next) {
  return [next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    // The hook has to be registered before next runs, since next may already send the head.
    w.BeforeHead([](httpd::Response& out) { out.Header().Set("X-Content-Type-Options", "nosniff"); });
    next(r, w);
  };
}

httpd::Handler wrapPeerNoteEndpoint(httpd::Handler receiver, httpd::Handler inner) {
  return [receiver = std::move(receiver), inner = std::move(inner)](httpd::Request& r, httpd::Response& w) {
    // Method and path must both match exactly; a GET on this path falls through to inner.
    if (r.Method() == "POST" && r.Path() == "/internal/slot-note") {
      receiver(r, w);
      return;
    }
    inner(r, w);
  };
}

void startMetricsListener(httpd::Server& srv, std::string_view addr, std::vector<std::jthread>& tasks) {
  base::Logf("metrics: serving on {}", addr);
  auto mux = std::make_shared<httpd::Router>();
  auto scrape = metrics::Handler();
  mux->MustHandle("/metrics", [scrape](httpd::Request& r, httpd::Response& w) {
    auto out = scrape(r.ctx());
    w.Header().Set("Content-Type", out.ContentType);
    w.WriteHeader(out.Status);
    (void)w.Write(out.Body);
  });
  httpd::ListenerConfig cfg;
  cfg.name = "metrics";
  cfg.address = std::string(addr);
  cfg.header_timeout = kMetricsHeaderTimeout;
  cfg.workers = kMetricsWorkers;  // scraped while the other listeners' handlers are all busy
  // and, on loopback, while their connections are at the cap: monitoring
  // must not go blind when it matters.
  cfg.exempt_from_cap = isLoopbackListenAddr(addr);
  cfg.handler = [mux](httpd::Request& r, httpd::Response& w) { mux->Serve(r, w); };
  auto ln = srv.Listen(std::move(cfg));
  if (!ln) {
    base::Logf("metrics: listener error: {}", ln.error().Text());
    return;
  }
  // Unlike listenAndServeFatal, this task only logs a failure and sends nothing to serverEvents,
  // so losing the metrics listener does not wake the main wait.
  tasks.emplace_back([listener = *ln] {
    base::NameThisThread("listener wait");
    auto served = listener->Wait();
    if (!served) base::Logf("metrics: listener error: {}", served.error().Text());
  });
}

}  // namespace coordcmd
