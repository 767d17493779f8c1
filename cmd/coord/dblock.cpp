// The "<db>.lock" file: taking it, naming the process that holds it, and
// rechecking that the locked file is still the one beside the database.
#include "cmd/coord/dblock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "internal/base/file.h"

namespace coordcmd {

namespace {

// Opens the lock file and locks it without waiting; the descriptor, or the
// failure in the words of Take.
base::Result<int> openLocked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(fmt::format("lock {}: {}", path, base::ErrnoText(errno)));
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return fd;
  const int err = errno;
  const long holder = err == EWOULDBLOCK ? lockHolderPid(fd) : 0;
  ::close(fd);
  if (err != EWOULDBLOCK) return base::Fail(fmt::format("lock {}: {}", path, base::ErrnoText(err)));
  if (holder > 0) return base::Fail(fmt::format("lock {}: held by process {}", path, holder));
  return base::Fail(fmt::format("lock {}: held by another process", path));
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string dbLockPath(std::string_view dbPath) { return std::string(dbPath) + ".lock"; }

long lockHolderPid(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  // "1: FLOCK  ADVISORY  WRITE 4242 08:01:131090 0 EOF": the pid, then the
  // device (hexadecimal major:minor) and the inode of the locked file.
  const std::string want =
      fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), static_cast<unsigned long>(st.st_ino));
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, file;
    if (!(fields >> id >> kind)) continue;
    if (kind == "->") continue;  // a waiter, not a holder
    if (!(fields >> mode >> access >> pid >> file)) continue;
    if (file != want) continue;
    try {
      const long p = std::stol(pid);
      if (p > 0 && p != ::getpid()) return p;
    } catch (...) {
    }
  }
  return 0;
}

dbLock::~dbLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the file releases the lock
}

dbLock& dbLock::operator=(dbLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

base::Result<dbLock> dbLock::Take(std::string_view dbPath) { return takeFile(dbLockPath(dbPath)); }

base::Result<dbLock> dbLock::takeFile(std::string path) {
  // The file locked must be the one at the name once locked: a taker that
  // opened a file just removed (by a server re-creating it, or by hand)
  // tries again on the file there now.
  for (int attempt = 0;; ++attempt) {
    TRY_ASSIGN(fd, openLocked(path));
    struct stat byFd {}, byName {};
    if (::fstat(fd, &byFd) == 0 && ::stat(path.c_str(), &byName) == 0 && sameFile(byFd, byName)) {
      return dbLock(fd, std::move(path));
    }
    ::close(fd);
    if (attempt == 2) return base::Fail(fmt::format("lock {}: the file keeps being replaced", path));
  }
}

base::Result<dbLock::State> dbLock::Recheck() {
  if (fd_ < 0) return State::Held;
  struct stat byFd {}, byName {};
  if (::fstat(fd_, &byFd) == 0 && ::stat(path_.c_str(), &byName) == 0 && sameFile(byFd, byName)) {
    return State::Held;
  }
  // The directory moved away with the file in it: no one can take the
  // name until it is back, and a taker at the new place finds this lock.
  struct stat dir {};
  const auto slash = path_.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  if (::stat(parent.c_str(), &dir) != 0 && errno == ENOENT && byFd.st_nlink > 0) return State::Held;
  TRY_ASSIGN(fresh, takeFile(path_));
  *this = std::move(fresh);
  return State::Retaken;
}

}  // namespace coordcmd
