// The lock file beside the database ("<db>.lock") that keeps the database
// to one writer process at a time: a writable server holds it exclusively
// for its whole life, and so does a command that must have the database to
// itself while it runs. Neither waits: whoever comes second fails at once,
// naming the lock file and, where the system tells it, the holder's pid.
// SQLite's own locks cannot tell: an idle server holds none of them.
//
// The lock lives on the open descriptor, not on the name: a lock file
// removed or replaced under a running server would let the next taker lock
// a new file beside it, so the server looks again now and then (Recheck)
// and takes the file at the name anew.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace coordcmd {

class dbLock {
 public:
  dbLock() = default;
  ~dbLock();
  dbLock(dbLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  dbLock& operator=(dbLock&& o) noexcept;
  dbLock(const dbLock&) = delete;
  dbLock& operator=(const dbLock&) = delete;

  // Takes the lock of the database at dbPath exclusively, creating the
  // lock file (owner-only) when it is missing. Fails with "lock <file>:
  // held by process <pid>" (or "held by another process" when the holder
  // cannot be told) or "lock <file>: <reason>".
  static base::Result<dbLock> Take(std::string_view dbPath);

  // What Recheck found.
  enum class State { Held, Retaken };
  // Whether the lock file at the name is still the one locked. When it was
  // removed or replaced, the file at the name is created and locked anew
  // (Retaken); when that fails (another process took the new file), the
  // error says so and the next call tries again.
  base::Result<State> Recheck();

  const std::string& path() const { return path_; }

 private:
  dbLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static base::Result<dbLock> takeFile(std::string path);
  int fd_ = -1;
  std::string path_;
};

std::string dbLockPath(std::string_view dbPath);

// The pid of a process holding a lock on the file of descriptor fd, as
// /proc/locks tells it; 0 when it cannot be told.
long lockHolderPid(int fd);

}  // namespace coordcmd
