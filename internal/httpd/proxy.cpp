// The reverse proxy: upstream connections and tunnels live on one I/O
// context of their own (one thread for every proxy of the process); a
// request's worker waits for each step of its exchange there.
#include "internal/httpd/proxy.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/threadname.h"
#include "internal/httpd/exchange.h"
#include "internal/httpd/proxy_head.h"

namespace httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;
using unix_sock = asio::local::stream_protocol;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;  // one upstream read of an answer
constexpr std::size_t kTunnelBuf = 8 * 1024;   // each direction of a tunnel

// The proxies' I/O context and its thread, for the life of the process.
class proxyIO {
 public:
  static proxyIO& get() {
    // OpenSSL first: its clean-up at exit must come after this thread ended.
    static const bool sslReady = OPENSSL_init_ssl(0, nullptr) == 1;
    // Built on the first call, which also starts the thread. Function statics are destroyed in
    // reverse order, so this one goes before OpenSSL's own exit handler runs.
    static proxyIO io;
    (void)sslReady;
    return io;
  }
  asio::io_context& ctx() { return io_; }
  ~proxyIO() {
    // stop() makes run() return without draining the queue, so handlers still pending at process
    // exit do not run. The join must finish before io_ is destroyed.
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The work guard keeps run() from returning while no operation is pending; without it the thread
  // would end before the first post.
  proxyIO()
      : work_(asio::make_work_guard(io_)), thread_([this] {
          base::NameThisThread("proxy io");
          io_.run();
          OPENSSL_thread_stop();  // this thread's OpenSSL state, before the process ends
        }) {}
  // Declared first, so it is built before the guard and the thread that use it and destroyed after
  // them.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// Runs fn on the proxies' thread and waits for the value it hands to done.
template <typename T, typename Fn>
T onIO(Fn fn) {
  // The promise is shared because done is copied into several handlers. Each path of fn must call
  // done exactly once: a second set_value throws, and dropping every copy uncalled makes get()
  // throw broken_promise. Calling onIO from the proxies' own thread would deadlock, as that thread
  // would wait for a task only it can run.
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::post(proxyIO::get().ctx(), [p, fn = std::move(fn)]() mutable { fn([p](T v) { p->set_value(std::move(v)); }); });
  return f.get();
}

// One upstream connection; every call on the proxies' thread.
class upConn {
 public:
  using IoDone = std::function<void(error_code, std::size_t)>;
  virtual ~upConn() = default;
  // Completes as soon as some bytes have come. The caller keeps both the connection and the memory
  // behind b alive until done runs.
  virtual void read_some(asio::mutable_buffer b, IoDone done) = 0;
  // Takes views, not bytes: what they point at must stay valid until done runs.
  virtual void write(std::vector<asio::const_buffer> b, IoDone done) = 0;
  virtual void close() = 0;
  virtual void cancel() = 0;  // the pending operations end with operation_aborted
  // Stamped by putIdle and compared with IdleTimeout by takeIdle; it has no meaning while the
  // connection is in use.
  std::chrono::steady_clock::time_point idle_since;
};

// One body for TCP, Unix and TLS: get_lowest_layer reaches the plain socket beneath a TLS stream,
// so close and cancel act on the socket in all three cases.
template <typename S>
class sockConn final : public upConn {
 public:
  template <typename... A>
  explicit sockConn(A&&... a) : s(std::forward<A>(a)...) {}
  ~sockConn() override { close(); }
  void read_some(asio::mutable_buffer b, IoDone done) override { s.async_read_some(b, std::move(done)); }
  // async_write goes on until every buffer is sent or an error comes, so without an error n is the
  // full size and callers need no loop.
  void write(std::vector<asio::const_buffer> b, IoDone done) override {
    auto keep = std::make_shared<std::vector<asio::const_buffer>>(std::move(b));
    asio::async_write(s, *keep, [keep, done = std::move(done)](error_code ec, std::size_t n) { done(ec, n); });
  }
  void close() override {
    error_code ec;
    auto& low = beast::get_lowest_layer(s);
    // The check makes a repeated close harmless, which matters because the destructor closes again
    // after an explicit close.
    if (low.is_open()) {
      low.shutdown(asio::socket_base::shutdown_both, ec);
      low.close(ec);
    }
  }
  void cancel() override {
    error_code ec;
    beast::get_lowest_layer(s).cancel(ec);
  }
  S s;
};

using tcpConn = sockConn<tcp::socket>;
using unixConn = sockConn<unix_sock::socket>;
using tlsConn = sockConn<ssl::stream<tcp::socket>>;

// The status, fields and body bytes of one upstream answer.
class answerParser final : public http::basic_parser<false> {
 public:
  int status = 0;
  Headers headers;
  // Filled by the two body callbacks below and emptied by Serve after each read, so it holds about
  // one read's worth rather than the whole answer.
  std::string body;  // bytes parsed and not yet passed on

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    // By the time a trailer comes the headers have already been copied to the client's response,
    // so adding it here could not reach the client.
    if (is_header_done()) return;  // a trailer
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view b, error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  // The chunk framing is already stripped here, so chunked and plain bodies look the same to
  // Serve. Returning the full size tells the parser that all of b was taken.
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(error_code&) override {}
};

ProxyFailure failureOf(const error_code& ec, bool dial, bool unix, bool timedOut, std::string_view what) {
  ProxyFailure f;
  f.Dial = dial;
  f.Unix = unix;
  // A timeout is either our own timer having fired or the system reporting one itself.
  f.Timeout = timedOut || ec == asio::error::timed_out;
  // Parser, TLS and name look-up errors have categories of their own; their numbers are not errno
  // values, so Errno stays 0 for them.
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category())
    f.Errno = ec.value();
  // When our timer cancels an operation, ec is operation_aborted, whose errno says "cancelled". It
  // is turned into ETIMEDOUT, and the text reads, say, "dial tcp example.com: i/o timeout", so
  // callers see the cause and not the means.
  if (f.Timeout && (f.Errno == 0 || ec == asio::error::operation_aborted)) f.Errno = ETIMEDOUT;
  f.Text = fmt::format("{}: {}", what, f.Timeout && ec == asio::error::operation_aborted ? "i/o timeout" : ec.message());
  return f;
}

// ---- tunnels

class tunnel final : public Tunnel, public std::enable_shared_from_this<tunnel> {
 public:
  tunnel(std::unique_ptr<HijackedConn> client, std::unique_ptr<upConn> up)
      : client_(std::move(client)), up_(std::move(up)), from_client_(kTunnelBuf), from_up_(kTunnelBuf) {
    // Gives LastActivity the opening time until the first bytes come.
    touch();
  }
  ~tunnel() {
    // Last owner gone: the upstream socket closes with it on whatever
    // thread drops it; no operation is in flight by then.
    if (client_) client_->Close();
  }

