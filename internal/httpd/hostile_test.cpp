// Hostile clients over raw sockets: request framing and Host as the
// standards say, bodies that come slowly or never, connections left idle.
// Each case runs on a plain and a TLS listener.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpd/server.h"
#include "internal/httpd/testclient.h"
#include "internal/httpd/testserver.h"

namespace httpd::hostile {
namespace {

using testing::Client;
using testing::Get;
using testing::ListenerKinds;
using testing::Parker;
using testing::wait_for;

const char* kind(bool tls) { return tls ? "tls" : "plain"; }

// Says what it saw: the Host, the path and the body. "/smuggled" is the
// request a hostile client hides in a body; it must never be served.
struct Echo {
  std::mutex mu;
  std::vector<std::string> paths;
  Handler handler() {
    return [this](Request& r, Response& w) {
      {
        std::lock_guard lock(mu);
        paths.push_back(r.Path());
      }
      auto body = r.ReadBody(1 << 20);
      if (!body) return Error(w, body.error().Text(), 413);
      (void)w.Write("host=" + r.Host() + " path=" + r.Path() + " body=" + *body);
    };
  }
  bool served(const std::string& path) {
    std::lock_guard lock(mu);
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }
};

const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";

std::string with_body(const std::string& head_fields, const std::string& body, const std::string& line = "POST /up HTTP/1.1") {
  return line + "\r\n" + head_fields + "\r\n" + body;
}

// Framing (RFC 9112 section 6) and Host (RFC 9110 section 7.2): what each
// hostile head gets, whether the connection ends after it, and that a
// request hidden in a body is never served.
TEST(HostileTest, FramingAndHostAreReadAsTheStandardsSay) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;  // "" when only the status matters
    bool closes;
  };
  const std::string chunk = "5\r\nhello\r\n0\r\n\r\n";
  const std::vector<Case> cases = {
      // A Transfer-Encoding whose last coding is not chunked frames nothing
      // we can read: the body would be taken for the next request.
      {"te gzip", with_body("Host: t\r\nTransfer-Encoding: gzip\r\n", kSmuggled), 400, "", true},
      {"te xchunked", with_body("Host: t\r\nTransfer-Encoding: xchunked\r\n", kSmuggled), 400, "", true},
      {"te identity", with_body("Host: t\r\nTransfer-Encoding: identity\r\n", kSmuggled), 400, "", true},
      {"te chunked, identity", with_body("Host: t\r\nTransfer-Encoding: chunked, identity\r\n", kSmuggled), 400, "",
       true},
      {"te empty", with_body("Host: t\r\nTransfer-Encoding: \r\n", kSmuggled), 400, "", true},
      {"te chunked twice", with_body("Host: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunk),
       400, "", true},
      {"te gzip, chunked", with_body("Host: t\r\nTransfer-Encoding: gzip, chunked\r\n", chunk), 501, "", true},
      {"te then cl", with_body("Host: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n", "0\r\n\r\n" + kSmuggled),
       400, "", true},
      {"cl then te", with_body("Host: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + kSmuggled),
       400, "", true},
      {"chunked on 1.0", with_body("Host: t\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n", chunk,
                                   "POST /up HTTP/1.0"),
       200, "host=t path=/up body=hello", true},
      {"chunked on 1.1", with_body("Host: t\r\nTransfer-Encoding: chunked\r\n", chunk), 200,
       "host=t path=/up body=hello", false},
      // Host: exactly one, and a host with an optional port.
      {"two hosts", Get("/h", "Host: u\r\n"), 400, "", true},
      {"host list", "GET /h HTTP/1.1\r\nHost: a, b\r\n\r\n", 400, "", true},
      {"host with a space", "GET /h HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "", true},
      {"host quoted", "GET /h HTTP/1.1\r\nHost: \"a\"\r\n\r\n", 400, "", true},
      {"host with user info", "GET /h HTTP/1.1\r\nHost: user@a\r\n\r\n", 400, "", true},
      {"host with a bad port", "GET /h HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400, "", true},
      {"no host on 1.1", "GET /h HTTP/1.1\r\n\r\n", 400, "", true},
      {"host and port", "GET /h HTTP/1.1\r\nHost: a.example:8443\r\n\r\n", 200, "host=a.example:8443 path=/h body=",
       false},
      {"host ipv6", "GET /h HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 200, "host=[::1]:80 path=/h body=", false},
      {"host empty", "GET /h HTTP/1.1\r\nHost: \r\n\r\n", 200, "host= path=/h body=", false},
      {"no host on 1.0", "GET /h HTTP/1.0\r\n\r\n", 200, "host= path=/h body=", true},
      // An absolute-form target's authority stands for the Host.
      {"absolute form", "GET http://real.example/h?x=1 HTTP/1.1\r\nHost: other\r\n\r\n", 200,
       "host=real.example path=/h body=", false},
      {"absolute form, bad authority", "GET http://a@b/h HTTP/1.1\r\nHost: b\r\n\r\n", 400, "", true},
      // Versions we do not speak.
      {"http/2.0", "GET /h HTTP/2.0\r\nHost: t\r\n\r\n", 505, "", true},
      {"http/1.2", "GET /h HTTP/1.2\r\nHost: t\r\n\r\n", 505, "", true},
      // A raw space in the target breaks the request line, whatever it ends in.
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", 400, "", true},
      {"double space", "GET  /a HTTP/1.1\r\nHost: t\r\n\r\n", 400, "", true},
  };
  Echo echo;
  ListenerKinds ls(echo.handler());
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind(tls)) + ": " + c.name);
      Client cl;
      ASSERT_TRUE(ls.connect(cl, tls));
      ASSERT_TRUE(cl.Send(c.request));
      auto r = cl.Read(false, 30000);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      if (!c.body.empty()) {
        EXPECT_EQ(r->body, c.body);
      }
      if (c.closes) {
        EXPECT_TRUE(cl.WaitClosed(30000));
      } else {
        ASSERT_TRUE(cl.Send(Get("/next")));  // kept alive and in step
        auto next = cl.Read(false, 30000);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "host=test path=/next body=");
      }
    }
  }
  EXPECT_FALSE(echo.served("/smuggled"));
}

