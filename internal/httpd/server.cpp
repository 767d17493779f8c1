// The network side: acceptors, connections, the lean TLS stream and the
// worker pool. This is the only translation unit with Boost.Beast/Asio.
#include "internal/httpd/server.h"

#include <fmt/format.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

namespace {

// ---- worker pool: a fixed number of threads running handlers in order.

// One waiting worker: it sleeps on its own futex word, so a task wakes
// exactly one idle worker with one system call (a condition variable
// shared by all takes two or three) and never a busy one.
class Sleeper {
 public:
  void Wait() {
    while (woken_.exchange(0, std::memory_order_acquire) == 0)
      ::syscall(SYS_futex, &woken_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
  void Wake() {
    woken_.store(1, std::memory_order_release);
    ::syscall(SYS_futex, &woken_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

 private:
  std::atomic<std::uint32_t> woken_{0};
};

class WorkerPool {
 public:
  // on_fault runs when a task throws; the worker goes on with the next.
  WorkerPool(int n, std::function<void(const char* what)> on_fault) : on_fault_(std::move(on_fault)) {
    for (int i = 0; i < std::max(1, n); ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { Stop(); }
  void Post(std::function<void()> fn) {
    Sleeper* idle = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        queue_.push_back(std::move(fn));
        // The worker that went idle last, its cache still warm; a busy
        // pool is not woken at all: its workers take the queue in turn.
        if (!idle_.empty()) {
          idle = idle_.back();
          idle_.pop_back();
        }
        fn = nullptr;
      }
    }
    if (idle) idle->Wake();  // outside the lock: the worker takes it at once
    if (fn) fn();            // after Stop: whatever is left runs where it is posted
  }
  // Runs what is queued, then joins the threads.
  void Stop() {
    std::vector<Sleeper*> idle;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      stop_ = true;
      idle.swap(idle_);
    }
    for (auto* w : idle) w->Wake();
    for (auto& t : threads_) t.join();
    std::lock_guard lock(mu_);
    stopped_ = true;
  }

 private:
  void run() {
    Sleeper me;
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        while (queue_.empty()) {
          if (stop_) return;  // stopping and drained
          // Whoever takes this worker off the idle list wakes it, once.
          idle_.push_back(&me);
          lock.unlock();
          me.Wait();
          lock.lock();
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        fn();
      } catch (const std::exception& e) {
        on_fault_(e.what());
      } catch (...) {
        on_fault_("unknown exception");
      }
    }
  }
  std::function<void(const char*)> on_fault_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<Sleeper*> idle_;  // waiting workers, the latest last
  bool stop_ = false;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

std::string lower_first(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string endpoint_text(const tcp::endpoint& ep) {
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

// ---- the request parser: the header goes into our own Headers, so a
// field is bounded only by the listener's header cap (Beast's own field
// container cannot hold one of 64 KiB and throws); body bytes go to the sink
// the reader sets, or are dropped when there is none. Trailer fields are
// read and dropped.

class RequestParser final : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  std::string* sink = nullptr;
  // Bodies of unknown length take their bytes from the budget as they come.
  std::function<bool(std::size_t)> charge;
  bool over_budget = false;

 private:
  void on_request_impl(http::verb, beast::string_view m, beast::string_view t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    if (is_header_done()) return;  // a trailer
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view b, error_code& ec) override { return take(b, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, error_code& ec) override { return take(b, ec); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view b, error_code& ec) {
    if (!sink) return b.size();
    if (charge && !charge(b.size())) {
      over_budget = true;
      ec = asio::error::no_buffer_space;
      return 0;
    }
    sink->append(b.data(), b.size());
    return b.size();
  }
};

// ---- what a request's head may not say (RFC 9112 and RFC 9110)

// A Host value: uri-host with an optional port, a reg-name (without the
// comma of a list, quotes, user info or spaces) or an address in brackets.
// Empty is allowed (a target without an authority).
bool valid_host(std::string_view h) {
  std::string_view port;
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : h.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '%' && c != 'v' && c != 'V')
        return false;
    }
    h.remove_prefix(close + 1);
    if (!h.empty() && h.front() != ':') return false;
    port = h.empty() ? h : h.substr(1);
  } else {
    const auto colon = h.find(':');
    if (colon != std::string_view::npos) {
      port = h.substr(colon + 1);
      h = h.substr(0, colon);
    }
    for (char c : h) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-._~%!$&()*+;=").find(c) == std::string_view::npos)
        return false;
    }
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The authority of an absolute-form target ("http://host:port/path"), which
// stands for the request's Host; none for the origin form.
std::optional<std::string> absolute_authority(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return std::nullopt;
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

struct HeadProblem {
  int status;
  std::string_view text;
};

// What the head of a request breaks, as the answer to close with; none
// when it may be served. A body's framing must be one every hop reads the
// same way: Transfer-Encoding only with chunked as its last coding (and
// only there), never beside Content-Length, so that no proxy in front can
// take a body for a request or a request for a body.
std::optional<HeadProblem> head_problem(const Headers& headers, int version, std::string_view target) {
  if (version != 10 && version != 11) return HeadProblem{505, "505 HTTP Version Not Supported"};
  if (headers.Has("Transfer-Encoding")) {
    if (headers.Has("Content-Length")) {
      return HeadProblem{400, "400 Bad Request: Transfer-Encoding and Content-Length together"};
    }
    std::vector<std::string> codings;
    for (const auto& v : headers.Values("Transfer-Encoding")) {
      std::string_view rest = v;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view c = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
        while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
        if (c.empty()) continue;
        std::string lower(c);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        codings.push_back(std::move(lower));
      }
    }
    if (codings.empty() || codings.back() != "chunked" ||
        std::count(codings.begin(), codings.end(), "chunked") > 1) {
      return HeadProblem{400, "400 Bad Request: unsupported Transfer-Encoding"};
    }
    if (codings.size() > 1) return HeadProblem{501, "501 Not Implemented: unsupported transfer encoding"};
  }
  const auto hosts = headers.Values("Host");
  if (hosts.size() > 1) return HeadProblem{400, "400 Bad Request: too many Host headers"};
  if (hosts.empty() && version == 11) return HeadProblem{400, "400 Bad Request: missing required Host header"};
  if (!hosts.empty() && !valid_host(hosts.front())) return HeadProblem{400, "400 Bad Request: malformed Host header"};
  if (auto authority = absolute_authority(target); authority && !valid_host(*authority)) {
    return HeadProblem{400, "400 Bad Request: malformed Host header"};
  }
  return std::nullopt;
}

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

// ---- the lean TLS stream: OpenSSL reading and writing the socket's fd,
// buffers released while idle. One read and one write at most in flight,
// all calls on the connection's I/O thread; every operation completes through
// the executor, never inside its initiating call.

class TlsStream {
 public:
  using executor_type = IoExecutor;

  TlsStream(IoExecutor ex, SSL_CTX* ctx, std::shared_ptr<FaultSink> fault) : sock_(ex), fault_(std::move(fault)) {
    ssl_ = SSL_new(ctx);
  }
  ~TlsStream() { close(); }

  executor_type get_executor() { return sock_.get_executor(); }
  Socket& socket() { return sock_; }

  // After the socket is accepted.
  bool attach() {
    if (!ssl_) return false;
    error_code ec;
    sock_.non_blocking(true, ec);
    if (ec) return false;
    SSL_set_fd(ssl_, sock_.native_handle());
    SSL_set_accept_state(ssl_);
    return true;
  }

  enum class Kind { handshake, read };

  struct IoOp {
    TlsStream* s;
    Kind kind;
    void* data;
    std::size_t size;
    bool started = false;

    template <typename Self>
    void operator()(Self& self, error_code ec = {}) {
      if (!started) {
        started = true;
        asio::post(s->sock_.get_executor(), std::move(self));
        return;
      }
      if (ec) return self.complete(ec, 0);
      if (!s->ssl_ || !s->sock_.is_open()) return self.complete(asio::error::bad_descriptor, 0);
      if (kind != Kind::handshake && size == 0) return self.complete({}, 0);
      ERR_clear_error();
      std::size_t n = 0;
      int r;
      if (kind == Kind::handshake) r = SSL_do_handshake(s->ssl_);
      else r = SSL_read_ex(s->ssl_, data, size, &n);
      int sys = errno;
      if (r == 1) return self.complete({}, n);
      switch (const int err = SSL_get_error(s->ssl_, r)) {
        case SSL_ERROR_WANT_READ:
          s->sock_.async_wait(Socket::wait_read, std::move(self));
          return;
        case SSL_ERROR_WANT_WRITE:
          s->sock_.async_wait(Socket::wait_write, std::move(self));
          return;
        default:
          return self.complete(s->failed(err, sys), 0);
      }
    }
  };

  // The error of a call that failed with err (SSL_get_error), errno sys
  // read right after it.
  error_code failed(int err, int sys) {
    switch (err) {
      case SSL_ERROR_ZERO_RETURN:
        peer_closed_ = true;
        return asio::error::eof;
      case SSL_ERROR_SYSCALL:
        broken_ = true;
        last_error_ = sys ? lower_first(std::strerror(sys)) : "EOF";
        ERR_clear_error();
        return sys ? error_code(sys, boost::system::system_category()) : error_code(asio::error::eof);
      default: {
        broken_ = true;
        unsigned long e = ERR_peek_last_error();
        if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          last_error_ = "EOF";
          return asio::error::eof;
        }
        last_error_ = detail::LastSslError();
        if (last_error_.empty()) last_error_ = "TLS failure";
        return asio::error::connection_aborted;
      }
    }
  }

  // Holds partial segments back (on) or lets what is queued go (off);
  // true when the socket took it.
  bool cork(bool on) {
    const int v = on ? 1 : 0;
    return ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v) == 0;
  }

  // The plaintext of one TLS record at most.
  static constexpr std::size_t kRecord = 16384;
  // Pieces one write takes at most (an answer has three).
  static constexpr std::size_t kGather = 8;

  struct WriteOp {
    TlsStream* s;
    std::array<asio::const_buffer, kGather> bufs{};
    std::size_t count = 0;
    std::size_t left = 0;  // bytes of bufs not yet handed to OpenSSL
    std::size_t at = 0;    // the piece being written
    std::size_t off = 0;   // and how far into it
    std::size_t written = 0;
    // Small pieces gathered into one record. OpenSSL takes a write that
    // must wait again only with the same bytes, so they stay here until
    // it has taken them.
    std::unique_ptr<char[]> gathered;
    std::size_t gathered_size = 0;
    bool started = false;
    bool corked = false;

    template <typename Self>
    void operator()(Self& self, error_code ec = {}) {
      if (!started) {
        started = true;
        asio::post(s->sock_.get_executor(), std::move(self));
        return;
      }
      if (ec) return finish(self, ec);
      if (!s->ssl_ || !s->sock_.is_open()) return finish(self, asio::error::bad_descriptor);
      while (gathered_size > 0 || left > 0) {
        if (gathered_size == 0) gather();
        if (!corked && gathered_size + left > kRecord) corked = s->cork(true);
        const void* data = gathered_size > 0 ? gathered.get() : static_cast<const char*>(bufs[at].data()) + off;
        const std::size_t size = gathered_size > 0 ? gathered_size : bufs[at].size() - off;
        ERR_clear_error();
        std::size_t n = 0;
        const int r = SSL_write_ex(s->ssl_, data, size, &n);
        const int sys = errno;
        if (r == 1) {
          taken(n);
          continue;
        }
        const int err = SSL_get_error(s->ssl_, r);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
          // What has been written so far is in the socket's queue.
          s->sock_.async_wait(err == SSL_ERROR_WANT_WRITE ? Socket::wait_write : Socket::wait_read, std::move(self));
          return;
        }
        return finish(self, s->failed(err, sys));
      }
      finish(self, {});
    }

    // The next bytes to hand over: a piece as it is when it fills a record
    // or is the last, else as much of it and the pieces after it as one
    // record holds, copied together.
    void gather() {
      std::size_t rest = bufs[at].size() - off;
      if (rest >= kRecord || at + 1 == count) return;
      const std::size_t n = std::min(kRecord, left);
      gathered = std::make_unique<char[]>(n);
      while (gathered_size < n) {
        rest = bufs[at].size() - off;
        const std::size_t take = std::min(rest, n - gathered_size);
        std::memcpy(gathered.get() + gathered_size, static_cast<const char*>(bufs[at].data()) + off, take);
        gathered_size += take;
        left -= take;
        off += take;
        if (off == bufs[at].size()) ++at, off = 0;
      }
    }

    // OpenSSL took n bytes of what it was handed.
    void taken(std::size_t n) {
      written += n;
      if (gathered_size > 0) {
        gathered_size -= n;
        if (gathered_size > 0) std::memmove(gathered.get(), gathered.get() + n, gathered_size);
        else gathered.reset();
        return;
      }
      left -= n;
      off += n;
      if (off == bufs[at].size()) ++at, off = 0;
    }

    template <typename Self>
    void finish(Self& self, error_code ec) {
      if (corked) s->cork(false);
      gathered.reset();
      // A write that failed after some bytes went reports them; the stream
      // is broken either way.
      self.complete(ec, written);
    }
  };

