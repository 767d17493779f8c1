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

// Answers every request on every connection with 200 "hello" and records
// the request heads; stops when the test ends.
class unixServer {
 public:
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
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~unixServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_ = {};
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }
  int connections() {
    std::lock_guard lk(mu_);
    return conns_;
  }
  std::string path;

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      {
        std::lock_guard lk(mu_);
        ++conns_;
      }
      std::string buf;
      char chunk[4096];
      while (true) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
          {
            std::lock_guard lk(mu_);
            heads_.push_back(buf.substr(0, end));
          }
          buf.erase(0, end + 4);
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Daemon: yes\r\n\r\nhello";
          if (::write(c, answer.data(), answer.size()) < 0) break;
          continue;
        }
        const ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }
  std::filesystem::path dir_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> heads_;
  int conns_ = 0;
  std::jthread thread_;
};

TEST(LocalSocketTransport, AnyURLHostReachesTheDialledSocketOverHTTP11WithoutAProxy) {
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
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_TRUE(heads[0].starts_with("GET /d-dev/ws?x=1 HTTP/1.1\r\nHost: webterm.invalid\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("X-Viewer: o"), std::string::npos) << heads[0];
  EXPECT_TRUE(heads[2].starts_with("GET /d-dev/ws?x=1 HTTP/1.1\r\nHost: 127.0.0.1:7681\r\n")) << heads[2];
  // The second request to the same host went over the kept-alive connection.
  EXPECT_LE(srv.connections(), 3);

  auto post = t->RoundTrip(bg, {.Method = "POST", .URL = "http://x/api", .Body = "{\"a\":1}"});
  ASSERT_TRUE(post.has_value()) << post.error().Text();
  EXPECT_NE(srv.heads().back().find("Content-Length: 7"), std::string::npos) << srv.heads().back();
}

TEST(LocalSocketTransport, AMissingSocketFailsTheRequest) {
  unixServer srv;
  std::filesystem::remove(srv.path);
  auto gone = NewLocalSocketTransport(srv.path, std::chrono::milliseconds(200))
                  ->RoundTrip(base::Context::Background(), {.URL = "http://webterm/"});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "httpx: GET http://webterm/: Couldn't connect to server");
}

}  // namespace
}  // namespace httpx
