// The server's listeners and the front handlers that split traffic between
// the agent API and the console.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/server.h"

namespace coordcmd {

// Request-header time-outs per listener.
inline constexpr std::chrono::seconds kPlainHeaderTimeout{10};
inline constexpr std::chrono::seconds kTLSHeaderTimeout{10};
inline constexpr std::chrono::seconds kAdminHeaderTimeout{10};
inline constexpr std::chrono::seconds kGwAuthHeaderTimeout{5};
inline constexpr std::chrono::seconds kMetricsHeaderTimeout{5};
// Workers of the admin and metrics listeners' own, so that a flood of the
// agent listeners never silences them.
inline constexpr int kAdminWorkers = 4;
inline constexpr int kMetricsWorkers = 2;
// Bytes of request bodies the admin listener holds on its own, apart from
// the public listeners' budget (its routes take 1 MiB bodies at most).
inline constexpr std::size_t kAdminBodyBudget = 16 << 20;

// What the main wait takes the first of: a termination signal or the end
// of a listener's serve loop (an error, or none after a clean close). Every
// sender returns at once.
class serverEvents {
 public:
  struct Event {
    bool Signal = false;              // a termination signal arrived
    std::optional<base::Error> Err;   // a listener's serve loop failed
  };
  void ListenerEnded(std::optional<base::Error> err);
  void TerminationSignal();
  // Blocks until an event arrives; signals come before listener ends
  // that arrived at the same time.
  Event Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signal_ = false;
  std::deque<std::optional<base::Error>> ended_;
};

// Listens on cfg.address and starts a serve task that reports the end of
// the serve loop to events (a listener closed by shutdown reports no
// error). A listen failure reads "<name> listener (<source> <address>):
// <cause>". The serve tasks are appended to tasks; join them after the
// server is gone.
base::Result<std::shared_ptr<httpd::Listener>> listenAndServeFatal(httpd::Server& srv, std::string_view name,
                                                                   std::string_view source,
                                                                   httpd::ListenerConfig cfg,
                                                                   std::shared_ptr<serverEvents> events,
                                                                   std::vector<std::jthread>& tasks);

// Raises the descriptor soft limit to the hard limit and logs the limit in
// force ("coord: file descriptor limit = <n>, connections capped at <c>");
// returns that limit (0 when unknown or unlimited).
std::size_t raiseFileLimit();

// The cap on open connections of the public listeners under a descriptor
// limit: the rest (the store, logs, child processes, tunnels' upstreams and
// the exempt admin listener) keeps an eighth, at least 256. Zero: no cap.
std::size_t connectionCap(std::size_t fdLimit);

// Whether the host of a listen address is "localhost" or a loopback IP.
bool isLoopbackListenAddr(std::string_view addr);

// The admin routes carry no authentication: anything but a loopback
// address is refused, naming --admin-addr and the address.
base::Result<void> checkAdminAddr(std::string_view addr);

// "/v1/" and below to the API handler (which carries its own request
// metrics); every other path to the console behind metrics.
httpd::Handler buildTLSHandler(httpd::Handler api, httpd::Handler console,
                               const std::function<httpd::Handler(httpd::Handler)>& metrics);

// The plain listener: the API handler, with "/", "/ui" and "/ui/..."
// redirected (308) to the console URL when one is configured, every
// request marked as having arrived in plain text.
httpd::Handler buildPlainHandler(httpd::Handler api, std::string_view consoleURL,
                                 std::function<void(httpd::Request&)> markPlaintext);

// Every answer of next carries "X-Content-Type-Options: nosniff", set just
// before its head leaves, so no handler (a reverse proxy that copies an
// upstream's head, a streamed download) can leave it out: a browser then
// never reads agent- or user-supplied text as markup or script. For the
// listeners that serve the console, the agent API and the releases.
httpd::Handler withNoSniff(httpd::Handler next);

// POST "/internal/slot-note" to the receiver, everything else to inner.
httpd::Handler wrapPeerNoteEndpoint(httpd::Handler receiver, httpd::Handler inner);

// The metrics listener: logs "metrics: serving on <addr>" and serves
// "/metrics"; a failure is only logged and the listener is never shut down.
void startMetricsListener(httpd::Server& srv, std::string_view addr, std::vector<std::jthread>& tasks);

}  // namespace coordcmd
