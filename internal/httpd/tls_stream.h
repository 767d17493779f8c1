// The lean TLS stream: OpenSSL reading and writing the socket's descriptor
// itself, buffers released while idle, records gathered and the socket
// corked around large writes; and the plain stream with the same surface.
// A connection is a template over the two (internal to httpd).
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>

#include "internal/httpd/net_internal.h"
#include "internal/httpd/tls_internal.h"

namespace httpd {

// Both streams' cancel(): every read and write begun before it ends with
// operation_aborted, whatever it is doing when the cancel comes (waiting on
// the socket, posted to run its next step, or completed and not yet
// delivered); those begun after it run as usual. A time-out's cancel so
// always ends the operation it meant, where the socket's own cancel reaches
// only a wait under way.
class Cancels {
 public:
  void cancel() { ++count_; }
  unsigned now() const { return count_; }
  bool since(unsigned begun) const { return count_ != begun; }

 private:
  unsigned count_ = 0;
};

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
    unsigned begun;  // Cancels::now() when it began
    bool started = false;

    template <typename Self>
    void operator()(Self& self, error_code ec = {}) {
      if (!started) {
        started = true;
        asio::post(s->sock_.get_executor(), std::move(self));
        return;
      }
      if (s->cancels_.since(begun)) return self.complete(asio::error::operation_aborted, 0);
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
    unsigned begun;  // Cancels::now() when it began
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
      if (s->cancels_.since(begun)) return finish(self, asio::error::operation_aborted);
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
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        IoOp{this, Kind::handshake, nullptr, 0, cancels_.now()}, token, sock_);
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
    return asio::async_compose<decltype(h), void(error_code, std::size_t)>(
        IoOp{this, Kind::read, b.data(), b.size(), cancels_.now()}, h, sock_);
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
    WriteOp op{this, cancels_.now()};
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs) && op.count < kGather;
         ++it) {
      if (asio::buffer_size(*it) == 0) continue;
      op.bufs[op.count++] = *it;
      op.left += asio::buffer_size(*it);
    }
    auto h = guarded(fault_, std::forward<Token>(token));
    return asio::async_compose<decltype(h), void(error_code, std::size_t)>(std::move(op), h, sock_);
  }

  // After the handshake: drops what only the handshake needed, which the
  // SSL would keep as long as the connection lives (a parked poll lives
  // for minutes):
  // - every SSL's own copy of the client CA names it offers in the
  //   certificate request (renegotiation is off: never sent again);
  // - in TLS 1.3, both ephemeral keys of the key exchange (TLS 1.2 has
  //   freed them already): the traffic keys are derived, and a key update
  //   derives from the traffic secret. 3.5 KB of a P-384 exchange, and the
  //   private half no longer outlives the handshake;
  // - the client certificate's public key, decoded to check the client's
  //   signature and never used after (1.7 KB of a P-256 key); the
  //   certificate itself stays whole, its DER and names are read from it.
  void handshake_done() {
    if (!ssl_) return;
    SSL_set_client_CA_list(ssl_, nullptr);
    EVP_PKEY* key = nullptr;
    if (SSL_get_tmp_key(ssl_, &key) == 1) clear_key(key);
    EVP_PKEY_free(std::exchange(key, nullptr));
    if (SSL_get_peer_tmp_key(ssl_, &key) == 1) clear_key(key);
    EVP_PKEY_free(key);
    if (X509* peer = SSL_get0_peer_certificate(ssl_)) clear_key(X509_get0_pubkey(peer));
  }

  // The connection's SSL (null once closed).
  SSL* native_handle() { return ssl_; }

  void cancel() {
    cancels_.cancel();
    error_code ec;
    sock_.cancel(ec);
  }

  // Decrypted bytes already buffered in OpenSSL.
  bool has_pending() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

  // ended is never seen over TLS: a close_notify ends the session both
  // ways (TLS 1.2 has no half-close), and a FIN without one is a cut
  // stream, so the peer is gone either way.
  enum class Peek { data, closed, more, ended };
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
  // Frees the material of a key that OpenSSL holds, which keeps an empty
  // key of the same type in its place and frees it as ever
  // (EVP_PKEY_set_type clears a key's data).
  static void clear_key(EVP_PKEY* key) {
    if (!key) return;
    EVP_PKEY_set_type(key, EVP_PKEY_get_base_id(key));
    ERR_clear_error();
  }

  Socket sock_;
  std::shared_ptr<FaultSink> fault_;
  Cancels cancels_;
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
    return sock_.async_read_some(b, guarded(fault_, aborted_by_cancel(std::forward<Token>(t))));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return sock_.async_write_some(b, guarded(fault_, aborted_by_cancel(std::forward<Token>(t))));
  }
  void cancel() {
    cancels_.cancel();
    error_code ec;
    sock_.cancel(ec);
  }
  bool has_pending() const { return false; }
  enum class Peek { data, closed, more, ended };
  // ended: the peer has finished sending (its FIN) but may still read what
  // it asked for (RFC 9112 section 9.6); closed: it is gone (a reset).
  Peek peek() {
    char c;
    ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Peek::data;
    if (n == 0) return Peek::ended;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Peek::more;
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
  // An operation that completed before a cancel but is delivered after it
  // reads as cancelled.
  template <typename Handler>
  auto aborted_by_cancel(Handler&& h) {
    return [this, begun = cancels_.now(), h = std::forward<Handler>(h)](error_code ec, std::size_t n) mutable {
      if (cancels_.since(begun)) ec = asio::error::operation_aborted;
      h(ec, n);
    };
  }

  Socket sock_;
  std::shared_ptr<FaultSink> fault_;
  Cancels cancels_;
};

}  // namespace httpd
