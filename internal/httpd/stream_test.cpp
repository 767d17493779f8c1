// The streams' cancel, which the body, write and idle time-outs use: an
// operation begun before it ends aborted, wherever it stands when the
// cancel comes (waiting on the socket, posted to run its next step, or done
// and not yet delivered); one begun after it runs as usual.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/httpd/tls_stream.h"

namespace httpd {
namespace {

// A stream on one end of a loopback TCP connection; the test holds the
// other end and never sends a TLS byte, so a TLS operation that reaches
// OpenSSL waits for ever.
struct Ends {
  asio::io_context io{1};
  tcp::socket peer{io};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{SSL_CTX_new(TLS_server_method()), &SSL_CTX_free};

  template <typename Stream>
  void connect(Stream& s) {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.connect(acc.local_endpoint());
    acc.accept(s.socket());
    ASSERT_TRUE(s.attach());
  }
};

TEST(StreamCancel, AnOperationBegunBeforeACancelEndsAborted) {
  enum class Op { read, write };
  struct Case {
    std::string name;
    bool tls;
    Op op;
    bool data_waiting;  // the peer's bytes are in before the read begins
  };
  const Case cases[] = {
      // Done at once (the socket had the bytes) but not yet delivered.
      {"plain read, done", false, Op::read, true},
      // Waiting on the socket: the socket's own cancel reaches it too.
      {"plain read, waiting", false, Op::read, false},
      // Posted to take its first step.
      {"tls read, posted", true, Op::read, false},
      {"tls write, posted", true, Op::write, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e;
    auto fault = std::make_shared<FaultSink>();
    std::optional<PlainStream> plain;
    std::optional<TlsStream> tls;
    if (c.tls) {
      tls.emplace(e.io.get_executor(), e.ctx.get(), fault);
      e.connect(*tls);
    } else {
      plain.emplace(e.io.get_executor(), fault);
      e.connect(*plain);
    }
    if (c.data_waiting) asio::write(e.peer, asio::buffer(std::string("x")));
    char buf[16];
    const std::string out = "hello";
    std::optional<error_code> got;
    auto done = [&](error_code ec, std::size_t) { got = ec; };
    auto begin = [&](auto& s) {
      if (c.op == Op::read) s.async_read_some(asio::buffer(buf), done);
      else s.async_write_some(asio::buffer(out), done);
      s.cancel();
    };
    if (c.tls) begin(*tls);
    else begin(*plain);
    // Ends at once when the operation does; the bound only keeps a fault
    // from hanging the test.
    for (int i = 0; i < 200 && !got; ++i) e.io.run_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(got.has_value()) << "never completed";
    EXPECT_EQ(*got, asio::error::operation_aborted);

    // The next operation is not cancelled: the peer's bytes are read.
    if (!c.tls) {
      asio::write(e.peer, asio::buffer(std::string("y")));
      got.reset();
      plain->async_read_some(asio::buffer(buf), done);
      e.io.restart();  // it ran out of work above
      for (int i = 0; i < 200 && !got; ++i) e.io.run_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(*got) << got->message();
    }
  }
}

}  // namespace
}  // namespace httpd
