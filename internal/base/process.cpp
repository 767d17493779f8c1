// The one spawn-and-capture of the program: a pipe, posix_spawnp, a read
// loop that wakes every 50 ms to look at the context, and the reaping.
#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

// Runs a program to its end and feeds its standard output to a callback. Control passes through
// two loops: the first drains the pipe, the second collects the wait status. Both watch the
// context, and setting Killed in either one makes the wait blocking.
extern char** environ;

namespace base {

std::expected<Captured, SpawnFailure> SpawnCapture(const Context& ctx, const std::vector<std::string>& argv,
                                                   const std::function<void(std::string_view)>& onOutput,
                                                   const std::vector<std::string>* env) {
  int fds[2];
  // Both ends are close-on-exec; the dup2 below gives the child a copy on descriptor 1 without
  // that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SpawnFailure{"pipe", errno});
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  if (env) {
    for (const auto& e : *env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so the failure carries rc and not errno.
  const int rc = ::posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), env ? ev.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected(SpawnFailure{"spawn", rc});
  }

  Captured out;
  char buf[64 * 1024];
  while (true) {
    if (ctx.Done()) {
      out.Killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the last write end is closed, which is why the parent closes its own
    // fds[1] after the spawn.
    if (n <= 0) break;
    onOutput(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fds[0]);
  if (out.Killed) ::kill(pid, SIGKILL);
  while (true) {
    // A program can close its output and keep running, so this only polls until a kill; after
    // SIGKILL it can block.
    const pid_t w = ::waitpid(pid, &out.Status, out.Killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SpawnFailure{"wait", errno});
    }
    if (ctx.Done()) {
      out.Killed = true;
      ::kill(pid, SIGKILL);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

}  // namespace base
