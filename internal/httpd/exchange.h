// The seam between Request/Response and the connection that carries them
// (internal to httpd).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/httpd/httpd.h"

namespace httpd::detail {

// What one write puts on the connection, in this order: the head (with a
// chunk's size line), the body as the handler wrote it, and what follows it
// (a chunk's end, the last chunk). They go out in one gathered write, so a
// large body is never copied behind its head.
struct Wire {
  std::string head;
  std::string body;
  std::string tail;
  // Set: the socket's limit of bytes not yet sent, applied before these
  // bytes are written (LimitUnsent in sendlimit.h).
  std::size_t unsent_limit = 0;
  bool empty() const { return head.empty() && body.empty() && tail.empty(); }
};

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Exchange() = default;

  // Writes bytes now and waits for them to leave (worker thread only).
  virtual base::Result<> Send(Wire bytes, std::optional<TimePoint> deadline) = 0;
  // Writes bytes without waiting; done runs on the connection's I/O thread
  // once they left or the write failed.
  virtual void SendAsync(Wire bytes, std::optional<TimePoint> deadline,
                         std::function<void(base::Result<>)> done) = 0;
  // The last bytes of the answer; the exchange ends (never blocks). sent,
  // when set, runs on the connection's I/O thread once the bytes have left
  // or the write failed.
  virtual void Finish(Wire bytes, bool close, std::optional<TimePoint> deadline,
                      std::function<void()> sent) = 0;
  // Parks the exchange: the connection waits for the deferred completion.
  virtual void Park(std::weak_ptr<DeferredState> state) = 0;
  // Hands the connection to the caller; nothing else touches it after.
  virtual std::unique_ptr<HijackedConn> Hijack() = 0;
  // Runs fn on the worker pool.
  virtual void RunOnWorker(std::function<void()> fn) = 0;
  // A deferred answer is about to be built (worker thread): false when it
  // must not be, because a shutdown closed the connection unanswered or
  // leaves no time to build and send it (the connection is then closed with
  // nothing sent).
  virtual bool BeginDeferredAnswer(DeferredState& st) = 0;

  // Facts of the request that shape the answer.
  bool head = false;
  bool http11 = true;
  bool keep_alive = true;
  std::atomic<bool> closing{false};  // the listener is shutting down
  std::atomic<bool> closed{false};   // the connection is closed: nothing more reaches the client

  // Response::OnFinish callbacks of the current exchange (worker threads,
  // one after the other).
  std::vector<std::function<void(const Response&)>> finish_hooks;
  // Response::BeforeHead hooks, run once before the head is serialised.
  std::vector<std::function<void(Response&)>> before_head_hooks;

  // The request's context, for deferred owners.
  base::Context ctx = base::Context::Background();

  // The limit of bytes the socket may hold not yet sent, from the answer
  // that set it on (LimitUnsent in sendlimit.h); 0 for none. Set and read
  // by the thread that owns the answer.
  std::size_t unsent_limit = 0;
  static void LimitUnsent(Response& w, std::size_t bytes);

  // Access for the connection code: the rest of a request made from its
  // method and target.
  static Request& Fill(Request& r, Headers headers, std::string body, std::string remote,
                       bool tls, std::optional<ClientCertificate> cert,
                       std::shared_ptr<const std::any> listener_value, base::Context ctx);
  static Response NewResponse(std::shared_ptr<Exchange> ex);
  // Ends a response after its handler returned: false when there was
  // nothing to end (deferred or hijacked).
  static bool End(Response& w);
};

struct DeferredState {
  std::shared_ptr<Exchange> ex;
  base::Context ctx = base::Context::Background();  // the request's, copied when parked
  std::atomic<bool> done{false};
  // Taken by whoever goes first: the completion that builds the answer, or
  // a shutdown that closes the connection unanswered.
  std::atomic<bool> claimed{false};
  ~DeferredState();
};

// The head of a response as bytes, with room reserved for that many more.
std::string SerializeHead(int status, const Headers& h, std::size_t room = 0);

}  // namespace httpd::detail