  template <typename Token>
  auto async_handshake(Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(IoOp{this, Kind::handshake, nullptr, 0}, token,
                                                                     sock_);
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& bufs, Token&& token) {
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      if (asio::buffer_size(*it) > 0) {
        b = *it;
        break;
      }
    }
    auto h = guarded(fault_, std::forward<Token>(token));
    return asio::async_compose<decltype(h), void(error_code, std::size_t)>(IoOp{this, Kind::read, b.data(), b.size()},
                                                                           h, sock_);
  }

  // Writes as much of the buffers as the socket takes, record after
  // record, before it completes: an answer's head, body and tail leave in
  // one operation. Pieces smaller than a record are gathered into one, so a
  // small answer is one record and one segment; while more than a record
  // is left the socket is corked, so the records leave in full segments
  // rather than each in one of its own, and the last byte written uncorks
  // it (the connection runs with Nagle off: nothing waits on the client's
  // delayed acknowledgement).
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& bufs, Token&& token) {
    WriteOp op{this};
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs) && op.count < kGather;
         ++it) {
      if (asio::buffer_size(*it) == 0) continue;
      op.bufs[op.count++] = *it;
      op.left += asio::buffer_size(*it);
    }
    auto h = guarded(fault_, std::forward<Token>(token));
    return asio::async_compose<decltype(h), void(error_code, std::size_t)>(std::move(op), h, sock_);
  }

  // After the handshake: drops what only the handshake needed. Every SSL
  // carries its own copy of the client CA names it offers in the
  // certificate request; renegotiation is off, so they are never sent again.
  void handshake_done() {
    if (!ssl_) return;
    SSL_set_client_CA_list(ssl_, nullptr);
  }

  // Decrypted bytes already buffered in OpenSSL.
  bool has_pending() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

  enum class Peek { data, closed, more };
  // With the socket readable: is there application data, did the peer
  // close, or is a record still incomplete?
  Peek peek() {
    if (!ssl_) return Peek::closed;
    ERR_clear_error();
    char c;
    std::size_t n = 0;
    int r = SSL_peek_ex(ssl_, &c, 1, &n);
    if (r == 1) return Peek::data;
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) return Peek::more;
    if (err == SSL_ERROR_WANT_WRITE) return Peek::data;  // let the reader deal with it
    if (err != SSL_ERROR_ZERO_RETURN) broken_ = true;
    else peer_closed_ = true;
    ERR_clear_error();
    return Peek::closed;
  }

  std::optional<ClientCertificate> peer() { return ssl_ ? detail::VerifiedPeer(ssl_) : std::nullopt; }
  const std::string& last_error() const { return last_error_; }

  // Ends our side (close_notify, then FIN) while the socket stays open for
  // reading what the peer still sends; close() follows.
  void shutdown_send() {
    if (ssl_ && !broken_ && sock_.is_open() && SSL_is_init_finished(ssl_)) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    broken_ = true;  // no second close_notify, no more TLS reads
    error_code ec;
    sock_.shutdown(Socket::shutdown_send, ec);
  }

  // Sends close_notify once when the session is sound, frees the SSL with
  // its socket.
  void close() {
    if (ssl_) {
      if (!broken_ && sock_.is_open() && SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        SSL_shutdown(ssl_);  // non-blocking: one attempt, no wait for the reply
        ERR_clear_error();
      }
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    error_code ec;
    sock_.close(ec);
  }

 private:
  Socket sock_;
  std::shared_ptr<FaultSink> fault_;
  SSL* ssl_ = nullptr;
  bool broken_ = false;
  bool peer_closed_ = false;
  std::string last_error_;
};

