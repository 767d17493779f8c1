// The local-socket transport against an in-process HTTP/1.1 server on a
// Unix-domain socket in a temporary directory.
#include "internal/httpx/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

namespace httpx {
namespace {

// Answers every request on every connection (each served by a thread of
// its own) with 200 "hello" and records the request heads; stops when the
// test ends.
class unixServer {
 public:
  // The socket is bound and listening before the acceptor thread starts, so a client may connect
  // as soon as the constructor returns; a connect that comes ahead of accept4 waits in the
  // backlog.
  unixServer() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("httpx-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    path = (dir_ / "daemon.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    acceptor_ = std::jthread([this] { serve(); });
  }
  // The order matters. Shutting the listener down makes accept4 fail, which ends serve(), and
  // resetting acceptor_ joins it, so no client or handler is added afterwards. Shutting each
  // client down then ends the reads in answer().
  ~unixServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_ = {};
    {
      std::lock_guard lk(mu_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    // Joins the handlers without holding mu_: one of them may still need the lock to record a
    // head, and joining under it would deadlock. The descriptors are closed only after this, so no
    // thread can use a number that has been reused.
    handlers_.clear();
    for (int c : clients_) ::close(c);
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }
  // Counts every connection accepted so far, closed by the peer or not, because clients_ is
  // emptied of nothing before the destructor.
  int connections() {
    std::lock_guard lk(mu_);
    return static_cast<int>(clients_.size());
  }
  std::string path;

 private:
  void serve() {
    while (true) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      clients_.push_back(c);
      handlers_.emplace_back([this, c] { answer(c); });
    }
  }
  // Serves one connection until the peer closes it or an error occurs. Bytes gather in buf until a
  // head and its whole body are there; whatever follows stays in buf for the next turn, so a
  // request split over several reads or joined to another is handled alike.
  void answer(int c) {
    std::string buf;
    char chunk[4096];
    while (true) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf.substr(0, end);
        std::size_t body = 0;
        // A head without this field counts as having no body. The 16 is the length of the searched
        // text, so parsing starts at the first digit.
        if (auto cl = head.find("Content-Length: "); cl != std::string::npos) body = std::stoul(head.substr(cl + 16));
        if (buf.size() >= end + 4 + body) {
          buf.erase(0, end + 4 + body);
          {
            // The head is recorded before the answer is written, so a caller that has its answer
            // already finds its request in heads().
            std::lock_guard lk(mu_);
            heads_.push_back(std::move(head));
          }
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Daemon: yes\r\n\r\nhello";
          if (::write(c, answer.data(), answer.size()) < 0) return;
          continue;
        }
      }
      const ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::filesystem::path dir_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<int> clients_;
  std::vector<std::jthread> handlers_;
  std::jthread acceptor_;
};

TEST(LocalSocketTransport, AnyURLHostReachesTheDialledSocketOverHTTP11WithoutAProxy) {
  // The .invalid name cannot resolve, and the proxy variables name an address other than the
  // socket, so "hello" comes back only if the transport ignores both and dials the path.
  unixServer srv;
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  auto t = NewLocalSocketTransport(srv.path);
  const auto bg = base::Context::Background();
  for (const std::string host : {"webterm.invalid", "webterm.invalid", "127.0.0.1:7681", "example.com"}) {
    auto r = t->RoundTrip(bg, {.URL = "http://" + host + "/d-dev/ws?x=1", .Headers = {{"X-Viewer", "o"}}});
    ASSERT_TRUE(r.has_value()) << host << ": " << r.error().Text();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Body, "hello");
    EXPECT_EQ(r->Headers, (Header{{"Content-Length", "5"}, {"X-Daemon", "yes"}}));
  }
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  auto heads = srv.heads();
  // The requests run one after another, so the heads stand in sending order: 0 and 1 are
  // webterm.invalid, 2 is the host with a port.
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_TRUE(heads[0].starts_with("GET /d-dev/ws?x=1 HTTP/1.1\r\nHost: webterm.invalid\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("X-Viewer: o"), std::string::npos) << heads[0];
  EXPECT_TRUE(heads[2].starts_with("GET /d-dev/ws?x=1 HTTP/1.1\r\nHost: 127.0.0.1:7681\r\n")) << heads[2];
  // The second request to the same host went over the kept-alive connection.
  EXPECT_LE(srv.connections(), 3);

  // The body {"a":1} is seven bytes long, hence the Content-Length looked for below.
  auto post = t->RoundTrip(bg, {.Method = "POST", .URL = "http://x/api", .Body = "{\"a\":1}"});
  ASSERT_TRUE(post.has_value()) << post.error().Text();
  EXPECT_NE(srv.heads().back().find("Content-Length: 7"), std::string::npos) << srv.heads().back();
}

// A listening socket that never accepts, its one-connection backlog
// already taken: a further connect is refused at once.
struct fullBacklog {
  fullBacklog(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 0), 0);
    for (int& c : queued) {
      // Non-blocking, so that the connect which finds the backlog full returns instead of hanging
      // the constructor. The results are ignored, and the descriptors stay open to keep the queue
      // occupied.
      c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  ~fullBacklog() {
    for (int c : queued) ::close(c);
    ::close(fd);
  }
  int fd = -1;
  int queued[2] = {-1, -1};
};

TEST(LocalSocketTransport, ADialThatCannotConnectOrAnEndedContextFailsTheRequest) {
  unixServer srv;
  const std::string dir = std::filesystem::path(srv.path).parent_path().string();
  const auto bg = base::Context::Background();

  auto gone = NewLocalSocketTransport(dir + "/missing.sock", std::chrono::milliseconds(200))
                  ->RoundTrip(bg, {.URL = "http://webterm/"});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "httpx: GET http://webterm/: Couldn't connect to server");

  fullBacklog busy(dir + "/busy.sock");
  auto refused = NewLocalSocketTransport(dir + "/busy.sock", std::chrono::milliseconds(200))
                     ->RoundTrip(bg, {.URL = "http://webterm/"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("httpx: GET http://webterm/: ")) << refused.error().Text();

  auto [ended, cancel] = base::Context::WithCancel(bg);
  cancel();
  auto r = NewLocalSocketTransport(srv.path)->RoundTrip(ended, {.URL = "http://webterm/"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  // The two earlier dials went to other paths, so zero here shows that the cancelled request never
  // reached this server's socket.
  EXPECT_EQ(srv.connections(), 0);
}

}  // namespace
}  // namespace httpx
