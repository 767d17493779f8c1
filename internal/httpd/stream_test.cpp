// The streams' cancel, which the body, write and idle time-outs use: an
// operation begun before it ends aborted, wherever it stands when the
// cancel comes (waiting on the socket, posted to run its next step, or done
// and not yet delivered); one begun after it runs as usual.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/httpd/testcerts.h"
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

// Whether OpenSSL still holds a key's material (an emptied key has none).
bool has_material(EVP_PKEY* key) {
  unsigned char* pub = nullptr;
  const std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &pub);
  OPENSSL_free(pub);
  ERR_clear_error();
  return n > 0;
}

// Once the handshake is done the stream keeps neither ephemeral key of the
// key exchange nor the client certificate's public key, and goes on
// serving: records both ways, the client's certificate whole.
TEST(TlsStreamHandshake, KeepsNoKeyItNoLongerNeeds) {
  auto ca = testing::MakeCert({.cn = "stream CA", .serial = 1, .is_ca = true});
  auto served = testing::MakeCert({.cn = "coord", .serial = 2, .san = "IP:127.0.0.1", .server = true}, &ca);
  auto device = testing::MakeCert({.cn = "d-1", .o = {"a-1"}, .serial = 3}, &ca);
  auto slot = std::make_shared<CertificateSlot>();
  ASSERT_TRUE(slot->Set(served.cert_pem, served.key_pem).has_value());
  auto server_ctx = detail::NewServerContext(TLSConfig{slot, ca.cert_pem});
  ASSERT_TRUE(server_ctx.has_value());

  struct Case {
    std::string name;
    const char* groups;  // the client's, and so the key share it sends
    int max_version;
    bool client_cert;
  };
  const Case cases[] = {
      {"TLS 1.3, P-384", "P-384", 0, false},
      {"TLS 1.3, X25519", "X25519", 0, false},
      {"TLS 1.3, X25519, client certificate", "X25519", 0, true},
      {"TLS 1.2, P-256, client certificate", "P-256", TLS1_2_VERSION, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e;
    TlsStream s(e.io.get_executor(), server_ctx->get(), std::make_shared<FaultSink>());
    e.connect(s);
    testing::ClientCtx client_ctx(c.client_cert ? &device : nullptr, c.max_version);
    ASSERT_EQ(SSL_CTX_set1_groups_list(client_ctx.ctx, c.groups), 1);
    std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(client_ctx.ctx), &SSL_free);
    SSL_set_fd(client.get(), e.peer.native_handle());
    bool connected = false;
    std::thread t([&] { connected = SSL_connect(client.get()) == 1; });
    std::optional<error_code> shook;
    s.async_handshake([&](error_code ec, std::size_t) { shook = ec; });
    // Bounded only so that a fault cannot hang the test.
    for (int i = 0; i < 1000 && !shook; ++i) e.io.run_for(std::chrono::milliseconds(10));
    t.join();
    ASSERT_TRUE(connected);
    ASSERT_TRUE(shook.has_value());
    ASSERT_FALSE(*shook) << shook->message();

    s.handshake_done();
    SSL* ssl = s.native_handle();
    EVP_PKEY* key = nullptr;
    if (SSL_get_tmp_key(ssl, &key) == 1) {
      EXPECT_FALSE(has_material(key)) << "our ephemeral key";
    }
    EVP_PKEY_free(std::exchange(key, nullptr));
    if (SSL_get_peer_tmp_key(ssl, &key) == 1) {
      EXPECT_FALSE(has_material(key)) << "the client's ephemeral key";
    }
    EVP_PKEY_free(key);
    const auto peer = s.peer();
    ASSERT_EQ(peer.has_value(), c.client_cert);
    if (c.client_cert) {
      EXPECT_FALSE(has_material(X509_get0_pubkey(SSL_get0_peer_certificate(ssl)))) << "the client certificate's key";
      EXPECT_EQ(peer->CN, "d-1");
      unsigned char* der = nullptr;
      const int len = i2d_X509(device.cert.get(), &der);
      EXPECT_EQ(peer->DER, std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
      OPENSSL_free(der);
    }

    // Both ways after it: a request in, an answer out.
    ASSERT_EQ(SSL_write(client.get(), "ping", 4), 4);
    char in[16];
    std::optional<std::size_t> got;
    s.async_read_some(asio::buffer(in), [&](error_code ec, std::size_t n) { got = ec ? 0 : n; });
    e.io.restart();
    for (int i = 0; i < 1000 && !got; ++i) e.io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(got, 4u);
    EXPECT_EQ(std::string(in, 4), "ping");
    const std::string out = "pong";
    std::optional<std::size_t> sent;
    s.async_write_some(asio::buffer(out), [&](error_code ec, std::size_t n) { sent = ec ? 0 : n; });
    e.io.restart();
    for (int i = 0; i < 1000 && !sent; ++i) e.io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sent, 4u);
    char back[16] = {};
    int n = 0;
    // The client reads the server's session ticket on its way to the answer.
    while ((n = SSL_read(client.get(), back, sizeof back)) <= 0 &&
           SSL_get_error(client.get(), n) == SSL_ERROR_WANT_READ) {
    }
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(back, 4), "pong");
  }
}

}  // namespace
}  // namespace httpd
