/*
 * Checks reload and shutdown against live parts: token issuers, a log aggregator, databases in a
 * scratch directory, loopback listeners and raised signals. The fixture tests call onHUP,
 * reopenStandbyOnHup and gracefulShutdown directly, while the last test goes through the signal
 * pipe and the threads of signalHandling. Outcomes are read mainly from the captured log, which
 * takeLog empties, so a step sees only the lines logged since the previous call. Where order
 * matters, handlers raise flags or fulfil promises that the test waits for before it moves on.
 */
#include "cmd/coord/lifecycle.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>

#include "internal/base/testlog.h"
#include "internal/logagg/logagg.h"
#include "internal/store/store.h"
#include "internal/token/issuer.h"

namespace coordcmd {
namespace {

namespace fs = std::filesystem;

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart; the removal below clears what an
    // earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("coord_lifecycle_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The temporary stream truncates the old file and is closed at the end of the statement, so the
  // content is on file before the next call reads it.
  void write(const std::string& name, const std::string& content) { std::ofstream(path(name)) << content; }
  // The log lines since the last call, without their time stamps.
  std::vector<std::string> takeLog() { return base::testing::logMessages(log_.take()); }

  fs::path dir_;
  base::testing::LogCapture log_;
};

// A plain listener on a free loopback port.
auto listenLoopback(httpd::Server& srv, httpd::Handler h) {
  httpd::ListenerConfig c;
  // Port 0 lets the kernel pick a free port; tests read the real one back through Addr().
  c.address = "127.0.0.1:0";
  c.handler = std::move(h);
  auto ln = srv.Listen(std::move(c));
  EXPECT_TRUE(ln.has_value());
  return *ln;
}

// Both lengths, 32 and 40 characters, are accepted by the issuer, while the 12 characters of
// "short-secret" below are refused.
const std::string kA(32, 'a');
const std::string kB(40, 'b');

TEST_F(Lifecycle, HupReloadsSecretsIntoTheIssuer) {
  write("secrets", kA + "\n");
  std::shared_ptr<token::Issuer> iss = token::Issuer::NewIssuerWithSecrets({kA}, std::chrono::hours(24));
  auto fromA = iss->Issue("acct_a");
  ASSERT_TRUE(fromA.has_value());
  auto onlyB = token::Issuer::NewIssuerWithSecrets({kB}, std::chrono::hours(24));
  auto fromB = onlyB->Issue("acct_b");
  ASSERT_TRUE(fromB.has_value());
  // The baseline: kB is unknown before the first reload, so a later success can only come from
  // onHUP.
  EXPECT_FALSE(iss->Verify(fromB->Token).has_value());

  hupDeps d;
  d.secretsFile = path("secrets");
  d.iss = iss;
  struct Case {
    std::string content;
    std::string logLine;
    // newSigner says whether a token issued after the reload verifies with onlyB. That issuer
    // holds kB alone, so success proves that kB signs now.
    bool bVerifies, aVerifies, newSigner;
  };
  // The rows share one issuer and depend on their order. The first leaves kB and kA active, the
  // two refused files must leave exactly that set, and the last drops kA. In the first file the
  // comment line is not counted and the blanks and trailing comment around kA are ignored, hence 2
  // active.
  for (const auto& c : std::vector<Case>{
           // The new first secret signs; the old one still verifies.
           {"# rotated\n" + kB + "\n  " + kA + " # previous\n", "coord: secrets reloaded: 2 active", true, true, true},
           // A short secret is refused and the previous set stays.
           {"short-secret\n", "coord: secrets reload failed: ", true, true, true},
           {"", "coord: secrets reload failed: ", true, true, true},
           // Dropping the old secret makes its tokens fail.
           {kB + "\n", "coord: secrets reloaded: 1 active", true, false, true},
       }) {
    write("secrets", c.content);
    onHUP(d);
    auto log = takeLog();
    // hsAgg and reopen are unset in d, so the secrets step is the only one that can log, and it
    // logs one line whether it succeeds or fails.
    ASSERT_EQ(log.size(), 1u) << c.content;
    EXPECT_TRUE(log[0].starts_with(c.logLine)) << log[0];
    EXPECT_EQ(iss->Verify(fromB->Token).has_value(), c.bVerifies) << c.content;
    EXPECT_EQ(iss->Verify(fromA->Token).has_value(), c.aVerifies) << c.content;
    auto fresh = iss->Issue("acct_c");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(onlyB->Verify(fresh->Token).has_value(), c.newSigner) << c.content;
  }
}

TEST_F(Lifecycle, HupIntervalFile) {
  auto agg = logagg::New(std::chrono::seconds(60), nullptr);
  ASSERT_TRUE(agg.has_value());
  // secretsFile stays empty, so onHUP skips the secrets step and never touches the null iss.
  hupDeps d;
  d.intervalFile = path("interval");
  d.hsAgg = *agg;
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::vector<std::string> log;
    base::Duration interval;
  };
  // The aggregator carries its interval from row to row: a missing file keeps the initial 60s,
  // "90s" is logged as 1m30s, and "soon" must leave the zero set by the row before it.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, {}, std::chrono::seconds(60)},
           {"90s\n", {"coord: tls-hs-log-interval reloaded: 1m30s"}, std::chrono::seconds(90)},
           {"0", {"coord: tls-hs-log-interval reloaded: 0s"}, base::Duration{0}},
           {"soon", {}, base::Duration{0}},  // refused: the interval stays
       }) {
    // Without this removal the file of an earlier row would still be there for a row that wants
    // none.
    fs::remove(path("interval"));
    if (c.content) write("interval", *c.content);
    onHUP(d);
    auto log = takeLog();
    // The middle of this line is the error's own text, so only its start and end are compared; the
    // row's empty log list is not used.
    if (c.content == "soon") {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_TRUE(log[0].starts_with("coord: tls-hs-log-interval reload failed: ")) << log[0];
      EXPECT_TRUE(log[0].ends_with(" (keeping current interval)")) << log[0];
    } else {
      EXPECT_EQ(log, c.log);
    }
    EXPECT_EQ((*agg)->IntervalForTest(), c.interval);
  }
  (*agg)->Close();
  takeLog();
}

