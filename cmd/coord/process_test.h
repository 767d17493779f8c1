// The real coord executable on free loopback ports, for the process tests:
// spawning it with its standard error in a file, plain HTTP requests, and a
// fixture with a temporary directory, init-db and the flags of a server.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testfile.h"
#include "internal/base/testneeds.h"
#include "internal/base/testport.h"
#include "internal/coordsvc/testutil_test.h"

extern char** environ;

namespace coordcmd::process {

using coordsvc::testing::wgKey;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a start-up or shutdown may take before the test gives up (a
// guard against hanging, not a speed requirement).
inline constexpr auto kPatience = 60s;

using base::testing::slurp;

// A loopback address for a server this test starts.
inline std::string freeAddr() { return "127.0.0.1:" + std::to_string(base::testing::reservedLoopbackPort()); }

struct HTTPAnswer {
  int status = 0;
  std::string head;  // the status line and header fields
  std::string body;
  // Every value of the header field, in order (names compared exactly as
  // written in the test).
  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> out;
    const std::string key = "\r\n" + name + ": ";
    for (auto at = head.find(key); at != std::string::npos; at = head.find(key, at + 1)) {
      auto from = at + key.size();
      out.push_back(head.substr(from, head.find("\r\n", from) - from));
    }
    return out;
  }
  std::string Get(const std::string& name) const {
    auto v = Values(name);
    return v.empty() ? "" : v.front();
  }
  // The value the first Set-Cookie of that name sets ("" when none does).
  std::string Cookie(const std::string& name) const {
    for (const auto& v : Values("Set-Cookie")) {
      if (v.starts_with(name + "=")) return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
    }
    return "";
  }
};

// A TCP connection to an "a.b.c.d:port" address; -1 when it failed.
inline int dialAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An answer read to the end of its connection; status 0 when it is not
// HTTP/1.1.
inline HTTPAnswer parseAnswer(const std::string& raw) {
  HTTPAnswer out;
  if (raw.rfind("HTTP/1.1 ", 0) == 0 && raw.size() >= 12) out.status = std::stoi(raw.substr(9, 3));
  auto end = raw.find("\r\n\r\n");
  if (end != std::string::npos) {
    out.head = raw.substr(0, end + 2);
    out.body = raw.substr(end + 4);
  }
  return out;
}

// One request with "Connection: close"; status 0 when nothing answered.
// Host is addr unless headers start with their own "Host:" line.
inline HTTPAnswer request(const std::string& addr, const std::string& method, const std::string& path,
                   const std::string& body = "", const std::string& headers = "") {
  int fd = dialAddr(addr);
  if (fd < 0) return {};
  const std::string host = headers.starts_with("Host:") ? "" : "Host: " + addr + "\r\n";
  std::string req = method + " " + path + " HTTP/1.1\r\n" + host + "Connection: close\r\n" + headers;
  if (!body.empty() && headers.find("Content-Type:") == std::string::npos) req += "Content-Type: application/json\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parseAnswer(raw);
}

// Writes a fresh P-256 CA key and its self-signed CA certificate to the
// two paths with the openssl command line tool; false when the tool is
// missing or failed (the caller skips its test).
inline bool makeTestCA(const std::string& key, const std::string& pem) {
  const std::string mk = "openssl ecparam -name prime256v1 -genkey -noout -out " + key +
                         " 2>/dev/null && openssl req -x509 -new -key " + key +
                         " -subj /CN=coord-test-ca -days 2 -addext basicConstraints=critical,CA:TRUE "
                         "-addext keyUsage=critical,keyCertSign,cRLSign -out " + pem + " 2>/dev/null";
  return std::system(mk.c_str()) == 0;
}

// The value of the first "key":"…" in a JSON text.
inline std::string jsonText(const std::string& body, const std::string& key) {
  const std::string k = "\"" + key + "\":\"";
  auto at = body.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  return body.substr(at, body.find('"', at) - at);
}

// The headers of an agent polling as one of its account's devices.
inline std::string agentHeaders(const std::string& token, const std::string& device) {
  return "Authorization: Bearer " + token + "\r\nX-Device-Id: " + device + "\r\n";
}

// Registers and logs in the console owner (owner@example.com) on addr;
// the bearer header line, or "" when that failed.
inline std::string ownerAuth(const std::string& addr) {
  const std::string creds = R"({"email":"owner@example.com","password":"correct-horse-battery"})";
  EXPECT_EQ(request(addr, "POST", "/v1/auth/register", creds).status, 201);
  auto login = request(addr, "POST", "/v1/auth/login", creds);
  EXPECT_EQ(login.status, 200) << login.body;
  const std::string key = R"("token":")";
  auto at = login.body.find(key);
  if (at == std::string::npos) return "";
  const std::string token = login.body.substr(at + key.size(), login.body.find('"', at + key.size()) - at - key.size());
  return "Authorization: Bearer " + token + "\r\n";
}

