// The lock file beside the database ("<db>.lock") that tells a running
// server from the offline maintenance commands: a writable server holds it
// shared for its whole life, and a command that must have the database to
// itself holds it exclusively while it runs. Neither waits: whoever comes
// second fails at once. SQLite's own locks cannot tell: an idle server
// holds none of them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace coordcmd {

class dbLock {
 public:
  dbLock() = default;
  ~dbLock();
  dbLock(dbLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  dbLock& operator=(dbLock&& o) noexcept;
  dbLock(const dbLock&) = delete;
  dbLock& operator=(const dbLock&) = delete;

  // Takes the lock of the database at dbPath, creating the lock file
  // (owner-only) when it is missing. Fails with "lock <file>: <reason>".
  static base::Result<dbLock> Take(std::string_view dbPath, bool exclusive);

 private:
  explicit dbLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

std::string dbLockPath(std::string_view dbPath);

}  // namespace coordcmd