// ---- plain stream wrapper with the same surface.

class PlainStream {
 public:
  using executor_type = IoExecutor;
  PlainStream(IoExecutor ex, std::shared_ptr<FaultSink> fault) : sock_(ex), fault_(std::move(fault)) {}
  executor_type get_executor() { return sock_.get_executor(); }
  Socket& socket() { return sock_; }
  bool attach() { return true; }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return sock_.async_read_some(b, guarded(fault_, std::forward<Token>(t)));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return sock_.async_write_some(b, guarded(fault_, std::forward<Token>(t)));
  }
  bool has_pending() const { return false; }
  enum class Peek { data, closed, more };
  Peek peek() {
    char c;
    ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Peek::data;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peek::more;
    return Peek::closed;
  }
  std::optional<ClientCertificate> peer() { return std::nullopt; }
  void shutdown_send() {
    error_code ec;
    sock_.shutdown(Socket::shutdown_send, ec);
  }
  void close() {
    error_code ec;
    sock_.shutdown(Socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  Socket sock_;
  std::shared_ptr<FaultSink> fault_;
};

}  // namespace

// ---- answers handed to the I/O threads in batches (SendBatch)

namespace {

// Held by executor: each I/O thread (a connection's executor is its
// thread's context) gets what is held for it in one hand-off.
struct heldSends {
  std::vector<std::pair<IoExecutor, std::vector<std::function<void()>>>> by_thread;
  std::size_t count = 0;

  void add(IoExecutor ex, std::function<void()> fn) {
    auto it = std::find_if(by_thread.begin(), by_thread.end(), [&](const auto& g) { return g.first == ex; });
    if (it == by_thread.end()) it = by_thread.insert(by_thread.end(), {ex, {}});
    it->second.push_back(std::move(fn));
    ++count;
  }

  void flush() {
    for (auto& [ex, fns] : by_thread) {
      if (fns.empty()) continue;
      asio::post(ex, [fns = std::move(fns)] {
        for (const auto& fn : fns) fn();
      });
      fns = {};
    }
    count = 0;
  }
};

thread_local heldSends* t_held = nullptr;

// Posts fn to ex, or holds it while a SendBatch lives on this thread.
template <typename Fn>
void post_end(IoExecutor ex, Fn&& fn) {
  if (t_held == nullptr) return asio::post(ex, std::forward<Fn>(fn));
  t_held->add(ex, std::forward<Fn>(fn));
}

}  // namespace

SendBatch::SendBatch() {
  if (t_held != nullptr) return;
  t_held = new heldSends;
  outer_ = true;
}

SendBatch::~SendBatch() {
  if (!outer_) return;
  t_held->flush();
  delete t_held;
  t_held = nullptr;
}

void SendBatch::Flush() {
  if (t_held != nullptr) t_held->flush();
}

std::size_t SendBatch::Held() { return t_held == nullptr ? 0 : t_held->count; }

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

struct Server::Impl {
  // Destroyed in reverse: the I/O contexts (and every pending handler) go
  // before the pool, whose threads are joined first.
  std::unique_ptr<WorkerPool> pool;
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

