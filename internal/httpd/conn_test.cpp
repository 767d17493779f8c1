// What one connection can do to the server: oversized fields and trailers,
// bodies, descriptors. Each case runs on a plain and a TLS listener with
// the production limits.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/httpd/server.h"
#include "internal/httpd/testcerts.h"
#include "internal/httpd/testclient.h"

namespace httpd {
namespace {

using testing::Client;
using testing::ClientCtx;
using testing::Get;
using testing::MakeCert;

// A plain and a TLS listener on loopback, both with the default header and
// body caps, serving one handler.
class ListenerKinds {
 public:
  explicit ListenerKinds(Handler h, ServerOptions opts = {}) : server_(std::make_unique<Server>(opts)) {
    ca_ = MakeCert({.cn = "test CA", .serial = 1, .is_ca = true});
    auto leaf = MakeCert({.cn = "coord", .serial = 2, .san = "IP:127.0.0.1", .server = true}, &ca_);
    auto slot = std::make_shared<CertificateSlot>();
    EXPECT_TRUE(slot->Set(leaf.cert_pem, leaf.key_pem).has_value());
    for (bool tls : {false, true}) {
      ListenerConfig cfg;
      cfg.name = tls ? "tls" : "plain";
      cfg.address = "127.0.0.1:0";
      cfg.handler = h;
      if (tls) cfg.tls = TLSConfig{slot, ca_.cert_pem};
      cfg.error_log = [](std::string_view) {};
      auto l = server_->Listen(std::move(cfg));
      EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
      (tls ? tls_ : plain_) = l ? *l : nullptr;
    }
  }

  Server& server() { return *server_; }
  Listener& listener(bool tls) { return tls ? *tls_ : *plain_; }

  // A connected client, through TLS for the TLS listener.
  bool connect(Client& c, bool tls) {
    if (!c.Connect(listener(tls).Addr())) return false;
    return !tls || c.StartTLS(client_.ctx);
  }

  std::optional<testing::WireResponse> ask(bool tls, const std::string& request) {
    Client c;
    if (!connect(c, tls) || !c.Send(request)) return std::nullopt;
    return c.Read(false, 30000);
  }

 private:
  testing::Cert ca_;
  ClientCtx client_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<Listener> plain_, tls_;
};

const char* kind(bool tls) { return tls ? "tls" : "plain"; }

std::string chunked_post(const std::string& trailer) {
  return "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + trailer + "\r\n";
}

// Fields of 64 KiB and more are more than Beast's own field container can
// hold; the server must take them (or answer 431) and never go down.
TEST(ConnTest, LargeFieldsAndTrailersAreAnsweredOnEveryListener) {
  ListenerKinds ls([](Request& r, Response& w) {
    std::size_t longest = 0;
    for (const auto& [k, v] : r.Header().All()) longest = std::max({longest, k.size(), v.size()});
    auto body = r.ReadBody(1 << 20);
    if (!body) return Error(w, body.error().Text(), 413);
    (void)w.Write("longest=" + std::to_string(longest) + " body=" + *body);
  });
  const std::size_t kCap = ListenerConfig{}.max_header_bytes;
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  std::vector<Case> cases;
  for (std::size_t n : {std::size_t(65535), std::size_t(65536), std::size_t(1) << 20}) {
    const std::string big(n, 'a');
    const std::string len = std::to_string(n);
    cases.push_back({"name " + len, Get("/", "X" + big + ": v\r\n"), 200, "longest=" + std::to_string(n + 1) + " body="});
    cases.push_back({"value " + len, Get("/", "X-Big: " + big + "\r\n"), 200, "longest=" + len + " body="});
    cases.push_back({"trailer name " + len, chunked_post("X" + big + ": v\r\n"), 200, "longest=17 body=hello"});
    cases.push_back({"trailer value " + len, chunked_post("X-Big: " + big + "\r\n"), 200, "longest=17 body=hello"});
  }
  cases.push_back({"header past the cap", Get("/", "X-Big: " + std::string(kCap, 'a') + "\r\n"), 431,
                   "431 Request Header Fields Too Large"});
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind(tls)) + ": " + c.name);
      auto r = ls.ask(tls, c.request);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    }
    // Still serving, on both listeners.
    for (bool other : {false, true}) {
      auto r = ls.ask(other, Get("/after"));
      ASSERT_TRUE(r) << kind(other);
      EXPECT_EQ(r->status, 200);
    }
  }
  EXPECT_EQ(ls.server().Faults(), 0u);
}

// A handler that throws something that is not a std::exception gets a 500
// like any other failure; the fault is counted and the server goes on.
TEST(ConnTest, ThrownNonExceptionAnswers500) {
  ListenerKinds ls([](Request& r, Response& w) {
    if (r.Path() == "/throw") throw 42;
    (void)w.Write("ok");
  });
  for (bool tls : {false, true}) {
    SCOPED_TRACE(kind(tls));
    auto r = ls.ask(tls, Get("/throw"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    auto ok = ls.ask(tls, Get("/"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "ok");
  }
}

}  // namespace
}  // namespace httpd
