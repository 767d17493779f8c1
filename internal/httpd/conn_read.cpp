// A connection's reading side: the TLS handshake and its turn, the header
// and what it may not say, the body read whole before the handler runs
// (under the route's cap, the body budget and the body time-out), the
// dispatch to the workers, the idle and header time-outs, and the close.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/base/log.h"
#include "internal/httpd/conn_internal.h"

namespace httpd {

namespace {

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

// A body's bytes of its budget while its handler has it.
struct BodyHold {
  BodyBudget& budget;
  const std::string& peer;
  std::size_t bytes;
  void Release() { budget.Give(peer, std::exchange(bytes, 0)); }
  ~BodyHold() { Release(); }
};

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

}  // namespace

template <typename Stream>
void Conn<Stream>::start() {
  fault_->fault = [w = std::weak_ptr<Conn>(self_ptr())](const char* what) {
    auto self = w.lock();
    if (!self) return;
    self->l_->server->fault("connection error from " + self->remote_, what);
    self->close();
  };
  error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  remote_ = ec ? std::string("unknown") : endpoint_text(ep);
  if (!ec) peer_ = BodyBudget::PeerOf(ep);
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

template <typename Stream>
void Conn<Stream>::soft_shutdown() {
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

template <typename Stream>
void Conn<Stream>::hard_close() {
  asio::post(stream_.get_executor(), [self = self_ptr()] { self->close(); });
}

template <typename Stream>
void Conn<Stream>::handshake_turn() {
  asio::post(stream_.get_executor(), [self = self_ptr()] {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (self->phase_ == Phase::handshake) return self->begin_handshake();
    }
    self->l_->server->end_handshake_turn();  // closed meanwhile: the next one's
  });
}

template <typename Stream>
void Conn<Stream>::arm_timer(std::chrono::steady_clock::duration d) {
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
template <typename Stream>
void Conn<Stream>::timed_out() {
  if (phase_ == Phase::handshake) l_->log(HandshakeErrorLine(remote_, "i/o timeout"));
  if (phase_ == Phase::body) {
    body_timed_out_ = true;
    stream_.cancel();
    return;
  }
  close();
}

template <typename Stream>
void Conn<Stream>::disarm_timer() {
  ++timer_gen_;
  timer_.cancel();
}

// With a turn: the handshake itself, under the header time-out from
// now. Once it has held its turn for the server's turn length it lets
// the next connection begin and goes on to its own time-out.
template <typename Stream>
void Conn<Stream>::begin_handshake() {
  has_turn_ = true;
  const auto now = std::chrono::steady_clock::now();
  handshake_until_.reset();
  if (l_->cfg.header_timeout > std::chrono::steady_clock::duration::zero()) {
    handshake_until_ = now + l_->cfg.header_timeout;
  }
  turn_until_ = now + l_->server->handshake_turn;
  arm_handshake_timer();
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    stream_.async_handshake([self = self_ptr()](error_code ec, std::size_t) { self->on_handshake(ec); });
  }
}

template <typename Stream>
void Conn<Stream>::arm_handshake_timer() {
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

template <typename Stream>
void Conn<Stream>::end_turn() {
  if (!has_turn_) return;
  has_turn_ = false;
  l_->server->end_handshake_turn();
}

template <typename Stream>
void Conn<Stream>::on_handshake(error_code ec) {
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
template <typename Stream>
void Conn<Stream>::next_request() {
  if (closing.load()) return close();
  if (buf_.size() > 0 || stream_.has_pending()) return begin_header();
  phase_ = Phase::idle;
  buf_.shrink_to_fit();
  arm_timer(l_->cfg.idle_timeout);
  if (!watching_) watch();
}

template <typename Stream>
void Conn<Stream>::begin_header() {
  phase_ = Phase::header;
  parser_ = std::make_unique<RequestParser>();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(l_->cfg.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(l_->cfg.max_body_bytes);
  arm_timer(l_->cfg.header_timeout);
  http::async_read_header(stream_, buf_, *parser_,
                          [self = self_ptr()](error_code ec, std::size_t) { self->on_header(ec); });
}

template <typename Stream>
void Conn<Stream>::on_header(error_code ec) {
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
// the body budget (charged with each piece as it arrives) and the body
// time-out: a declared length over the cap is refused before a byte is
// read, and a client waiting for "100 Continue" gets it only now that its
// body is going to be read.
template <typename Stream>
void Conn<Stream>::read_body() {
  phase_ = Phase::body;
  std::size_t cap = l_->cfg.max_body_bytes;
  if (l_->cfg.body_limit) {
    if (auto route = l_->cfg.body_limit(req_->Method(), req_->EscapedPath())) cap = *route;
  }
  const auto declared = parser_->content_length();
  if (declared && *declared > cap) return reject(413, "413 Request Entity Too Large");
  parser_->charge = [this, declared](std::size_t n) {
    if (!l_->bodies().Take(peer_, body_reserved_, n)) return false;
    // A declared body's room is taken once its bytes begin to come, not
    // grown by doubling: the copies of a growing body would cost more than
    // the body itself. Pages not yet written cost nothing.
    if (body_reserved_ == 0 && declared) body_.reserve(static_cast<std::size_t>(*declared));
    body_reserved_ += n;
    return true;
  };
  parser_->body_limit(cap);
  parser_->sink = &body_;
  body_timed_out_ = false;
  auto timeout = l_->cfg.body_timeout;
  if (const auto rate = l_->cfg.body_min_rate;
      declared && rate > 0 && timeout > std::chrono::steady_clock::duration::zero()) {
    const std::chrono::milliseconds at_rate(*declared / rate * 1000 + *declared % rate * 1000 / rate);
    timeout = std::max<std::chrono::steady_clock::duration>(timeout, at_rate);
  }
  arm_timer(timeout);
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

template <typename Stream>
void Conn<Stream>::on_body(error_code ec) {
  parser_->sink = nullptr;
  parser_->charge = nullptr;
  if (phase_ != Phase::body) return;
  disarm_timer();
  if (body_timed_out_) return reject(408, "408 Request Timeout");
  if (ec && parser_->over_budget) return reject(503, "Service Unavailable\n");
  if (ec) return fail_read(ec);
  dispatch();
}

template <typename Stream>
void Conn<Stream>::release_body_budget() {
  l_->bodies().Give(peer_, std::exchange(body_reserved_, 0));
}

template <typename Stream>
void Conn<Stream>::fail_read(error_code ec) {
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

// A well-formed request line (method, target and version apart by single
// spaces) whose version is other than 1.0 and 1.1 ("HTTP/2.0"), as opposed
// to a malformed one ("GET /a b HTTP/1.1").
template <typename Stream>
bool Conn<Stream>::speaks_other_version() const {
  const auto data = buf_.data();
  std::string_view head(static_cast<const char*>(data.data()), data.size());
  const auto eol = head.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return false;
  if (std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(eol), ' ') != 2) return false;
  const std::string_view v = head.substr(eol - 9, 9);
  return v.substr(0, 6) == " HTTP/" && std::isdigit(static_cast<unsigned char>(v[6])) && v[7] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[8]));
}

// An answer from the connection itself, then close (lingering when the
// client may still be sending a body).
template <typename Stream>
void Conn<Stream>::reject(int status, std::string_view text) {
  const bool body = phase_ == Phase::body || status == 413;
  phase_ = Phase::handling;
  parser_.reset();
  req_.reset();
  // What came of a body nobody will read goes back at once, not after
  // the linger.
  std::string().swap(body_);
  release_body_budget();
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), text.size(), text);
  // A body over the cap may still be on its way: linger so the client reads the answer.
  write({std::move(out)}, std::nullopt, [self = self_ptr(), body](base::Result<>) {
    body ? self->linger_close() : self->close();
  });
}

template <typename Stream>
void Conn<Stream>::dispatch() {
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
  // The body's bytes of the budget go with the body to the handler, and
  // back as soon as it is done with it (a parked request keeps none).
  const std::size_t held = std::exchange(body_reserved_, 0);

  // The request's context is cancelled once its answer is complete. When
  // the handler answers itself that happens here on the worker, so the
  // connection need not hand the cancellation back to the pool; a parked
  // answer's end cancels from the connection (end_exchange).
  l_->run_on_worker([self = self_ptr(), req = std::move(req), cancel = cancel_, held]() mutable {
    BodyHold hold{self->l_->bodies(), self->peer_, held};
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
    hold.Release();  // before the client can see the answer
    if (detail::Exchange::End(w)) cancel();
  });
}

// A zero-byte readiness wait: the next request, or the peer leaving.
// The wait lasts as long as a request is parked, so its operation is
// allocated at its own size (ExactAllocator).
template <typename Stream>
void Conn<Stream>::watch() {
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
      case Stream::Peek::ended:
        // A half-closed client still reads the answer to what it sent
        // (a parked one's when it is due); nothing more can follow it.
        if (self->phase_ == Phase::idle) return self->peer_gone();
        self->peer_done_ = true;
        return;
      case Stream::Peek::more:
        return self->watch();
      case Stream::Peek::data:
        if (self->phase_ == Phase::idle) self->begin_header();
        return;  // otherwise read after the current answer
    }
  };
  stream_.socket().async_wait(Socket::wait_read, asio::bind_allocator(ExactAllocator<void>(), std::move(on_ready)));
}

template <typename Stream>
void Conn<Stream>::peer_gone() {
  gone_ = true;
  close();
}

template <typename Stream>
void Conn<Stream>::cancel_request() {
  if (!cancel_) return;
  // Owners' cancellation callbacks run on the worker pool, not here.
  l_->run_on_worker([c = cancel_] { c(); });
}

template <typename Stream>
void Conn<Stream>::close() {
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

template class Conn<PlainStream>;
template class Conn<TlsStream>;

}  // namespace httpd
