#include "internal/httpd/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <semaphore>
#include <thread>

#include "internal/httpd/router.h"
#include "internal/httpd/sendlimit.h"
#include "internal/httpd/testclient.h"
#include "internal/httpd/testserver.h"

namespace httpd {
namespace {

using testing::Client;
using testing::Get;

using testing::listen;
using testing::roundtrip;
using testing::wait_for;
using testing::Parker;

TEST(ServerTest, RoutingOverTheWire) {
  Router api;
  api.MustHandle("GET /devices/{id}", [](Request& r, Response& w) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("device " + r.PathValue("id"));
  });
  Router top;
  top.MustHandle("/v1/", StripPrefix("/v1", api.AsHandler()));
  top.MustHandle("GET /ui/static/", [](Request& r, Response& w) { (void)w.Write("static " + r.Path()); });
  std::mutex mu;
  std::vector<std::string> labels;
  Handler metrics = [&, inner = top.AsHandler()](Request& r, Response& w) {
    inner(r, w);
    std::lock_guard lock(mu);
    labels.push_back(r.Pattern().empty() ? "unmatched" : r.Pattern());
  };
  Server s;
  auto l = listen(s, metrics);
  ASSERT_TRUE(l);

  struct Case {
    std::string request;
    bool head;
    int status;
    std::string body;
    std::string allow;
    std::string label;
  };
  const Case cases[] = {
      {Get("/v1/devices/d-7"), false, 200, "device d-7", "", "GET /devices/{id}"},
      {Get("/v1/devices/a%2Fb"), false, 200, "device a/b", "", "GET /devices/{id}"},
      {"HEAD /v1/devices/d-7 HTTP/1.1\r\nHost: t\r\n\r\n", true, 200, "", "", "GET /devices/{id}"},
      {"DELETE /v1/devices/d-7 HTTP/1.1\r\nHost: t\r\n\r\n", false, 405, "Method Not Allowed\n", "GET, HEAD",
       "unmatched"},
      {Get("/v1/missing"), false, 404, "404 page not found\n", "", "unmatched"},
      {Get("/ui/static/app.js"), false, 200, "static /ui/static/app.js", "", "GET /ui/static/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = roundtrip(l->Addr(), c.request, c.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("allow"), c.allow);
    if (c.head) {
      EXPECT_EQ(r->header("content-length"), "10");
    }
    std::lock_guard lock(mu);
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.back(), c.label);
  }
}

TEST(ServerTest, KeepAliveRequestFactsAndHeaderSafety) {
  Server s;
  auto l = listen(
      s,
      [](Request& r, Response& w) {
        w.Header().Set("X-Echo", r.Header().Get("X-In"));
        w.Header().Set("X-Evil", "a\r\nSet-Cookie: injected=1");
        w.Header().Set("Bad Name", "dropped");
        w.WriteHeader(202);
        w.WriteHeader(500);  // ignored: the first status wins
        (void)w.Write(r.Method() + " " + r.Path() + " q=" + r.Query("q") + " has=" + (r.HasQuery("flag") ? "y" : "n") +
                      " mark=" + (std::any_cast<bool>(r.ListenerValue()) ? "plain" : "?") +
                      " tls=" + (r.TLS() ? "y" : "n") + " cert=" + (r.ClientCert() ? "y" : "n") +
                      " remote=" + (r.RemoteAddr().starts_with("127.0.0.1:") ? "ok" : r.RemoteAddr()));
      },
      {}, true);
  ASSERT_TRUE(l);
  Client c;
  ASSERT_TRUE(c.Connect(l->Addr()));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Get("/a%20b?q=1&q=2&flag", "x-in: v" + std::to_string(i) + "\r\n")));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 202);
    EXPECT_EQ(r->body, "GET /a b q=1 has=y mark=plain tls=n cert=n remote=ok");
    EXPECT_EQ(r->header("x-echo"), "v" + std::to_string(i));
    EXPECT_EQ(r->header("x-evil"), "a  Set-Cookie: injected=1");
    EXPECT_EQ(r->header("set-cookie"), "");
    EXPECT_EQ(r->header("bad name"), "");
    EXPECT_EQ(r->header("connection"), "");
  }
  // "Connection: close" from the client ends the connection after the answer.
  ASSERT_TRUE(c.Send(Get("/x", "Connection: close\r\n")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerTest, LimitsAnswerCleanly) {
  Server s;
  auto l = listen(s, [](Request& r, Response& w) {
    auto body = r.ReadBody(1000);
    if (!body) return Error(w, body.error().Text(), 413);
    (void)w.Write("got " + std::to_string(body->size()));
  });
  ASSERT_TRUE(l);
  auto post = [](std::size_t n, const std::string& extra = "") {
    return "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n" + extra + "\r\n" +
           std::string(n, 'x');
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"within the handler's cap", post(1000), 200, "got 1000"},
      {"over the handler's cap", post(1001), 413, "http: request body too large\n"},
      {"over the listener's cap", post(70 * 1024), 413, "413 Request Entity Too Large"},
      {"expect 100-continue", post(10, "Expect: 100-continue\r\n"), 200, "got 10"},
      {"header too large", Get("/x", "X-Big: " + std::string(20 * 1024, 'a') + "\r\n"), 431,
       "431 Request Header Fields Too Large"},
      {"malformed", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"bad escape", Get("/%zz"), 400, "400 Bad Request"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl;
    ASSERT_TRUE(cl.Connect(l->Addr()));
    ASSERT_TRUE(cl.Send(c.request) || c.status == 413);
    auto r = cl.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(ServerTest, HeaderTimeoutClosesOnlySlowHeaders) {
  Server s;
  auto l = listen(s, [](Request&, Response& w) { (void)w.Write("ok"); }, std::chrono::milliseconds(300));
  ASSERT_TRUE(l);
  Client slow;
  ASSERT_TRUE(slow.Connect(l->Addr()));
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));  // never finishes its header
  EXPECT_TRUE(slow.WaitClosed(10000));

  // An idle kept-alive connection is not timed out: its next request is
  // timed from its first byte.
  Client idle;
  ASSERT_TRUE(idle.Connect(l->Addr()));
  ASSERT_TRUE(idle.Send(Get("/")));
  ASSERT_TRUE(idle.Read());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(idle.Send(Get("/")));
  auto r = idle.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(ServerTest, BindErrorNamesTheAddress) {
  Server s;
  auto l = listen(s, [](Request&, Response&) {});
  ASSERT_TRUE(l);
  ListenerConfig cfg;
  cfg.address = l->Addr();
  cfg.handler = [](Request&, Response&) {};
  auto again = s.Listen(cfg);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "listen tcp " + l->Addr() + ": bind: address already in use");
  cfg.address = "127.0.0.1";
  EXPECT_FALSE(s.Listen(cfg).has_value());
}

TEST(ServerTest, StreamingFlushesBeforeTheHandlerEnds) {
  std::latch first_seen(1);
  Server s;
  auto l = listen(s, [&](Request&, Response& w) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("part1;");
    EXPECT_TRUE(w.Flush().has_value());
    first_seen.wait();  // the client has the first part while we still run
    (void)w.Write("part2");
  });
  ASSERT_TRUE(l);
  Client c;
  ASSERT_TRUE(c.Connect(l->Addr()));
  ASSERT_TRUE(c.Send(Get("/stream")));
  std::string got;
  while (got.find("part1;") == std::string::npos) {
    std::string more = c.ReadSome(10000);
    ASSERT_FALSE(more.empty());
    got += more;
  }
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  first_seen.count_down();
  while (got.find("0\r\n\r\n") == std::string::npos) {
    std::string more = c.ReadSome(10000);
    ASSERT_FALSE(more.empty());
    got += more;
  }
  EXPECT_NE(got.find("5\r\npart2\r\n"), std::string::npos);
}

