// What one connection can do to the server: oversized fields and trailers,
// bodies, descriptors. Each case runs on a plain and a TLS listener with
// the production limits.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpd/server.h"
#include "internal/httpd/testcerts.h"
#include "internal/httpd/testclient.h"
#include "internal/httpd/testserver.h"

namespace httpd {
namespace {

using testing::Client;
using testing::ClientCtx;
using testing::Get;
using testing::ListenerKinds;
using testing::MakeCert;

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

std::string post(const std::string& path, std::size_t declared, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(declared) + "\r\n" + extra +
         "\r\n";
}

// "/read/<cap>" reads the body under that cap, "/ignore" answers 401
// without reading it.
void body_routes(Request& r, Response& w) {
  if (r.Path().starts_with("/read/")) {
    auto body = r.ReadBody(std::stoul(r.Path().substr(6)));
    if (!body) return Error(w, body.error().Text(), 413);
    return (void)w.Write("read " + std::to_string(body->size()) + " " + body->substr(0, 8));
  }
  Error(w, "unauthorized", 401);
}

// The server reads a body whole before the handler runs; the handler's own
// cap still holds, and a body it leaves unread does not upset the
// connection, which serves on.
TEST(ConnTest, BodiesAreReadWholeBeforeTheHandlerRuns) {
  ListenerKinds ls(body_routes);
  const std::string big(100 << 10, 'b');
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"over the handler's cap", post("/read/65536", big.size()) + big, 413, "http: request body too large\n"},
      {"never read", post("/ignore", big.size()) + big, 401, "unauthorized\n"},
      {"chunked, never read", "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       401, "unauthorized\n"},
      {"chunked over the handler's cap",
       "POST /read/10 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\nworld!\r\n0\r\n\r\n", 413,
       "http: request body too large\n"},
      {"waiting for 100, never read", post("/ignore", 5, "Expect: 100-continue\r\n") + "hello", 401, "unauthorized\n"},
      {"within the cap", post("/read/100", 10) + "0123456789", 200, "read 10 01234567"},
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
      EXPECT_EQ(r->header("connection"), "");
      ASSERT_TRUE(cl.Send(Get("/ignore")));
      auto next = cl.Read(false, 30000);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 401);
    }
  }
}

// Pipelined requests stay in step whether or not each handler reads its
// body: an unread small body is drained, never taken for the next request.
TEST(ConnTest, PipelinedBodiesStayInStep) {
  ListenerKinds ls(body_routes);
  const std::string body = "GET /read/1 HTTP/1.1\r\nHost: t\r\n\r\n";  // looks like a request; is a body
  const std::string pipeline = post("/ignore", body.size()) + body + post("/read/100", body.size()) + body +
                               post("/read/4", body.size()) + body + Get("/ignore");
  const std::pair<int, std::string> want[] = {
      {401, "unauthorized\n"},
      {200, "read " + std::to_string(body.size()) + " GET /rea"},
      {413, "http: request body too large\n"},
      {401, "unauthorized\n"},
  };
  for (bool tls : {false, true}) {
    SCOPED_TRACE(kind(tls));
    Client c;
    ASSERT_TRUE(ls.connect(c, tls));
    ASSERT_TRUE(c.Send(pipeline));
    for (const auto& [status, text] : want) {
      auto r = c.Read(false, 30000);
      ASSERT_TRUE(r) << text;
      EXPECT_EQ(r->status, status);
      EXPECT_EQ(r->body, text);
    }
  }
}

