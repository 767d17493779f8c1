// The network side shared by the listener, the connections and the TLS
// stream (internal to httpd, with Boost.Asio): the I/O aliases, the fault
// guard of a stream's completions, and the server's and listeners' state
// that connections reach, their worker pools among it.
#pragma once

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <thread>
#include <unordered_map>

#include "internal/base/bufpool.h"
#include "internal/base/log.h"
#include "internal/base/workerpool.h"
#include "internal/httpd/exchange.h"
#include "internal/httpd/tls_internal.h"

namespace httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
// A connection's executor: its I/O context, which one thread runs, so every
// handler of the connection runs on that thread, one after the other,
// without a strand of its own per connection.
using IoExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, IoExecutor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, IoExecutor>;

inline std::string lower_first(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

inline std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// An allocator for the operations of waits that last (a parked request's
// readiness wait): each is allocated at its own size. Asio takes any
// std::allocator as a request for its per-thread recycling cache, whose
// blocks are sized by the largest operation that used them.
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <typename U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

// A connection's stream hands every read and write completion through
// this guard: whatever the parser, OpenSSL or an allocation throws on the
// way up ends that connection (fault), never the I/O thread.
struct FaultSink {
  std::function<void(const char* what)> fault;
};

template <typename Handler>
auto guarded(std::shared_ptr<FaultSink> sink, Handler&& h) {
  return [sink = std::move(sink), h = std::forward<Handler>(h)](error_code ec, std::size_t n) mutable {
    try {
      h(ec, n);
    } catch (const std::exception& e) {
      if (sink->fault) sink->fault(e.what());
    } catch (...) {
      if (sink->fault) sink->fault("unknown exception");
    }
  };
}

// ---- listener and connection state

class ConnBase : public detail::Exchange {
 public:
  virtual void start() = 0;
  virtual IoExecutor io_executor() = 0;
  virtual void soft_shutdown() = 0;  // posted to the I/O thread
  virtual void hard_close() = 0;     // posted to the I/O thread
  // Closes a parked exchange whose answer has not begun (posted to the
  // I/O thread): no byte of it was sent, so the client sees the connection end
  // between two messages.
  virtual void close_unanswered() = 0;
  // Its turn to handshake has come (posted to the I/O thread); a connection
  // closed meanwhile hands the turn on.
  virtual void handshake_turn() = 0;
};

// Bytes of request bodies received and not yet taken by their handlers,
// and each peer's part of them. Bytes are charged as they arrive, never on
// a declared length, so a client that declares much and sends little holds
// nothing. A peer is its IPv4 address or its IPv6 /64 (what one
// subscriber gets); it may hold at most its share, so one address alone
// cannot take what every client shares. Whatever the totals, a body with
// no other body held beside it (of the server, of its peer) is let
// through, so a body larger than a share is never starved.
class BodyBudget {
 public:
  BodyBudget(std::size_t total, std::size_t per_peer) : total_(total), per_peer_(per_peer) {}

  // The key of the peer at ep.
  static std::string PeerOf(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
    const auto b = a.to_v6().to_bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), 8);
  }

  // n more bytes for a body of peer that already holds mine; false when
  // they do not fit (nothing is taken then).
  bool Take(const std::string& peer, std::size_t mine, std::size_t n) {
    std::lock_guard lock(mu_);
    std::size_t& held = by_peer_[peer];
    const bool others = held_ > mine, peer_others = held > mine;
    if ((others && held_ + n > total_) || (peer_others && per_peer_ > 0 && held + n > per_peer_)) {
      if (held == 0) by_peer_.erase(peer);
      return false;
    }
    held_ += n;
    held += n;
    return true;
  }

  void Give(const std::string& peer, std::size_t n) {
    if (n == 0) return;
    std::lock_guard lock(mu_);
    held_ -= n;
    auto it = by_peer_.find(peer);
    if (it == by_peer_.end()) return;
    it->second -= n;
    if (it->second == 0) by_peer_.erase(it);
  }

 private:
  std::mutex mu_;
  const std::size_t total_, per_peer_;
  std::size_t held_ = 0;
  std::unordered_map<std::string, std::size_t> by_peer_;
};