  // Bytes of request bodies being read or held for their handlers.
  std::size_t body_budget = 0;
  std::atomic<std::size_t> bodies_in_flight{0};
  // A body alone always fits, so one larger than the budget is not starved.
  bool take_body(std::size_t n) {
    std::size_t cur = bodies_in_flight.load();
    do {
      if (cur > 0 && cur + n > body_budget) return false;
    } while (!bodies_in_flight.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void give_body(std::size_t n) { bodies_in_flight.fetch_sub(n); }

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
  std::unique_ptr<WorkerPool> own_pool;
  WorkerPool& workers() { return own_pool ? *own_pool : *server->pool; }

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

namespace {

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

template <typename Stream>
class Conn final : public ConnBase {
 public:
  Conn(std::shared_ptr<Listener::Impl> l, IoExecutor ex)
      : alive_(l->server),
        l_(std::move(l)),
        fault_(std::make_shared<FaultSink>()),
        stream_(make_stream(ex, *l_, fault_)),
        timer_(ex),
        buf_(l_->cfg.max_header_bytes + kReadSlack) {}

  ~Conn() override { close(); }

  Stream& stream() { return stream_; }
  IoExecutor io_executor() override { return stream_.get_executor(); }

  void start() override {
    fault_->fault = [w = std::weak_ptr<Conn>(self_ptr())](const char* what) {
      auto self = w.lock();
      if (!self) return;
      self->l_->server->fault("connection error from " + self->remote_, what);
      self->close();
    };
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : endpoint_text(ep);
    if (!stream_.attach()) return close();
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      phase_ = Phase::handshake;
      arm_timer(l_->cfg.header_timeout);  // for the client's first bytes
      // A connection that has sent nothing takes no turn to handshake.
      stream_.socket().async_wait(Socket::wait_read, [self = self_ptr()](error_code ec) {
        if (self->phase_ != Phase::handshake) return;
        if (ec) return self->close();
        if (self->l_->server->take_handshake_turn(self)) return self->begin_handshake();
        self->arm_timer(self->l_->cfg.header_timeout);  // for its turn
      });
    } else {
      begin_header();
    }
  }

  // ---- Exchange (called from worker threads)

  base::Result<> Send(detail::Wire bytes, std::optional<TimePoint> deadline) override {
    auto done = std::make_shared<std::promise<base::Result<>>>();
    auto fut = done->get_future();
    SendAsync(std::move(bytes), deadline, [done](base::Result<> r) { done->set_value(std::move(r)); });
    return fut.get();
  }

  void SendAsync(detail::Wire bytes, std::optional<TimePoint> deadline,
                 std::function<void(base::Result<>)> done) override {
    asio::post(stream_.get_executor(),
               [self = self_ptr(), bytes = std::move(bytes), deadline, done = std::move(done)]() mutable {
                 self->write(std::move(bytes), deadline, std::move(done));
               });
  }

  void Finish(detail::Wire bytes, bool close_after, std::optional<TimePoint> deadline,
              std::function<void()> sent) override {
    post_end(stream_.get_executor(), [self = self_ptr(), bytes = std::move(bytes), close_after, deadline,
                                      sent = std::move(sent)]() mutable {
      self->unpark();
      self->release_body_budget();  // before the client can see the answer
      // Nothing left to send (a body streamed under its own length): the
      // connection serves on unless the answer asked to close.
      if (bytes.empty()) {
        self->end_exchange(close_after);
        if (sent) sent();
        return;
      }
      self->write(std::move(bytes), deadline, [self, close_after, sent = std::move(sent)](base::Result<> r) {
        self->end_exchange(!r || close_after);
        if (sent) sent();
      });
    });
  }

  // On the handler's worker: noted here, without a hand-over to the I/O
  // thread, which reads it only when the connection shuts down or the
  // answer comes.
  void Park(std::weak_ptr<detail::DeferredState> st) override {
    parked_.store(std::move(st));
    was_parked_.store(true, std::memory_order_release);
    // A shutdown or a close that came while the handler ran cancelled the
    // request then; its owner, parking after that, is told again.
    if (closing.load() || closed.load()) {
      asio::post(stream_.get_executor(), [self = self_ptr()] { self->cancel_request(); });
    }
  }

  void RunOnWorker(std::function<void()> fn) override { l_->workers().Post(std::move(fn)); }

  bool BeginDeferredAnswer(detail::DeferredState& st) override {
    if (st.claimed.exchange(true)) return false;  // closed unanswered by the shutdown
    // An answer for a closed connection is skipped by its owner; one outside
    // a shutdown is not paced.
    if (!closing.load() || closed.load()) return true;
    // The answers this thread holds must leave before it waits for a turn
    // that their leaving gives.
    if (t_held != nullptr) t_held->flush();
    if (l_->server->begin_paced_answer()) {
      paced_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
      return true;
    }
    asio::post(stream_.get_executor(), [self = self_ptr()] { self->close(); });
    return false;
  }

  std::unique_ptr<HijackedConn> Hijack() override;

  // ---- a hijacked connection's reads and writes (on its I/O thread)

  void hijack_read(char* out, std::size_t n, std::function<void(base::Result<std::size_t>)> done) {
    if (phase_ != Phase::hijacked) return done(base::Fail(ErrConnectionClosed));
    if (buf_.size() > 0) {
      std::size_t take = std::min(n, buf_.size());
      asio::buffer_copy(asio::buffer(out, take), buf_.data());
      buf_.consume(take);
      return done(take);
    }
    if (n == 0) return done(std::size_t(0));
    stream_.async_read_some(asio::buffer(out, n), [self = self_ptr(), done = std::move(done)](error_code ec, std::size_t got) {
      if (ec == asio::error::eof) return done(std::size_t(0));
      if (ec) return done(base::Fail(ErrConnectionClosed));
      done(got);
    });
  }

  void hijack_write(std::string data, std::function<void(base::Result<>)> done) {
    if (phase_ != Phase::hijacked) return done(base::Fail(ErrConnectionClosed));
    auto d = std::make_shared<std::string>(std::move(data));
    asio::async_write(stream_, asio::buffer(*d), [self = self_ptr(), d, done = std::move(done)](error_code ec, std::size_t) {
      if (ec) return done(base::Fail(ErrConnectionClosed));
      done({});
    });
  }

  void hijack_close() {
    asio::post(stream_.get_executor(), [self = self_ptr()] {
      if (self->phase_ == Phase::hijacked) self->phase_ = Phase::handling;  // so close() runs
      self->close();
    });
  }

  void soft_shutdown() override {
    asio::post(stream_.get_executor(), [self = self_ptr()] {
      self->closing = true;
      switch (self->phase_) {
        case Phase::handshake:
        case Phase::idle:
        case Phase::body:  // no handler has seen the request yet
        case Phase::lingering:
          self->close();
          break;
        case Phase::header:
          if (self->buf_.size() == 0) self->close();
          break;
        default:
          // A running handler answers and the connection closes after it;
          // a parked request's owner sees the cancellation and answers.
          self->cancel_request();
          break;
      }
    });
  }

  void hard_close() override {
    asio::post(stream_.get_executor(), [self = self_ptr()] { self->close(); });
  }

  void handshake_turn() override {
    asio::post(stream_.get_executor(), [self = self_ptr()] {
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        if (self->phase_ == Phase::handshake) return self->begin_handshake();
      }
      self->l_->server->end_handshake_turn();  // closed meanwhile: the next one's
    });
  }

  void close_unanswered() override {
    asio::post(stream_.get_executor(), [self = self_ptr()] {
      auto st = self->parked();
      if (!st || st->claimed.exchange(true)) return;  // not parked, or its answer is under way
      self->close();
    });
  }

 private:
  enum class Phase { handshake, idle, header, body, handling, lingering, hijacked, closed };

  // The read buffer holds a header (or a chunked body's trailer) and one
  // read past it; a trailer beyond that fails the body.
  static constexpr std::size_t kReadSlack = 64 * 1024;
  // How long a connection that answered before the client sent its whole
  // body goes on reading and dropping what still comes.
  static constexpr std::chrono::seconds kLinger{5};

  static Stream make_stream(IoExecutor ex, Listener::Impl& l, std::shared_ptr<FaultSink> fault) {
    if constexpr (std::is_same_v<Stream, TlsStream>) return TlsStream(ex, l.ssl_ctx.get(), std::move(fault));
    else return PlainStream(ex, std::move(fault));
  }

  std::shared_ptr<Conn> self_ptr() { return std::static_pointer_cast<Conn>(shared_from_this()); }

  void arm_timer(std::chrono::steady_clock::duration d) {
    if (d <= std::chrono::steady_clock::duration::zero()) return;
    timer_.expires_after(d);
    timer_.async_wait([self = self_ptr(), gen = ++timer_gen_](error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->timed_out();  // the header (or handshake) took too long
    });
  }
  // A handshake that runs out of time is a failed handshake like any other;
  // a body that does is answered 408 once its read has stopped; a header, an
  // idle connection or a lingering one is closed.
  void timed_out() {
    if (phase_ == Phase::handshake) l_->log(HandshakeErrorLine(remote_, "i/o timeout"));
    if (phase_ == Phase::body) {
      body_timed_out_ = true;
      error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    close();
  }
  void disarm_timer() {
    ++timer_gen_;
    timer_.cancel();
  }

  // With a turn: the handshake itself, under the header time-out from
  // now. Once it has held its turn for the server's turn length it lets
  // the next connection begin and goes on to its own time-out.
  void begin_handshake() {
    has_turn_ = true;
    const auto now = std::chrono::steady_clock::now();
    handshake_until_.reset();
    if (l_->cfg.header_timeout > std::chrono::steady_clock::duration::zero()) {
      handshake_until_ = now + l_->cfg.header_timeout;
    }
    turn_until_ = now + l_->server->handshake_turn;
    arm_handshake_timer();
    stream_.async_handshake([self = self_ptr()](error_code ec, std::size_t) { self->on_handshake(ec); });
  }

  void arm_handshake_timer() {
    std::optional<TimePoint> at = handshake_until_;
    const bool turn_first = has_turn_ && l_->server->handshake_cap > 0 && (!at || turn_until_ < *at);
    if (turn_first) at = turn_until_;
    if (!at) return;
    timer_.expires_at(*at);
    timer_.async_wait([self = self_ptr(), gen = ++timer_gen_, turn_first](error_code ec) {
      if (ec || gen != self->timer_gen_ || self->phase_ != Phase::handshake) return;
      if (!turn_first) return self->timed_out();
      self->end_turn();
      self->arm_handshake_timer();
    });
  }

  void end_turn() {
    if (!has_turn_) return;
    has_turn_ = false;
    l_->server->end_handshake_turn();
  }

  void on_handshake(error_code ec) {
    disarm_timer();
    end_turn();
    if (phase_ == Phase::closed) return;
    if (ec) {
      std::string reason;
      if constexpr (std::is_same_v<Stream, TlsStream>) reason = stream_.last_error();
      if (reason.empty()) reason = ec == asio::error::operation_aborted ? "i/o timeout" : lower_first(ec.message());
      l_->log(HandshakeErrorLine(remote_, reason));
      return close();
    }
    if constexpr (std::is_same_v<Stream, TlsStream>) stream_.handshake_done();
    begin_header();
  }

  // Waits for the next request; on a kept-alive connection the header
  // time-out starts with its first byte.
  void next_request() {
    if (closing.load()) return close();
    if (buf_.size() > 0 || stream_.has_pending()) return begin_header();
    phase_ = Phase::idle;
    buf_.shrink_to_fit();
    arm_timer(l_->cfg.idle_timeout);
    if (!watching_) watch();
  }

  void begin_header() {
    phase_ = Phase::header;
    parser_ = std::make_unique<RequestParser>();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(l_->cfg.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(l_->cfg.max_body_bytes);
    arm_timer(l_->cfg.header_timeout);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = self_ptr()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    disarm_timer();
    if (phase_ == Phase::closed) return;
    if (ec) return fail_read(ec);
    if (auto bad = head_problem(parser_->headers, parser_->version, parser_->target)) {
      return reject(bad->status, bad->text);
    }
    auto made = Request::Make(std::move(parser_->method), std::move(parser_->target));
    if (!made) return reject(400, "400 Bad Request");
    req_ = std::make_shared<Request>(std::move(*made));
    if (parser_->is_done()) return dispatch();
    read_body();
  }

  // The body, read whole before the handler runs, under the route's cap,
  // the server's budget and the body time-out: a declared length over the
  // cap is refused before a byte is read, and a client waiting for "100
  // Continue" gets it only now that its body is going to be read.
  void read_body() {
    phase_ = Phase::body;
    std::size_t cap = l_->cfg.max_body_bytes;
    if (l_->cfg.body_limit) {
      if (auto route = l_->cfg.body_limit(req_->Method(), req_->EscapedPath())) cap = *route;
    }
    const auto declared = parser_->content_length();
    if (declared && *declared > cap) return reject(413, "413 Request Entity Too Large");
    if (declared) {
      if (!l_->server->take_body(static_cast<std::size_t>(*declared))) return reject(503, "Service Unavailable\n");
      body_reserved_ += static_cast<std::size_t>(*declared);
    } else {
      parser_->charge = [this](std::size_t n) {
        if (!l_->server->take_body(n)) return false;
        body_reserved_ += n;
        return true;
      };
    }
    parser_->body_limit(cap);
    parser_->sink = &body_;
    body_timed_out_ = false;
    arm_timer(l_->cfg.body_timeout);
    auto go = [self = self_ptr()] {
      http::async_read(self->stream_, self->buf_, *self->parser_,
                       [self](error_code ec, std::size_t) { self->on_body(ec); });
    };
    if (parser_->version < 11 || !beast::iequals(parser_->headers.Get("Expect"), "100-continue")) return go();
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue), [self = self_ptr(), go](error_code ec, std::size_t) {
      if (self->phase_ != Phase::body) return;
      if (ec) return self->close();
      go();
    });
  }

  void on_body(error_code ec) {
    parser_->sink = nullptr;
    parser_->charge = nullptr;
    if (phase_ != Phase::body) return;
    disarm_timer();
    if (body_timed_out_) return reject(408, "408 Request Timeout");
    if (ec && parser_->over_budget) return reject(503, "Service Unavailable\n");
    if (ec) return fail_read(ec);
    dispatch();
  }

  void release_body_budget() {
    if (body_reserved_ == 0) return;
    l_->server->give_body(body_reserved_);
    body_reserved_ = 0;
  }

  void fail_read(error_code ec) {
    if (ec == http::error::header_limit || (ec == http::error::buffer_overflow && phase_ == Phase::header))
      return reject(431, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow) return reject(413, "413 Request Entity Too Large");
    if (ec == http::error::bad_version && phase_ == Phase::header && speaks_other_version()) {
      return reject(505, "505 HTTP Version Not Supported");
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::bad_descriptor || ec == http::error::partial_message ||
        ec.category() == boost::system::system_category()) {
      return close();
    }
    reject(400, "400 Bad Request");
  }

  // A request line that ends in a well-formed version other than 1.0 and
  // 1.1 ("HTTP/2.0"), as opposed to a malformed one.
  bool speaks_other_version() const {
    const auto data = buf_.data();
    std::string_view head(static_cast<const char*>(data.data()), data.size());
    const auto eol = head.find("\r\n");
    if (eol == std::string_view::npos || eol < 9) return false;
    const std::string_view v = head.substr(eol - 9, 9);
    return v.substr(0, 6) == " HTTP/" && std::isdigit(static_cast<unsigned char>(v[6])) && v[7] == '.' &&
           std::isdigit(static_cast<unsigned char>(v[8]));
  }

  // An answer from the connection itself, then close (lingering when the
  // client may still be sending a body).
  void reject(int status, std::string_view text) {
    const bool body = phase_ == Phase::body || status == 413;
    phase_ = Phase::handling;
    parser_.reset();
    req_.reset();
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
        status, StatusText(status), text.size(), text);
    // A body over the cap may still be on its way: linger so the client reads the answer.
    write({std::move(out)}, std::nullopt, [self = self_ptr(), body](base::Result<>) {
      body ? self->linger_close() : self->close();
    });
  }

  void dispatch() {
    phase_ = Phase::handling;
    auto req = std::move(req_);
    head = req->Method() == "HEAD";
    http11 = parser_->version >= 11;
    // A body framed by chunks on an HTTP/1.0 request: its framing is not
    // one a 1.0 peer is known to share, so the connection ends after it.
    keep_alive = parser_->keep_alive() && (http11 || !parser_->headers.Has("Transfer-Encoding"));
    Headers headers = std::move(parser_->headers);
    parser_.reset();
    if (buf_.size() == 0) buf_.shrink_to_fit();
    if (auto authority = absolute_authority(req->Target())) headers.Set("Host", *authority);
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    cancel_ = std::move(cancel);
    was_parked_.store(false, std::memory_order_relaxed);
    detail::Exchange::Fill(*req, std::move(headers), std::exchange(body_, {}), remote_,
                           std::is_same_v<Stream, TlsStream>, stream_.peer(), l_->value, c);
    // Notice a client that goes away while its request runs or is parked.
    if (buf_.size() == 0 && !stream_.has_pending() && !watching_) watch();

    // The request's context is cancelled once its answer is complete. When
    // the handler answers itself that happens here on the worker, so the
    // connection need not hand the cancellation back to the pool; a parked
    // answer's end cancels from the connection (end_exchange).
    l_->workers().Post([self = self_ptr(), req = std::move(req), cancel = cancel_]() mutable {
      Response w = detail::Exchange::NewResponse(self);
      auto failed = [&](std::string_view what) {
        base::Logf("http: panic serving {}: {}", self->remote_, what);
        if (!w.Streaming() && !w.IsDeferred()) {
          w = detail::Exchange::NewResponse(self);
          Error(w, "Internal Server Error", 500);
          return false;
        }
        if (!w.Streaming()) return false;
        self->Finish({}, true, std::nullopt, {});
        cancel();
        return true;
      };
      try {
        self->l_->cfg.handler(*req, w);
      } catch (const std::exception& e) {
        if (failed(e.what())) return;
      } catch (...) {
        if (failed("unknown exception")) return;
      }
      req.reset();  // a parked request keeps only its connection and context
      if (detail::Exchange::End(w)) cancel();
    });
  }

  // A zero-byte readiness wait: the next request, or the peer leaving.
  // The wait lasts as long as a request is parked, so its operation is
  // allocated at its own size (ExactAllocator).
  void watch() {
    watching_ = true;
    auto on_ready = [self = self_ptr()](error_code ec) {
      self->watching_ = false;
      if (self->phase_ == Phase::closed || self->phase_ == Phase::hijacked) return;
      if (ec) {
        if (ec != asio::error::operation_aborted) self->peer_gone();
        return;
      }
      // An idle plain connection reads the header at once: that read tells
      // the next request from the peer leaving, so no peek is needed.
      if constexpr (std::is_same_v<Stream, PlainStream>) {
        if (self->phase_ == Phase::idle) return self->begin_header();
      }
      switch (self->stream_.peek()) {
        case Stream::Peek::closed:
          return self->peer_gone();
        case Stream::Peek::more:
          return self->watch();
        case Stream::Peek::data:
          if (self->phase_ == Phase::idle) self->begin_header();
          return;  // otherwise read after the current answer
      }
    };
    stream_.socket().async_wait(Socket::wait_read, asio::bind_allocator(ExactAllocator<void>(), std::move(on_ready)));
  }

  void peer_gone() {
    gone_ = true;
    close();
  }

  void cancel_request() {
    if (!cancel_) return;
    // Owners' cancellation callbacks run on the worker pool, not here.
    l_->workers().Post([c = cancel_] { c(); });
  }

  void write(detail::Wire bytes, std::optional<TimePoint> deadline, std::function<void(base::Result<>)> done) {
    if (phase_ == Phase::closed) return done(base::Fail(ErrConnectionClosed));
    if (bytes.unsent_limit != 0 && bytes.unsent_limit != unsent_limit_) {
      // A failure leaves the socket taking what its buffer holds, as before.
      int v = static_cast<int>(std::min<std::size_t>(bytes.unsent_limit, INT32_MAX));
      if (::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v) == 0) {
        unsent_limit_ = bytes.unsent_limit;
      }
    }
    auto data = std::make_shared<detail::Wire>(std::move(bytes));
    bool timed = deadline.has_value();
    if (timed) {
      timer_.expires_at(*deadline);
      timer_.async_wait([self = self_ptr(), gen = ++timer_gen_](error_code ec) {
        if (ec || gen != self->timer_gen_) return;
        self->write_timed_out_ = true;
        error_code ignored;
        self->stream_.socket().cancel(ignored);
      });
    }
    std::array<asio::const_buffer, 3> pieces{asio::buffer(data->head), asio::buffer(data->body), asio::buffer(data->tail)};
    // The whole answer is offered to each write, not Asio's 64 KiB at a
    // time: a TLS stream writes it in one operation, a plain one in one
    // system call while the socket takes it.
    asio::async_write(stream_, pieces, [](const error_code& ec, std::size_t) -> std::size_t {
                        return ec ? 0 : std::numeric_limits<std::size_t>::max();
                      },
                      [self = self_ptr(), data, timed, done = std::move(done)](error_code ec, std::size_t) {
                        // The body's buffer serves the next large answer.
                        base::BufferPool::Shared().Give(std::move(data->body));
                        if (timed) self->disarm_timer();
                        if (self->write_timed_out_) {
                          self->close();
                          return done(base::Fail(ErrWriteTimeout));
                        }
                        if (ec) {
                          self->close();
                          return done(base::Fail(ErrConnectionClosed));
                        }
                        done({});
                      });
  }