// A parked answer holds none of its request's reading state, yet its
// connection serves on once it is answered: the bytes of the next request,
// sent with the parked one or while it waits, are read after the answer,
// and a body the handler read or left (drained) does not upset the next
// request. Each case runs woken from another thread and through an answer
// built on the caller's thread, as the long polls answer.
TEST(ConnTest, ParkedAnswersKeepTheirConnectionAndItsNextRequest) {
  std::mutex mu;
  std::vector<Deferred> parked;
  ListenerKinds ls([&](Request& r, Response& w) {
    if (r.Path() == "/next") return (void)w.Write("next " + r.Query("n"));
    if (r.Path() == "/park-read") {
      auto body = r.ReadBody(100);
      if (!body || *body != "hello") return Error(w, "body not read whole", 400);
    }
    Deferred d = w.Defer();
    ASSERT_TRUE(d);
    std::lock_guard lock(mu);
    parked.push_back(d);
  });
  auto take = [&]() -> Deferred {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mu);
        if (!parked.empty()) {
          Deferred d = parked.back();
          parked.clear();
          return d;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  };
  const std::string next = Get("/next?n=1") + Get("/next?n=2");
  struct Case {
    std::string name;
    std::string parkedRequest;
    bool nextWithIt;  // the next requests go in the same write; else while it is parked
  };
  const Case cases[] = {
      {"next sent while parked", Get("/park"), false},
      {"next pipelined behind it", Get("/park"), true},
      {"a body read before parking", post("/park-read", 5) + "hello", false},
      {"a body read, next pipelined", post("/park-read", 5) + "hello", true},
      {"a small body left unread", post("/park", 10) + "GET /x\r\n\r\n", true},
  };
  for (bool tls : {false, true}) {
    // Completed on a worker, built on the caller's thread, or built there
    // inside a SendBatch, which holds the answer until the batch ends.
    for (const char* how : {"woken", "built on the caller", "batched on the caller"}) {
      const std::string_view mode = how;
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(kind(tls)) + ", " + how + ": " + c.name);
        Client cl;
        ASSERT_TRUE(ls.connect(cl, tls));
        ASSERT_TRUE(cl.Send(c.nextWithIt ? c.parkedRequest + next : c.parkedRequest));
        Deferred d = take();
        ASSERT_TRUE(d);
        if (!c.nextWithIt) {
          ASSERT_TRUE(cl.Send(next));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the bytes wait beside the parked answer
        }
        auto fill = [](Response& w) {
          w.Header().Set("X-Parked", "1");
          (void)w.Write("answer");
        };
        if (mode == "woken") {
          EXPECT_TRUE(d.Complete(fill));
        } else if (mode == "built on the caller") {
          std::thread([d, fill]() mutable { d.CompleteHereThenSend(fill, [] {}); }).join();
        } else {
          std::thread([&cl, d, fill, tls]() mutable {
            SendBatch batch;
            d.CompleteHereThenSend(fill, [] {});
            EXPECT_EQ(SendBatch::Held(), 1u);
            // Nothing reaches the client meanwhile (over TLS the socket may
            // hold the handshake's session tickets, so only plain is looked at).
            pollfd p{cl.fd(), POLLIN, 0};
            if (!tls) {
              EXPECT_EQ(::poll(&p, 1, 100), 0) << "an answer left before its batch ended";
            }
          }).join();
          EXPECT_EQ(SendBatch::Held(), 0u);
        }
        auto first = cl.Read(false, 30000);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, 200);
        EXPECT_EQ(first->body, "answer");
        EXPECT_EQ(first->header("x-parked"), "1");
        EXPECT_EQ(first->header("connection"), "");
        for (const char* n : {"1", "2"}) {
          auto r = cl.Read(false, 30000);
          ASSERT_TRUE(r) << n;
          EXPECT_EQ(r->body, std::string("next ") + n);
          EXPECT_EQ(r->header("connection"), "");
        }
        // Still the same connection, ready for more.
        ASSERT_TRUE(cl.Send(Get("/next?n=3")));
        auto third = cl.Read(false, 30000);
        ASSERT_TRUE(third);
        EXPECT_EQ(third->body, "next 3");
      }
    }
  }
}

