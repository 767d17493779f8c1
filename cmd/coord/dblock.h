// The lock that keeps a database file to one writer process at a time: a
// writable server holds it exclusively for its whole life, and so does a
// command that must have the database to itself while it runs. Neither
// waits: whoever comes second fails at once, naming the database and,
// where the system tells it, the holder's pid. SQLite's own locks cannot
// tell: an idle server holds none of them.
//
// The lock is the writer lock of the database file itself (see
// internal/store/writerlock.h for its form), so every name of the file
// meets it. It cannot be removed under its holder; the database file can
// still be removed or replaced at its name, after which a second server
// could start on the new file there: the holder looks now and then
// (Recheck) and a server that finds its file gone from the name stops.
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

  // Takes the writer lock of the existing database file at dbPath. Fails
  // with "lock <dbPath>: held by process <pid>" (or "held by another
  // process" when the holder cannot be told) or "lock <dbPath>: <reason>".
  static base::Result<dbLock> Take(std::string_view dbPath);

  // What Recheck found.
  enum class State {
    Held,  // the name still leads to the locked file
    Lost,  // the file at the name is another one, or there is none
  };
  // Whether the database's name still leads to the file locked. A data
  // directory moved away whole (with the file in it) counts as held: no
  // one can open the name until it is back.
  State Recheck() const;

  const std::string& path() const { return path_; }

 private:
  dbLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace coordcmd
