// Graceful shutdown: parked requests answered while time remains (at the
// pace answers end), idle connections closed, answers held elsewhere let
// go, and a passed deadline reported.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/httpd/server.h"
#include "internal/httpd/testserver.h"

namespace httpd {
namespace shutdown_test {
namespace {

using testing::Client;
using testing::Get;
using testing::listen;
using testing::Parker;
using testing::wait_for;

TEST(ShutdownTest, ParkedRequestsAreAnsweredAndIdleConnectionsClosed) {
  testing::RaiseFileLimit();
  Parker parker;
  Server s(ServerOptions{.io_threads = 2, .workers = 4});
  auto l = listen(s, [&](Request& r, Response& w) {
    if (r.Path() == "/quick") return (void)w.Write("quick");
    parker.handler()(r, w);
  });
  ASSERT_TRUE(l);
  Client idle;
  ASSERT_TRUE(idle.Connect(l->Addr()));
  ASSERT_TRUE(idle.Send(Get("/quick")));
  ASSERT_TRUE(idle.Read());
  constexpr int kParked = 200;
  std::vector<Client> clients(kParked);
  for (auto& c : clients) {
    ASSERT_TRUE(c.Connect(l->Addr()));
    ASSERT_TRUE(c.Send(Get("/poll")));
  }
  ASSERT_TRUE(wait_for([&] { return parker.count() == kParked; }));

  std::thread waiter([&] { EXPECT_TRUE(l->Wait().has_value()); });
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto start = std::chrono::steady_clock::now();
  auto r = l->Shutdown(ctx);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  waiter.join();
  for (auto& c : clients) {
    auto resp = c.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 503);
    EXPECT_EQ(resp->header("connection"), "close");
  }
  EXPECT_EQ(parker.gone.load(), 0) << "the clients were still there to be answered";
  EXPECT_TRUE(idle.WaitClosed(5000));
  Client late;
  EXPECT_FALSE(late.Connect(l->Addr()) && late.Send(Get("/quick")) && late.Read(false, 2000));
  parker.drop();
  cancel();
}

TEST(ShutdownTest, ParkedAnswersNotBegunInTimeAreClosedUnanswered) {
  // Two parked requests: one whose owner answers slowly, one whose owner
  // never does. The second is closed before the deadline with nothing
  // sent, which lets the first finish and the shutdown succeed.
  Server s(ServerOptions{.io_threads = 1, .workers = 2});
  std::mutex mu;
  std::vector<Deferred> parked;
  std::atomic<bool> release{false};
  auto l = listen(s, [&](Request&, Response& w) {
    std::lock_guard lock(mu);
    parked.push_back(w.Defer());
  });
  ASSERT_TRUE(l);
  Client slow, never;
  ASSERT_TRUE(slow.Connect(l->Addr()) && slow.Send(Get("/slow")));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(mu);
    return parked.size() == 1;
  }));
  ASSERT_TRUE(never.Connect(l->Addr()) && never.Send(Get("/never")));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(mu);
    return parked.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    parked[0].Complete([&](Response& w) {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)w.Write("late but whole");
    });
  }
  std::thread owner([&] {
    EXPECT_TRUE(never.WaitClosed(30000));
    EXPECT_EQ(never.ReadSome(100), "") << "no byte of an answer";
    release = true;
  });
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto r = l->Shutdown(ctx);
  owner.join();
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  auto answer = slow.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "late but whole");
  std::lock_guard lock(mu);
  parked.clear();
  cancel();
}

class PacedShutdownTest : public ::testing::TestWithParam<bool> {};

