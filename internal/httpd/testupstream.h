// A stand-in terminal daemon for tests and benchmarks: a loopback HTTP/1.1
// server on TCP or a Unix-domain socket that records every request, answers
// "ok <target>" (kept alive), and on a WebSocket upgrade answers 101 with
// the right Sec-WebSocket-Accept and echoes every frame it receives. One
// thread per connection; the listening socket stays bound while it runs.
// Benchmarks turn the recording off.
#pragma once

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httpd::testing {

// A loopback TCP port that is bound but never listens: a dial to it is
// refused. The port stays taken (and refusing) while the object lives.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The zero port in the cleared address lets the kernel pick a free one; getsockname then reads
    // back which it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // If any step fails, port_ stays 0. There is no listen call, which is what makes a dial to the
    // port get refused.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  // 0 when no port could be bound.
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// One request as serve() parsed it. Headers keep their order, spelling and duplicates, so a test
// can check exactly what was forwarded.
struct SeenRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  // Every value of a field (case-insensitive name).
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) out.push_back(v);
    return out;
  }
  std::string header(std::string_view name) const {
    // The first value wins when a field repeats; an absent field and an empty one both give "".
    auto v = values(name);
    return v.empty() ? "" : v.front();
  }
};

// base64 of SHA-1 of key + the WebSocket GUID.
inline std::string WebSocketAccept(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  // The 20 digest bytes encode to 28 characters plus a terminating NUL; n leaves the NUL out.
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, d, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), n);
}

// One masked client frame (text, FIN) with payload p.
inline std::string WebSocketClientFrame(const std::string& p) {
  std::string f;
  f += char(0x81);
  const unsigned char mask[4] = {1, 2, 3, 4};
  if (p.size() < 126) {
    // The top bit says a mask follows, the low seven hold the length: 5 bytes of payload give
    // 0x85.
    f += char(0x80 | p.size());
  } else {
    f += char(0x80 | 126);
    // The 16-bit length goes high byte first: 300 bytes give 0xFE, 0x01, 0x2C. This form holds
    // payloads up to 65535 bytes.
    f += char((p.size() >> 8) & 0xff);
    f += char(p.size() & 0xff);
  }
  f.append(reinterpret_cast<const char*>(mask), 4);
  // XOR with the repeating mask is its own inverse, so echoFrames() gets p back by applying it
  // again.
  for (std::size_t i = 0; i < p.size(); ++i) f += char(p[i] ^ mask[i % 4]);
  return f;
}

