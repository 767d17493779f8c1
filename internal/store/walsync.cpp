#include "internal/store/walsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

base::Result<void> WalSync::flushLog(const Flush& flush) {
  if (flush) return flush();
  // The descriptor stays open for the log's life; a log file replaced under
  // the same name (every connection closed and reopened) is opened anew.
  struct stat byName {};
  if (::stat(wal_path_.c_str(), &byName) != 0) {
    return base::Fail(fmt::format("stat {}: {}", wal_path_, std::strerror(errno)));
  }
  struct stat byFd {};
  if (fd_ >= 0 && (::fstat(fd_, &byFd) != 0 || byFd.st_ino != byName.st_ino || byFd.st_dev != byName.st_dev)) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    fd_ = ::open(wal_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return base::Fail(fmt::format("open {}: {}", wal_path_, std::strerror(errno)));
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
    lk.unlock();
    auto flushed = flushLog(flush);
    flushes_.fetch_add(1);
    lk.lock();
    flushing_ = false;
    cv_.notify_all();
    if (!flushed) {
      // The commits stay visible but may not survive a crash of the
      // machine: their callers are told the write failed.
      base::Logf("store: flushing the write-ahead log failed: {}", flushed.error().Text());
      failed_.push_back(failedFlush{durable_, upto, base::Wrap(flushed.error(), "flush write-ahead log")});
      continue;
    }
    if (upto > durable_) durable_ = upto;
  }
}

}  // namespace store
