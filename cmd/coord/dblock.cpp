#include "cmd/coord/dblock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"

namespace coordcmd {

std::string dbLockPath(std::string_view dbPath) { return std::string(dbPath) + ".lock"; }

dbLock::~dbLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the file releases the lock
}

dbLock& dbLock::operator=(dbLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

base::Result<dbLock> dbLock::Take(std::string_view dbPath, bool exclusive) {
  const std::string path = dbLockPath(dbPath);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(fmt::format("lock {}: {}", path, base::ErrnoText(errno)));
  int r;
  do {
    r = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return base::Fail(fmt::format("lock {}: held by another process ({})", path,
                                    exclusive ? "a running coord or another maintenance command"
                                              : "a maintenance command"));
    }
    return base::Fail(fmt::format("lock {}: {}", path, base::ErrnoText(err)));
  }
  return dbLock(fd);
}

}  // namespace coordcmd
