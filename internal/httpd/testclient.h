// A small blocking HTTP/1.1 client over a loopback socket, optionally
// through OpenSSL, for the package's tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httpd::testing {

// Drives a server from the client's side of a socket and takes its answers apart. A Client is
// connected first, then optionally wrapped by StartTLS, and from then on sending and receiving go
// through OpenSSL whenever ssl_ is set. Read and ReadSome take their bytes from buf_, which fill
// tops up from the network, so bytes past one response wait there for the next call.
// RaiseFileLimit lifts the process's soft limit on open descriptors to its hard one, for tests
// with many connections.
inline void RaiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

struct WireResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::vector<std::pair<std::string, std::string>> fields;  // every field in order, lower-case names
  std::string body;
  bool chunked = false;
  // An absent field and an empty one both give ""; of a repeated field this is the last value,
  // while values gives them all in order.
  std::string header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? "" : it->second;
  }
  std::vector<std::string> values(const std::string& n) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields)
      if (k == n) out.push_back(v);
    return out;
  }
};

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& o) noexcept { *this = std::move(o); }
  // Swapping hands this object's old socket and SSL to o, whose destructor closes them; a freshly
  // built target leaves o with fd_ -1 and nothing to close.
  Client& operator=(Client&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(ssl_, o.ssl_);
    std::swap(buf_, o.buf_);
    return *this;
  }
  ~Client() { Close(); }

  // addr is "127.0.0.1:port"; from, when set, the client's own loopback
  // address ("127.0.0.7"), so that one test speaks as several peers.
  bool Connect(const std::string& addr, const std::string& from = "") {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (!from.empty()) {
      sockaddr_in own{};
      own.sin_family = AF_INET;
      inet_pton(AF_INET, from.c_str(), &own.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return false;
    }
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // Ends the client's sending side (its FIN) and goes on reading.
  void HalfClose() { ::shutdown(fd_, SHUT_WR); }
  // Leaves at once with a reset, as a client that is gone.
  void Reset() {
    // Lingering on with a time of zero makes close send a reset instead of a FIN.
    linger l{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  // TLS on top of a connected socket, resuming the session when one is
  // given; false when the handshake fails.
  bool StartTLS(SSL_CTX* ctx, SSL_SESSION* session = nullptr) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (session) SSL_set_session(ssl_, session);
    ERR_clear_error();
    if (SSL_connect(ssl_) != 1) {
      ERR_clear_error();
      return false;
    }
    // TLS 1.3 reports a refused client certificate only with the first read.
    return true;
  }
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

  bool Send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n;
      if (ssl_) {
        int r = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
        n = r > 0 ? r : -1;
      } else {
        // Without MSG_NOSIGNAL a send to a closed connection would raise SIGPIPE and by default
        // end the test process.
        n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one response; nullopt on EOF or time-out before it is complete.
  std::optional<WireResponse> Read(bool head = false, int timeout_ms = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    WireResponse r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    auto line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters long, with the code at offsets 9 to 11.
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      auto e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      auto c = line.find(':');
      if (c != std::string::npos) {
        std::string name = line.substr(0, c);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(c + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[name] = value;
        r.fields.emplace_back(name, value);
      }
      pos = e + 2;
    }
    // An interim 100 is followed by the real response, read with a fresh timeout_ms.
    if (r.status == 100) return Read(head, timeout_ms);
    // These have no body whatever their fields say, so waiting for content-length bytes would last
    // until the deadline.
    if (head || r.status == 204 || r.status == 304) return r;
    if (r.header("transfer-encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) return std::nullopt;
        }
        std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
        // For "5\r\nhello\r\n" le is 1: the chunk needs 1 + 2 + 5 + 2 = 10 bytes, and its data
        // starts at offset 3.
        while (buf_.size() < le + 2 + size + 2) {
          if (!fill(deadline)) return std::nullopt;
        }
        r.body += buf_.substr(le + 2, size);
        buf_.erase(0, le + 2 + size + 2);
        if (size == 0) return r;
      }
    }
    if (auto cl = r.header("content-length"); !cl.empty()) {
      std::size_t n = std::stoul(cl);
      while (buf_.size() < n) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    // With no length given, the body is whatever arrives until the connection ends or the deadline
    // passes.
    while (fill(deadline)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Reads the next chunk of a chunked body after Read returned its head
  // (used with streaming); here simply the raw bytes available.
  std::string ReadSome(int timeout_ms = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Bytes already buffered are returned without touching the socket; with timeout_ms 0 nothing
    // else is.
    if (buf_.empty()) fill(deadline);
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }

  // True when the server closes the connection within the time.
  bool WaitClosed(int timeout_ms = 15000) {
    // What arrives meanwhile stays in buf_, so ReadSome(0) can afterwards show what was sent
    // before the close.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fill(deadline)) {
    }
    return !timed_out_;
  }

  void Close() {
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Adds at least one byte to buf_ and returns true, or returns false on end, error or deadline,
  // with timed_out_ set for the last.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    timed_out_ = false;
    if (fd_ < 0) return false;
    char tmp[16384];
    for (;;) {
      // Bytes OpenSSL has already decrypted no longer show on the socket, so poll would wait for
      // them in vain.
      if (!ssl_ || SSL_pending(ssl_) == 0) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) {
          timed_out_ = true;
          return false;
        }
        pollfd p{fd_, POLLIN, 0};
        int pr = ::poll(&p, 1, left);
        if (pr == 0) {
          timed_out_ = true;
          return false;
        }
        if (pr < 0) return false;
      }
      ssize_t n;
      if (ssl_) {
        // SSL_get_error reads the thread's error queue too, so an old entry could pass for a
        // failure of this read.
        ERR_clear_error();
        int r = SSL_read(ssl_, tmp, sizeof tmp);
        if (r <= 0) {
          int e = SSL_get_error(ssl_, r);
          ERR_clear_error();
          // A record without application data, such as a session ticket, can give this; go round
          // and poll for the time left.
          if (e == SSL_ERROR_WANT_READ) continue;
          return false;
        }
        n = r;
      } else {
        n = ::recv(fd_, tmp, sizeof tmp, 0);
      }
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
  bool timed_out_ = false;
};

// extra holds whole field lines with their own CRLF, such as "X-A: 1\r\n"; the final CRLF then
// makes the blank line that ends the head.
inline std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

}  // namespace httpd::testing