  void start(std::string pendingToClient);
  void close() {
    // Either copy direction, the opener and CloseTunnels may all get here, on different threads;
    // the exchange lets only the first do the teardown. Operations ended by it call close() again
    // and return at this line.
    if (closed_.exchange(true)) return;
    client_->Close();
    // The upstream socket is used on the proxies' thread only, so its close is posted there; self
    // keeps the tunnel alive until that has run.
    asio::post(proxyIO::get().ctx(), [self = shared_from_this()] { self->up_->close(); });
    // Takes the list's mutex, which is not recursive: close() must not be called with that mutex
    // held.
    unlist();
  }
  void Close() override { close(); }
  bool Closed() const override { return closed_.load(); }
  std::chrono::steady_clock::time_point LastActivity() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_.load()));
  }

 private:
  // One clock read per chunk read, on whichever side it came.
  void touch() { last_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  // One direction as a loop of callbacks: read, write upstream, then read again. The next read
  // starts only after the write has ended, so from_client_ has one user at a time and a slow
  // upstream holds the client back. Each callback holds self, which keeps the tunnel and its
  // buffers alive.
  void clientToUp() {
    client_->ReadAsync(from_client_.data(), from_client_.size(), [self = shared_from_this()](base::Result<std::size_t> n) {
      // An empty read counts as the end of the client's side. There is no half-closed state: when
      // one side ends, the whole tunnel closes.
      if (!n || *n == 0 || self->closed_) return self->close();
      self->touch();
      asio::post(proxyIO::get().ctx(), [self, n = *n] {
        if (self->closed_) return;
        self->up_->write({asio::buffer(self->from_client_.data(), n)}, [self](error_code ec, std::size_t) {
          if (ec) return self->close();
          self->clientToUp();
        });
      });
    });
  }
  // The other direction, with the same pacing: no new upstream read until the client write has
  // ended. The next round is posted because the write's callback may run on another thread than
  // the one up_ belongs to.
  void upToClient() {
    up_->read_some(asio::buffer(from_up_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec || self->closed_) return self->close();
      self->touch();
      self->client_->WriteAsync(std::string(self->from_up_.data(), n), [self](base::Result<> r) {
        if (!r) return self->close();
        asio::post(proxyIO::get().ctx(), [self] { self->upToClient(); });
      });
    });
  }
  void unlist();

  std::unique_ptr<HijackedConn> client_;
  std::unique_ptr<upConn> up_;
  std::vector<char> from_client_, from_up_;
  std::atomic<bool> closed_{false};
  std::atomic<std::chrono::steady_clock::rep> last_{0};  // LastActivity since the clock's epoch
};