std::string post(const std::string& path, std::size_t declared, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(declared) + "\r\n" + extra +
         "\r\n";
}

// Clients that declare a body and send it slowly, or wait for "100
// Continue" and never send it, hold no worker: with more of them than
// workers, the listener still answers at once, and each body that comes
// whole is served.
TEST(HostileTest, HeldBodiesHoldNoWorker) {
  Echo echo;
  ListenerKinds ls(echo.handler(), ServerOptions{.workers = 2});
  for (bool tls : {false, true}) {
    SCOPED_TRACE(kind(tls));
    std::vector<Client> held(6);
    for (std::size_t i = 0; i < held.size(); ++i) {
      ASSERT_TRUE(ls.connect(held[i], tls));
      if (i % 2 == 0) {
        ASSERT_TRUE(held[i].Send(post("/slow", 5) + "h"));
      } else {
        ASSERT_TRUE(held[i].Send(post("/expect", 5, "Expect: 100-continue\r\n")));
        // The server is about to read it, so it asks for it.
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
          std::string more = held[i].ReadSome(30000);
          ASSERT_FALSE(more.empty());
          got += more;
        }
        EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
      }
    }
    Client quick;
    ASSERT_TRUE(ls.connect(quick, tls));
    ASSERT_TRUE(quick.Send(Get("/quick")));
    auto r = quick.Read(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "host=test path=/quick body=");
    for (std::size_t i = 0; i < held.size(); ++i) {
      ASSERT_TRUE(held[i].Send(i % 2 == 0 ? "ello" : "hello"));
      auto a = held[i].Read(false, 30000);
      ASSERT_TRUE(a) << i;
      EXPECT_EQ(a->body, std::string("host=t path=") + (i % 2 == 0 ? "/slow" : "/expect") + " body=hello");
    }
  }
}

// A body cut short by its time-out is answered 408 and its connection
// closed; the handler never sees the request.
TEST(HostileTest, BodyTimeOutAnswers408) {
  Echo echo;
  ListenerKinds ls(echo.handler(), {}, [](ListenerConfig& c) { c.body_timeout = std::chrono::milliseconds(200); });
  for (bool tls : {false, true}) {
    SCOPED_TRACE(kind(tls));
    for (const std::string& request : {post("/late", 1000) + "x", post("/late", 10, "Expect: 100-continue\r\n"),
                                       std::string("POST /late HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe")}) {
      Client c;
      ASSERT_TRUE(ls.connect(c, tls));
      ASSERT_TRUE(c.Send(request));
      auto r = c.Read(false, 30000);  // after the "100 Continue" it asked for
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 408);
      EXPECT_EQ(r->header("connection"), "close");
      EXPECT_TRUE(c.WaitClosed(30000));
    }
  }
  EXPECT_FALSE(echo.served("/late"));
}