// An answer streamed under its own Content-Length, from a thread of the
// handler's own through CompleteHere, keeps its connection for the next
// request; one that aborts closes it.
TEST(ServerTest, StreamedLengthAnswersKeepTheConnectionAndAbortClosesIt) {
  Server s;
  auto l = listen(s, [&](Request& r, Response& w) {
    auto d = w.Defer();
    ASSERT_TRUE(d);
    bool abort = r.Path() == "/abort";
    std::thread([d, abort]() mutable {
      d.CompleteHere([abort](Response& out) {
        out.Header().Set("Content-Length", "200000");
        out.WriteHeader(200);
        EXPECT_TRUE(out.Flush().has_value());
        EXPECT_FALSE(out.Defer());  // a completion cannot defer again
        EXPECT_TRUE(out.Write(std::string(abort ? 1000 : 200000, 'x')).has_value());
        EXPECT_TRUE(out.Flush().has_value());
        if (abort) out.Abort();
      });
    }).detach();
  });
  ASSERT_TRUE(l);
  Client c;
  ASSERT_TRUE(c.Connect(l->Addr()));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send(Get("/len")));
    auto got = c.Read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body.size(), 200000u);
  }
  ASSERT_TRUE(c.Send(Get("/abort")));
  EXPECT_FALSE(c.Read());
}