  // A paced answer is over once its last byte left (or the connection
  // closed).
  void end_paced() {
    if (auto since = paced_since_.exchange(0); since != 0) {
      l_->server->end_paced_answer(TimePoint(TimePoint::duration(since)));
    }
  }

  void end_exchange(bool close_after) {
    end_paced();
    if (cancel_) {
      // The request is over: release whoever still listens (an answer the
      // handler gave itself was cancelled on its worker). When nothing
      // listens any more, as after a parked poll that has been answered,
      // it ends here rather than with a worker woken for it.
      if (was_parked_.load(std::memory_order_acquire) && !ctx.CancelUnheard()) cancel_request();
      cancel_ = nullptr;
    }
    ctx = base::Context::Background();
    release_body_budget();
    if (phase_ == Phase::closed) return;
    if (gone_) return close();
    if (close_after || closing.load()) return close();
    next_request();
  }

  // Closes after an answer while the client may still be sending a body
  // nobody read: our side ends first, so the client gets the answer and the
  // end of the stream, then what it still sends is read and dropped (at most
  // the listener's body cap, for a few seconds in all) so that its sending
  // does not meet a reset before it reads the answer.
  void linger_close() {
    if (phase_ == Phase::closed || phase_ == Phase::hijacked) return;
    phase_ = Phase::lingering;
    stream_.shutdown_send();
    lingered_ = 0;
    arm_timer(kLinger);
    linger_read();
  }
  void linger_read() {
    buf_.consume(buf_.size());
    auto space = buf_.prepare(std::min<std::size_t>(kReadSlack, buf_.max_size()));
    stream_.socket().async_read_some(space, [self = self_ptr()](error_code ec, std::size_t n) {
      if (self->phase_ != Phase::lingering) return;
      self->lingered_ += n;
      if (ec || self->lingered_ > self->l_->cfg.max_body_bytes) return self->close();
      self->linger_read();
    });
  }