// The route's cap is known before the body is read: a declared length over
// it is answered 413 at once, without "100 Continue" and without waiting
// for a byte; a chunked body over it is cut off at the cap; a body within
// it reaches the handler, whose own smaller cap still holds.
TEST(HostileTest, RouteBodyCapIsAppliedBeforeTheRead) {
  Handler h = [](Request& r, Response& w) {
    auto body = r.ReadBody(r.Path() == "/strict" ? 4 : 1 << 20);
    if (!body) return Error(w, body.error().Text(), 413);
    (void)w.Write("read " + std::to_string(body->size()));
  };
  ListenerKinds ls(h, {}, [](ListenerConfig& c) {
    c.max_body_bytes = 1 << 20;
    c.body_limit = [](std::string_view method, std::string_view path) -> std::optional<std::size_t> {
      if (method == "POST" && (path == "/small" || path == "/strict")) return 16;
      return std::nullopt;
    };
  });
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
    bool closes;
  };
  const Case cases[] = {
      {"declared over the route's cap", post("/small", 17), 413, "413 Request Entity Too Large", true},
      {"declared over the listener's cap", post("/other", (1 << 20) + 1), 413, "413 Request Entity Too Large", true},
      {"chunked over the route's cap",
       "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n", 413,
       "413 Request Entity Too Large", true},
      {"within the route's cap", post("/small", 16) + std::string(16, 'a'), 200, "read 16", false},
      {"over the handler's own cap", post("/strict", 5) + "hello", 413, "http: request body too large\n", false},
      {"another route, within the listener's cap", post("/other", 1000) + std::string(1000, 'a'), 200, "read 1000",
       false},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind(tls)) + ": " + c.name);
      Client cl;
      ASSERT_TRUE(ls.connect(cl, tls));
      ASSERT_TRUE(cl.Send(c.request));
      auto r = cl.Read(false, 30000);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
      EXPECT_EQ(r->header("connection"), c.closes ? "close" : "");
      if (c.closes) {
        EXPECT_TRUE(cl.WaitClosed(30000));
      }
    }
    // A client waiting for "100 Continue" with a body over the cap is told
    // 413 straight away, never asked for the body.
    Client cl;
    ASSERT_TRUE(ls.connect(cl, tls));
    ASSERT_TRUE(cl.Send(post("/small", 17, "Expect: 100-continue\r\n")));
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      std::string more = cl.ReadSome(30000);
      ASSERT_FALSE(more.empty());
      got += more;
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << kind(tls) << ": " << got;
  }
}

// A listener with workers of its own answers while every worker of the
// shared pool is busy.
TEST(HostileTest, OwnWorkersAnswerWhileTheSharedPoolIsBusy) {
  std::latch release(1);
  std::atomic<int> busy{0};
  Server s(ServerOptions{.workers = 2});
  auto listener = [&](Handler h, int workers) {
    ListenerConfig cfg;
    cfg.address = "127.0.0.1:0";
    cfg.handler = std::move(h);
    cfg.workers = workers;
    cfg.error_log = [](std::string_view) {};
    auto l = s.Listen(std::move(cfg));
    EXPECT_TRUE(l.has_value());
    return *l;
  };
  auto flooded = listener(
      [&](Request&, Response& w) {
        ++busy;
        release.wait();
        (void)w.Write("late");
      },
      0);
  auto admin = listener([](Request&, Response& w) { (void)w.Write("admin"); }, 1);
  std::vector<Client> flood(4);
  for (auto& c : flood) {
    ASSERT_TRUE(c.Connect(flooded->Addr()));
    ASSERT_TRUE(c.Send(Get("/")));
  }
  while (busy.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Client a;
  ASSERT_TRUE(a.Connect(admin->Addr()));
  ASSERT_TRUE(a.Send(Get("/health")));
  auto r = a.Read(false, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "admin");
  release.count_down();
  for (auto& c : flood) {
    auto late = c.Read(false, 30000);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body, "late");
  }
}