// An answer taken over with Start and written piece by piece with
// WriteAsync, no thread waiting on it: chunked without a length, under its
// own Content-Length with the connection kept, and closed when aborted.
TEST(ServerTest, StartedAnswersStreamPieceByPieceWithoutAThread) {
  struct piecewise : std::enable_shared_from_this<piecewise> {
    Response w;
    int left = 3;
    bool abort = false;
    explicit piecewise(Response r) : w(std::move(r)) {}
    void next(base::Result<> r) {
      EXPECT_TRUE(r.has_value());
      if (left == 0) {
        if (abort) w.Abort();
        return Deferred::Finish(w);
      }
      --left;
      // done runs on an I/O thread: hand the next piece to another one.
      w.WriteAsync(std::string(100000, 'a' + left), [self = shared_from_this()](base::Result<> r) {
        std::thread([self, r] { self->next(r); }).detach();
      });
    }
  };
  Server s;
  auto l = listen(s, [&](Request& r, Response& w) {
    auto d = w.Defer();
    ASSERT_TRUE(d);
    auto answer = d.Start();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(d.Start());  // taken once
    if (r.Path() != "/chunked") answer->Header().Set("Content-Length", "300000");
    auto p = std::make_shared<piecewise>(std::move(*answer));
    if (r.Path() == "/abort") {  // one piece of three, then the connection closes
      p->abort = true;
      p->left = 1;
    }
    p->next({});
  });
  ASSERT_TRUE(l);
  Client c;
  ASSERT_TRUE(c.Connect(l->Addr()));
  const std::string want = std::string(100000, 'c') + std::string(100000, 'b') + std::string(100000, 'a');
  for (const char* path : {"/len", "/chunked", "/len"}) {
    ASSERT_TRUE(c.Send(Get(path)));
    auto got = c.Read();
    ASSERT_TRUE(got) << path;
    EXPECT_TRUE(got->body == want) << path;
    EXPECT_EQ(got->header("transfer-encoding"), std::string(path) == "/chunked" ? "chunked" : "") << path;
  }
  ASSERT_TRUE(c.Send(Get("/abort")));
  auto cut = c.Read();
  EXPECT_FALSE(cut);
}