  void close() {
    if (phase_ == Phase::closed || phase_ == Phase::hijacked) return;
    phase_ = Phase::closed;
    closed = true;  // before the parked owner is released: it may skip its answer
    end_paced();
    disarm_timer();
    end_turn();
    // The parser and buffer stay: a read in flight still touches them when
    // it completes (aborted); they go with the connection.
    stream_.close();
    if (cancel_) cancel_request();
    release_body_budget();
    l_->removed(this);
  }

  AliveMark alive_;
  std::shared_ptr<Listener::Impl> l_;
  std::shared_ptr<FaultSink> fault_;
  Stream stream_;
  Timer timer_;
  unsigned timer_gen_ = 0;
  beast::flat_buffer buf_;
  // Held only while a request's header or body is being read: a parked
  // poll keeps none.
  std::unique_ptr<RequestParser> parser_;
  std::shared_ptr<Request> req_;
  // The current request's body, being read for its handler, and the bytes
  // it holds of the server's budget until its answer ends.
  std::string body_;
  std::size_t body_reserved_ = 0;
  bool body_timed_out_ = false;
  std::size_t lingered_ = 0;
  Phase phase_ = Phase::header;
  bool watching_ = false;
  bool gone_ = false;
  // When the paced answer under way began (steady clock ticks), or 0.
  std::atomic<TimePoint::rep> paced_since_{0};
  bool write_timed_out_ = false;
  std::size_t unsent_limit_ = 0;  // the socket's TCP_NOTSENT_LOWAT, when set
  // The TLS handshake's turn (Server::Impl::take_handshake_turn): held
  // until it ends or until turn_until_, and the handshake's own time-out.
  bool has_turn_ = false;
  TimePoint turn_until_{};
  std::optional<TimePoint> handshake_until_;
  std::string remote_;
  std::function<void()> cancel_;
  std::shared_ptr<detail::DeferredState> parked() { return parked_.load().lock(); }
  void unpark() { parked_.store({}); }
  std::atomic<std::weak_ptr<detail::DeferredState>> parked_;  // set on a worker
  std::atomic<bool> was_parked_{false};  // the current exchange was deferred
};