// A kept-alive connection with nothing in flight is closed at the idle
// time-out; one whose request is parked is not idle, however long it waits.
TEST(HostileTest, IdleConnectionsCloseButParkedOnesStay) {
  std::mutex mu;
  std::vector<Deferred> parked;
  ListenerKinds ls(
      [&](Request& r, Response& w) {
        if (r.Path() != "/park") return (void)w.Write("ok");
        Deferred d = w.Defer();
        std::lock_guard lock(mu);
        parked.push_back(d);
      },
      {}, [](ListenerConfig& c) { c.idle_timeout = std::chrono::milliseconds(100); });
  for (bool tls : {false, true}) {
    SCOPED_TRACE(kind(tls));
    Client idle, waiting;
    ASSERT_TRUE(ls.connect(idle, tls));
    ASSERT_TRUE(idle.Send(Get("/")));
    ASSERT_TRUE(idle.Read(false, 30000));
    ASSERT_TRUE(ls.connect(waiting, tls));
    ASSERT_TRUE(waiting.Send(Get("/park")));
    EXPECT_TRUE(idle.WaitClosed(30000));
    // Well past the idle time-out; a timer can only fire late, never early.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    Deferred d;
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(parked.size(), 1u);
      d = parked.front();
      parked.clear();
    }
    ASSERT_TRUE(d.Complete([](Response& w) { (void)w.Write("answered"); }));
    auto r = waiting.Read(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "answered");
  }
}


