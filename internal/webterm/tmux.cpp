// The local terminal sessions: finding each account's tmux server,
// listing and killing its sessions.
#include "internal/webterm/tmux.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/webterm/registry.h"

namespace webterm {

// Kill and KillBySocket return this before any command runs, so callers can tell a refused name
// from a tmux failure with SameAs.
const base::Error ErrInvalidSessionName("invalid session name");
// Given for a uid or gid of 0, by KillBySocket for its caller's ids and by execTmux as a last
// check before the fork.
const base::Error ErrRefusingOwner("refusing root/invalid owner");

namespace {

// Slots count from 1 to 5, both ends included; slot 1 gives the plain device name and slot 2 the
// same name ending in "x2".
constexpr int kDeviceSlots = 5;

// Gives the matches in byte order whatever the locale, so discovery order is stable. No match and
// a failed glob both give an empty list.
std::vector<std::string> globSorted(const std::string& pattern) {
  // Zeroed so that globfree below may run on the failure path too.
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

// Appends path to out unless it has to be passed over. An unset owner accepts any uid; the file's
// own uid and gid are kept, because they later become the identity tmux runs under.
void consider(std::vector<DiscoveredSocket>& out, const std::string& path, std::string_view origin,
              std::optional<std::uint32_t> owner) {
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link, and the S_ISLNK test below could
  // never hit.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) return;
  if (owner && st.st_uid != *owner) return;
  out.push_back({.Path = path, .UID = st.st_uid, .GID = st.st_gid, .Origin = std::string(origin)});
}

// "/run/velta-webterm/wt_a" gives "wt_a"; a path without a slash comes back whole.
std::string lastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string errnoText(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

// The highest descriptor number this process may hold, plus one.
int openFileLimit() {
  rlimit rl{};
  // An unlimited, unreadable or very large limit becomes 1048576, which bounds the close loop in
  // closeFrom.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 20)) return 1 << 20;
  return static_cast<int>(rl.rlim_cur);
}

// Closes every descriptor from first on, in a child between fork and exec
// (async-signal-safe: system calls only). Without close_range the
// descriptors below limit are closed one by one.
bool closeFrom(int first, int limit) {
  if (::close_range(static_cast<unsigned>(first), ~0u, 0) == 0) return true;
  // ENOSYS means the kernel lacks the call, and EPERM is what some system call filters answer;
  // only these two fall back to the loop. On another error the child exits instead of running
  // tmux.
  if (errno != ENOSYS && errno != EPERM) return false;
  for (int fd = first; fd < limit; ++fd) (void)::close(fd);
  return true;
}

}  // namespace

// Judges tmux's own words, since a missing server ends with a non-zero exit like a real failure. A
// connect error counts only with "No such file or directory"; "Permission denied" stays an error.
bool benignEmpty(std::string_view output) {
  auto t = base::TrimSpace(output);
  if (t.starts_with("no server running on ")) return true;
  return t.starts_with("error connecting to ") && t.find("No such file or directory") != std::string_view::npos;
}

// For kills: the session being absent is as good as killed, and so is the whole server being
// absent.
bool benignGone(std::string_view output) {
  return base::TrimSpace(output).starts_with("can't find session") || benignEmpty(output);
}

std::vector<DiscoveredSocket> discoverWebtermSockets(std::string_view runDir, std::string_view legacyPattern,
                                                     std::int64_t legacyOwner) {
  std::vector<DiscoveredSocket> out;
  for (const auto& dir : globSorted(std::string(runDir) + "/wt_*")) {
    // The socket must carry its directory's own name, as in wt_a/tmux-1001/wt_a; another label in
    // the same directory is not taken.
    for (const auto& sock : globSorted(dir + "/tmux-*/" + lastElement(dir))) consider(out, sock, "account", {});
  }
  // The test must come before the cast: -2 as an unsigned 32-bit number would be 4294967294 and
  // pass for a real uid.
  if (legacyOwner >= 0) {
    for (const auto& sock : globSorted(std::string(legacyPattern))) {
      consider(out, sock, "legacy", static_cast<std::uint32_t>(legacyOwner));
    }
  }
  return out;
}

std::int64_t legacyOwnerUID() {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  const std::string name(kLegacyUser);
  // A user who does not exist is reported as success with found left null, so both results have to
  // be checked. Either way the answer is -2, which turns the legacy search off.
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return -2;
  return static_cast<std::int64_t>(pw.pw_uid);
}

std::vector<DiscoveredSocket> realDiscoverWebtermSockets(std::string_view runDir) {
  return discoverWebtermSockets(runDir, kLegacySocketPattern, legacyOwnerUID());
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> lookupSystemUser(std::string_view user) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  const std::string name(user);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  // The ids pass through the same parser that ListAllHostSessions and KillBySocket use, so one
  // rule decides which ids are acceptable.
  return termproto::parseDropCreds(std::to_string(pw.pw_uid), std::to_string(pw.pw_gid));
}

std::string lookupUserName(std::uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  // pw_name points into buf; making the returned string copies it before buf is gone.
  return pw.pw_name;
}

std::optional<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  // Only an unset PATH gets the default list. A PATH set to nothing is one empty element, and the
  // search finds nothing.
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    // At the last element colon is npos, and substr then takes all that is left.
    std::string dir(dirs.substr(0, colon));
    // An empty or relative element would mean the working directory (or
    // one below it): only absolute directories are searched.
    std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    // stat follows links, so a link to an executable regular file counts. access asks for this
    // process's real user, not for the account tmux will run as.
    if (dir.starts_with('/') && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

ExecResult execTmux(const base::Context& ctx, std::uint32_t uid, std::uint32_t gid, std::string_view dir,
                    const std::vector<std::string>& args) {
  // Checked here as well as in the callers, so no route to the fork can run tmux with uid or gid
  // 0.
  if (uid == 0 || gid == 0) return {.Err = ErrRefusingOwner};
  auto prog = lookPath("tmux");
  if (!prog) return {.Err = base::Error("exec: \"tmux\": executable file not found in $PATH")};

  // Everything the child needs is made before the fork: it only switches
  // its credentials, wires its descriptors and replaces itself.
  std::vector<std::string> argvText;
  argvText.reserve(args.size() + 1);
  argvText.push_back("tmux");
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argvText is complete: growing the vector later could move the
  // strings and leave argv pointing at freed memory.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string envText = "TMUX_TMPDIR=" + std::string(dir);
  // This array is the child's whole environment; nothing of the parent's, PATH included, is passed
  // on.
  char* envp[] = {envText.data(), nullptr};

  int fds[2];
  // Both pipe ends close themselves at exec. The copies dup2 makes on 1 and 2 do not inherit that
  // flag, so they stay open in tmux.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {.Err = base::Error(errnoText("pipe", errno))};
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {.Err = base::Error(errnoText("open /dev/null", errno))};
  }
  // Read before the fork, so the child has the number ready for its close loop.
  const int maxFD = openFileLimit();
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since the closes below may change errno.
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(devnull);
    return {.Err = base::Error(errnoText("fork", err))};
  }
  if (pid == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Any failed step ends the child with 126, so tmux never starts with leftover rights.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    // Output and error share one pipe, which is how tmux's messages reach benignEmpty and
    // benignGone through Output.
    if (::dup2(devnull, 0) < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0) ::_exit(126);
    // The child runs as an account's user: it keeps the three standard
    // descriptors and nothing else of ours, whatever was opened without
    // close-on-exec.
    if (!closeFrom(3, maxFD)) ::_exit(126);
    ::execve(prog->c_str(), argv.data(), envp);
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(devnull);

  // Bounds a direct caller whose ctx has no deadline; whichever of the two limits comes first
  // counts.
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kTmuxCommandLimit);
  ExecResult res;
  bool killed = false;
  int status = 0;
  bool exited = false;
  char buf[4096];
  bool open = true;
  // Runs until the child is reaped, not until the pipe closes, because a tmux server left behind
  // can hold the pipe open for good. Each pass waits about 20 ms at most, so an exit or a time-out
  // is noticed soon.
  while (!exited) {
    // The child is not yet reaped here, so pid still names it. After the kill the loop goes on, to
    // collect its status and leave no zombie.
    if (limited.Done() && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (open) {
      pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) > 0) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) res.Output.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) open = false;
      }
    } else {
      ::usleep(20'000);
    }
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) exited = true;
  }
  // What the child wrote before it ended (a server it started keeps the
  // pipe open, so only what is there now is read).
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  while (open) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // With the pipe now non-blocking, an empty one gives -1 and ends the loop instead of waiting
    // on a surviving server.
    if (n <= 0) break;
    res.Output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  cancel();

  if (WIFSIGNALED(status)) {
    // The fixed text marks the kill sent above. A child that exited by itself just before the kill
    // is still judged by its exit status.
    res.Err = base::Error(killed ? "signal: killed" : fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.Err = base::Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  return res;
}

std::shared_ptr<AccountTmux> AccountTmux::NewAccountTmuxWebterm(std::string runDir) {
  return std::make_shared<AccountTmux>(std::move(runDir), Ops{.lookup = lookupSystemUser,
                                                              .exec = execTmux,
                                                              .discover = realDiscoverWebtermSockets,
                                                              .lookupUser = lookupUserName});
}

// Account "acct1" gives user wt_acct1 and directory <runDir>/wt_acct1. The user name doubles as
// the socket label, which is the layout discoverWebtermSockets looks for.
std::optional<AccountTmux::creds> AccountTmux::credsOf(std::string_view accountID) const {
  creds c{.user = termproto::WtUnixUser(accountID)};
  auto ids = ops_.lookup(c.user);
  if (!ids) return std::nullopt;
  c.uid = ids->first;
  c.gid = ids->second;
  c.dir = runDir_ + "/" + c.user;
  return c;
}

ExecResult AccountTmux::runAs(const base::Context& ctx, std::uint32_t uid, std::uint32_t gid, std::string_view dir,
                              const std::vector<std::string>& args) const {
  // Each command gets a fresh limit under ctx, so five slots can take up to 25 seconds unless ctx
  // ends sooner.
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kTmuxCommandLimit);
  auto res = ops_.exec(limited, uid, gid, dir, args);
  cancel();
  return res;
}

