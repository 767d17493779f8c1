// Commits made durable in groups.
//
// With every commit flushing the write-ahead log to disk itself, the one
// writer connection is held for a disk flush per commit: writes from many
// requests queue behind each other's flushes, a few milliseconds each. The
// writer runs with synchronous=NORMAL instead (SQLite then flushes the log
// only before a checkpoint) and a WalSync counts its commits; a use of the
// writer that committed lets go of the connection first (Handle::release)
// and then waits until a flush of the log that began after its last commit
// has ended. The first waiter that finds no flush under way starts one for
// every commit counted so far; those that commit while it runs wait for
// the next. So each caller still returns only once what it committed is on
// disk, as before, while the writer serves the next transaction during the
// flush and one flush covers every commit made meanwhile. A commit is
// visible to readers as soon as it is made, before it is on disk; after a
// crash of the machine the log keeps a prefix of the commits (its frames
// are checksummed in a chain), which holds every commit whose caller has
// returned. A flush that fails is logged; the writer's caller is not told
// (its statements have committed), AwaitDurable reports it.
//
// The log is flushed through a descriptor opened when the connection is
// attached, the file the writer itself writes, and its name is looked up
// in the directory as it was opened then, so a data directory renamed
// under the server changes nothing. A log file deleted, moved away or
// replaced under it is told apart (no link left, or the name in that
// directory naming another file or none): its commits are then in a file
// that no later open will find. Either failure hands the log to the
// rescue (SetRescue), which checkpoints the commits into the database file
// from the writer, the one connection sure to read that log: after a
// failed flush, commits that the checkpoint put on disk count as durable
// (and the rescue stops further writes); a log gone from its place fails
// its commits whatever the checkpoint did.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace store {

class Conn;

class WalSync {
 public:
  // Flushes the log file to disk (fdatasync on a descriptor of it).
  using Flush = std::function<base::Result<void>()>;
  // Puts the commits of a log that could not be flushed, or that is gone
  // from its place (logGone), into the database file and on disk; fails
  // when that is not certain.
  using Rescue = std::function<base::Result<void>(bool logGone)>;

  // Switches the writer conn (in WAL mode on a file) to synchronous=NORMAL
  // and counts its commits, until the connection is closed (Conn::Close
  // calls Forget); false when that cannot be set up, and the connection
  // then keeps flushing at each commit. Automatic checkpoints go on as
  // SQLite's own would.
  static bool Attach(Conn& writer);
  // The group commit of a connection, when attached.
  static std::shared_ptr<WalSync> For(sqlite3* db);
  static void Forget(sqlite3* db);

  explicit WalSync(std::string walPath);
  ~WalSync();
  WalSync(const WalSync&) = delete;
  WalSync& operator=(const WalSync&) = delete;

  // Commits made on the connection so far.
  std::uint64_t Commits() const { return commits_.load(std::memory_order_acquire); }
  // Returns once the commits up to the count given (from Commits) are on
  // disk; fails when the flush that was to cover them failed. Called
  // without the writer's lock.
  base::Result<void> AwaitDurable(std::uint64_t commits);

  // Set once, before the connection is shared.
  void SetRescue(Rescue r) {
    std::lock_guard lk(mu_);
    rescue_ = std::move(r);
  }

  // Flushes done so far, and the flush itself, for tests.
  std::uint64_t FlushesForTest() const { return flushes_.load(); }
  void SetFlushForTest(Flush f) {
    std::lock_guard lk(mu_);
    flush_ = std::move(f);
  }

 private:
  static int onCommit(void* self, sqlite3* db, const char* dbName, int frames);
  // Opens the descriptors of the log, which must exist, and of its
  // directory.
  bool openLog();
  // *gone is set when the log file is no longer at its place.
  base::Result<void> flushLog(const Flush& flush, bool* gone);

  const std::string wal_path_;
  std::atomic<std::uint64_t> commits_{0};
  std::atomic<std::uint64_t> flushes_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  Flush flush_;
  Rescue rescue_;
  std::uint64_t durable_ = 0;  // commits on disk
  bool flushing_ = false;
  // The commits (after, upto] of each flush that failed.
  struct failedFlush {
    std::uint64_t after, upto;
    base::Error err;
  };
  std::vector<failedFlush> failed_;
  // The log file, its directory and its name there; used by the flusher only.
  int fd_ = -1;
  int dir_fd_ = -1;
  std::string wal_name_;
};

}  // namespace store