TEST(ConnTest, ABatchOfAnswersReachesEachItsOwnClient) {
  // Connections spread over the I/O threads; one batch holds an answer for
  // each and hands them to their threads together.
  std::mutex mu;
  std::vector<std::pair<std::string, Deferred>> parked;
  ListenerKinds ls(
      [&](Request& r, Response& w) {
        Deferred d = w.Defer();
        ASSERT_TRUE(d);
        std::lock_guard lock(mu);
        parked.emplace_back(r.Query("n"), d);
      },
      ServerOptions{.io_threads = 3});
  constexpr int kClients = 12;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(kind(tls));
    std::vector<Client> clients(kClients);
    for (int i = 0; i < kClients; ++i) {
      ASSERT_TRUE(ls.connect(clients[i], tls));
      ASSERT_TRUE(clients[i].Send(Get("/park?n=" + std::to_string(i))));
    }
    auto count = [&] {
      std::lock_guard lock(mu);
      return parked.size();
    };
    for (int i = 0; i < 3000 && count() < kClients; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<std::pair<std::string, Deferred>> all;
    {
      std::lock_guard lock(mu);
      all.swap(parked);
    }
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kClients));
    std::thread([&] {
      SendBatch batch;
      for (auto& [n, d] : all) d.CompleteHereThenSend([n = n](Response& w) { (void)w.Write("answer " + n); }, [] {});
      EXPECT_EQ(SendBatch::Held(), static_cast<std::size_t>(kClients));
    }).join();
    for (int i = 0; i < kClients; ++i) {
      auto r = clients[i].Read(false, 30000);
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->body, "answer " + std::to_string(i));
    }
  }
}

// What follows an answer's head is exactly its body, framed by its length
// or as chunks: written whole or streamed past the flush threshold,
// deferred or not, and followed on the same connection by the next answer.
TEST(ConnTest, BodiesFollowTheirHeadByteForByte) {
  std::string big(300 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string piece = big.substr(0, 70 * 1024);  // past the 64 KiB flush: one chunk of 0x11800
  ListenerKinds ls([&](Request& r, Response& w) {
    if (r.Path() == "/length") {
      w.Header().Set("Content-Length", std::to_string(big.size()));
      (void)w.Write(big);
    } else if (r.Path() == "/chunked") {
      (void)w.Write(piece);
      (void)w.Write("tail");
    } else {
      Deferred d = w.Defer();
      std::thread([d, body = big]() mutable { d.Complete([body](Response& w) { (void)w.WriteMoved(body); }); }).detach();
    }
  });
  const std::pair<std::string, std::string> want[] = {
      {"/length", big},
      {"/chunked", "11800\r\n" + piece + "\r\n4\r\ntail\r\n0\r\n\r\n"},
      {"/deferred", big},
  };
  for (bool tls : {false, true}) {
    SCOPED_TRACE(kind(tls));
    Client c;
    ASSERT_TRUE(ls.connect(c, tls));
    std::string all;
    for (const auto& [path, after] : want) all += Get(path);
    ASSERT_TRUE(c.Send(all + Get("/length", "Connection: close\r\n")));
    ASSERT_TRUE(c.WaitClosed(30000));
    std::string raw = c.ReadSome(0);
    for (const auto& [path, after] : want) {
      auto end = raw.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << path;
      const std::string head = raw.substr(0, end + 4);
      EXPECT_NE(head.find(path == "/chunked" ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 307200\r\n"),
                std::string::npos)
          << path << ": " << head;
      ASSERT_GE(raw.size(), head.size() + after.size()) << path;
      EXPECT_TRUE(raw.compare(head.size(), after.size(), after) == 0) << path;
      raw.erase(0, head.size() + after.size());
    }
    auto end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(raw.size(), end + 4 + big.size()) << "the last answer, then nothing";
  }
}

// A body of n bytes that shows where a byte went missing or came twice.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// Serves GET /<n>: a body of n patterned bytes, its length known (as a
// long poll's answer is), so that head and body are written as one.
Handler sized_answers() {
  return [](Request& r, Response& w) {
    const std::size_t n = std::stoul(std::string(r.Path().substr(1)));
    w.Header().Set("Content-Length", std::to_string(n));
    (void)w.WriteMoved(patterned(n));
  };
}

// An answer written as several pieces (head, body, the records of each)
// leaves at once: none waits for the client to acknowledge the one before,
// which a client delays by 40 ms or more once a connection is past its
// first few segments (acknowledged at once). Past those, a held-back
// answer takes that long every round, so even the quickest of twenty
// rounds on one connection would.
TEST(ConnTest, AnswersAreNotHeldBackBetweenTheirPieces) {
  ListenerKinds ls(sized_answers());
  constexpr int kWarmUp = 10, kRounds = 20;
  for (bool tls : {false, true}) {
    for (std::size_t size : {std::size_t(13), std::size_t(4) << 10, std::size_t(40) << 10, std::size_t(64) << 10,
                             std::size_t(400) << 10}) {
      SCOPED_TRACE(fmt::format("{} {} bytes", kind(tls), size));
      Client c;
      ASSERT_TRUE(ls.connect(c, tls));
      const std::string want = patterned(size);
      auto quickest = std::chrono::steady_clock::duration::max();
      for (int i = 0; i < kWarmUp + kRounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(c.Send(Get("/" + std::to_string(size))));
        auto r = c.Read(false, 30000);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->body, want);
        // The first rounds use up the segments a fresh connection has
        // acknowledged at once.
        if (i >= kWarmUp) quickest = std::min(quickest, std::chrono::steady_clock::now() - t0);
      }
      // The quickest round, not the typical one: a busy machine slows many
      // rounds but seldom every one, while a held-back piece costs each
      // round the 40 ms of a delayed acknowledgement (200 ms for a TLS
      // answer whose socket stays corked). The quickest round of the
      // largest answer takes about 8 ms on a quiet machine in the sanitized
      // build and at most about 11 ms on two cores beside two busy loops.
      EXPECT_LT(quickest, std::chrono::milliseconds(35));
    }
  }
}

// Every record of a TLS answer but its last is full: the head and a small
// body go out as one record, a large body's records follow the head's
// without a short one between them.
TEST(ConnTest, TLSAnswersLeaveInFullRecords) {
  ListenerKinds ls(sized_answers());
  struct Count {
    std::size_t records = 0, plaintext = 0;
  } count;
  testing::ClientCtx ctx(nullptr, TLS1_3_VERSION);
  // TLS 1.3 record headers as they arrive: each application data record
  // carries its plaintext, the inner content type and a 16-byte tag.
  SSL_CTX_set_msg_callback(ctx.ctx, [](int write_p, int, int type, const void* buf, size_t len, SSL*, void* arg) {
    if (write_p || type != SSL3_RT_HEADER || len != 5) return;
    const auto* h = static_cast<const unsigned char*>(buf);
    if (h[0] != SSL3_RT_APPLICATION_DATA) return;
    auto* c = static_cast<Count*>(arg);
    ++c->records;
    c->plaintext += ((std::size_t(h[3]) << 8) | h[4]) - 17;
  });
  SSL_CTX_set_msg_callback_arg(ctx.ctx, &count);
  Client c;
  ASSERT_TRUE(c.Connect(ls.listener(true).Addr()));
  ASSERT_TRUE(c.StartTLS(ctx.ctx));
  // The first answer follows the session ticket's record.
  ASSERT_TRUE(c.Send(Get("/1")) && c.Read(false, 30000));
  for (std::size_t size : {std::size_t(0), std::size_t(13), std::size_t(16000), std::size_t(16384),
                           std::size_t(16384 * 3 + 1), std::size_t(400) << 10}) {
    SCOPED_TRACE(size);
    count = {};
    ASSERT_TRUE(c.Send(Get("/" + std::to_string(size))));
    auto r = c.Read(false, 30000);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body, patterned(size));
    EXPECT_GT(count.plaintext, size);  // the head came too
    EXPECT_EQ(count.records, (count.plaintext + 16383) / 16384) << count.plaintext << " bytes";
  }
}