// An acceptor thread hands each connection to its own worker, which runs serve() and, after an
// upgrade, echoFrames(). Either way the worker ends in finish(), the one place that closes a
// connection's descriptor.
class Upstream {
 public:
  // A TCP listener on 127.0.0.1 (a free port, kept bound), or, with a path,
  // a Unix-domain socket there.
  explicit Upstream(std::string unixPath = "", bool record = true) : unix_(std::move(unixPath)), record_(record) {
    if (unix_.empty()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
    } else {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      // The cleared struct and the byte held back keep the path NUL-terminated.
      std::strncpy(sa.sun_path, unix_.c_str(), sizeof sa.sun_path - 1);
      ::unlink(unix_.c_str());
      ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ::listen(fd_, 512);
    // Started last, once the socket listens and every member the thread uses is constructed.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Upstream() {
    // Set before the shutdown, so that the acceptor takes its failing accept as the end and not as
    // an error to retry.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // After this join nothing adds to conns_ or workers_, so the steps below reach every
    // connection.
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    // Joined without mu_, because each worker needs that lock in finish() before it can end.
    for (auto& t : workers_) t.join();
    if (!unix_.empty()) ::unlink(unix_.c_str());
  }

  // "127.0.0.1:port" (TCP only).
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> Requests() {
    // Returns a copy taken under the lock, so the caller can read it while workers go on
    // recording.
    std::lock_guard lock(mu_);
    return seen_;
  }
  int Connections() const { return accepted_.load(); }
  // Header lines ("Name: value") added to every later answer, 101 included.
  void AnswerWith(std::vector<std::string> lines) {
    std::lock_guard lock(mu_);
    extra_ = std::move(lines);
  }
  // Closes every connection the daemon holds (its kept-alive ones).
  void DropConnections() {
    // Only shuts the sockets down: each worker's recv then ends, and the worker itself closes its
    // descriptor in finish().
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      accepted_++;
      // Held across both steps, so a worker that ends at once waits in finish() until its
      // connection and thread are registered.
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  static bool readMore(int c, std::string& buf) {
    char tmp[16384];
    ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    // 0 is the peer's end of stream, or our own shutdown; a negative value is an error. Both end
    // the connection.
    if (n <= 0) return false;
    buf.append(tmp, n);
    return true;
  }
  static void sendAll(int c, std::string_view d) {
    while (!d.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would kill the test process.
      ssize_t n = ::send(c, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      d.remove_prefix(n);
    }
  }
  void serve(int c) {
    // Lives across requests: bytes read past one request are the start of the next.
    std::string buf;
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!readMore(c, buf)) return finish(c);
      SeenRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      auto line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // The target lies between the first and last space: in "GET /a HTTP/1.1" they are at 3 and
      // 6, giving the 2 characters from 4.
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      // A request line without headers starts at the end of head, which skips the loop.
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string l = head.substr(pos, e - pos);
        auto colon = l.find(':');
        std::string v = l.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(l.substr(0, colon), v);
        pos = e + 2;
      }
      // Only Content-Length frames a body; without it the body is empty.
      std::size_t length = 0;
      if (auto cl = req.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
      while (buf.size() < length)
        if (!readMore(c, buf)) return finish(c);
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      const bool ws = strcasecmp(req.header("Upgrade").c_str(), "websocket") == 0;
      std::string extra;
      {
        // Recorded before the answer is sent, so a client that has its answer will find the
        // request in Requests().
        std::lock_guard lock(mu_);
        if (record_) seen_.push_back(req);
        for (const auto& l : extra_) extra += l + "\r\n";
      }
      if (ws) {
        sendAll(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "X-Frame-Options: SAMEORIGIN\r\nSec-WebSocket-Accept: " +
                       WebSocketAccept(req.header("Sec-WebSocket-Key")) + "\r\n" + extra + "\r\n");
        // The client's first frames may already be in buf, so it is handed on.
        return echoFrames(c, std::move(buf));
      }
      std::string body = "ok " + req.target;
      // HEAD gets the length the body would have, but no body.
      sendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Frame-Options: SAMEORIGIN\r\n" + extra +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + (req.method == "HEAD" ? "" : body));
    }
  }
  // Client frames (masked) come back unmasked with the same opcode.
  void echoFrames(int c, std::string buf) {
    for (;;) {
      while (buf.size() < 2)
        if (!readMore(c, buf)) return finish(c);
      const unsigned char b0 = buf[0], b1 = buf[1];
      std::size_t len = b1 & 0x7f, at = 2;
      if (len == 126) {
        while (buf.size() < 4)
          if (!readMore(c, buf)) return finish(c);
        len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
        at = 4;
      } else if (len == 127) {
        while (buf.size() < 10)
          if (!readMore(c, buf)) return finish(c);
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf[i]);
        at = 10;
      }
      const bool masked = b1 & 0x80;
      // Header, mask and payload together: a masked 5-byte frame needs 2 + 4 + 5 = 11 bytes.
      const std::size_t need = at + (masked ? 4 : 0) + len;
      while (buf.size() < need)
        if (!readMore(c, buf)) return finish(c);
      std::string payload = buf.substr(at + (masked ? 4 : 0), len);
      if (masked)
        for (std::size_t i = 0; i < len; ++i) payload[i] ^= buf[at + (i % 4)];
      buf.erase(0, need);
      // A close frame is not echoed; the connection just ends.
      if ((b0 & 0x0f) == 0x8) return finish(c);  // close
      // The first byte goes back unchanged, keeping FIN and opcode, so a ping returns as a ping.
      std::string out(1, char(b0));
      // The length is encoded anew in its shortest form, with the mask bit clear.
      if (len < 126) {
        out += char(len);
      } else if (len < 65536) {
        out += char(126);
        out += char((len >> 8) & 0xff);
        out += char(len & 0xff);
      } else {
        out += char(127);
        for (int i = 7; i >= 0; --i) out += char((len >> (8 * i)) & 0xff);
      }
      sendAll(c, out + payload);
    }
  }
  void finish(int c) {
    // Erasing and closing under one lock keeps DropConnections() and the destructor from shutting
    // down a descriptor number the system has since reused.
    std::lock_guard lock(mu_);
    std::erase(conns_, c);
    ::close(c);
  }

  std::string unix_;
  bool record_ = true;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  // Guards conns_, seen_ and extra_.
  std::mutex mu_;
  std::vector<int> conns_;
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
  std::vector<std::string> extra_;
};

}  // namespace httpd::testing
