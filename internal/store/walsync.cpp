// Group commits: the commit hook that hands write-ahead-log flushes to one
// syncing thread per database.
#include "internal/store/walsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/store/sqlite.h"

namespace store {

namespace {

// SQLite's own automatic checkpoint, which a commit hook of our own
// replaces: a passive checkpoint once the log holds this many frames.
constexpr int kAutoCheckpointFrames = 1000;

std::mutex registryMu;
std::unordered_map<sqlite3*, std::shared_ptr<WalSync>>& registry() {
  static auto* m = new std::unordered_map<sqlite3*, std::shared_ptr<WalSync>>();
  return *m;
}

}  // namespace

bool WalSync::Attach(Conn& writer) {
  sqlite3* db = writer.raw();
  if (!db) return false;
  const char* name = sqlite3_db_filename(db, "main");
  if (!name || !*name) return false;  // in memory or temporary
  auto mode = writer.QueryRow("PRAGMA journal_mode");
  if (!mode || mode->empty() || mode->Text(0) != "wal") return false;
  const char* wal = sqlite3_filename_wal(name);
  if (!wal || !*wal) return false;
  auto s = std::make_shared<WalSync>(wal);
  if (!s->openLog()) return false;
  {
    std::lock_guard lk(registryMu);
    if (registry().contains(db)) return true;
    registry().emplace(db, s);
  }
  if (!writer.Exec("PRAGMA synchronous = NORMAL")) {
    Forget(db);
    return false;
  }
  sqlite3_wal_hook(db, &WalSync::onCommit, s.get());
  return true;
}

std::shared_ptr<WalSync> WalSync::For(sqlite3* db) {
  if (!db) return nullptr;
  std::lock_guard lk(registryMu);
  auto it = registry().find(db);
  return it == registry().end() ? nullptr : it->second;
}

void WalSync::Forget(sqlite3* db) {
  std::shared_ptr<WalSync> gone;
  std::lock_guard lk(registryMu);
  auto it = registry().find(db);
  if (it == registry().end()) return;
  sqlite3_wal_hook(db, nullptr, nullptr);
  gone = std::move(it->second);
  registry().erase(it);
}

WalSync::WalSync(std::string walPath) : wal_path_(std::move(walPath)) {}

WalSync::~WalSync() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

int WalSync::onCommit(void* self, sqlite3* db, const char* dbName, int frames) {
  // The commit's frames are written (not yet flushed) when this runs.
  static_cast<WalSync*>(self)->commits_.fetch_add(1, std::memory_order_release);
  if (frames >= kAutoCheckpointFrames) {
    // As SQLite's own hook does; at synchronous=NORMAL a checkpoint
    // flushes the log before it copies pages out of it.
    (void)sqlite3_wal_checkpoint_v2(db, dbName, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

bool WalSync::openLog() {
  // The writer has the log open by now (its journal mode was just read as
  // WAL): the file at the name is the one it writes, for its whole life.
  // The directory is held too, wherever it is moved, to find the log's
  // name in it.
  const auto slash = wal_path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : wal_path_.substr(0, slash);
  wal_name_ = slash == std::string::npos ? wal_path_ : wal_path_.substr(slash + 1);
  dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  fd_ = ::open(wal_path_.c_str(), O_RDONLY | O_CLOEXEC);
  return fd_ >= 0 && dir_fd_ >= 0;
}

base::Result<void> WalSync::flushLog(const Flush& flush, bool* gone) {
  if (flush) return flush();
  struct stat byFd {}, byName {};
  if (::fstat(fd_, &byFd) != 0) return base::Fail(fmt::format("fstat {}: {}", wal_path_, std::strerror(errno)));
  if (byFd.st_nlink == 0) {
    *gone = true;
    return base::Fail(fmt::format("the write-ahead log {} was deleted while coord had it open", wal_path_));
  }
  if (::fstatat(dir_fd_, wal_name_.c_str(), &byName, AT_SYMLINK_NOFOLLOW) != 0 || byName.st_dev != byFd.st_dev ||
      byName.st_ino != byFd.st_ino) {
    *gone = true;
    return base::Fail(
        fmt::format("the write-ahead log {} was moved away or replaced while coord had it open", wal_path_));
  }
  if (::fdatasync(fd_) != 0) return base::Fail(fmt::format("fdatasync {}: {}", wal_path_, std::strerror(errno)));
  return {};
}

base::Result<void> WalSync::AwaitDurable(std::uint64_t commits) {
  std::unique_lock lk(mu_);
  while (true) {
    // A failed flush fails every commit it was to cover: a later flush that
    // succeeds says nothing of pages the failed one could not write.
    for (const auto& f : failed_) {
      if (commits > f.after && commits <= f.upto) return base::Fail(f.err);
    }
    if (durable_ >= commits) return {};
    if (flushing_) {
      cv_.wait(lk);
      continue;
    }
    flushing_ = true;
    // Every commit counted by now has its frames in the file.
    const std::uint64_t upto = Commits();
    const Flush flush = flush_;
    const Rescue rescue = rescue_;
    lk.unlock();
    bool gone = false;
    auto flushed = flushLog(flush, &gone);
    flushes_.fetch_add(1);
    std::optional<base::Error> lost;  // why the commits up to upto may not survive
    if (!flushed) {
      base::Logf("store: flushing the write-ahead log failed: {}", flushed.error().Text());
      auto rescued = rescue ? rescue(gone)
                            : base::Result<void>(base::Fail(std::string("no checkpoint to fall back on")));
      base::Error err = base::Wrap(flushed.error(), "flush write-ahead log");
      if (!rescued) {
        lost = base::Error::WithCause(err.Text() + "; checkpointing its commits into the database failed: " +
                                          rescued.error().Text(),
                                      err);
      } else if (gone) {
        // On disk in the database file, but the log and its index are no
        // longer a pair that a later open can trust.
        lost = base::Error::WithCause(err.Text() + "; its commits were checkpointed into the database file", err);
      } else {
        base::Logf("store: the commits the failed flush covered were checkpointed into the database file and are on "
                   "disk there; writes are refused from now on, reads go on (restart coord once the disk is sound)");
      }
    }
    lk.lock();
    flushing_ = false;
    cv_.notify_all();
    if (lost) {
      // The commits stay visible but may not survive a crash of the
      // machine: their callers are told the write failed.
      failed_.push_back(failedFlush{durable_, upto, std::move(*lost)});
      continue;
    }
    if (upto > durable_) durable_ = upto;
  }
}

}  // namespace store