// A client that reads slowly through a small window gets its large answer
// whole, and the connection serves the next request at once.
TEST(ConnTest, ASlowReaderGetsItsWholeAnswer) {
  ListenerKinds ls(sized_answers());
  constexpr std::size_t kSize = 4 << 20;
  const std::string want = patterned(kSize);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(kind(tls));
    Client c;
    ASSERT_TRUE(c.Connect(ls.listener(tls).Addr()));
    const int small = 64 << 10;
    ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    testing::ClientCtx ctx;
    ASSERT_TRUE(!tls || c.StartTLS(ctx.ctx));
    ASSERT_TRUE(c.Send(Get("/" + std::to_string(kSize)) + Get("/13")));
    // The server fills the window and waits for it to open again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Both answers: the large one's head and body, the small one's head and
    // body, nothing else.
    std::string got;
    auto second = [&]() -> std::size_t {
      const auto end = got.find("\r\n\r\n");
      if (end == std::string::npos || got.size() < end + 4 + kSize) return std::string::npos;
      return got.find("\r\n\r\n", end + 4 + kSize);
    };
    while (second() == std::string::npos || got.size() < second() + 4 + 13) {
      std::string some = c.ReadSome(30000);
      ASSERT_FALSE(some.empty()) << got.size() << " bytes read";
      got += some;
      if (got.size() < (256 << 10)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto end = got.find("\r\n\r\n");
    EXPECT_TRUE(got.compare(end + 4, kSize, want) == 0);
    EXPECT_EQ(got.substr(second() + 4), patterned(13));
    ASSERT_TRUE(c.Send(Get("/13")));
    auto r = c.Read(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, patterned(13));
  }
}

// "100 Continue" goes out once the body is going to be read.
TEST(ConnTest, ContinueIsSentWhenTheBodyIsRead) {
  ListenerKinds ls(body_routes);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(kind(tls));
    Client c;
    ASSERT_TRUE(ls.connect(c, tls));
    ASSERT_TRUE(c.Send(post("/read/100", 5, "Expect: 100-continue\r\n")));
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      std::string more = c.ReadSome(30000);
      ASSERT_FALSE(more.empty());
      got += more;
    }
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send("hello"));
    auto r = c.Read(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "read 5 hello");
    ASSERT_TRUE(c.Send(Get("/ignore")));  // and the connection goes on
    auto next = c.Read(false, 30000);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 401);
  }
}