// Holds a reference to each open tunnel, so a tunnel runs on even if its opener drops the handle;
// close() takes it out again.
struct tunnelList {
  std::mutex mu;
  std::set<std::shared_ptr<tunnel>> open;
};
tunnelList& tunnels() {
  static tunnelList t;
  return t;
}

void tunnel::unlist() {
  // Declared before the lock and so released after it: should this be the last reference, the
  // destructor runs with the mutex free.
  auto self = shared_from_this();
  std::lock_guard lock(tunnels().mu);
  tunnels().open.erase(self);
}

void tunnel::start(std::string pendingToClient) {
  {
    std::lock_guard lock(tunnels().mu);
    // Must come before any I/O starts. Otherwise a tunnel that failed at once would unlist itself
    // first and then be inserted, staying in the list although closed.
    tunnels().open.insert(shared_from_this());
  }
  auto go = [self = shared_from_this()] {
    self->clientToUp();
    asio::post(proxyIO::get().ctx(), [self] { self->upToClient(); });
  };
  if (pendingToClient.empty()) return go();
  // Neither direction starts until these bytes are written, so the 101 head reaches the client
  // ahead of anything read from the upstream later.
  client_->WriteAsync(std::move(pendingToClient), [self = shared_from_this(), go](base::Result<> r) {
    if (!r) return self->close();
    go();
  });
}

}  // namespace

// ---- the proxy

struct ReverseProxy::Impl : std::enable_shared_from_this<ReverseProxy::Impl> {
  ProxyUpstream up;
  ErrorHandler onError;
  std::string dialHost, dialPort;
  // Set by the constructor for an "https" upstream only; dial() dereferences it in just that case.
  std::optional<ssl::context> tls;

  mutable std::mutex mu;
  // The newest is at the back, the oldest at the front. Guarded by mu.
  std::deque<std::unique_ptr<upConn>> idle;

  std::unique_ptr<upConn> takeIdle() {
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    // Takes the most recently used first, as it is the least likely to have been closed by the
    // upstream. No timer clears the list: with a limit of 90 s and entries idle for 100 s and 5 s,
    // the 5 s one is returned and the old one stays until a later call reaches it or putIdle
    // pushes it out.
    while (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      if (now - c->idle_since < up.IdleTimeout) return c;
      asio::post(proxyIO::get().ctx(), [c = std::shared_ptr<upConn>(std::move(c))] { c->close(); });
    }
    return nullptr;
  }
  void putIdle(std::unique_ptr<upConn> c) {
    c->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    // A full list gives up its oldest entry: with MaxIdle 16 and 16 kept, the front one is closed
    // and the newcomer makes 16 again.
    if (idle.size() >= up.MaxIdle) {
      asio::post(proxyIO::get().ctx(), [c = std::shared_ptr<upConn>(std::move(idle.front()))] { c->close(); });
      idle.pop_front();
    }
    idle.push_back(std::move(c));
  }

  // A new connection, or the failure of the dial (or of the TLS handshake).
  std::variant<std::unique_ptr<upConn>, ProxyFailure> dial();
};

namespace {

// Dial steps share one deadline: a timer that cancels whatever is pending.
struct dialState {
  explicit dialState(asio::io_context& io) : timer(io), resolver(io) {}
  asio::steady_timer timer;
  tcp::resolver resolver;
  // Plain bools suffice, since each handler that touches them runs on the proxies' one thread.
  bool timedOut = false;
  // Cancelling a timer does not recall a handler that is already queued with no error; that
  // handler sees this flag and leaves the connection alone.
  bool finished = false;
};

}  // namespace