// A guard that must have the last word on a header (the console's frame
// policy) registers a hook; it runs once, right before the head leaves,
// whichever way the handler ends its answer.
TEST(ServerTest, BeforeHeadRunsOnceJustBeforeTheHead) {
  std::atomic<int> runs{0};
  std::atomic<bool> hijack_saw_hook{false};
  Router m;
  m.MustHandle("GET /plain", [](Request&, Response& w) {
    w.Header().Set("X-Frame-Options", "SAMEORIGIN");  // set after the hook was added
    (void)w.Write("plain");
  });
  m.MustHandle("GET /nothing", [](Request&, Response&) {});
  m.MustHandle("GET /stream", [](Request&, Response& w) {
    (void)w.Write("a");
    (void)w.Flush();
    w.Header().Set("X-Frame-Options", "LATE");  // the head has left: ignored
    (void)w.Write("b");
  });
  m.MustHandle("GET /big", [](Request&, Response& w) { (void)w.Write(std::string(100 * 1024, 'x')); });
  m.MustHandle("GET /defer", [](Request&, Response& w) {
    Deferred d = w.Defer();
    std::thread([d]() mutable { d.Complete([](Response& w) { (void)w.Write("later"); }); }).detach();
  });
  m.MustHandle("GET /tunnel", [&](Request&, Response& w) {
    int before = runs.load();
    auto conn = w.Hijack();
    ASSERT_TRUE(conn.has_value());
    hijack_saw_hook = runs.load() == before + 1;
    (void)(*conn)->Write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  Handler guarded = [&, next = m.AsHandler()](Request& r, Response& w) {
    w.BeforeHead([&](Response& w) {
      ++runs;
      w.Header().Set("X-Frame-Options", "DENY");
    });
    next(r, w);
  };
  Server s;
  auto l = listen(s, guarded);
  ASSERT_TRUE(l);
  Client c;  // one keep-alive connection: a hook never leaks into the next request
  ASSERT_TRUE(c.Connect(l->Addr()));
  for (const char* path : {"/plain", "/nothing", "/stream", "/big", "/defer", "/missing"}) {
    SCOPED_TRACE(path);
    int before = runs.load();
    ASSERT_TRUE(c.Send(Get(path)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("x-frame-options"), "DENY");
    EXPECT_EQ(runs.load(), before + 1);
  }
  auto r = roundtrip(l->Addr(), Get("/tunnel"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(hijack_saw_hook.load());

  // A recorder has no head to send; it runs the hooks on Flush.
  Response rec;
  rec.BeforeHead([](Response& w) { w.Header().Set("X-Frame-Options", "DENY"); });
  (void)rec.Write("x");
  EXPECT_EQ(rec.Header().Get("X-Frame-Options"), "");
  (void)rec.Flush();
  EXPECT_EQ(rec.Header().Get("X-Frame-Options"), "DENY");
}

TEST(ServerTest, WriteDeadlineFailsAStalledStream) {
  std::atomic<bool> failed{false};
  std::latch done(1);
  Server s;
  auto l = listen(s, [&](Request&, Response& w) {
    std::string block(256 * 1024, 'z');
    for (int i = 0; i < 4000; ++i) {  // far more than the socket buffers hold
      w.SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      if (!w.Write(block)) {
        failed = true;
        break;
      }
    }
    done.count_down();
  });
  ASSERT_TRUE(l);
  Client c;
  ASSERT_TRUE(c.Connect(l->Addr()));
  ASSERT_TRUE(c.Send(Get("/big")));  // and never read
  done.wait();
  EXPECT_TRUE(failed.load());
}

TEST(ServerTest, HijackAfterOwn101) {
  std::atomic<bool> handler_done{false};
  Server s;
  auto l = listen(s, [&](Request& r, Response& w) {
    if (r.Header().Get("Upgrade") != "echo") return Error(w, "no upgrade", 400);
    auto conn = w.Hijack();
    ASSERT_TRUE(conn.has_value());
    EXPECT_FALSE(w.Hijack().has_value());  // only once
    ASSERT_TRUE((*conn)->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n"));
    char buf[256];
    for (;;) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (!(*conn)->Write(std::string("echo:") + std::string(buf, *n))) break;
    }
    handler_done = true;
  });
  ASSERT_TRUE(l);
  Client c;
  ASSERT_TRUE(c.Connect(l->Addr()));
  // Bytes sent right behind the request reach the new owner first.
  ASSERT_TRUE(c.Send(Get("/tunnel", "Upgrade: echo\r\nConnection: Upgrade\r\n") + "early"));
  auto r = c.Read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101);
  std::string got;
  while (got.size() < std::string("echo:early").size()) {
    std::string more = c.ReadSome(10000);
    ASSERT_FALSE(more.empty());
    got += more;
  }
  EXPECT_EQ(got, "echo:early");
  ASSERT_TRUE(c.Send("ping"));
  EXPECT_EQ(c.ReadSome(10000), "echo:ping");
  EXPECT_EQ(l->Connections(), 0u);  // no longer the server's
  c.Close();
  EXPECT_TRUE(wait_for([&] { return handler_done.load(); }));
}

// ---- deferred answers

TEST(DeferredTest, TwoThousandParkedReleasedByOneNotification) {
  testing::RaiseFileLimit();
  Parker parker;
  Server s(ServerOptions{.io_threads = 2, .workers = 4});
  auto l = listen(s, parker.handler());
  ASSERT_TRUE(l);
  constexpr int kClients = 2000;
  std::vector<Client> clients(kClients);
  for (auto& c : clients) {
    ASSERT_TRUE(c.Connect(l->Addr()));
    ASSERT_TRUE(c.Send(Get("/poll?timeout=30s")));
  }
  ASSERT_TRUE(wait_for([&] { return parker.count() == kClients; }));
  auto start = std::chrono::steady_clock::now();
  std::thread notifier([&] { parker.notify_all("changed"); });  // from a thread of its own
  notifier.join();
  for (auto& c : clients) {
    auto r = c.Read(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "changed");
  }
  auto took = std::chrono::steady_clock::now() - start;
  // Released by the notification, inside the 30 s each client waits for
  // its answer (well under a second on a quiet machine).
  EXPECT_LT(took, std::chrono::seconds(25));
  std::printf("released %d parked requests in %lld ms\n", kClients,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(parker.cancelled.load(), 0);
  parker.drop();
}

TEST(DeferredTest, ClientsLeavingCancelTheirRequests) {
  testing::RaiseFileLimit();
  Parker parker;
  Server s(ServerOptions{.io_threads = 2, .workers = 4});
  auto l = listen(s, parker.handler());
  ASSERT_TRUE(l);
  constexpr int kClients = 2000;
  {
    std::vector<Client> clients(kClients);
    for (auto& c : clients) {
      ASSERT_TRUE(c.Connect(l->Addr()));
      ASSERT_TRUE(c.Send(Get("/poll")));
    }
    ASSERT_TRUE(wait_for([&] { return parker.count() == kClients; }));
    // Gone for good (a client that only half-closes still gets its answer).
    for (auto& c : clients) c.Reset();
  }
  ASSERT_TRUE(wait_for([&] { return parker.cancelled.load() == kClients; }));
  EXPECT_EQ(parker.gone.load(), kClients) << "an owner can tell that nobody reads the answer";
  EXPECT_TRUE(wait_for([&] { return l->Connections() == 0; }));
  // A late notification finds nobody to answer and does no harm.
  parker.notify_all("late");
  parker.drop();
  EXPECT_EQ(l->Connections(), 0u);
}

// A request's context ends with its answer, however the answer was given
// (a parked one's whether or not something still listens for it), and the
// connection goes on serving.
TEST(DeferredTest, RequestContextEndsWithTheAnswer) {
  std::mutex mu;
  std::vector<base::Context> seen;
  using hook = base::Context::Hook<std::function<void()>>;
  std::vector<std::shared_ptr<hook>> hooks;  // outlive their answers
  std::atomic<int> hooksRun{0};
  Server s(ServerOptions{.io_threads = 2, .workers = 2});
  auto l = listen(s, [&](Request& r, Response& w) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.ctx());
      if (r.Path() == "/deferred-heard") {
        hooks.push_back(std::make_shared<hook>(r.ctx(), std::function<void()>([&] { hooksRun.fetch_add(1); })));
      }
    }
    if (r.Path() == "/deferred" || r.Path() == "/deferred-heard") {
      Deferred d = w.Defer();
      std::thread([d]() mutable { d.Complete([](Response& w) { (void)w.Write("later"); }); }).detach();
      return;
    }
    if (r.Path() == "/stream-then-throw") {
      (void)w.Write("part");
      (void)w.Flush();
      throw std::runtime_error("boom");
    }
    (void)w.Write("now");
  });
  ASSERT_TRUE(l);
  struct Case {
    std::string path;
    bool keeps_connection;
  };
  for (const Case& c : {Case{"/direct", true}, Case{"/deferred", true}, Case{"/deferred-heard", true},
                        Case{"/stream-then-throw", false}}) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    Client cl;
    ASSERT_TRUE(cl.Connect(l->Addr()));
    ASSERT_TRUE(cl.Send(Get(c.path)));
    auto r = cl.Read(false, 10000);
    if (c.keeps_connection) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
    auto first = [&] {
      std::lock_guard lock(mu);
      return seen.empty() ? std::optional<base::Context>() : std::optional<base::Context>(seen.front());
    };
    ASSERT_TRUE(wait_for([&] { return first().has_value(); }));
    EXPECT_TRUE(wait_for([&] { return first()->Cancelled(); }));
    if (c.path == "/deferred-heard") {
      EXPECT_TRUE(wait_for([&] { return hooksRun.load() == 1; }));
    }
    if (!c.keeps_connection) continue;
    // The kept-alive connection serves the next request, whose context ends too.
    ASSERT_TRUE(cl.Send(Get("/direct")));
    auto again = cl.Read(false, 10000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "now");
    auto second = [&] {
      std::lock_guard lock(mu);
      return seen.size() < 2 ? std::optional<base::Context>() : std::optional<base::Context>(seen[1]);
    };
    ASSERT_TRUE(wait_for([&] { return second().has_value(); }));
    EXPECT_TRUE(wait_for([&] { return second()->Cancelled(); }));
  }
}

TEST(DeferredTest, DroppedHandleAnswers500AndCompleteOnlyOnce) {
  Server s;
  auto l = listen(s, [&](Request& r, Response& w) {
    Deferred d = w.Defer();
    if (r.Path() == "/drop") return;  // the handle dies here
    EXPECT_TRUE(d.Complete([](Response& w) { (void)w.Write("first"); }));
    EXPECT_FALSE(d.Complete([](Response& w) { (void)w.Write("second"); }));
  });
  ASSERT_TRUE(l);
  auto dropped = roundtrip(l->Addr(), Get("/drop"));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, 500);
  auto once = roundtrip(l->Addr(), Get("/once"));
  ASSERT_TRUE(once);
  EXPECT_EQ(once->status, 200);
  EXPECT_EQ(once->body, "first");
}