// One coord process with its standard error in a file.
class Coord {
 public:
  // prefix: a wrapper command (absolute path first) that ends by running
  // the coord binary and its arguments, which follow it.
  Coord(std::vector<std::string> args, std::map<std::string, std::string> env, std::string errFile,
        std::vector<std::string> prefix = {})
      : errFile_(std::move(errFile)) {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(COORD_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv;
    for (const auto& [k, v] : env) envv.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envv) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Coord() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Stderr() const { return slurp(errFile_); }
  // Waits until standard error holds the text (true) or the process ended.
  bool WaitFor(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (Stderr().find(text) != std::string::npos) return true;
      if (Exited()) return Stderr().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool Exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }
  // The exit status, or -1 when it did not end in time or died by a signal.
  int Wait() {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (!Exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    if (!status_ || !WIFEXITED(*status_)) return -1;
    return WEXITSTATUS(*status_);
  }
  // Whether the process has installed its own handler for sig (its
  // handlers are installed after the listeners start).
  bool Catches(int sig) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
  }
  // Sends sig once the process handles it itself (or gives up waiting).
  void Signal(int sig) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (!Catches(sig) && !Exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ::kill(pid_, sig);
  }
  // Sends sig at once, handled or not.
  void SignalNow(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  std::string errFile_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The database init-db made for the first test of this process that asked
// for one; every later test gets a copy (init-db takes seconds under the
// sanitizers, a copy nothing). Removed when the process that made it ends:
// a death test's forked child that exits runs this destructor too, and must
// leave the file to the tests that follow it in the parent.
struct MigratedTemplate {
  std::string path;
  pid_t maker = 0;
  MigratedTemplate() = default;
  MigratedTemplate(const MigratedTemplate&) = delete;
  MigratedTemplate& operator=(const MigratedTemplate&) = delete;
  ~MigratedTemplate() {
    std::error_code ec;
    if (!path.empty() && maker == ::getpid()) fs::remove(path, ec);
  }
};
inline MigratedTemplate& migratedTemplate() {
  static MigratedTemplate t;
  return t;
}

class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("coord_process_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(path("primary.txt")) << "primary\n";
    std::ofstream(path("standby.txt")) << " Standby \n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& n) const { return (dir_ / n).string(); }

  // init-db itself on db: its status, its text in init.err.
  int runInitDB(const std::string& db) {
    Coord c({"init-db", "--db", db}, {}, path("init.err"));
    return c.Wait();
  }
  // A fresh database at db, as init-db makes it: 0 when made, else the
  // failure (init-db's status, or 1 for a copy) with its text in init.err.
  int initDB(const std::string& db) {
    MigratedTemplate& t = migratedTemplate();
    if (t.path.empty()) {
      const std::string made =
          (fs::temp_directory_path() / ("coord_process_template_" + std::to_string(::getpid()) + ".db")).string();
      std::error_code ec;
      fs::remove(made, ec);
      if (const int rc = runInitDB(made); rc != 0) return rc;
      t.path = made;
      t.maker = ::getpid();
    }
    std::error_code ec;
    if (!fs::copy_file(t.path, db, ec)) {
      std::ofstream(path("init.err")) << "copy " << t.path << " to " << db << ": " << ec.message() << "\n";
      return 1;
    }
    return 0;
  }
  // The environment and flags of a server on free ports.
  struct Ports {
    std::string plain = freeAddr(), admin = freeAddr(), metrics = freeAddr(), gw = freeAddr();
  };
  std::map<std::string, std::string> env(const Ports& p, const std::string& db) const {
    return {{"COORD_DB", db}, {"COORD_SECRET", std::string(32, 'k')}, {"COORD_ADDR", p.plain}};
  }
  std::vector<std::string> flags(const Ports& p, const std::string& role) const {
    return {"--role-file", path(role), "--admin-addr", p.admin, "--metrics-addr", p.metrics, "--gw-auth-addr", p.gw};
  }

  // A primary over t.db on the ports, its console on the plain listener,
  // with adminEmail as the console owner's e-mail.
  std::unique_ptr<Coord> startConsolePrimary(const Ports& p, const std::string& adminEmail) {
    auto args = flags(p, "primary.txt");
    args.insert(args.end(), {"--webui-plain", "--admin-email", adminEmail});
    auto c = std::make_unique<Coord>(args, env(p, path("t.db")), path("coord.err"));
    EXPECT_TRUE(c->WaitFor("coord v3.17.0 listening on " + p.plain)) << c->Stderr();
    return c;
  }

  // A primary on free ports over a fresh t.db whose console owner
  // (owner@example.com) has signed up and logged in.
  struct OwnedPrimary {
    Ports ports;
    std::unique_ptr<Coord> coord;
    std::string auth;  // the owner's bearer header line
  };
  void startPrimaryWithOwner(OwnedPrimary& out) {
    ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
    auto f = flags(out.ports, "primary.txt");
    f.insert(f.end(), {"--admin-email", "owner@example.com"});
    out.coord = std::make_unique<Coord>(f, env(out.ports, path("t.db")), path("coord.err"));
    ASSERT_TRUE(out.coord->WaitFor("coord v3.17.0 listening on " + out.ports.plain)) << out.coord->Stderr();
    out.auth = ownerAuth(out.ports.plain);
    ASSERT_FALSE(out.auth.empty());
  }

  fs::path dir_;
};

}  // namespace coordcmd::process