ExecResult AccountTmux::run(const base::Context& ctx, std::string_view accountID, std::vector<std::string> args) const {
  auto c = credsOf(accountID);
  if (!c) return {.Err = ErrSessionsUnavailable};
  // -L is an option of tmux itself and has to stand before the subcommand.
  args.insert(args.begin(), {"-L", c->user});
  return runAs(ctx, c->uid, c->gid, c->dir, args);
}

base::Result<std::vector<termproto::Session>> AccountTmux::List(const base::Context& ctx,
                                                                 std::string_view accountID) {
  auto res = run(ctx, accountID, {"list-sessions", "-F", "#{session_name} #{session_attached} #{session_activity}"});
  if (res.Err) {
    // Tested before the output is judged, so an account without a local user is reported as
    // unavailable and not as a plain command failure.
    if (res.Err->SameAs(ErrSessionsUnavailable)) return base::Fail(*res.Err);
    if (benignEmpty(res.Output)) return std::vector<termproto::Session>{};
    return base::Fail(base::Error::WithCause("webterm list-sessions: " + res.Err->Text(), *res.Err));
  }
  return termproto::parseWebtermSessions(res.Output, base::Time::Now().Unix());
}

base::Result<void> AccountTmux::Kill(const base::Context& ctx, std::string_view accountID,
                                     std::string_view sessionName) {
  if (!termproto::ValidWebtermSessionName(sessionName)) return base::Fail(ErrInvalidSessionName);
  // "=" asks tmux for an exact match; without it a name may also match as a prefix and hit another
  // session.
  auto res = run(ctx, accountID, {"kill-session", "-t", "=" + std::string(sessionName)});
  if (res.Err && !benignGone(res.Output)) return base::Fail(*res.Err);
  return {};
}