// Bodies held at the same time share the server's budget: past it a body is
// refused and answered 503 before its handler runs; the budget comes back
// with the answers.
TEST(ConnTest, BodyBudgetRefusesWith503) {
  std::latch holding(1), release(1);
  ListenerKinds ls(
      [&](Request& r, Response& w) {
        auto body = r.ReadBody(1 << 20);
        if (!body) return Error(w, body.error().Text(), 400);
        if (r.Path() == "/hold") {
          holding.count_down();
          release.wait();
        }
        (void)w.Write("read " + std::to_string(body->size()));
      },
      ServerOptions{.body_budget_bytes = 1 << 20, .body_budget_per_peer = 1 << 20});
  const std::string big(600 << 10, 'b');
  Client held;
  ASSERT_TRUE(ls.connect(held, false));
  ASSERT_TRUE(held.Send(post("/hold", big.size()) + big));
  holding.wait();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(kind(tls));
    auto r = ls.ask(tls, post("/now", big.size()) + big);  // refused once what came passes the budget
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "Service Unavailable\n");
    EXPECT_EQ(r->header("connection"), "close");
  }
  release.count_down();
  auto first = held.Read(false, 30000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "read " + std::to_string(big.size()));
  for (bool tls : {false, true}) {
    auto r = ls.ask(tls, post("/now", big.size()) + big);
    ASSERT_TRUE(r) << kind(tls);
    EXPECT_EQ(r->status, 200) << kind(tls);
  }
}

// The descriptors of this process bound to a port: the listening socket
// and the connections it accepted (clients have their own ports).
std::vector<int> fds_on_port(int port) {
  std::vector<int> out;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == dirfd(d)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == port) out.push_back(fd);
  }
  closedir(d);
  return out;
}

