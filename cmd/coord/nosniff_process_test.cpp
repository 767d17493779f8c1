// The real binary's answers on its three surfaces (the console, the agent
// API and the releases) all carry "X-Content-Type-Options: nosniff":
// pages, fragments, downloads, redirects, refusals and the router's own
// 404s alike.
#include <fstream>
#include <string>
#include <vector>

#include "cmd/coord/process_test.h"
#include "internal/crypto/sha256.h"
#include "internal/store/sqlite.h"

namespace coordcmd::process {
namespace {

// Both tests spawn a coord process over a fresh database and a small release directory, wait for
// its listening line, then send a table of requests and compare each status and the full list of
// nosniff header values. The first serves the console on the plain listener and logs its owner in,
// so that signed-in pages and form posts can be asked for. The second leaves the console off that
// listener and needs no account.
TEST_F(ServerProcess, EveryAnswerOfTheConsoleTheAPIAndTheReleasesIsNotSniffed) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  fs::path rel = dir_ / "release";
  fs::create_directories(rel);
  const std::string agent(100, 'a'), script = "#!/bin/sh\necho <b>hi</b>\n";
  std::ofstream(rel / "agent-linux-amd64", std::ios::binary) << agent;
  std::ofstream(rel / "install.sh", std::ios::binary) << script;
  // Digest and size are computed from the same strings as the files, so the manifest agrees with
  // them: the agent's size is 100, the script's 25.
  std::ofstream(rel / "manifest.json") << R"({"version":"v1.10.0","files":{"agent-linux-amd64":{"sha256":")"
                                       << crypto::SHA256Hex(agent) << R"(","size":)" << agent.size()
                                       << R"(},"install.sh":{"sha256":")" << crypto::SHA256Hex(script)
                                       << R"(","size":)" << script.size() << "}}}";
  Ports p;
  auto args = flags(p, "primary.txt");
  args.insert(args.end(), {"--webui-plain", "--admin-email", "owner@example.test", "--release-dir", rel.string()});
  Coord c(args, env(p, path("t.db")), path("coord.err"));
  // The awaited text includes the version, so a binary announcing another one keeps this waiting
  // until kPatience runs out.
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  const std::string password = "correct-horse-battery";
  ASSERT_EQ(request(p.plain, "POST", "/v1/auth/register",
                    R"({"email":"owner@example.test","password":")" + password + R"("})")
                .status,
            201);
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // The body is form-encoded, hence %40 for the @; passing the form header stops request from
  // adding its JSON content type.
  auto login = request(p.plain, "POST", "/ui/login", "email=owner%40example.test&password=" + password, form);
  ASSERT_EQ(login.status, 302) << login.head;
  std::string cookies, csrf;
  for (const auto& v : login.Values("Set-Cookie")) {
    // Only name=value goes back in a Cookie header, so the attributes after the first semicolon
    // are cut off.
    std::string pair = v.substr(0, v.find(';'));
    // The prefix velta_csrf= is 11 characters long, so substr(11) leaves the bare token.
    if (pair.rfind("velta_csrf=", 0) == 0) csrf = pair.substr(11);
    cookies += (cookies.empty() ? "" : "; ") + pair;
  }
  const std::string owner = "Cookie: " + cookies + "\r\n";
  // Form posts carry the cookies and the token; the logout row sends owner alone and expects 403.
  const std::string write = owner + "X-CSRF-Token: " + csrf + "\r\n" + form;

  struct Case {
    std::string method, target, headers, body;
    int status;
  };
  for (const auto& k : std::vector<Case>{
           // The console: pages, fragments, downloads, static files, refusals.
           {"GET", "/ui/login", "", "", 200},
           {"GET", "/ui/devices", owner, "", 200},
           {"GET", "/ui/devices/table", owner, "", 200},
           {"GET", "/ui/board/messages", owner, "", 200},
           {"GET", "/ui/disconnects/export", owner, "", 200},
           {"GET", "/ui/static/v2/app.js", "", "", 200},
           {"GET", "/", "", "", 302},
           {"GET", "/ui/devices", "", "", 302},
           {"GET", "/ui/nothing", "", "", 404},
           {"GET", "/ui/ping", "", "", 204},
           {"POST", "/ui/board/messages", write, "body=%zz", 400},
           {"POST", "/ui/board/messages", write, "body=hello", 204},
           {"POST", "/ui/logout", owner, "", 403},
           // The agent API.
           {"POST", "/v1/auth/login", "", "{", 400},
           {"GET", "/v1/nothing", "", "", 404},
           // The releases.
           {"GET", "/v1/release/latest", "", "", 200},
           {"GET", "/v1/release/file/agent-linux-amd64", "", "", 200},
           {"GET", "/v1/release/file/install.sh", "", "", 200},
           {"GET", "/v1/release/file/install.sh", "Range: bytes=0-3\r\n", "", 206},
           {"GET", "/v1/release/file/missing", "", "", 404},
           {"GET", "/v1/release/target", "", "", 400},
       }) {
    // Case keeps headers before body, but request takes the body first.
    auto a = request(p.plain, k.method, k.target, k.body, k.headers);
    const std::string where = k.method + " " + k.target;
    EXPECT_EQ(a.status, k.status) << where << "\n" << a.head << a.body.substr(0, 200);
    // Comparing the whole list fails on a missing header and on a repeated one; an unanswered
    // request has an empty head and fails too.
    EXPECT_EQ(a.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"}) << where << "\n" << a.head;
  }
}

// Without the console on it, the plain listener serves the release page
// and the API, and sends console paths to the configured console URL.
TEST_F(ServerProcess, ThePlainListenersReleasePageAndRedirectsAreNotSniffed) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  fs::path rel = dir_ / "release";
  fs::create_directories(rel);
  const std::string agent(100, 'a');
  std::ofstream(rel / "agent-linux-amd64", std::ios::binary) << agent;
  std::ofstream(rel / "manifest.json") << R"({"version":"v1.10.0","files":{"agent-linux-amd64":{"sha256":")"
                                       << crypto::SHA256Hex(agent) << R"(","size":)" << agent.size() << "}}}";
  Ports p;
  auto args = flags(p, "primary.txt");
  // Without --webui-plain, /ui/devices is expected to give 308 here, not the 302 of the first
  // test.
  args.insert(args.end(), {"--release-dir", rel.string(), "--webui-https-url", "https://console.example.test"});
  Coord c(args, env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  struct Case {
    std::string target;
    int status;
  };
  // request does not follow redirects, so the 308 answer itself is the one whose header is
  // checked.
  for (const auto& k : std::vector<Case>{{"/download", 200}, {"/v1/release/latest", 200}, {"/ui/devices", 308}}) {
    auto a = request(p.plain, "GET", k.target);
    EXPECT_EQ(a.status, k.status) << k.target << "\n" << a.head;
    EXPECT_EQ(a.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"}) << k.target << "\n" << a.head;
  }
}

}  // namespace
}  // namespace coordcmd::process