// A body handed over whole goes out as the same bytes as one copied in,
// deferred or not, small or past the streaming threshold, and after text
// already buffered.
TEST(DeferredTest, AnAnswerSentAfterItsFillHoldsNoThreadWhileItLeaves) {
  // A large answer built on the caller's thread and sent whole after it:
  // the call returns while the client has read nothing, the answer counts
  // as sent only once all of it left, and it arrives whole under its
  // length on a connection that serves on.
  // The server first: the handles go before it (it waits for them).
  Server s(ServerOptions{.io_threads = 1, .workers = 1});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Deferred> parked;
  auto l = listen(s, [&](Request& r, Response& w) {
    if (r.Path() == "/quick") return (void)w.Write("quick");
    std::lock_guard lock(mu);
    parked.push_back(w.Defer());
    cv.notify_all();
  });
  ASSERT_TRUE(l);
  Client c;
  ASSERT_TRUE(c.Connect(l->Addr()));
  ASSERT_TRUE(c.Send(Get("/big")));
  Deferred d;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !parked.empty(); });
    d = parked.front();
  }
  const std::string body(32 << 20, 'x');  // more than both sockets' buffers hold
  std::atomic<int> sent{0};
  auto completed = std::async(std::launch::async, [&] {
    return d.CompleteHereThenSend(
        [&](Response& w) {
          (void)w.Write(body);
          EXPECT_TRUE(w.Flush());
          EXPECT_FALSE(w.Streaming());  // nothing leaves while fill runs
        },
        [&] { ++sent; });
  });
  EXPECT_EQ(completed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(sent.load(), 0);
  auto got = c.Read();
  ASSERT_TRUE(got);
  EXPECT_TRUE(completed.get());
  EXPECT_EQ(got->body.size(), body.size());
  EXPECT_EQ(got->header("content-length"), std::to_string(body.size()));
  EXPECT_TRUE(wait_for([&] { return sent.load() == 1; }));
  EXPECT_FALSE(d.CompleteHereThenSend([](Response&) {}, [&] { ++sent; }));  // once
  ASSERT_TRUE(c.Send(Get("/quick")));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "quick");
  EXPECT_EQ(sent.load(), 1);
}

