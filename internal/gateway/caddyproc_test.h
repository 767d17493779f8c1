// A real caddy for tests and benchmarks: `caddy run` on a temporary main
// configuration that listens on loopback only (admin, HTTP and HTTPS ports
// free ones), has automatic HTTPS off, keeps no state outside its
// directory and imports the given live route file. Stopped (and killed if
// need be) when the object ends.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testport.h"

extern char** environ;

namespace gateway::testing {

// Whether a program of that name is on the search path.
inline bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  for (std::size_t start = 0;;) {
    auto colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? colon : colon - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

// A loopback port for a server this test starts.
inline int freePort() { return base::testing::reservedLoopbackPort(); }

// GET path on 127.0.0.1:port; the whole answer (headers and body), or
// nullopt when nothing answers.
inline std::optional<std::string> httpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (out.empty()) return std::nullopt;
  return out;
}

class CaddyProcess {
 public:
  // dir holds the main configuration, caddy's state and its log.
  CaddyProcess(const std::string& dir, const std::string& liveFile)
      : dir_(dir), adminPort_(freePort()), mainConfig_(dir + "/Caddyfile") {
    std::filesystem::create_directories(dir_ + "/state");
    std::ofstream(mainConfig_) << "{\n"
                               << "\tadmin 127.0.0.1:" << adminPort_ << "\n"
                               << "\tauto_https off\n"
                               << "\thttp_port " << freePort() << "\n"
                               << "\thttps_port " << freePort() << "\n"
                               << "\tdefault_bind 127.0.0.1\n"
                               << "\tstorage file_system " << dir_ << "/state\n"
                               << "}\n"
                               << "import " << liveFile << "\n";
  }
  ~CaddyProcess() { Stop(); }
  CaddyProcess(const CaddyProcess&) = delete;
  CaddyProcess& operator=(const CaddyProcess&) = delete;

  const std::string& mainConfig() const { return mainConfig_; }
  const std::string& dir() const { return dir_; }
  std::string log() const {
    std::ifstream in(dir_ + "/caddy.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Starts caddy and waits (at most 20 s) until its admin address answers.
  bool Start() {
    std::vector<std::string> args = {"caddy", "run", "--config", mainConfig_, "--adapter", "caddyfile"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string logPath = dir_ + "/caddy.log";
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = ::posix_spawnp(&pid_, "caddy", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (Config()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The body of GET /config/ on the admin address.
  std::optional<std::string> Config() const {
    auto r = httpGet(adminPort_, "/config/");
    if (!r || r->rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
    auto body = r->find("\r\n\r\n");
    return body == std::string::npos ? std::string() : r->substr(body + 4);
  }

  // SIGTERM, then SIGKILL after 10 s; always reaped.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

 private:
  std::string dir_;
  int adminPort_;
  std::string mainConfig_;
  pid_t pid_ = -1;
};

}  // namespace gateway::testing
