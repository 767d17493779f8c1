// Test helpers for a server on loopback: a plain and a TLS listener with the
// production caps, a plain listener with small caps,
// one request on its own connection, a wait for a condition, and a stand-in
// for a long-poll owner that parks requests.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpd/server.h"
#include "internal/httpd/testcerts.h"
#include "internal/httpd/testclient.h"

namespace httpd::testing {

inline std::shared_ptr<Listener> listen(Server& s, Handler h, std::chrono::milliseconds header_timeout = {},
                                 std::any value = {}) {
  ListenerConfig cfg;
  cfg.name = "plain";
  cfg.address = "127.0.0.1:0";
  cfg.handler = std::move(h);
  cfg.header_timeout = header_timeout;
  cfg.value = std::move(value);
  cfg.max_body_bytes = 64 * 1024;
  cfg.max_header_bytes = 16 * 1024;
  auto l = s.Listen(std::move(cfg));
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
  return l ? *l : nullptr;
}

inline std::optional<WireResponse> roundtrip(const std::string& addr, const std::string& request, bool head = false) {
  Client c;
  if (!c.Connect(addr) || !c.Send(request)) return std::nullopt;
  return c.Read(head);
}

inline bool wait_for(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Stands in for a long-poll owner: keeps parked requests and releases them
// on one notification, or when their context ends.
struct Parker {
  std::mutex mu;
  std::vector<Deferred> parked;
  std::atomic<int> cancelled{0};
  std::atomic<int> gone{0};  // of those, the ones whose client had left
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> watches;
  // What a cancelled request is answered.
  std::function<void(Response&)> answer = [](Response& w) { Error(w, "shutting down", 503); };
  // Answered by CompleteHere on threads of the owner's own, sixteen at a
  // time, instead of by Complete on a worker.
  bool here = false;
  std::mutex helpers_mu;
  std::vector<std::thread> helpers;
  std::counting_semaphore<16> owners{16};

  Handler handler() {
    return [this](Request& r, Response& w) {
      (void)r;
      Deferred d = w.Defer();
      ASSERT_TRUE(d);
      std::lock_guard lock(mu);
      auto ctx = d.Context();
      watches.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
          ctx.StopToken(), std::function<void()>([this, d]() mutable {
            if (d.ClientGone()) ++gone;
            if (here) {
              ++cancelled;
              std::lock_guard held(helpers_mu);
              helpers.emplace_back([this, d]() mutable {
                owners.acquire();
                d.CompleteHere([this](Response& w) { answer(w); });
                owners.release();
              });
              return;
            }
            if (d.Complete([this](Response& w) { answer(w); })) ++cancelled;
          })));
      parked.push_back(std::move(d));
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return parked.size();
  }
  void notify_all(const std::string& body) {
    std::vector<Deferred> all;
    {
      std::lock_guard lock(mu);
      all.swap(parked);
    }
    for (auto& d : all) d.Complete([body](Response& w) { (void)w.Write(body); });
  }
  void drop() {
    {
      std::lock_guard lock(mu);
      watches.clear();
      parked.clear();
    }
    std::vector<std::thread> done;
    {
      std::lock_guard lock(helpers_mu);
      done.swap(helpers);
    }
    for (auto& t : done) t.join();
  }
};


// A plain and a TLS listener on loopback, both with the default header and
// body caps (unless tune changes them), serving one handler.
class ListenerKinds {
 public:
  explicit ListenerKinds(Handler h, ServerOptions opts = {}, const std::function<void(ListenerConfig&)>& tune = {})
      : server_(std::make_unique<Server>(opts)) {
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
      if (tune) tune(cfg);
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

}  // namespace httpd::testing
