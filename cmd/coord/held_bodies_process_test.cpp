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

// One request on its own connection (with a JSON body when one is given),
// waiting at most 10 s for the whole answer.
HTTPAnswer askWithin10s(const std::string& addr, const std::string& method, const std::string& path,
                        const std::string& body = "") {
  int fd = dialAddr(addr);
  if (fd < 0) return {};
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  if (!body.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return parseAnswer(raw);
}
HTTPAnswer getWithin10s(const std::string& addr, const std::string& path) {
  return askWithin10s(addr, "GET", path);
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

// Bodies declared and never sent, as many as fill the whole body budget
// with what they promise, from one address: sign-in, refresh, enrolment
// and the admin listener's POST answer as they do on a quiet server.
TEST_F(ServerProcess, DeclaredBodiesLeaveEveryBodyAnswered) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  Ports p;
  Coord c(flags(p, "primary.txt"), env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  struct Probe {
    std::string addr, path, body;
  };
  const std::vector<Probe> probes = {
      {p.plain, "/v1/auth/login", R"({"email":"nobody@example.com","password":"wrong-password"})"},
      {p.plain, "/v1/auth/refresh", R"({"refreshToken":"not-a-token"})"},
      {p.plain, "/v1/auth/register-device-with-key", R"({"authKey":"not-a-key"})"},
      {p.admin, "/admin/diag", R"({"deviceId":"no-such-device"})"},
  };
  std::vector<int> quiet;
  for (const auto& probe : probes) {
    quiet.push_back(askWithin10s(probe.addr, "POST", probe.path, probe.body).status);
    EXPECT_NE(quiet.back(), 0) << probe.path;
    EXPECT_NE(quiet.back(), 503) << probe.path;
  }
  constexpr std::size_t kBudget = 256 << 20, kDeclared = 5 << 20;
  std::vector<std::size_t> topped(kBudget / kDeclared, kDeclared);
  topped.push_back(kBudget - topped.size() * kDeclared);
  for (const auto& declared : {topped, std::vector<std::size_t>(500, kDeclared)}) {
    SCOPED_TRACE(std::to_string(declared.size()) + " held");
    std::vector<int> held;
    for (std::size_t n : declared) {
      int fd = dialAddr(p.plain);
      ASSERT_GE(fd, 0);
      const std::string req = "POST /no/such/route HTTP/1.1\r\nHost: " + p.plain +
                              "\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n{";
      ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
      held.push_back(fd);
    }
    for (std::size_t i = 0; i < probes.size(); ++i) {
      const auto& probe = probes[i];
      EXPECT_EQ(askWithin10s(probe.addr, "POST", probe.path, probe.body).status, quiet[i]) << probe.path;
    }
    for (int fd : held) ::close(fd);
  }
}

// With the public listeners' connections at the cap (a low descriptor
// limit), the loopback metrics and gateway-auth listeners still answer.
TEST_F(ServerProcess, MetricsAndGatewayAuthAnswerAtTheConnectionCap) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  Ports p;
  Coord c(flags(p, "primary.txt"), env(p, path("t.db")), path("coord.err"), {"/usr/bin/prlimit", "--nofile=600:600"});
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  ASSERT_NE(c.Stderr().find("connections capped at 344"), std::string::npos) << c.Stderr();
  // Kept-alive connections, each after one answer (idle for 120 s), up to
  // the cap; one more waits in the listen queue.
  std::vector<int> idle;
  const std::string req = "GET /v1/derp/regions HTTP/1.1\r\nHost: " + p.plain + "\r\n\r\n";
  for (int i = 0; i < 345; ++i) {
    int fd = dialAddr(p.plain);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
    if (i == 344) break;
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0) << i;
  }
  ASSERT_TRUE(c.WaitFor("http: connection cap of 344 reached")) << c.Stderr();
  // Twice each: an accept already under way when the cap came takes one.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [addr, target] : std::vector<std::pair<std::string, std::string>>{
             {p.metrics, "/metrics"}, {p.gw, "/gw/auth"}, {p.admin, "/admin/health"}}) {
      EXPECT_NE(getWithin10s(addr, target).status, 0) << target << " " << round;
    }
  }
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace coordcmd::process