// Declared lengths take nothing of the body budget, only bytes that
// came do: header-only declarations of 5 MiB, filling the whole budget
// with what they promise, from one address, leave every other body taken
// on every listener.
TEST(HostileTest, DeclaredLengthsHoldNoBodyBudget) {
  testing::RaiseFileLimit();
  Echo echo;
  ListenerKinds ls(echo.handler());
  constexpr std::size_t kBudget = 256 << 20, kDeclared = 5 << 20;
  struct Case {
    std::string name;
    std::vector<std::size_t> declared;
  };
  std::vector<std::size_t> topped(kBudget / kDeclared, kDeclared);  // 51 × 5 MiB
  topped.push_back(kBudget - topped.size() * kDeclared);              // and the last byte of the budget
  const Case cases[] = {
      {"52 topped to the budget", topped},
      {"500 of 5 MiB", std::vector<std::size_t>(500, kDeclared)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Client> held(c.declared.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
      ASSERT_TRUE(ls.connect(held[i], false)) << i;
      ASSERT_TRUE(held[i].Send(post("/held", c.declared[i]) + "{")) << i;
    }
    // The last one's byte is in before the probes go.
    ASSERT_TRUE(held.back().Send("\"")) << "still open";
    for (bool tls : {false, true}) {
      for (const std::string path : {"/login", "/refresh"}) {
        auto r = ls.ask(tls, post(path, 2) + "{}");
        ASSERT_TRUE(r) << kind(tls) << path;
        EXPECT_EQ(r->status, 200) << kind(tls) << path;
        EXPECT_EQ(r->body, "host=t path=" + path + " body={}") << kind(tls);
      }
    }
  }
}

// Lets go of what a test left parked before its server goes.
struct DropAtEnd {
  Parker& parker;
  ~DropAtEnd() { parker.drop(); }
};

// A handler that holds the bodies of "/hold" until told to answer.
struct Holder {
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool released = false;
  Handler handler() {
    return [this](Request& r, Response& w) {
      auto body = r.ReadBody(64 << 20);
      if (!body) return Error(w, body.error().Text(), 413);
      if (r.Path() == "/hold") {
        std::unique_lock lock(mu);
        ++holding;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      }
      (void)w.Write("read " + std::to_string(body->size()));
    };
  }
  bool wait_holding(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// One address holds at most its share of the budget; another address is
// let in beside it, and the admin-like listener with a budget of its own
// takes bodies while the shared one is full.
TEST(HostileTest, OneAddressHoldsOnlyItsShareOfTheBodyBudget) {
  Holder holder;
  Server s(ServerOptions{.body_budget_bytes = 4 << 20, .body_budget_per_peer = 1 << 20});
  auto listen = [&](std::size_t own_budget) {
    ListenerConfig cfg;
    cfg.address = "127.0.0.1:0";
    cfg.handler = holder.handler();
    cfg.body_budget_bytes = own_budget;
    cfg.error_log = [](std::string_view) {};
    auto l = s.Listen(std::move(cfg));
    EXPECT_TRUE(l.has_value());
    return *l;
  };
  auto shared = listen(0), admin = listen(1 << 20);
  const std::string body(700 << 10, 'b');
  auto send = [&](Client& c, const std::string& addr, const std::string& from, const std::string& path) {
    ASSERT_TRUE(c.Connect(addr, from));
    ASSERT_TRUE(c.Send(post(path, body.size()) + body));
  };
  Client first, second, other;
  send(first, shared->Addr(), "127.0.0.1", "/hold");
  ASSERT_TRUE(holder.wait_holding(1));
  send(second, shared->Addr(), "127.0.0.1", "/now");
  auto refused = second.Read(false, 30000);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  send(other, shared->Addr(), "127.0.0.2", "/hold");
  ASSERT_TRUE(holder.wait_holding(2));
  // Fill what is left of the shared budget from more addresses.
  std::vector<Client> fill(3);
  for (std::size_t i = 0; i < fill.size(); ++i) send(fill[i], shared->Addr(), "127.0.0." + std::to_string(3 + i), "/hold");
  ASSERT_TRUE(holder.wait_holding(5));
  Client stranger;
  send(stranger, shared->Addr(), "127.0.0.9", "/now");
  auto full = stranger.Read(false, 30000);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);
  Client a;
  send(a, admin->Addr(), "127.0.0.1", "/now");
  auto own = a.Read(false, 30000);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(own->body, "read " + std::to_string(body.size()));
  holder.release();
  for (Client* c : {&first, &other, &fill[0], &fill[1], &fill[2]}) {
    auto r = c->Read(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "read " + std::to_string(body.size()));
  }
}

// A burst of whole bodies from many addresses: those that fit the budget
// are served, the rest answered 503, and no more than the budget is ever
// held.
TEST(HostileTest, ABurstOfBodiesStaysWithinTheBudget) {
  Holder holder;
  constexpr std::size_t kBudget = 4 << 20, kBody = 1 << 20;
  ListenerKinds ls(holder.handler(), ServerOptions{.workers = 16, .body_budget_bytes = kBudget});
  const Listener& l = ls.listener(false);
  const std::string body(kBody, 'b');
  constexpr int kClients = 12;
  std::atomic<int> refused{0};
  std::vector<Client> clients(kClients);
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      Client& c = clients[i];
      if (!c.Connect(l.Addr(), "127.0.1." + std::to_string(i + 1)) || !c.Send(post("/hold", kBody) + body)) return;
      auto r = c.Read(false, 30000);
      if (r && r->status == 503) ++refused;
    });
  }
  // Every body is either held by its handler or refused before any is answered.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(holder.mu);
    return holder.holding + refused.load() == kClients;
  }));
  const int held = holder.holding;
  holder.release();
  for (auto& t : senders) t.join();
  EXPECT_GE(held, 1);
  EXPECT_LE(static_cast<std::size_t>(held) * kBody, kBudget);
  EXPECT_EQ(refused.load(), kClients - held);
}

// A body's bytes go back to the budget once its handler has it: parked
// requests whose bodies together pass the budget are all taken.
TEST(HostileTest, ParkedRequestsHoldNoBodyBudget) {
  Parker parker;
  Handler h = [&](Request& r, Response& w) {
    if (r.Path() == "/ping") return (void)w.Write("pong");
    parker.handler()(r, w);
  };
  // One worker: once "/ping" is answered, the handler that parked before
  // it has returned.
  ListenerKinds ls(h, ServerOptions{.workers = 1, .body_budget_bytes = 1 << 20});
  DropAtEnd dropper{parker};
  const std::string body(600 << 10, 'b');
  std::vector<Client> parked(3);
  for (std::size_t i = 0; i < parked.size(); ++i) {
    ASSERT_TRUE(ls.connect(parked[i], false));
    ASSERT_TRUE(parked[i].Send(post("/poll", body.size()) + body));
    ASSERT_TRUE(wait_for([&] { return parker.count() == i + 1; })) << i;
    auto pong = ls.ask(false, Get("/ping"));
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->body, "pong");
  }
  parker.notify_all("answered");
  for (auto& c : parked) {
    auto r = c.Read(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "answered");
  }
}

