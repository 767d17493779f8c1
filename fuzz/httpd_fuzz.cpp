// The HTTP layer's request path. The first input byte picks the entry:
//   even: the router alone, over a request made from "method NUL target
//         NUL body" (no socket);
//   odd:  the raw bytes written into a real listener on loopback with small
//         header and body caps; the client then closes its side.
// The router answers with one of its statuses and redirects only to clean
// paths; the listener answers with an HTTP/1.1 status line or closes, and
// always closes once the client is gone; a handler never sees a body past
// its cap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/router.h"
#include "internal/httpd/server.h"

namespace {

constexpr std::size_t kHeaderCap = 1024;
constexpr std::size_t kListenerBodyCap = 512;
constexpr std::size_t kHandlerBodyCap = 256;

httpd::Router makeRouter() {
  httpd::Router r;
  auto ok = [](httpd::Request& q, httpd::Response& w) {
    (void)q.Query("a");
    (void)q.Header().Values("X-Test");
    (void)w.Write(q.PathValue("id") + q.PathValue("rest"));
  };
  r.MustHandle("GET /v1/devices/{id}", ok);
  r.MustHandle("PUT /v1/devices/{id}/name", ok);
  r.MustHandle("/files/{rest...}", ok);
  r.MustHandle("/ui/static/", ok);
  r.MustHandle("GET /{$}", ok);
  r.MustHandle("POST /v1/report", [](httpd::Request& q, httpd::Response& w) {
    auto body = q.ReadBody(kHandlerBodyCap);
    if (!body) {
      w.WriteHeader(base::Is(body.error(), httpd::ErrBodyTooLarge) ? 413 : 400);
      return;
    }
    FUZZ_CHECK(body->size() <= kHandlerBodyCap, "handler body past its cap");
    (void)w.Write(std::to_string(body->size()));
  });
  return r;
}

const httpd::Router& router() {
  static const httpd::Router r = makeRouter();
  return r;
}

void routeOnly(std::string_view in) {
  auto [method, rest] = fuzz::split2(in);
  auto [target, body] = fuzz::split2(rest);
  auto req = httpd::Request::Make(std::string(method), std::string(target), {}, std::string(body));
  if (!req) return;
  httpd::Response w;
  router().Serve(*req, w);
  const int s = w.Status();
  FUZZ_CHECK(s == 200 || s == 301 || s == 307 || s == 308 || s == 400 || s == 404 || s == 405 || s == 413, in,
             std::to_string(s));
  if (s == 301) {
    const auto loc = w.Header().Get("Location");
    const auto path = loc.substr(0, loc.find('?'));
    FUZZ_CHECK(httpd::CleanPath(path) == path, in, loc);
  }
  const auto clean = httpd::CleanPath(req->Path());
  FUZZ_CHECK(httpd::CleanPath(clean) == clean, in, clean);
}

struct Wire {
  std::unique_ptr<httpd::Server> server;
  std::shared_ptr<httpd::Listener> listener;
  sockaddr_in addr{};
};

const Wire& wire() {
  static const Wire w = [] {
    Wire w;
    w.server = std::make_unique<httpd::Server>(httpd::ServerOptions{.io_threads = 1, .workers = 2});
    httpd::ListenerConfig cfg;
    cfg.address = "127.0.0.1:0";
    cfg.handler = router().AsHandler();
    cfg.header_timeout = std::chrono::seconds(2);
    cfg.max_header_bytes = kHeaderCap;
    cfg.max_body_bytes = kListenerBodyCap;
    cfg.error_log = [](std::string_view) {};
    auto l = w.server->Listen(std::move(cfg));
    FUZZ_CHECK(l, "cannot listen on loopback");
    w.listener = *l;
    const auto a = w.listener->Addr();
    w.addr.sin_family = AF_INET;
    w.addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
    w.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return w;
  }();
  return w;
}

// libFuzzer's timer signal may interrupt connect; the connection then
// goes on by itself, so wait for its outcome.
bool connectTo(int fd, const sockaddr_in& to) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  errno = err;
  return err == 0;
}

void overTheWire(std::string_view in) {
  const auto& w = wire();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket");
  // Each connection from its own loopback source address: the server's
  // side of a connection it closed stays in TIME_WAIT, and from one source
  // the ports to it would run out within a minute.
  static std::uint32_t next_source = 0;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl((127u << 24) | ((1u << 16) + next_source++ % (254u << 16)));
  // The client closes first (it half-closes, then the server ends), so its
  // side stays in TIME_WAIT. Without SO_REUSEADDR such a socket keeps its
  // port from any listener on the wildcard address, even one that asks for
  // reuse: the run would make other programs' binds fail on this machine.
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  FUZZ_CHECK(::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) == 0, "bind", std::strerror(errno));
  FUZZ_CHECK(connectTo(fd, w.addr), "connect", std::strerror(errno));
  // The server may answer and close before reading everything: a failed
  // send is part of the game.
  for (std::size_t off = 0; off < in.size();) {
    auto n = ::send(fd, in.data() + off, in.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
    } else {
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  // A connection the server has not closed is reset, not left to linger.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  FUZZ_CHECK(closed, in, "the server neither answered nor closed after the client left");
  if (answer.empty()) return;
  FUZZ_CHECK(answer.size() >= 12 && answer.starts_with("HTTP/1.") && std::isdigit(static_cast<unsigned char>(answer[9])) &&
                 std::isdigit(static_cast<unsigned char>(answer[10])) && std::isdigit(static_cast<unsigned char>(answer[11])),
             in, answer.substr(0, 64));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto in = fuzz::text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    routeOnly(in);
  } else {
    overTheWire(in);
  }
  return 0;
}
