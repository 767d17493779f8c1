// The proxy's commands as child processes: no shell, no standard input or
// output, standard error passed through, bounded in time and killed when
// the server's context ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/file.h"
#include "internal/gateway/applier.h"

extern char** environ;

namespace gateway {

base::Result<void> runProgram(const base::Context& ctx, base::Duration bound, const std::string& bin,
                              const std::vector<std::string>& args) {
  // Errors name the program and its first argument, as in "caddy reload", and leave the file paths
  // out.
  const std::string name = bin + (args.empty() ? "" : " " + args.front());
  // A context that has already ended starts no child at all.
  if (auto err = ctx.Err()) return base::Fail(base::Error::WithCause(name + ": " + err->Text(), *err));
  // The pointers borrow from bin and args, which stay alive through the spawn; the list must end
  // in a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Nothing of the server (listening sockets, the database) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error code instead of setting errno, hence rc.
  if (rc != 0) return base::Fail(base::Error(name + ": " + base::ErrnoText(rc)));

  // Wait on a process descriptor where the kernel has one, else poll.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = base::Context::Clock::now() + std::chrono::duration_cast<base::Context::Clock::duration>(bound);
  std::optional<base::Error> stopped;
  int status = 0;
  while (true) {
    // Asked before the context and the deadline, so a child that has already ended counts with its
    // own exit status even if time is up.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      stopped = base::Error(name + ": wait: " + base::ErrnoText(errno));
      break;
    }
    if (auto err = ctx.Err()) {
      stopped = base::Error::WithCause(name + ": killed: " + err->Text(), *err);
    } else if (base::Context::Clock::now() >= deadline) {
      stopped = base::Error(name + ": killed after " + base::FormatDuration(bound));
    }
    if (stopped) {
      ::kill(pid, SIGKILL);
      // The killed child must still be reaped or it stays a zombie; the loop repeats the wait when
      // a signal interrupts it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (pidfd >= 0) {
      // The descriptor becomes readable when the child exits, so poll returns at once; the 50 ms
      // limit bounds how late a cancelled context or the deadline is noticed.
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, 50);
    } else {
      ::usleep(5000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  if (stopped) return base::Fail(*stopped);
  // A child ended by a signal has no exit status, so this case comes before WEXITSTATUS is read.
  if (WIFSIGNALED(status)) return base::Fail(base::Error(name + ": signal: " + ::strsignal(WTERMSIG(status))));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(base::Error(name + ": exit status " + std::to_string(WEXITSTATUS(status))));
  }
  return {};
}

base::Result<void> caddyRunner::Reload() { return run_(bin_, {"reload", "--config", reloadConfig_}); }

base::Result<void> caddyRunner::Validate(const std::string& configPath) {
  return run_(bin_, {"validate", "--config", configPath, "--adapter", "caddyfile"});
}

std::shared_ptr<Runner> NewCaddyRunner(const base::Context& ctx, std::string reloadConfig, base::Duration bound) {
  return std::make_shared<caddyRunner>("caddy", std::move(reloadConfig),
                                       [ctx, bound](const std::string& bin, const std::vector<std::string>& args) {
                                         return runProgram(ctx, bound, bin, args);
                                       });
}

}  // namespace gateway