// With its unsent bytes limited, an answer sent after its fill counts as
// sent only once the client has taken nearly all of it: a client that
// reads nothing holds it back, though the server's socket would queue it
// whole otherwise; once read it arrives whole.
TEST(DeferredTest, AnAnswerWithItsUnsentBytesLimitedLeavesAsTheClientReads) {
  Server s(ServerOptions{.io_threads = 1, .workers = 1});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Deferred> parked;
  auto l = listen(s, [&](Request&, Response& w) {
    std::lock_guard lock(mu);
    parked.push_back(w.Defer());
    cv.notify_all();
  });
  ASSERT_TRUE(l);
  Client c;
  ASSERT_TRUE(c.Connect(l->Addr()));
  int small = 16 << 10;  // the client's window stays small
  ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(c.Send(Get("/big")));
  Deferred d;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !parked.empty(); });
    d = parked.front();
  }
  const std::string body(1 << 20, 'u');
  std::atomic<int> sent{0};
  ASSERT_TRUE(d.CompleteHereThenSend(
      [&](Response& w) {
        LimitUnsent(w, 16 << 10);
        (void)w.Write(body);
      },
      [&] { ++sent; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sent.load(), 0);  // most of the answer is still on the server
  auto got = c.Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, body);
  EXPECT_TRUE(wait_for([&] { return sent.load() == 1; }));
}