struct Server::Impl {
  // Destroyed in reverse: the I/O contexts (and every pending handler) go
  // before the pool, whose threads are joined first.
  std::unique_ptr<base::WorkerPool> pool;
  // One I/O context per I/O thread, connections dealt out in turn: a
  // context shared by several threads hands its epoll wait from thread to
  // thread and wakes one of them for nearly every answer a worker posts.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  std::atomic<std::size_t> next_io{0};
  asio::io_context& pick_io() { return *ios[next_io.fetch_add(1, std::memory_order_relaxed) % ios.size()]; }
  std::mutex mu;
  std::vector<std::shared_ptr<Listener::Impl>> listeners;
  // Connections (and tasks) ended by an error instead of an answer.
  std::atomic<std::uint64_t> faults{0};

  // The connection cap shared by the listeners not exempt from it, and
  // those waiting for a connection to end before they accept again.
  std::size_t conn_cap = 0;
  std::atomic<std::size_t> capped_open{0};
  std::mutex pause_mu;
  std::vector<std::shared_ptr<Listener::Impl>> paused;
  // When the cap was last reported; guarded by pause_mu.
  std::optional<std::chrono::steady_clock::time_point> cap_logged;

  // Turns to handshake: those under way (holding one) and the
  // connections waiting for one, oldest first; a waiting connection that
  // has gone is skipped.
  std::size_t handshake_cap = 0;
  std::chrono::steady_clock::duration handshake_turn{};
  std::mutex handshake_mu;
  std::size_t handshakes = 0;
  std::deque<std::weak_ptr<ConnBase>> handshake_queue;
  // A turn for c now (true), or c waits for one (false).
  bool take_handshake_turn(const std::shared_ptr<ConnBase>& c) {
    if (handshake_cap == 0) return true;
    std::lock_guard lock(handshake_mu);
    if (handshakes < handshake_cap && handshake_queue.empty()) {
      ++handshakes;
      return true;
    }
    handshake_queue.push_back(c);
    return false;
  }
  // A turn ends: it passes to the oldest waiting connection still there.
  void end_handshake_turn() {
    if (handshake_cap == 0) return;
    std::shared_ptr<ConnBase> next;
    {
      std::lock_guard lock(handshake_mu);
      while (!next && !handshake_queue.empty()) {
        next = handshake_queue.front().lock();
        handshake_queue.pop_front();
      }
      if (!next) {
        --handshakes;
        return;
      }
    }
    next->handshake_turn();
  }

  // Request bodies being read or held for their handlers, all listeners
  // together but those with a budget of their own.
  std::unique_ptr<BodyBudget> bodies;

  // Under pause_mu: registers l as waiting when the cap is reached.
  bool pause_if_full(const std::shared_ptr<Listener::Impl>& l);
  void capped_closed();