std::variant<std::unique_ptr<upConn>, ProxyFailure> ReverseProxy::Impl::dial() {
  using Out = std::variant<std::unique_ptr<upConn>, ProxyFailure>;
  auto& io = proxyIO::get().ctx();
  if (!up.UnixSocket.empty()) {
    // Capturing this and io by reference holds because the worker stays blocked in onIO until done
    // has been called.
    return onIO<Out>([this, &io](auto done) {
      auto c = std::make_shared<std::unique_ptr<unixConn>>(std::make_unique<unixConn>(io));
      auto st = std::make_shared<dialState>(io);
      st->timer.expires_after(up.DialTimeout);
      st->timer.async_wait([st, c](error_code ec) {
        if (ec || st->finished) return;
        st->timedOut = true;
        error_code ignored;
        (*c)->s.cancel(ignored);
      });
      (*c)->s.async_connect(unix_sock::endpoint(up.UnixSocket), [st, c, done](error_code ec) {
        st->finished = true;
        st->timer.cancel();
        if (ec) return done(Out(failureOf(ec, true, true, st->timedOut, "dial unix " + std::string())));
        done(Out(std::unique_ptr<upConn>(std::move(*c))));
      });
    });
  }
  const bool https = up.Scheme == "https";
  return onIO<Out>([this, &io, https](auto done) {
    auto st = std::make_shared<dialState>(io);
    std::shared_ptr<tcpConn> plain;
    std::shared_ptr<tlsConn> secure;
    if (https) secure = std::make_shared<tlsConn>(io, *tls);
    else plain = std::make_shared<tcpConn>(io);
    // The TCP socket of whichever kind was made, so that look-up, connect and cancel are written
    // once for plain and TLS.
    auto sock = [plain, secure]() -> tcp::socket& { return plain ? plain->s : secure->s.next_layer(); };
    st->timer.expires_after(up.DialTimeout);
    // A single deadline covers look-up, connect and handshake together. The handler does not know
    // which step is pending, so it cancels both the resolver and the socket.
    st->timer.async_wait([st, sock](error_code ec) {
      if (ec || st->finished) return;
      st->timedOut = true;
      st->resolver.cancel();
      error_code ignored;
      sock().cancel(ignored);
    });
    // dialStep is false for the handshake: by then a connection exists, so the failure must not be
    // reported as Dial.
    auto fail = [st, done](error_code ec, bool dialStep, std::string what) {
      st->finished = true;
      st->timer.cancel();
      done(Out(failureOf(ec, dialStep, false, st->timedOut, what)));
    };
    st->resolver.async_resolve(
        dialHost, dialPort, [this, st, sock, plain, secure, done, fail](error_code ec, tcp::resolver::results_type res) {
          if (ec) return fail(ec, true, "dial tcp " + dialHost);
          // Tries the resolved addresses in turn until one connects; ec is set only if none did.
          asio::async_connect(sock(), res, [this, st, plain, secure, done, fail](error_code ec, const tcp::endpoint&) {
            if (ec) return fail(ec, true, "dial tcp " + up.Host);
            if (plain) {
              st->finished = true;
              st->timer.cancel();
              return done(Out(std::unique_ptr<upConn>(new tcpConn(std::move(plain->s)))));
            }
            SSL* s = secure->s.native_handle();
            // Names the host in the handshake, so a server with several certificates can pick the
            // right one. It must be set before the handshake starts, as must the check below.
            SSL_set_tlsext_host_name(s, dialHost.c_str());
            // Makes verification compare the certificate's name with the host; verify_peer by
            // itself checks only the chain and would accept a valid certificate for another name.
            SSL_set1_host(s, dialHost.c_str());
            secure->s.async_handshake(ssl::stream_base::client, [st, secure, done, fail](error_code ec) {
              if (ec) return fail(ec, false, "tls handshake");
              st->finished = true;
              st->timer.cancel();
              // The stream cannot move: hand over the one object, emptied here.
              auto owned = std::make_unique<tlsConn>(std::move(secure->s));
              done(Out(std::unique_ptr<upConn>(std::move(owned))));
            });
          });
        });
  });
}