template <typename Stream>
class Hijacked final : public HijackedConn {
 public:
  explicit Hijacked(std::shared_ptr<Conn<Stream>> c) : c_(std::move(c)) {}
  ~Hijacked() override { Close(); }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto p = std::make_shared<std::promise<base::Result<std::size_t>>>();
    auto f = p->get_future();
    asio::post(c_->io_executor(), [c = c_, buf, n, p] {
      c->hijack_read(buf, n, [p](base::Result<std::size_t> r) { p->set_value(std::move(r)); });
    });
    return f.get();
  }

  base::Result<> Write(std::string_view data) override {
    auto p = std::make_shared<std::promise<base::Result<>>>();
    auto f = p->get_future();
    asio::post(c_->io_executor(), [c = c_, d = std::string(data), p]() mutable {
      c->hijack_write(std::move(d), [p](base::Result<> r) { p->set_value(std::move(r)); });
    });
    return f.get();
  }

  void ReadAsync(char* buf, std::size_t n, std::function<void(base::Result<std::size_t>)> done) override {
    asio::post(c_->io_executor(), [c = c_, buf, n, done = std::move(done)]() mutable {
      c->hijack_read(buf, n, std::move(done));
    });
  }

  void WriteAsync(std::string data, std::function<void(base::Result<>)> done) override {
    asio::post(c_->io_executor(), [c = c_, d = std::move(data), done = std::move(done)]() mutable {
      c->hijack_write(std::move(d), std::move(done));
    });
  }

  void Close() override {
    if (!closed_.exchange(true)) c_->hijack_close();
  }

 private:
  std::shared_ptr<Conn<Stream>> c_;
  std::atomic<bool> closed_{false};
};

template <typename Stream>
std::unique_ptr<HijackedConn> Conn<Stream>::Hijack() {
  auto self = self_ptr();
  asio::post(stream_.get_executor(), [self] {
    if (self->phase_ == Phase::closed) return;
    self->phase_ = Phase::hijacked;
    self->disarm_timer();
    self->l_->removed(self.get());
  });
  return std::make_unique<Hijacked<Stream>>(self);
}

}  // namespace

// ---- accepting

void Listener::Impl::accept() {
  acceptor->async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](error_code ec) {
    if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return self->end_serving(std::nullopt);
    if (!ec) ec = self->accept_ready();
    if (ec == asio::error::would_block) return self->accept();
    if (ec == asio::error::in_progress) return;  // paused at the connection cap
    // Out of descriptors or memory: back off as Go does, up to a second,
    // then try again; the acceptor never stops for good.
    self->accept_backoff_ms = self->accept_backoff_ms == 0 ? 5 : std::min(self->accept_backoff_ms * 2, 1000);
    self->log(fmt::format("http: Accept error: {}; retrying in {}ms\n", lower_first(ec.message()),
                          self->accept_backoff_ms));
    if (!self->backoff_timer) self->backoff_timer = std::make_unique<asio::steady_timer>(self->acceptor->get_executor());
    self->backoff_timer->expires_after(std::chrono::milliseconds(self->accept_backoff_ms));
    self->backoff_timer->async_wait([self](error_code ec) {
      if (ec || !self->acceptor->is_open()) return self->end_serving(std::nullopt);
      self->accept();
    });
  });
}

// Takes the queued connections (close-on-exec from the start, so no child
// process inherits one): would_block when the queue is empty, in_progress
// when paused at the cap, another error to back off on. As many a turn as
// the listen queue holds: taking one is cheap (a TLS handshake waits for a
// turn of its own), while a listen queue left to fill up drops the SYNs
// past it, and each client dropped tries again only a second or more later.
error_code Listener::Impl::accept_ready() {
  for (int taken = 0; taken < SOMAXCONN; ++taken) {
    if (capped()) {
      std::lock_guard lock(server->pause_mu);
      if (server->pause_if_full(shared_from_this())) return asio::error::in_progress;
    }
    int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return asio::error::would_block;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;  // died in the queue
      return error_code(e, boost::system::system_category());
    }
    accept_backoff_ms = 0;
    // Every write leaves at once: a write that ends an answer must not wait
    // for the client to acknowledge an earlier one, which a client delays
    // by up to 40 ms (a TLS stream corks its socket while it writes more
    // than a record, so large answers still leave in full segments).
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto ex = server->pick_io().get_executor();
    std::shared_ptr<ConnBase> conn;
    Socket* sock;
    if (ssl_ctx) {
      auto c = std::make_shared<Conn<TlsStream>>(shared_from_this(), ex);
      sock = &c->stream().socket();
      conn = c;
    } else {
      auto c = std::make_shared<Conn<PlainStream>>(shared_from_this(), ex);
      sock = &c->stream().socket();
      conn = c;
    }
    error_code ec;
    sock->assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    if (added(conn.get(), conn)) asio::post(conn->io_executor(), [conn] { conn->start(); });
  }
  return asio::error::would_block;  // more may wait: give other work its turn first
}

bool Server::Impl::pause_if_full(const std::shared_ptr<Listener::Impl>& l) {
  if (capped_open.load() < conn_cap) return false;
  // Said once when the listeners stop (the first to pause), and at most
  // once a minute by a server that keeps meeting its cap.
  const auto now = std::chrono::steady_clock::now();
  if (paused.empty() && (!cap_logged || now - *cap_logged >= std::chrono::minutes(1))) {
    cap_logged = now;
    l->log(fmt::format("http: connection cap of {} reached; new clients wait in the listen queue until a "
                       "connection closes\n",
                       conn_cap));
  }
  paused.push_back(l);
  return true;
}