  // The pace of parked answers while listeners shut down: an answer is
  // begun only when it and those under way are expected to be built and
  // sent before the cutoff (the deadline less its reserve), judged by the
  // rate answers have been ending since the first one did and by how long
  // the last one took. Until then its worker waits for answers under way to
  // end; at the cutoff it gives up. So no more answers are under way near
  // the deadline than can end, whatever one costs on this box at this load.
  using TimePoint = std::chrono::steady_clock::time_point;
  struct shutdownPace {
    std::mutex mu;
    std::condition_variable ended;
    std::optional<TimePoint> cutoff, first_end;
    std::chrono::steady_clock::duration last_took{};
    int under_way = 0;
    int finished = 0;
  } pace;
  void pace_until(TimePoint cutoff) {
    std::lock_guard lock(pace.mu);
    if (!pace.cutoff || cutoff < *pace.cutoff) pace.cutoff = cutoff;
  }
  bool begin_paced_answer() {
    std::unique_lock lock(pace.mu);
    if (!pace.cutoff) return true;  // a shutdown without a deadline
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *pace.cutoff) return false;
      auto ahead = pace.last_took;
      if (pace.finished >= 2) {
        ahead = std::max(ahead, (now - *pace.first_end) / (pace.finished - 1) * (pace.under_way + 1));
      }
      if (now + ahead <= *pace.cutoff) break;
      if (pace.under_way == 0) return false;  // one alone takes longer than what is left
      pace.ended.wait_until(lock, *pace.cutoff);
    }
    ++pace.under_way;
    return true;
  }
  void end_paced_answer(TimePoint begun) {
    {
      std::lock_guard lock(pace.mu);
      const auto now = std::chrono::steady_clock::now();
      if (!pace.first_end) pace.first_end = now;
      pace.last_took = now - begun;
      --pace.under_way;
      ++pace.finished;
    }
    pace.ended.notify_all();
  }

  void fault(std::string_view where, std::string_view what) {
    faults.fetch_add(1, std::memory_order_relaxed);
    base::Logf("http: {}: {}", where, what);
  }

  // Connection objects alive, closed ones included: an answer held by its
  // owner (a deferred answer, a download on another thread, a hijacked
  // connection) keeps its connection, and with it a socket and a timer of
  // an I/O context. The server goes only after the last of them, so
  // whichever thread lets go last never touches a context that is gone.
  std::mutex alive_mu;
  std::condition_variable alive_cv;
  std::size_t alive = 0;
  void conn_born() {
    std::lock_guard lock(alive_mu);
    ++alive;
  }
  void conn_gone() {
    std::lock_guard lock(alive_mu);
    if (--alive == 0) alive_cv.notify_all();
  }
  // With the workers and I/O threads still running: the connections are
  // closed and their requests cancelled, so every owner sees its answer
  // fail and lets go.
  void await_released() {
    std::unique_lock lock(alive_mu);
    if (alive_cv.wait_for(lock, std::chrono::seconds(10), [&] { return alive == 0; })) return;
    base::Logf("http: server shutdown waits for {} connections still held by their answers", alive);
    alive_cv.wait(lock, [&] { return alive == 0; });
  }
};

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Server::Impl* server;
  std::atomic<bool> server_alive{true};
  ListenerConfig cfg;
  std::shared_ptr<const std::any> value;
  detail::SslCtxPtr ssl_ctx;
  std::unique_ptr<tcp::acceptor> acceptor;
  tcp protocol = tcp::v4();
  std::string addr;

  std::mutex mu;
  std::condition_variable_any cv;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;
  bool accepting = true;
  bool shutting_down = false;
  bool serve_ended = false;
  std::optional<base::Error> serve_error;
  int accept_backoff_ms = 0;
  std::unique_ptr<asio::steady_timer> backoff_timer;

  // The listener's own workers, when it has them (ListenerConfig::workers).
  std::unique_ptr<base::WorkerPool> own_pool;
  // The listener's own body budget (ListenerConfig::body_budget_bytes), or
  // none: the server's.
  std::unique_ptr<BodyBudget> own_bodies;
  BodyBudget& bodies() { return own_bodies ? *own_bodies : *server->bodies; }
  // Runs fn on the listener's workers in the order posted; once they have
  // stopped, here.
  void run_on_worker(std::function<void()> fn) {
    auto& pool = own_pool ? *own_pool : *server->pool;
    if (!pool.Submit(std::move(fn))) fn();  // a refused job is left as it was
  }

  explicit Impl(Server::Impl* s)
      : server(s), acceptor(std::make_unique<tcp::acceptor>(asio::make_strand(s->pick_io()))) {}

  void log(std::string_view line) {
    if (cfg.error_log) cfg.error_log(line);
    else base::Log(line);
  }

  bool capped() const { return !cfg.exempt_from_cap && server->conn_cap > 0; }

  bool added(ConnBase* c, std::weak_ptr<ConnBase> w) {
    std::lock_guard lock(mu);
    if (shutting_down) return false;
    conns.emplace(c, std::move(w));
    if (capped()) server->capped_open.fetch_add(1);
    return true;
  }
  void removed(ConnBase* c) {
    bool was = false;
    {
      std::lock_guard lock(mu);
      was = conns.erase(c) > 0;
      cv.notify_all();
    }
    if (was && capped()) server->capped_closed();
  }
  void end_serving(std::optional<base::Error> err) {
    std::lock_guard lock(mu);
    if (serve_ended) return;
    serve_ended = true;
    serve_error = std::move(err);
    cv.notify_all();
  }

  void accept();
  error_code accept_ready();
  void stop_accepting() {
    {
      std::lock_guard lock(mu);
      shutting_down = true;
    }
    asio::post(acceptor->get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->acceptor->close(ec);
      if (self->backoff_timer) self->backoff_timer->cancel();
    });
    end_serving(std::nullopt);
  }
  std::vector<std::shared_ptr<ConnBase>> live() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<ConnBase>> out;
    for (auto& [p, w] : conns) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }
};

// Counts a connection object for the server's shutdown (Server::Impl::
// alive). The first member of a connection, so it is the last to go: the
// socket and the timer are destroyed before the server may proceed.
class AliveMark {
 public:
  explicit AliveMark(Server::Impl* s) : s_(s) { s_->conn_born(); }
  ~AliveMark() { s_->conn_gone(); }
  AliveMark(const AliveMark&) = delete;
  AliveMark& operator=(const AliveMark&) = delete;

 private:
  Server::Impl* s_;
};

}  // namespace httpd
