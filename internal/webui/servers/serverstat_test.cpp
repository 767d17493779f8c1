/*
 * Exercises the relay prober piece by piece and then as a whole cycle: metrics parsing, address
 * building, the TCP dial, the scrape client and the loop that ties them together. Some tests use
 * real loopback sockets, either an HTTP listener with fixed pages or a raw socket that never
 * answers, while others replace the dialProbe hook to record or count dials. The cycle tests build
 * an object with NewServerStat, drive it through collectOnce or Run, and read the outcome from
 * Snapshot. That pointer stays null until a cycle has completed, so the tests check it to tell a
 * finished cycle from one that was cut short.
 */
#include "internal/webui/servers/serverstat.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/httpd/server.h"

namespace webui {
namespace {

// Each case compares the whole relayMetrics, so a field that want does not name must stay at its
// default. That catches a sample added to the wrong field as well as a wrong sum.
TEST(ParseRelayMetrics, SumsTheFourSeries) {
  struct Case {
    std::string name, text;
    relayMetrics want;
  };
  // The value is the first field after the label set: "} 5 1700000000000" gives 5. Braces inside a
  // quoted label value do not end the set, and neither does an escaped quote. A name or a closing
  // brace with no space before the value is skipped, which is why the trailing 7 in the comments
  // case leaves the count at 4.
  for (const auto& c : std::vector<Case>{
           {"two label sets summed", "vpn_derp_bytes_forwarded_total{peer=\"a\"} 10\nvpn_derp_bytes_forwarded_total{peer=\"b\"} 5\n",
            {.BytesForwarded = 15}},
           {"NaN and infinities add nothing",
            "vpn_derp_clients_active NaN\nvpn_derp_clients_active +Inf\nvpn_derp_clients_active 3\n",
            {.ClientsActive = 3}},
           {"a trailing timestamp is not the value",
            "vpn_derp_packets_forwarded_total{a=\"x y\"} 5 1700000000000\n", {.PacketsForwarded = 5}},
           {"label values with spaces, braces and quotes",
            "vpn_derp_stun_bindings_served_total{a=\"} 9 {\",b=\"q\\\"  r\"} 2\n", {.StunServed = 2}},
           {"comments, blanks, other names and lines without a space",
            "# HELP vpn_derp_clients_active x\n\n  vpn_derp_clients_active   4  \nother_metric 99\n"
            "vpn_derp_clients_active\nvpn_derp_clients_active{a=\"b\"}7\n",
            {.ClientsActive = 4}},
           {"values that do not parse", "vpn_derp_bytes_forwarded_total abc\nvpn_derp_bytes_forwarded_total 1e3\n",
            {.BytesForwarded = 1000}},
           {"a label set that never closes keeps the last field",
            "vpn_derp_bytes_forwarded_total{a=\"x 6\n", {.BytesForwarded = 6}},
           {"CRLF lines", "vpn_derp_clients_active 2\r\nvpn_derp_stun_bindings_served_total 1 17\r\n",
            {.ClientsActive = 2, .StunServed = 1}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRelayMetrics(c.text), c.want);
  }
}

// An IPv6 literal has colons of its own, so without brackets the port could not be told from the
// last group of the address.
TEST(RelayDialAddr, BracketsIPv6Literals) {
  EXPECT_EQ(relayDialAddr("relay.example.test", 443), "relay.example.test:443");
  EXPECT_EQ(relayDialAddr("10.0.0.1", 3478), "10.0.0.1:3478");
  EXPECT_EQ(relayDialAddr("2001:db8::1", 443), "[2001:db8::1]:443");
}

// A loopback HTTP server standing in for a relay: its metrics page, a
// redirect and a body over the scrape limit.
class relayStandIn {
 public:
  relayStandIn() {
    httpd::ListenerConfig cfg;
    cfg.address = "127.0.0.1:0";
    cfg.handler = [](httpd::Request& r, httpd::Response& w) {
      // The two proto series must add up to 10 + 5 = 15, the NaN must leave the client count at 0,
      // and the packets value is 7 with a timestamp after it.
      if (r.Path() == "/metrics") {
        (void)w.Write(
            "# TYPE vpn_derp_bytes_forwarded_total counter\n"
            "vpn_derp_bytes_forwarded_total{proto=\"tcp\"} 10\n"
            "vpn_derp_bytes_forwarded_total{proto=\"udp\"} 5\n"
            "vpn_derp_clients_active NaN\n"
            "vpn_derp_packets_forwarded_total 7 1700000000000\n");
        return;
      }
      // The redirect leads to a page that would scrape well. A client that followed it would
      // report 15 bytes forwarded instead of an error, so the test can tell the two behaviours
      // apart.
      if (r.Path() == "/moved") {
        w.Header().Set("Location", "/metrics");
        w.WriteHeader(302);
        return;
      }
      // The filler comment line alone is longer than the scrape limit, so the second sample lies
      // beyond the cut. A client that read everything would sum 3 + 1000 = 1003; one that stops at
      // the limit gets 3.
      if (r.Path() == "/big") {
        std::string body = "vpn_derp_stun_bindings_served_total 3\n";
        body += "# " + std::string(kRelayScrapeLimit, 'x') + "\n";
        body += "vpn_derp_stun_bindings_served_total 1000\n";
        (void)w.Write(body);
        return;
      }
      w.WriteHeader(404);
    };
    listener_ = *server_.Listen(std::move(cfg));
  }
  ~relayStandIn() { listener_->Close(); }
  std::string Addr() const { return listener_->Addr(); }
  std::int64_t Port() const { return std::stoll(Addr().substr(Addr().rfind(':') + 1)); }
  std::string URL(std::string_view path) const { return "http://" + Addr() + std::string(path); }

 private:
  httpd::Server server_;
  std::shared_ptr<httpd::Listener> listener_;
};

// A loopback port that nothing listens on.
std::int64_t closedPort() {
  // Binds to port 0 to learn a number the system considers free, then closes the listener, so that
  // a later connect to that number is refused at once instead of timing out.
  httpd::Server srv;
  httpd::ListenerConfig cfg;
  cfg.address = "127.0.0.1:0";
  cfg.handler = [](httpd::Request&, httpd::Response&) {};
  auto l = *srv.Listen(std::move(cfg));
  const std::string addr = l->Addr();
  l->Close();
  return std::stoll(addr.substr(addr.rfind(':') + 1));
}

// Each region stands for a different mix of dial and scrape result. The assertions index the
// snapshot by position, so the configured order is part of what is tested.
TEST(ServerStat, ProbesEveryRegionInOrder) {
  relayStandIn relay;
  const std::int64_t closed = closedPort();
  auto stat = NewServerStat(
      {.Regions = {{.RegionID = "ams", .RegionName = "Amsterdam", .Hostname = "127.0.0.1", .Port = relay.Port(),
                    .DialHost = "192.0.2.1", .DialPort = 1},
                   {.RegionID = "moved", .Hostname = "127.0.0.1", .Port = relay.Port()},
                   {.RegionID = "big", .Hostname = "127.0.0.1", .Port = closed},
                   {.RegionID = "none", .Hostname = "127.0.0.1", .Port = relay.Port()},
                   {.RegionID = "bad", .Hostname = "127.0.0.1", .Port = relay.Port()},
                   {.RegionID = "gone", .Hostname = "127.0.0.1", .Port = relay.Port()}},
       .RegionName = [](std::string_view id) { return id == "ams" ? std::string("阿姆斯特丹") : std::string(id); },
       .MetricsTargets = {{"ams", relay.URL("/metrics")},
                          {"moved", relay.URL("/moved")},
                          {"big", relay.URL("/big")},
                          {"none", ""},
                          {"bad", "not a url"},
                          {"gone", "http://127.0.0.1:" + std::to_string(closed) + "/metrics"}}});
  // Null means that no cycle has finished yet, which differs from a snapshot with no relays in it.
  EXPECT_EQ(stat->Snapshot(), nullptr);
  // Taken before the cycle, so the snapshot's own time has to be equal or later.
  const base::Time before = base::Time::Now();
  stat->collectOnce();
  auto snap = stat->Snapshot();
  // The pointer and the size are asserted, not merely expected, because the lines below
  // dereference the snapshot and index up to 5.
  ASSERT_NE(snap, nullptr);
  EXPECT_GE(snap->GeneratedAt, before);
  ASSERT_EQ(snap->Relays.size(), 6u);
  const relayProbe& ams = snap->Relays[0];
  EXPECT_EQ(ams.RegionID, "ams");
  // The resolver's name wins over the configured "Amsterdam".
  EXPECT_EQ(ams.RegionName, "阿姆斯特丹");
  EXPECT_EQ(ams.Host, "127.0.0.1");  // the dial override is not what is probed
  EXPECT_TRUE(ams.Reachable) << ams.ProbeErr;
  EXPECT_GE(ams.RTTms, 0);
  EXPECT_EQ(ams.Version, "未知");
  EXPECT_EQ(ams.ScrapeErr, "");
  EXPECT_EQ(ams.Metrics, (relayMetrics{.BytesForwarded = 15, .PacketsForwarded = 7}));

  // A redirect counts as a failed scrape with its status as the text, and the metrics stay at
  // their defaults.
  EXPECT_EQ(snap->Relays[1].ScrapeErr, "HTTP 302");
  EXPECT_EQ(snap->Relays[1].Metrics, relayMetrics{});
  // Unreachable and still scraped: the two are independent.
  const relayProbe& big = snap->Relays[2];
  EXPECT_FALSE(big.Reachable);
  EXPECT_NE(big.ProbeErr, "");
  EXPECT_EQ(big.ScrapeErr, "");
  EXPECT_EQ(big.Metrics, relayMetrics{.StunServed = 3});  // the body is cut at 1 MiB
  // A region with an empty target can still be reachable; only the scrape reports that no address
  // is configured.
  EXPECT_TRUE(snap->Relays[3].Reachable);
  EXPECT_EQ(snap->Relays[3].ScrapeErr, "未配置抓取地址");
  EXPECT_EQ(snap->Relays[4].ScrapeErr, "目标地址非法");
  // Only the prefix is pinned here; the cause that follows it is left open.
  EXPECT_TRUE(snap->Relays[5].ScrapeErr.starts_with("不可达: ")) << snap->Relays[5].ScrapeErr;

  EXPECT_EQ(stat->MetricsTarget("ams"), relay.URL("/metrics"));
  // An unknown region gives no value at all, so a caller can tell it from a configured target.
  EXPECT_EQ(stat->MetricsTarget("nowhere"), std::nullopt);
}

TEST(ServerStat, DialsBracketedAddressesAndDefaults) {
  // Interval, name resolver and metrics targets are left out on purpose, so the assertions below
  // see the defaults.
  auto stat = NewServerStat({.Regions = {{.RegionID = "v6", .Hostname = "2001:db8::7", .Port = 3478},
                                         {.RegionID = "", .Hostname = "relay.test", .Port = 443}}});
  EXPECT_EQ(stat->Config().Interval, std::chrono::seconds(10));
  std::vector<std::string> dialled;
  // Replacing the hook keeps the test off the network. The recorded addresses are compared as an
  // ordered list, so regions have to be dialled one after another as configured.
  stat->dialProbe = [&](const base::Context&, std::string_view network, std::string_view addr,
                        base::Duration timeout) -> base::Result<void> {
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(timeout, std::chrono::seconds(3));
    dialled.emplace_back(addr);
    // The error text has to reach ProbeErr unchanged, without a further prefix from the cycle.
    return base::Fail(base::Error("dial tcp " + std::string(addr) + ": i/o timeout"));
  };
  stat->collectOnce();
  EXPECT_EQ(dialled, (std::vector<std::string>{"[2001:db8::7]:3478", "relay.test:443"}));
  auto snap = stat->Snapshot();
  ASSERT_EQ(snap->Relays.size(), 2u);
  EXPECT_EQ(snap->Relays[0].RegionName, "v6");  // no resolver: the id itself
  EXPECT_EQ(snap->Relays[0].ProbeErr, "dial tcp [2001:db8::7]:3478: i/o timeout");
  EXPECT_EQ(snap->Relays[0].ScrapeErr, "未配置抓取地址");

  // No regions: a cycle publishes an empty snapshot.
  auto empty = NewServerStat({});
  // Even with nothing to probe the cycle stores a snapshot, so a reader can tell "ran and found no
  // regions" from "has not run".
  empty->collectOnce();
  ASSERT_NE(empty->Snapshot(), nullptr);
  EXPECT_TRUE(empty->Snapshot()->Relays.empty());
}

TEST(ServerStat, DialTCPReachesAListenerAndReportsARefusal) {
  relayStandIn relay;
  const auto bg = base::Context::Background();
  EXPECT_TRUE(dialTCP(bg, "tcp", relay.Addr(), std::chrono::seconds(3)).has_value());
  // This address needs a name lookup, unlike the numeric one above. Where localhost also resolves
  // to ::1, nothing listens there, and the dial has to go on to the IPv4 address.
  EXPECT_TRUE(dialTCP(bg, "tcp", "localhost:" + std::to_string(relay.Port()), std::chrono::seconds(3)).has_value());
  auto refused = dialTCP(bg, "tcp", "127.0.0.1:" + std::to_string(closedPort()), std::chrono::seconds(3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos) << refused.error().Text();
  // An address that is no host:port is refused before any lookup, in Go's words.
  struct Case {
    std::string addr, want;
  };
  // The first address has no port. The second is ambiguous without brackets, since "::1:80" could
  // itself be an IPv6 address.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
           {"::1:80", "dial tcp ::1:80: address ::1:80: too many colons in address"},
       }) {
    auto bad = dialTCP(bg, "tcp", c.addr, std::chrono::seconds(3));
    ASSERT_FALSE(bad.has_value()) << c.addr;
    EXPECT_EQ(bad.error().Text(), c.want);
  }
}

TEST(ServerStat, RunCyclesUntilTheContextEnds) {
  auto stat = NewServerStat({.Regions = {{.RegionID = "r", .Hostname = "relay.test", .Port = 1}},
                             .Interval = std::chrono::milliseconds(20)});
  // Atomic because the hook counts on the thread of Run while the test reads the value.
  std::atomic<int> cycles = 0;
  stat->dialProbe = [&](const base::Context&, std::string_view, std::string_view, base::Duration) -> base::Result<void> {
    ++cycles;
    return {};
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The thread takes its own copy of the context, while the other captures are references to
  // locals. The join below has to come before those locals go away.
  std::jthread run([&, c = ctx] { stat->Run(c); });
  while (cycles.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel();
  run.join();
  // Read only after the join, when Run has returned. The pause that follows spans three intervals
  // of 20 ms, so a cycle still being started somewhere would change the count.
  const int seen = cycles.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(cycles.load(), seen);
  EXPECT_TRUE(stat->Snapshot()->Relays[0].Reachable);
}

// A raw loopback listener that never answers. With a backlog of 0 and its
// queue filled by one connection nobody accepts, a further connect is
// neither accepted nor refused: it waits. Otherwise connections are
// accepted (Accepted counts them) and held open without a byte sent.
class silentListener {
 public:
  // Binds to port 0 on loopback and remembers the chosen port. With full set no thread is started
  // and nothing is accepted; otherwise one thread accepts until Close.
  explicit silentListener(bool full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, full ? 0 : 16), 0);
    // Overwrites the port 0 in the address with the real one. The fillers below connect through
    // the same structure, so this has to come first.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    if (full) {
      // Non-blocking fillers: the first takes the queue's one place, the
      // others wait like the dial under test.
      for (int i = 0; i < 3; ++i) {
        // Non-blocking, because a filler that finds the queue full would otherwise stall the
        // constructor in connect.
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        held_.push_back(c);
      }
      return;
    }
    // The descriptor is copied into the thread, since Close sets fd_ to -1 while this loop may be
    // running. The stop token is ignored: the loop ends when accept4 fails, which happens once
    // Close has shut the listening socket down.
    acceptor_ = std::jthread([this, fd = fd_](std::stop_token) {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // The lock covers the list and the counter together, and it is not held during accept4, so
        // Close and Accepted do not have to wait for a connection.
        std::lock_guard lk(mu_);
        held_.push_back(c);
        ++accepted_;
      }
    });
  }
  // The order matters: Close wakes the accepting thread, the join then waits for it, and only
  // afterwards are the held sockets closed. Without the first step the join would never return.
  ~silentListener() {
    Close();
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lk(mu_);
    for (int c : held_) ::close(c);
  }
  // Closing ends every wait on it (a queued connect is refused, a held
  // connection reads its end).
  void Close() {
    // May run twice, once from a test and once from the destructor. The second call finds fd_ at
    // -1 and only repeats the shutdown of the held sockets.
    std::lock_guard lk(mu_);
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
      fd_ = -1;
    }
    // Shut down but not closed, so the descriptor numbers stay valid until the destructor closes
    // each of them once.
    for (int c : held_) ::shutdown(c, SHUT_RDWR);
  }
  std::int64_t Port() const { return port_; }
  int Accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }

 private:
  int fd_ = -1;
  std::int64_t port_ = 0;
  std::mutex mu_;
  std::vector<int> held_;
  int accepted_ = 0;
  std::jthread acceptor_;
};