int port_of(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A child process started while connections are open (the journal-usage
// probe, a proxy, a terminal) must not inherit any of them.
TEST(ConnTest, SocketsAreCloseOnExec) {
  ListenerKinds ls([](Request&, Response& w) { (void)w.Write("ok"); });
  for (bool tls : {false, true}) {
    SCOPED_TRACE(kind(tls));
    Client c;
    ASSERT_TRUE(ls.connect(c, tls));
    ASSERT_TRUE(c.Send(Get("/")));
    ASSERT_TRUE(c.Read());  // accepted and served: the server holds the connection
    auto fds = fds_on_port(port_of(ls.listener(tls).Addr()));
    EXPECT_GE(fds.size(), 2u);  // the listener and the accepted connection
    for (int fd : fds) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
}

ListenerConfig plain_listener(Handler h, bool exempt = false) {
  ListenerConfig cfg;
  cfg.address = "127.0.0.1:0";
  cfg.handler = std::move(h);
  cfg.exempt_from_cap = exempt;
  cfg.error_log = [](std::string_view) {};
  return cfg;
}

// At the connection cap the ordinary listeners stop taking new clients
// (they wait in the listen queue) while the exempt one still answers, and
// they take the next client as soon as one leaves. Meeting the cap is
// logged once, whichever listener meets it first.
TEST(ConnTest, ConnectionCapSparesTheExemptListener) {
  Server s(ServerOptions{.max_connections = 3});
  Handler ok = [](Request&, Response& w) { (void)w.Write("ok"); };
  std::mutex mu;
  std::vector<std::string> lines;
  auto logged = [&](ListenerConfig cfg) {
    cfg.error_log = [&](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    return cfg;
  };
  auto capLines = [&] {
    std::lock_guard lock(mu);
    return std::count(lines.begin(), lines.end(),
                      "http: connection cap of 3 reached; new clients wait in the listen queue until a connection "
                      "closes\n");
  };
  auto capped = s.Listen(logged(plain_listener(ok)));
  auto other = s.Listen(logged(plain_listener(ok)));
  auto admin = s.Listen(plain_listener(ok, true));
  ASSERT_TRUE(capped && other && admin);
  std::vector<Client> idle(3);
  for (std::size_t i = 0; i < idle.size(); ++i) {
    ASSERT_TRUE(idle[i].Connect((i == 0 ? *other : *capped)->Addr()));
    ASSERT_TRUE(idle[i].Send(Get("/")));
    ASSERT_TRUE(idle[i].Read());
  }
  Client waiting;
  ASSERT_TRUE(waiting.Connect((*capped)->Addr()));
  ASSERT_TRUE(waiting.Send(Get("/waiting")));
  for (int i = 0; i < 3; ++i) {
    Client c;
    ASSERT_TRUE(c.Connect((*admin)->Addr()));
    ASSERT_TRUE(c.Send(Get("/admin")));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ((*capped)->Connections() + (*other)->Connections(), 3u);
  EXPECT_EQ(capLines(), 1);
  idle[0].Close();  // one leaves, on the other listener
  auto r = waiting.Read(false, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // Met again within the minute: not said again.
  Client more;
  ASSERT_TRUE(more.Connect((*other)->Addr()));
  ASSERT_TRUE(more.Send(Get("/more")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(capLines(), 1);
}

// Out of descriptors the acceptor backs off and tries again; once clients
// leave, new ones are served.
TEST(ConnTest, AcceptRecoversFromDescriptorExhaustion) {
  // One connection made, answered and destroyed before the descriptors run
  // out: UBSan checks a dynamic type the first time it sees it by reading
  // memory through a pipe, which fails (and reports a false "invalid vptr")
  // when no descriptor is left. The warm-up has a server of its own, ended
  // here, so its connection's destructor has run before the limit drops
  // (a client's close ends the server's side only later).
  {
    Server warmServer;
    auto wl = warmServer.Listen(plain_listener([](Request&, Response& w) { (void)w.Write("ok"); }));
    ASSERT_TRUE(wl);
    Client warm;
    ASSERT_TRUE(warm.Connect((*wl)->Addr()));
    ASSERT_TRUE(warm.Send(Get("/")));
    ASSERT_TRUE(warm.Read(false, 30000));
  }
  Server s;
  std::mutex mu;
  std::vector<std::string> lines;
  auto cfg = plain_listener([](Request&, Response& w) { (void)w.Write("ok"); });
  cfg.error_log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  auto l = s.Listen(std::move(cfg));
  ASSERT_TRUE(l);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<Client> clients;
  {
    rlimit low = saved;
    int open_now = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (readdir(d)) ++open_now;
      closedir(d);
    }
    low.rlim_cur = static_cast<rlim_t>(open_now + 20);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Clients until the descriptors run out on one side or the other.
    for (int i = 0; i < 40; ++i) {
      Client c;
      if (!c.Connect((*l)->Addr())) break;
      clients.push_back(std::move(c));
    }
    bool exhausted = false;
    for (int i = 0; i < 1000 && !exhausted; ++i) {
      {
        std::lock_guard lock(mu);
        for (const auto& line : lines) exhausted |= line.starts_with("http: Accept error: too many open files");
      }
      if (!exhausted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(exhausted);
    clients.clear();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  Client c;
  ASSERT_TRUE(c.Connect((*l)->Addr()));
  ASSERT_TRUE(c.Send(Get("/")));
  auto r = c.Read(false, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

}  // namespace
}  // namespace httpd
