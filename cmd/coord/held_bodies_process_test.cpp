// The real binary under clients that hold their bodies back: many more of
// them than the server has workers, on the routes that need no sign-in,
// leave the admin listener, the metrics listener and the agent API
// answering at once.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/coord/process_test.h"

namespace coordcmd::process {
namespace {

// One GET on its own connection, waiting at most 10 s for the whole answer.
HTTPAnswer getWithin10s(const std::string& addr, const std::string& path) {
  int fd = dialAddr(addr);
  if (fd < 0) return {};
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return parseAnswer(raw);
}

TEST_F(ServerProcess, HeldBodiesLeaveEveryListenerAnswering) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  Ports p;
  Coord c(flags(p, "primary.txt"), env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();

  // 64 bodies that stop after their first byte, 16 clients that wait for
  // "100 Continue" and never send their body: five times the workers.
  std::vector<int> held;
  for (int i = 0; i < 80; ++i) {
    const bool slow = i < 64;
    const std::string route = i % 2 == 0 ? "/v1/auth/login" : "/v1/auth/register-device-with-key";
    std::string req = "POST " + route + " HTTP/1.1\r\nHost: " + p.plain +
                      "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n";
    req += slow ? "\r\n{" : "Expect: 100-continue\r\n\r\n";
    int fd = dialAddr(p.plain);
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    held.push_back(fd);
  }

  struct Probe {
    std::string addr, path;
  };
  for (const auto& [addr, target] : std::vector<Probe>{
           {p.admin, "/admin/health"}, {p.metrics, "/metrics"}, {p.plain, "/v1/derp/regions"}}) {
    const auto start = std::chrono::steady_clock::now();
    auto a = getWithin10s(addr, target);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.status, 200) << target;
    // A probe stuck behind the held bodies would wait for their 30 s
    // time-out (or its own 10 s); one answered beside them takes a
    // few milliseconds.
    EXPECT_LT(took, std::chrono::seconds(5)) << target;
  }
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace coordcmd::process