ReverseProxy::ReverseProxy(ProxyUpstream up, ErrorHandler onError) : impl_(std::make_shared<Impl>()) {
  impl_->up = std::move(up);
  impl_->onError = std::move(onError);
  std::string_view hp = impl_->up.Host;
  std::string host(hp), port = impl_->up.Scheme == "https" ? "443" : "80";
  // Bracketed IPv6: "[::1]:8443" has its "]" at index 4, giving host "::1" and port "8443";
  // without ":port" the scheme's default stays.
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    host = std::string(hp.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < hp.size() && hp[close + 1] == ':')
      port = std::string(hp.substr(close + 2));
  } else if (auto colon = hp.rfind(':'); colon != std::string_view::npos && hp.find(':') == colon) {
    host = std::string(hp.substr(0, colon));
    port = std::string(hp.substr(colon + 1));
  }
  impl_->dialHost = host;
  impl_->dialPort = port;
  if (impl_->up.Scheme == "https") {
    impl_->tls.emplace(ssl::context::tls_client);
    impl_->tls->set_default_verify_paths();
    // An OpenSSL client context does not by default fail on a bad certificate; this makes the
    // handshake fail, and the host name check set in dial() depends on it.
    impl_->tls->set_verify_mode(ssl::verify_peer);
  }
}

// Closes only the idle connections. Tunnels own their connections and are held by the process-wide
// list, so they outlive the proxy that opened them.
ReverseProxy::~ReverseProxy() {
  std::lock_guard lock(impl_->mu);
  for (auto& c : impl_->idle) asio::post(proxyIO::get().ctx(), [c = std::shared_ptr<upConn>(std::move(c))] { c->close(); });
  impl_->idle.clear();
}

std::size_t ReverseProxy::IdleConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

std::size_t ReverseProxy::OpenTunnels() {
  std::lock_guard lock(tunnels().mu);
  return tunnels().open.size();
}

void ReverseProxy::CloseTunnels() {
  std::set<std::shared_ptr<tunnel>> all;
  {
    std::lock_guard lock(tunnels().mu);
    // Closes from a copy, because close() locks this same mutex and erases from this same set. The
    // copy also keeps each tunnel alive through its close.
    all = tunnels().open;
  }
  for (const auto& t : all) t->close();
}

namespace {

struct ioResult {
  error_code ec;
  std::size_t n = 0;
  bool timedOut = false;  // ec comes from the limit running out
};

// One operation on c, started by start(handler) on the proxies' thread and
// cancelled when it makes no progress within limit.
template <typename Start>
ioResult bounded(upConn& c, std::chrono::milliseconds limit, Start start) {
  // c and the caller's buffers may be held by reference, because the worker waits in onIO until
  // the operation has ended, even after a cancel.
  return onIO<ioResult>([&c, limit, start = std::move(start)](auto done) {
    auto timer = std::make_shared<asio::steady_timer>(proxyIO::get().ctx(), limit);
    auto state = std::make_shared<std::pair<bool, bool>>(false, false);  // (finished, fired)
    timer->async_wait([&c, state](error_code ec) {
      if (ec || state->first) return;  // c may be gone once finished
      state->second = true;
      c.cancel();
    });
    start([timer, state, done](error_code ec, std::size_t n) {
      state->first = true;
      timer->cancel();
      // Both are needed: an operation that succeeded just as the timer fired still counts as a
      // success.
      done(ioResult{ec, n, ec && state->second});
    });
  });
}

ioResult readSome(upConn& c, char* buf, std::size_t n, std::chrono::milliseconds limit) {
  return bounded(c, limit, [&c, buf, n](auto handler) { c.read_some(asio::buffer(buf, n), std::move(handler)); });
}
ioResult writeAll(upConn& c, std::string_view head, std::string_view body, std::chrono::milliseconds limit) {
  return bounded(c, limit, [&c, head, body](auto handler) {
    // Head and body go out in one gathered write without being joined in memory; an empty body
    // adds nothing.
    c.write({asio::buffer(head.data(), head.size()), asio::buffer(body.data(), body.size())}, std::move(handler));
  });
}

}  // namespace