base::Result<void> AccountTmux::KillDeviceSessions(const base::Context& ctx, std::string_view accountID,
                                                   std::string_view deviceVIP, std::string_view fallback) {
  // Looked up once, so all five slots use the same ids and directory.
  auto c = credsOf(accountID);
  if (!c) return {};  // no local terminal user: nothing can run there
  std::vector<base::Error> failures;
  for (int slot = 1; slot <= kDeviceSlots; ++slot) {
    const std::string name = "web-" + termproto::DeriveTerminalSlotArg(deviceVIP, fallback, slot);
    if (!termproto::ValidWebtermSessionName(name)) continue;
    auto res = runAs(ctx, c->uid, c->gid, c->dir, {"-L", c->user, "kill-session", "-t", "=" + name});
    if (!res.Err || benignGone(res.Output)) continue;
    failures.push_back(base::Error::WithCause(
        fmt::format("kill-session {} as {}: {}", name, c->user, res.Err->Text()), *res.Err));
  }
  if (!failures.empty()) return base::Fail(base::Join(std::move(failures)));
  return {};
}

base::Result<void> AccountTmux::KillDeviceSessionsForAccount(const base::Context& ctx, std::string_view accountID,
                                                             std::string_view deviceVIP, std::string_view fallback) {
  return KillDeviceSessions(ctx, accountID, deviceVIP, fallback);
}

