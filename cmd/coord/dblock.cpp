// Taking the database file's writer lock and looking that the name still
// leads to the locked file.
#include "cmd/coord/dblock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/store/writerlock.h"

namespace coordcmd {

dbLock::~dbLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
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

base::Result<dbLock> dbLock::Take(std::string_view dbPath) {
  std::string path(dbPath);
  // Close-on-exec: a child holding a copy of the descriptor would hold
  // the lock with it.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("lock {}: {}", path, base::ErrnoText(errno)));
  if (auto r = store::lockWriterByte(fd, true, path); !r) {
    ::close(fd);
    return base::Fail(r.error());
  }
  return dbLock(fd, std::move(path));
}

dbLock::State dbLock::Recheck() const {
  if (fd_ < 0) return State::Held;
  struct stat byFd {}, byName {};
  if (::fstat(fd_, &byFd) != 0) return State::Held;  // nothing to tell by
  if (::stat(path_.c_str(), &byName) == 0) {
    return byFd.st_dev == byName.st_dev && byFd.st_ino == byName.st_ino ? State::Held : State::Lost;
  }
  // The directory moved away with the file in it: no one can open the
  // name until it is back, and an opener at the new place meets the lock.
  struct stat dir {};
  const auto slash = path_.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  if (::stat(parent.c_str(), &dir) != 0 && errno == ENOENT && byFd.st_nlink > 0) return State::Held;
  return State::Lost;
}

}  // namespace coordcmd