// A declared body gets at least the time its length takes at the floor
// rate: one sent in two halves well past the time-out is still served.
TEST(HostileTest, LargeDeclaredBodiesGetTimeAtTheFloorRate) {
  Echo echo;
  ListenerKinds ls(echo.handler(), {}, [](ListenerConfig& c) {
    c.body_timeout = std::chrono::milliseconds(100);
    c.body_min_rate = 32 << 10;  // 256 KiB: 9 s
  });
  const std::string half(128 << 10, 'h');
  for (bool tls : {false, true}) {
    SCOPED_TRACE(kind(tls));
    Client c;
    ASSERT_TRUE(ls.connect(c, tls));
    ASSERT_TRUE(c.Send(post("/slow", 2 * half.size()) + half));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(c.Send(half));
    auto r = c.Read(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// Over TLS the body time-out ends a body that trickles in however the
// stream stands when it fires: every one of many is answered 408.
TEST(HostileTest, TricklingTLSBodiesAllGet408) {
  Echo echo;
  ListenerKinds ls(echo.handler(), ServerOptions{.io_threads = 1}, [](ListenerConfig& c) {
    c.body_timeout = std::chrono::milliseconds(100);
    c.body_min_rate = 0;
  });
  constexpr int kRuns = 50;
  std::vector<Client> clients(kRuns);
  for (auto& c : clients) ASSERT_TRUE(ls.connect(c, true));
  std::atomic<int> answered{0};
  std::vector<std::thread> trickles;
  for (auto& c : clients) {
    trickles.emplace_back([&c, &answered] {
      if (!c.Send(post("/trickle", 1 << 20))) return;
      // Bytes come thick around the time-out, so that it fires while a
      // read is anywhere in its course; then nothing more.
      std::this_thread::sleep_for(std::chrono::milliseconds(90));
      for (int i = 0; i < 400; ++i) {
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 0 || !c.Send("x")) break;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      auto r = c.Read(false, 30000);
      if (r && r->status == 408 && c.WaitClosed(30000)) ++answered;
    });
  }
  for (auto& t : trickles) t.join();
  EXPECT_EQ(answered.load(), kRuns);
  EXPECT_FALSE(echo.served("/trickle"));
}

// A client that half-closes after its requests still gets every answer
// (RFC 9112 section 9.6), then the connection ends; a parked one gets its
// answer when it is due.
TEST(HostileTest, HalfClosedClientsGetEveryAnswer) {
  Parker parker;
  Echo echo;
  Handler h = [&](Request& r, Response& w) {
    if (r.Path() == "/poll") return parker.handler()(r, w);
    echo.handler()(r, w);
  };
  ListenerKinds ls(h);
  DropAtEnd dropper{parker};
  struct Case {
    std::string name;
    std::string requests;
    std::vector<std::string> bodies;
    bool parks = false;
  };
  const Case cases[] = {
      {"one request", Get("/a"), {"host=test path=/a body="}},
      {"a body", post("/up", 5) + "hello", {"host=t path=/up body=hello"}},
      {"three pipelined", Get("/1") + Get("/2") + Get("/3"),
       {"host=test path=/1 body=", "host=test path=/2 body=", "host=test path=/3 body="}},
      {"a parked poll", Get("/poll"), {"due"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl;
    ASSERT_TRUE(ls.connect(cl, false));
    ASSERT_TRUE(cl.Send(c.requests));
    cl.HalfClose();
    if (c.parks) {
      ASSERT_TRUE(wait_for([&] { return parker.count() == 1; }));
      // Well after the FIN is in: the poll is still parked, not cancelled.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(parker.cancelled.load(), 0);
      parker.notify_all("due");
    }
    for (const auto& want : c.bodies) {
      auto r = cl.Read(false, 30000);
      ASSERT_TRUE(r) << want;
      EXPECT_EQ(r->body, want);
    }
    EXPECT_TRUE(cl.WaitClosed(30000));
  }
}

}  // namespace
}  // namespace httpd::hostile
