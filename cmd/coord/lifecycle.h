// Signals, reload on SIGHUP and the graceful shutdown of the listeners.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/coord/listeners.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/httpd/server.h"

namespace token {
class Issuer;
}
namespace store {
class sqliteStore;
}
namespace logagg {
class Writer;
}

namespace coordcmd {

// Where the TLS-handshake log interval is read from on SIGHUP.
inline constexpr std::string_view kTLSHandshakeLogIntervalFile = "/etc/velta/coord-tls-hs-log-interval";
// One budget for the graceful shutdown of every HTTP server.
inline constexpr std::chrono::seconds kShutdownBudget{10};

// What one reload touches.
struct hupDeps {
  std::string secretsFile;  // empty with the single secret
  std::shared_ptr<token::Issuer> iss;
  // The handshake log aggregator, present only with the TLS listener.
  std::shared_ptr<logagg::Writer> hsAgg;
  std::string intervalFile = std::string(kTLSHandshakeLogIntervalFile);
  std::function<void()> reopen;
};

// One reload: secrets into the issuer, the handshake log interval, the
// standby's reopen. A failed step keeps its old state and the later steps
// still run.
void onHUP(const hupDeps& d);

// On a read-only box: reopen the replica; failures keep the previous
// database. count receives "ok" or "error" (may be empty).
void reopenStandbyOnHup(const base::Context& ctx, bool writable, store::sqliteStore& st,
                        const std::function<void(std::string_view)>& count);

// The signal handling of the process: SIGINT and SIGTERM go to events;
// SIGHUP goes, when reload is set, to a worker that runs reload once per
// signal, one after the other (a signal arriving while one is pending is
// dropped). Without reload, SIGHUP logs one line and then ends the process
// as its default action would. The reader of the signals and the reload
// worker are owned here: BeginShutdown makes every later SIGHUP (and one
// still pending) do nothing, and Stop, which the destructor calls, waits
// for a reload under way and ends both threads, so that none outlives
// what a reload uses (the store above all). Signal dispositions are
// process-wide: one at a time.
class signalHandling {
 public:
  signalHandling(std::shared_ptr<serverEvents> events, std::function<void()> reload);
  ~signalHandling() { Stop(); }
  signalHandling(const signalHandling&) = delete;
  signalHandling& operator=(const signalHandling&) = delete;

  void BeginShutdown();
  void Stop();

 private:
  void readSignals(const std::stop_token& st);
  void reloadWorker(const std::stop_token& st);

  std::shared_ptr<serverEvents> events_;
  std::function<void()> reload_;
  std::atomic<bool> shutting_down_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // the reload channel's one place; guarded by mu_
  std::jthread worker_;
  std::jthread reader_;
};

// The servers to shut down, in this order; absent ones are skipped.
struct shutdownTargets {
  std::shared_ptr<httpd::Listener> plain;
  std::shared_ptr<httpd::Listener> tls;
  std::function<void()> closeAggregator;
  std::shared_ptr<httpd::Listener> admin;
  std::shared_ptr<httpd::Listener> gwAuth;
};

// Shuts the servers down gracefully within one budget; the first failure
// ends the sequence. Logs "coord stopped cleanly" when all succeed.
base::Result<void> gracefulShutdown(const shutdownTargets& t, std::chrono::steady_clock::duration budget);

}  // namespace coordcmd
