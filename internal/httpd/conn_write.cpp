// A connection's answering side: writes from the workers and from parked
// answers, the end of an exchange (the next request, a close, a lingering
// close), answers handed to the I/O threads in batches (SendBatch), and a
// connection taken over by its handler (Hijack).
#include <future>
#include <limits>

#include "internal/base/bufpool.h"
#include "internal/httpd/conn_internal.h"

namespace httpd {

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


template <typename Stream>
base::Result<> Conn<Stream>::Send(detail::Wire bytes, std::optional<TimePoint> deadline) {
  auto done = std::make_shared<std::promise<base::Result<>>>();
  auto fut = done->get_future();
  SendAsync(std::move(bytes), deadline, [done](base::Result<> r) { done->set_value(std::move(r)); });
  return fut.get();
}

template <typename Stream>
void Conn<Stream>::SendAsync(detail::Wire bytes, std::optional<TimePoint> deadline,
                             std::function<void(base::Result<>)> done) {
  asio::post(stream_.get_executor(),
             [self = self_ptr(), bytes = std::move(bytes), deadline, done = std::move(done)]() mutable {
               self->write(std::move(bytes), deadline, std::move(done));
             });
}

template <typename Stream>
void Conn<Stream>::Finish(detail::Wire bytes, bool close_after, std::optional<TimePoint> deadline,
                          std::function<void()> sent) {
  post_end(stream_.get_executor(), [self = self_ptr(), bytes = std::move(bytes), close_after, deadline,
                                    sent = std::move(sent)]() mutable {
    self->unpark();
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
template <typename Stream>
void Conn<Stream>::Park(std::weak_ptr<detail::DeferredState> st) {
  parked_.store(std::move(st));
  was_parked_.store(true, std::memory_order_release);
  // A shutdown or a close that came while the handler ran cancelled the
  // request then; its owner, parking after that, is told again.
  if (closing.load() || closed.load()) {
    asio::post(stream_.get_executor(), [self = self_ptr()] { self->cancel_request(); });
  }
}

template <typename Stream>
bool Conn<Stream>::BeginDeferredAnswer(detail::DeferredState& st) {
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

template <typename Stream>
void Conn<Stream>::hijack_read(char* out, std::size_t n, std::function<void(base::Result<std::size_t>)> done) {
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

template <typename Stream>
void Conn<Stream>::hijack_write(std::string data, std::function<void(base::Result<>)> done) {
  if (phase_ != Phase::hijacked) return done(base::Fail(ErrConnectionClosed));
  auto d = std::make_shared<std::string>(std::move(data));
  asio::async_write(stream_, asio::buffer(*d), [self = self_ptr(), d, done = std::move(done)](error_code ec, std::size_t) {
    if (ec) return done(base::Fail(ErrConnectionClosed));
    done({});
  });
}

template <typename Stream>
void Conn<Stream>::hijack_close() {
  asio::post(stream_.get_executor(), [self = self_ptr()] {
    if (self->phase_ == Phase::hijacked) self->phase_ = Phase::handling;  // so close() runs
    self->close();
  });
}

template <typename Stream>
void Conn<Stream>::close_unanswered() {
  asio::post(stream_.get_executor(), [self = self_ptr()] {
    auto st = self->parked();
    if (!st || st->claimed.exchange(true)) return;  // not parked, or its answer is under way
    self->close();
  });
}

template <typename Stream>
void Conn<Stream>::write(detail::Wire bytes, std::optional<TimePoint> deadline, std::function<void(base::Result<>)> done) {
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
      self->stream_.cancel();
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
template <typename Stream>
void Conn<Stream>::end_paced() {
  if (auto since = paced_since_.exchange(0); since != 0) {
    l_->server->end_paced_answer(TimePoint(TimePoint::duration(since)));
  }
}

template <typename Stream>
void Conn<Stream>::end_exchange(bool close_after) {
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
  if (phase_ == Phase::closed) return;
  if (gone_ || peer_done_) return close();
  if (close_after || closing.load()) return close();
  next_request();
}

// Closes after an answer while the client may still be sending a body
// nobody read: our side ends first, so the client gets the answer and the
// end of the stream, then what it still sends is read and dropped (at most
// the listener's body cap, for a few seconds in all) so that its sending
// does not meet a reset before it reads the answer.
template <typename Stream>
void Conn<Stream>::linger_close() {
  if (phase_ == Phase::closed || phase_ == Phase::hijacked) return;
  phase_ = Phase::lingering;
  stream_.shutdown_send();
  lingered_ = 0;
  arm_timer(kLinger);
  linger_read();
}

template <typename Stream>
void Conn<Stream>::linger_read() {
  buf_.consume(buf_.size());
  auto space = buf_.prepare(std::min<std::size_t>(kReadSlack, buf_.max_size()));
  stream_.socket().async_read_some(space, [self = self_ptr()](error_code ec, std::size_t n) {
    if (self->phase_ != Phase::lingering) return;
    self->lingered_ += n;
    if (ec || self->lingered_ > self->l_->cfg.max_body_bytes) return self->close();
    self->linger_read();
  });
}

namespace {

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

}  // namespace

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

template class Conn<PlainStream>;
template class Conn<TlsStream>;

}  // namespace httpd