// Works in three stages: send the request and read until the answer's head is whole, then either
// turn the connection into a tunnel or stream the body. conn has one owner throughout, and each
// exit moves it to the pool, to the tunnel or to a posted close.
std::shared_ptr<Tunnel> ReverseProxy::Serve(Request& r, Response& w, const ProxyRequest& out) {
  Impl& p = *impl_;
  auto fail = [&](const ProxyFailure& f) {
    p.onError(r, w, f);
    return std::shared_ptr<Tunnel>();
  };
  const Headers& in = r.Header();
  const bool upgrade = ProxyWantsUpgrade(in);
  // The whole body is read before connecting: its size goes into the request head, and a second
  // attempt can send the same bytes again.
  auto body = r.ReadBody(std::numeric_limits<std::size_t>::max());
  if (!body) return fail(ProxyFailure{.Text = "read request body: " + body.error().Text()});
  const std::string head = ProxyRequestHead(r.Method(), p.up, out, in, body->size());

  // A kept connection the upstream closed meanwhile fails before a byte of
  // the answer: the request then goes once more on a new connection.
  std::unique_ptr<upConn> conn;
  std::optional<answerParser> parser;
  std::vector<char> buf(kReadChunk);
  std::string leftover;  // bytes past the answer's head (a tunnel's first frames)
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    // Only the first attempt looks in the pool, so the second cannot meet another stale connection
    // and the loop ends after two at most.
    conn = attempt == 0 ? p.takeIdle() : nullptr;
    if (conn) {
      reused = true;
    } else {
      auto d = p.dial();
      if (auto* f = std::get_if<ProxyFailure>(&d)) return fail(*f);
      conn = std::move(std::get<std::unique_ptr<upConn>>(d));
    }
    auto sent = writeAll(*conn, head, *body, p.up.IOTimeout);
    bool gotByte = false;
    error_code ec = sent.ec;
    bool timedOut = sent.timedOut;
    if (!ec) {
      parser.emplace();
      parser->header_limit(1 << 20);
      // Lifts Beast's built-in cap on body size, so a long download is not cut off.
      parser->body_limit(boost::none);
      // The answer to HEAD may state a Content-Length yet has no body; without this the parser
      // would wait for bytes that never come.
      if (r.Method() == "HEAD") parser->skip(true);
      while (!ec) {
        auto got = readSome(*conn, buf.data(), buf.size(), p.up.IOTimeout);
        if (got.ec) {
          ec = got.ec;
          timedOut = got.timedOut;
          break;
        }
        gotByte = true;
        std::string_view data(buf.data(), got.n);
        bool headDone = false;
        while (!data.empty()) {
          error_code pe;
          std::size_t used = parser->put(asio::buffer(data.data(), data.size()), pe);
          if (pe == http::error::need_more) break;
          if (pe) {
            ec = pe;
            break;
          }
          data.remove_prefix(used);
          if (parser->is_header_done()) {
            // An interim answer other than 101 is skipped; the real one follows.
            if (parser->status >= 100 && parser->status < 200 && parser->status != 101) {
              // A parser handles one message, so the final answer needs a new one, with its limits
              // set again. Parsing goes on in the same data, as the real head may have come in the
              // same read as the interim one.
              parser.emplace();
              parser->header_limit(1 << 20);
              parser->body_limit(boost::none);
              if (r.Method() == "HEAD") parser->skip(true);
              continue;
            }
            headDone = true;
            break;
          }
        }
        if (headDone) {
          leftover.assign(data);
          break;
        }
      }
    }
    if (!ec) break;
    auto c = std::shared_ptr<upConn>(std::move(conn));
    asio::post(proxyIO::get().ctx(), [c] { c->close(); });
    // A failed write counts too, since no byte has come by then. After a timeout, or on a new
    // connection, the failure is reported at once: neither points to a stale connection.
    if (reused && !gotByte && !timedOut && attempt == 0) continue;
    return fail(failureOf(ec, false, !p.up.UnixSocket.empty(), timedOut, "read answer"));
  }

  // The answer's head, less what belongs to the upstream connection.
  const Headers& ah = parser->headers;
  const bool switching = parser->status == 101;
  w.Header() = ProxyAnswerHeaders(ah, switching, out.KeepSetCookie);

  if (switching) {
    // The client's upgrade was not passed on, so it expects a plain answer and could make nothing
    // of tunnel bytes.
    if (!upgrade) {
      auto c = std::shared_ptr<upConn>(std::move(conn));
      asio::post(proxyIO::get().ctx(), [c] { c->close(); });
      return fail(ProxyFailure{.Text = "upstream switched protocols on a request that asked for none"});
    }
    // ProxyAnswerHeaders dropped both fields as hop-by-hop, but the client needs them in its own
    // 101.
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("Upgrade", ah.Get("Upgrade"));
    auto hijacked = w.Hijack();  // the before-head hooks run on w's headers here
    if (!hijacked) {
      auto c = std::shared_ptr<upConn>(std::move(conn));
      asio::post(proxyIO::get().ctx(), [c] { c->close(); });
      return nullptr;
    }
    std::string first = detail::SerializeHead(101, w.Header());
    // An upstream may send its first frames right behind the 101; those read along with the head
    // would be lost if not sent on here.
    first += leftover;
    auto t = std::make_shared<tunnel>(std::move(*hijacked), std::move(conn));
    t->start(std::move(first));
    return t;
  }

  // From here on a failure is no longer handed to onError; it ends in Abort.
  w.WriteHeader(parser->status);
  bool clientOK = true;
  // Once the upstream answer is whole its connection goes back to the pool
  // before the last bytes go to the client, so a client that sends its next
  // request the moment it has this answer finds the connection idle.
  auto release = [&] {
    // Reuse needs a complete answer, an upstream willing to keep the connection, and a body whose
    // end did not depend on closing. The move leaves conn null, so calling this again does
    // nothing.
    if (conn && parser->is_done() && parser->keep_alive() && !parser->need_eof()) p.putIdle(std::move(conn));
  };
  auto pass = [&] {
    release();
    if (parser->body.empty() || !clientOK) return;
    // The exchange leaves body empty for the next read. Flushing every piece lets a slow,
    // continuous answer reach the client as it arrives.
    if (!w.WriteMoved(std::exchange(parser->body, {})) || !w.Flush()) clientOK = false;
  };
  error_code ec;
  // Body bytes that came along with the head go through the parser before any new read: if the
  // head took 300 bytes of a 1000-byte read, the other 700 are handled here.
  if (!leftover.empty() && !parser->is_done()) {
    std::string_view data = leftover;
    while (!data.empty() && !ec && !parser->is_done()) {
      error_code pe;
      std::size_t used = parser->put(asio::buffer(data.data(), data.size()), pe);
      if (pe == http::error::need_more) break;
      if (pe) ec = pe;
      data.remove_prefix(used);
    }
  }
  pass();
  bool stalled = false;
  // conn is not null inside the loop: release() moves it away only once the parser is done, which
  // also ends the loop. Each read has a fresh limit, so an answer that keeps sending may take
  // longer than IOTimeout in all.
  while (!ec && clientOK && !parser->is_done()) {
    auto got = readSome(*conn, buf.data(), buf.size(), p.up.IOTimeout);
    stalled = got.timedOut;
    if (got.ec == asio::error::eof || got.ec == ssl::error::stream_truncated) {
      error_code pe;
      // For an answer with neither a length nor chunks, the close is its normal end and put_eof
      // succeeds; if a stated length or the last chunk is still outstanding it sets an error, and
      // the answer counts as cut short.
      parser->put_eof(pe);
      ec = pe;
      break;
    }
    if (got.ec) {
      ec = got.ec;
      break;
    }
    std::string_view data(buf.data(), got.n);
    while (!data.empty() && !ec && !parser->is_done()) {
      error_code pe;
      std::size_t used = parser->put(asio::buffer(data.data(), data.size()), pe);
      if (pe == http::error::need_more) break;
      if (pe) ec = pe;
      data.remove_prefix(used);
    }
    pass();
  }
  if (ec || !clientOK) {
    // An answer cut short: the client sees it end early.
    if (ec) base::Logf("httpd: proxy {}: answer body: {}", p.up.Host, stalled ? "i/o timeout" : ec.message());
    w.Abort();
    // Already null when the answer was complete and only the last write to the client failed: the
    // upstream connection is still good and stays in the pool.
    if (conn) {
      auto c = std::shared_ptr<upConn>(std::move(conn));
      asio::post(proxyIO::get().ctx(), [c] { c->close(); });
    }
    return nullptr;
  }
  release();
  // Still held when the answer was complete but the connection cannot be reused, as after
  // "Connection: close" or a body that ended with the close.
  if (conn) {
    auto c = std::shared_ptr<upConn>(std::move(conn));
    asio::post(proxyIO::get().ctx(), [c] { c->close(); });
  }
  return nullptr;
}

}  // namespace httpd
