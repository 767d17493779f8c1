// The listeners and the server: binding, accepting under the connection
// cap (and resuming below it), graceful shutdown and close, and the I/O
// threads and worker pool the connections run on.
#include "internal/httpd/server.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/base/log.h"
#include "internal/base/threadname.h"
#include "internal/httpd/conn_internal.h"

namespace httpd {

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

namespace {

// Handlers run in the order their requests came, as many at once as there
// are workers; one that throws is counted as a fault and its worker goes on.
std::unique_ptr<base::WorkerPool> workerPool(Server::Impl& impl, int workers, std::string name) {
  return std::make_unique<base::WorkerPool>(base::WorkerPool::Options{
      .Threads = static_cast<std::size_t>(std::max(1, workers)),
      .OnFault = [impl = &impl](const char* what) { impl->fault("task on a worker failed", what); },
      .Name = std::move(name)});
}

}  // namespace

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  // OpenSSL writes to sockets with plain write(): a vanished peer must not
  // end the process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->conn_cap = opts.max_connections;
  impl_->handshake_cap = opts.max_handshakes;
  impl_->handshake_turn = opts.handshake_turn;
  impl_->bodies = std::make_unique<BodyBudget>(opts.body_budget_bytes, opts.body_budget_per_peer > 0
                                                                         ? opts.body_budget_per_peer
                                                                         : opts.body_budget_bytes / 8);
  impl_->pool = workerPool(*impl_, opts.workers, "worker");
  for (int i = 0; i < std::max(1, opts.io_threads); ++i) {
    impl_->ios.push_back(std::make_unique<asio::io_context>(1));
    impl_->work.push_back(asio::make_work_guard(*impl_->ios.back()));
  }
  for (auto& io : impl_->ios) {
    impl_->io_threads.emplace_back([impl = impl_.get(), io = io.get()] {
      base::NameThisThread("io");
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
    l->own_pool = workerPool(*impl_, cfg.workers, cfg.name + " worker");
  }
  // A listener's own budget is its one peer's (the loopback admin).
  if (cfg.body_budget_bytes > 0) l->own_bodies = std::make_unique<BodyBudget>(cfg.body_budget_bytes, 0);
  l->cfg = std::move(cfg);
  {
    std::lock_guard lock(impl_->mu);
    impl_->listeners.push_back(l);
  }
  asio::post(acc.get_executor(), [l] { l->accept(); });
  return std::make_shared<Listener>(l);
}

}  // namespace httpd