TEST_F(Lifecycle, StandbyReopen) {
  std::string db = path("coord.db");
  {
    // The first open creates the database and closes it again, so that the read-only open below
    // finds an existing file.
    auto rw = store::Open(db, false);
    ASSERT_TRUE(rw.has_value()) << rw.error().Text();
    ASSERT_TRUE((*rw)->Close().has_value());
  }
  auto ro = store::Open(db, true);
  ASSERT_TRUE(ro.has_value()) << ro.error().Text();
  std::vector<std::string> counted;
  auto count = [&counted](std::string_view r) { counted.emplace_back(r); };

  // A writable store returns before Reopen, so there is neither a log line nor a count.
  reopenStandbyOnHup(base::Context::Background(), true, **ro, count);
  EXPECT_TRUE(takeLog().empty());
  EXPECT_TRUE(counted.empty());

  reopenStandbyOnHup(base::Context::Background(), false, **ro, count);
  EXPECT_EQ(takeLog(), std::vector<std::string>{"coord: standby DB reopened"});
  EXPECT_EQ(counted, std::vector<std::string>{"ok"});

  // After the rename the path leads to no database, so Reopen fails, while the connection already
  // open still refers to the moved file.
  fs::rename(db, path("moved.db"));
  reopenStandbyOnHup(base::Context::Background(), false, **ro, count);
  auto log = takeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("coord: standby DB reopen failed: ")) << log[0];
  EXPECT_TRUE(log[0].ends_with(" (keeping previous DB)")) << log[0];
  EXPECT_EQ(counted, (std::vector<std::string>{"ok", "error"}));
  // The previous database still answers.
  EXPECT_TRUE((*ro)->CountDevices(base::Context::Background()).has_value());
  (void)(*ro)->Close();
}

// Sends a request and leaves the connection open.
int sendRequest(const std::string& addr, const std::string& path) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  // HTTP/1.1 keeps the connection open by default, and nothing here reads the answer. The caller
  // owns the returned descriptor; -1 means the connect failed.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

TEST_F(Lifecycle, GracefulShutdownOrderAndFailure) {
  httpd::Server srv;
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  auto listen = [&srv](httpd::Handler h) { return listenLoopback(srv, std::move(h)); };
  auto quick = [](httpd::Request&, httpd::Response& w) { (void)w.Write("ok"); };
  // Holds its request open until release is set, which keeps the listener from draining within a
  // short budget.
  auto slow = [&](httpd::Request&, httpd::Response& w) {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)w.Write("late");
  };
  std::vector<std::string> closed;
  {
    shutdownTargets t{listen(quick), nullptr, [&] { closed.push_back("aggregator"); }, listen(quick), listen(quick)};
    ASSERT_TRUE(gracefulShutdown(t, std::chrono::seconds(10)).has_value());
    EXPECT_EQ(takeLog(), std::vector<std::string>{"coord stopped cleanly"});
    EXPECT_EQ(closed, std::vector<std::string>{"aggregator"});
  }
  closed.clear();
  {
    auto plain = listen(slow);
    auto admin = listen(quick);
    // The request must be inside the handler before the shutdown starts, or the listener could
    // drain at once and the expected failure would not occur; the loop on started ensures that.
    int fd = sendRequest(plain->Addr(), "/slow");
    ASSERT_GE(fd, 0);
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    shutdownTargets t{plain, nullptr, [&] { closed.push_back("aggregator"); }, admin, nullptr};
    // 200 ms run out while the slow handler still waits, so the plain listener's Shutdown fails
    // and the sequence ends there.
    auto got = gracefulShutdown(t, std::chrono::milliseconds(200));
    // Set only after the result is in, so that the handler can finish and the server can be torn
    // down.
    release = true;
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Text().starts_with("graceful shutdown: ")) << got.error().Text();
    EXPECT_TRUE(takeLog().empty());
    // The aggregator is closed before the error returns; the admin server is left alone.
    EXPECT_EQ(closed, std::vector<std::string>{"aggregator"});
    // A successful connect is enough to show that the admin listener still accepts.
    EXPECT_EQ(sendRequest(admin->Addr(), "/") >= 0, true);
    ::close(fd);
  }
}

