// One connection of a listener (internal to httpd): the request parser and
// the connection template over the plain and the TLS stream. Its reading
// side (handshake, header, body, dispatch, close) is conn_read.cpp, its
// answering side (writes, parked answers, hijacking) conn_write.cpp.
#pragma once

#include "internal/httpd/net_internal.h"
#include "internal/httpd/tls_stream.h"

namespace httpd {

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
  // A body takes its bytes from the budget as they come.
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

  void start() override;

  // ---- Exchange (called from worker threads)

  base::Result<> Send(detail::Wire bytes, std::optional<TimePoint> deadline) override;

  void SendAsync(detail::Wire bytes, std::optional<TimePoint> deadline,
                 std::function<void(base::Result<>)> done) override;

  void Finish(detail::Wire bytes, bool close_after, std::optional<TimePoint> deadline,
              std::function<void()> sent) override;
  void Park(std::weak_ptr<detail::DeferredState> st) override;

  void RunOnWorker(std::function<void()> fn) override { l_->run_on_worker(std::move(fn)); }

  bool BeginDeferredAnswer(detail::DeferredState& st) override;
  std::unique_ptr<HijackedConn> Hijack() override;

  // ---- a hijacked connection's reads and writes (on its I/O thread)

  void hijack_read(char* out, std::size_t n, std::function<void(base::Result<std::size_t>)> done);
  void hijack_write(std::string data, std::function<void(base::Result<>)> done);
  void hijack_close();
  void soft_shutdown() override;
  void hard_close() override;
  void handshake_turn() override;
  void close_unanswered() override;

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

  void arm_timer(std::chrono::steady_clock::duration d);
  void timed_out();
  void disarm_timer();
  void begin_handshake();
  void arm_handshake_timer();
  void end_turn();
  void on_handshake(error_code ec);
  void next_request();
  void begin_header();
  void on_header(error_code ec);
  void read_body();
  void on_body(error_code ec);
  void release_body_budget();
  void fail_read(error_code ec);
  bool speaks_other_version() const;
  void reject(int status, std::string_view text);
  void dispatch();
  void watch();
  void peer_gone();
  void cancel_request();
  void write(detail::Wire bytes, std::optional<TimePoint> deadline, std::function<void(base::Result<>)> done);
  void end_paced();
  void end_exchange(bool close_after);
  void linger_close();
  void linger_read();
  void close();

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
  // it holds of the body budget until the handler has it (dispatch).
  std::string body_;
  std::size_t body_reserved_ = 0;
  std::string peer_;  // BodyBudget::PeerOf the remote address
  bool body_timed_out_ = false;
  std::size_t lingered_ = 0;
  Phase phase_ = Phase::header;
  bool watching_ = false;
  bool gone_ = false;
  bool peer_done_ = false;  // the client has half-closed: close after this answer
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

}  // namespace httpd