// Shutdown cancels the server context; a cycle waiting on a relay that
// never answers must give up then, not after its time-outs. The time-outs
// here are an hour, so a run that returns at all was cut short.
TEST(ServerStat, TheEndOfTheContextEndsTheCycleUnderWay) {
  constexpr auto kHour = std::chrono::hours(1);
  for (const bool inScrape : {false, true}) {
    SCOPED_TRACE(inScrape ? "a scrape that waits" : "a dial that waits");
    // A full queue makes the dial itself wait. For the scrape round the listener accepts, so the
    // connection is made and the HTTP answer is what never comes.
    silentListener relay(/*full=*/!inScrape);
    // The second region exists only to show that it is not reached: the dial count must stay at 1.
    ServerStatConfig cfg{.Regions = {{.RegionID = "r", .Hostname = "127.0.0.1", .Port = relay.Port()},
                                     {.RegionID = "next", .Hostname = "127.0.0.1", .Port = relay.Port()}}};
    if (inScrape) cfg.MetricsTargets = {{"r", "http://127.0.0.1:" + std::to_string(relay.Port()) + "/metrics"}};
    auto stat = NewServerStat(std::move(cfg));
    // Rules out the client's own time-out as the reason why the scrape ends.
    stat->httpClient.Timeout = kHour;
    std::atomic<int> dials = 0;
    // Ignores the time-out that the cycle passes in and uses an hour instead, so only the context
    // can end the dial.
    stat->dialProbe = [&](const base::Context& ctx, std::string_view network, std::string_view addr,
                          base::Duration) -> base::Result<void> {
      ++dials;
      if (inScrape) return {};  // the scrape is what waits
      return dialTCP(ctx, network, addr, kHour);
    };
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // A future is used because its wait can be given a limit; joining a thread would block without
    // one if the cycle failed to stop.
    auto run = std::async(std::launch::async, [&, c = ctx] { stat->Run(c); });
    // Cancel once the cycle is inside the wait under test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The signal differs per round: an accepted connection shows that the scrape has begun, a
    // counted dial that the hook was entered. The limit of 30 seconds keeps a cycle that never
    // gets there from hanging the test here.
    while ((inScrape ? relay.Accepted() : dials.load()) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A time-out here proves that the cycle is still waiting. Had it already ended, the
    // cancellation below would prove nothing.
    ASSERT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    cancel();
    const bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the cycle kept waiting after the context ended";
    // Without this the final wait could last as long as the time-outs of an hour.
    if (!ended) relay.Close();  // lets the stuck cycle out
    run.wait();
    EXPECT_EQ(dials.load(), 1) << "no region after the end is probed";
    EXPECT_EQ(stat->Snapshot(), nullptr) << "a cycle cut short publishes nothing";
  }
}

TEST(ServerStat, DialAndScrapeRefuseAnEndedContext) {
  relayStandIn relay;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before any call although the relay is listening, so a failure can come only from the
  // ended context.
  cancel();
  auto dial = dialTCP(ctx, "tcp", relay.Addr(), std::chrono::seconds(3));
  ASSERT_FALSE(dial.has_value());
  EXPECT_EQ(dial.error().Text(), "dial tcp " + relay.Addr() + ": operation was canceled");
  relayScrapeClient client;
  // The scrape words the cancellation differently from the dial and puts its own "unreachable"
  // prefix in front.
  EXPECT_EQ(client.Get(ctx, relay.URL("/metrics")), std::unexpected(std::string("不可达: context canceled")));
  // A live context scrapes as before.
  auto body = client.Get(base::Context::Background(), relay.URL("/metrics"));
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(parseRelayMetrics(*body).BytesForwarded, 15);
}

}  // namespace
}  // namespace webui