TEST_P(PacedShutdownTest, ParkedAnswersAreBegunOnlyWhileTheyCanEndInTime) {
  // Answers that take their turn one after the other (as when they queue
  // for one database), 150 ms each: sixteen under way at once, one per
  // worker, would need 2.4 s after the last moment for beginning one, twice
  // the 1.2 s left then (a fifth of the 6 s). Beginning them at the pace
  // they finish keeps the shutdown within its time; every client gets the
  // whole answer or a close with nothing sent. The same holds for answers
  // completed on sixteen threads of the owner's own.
  //
  // The turns lie on a fixed grid, each ending 150 ms after the one before
  // (or after its own start when none is waiting): a busy machine that wakes
  // a thread late delays that answer, not every answer after it, so the pace
  // the server sees is the one the test sets and the time left at the end
  // is the server's doing.
  Parker parker;
  parker.here = GetParam();
  std::mutex turn;
  std::chrono::steady_clock::time_point last_turn_ends{};
  parker.answer = [&](Response& w) {
    std::chrono::steady_clock::time_point ends;
    {
      std::lock_guard lock(turn);
      last_turn_ends = std::max(last_turn_ends, std::chrono::steady_clock::now()) + std::chrono::milliseconds(150);
      ends = last_turn_ends;
    }
    std::this_thread::sleep_until(ends);
    (void)w.Write("whole");
  };
  Server s(ServerOptions{.io_threads = 2, .workers = 16});
  auto l = listen(s, parker.handler());
  ASSERT_TRUE(l);
  constexpr int kParked = 150;
  std::vector<Client> clients(kParked);
  for (auto& c : clients) {
    ASSERT_TRUE(c.Connect(l->Addr()));
    ASSERT_TRUE(c.Send(Get("/poll")));
  }
  ASSERT_TRUE(wait_for([&] { return parker.count() == kParked; }));
  // Beginning at the pace keeps the last answers within a few tenths of a
  // second after the cutoff, even on two busy cores, far inside its 1.2 s.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(6));
  auto r = l->Shutdown(ctx);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  int answered = 0, closed = 0;
  for (auto& c : clients) {
    ASSERT_TRUE(c.WaitClosed(30000));
    std::string raw = c.ReadSome(0);
    if (raw.empty()) {
      ++closed;
      continue;
    }
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 ") && raw.ends_with("\r\n\r\nwhole")) << raw;
    ++answered;
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(closed, 0);
  parker.drop();
  cancel();
}

INSTANTIATE_TEST_SUITE_P(Completions, PacedShutdownTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Here" : "OnWorkers"; });

TEST(ShutdownTest, AnAnswerHeldElsewhereIsLetGoBeforeTheServerGoes) {
  // The owner of a started answer (a download on a thread of its own)
  // lets it go once its request is cancelled, which a server going away
  // does; the server waits for that, so the connection's last reference
  // never drops into I/O contexts that are gone.
  std::promise<std::pair<Response, base::Context>> handed;
  auto s = std::make_unique<Server>(ServerOptions{.io_threads = 1, .workers = 1});
  auto l = listen(*s, [&](Request&, Response& w) {
    Deferred d = w.Defer();
    auto started = d.Start();
    ASSERT_TRUE(started);
    handed.set_value({std::move(*started), d.Context()});
  });
  ASSERT_TRUE(l);
  Client c;
  ASSERT_TRUE(c.Connect(l->Addr()));
  ASSERT_TRUE(c.Send(Get("/held")));
  auto [held, ctx] = handed.get_future().get();
  std::mutex mu;
  std::condition_variable_any cv;
  bool destroyed = false;
  bool server_was_gone = false;
  std::thread owner([&, held = std::move(held), ctx = ctx]() mutable {
    std::unique_lock lock(mu);
    ctx.Wait(cv, lock, [] { return false; });  // until the request is cancelled
    // Without the wait the destructor returns in well under a second, and
    // the answer is let go after it.
    cv.wait_for(lock, std::chrono::seconds(1), [&] { return destroyed; });
    server_was_gone = destroyed;
    lock.unlock();
    Response gone = std::move(held);
  });
  l.reset();
  s.reset();
  {
    std::lock_guard lock(mu);
    destroyed = true;
  }
  cv.notify_all();
  owner.join();
  EXPECT_FALSE(server_was_gone);
}

TEST(ShutdownTest, DeadlinePassedIsReported) {
  // A handler still running at the deadline (not a parked answer).
  Server s(ServerOptions{.io_threads = 1, .workers = 2});
  std::atomic<bool> running{false}, release{false};
  auto l = listen(s, [&](Request&, Response& w) {
    running = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)w.Write("too late");
  });
  ASSERT_TRUE(l);
  Client c;
  ASSERT_TRUE(c.Connect(l->Addr()));
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(wait_for([&] { return running.load(); }));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto r = l->Shutdown(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  EXPECT_TRUE(c.WaitClosed(5000));
  release = true;
  cancel();
}

}  // namespace
}  // namespace shutdown_test
}  // namespace httpd