base::Result<std::vector<termproto::HostWebtermSession>> AccountTmux::ListAllHostSessions(const base::Context& ctx) {
  // Taken once, so every socket's sessions are measured against the same moment.
  const std::int64_t now = base::Time::Now().Unix();
  std::vector<termproto::HostWebtermSession> out;
  for (const auto& sock : ops_.discover(runDir_)) {
    auto ids = termproto::parseDropCreds(std::to_string(sock.UID), std::to_string(sock.GID));
    // A socket owned by uid 0 or gid 0 is passed over before any command is run on it.
    if (!ids) continue;
    // -S names the socket by its full path, so no TMUX_TMPDIR is needed and dir stays empty.
    auto res = runAs(ctx, ids->first, ids->second, "",
                     {"-S", sock.Path, "list-sessions", "-F",
                      "#{session_name} #{session_attached} #{session_activity} #{session_created}"});
    if (res.Err) continue;
    const std::string owner = ops_.lookupUser(sock.UID);
    for (auto& s : termproto::parseHostSessions(res.Output, now)) {
      // These fields are what KillBySocket needs to reach the same session again.
      s.SocketPath = sock.Path;
      s.OwnerUID = sock.UID;
      s.OwnerGID = sock.GID;
      s.OwnerUser = owner;
      s.Origin = sock.Origin;
      out.push_back(std::move(s));
    }
  }
  return out;
}

base::Result<void> AccountTmux::KillBySocket(const base::Context& ctx, std::string_view socketPath, std::uint32_t uid,
                                             std::uint32_t gid, std::string_view sessionName) {
  if (!termproto::ValidWebtermSessionName(sessionName)) return base::Fail(ErrInvalidSessionName);
  // The ids are the caller's, normally those ListAllHostSessions put on the session, so they are
  // checked again before use.
  auto ids = termproto::parseDropCreds(std::to_string(uid), std::to_string(gid));
  if (!ids) return base::Fail(ErrRefusingOwner);
  auto res = runAs(ctx, ids->first, ids->second, "",
                   {"-S", std::string(socketPath), "kill-session", "-t", "=" + std::string(sessionName)});
  if (res.Err && !benignGone(res.Output)) return base::Fail(*res.Err);
  return {};
}

}  // namespace webterm