TEST(DeferredTest, MovedBodyIsSentAsWritten) {
  const std::string big(300 * 1024, 'b');
  Server s;
  auto l = listen(s, [&](Request& r, Response& w) {
    const std::string& p = r.Path();
    const std::string body = p.find("big") != std::string::npos ? big : "small";
    auto fill = [p, body](Response& w) {
      if (p.find("prefixed") != std::string::npos) (void)w.Write("pre;");
      if (p.find("moved") != std::string::npos) {
        (void)w.WriteMoved(body);
      } else {
        (void)w.Write(body);
      }
      (void)w.Write("\n");
    };
    if (p.starts_with("/deferred")) {
      Deferred d = w.Defer();
      std::thread([d, fill]() mutable { d.Complete(fill); }).detach();
      return;
    }
    fill(w);
  });
  ASSERT_TRUE(l);
  for (const std::string mode : {"/now", "/deferred"}) {
    for (const std::string shape : {"/small", "/big", "/big-prefixed"}) {
      auto copied = roundtrip(l->Addr(), Get(mode + shape + "/copied"));
      auto moved = roundtrip(l->Addr(), Get(mode + shape + "/moved"));
      ASSERT_TRUE(copied && moved) << mode << shape;
      EXPECT_EQ(moved->status, 200) << mode << shape;
      EXPECT_EQ(moved->body, copied->body) << mode << shape;
      EXPECT_EQ(moved->chunked, copied->chunked) << mode << shape;
      EXPECT_EQ(moved->header("content-length"), copied->header("content-length")) << mode << shape;
    }
  }
}

// Request metrics wrap the router and record the final status when the
// answer is complete, deferred or not.
TEST(DeferredTest, FinishHooksSeeTheFinalStatus) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::latch recorded(3);
  Router m;
  m.MustHandle("GET /poll/{id}", [](Request&, Response& w) {
    Deferred d = w.Defer();
    std::thread([d]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      d.Complete([](Response& w) { w.WriteHeader(201); });
    }).detach();
  });
  m.MustHandle("GET /now", [](Request&, Response& w) { w.WriteHeader(204); });
  Handler metrics = [&, next = m.AsHandler()](Request& r, Response& w) {
    std::string method = r.Method();
    next(r, w);
    std::string pattern = r.Pattern().empty() ? "unmatched" : r.Pattern();
    w.OnFinish([&, method, pattern](const Response& done) {
      {
        std::lock_guard lock(mu);
        seen.push_back(method + " " + pattern + " " + std::to_string(done.Status()));
      }
      recorded.count_down();
    });
  };
  Server s;
  auto l = listen(s, metrics);
  ASSERT_TRUE(l);
  for (const char* path : {"/poll/7", "/now", "/nothing"}) {
    auto r = roundtrip(l->Addr(), Get(path));
    ASSERT_TRUE(r) << path;
  }
  recorded.wait();
  std::lock_guard lock(mu);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"GET GET /now 204", "GET GET /poll/{id} 201", "GET unmatched 404"}));
}

}  // namespace
}  // namespace httpd
