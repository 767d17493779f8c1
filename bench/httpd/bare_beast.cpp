// The reference point: Beast's own async HTTP loop, handler inline.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One connection, alternating between reading and writing: read() completes into answer(), whose
// write completes into read() again. Each pending handler holds a shared_ptr to the session, so
// the object lives until a handler returns without starting another operation; the socket then
// closes with it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : stream_(std::move(s)) {}
  void Run() { read(); }

 private:
  void read() {
    // A fresh message, so no fields or body of the last request remain. buf_ is kept, as it may
    // already hold bytes of the next one.
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->answer();
    });
  }
  void answer() {
    res_ = {};
    res_.version(req_.version());
    res_.keep_alive(req_.keep_alive());
    if (req_.target() == "/hello") {
      res_.result(http::status::ok);
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.body() = "hello world\n";
    } else {
      res_.result(http::status::not_found);
      res_.body() = "404 page not found\n";
    }
    // Derives Content-Length from the body, so it must follow the body assignment.
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->res_.keep_alive()) return;
      self->read();
    });
  }
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

void accept(tcp::acceptor& a, asio::io_context& io) {
  // A strand per connection keeps its handlers from overlapping when several threads run io.
  a.async_accept(asio::make_strand(io), [&a, &io](beast::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Session>(std::move(s))->Run();
    accept(a, io);
  });
}

}  // namespace

int RunBareBeast(unsigned short port, int threads) {
  asio::io_context io(threads);
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  accept(a, io);
  std::printf("bare beast listening on 127.0.0.1:%d with %d threads\n", port, threads);
  std::fflush(stdout);
  std::vector<std::thread> ts;
  // Starts at 1 because the caller also runs io: 6 threads means 5 spawned.
  for (int i = 1; i < threads; ++i) ts.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : ts) t.join();
  return 0;
}