void Server::Impl::capped_closed() {
  std::vector<std::shared_ptr<Listener::Impl>> resume;
  {
    std::lock_guard lock(pause_mu);
    capped_open.fetch_sub(1);
    resume.swap(paused);
  }
  for (auto& l : resume) {
    if (l->server_alive.load()) asio::post(l->acceptor->get_executor(), [l] { l->accept(); });
  }
}

// ---- Listener

Listener::~Listener() = default;

std::string Listener::Addr() const { return impl_->addr; }

base::Result<> Listener::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->serve_ended; });
  if (impl_->serve_error) return base::Fail(*impl_->serve_error);
  return {};
}

base::Result<> Listener::Shutdown(const base::Context& ctx) {
  if (!impl_->server_alive.load()) return {};
  impl_->stop_accepting();
  for (auto& c : impl_->live()) c->soft_shutdown();
  auto drained = [&](const base::Context& until) {
    std::unique_lock lock(impl_->mu);
    return until.Wait(impl_->cv, lock, [&] { return impl_->conns.empty(); });
  };
  if (auto deadline = ctx.Deadline()) {
    // Parked answers are built while time remains, each begun only when
    // the pace of those before it says it ends before the last fifth of the
    // time (at most 2 s); those not begun by then are closed without an
    // answer, so the ones under way can finish in time.
    const auto left = *deadline - std::chrono::steady_clock::now();
    const auto reserve = std::min<std::chrono::steady_clock::duration>(left / 5, std::chrono::seconds(2));
    impl_->server->pace_until(*deadline - reserve);
    auto [early, release] = base::Context::WithDeadline(ctx, *deadline - reserve);
    const bool done = drained(early);
    release();
    if (done) return {};
    for (auto& c : impl_->live()) c->close_unanswered();
  }
  if (drained(ctx)) return {};
  for (auto& c : impl_->live()) c->hard_close();
  return base::Fail(ctx.Err().value_or(base::ErrDeadlineExceeded));
}

void Listener::Close() {
  if (!impl_->server_alive.load()) return;
  impl_->stop_accepting();
  for (auto& c : impl_->live()) c->hard_close();
}

std::uint64_t Server::Faults() const { return impl_->faults.load(std::memory_order_relaxed); }

std::size_t Listener::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

// ---- Server

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  // OpenSSL writes to sockets with plain write(): a vanished peer must not
  // end the process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->conn_cap = opts.max_connections;
  impl_->handshake_cap = opts.max_handshakes;
  impl_->handshake_turn = opts.handshake_turn;
  impl_->body_budget = opts.body_budget_bytes;
  impl_->pool = std::make_unique<WorkerPool>(
      opts.workers, [impl = impl_.get()](const char* what) { impl->fault("task on a worker failed", what); });
  for (int i = 0; i < std::max(1, opts.io_threads); ++i) {
    impl_->ios.push_back(std::make_unique<asio::io_context>(1));
    impl_->work.push_back(asio::make_work_guard(*impl_->ios.back()));
  }
  for (auto& io : impl_->ios) {
    impl_->io_threads.emplace_back([impl = impl_.get(), io = io.get()] {
      // A connection's own errors end that connection (its stream's guard);
      // anything else a handler throws is counted here and the loop goes on.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          impl->fault("I/O handler failed", e.what());
        } catch (...) {
          impl->fault("I/O handler failed", "unknown exception");
        }
      }
    });
  }
}

Server::~Server() {
  std::vector<std::shared_ptr<Listener::Impl>> ls;
  {
    std::lock_guard lock(impl_->mu);
    ls = impl_->listeners;
  }
  for (auto& l : ls) {
    l->stop_accepting();
    for (auto& c : l->live()) c->hard_close();
  }
  // Let the closes run and the answers held elsewhere be let go, then stop
  // the workers while I/O still runs (a streaming handler waits on it),
  // then the I/O threads.
  for (auto& l : ls) {
    std::unique_lock lock(l->mu);
    l->cv.wait_for(lock, std::chrono::seconds(2), [&] { return l->conns.empty(); });
  }
  impl_->await_released();
  impl_->pool->Stop();
  for (auto& l : ls) {
    if (l->own_pool) l->own_pool->Stop();
  }
  impl_->work.clear();
  for (auto& io : impl_->ios) io->stop();
  for (auto& t : impl_->io_threads) t.join();
  for (auto& l : ls) {
    l->server_alive = false;
    l->acceptor.reset();
    l->backoff_timer.reset();
  }
  impl_->ios.clear();
}

base::Result<std::shared_ptr<Listener>> Server::Listen(ListenerConfig cfg) {
  const std::string address = cfg.address;
  auto fail = [&](std::string_view op, const error_code& ec) {
    return base::Fail(fmt::format("listen tcp {}: {}{}{}", address, op, op.empty() ? "" : ": ", lower_first(ec.message())));
  };
  if (!cfg.handler) return base::Fail(fmt::format("httpd: listener {} has no handler", cfg.name));
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail(fmt::format("listen tcp {}: address {}: missing port in address", address, address));
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = port_text.empty() ? 0 : std::stoul(port_text, &used);
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return base::Fail(fmt::format("listen tcp {}: address {}: invalid port", address, port_text));
  }
  tcp::endpoint ep;
  bool dual_stack = false;
  error_code ec;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    dual_stack = true;
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(*impl_->ios.front());
      auto results = resolver.resolve(host, port_text.empty() ? "0" : port_text, ec);
      if (ec || results.empty()) return fail("lookup " + host, ec ? ec : asio::error::host_not_found);
      ep = results.begin()->endpoint();
    }
  }

  auto l = std::make_shared<Listener::Impl>(impl_.get());
  if (cfg.tls) {
    TRY_ASSIGN(ctx, detail::NewServerContext(*cfg.tls), [&](const base::Error& e) {
      return base::Wrap(e, fmt::format("listener {}", cfg.name));
    });
    l->ssl_ctx = std::move(ctx);
  }
  auto& acc = *l->acceptor;
  // Close-on-exec from the start: no child process inherits the socket.
  auto open = [&](tcp protocol) {
    int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return error_code(errno, boost::system::system_category());
    error_code e;
    acc.assign(protocol, fd, e);
    if (e) ::close(fd);
    return e;
  };
  ec = open(ep.protocol());
  if (ec && dual_stack) {
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    dual_stack = false;
    ec = open(ep.protocol());
  }
  if (ec) return fail("socket", ec);
  l->protocol = ep.protocol();
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dual_stack) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  l->addr = endpoint_text(acc.local_endpoint(ec));
  l->value = std::make_shared<const std::any>(cfg.value);
  if (cfg.workers > 0) {
    l->own_pool = std::make_unique<WorkerPool>(
        cfg.workers, [impl = impl_.get()](const char* what) { impl->fault("task on a worker failed", what); });
  }
  l->cfg = std::move(cfg);
  {
    std::lock_guard lock(impl_->mu);
    impl_->listeners.push_back(l);
  }
  asio::post(acc.get_executor(), [l] { l->accept(); });
  return std::make_shared<Listener>(l);
}

}  // namespace httpd