TEST_F(Lifecycle, TLSParkedPollsAreReleasedWhileThePlainListenerDrains) {
  // The plain listener's request can only end once the poll parked on the
  // TLS listener has been released by the shutdown.
  httpd::Server srv;
  std::promise<void> tlsReleased;
  auto released = tlsReleased.get_future().share();
  std::atomic<bool> plainRunning{false};
  std::mutex mu;
  // A stop callback is unregistered when it is destroyed, so the handler stores it here to outlive
  // its own return. The mutex is needed because the test thread looks at the list too.
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> watches;
  auto listen = [&srv](httpd::Handler h) { return listenLoopback(srv, std::move(h)); };
  auto plain = listen([&](httpd::Request&, httpd::Response& w) {
    plainRunning = true;
    // This wait is longer than the 20 s budget below. If the TLS listener were shut down only
    // after the plain one, the budget would run out here and the shutdown would fail.
    released.wait_for(std::chrono::seconds(30));
    (void)w.Write("done");
  });
  // This listener speaks plain HTTP; gracefulShutdown only calls Shutdown on the tls target, so no
  // certificate is needed.
  auto tls = listen([&](httpd::Request&, httpd::Response& w) {
    // Deferring lets the handler return while the request stays unanswered, until the stop
    // callback completes it.
    auto d = w.Defer();
    std::lock_guard lock(mu);
    watches.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        d.Context().StopToken(), std::function<void()>([&tlsReleased, d]() mutable {
          d.Complete([](httpd::Response& out) { (void)out.Write("released"); });
          tlsReleased.set_value();
        })));
  });
  int parked = sendRequest(tls->Addr(), "/poll");
  ASSERT_GE(parked, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the connection is counted and the stop callback is registered; a shutdown before
  // that would not meet a parked poll.
  while (tls->Connections() == 0 || [&] {
           std::lock_guard lock(mu);
           return watches.empty();
         }()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int running = sendRequest(plain->Addr(), "/slow");
  ASSERT_GE(running, 0);
  while (!plainRunning) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  shutdownTargets t{plain, tls, nullptr, nullptr, nullptr};
  auto got = gracefulShutdown(t, std::chrono::seconds(20));
  EXPECT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(takeLog(), std::vector<std::string>{"coord stopped cleanly"});
  std::lock_guard lock(mu);
  watches.clear();
  ::close(parked);
  ::close(running);
}

}  // namespace
}  // namespace coordcmd

namespace coordcmd {
namespace {

// SIGHUP runs the reload on the worker, one after the other; once shutdown
// began, a SIGHUP reloads nothing, and Stop returns only after a reload
// under way has ended, so that nothing a reload uses is closed under it.
TEST(SignalHandling, ReloadsOnSIGHUPAndNoneOnceShutdownBegan) {
  auto events = std::make_shared<serverEvents>();
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false, ended = false;
  auto handling = std::make_unique<signalHandling>(events, [&] {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    // The wait gives up mu while the reload is held, so the test thread can read entered and set
    // release.
    cv.wait(lock, [&] { return release; });
    ended = true;
  });
  // raise returns once the handler has written to the pipe; reader and worker run later, which is
  // why the test waits for entered.
  ASSERT_EQ(::raise(SIGHUP), 0);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered == 1; });
  }
  // The reload is under way when the shutdown begins and Stop is called.
  handling->BeginShutdown();
  // Shutdown has begun, so neither the reader nor the worker may turn this signal into a second
  // reload.
  ASSERT_EQ(::raise(SIGHUP), 0);
  // Stop joins the worker, which is still held in the reload. Called on this thread it would block
  // before release could be set.
  auto stopped = std::async(std::launch::async, [&] { handling->Stop(); });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopped.get();
  std::lock_guard lock(mu);
  EXPECT_TRUE(ended) << "Stop returned while the reload still ran";
  EXPECT_EQ(entered, 1) << "a SIGHUP after shutdown began reloaded";

  // A termination signal still reaches the events until Stop.
  auto again = std::make_unique<signalHandling>(events, nullptr);
  // The second object has opened its own pipe and its reader serves it. The SIGHUPs above put
  // nothing into events, so the event Wait returns stems from this SIGTERM.
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(events->Wait().Signal);
  again->Stop();
}

}  // namespace
}  // namespace coordcmd
