// The store's frame: opening the writer connection and the reader pool,
// transactions on the writer, and close and reopen.
#include "internal/store/frame.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/store/durable.h"
#include "internal/store/keptreads.h"
#include "internal/store/listings.h"
#include "internal/store/walsync.h"
#include "internal/store/writerlock.h"

namespace store {

const base::Error ErrNotFound("store: not found");
const base::Error ErrDuplicate("store: duplicate");
const base::Error ErrMachineKeyMismatch("store: machine key already set to a different value");
const base::Error ErrVersionConflict("store: version conflict");
const base::Error ErrInvalidRole("store: role must be 'admin' or 'member'");
const base::Error ErrAccountOwnsGatewayServices("store: account still owns gateway services");
const base::Error ErrBudgetExhausted("store: budget exhausted");
const base::Error ErrEmptyTime("store: empty time");
const base::Error ErrRollbackWithoutError("store: rollback without error");
const base::Error ErrReopenWritable("store: Reopen rejected on a writable (non read-only) store");
const base::Error ErrReopenClosed("store: Reopen rejected on a closed store");
const base::Error ErrDevTermGrantNeedsDeviceShare("store: devterm share grant needs a single-device share");
const base::Error errDevTermPlanRowUnreadable("devterm plan row unreadable");
const base::Error ErrDatabaseClosed("sql: database is closed");

namespace {
// What a single-row read that found nothing reports where a row is required.
const base::Error errNoRows("sql: no rows in result set");
}  // namespace

// ---------------------------------------------------------------------------
// Times

std::string rfc3339(base::Time t) { return t.FormatRFC3339Nano(); }
std::string rfc3339Sec(base::Time t) { return t.FormatRFC3339(); }
std::string termgwFixed(base::Time t) { return t.FormatFixedNano(); }

base::Result<base::Time> parseAnyTime(std::string_view s) {
  if (s.empty()) return base::Fail(ErrEmptyTime);
  // RFC 3339 with or without a fraction, and the fixed nine-digit form,
  // are all read by the RFC 3339 parser.
  if (auto t = base::Time::ParseRFC3339(s)) return *t;
  return base::Fail(fmt::format("store: parse time {}: not RFC3339 / RFC3339Nano / termgw fixed-width", quote(s)));
}

// ---------------------------------------------------------------------------
// Classifiers and small helpers

namespace {

bool containsLower(const std::string& text, std::string_view needle) {
  std::string low(text);
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  return low.find(needle) != std::string::npos;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool isUniqueViolation(const base::Error& err) {
  return err.Text().find("UNIQUE constraint failed") != std::string::npos;
}
bool isMissingTable(const base::Error& err) { return containsLower(err.Text(), "no such table"); }
bool isNoSuchColumn(const base::Error& err) { return containsLower(err.Text(), "no such column"); }

std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

std::string prefixCols(std::string_view alias, std::string_view cols) {
  std::string out;
  while (true) {
    auto comma = cols.find(',');
    auto name = trimSpace(cols.substr(0, comma));
    if (!out.empty()) out += ", ";
    out.append(alias).append(".").append(name);
    if (comma == std::string_view::npos) break;
    cols.remove_prefix(comma + 1);
  }
  return out;
}

std::string quote(std::string_view s) { return base::Quote(s); }

// ---------------------------------------------------------------------------
// Data-source texts

std::string addConnectionParams(std::string_view dsn) {
  std::string out(dsn);
  if (out.empty() || out.front() == '?') return out;
  struct P {
    std::string_view key;
    std::string param;
  };
  const P params[] = {
      {"_txlock=", "_txlock=immediate"},
      {"_pragma=foreign_keys", "_pragma=foreign_keys(1)"},
      {"_pragma=busy_timeout", fmt::format("_pragma=busy_timeout({})", 5000)},
  };
  for (const auto& p : params) {
    if (out.find(p.key) != std::string::npos) continue;
    out += out.find('?') == std::string::npos ? '?' : '&';
    out += p.param;
  }
  return out;
}

bool isMemoryDSN(std::string_view dsn) {
  return dsn.find(":memory:") != std::string_view::npos || dsn.find("mode=memory") != std::string_view::npos;
}

namespace {

bool isIdent(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// A pragma value from a data-source text: a bare word or number only, so a
// configured text cannot smuggle SQL into the PRAGMA statement.
bool isPragmaValue(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

bool unreservedPathChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

std::string percentEncodePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (unreservedPathChar(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// "file:" plus the encoded path; an absolute path gets an empty authority
// ("file:///abs") so that a path starting with "//" cannot name a host.
std::string fileURI(std::string_view path) {
  if (!path.empty() && path.front() == '/') return "file://" + percentEncodePath(path);
  return "file:" + percentEncodePath(path);
}

}  // namespace

std::string immutableURI(std::string_view path) { return fileURI(path) + "?immutable=1"; }

base::Result<ParsedDSN> parseDSN(std::string_view dsn) {
  ParsedDSN out;
  auto q = dsn.find('?');
  std::string_view path = dsn.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : dsn.substr(q + 1);
  std::string kept;  // parameters for SQLite itself
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    if (key == "_txlock") {
      if (val == "immediate") {
        out.beginSQL = "BEGIN IMMEDIATE";
      } else if (val == "exclusive") {
        out.beginSQL = "BEGIN EXCLUSIVE";
      } else if (val == "deferred") {
        out.beginSQL = "BEGIN DEFERRED";
      } else {
        return base::Fail(fmt::format("invalid _txlock: {}", quote(val)));
      }
      continue;
    }
    if (key == "_pragma") {
      // name(value) or name=value
      std::string_view name, value;
      if (auto lp = val.find('('); lp != std::string_view::npos && val.back() == ')') {
        name = val.substr(0, lp);
        value = val.substr(lp + 1, val.size() - lp - 2);
      } else if (auto e = val.find('='); e != std::string_view::npos) {
        name = val.substr(0, e);
        value = val.substr(e + 1);
      }
      if (!isIdent(name) || !isPragmaValue(value)) return base::Fail(fmt::format("invalid _pragma: {}", quote(val)));
      out.pragmas.emplace_back(std::string(name), std::string(value));
      continue;
    }
    if (!key.empty() && key.front() == '_') continue;  // a driver option we do not know: ignored
    if (!kept.empty()) kept += '&';
    kept.append(item);
  }
  if (path.starts_with("file:")) {
    out.uri = true;
    out.filename = std::string(path);
    if (!kept.empty()) out.filename += "?" + kept;
  } else if (!kept.empty()) {
    out.uri = true;
    out.filename = fileURI(path) + "?" + kept;
  } else {
    out.filename = std::string(path);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Handle

namespace {

// The writer uses under way on this thread (a use begins with acquire and
// ends with release on the same thread; another handle's may nest in it),
// each with the writer's group commit (walsync.h) and its commits when the
// use began.
struct writerUse {
  const Handle* h;
  std::shared_ptr<WalSync> sync;
  std::uint64_t commits;
};
// A thread's thread-locals are destroyed before the program's statics, so a
// store closed by a static's destructor finds the stack gone: such a use
// records nothing and waits at its end for every commit made so far.
thread_local bool writerUsesGone = false;
struct writerUseStack {
  std::vector<writerUse> uses;
  ~writerUseStack() { writerUsesGone = true; }
};
thread_local writerUseStack writerUses;

// The innermost DurableAtEnd of this thread, if any.
thread_local DurableAtEnd* durableScope = nullptr;

// Returns once the commits up to the count are on disk; a flush that failed
// and could not be made up for (walsync.h) leaves committed statements that
// may not be on disk, and a later flush that succeeds says nothing of the
// pages the failed one lost: no caller can be told "written" truthfully, so
// the process stops before any answer goes out, and the next start recovers
// what is on disk.
void awaitDurableOrStop(WalSync& sync, std::uint64_t commits) {
  if (auto durable = sync.AwaitDurable(commits); !durable) {
    base::Fatal(fmt::format("store: {} \u2014 coord is stopping", durable.error().Text()));
  }
}

// The rescue of the writer's log (walsync.h): a checkpoint of every frame
// into the database file, which SQLite syncs; after a failed flush, the
// writer then refuses writes, as the log can no longer be trusted to keep
// them.
WalSync::Rescue checkpointRescue(std::weak_ptr<Handle> weak) {
  return [weak](bool logGone) -> base::Result<void> {
    auto h = weak.lock();
    if (!h) return base::Fail(ErrDatabaseClosed);
    return h->With(base::Context::Background(), [&](Exec& db) -> base::Result<void> {
      int frames = -1, copied = -1;
      if (sqlite3_wal_checkpoint_v2(db.raw(), "main", SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied) != SQLITE_OK) {
        return base::Fail(fmt::format("checkpoint: {}", sqlite3_errmsg(db.raw())));
      }
      if (frames != copied) return base::Fail(fmt::format("checkpoint copied {} of {} frames", copied, frames));
      if (!logGone) {
        if (auto q = db.Exec("PRAGMA query_only = ON"); !q) return base::Fail(base::Wrap(q.error(), "refuse writes"));
      }
      return {};
    });
  };
}

}  // namespace

DurableAtEnd::DurableAtEnd() : outer_(durableScope) { durableScope = this; }

DurableAtEnd::~DurableAtEnd() {
  durableScope = outer_;
  for (auto& [sync, commits] : pending_) awaitDurableOrStop(*sync, commits);
}

void DurableAtEnd::committed(std::shared_ptr<WalSync> sync, std::uint64_t commits) {
  for (auto& [s, c] : pending_) {
    if (s == sync) {
      c = std::max(c, commits);
      return;
    }
  }
  pending_.emplace_back(std::move(sync), commits);
}

base::Result<void> Handle::acquire(const base::Context& ctx) {
  {
    std::unique_lock lk(mu_);
    if (busy_ && !ctx.Wait(cv_, lk, [&] { return !busy_; })) {
      auto err = ctx.Err();
      return base::Fail(err ? *err : base::ErrCanceled);
    }
    busy_ = true;
  }
  taken();
  return {};
}

bool Handle::tryAcquire() {
  {
    std::lock_guard lk(mu_);
    if (busy_) return false;
    busy_ = true;
  }
  taken();
  return true;
}

void Handle::taken() {
  if (writerUsesGone) return;
  auto sync = WalSync::For(conn_->raw());
  const std::uint64_t commits = sync ? sync->Commits() : 0;
  writerUses.uses.push_back(writerUse{this, std::move(sync), commits});
}

void Handle::release() {
  std::shared_ptr<WalSync> sync;
  std::uint64_t before = 0;
  if (writerUsesGone) {
    sync = WalSync::For(conn_->raw());
  } else {
    auto& uses = writerUses.uses;
    for (auto it = uses.rbegin(); it != uses.rend(); ++it) {
      if (it->h != this) continue;
      sync = std::move(it->sync);
      before = it->commits;
      uses.erase(std::next(it).base());
      break;
    }
  }
  const std::uint64_t after = sync ? sync->Commits() : 0;  // this use's, while it still holds the writer
  {
    std::lock_guard lk(mu_);
    busy_ = false;
  }
  cv_.notify_one();
  // A use that committed returns once its commits are on disk, with the
  // writer already free for the next one; under a DurableAtEnd, the scope's
  // end waits for them instead.
  if (sync && after != before) {
    if (durableScope && !writerUsesGone) return durableScope->committed(std::move(sync), after);
    awaitDurableOrStop(*sync, after);
  }
}

int readerPoolSize() { return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8); }

void Handle::AdoptReaders(std::vector<std::unique_ptr<Conn>> readers) {
  readers_ = std::move(readers);
  for (auto& c : readers_) idle_.push_back(c.get());
}

base::Result<Conn*> Handle::acquireReader(const base::Context& ctx, bool* closed) {
  std::unique_lock lk(rmu_);
  if (!ctx.Wait(rcv_, lk, [&] { return readers_closed_ || !idle_.empty(); })) {
    // A wake-up this waiter no longer takes goes to the next one.
    if (!idle_.empty()) rcv_.notify_one();
    auto err = ctx.Err();
    return base::Fail(err ? *err : base::ErrCanceled);
  }
  if (readers_closed_) {
    if (closed) *closed = true;
    return base::Fail(ErrDatabaseClosed);
  }
  Conn* c = idle_.back();
  idle_.pop_back();
  return c;
}

void Handle::releaseReader(Conn* c) {
  bool closing;
  {
    std::lock_guard lk(rmu_);
    idle_.push_back(c);
    closing = readers_closed_;
  }
  // One freed reader serves one waiter; Close waits for all of them.
  if (closing) {
    rcv_.notify_all();
  } else {
    rcv_.notify_one();
  }
}

void Handle::AdoptWatch(std::unique_ptr<Conn> watch) { watch_ = std::move(watch); }

namespace {

std::optional<std::int64_t> dataVersion(Conn& c) {
  auto row = c.QueryRow("PRAGMA data_version");
  if (!row || row->empty()) return std::nullopt;
  return row->Int(0);
}

// The first page of the connection's write-ahead log index as SQLite maps
// it (null: not mapped yet, or no shared index at all). Its first 48 bytes
// are the index header, which every commit of any connection rewrites
// (its change counter counts transactions), last of all before the commit
// returns.
const volatile std::uint32_t* walIndexOf(Conn& c) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
    return nullptr;
  }
  void volatile* page = nullptr;
  constexpr int kWalIndexPage = 32768;
  if (file->pMethods->xShmMap(file, 0, kWalIndexPage, 0, &page) != SQLITE_OK) return nullptr;
  return static_cast<const volatile std::uint32_t*>(page);
}

// The first N words of the log index: its header as it is now.
template <std::size_t N>
std::array<std::uint32_t, N> indexHeader(const volatile std::uint32_t* index) {
  std::array<std::uint32_t, N> header{};
  for (std::size_t i = 0; i < N; ++i) header[i] = index[i];
  return header;
}

// Whether header is one of the two a look or a writer use took for a
// header whose commits are all known: nothing was committed since.
template <typename Header>
bool knownHeader(const Header& header, const std::optional<Header>& looked, const std::optional<Header>& written) {
  return (looked && header == *looked) || (written && header == *written);
}

}  // namespace

bool Handle::CommitsSeen(const std::function<void()>& outside) {
  if (!watch_) return !unwatched_;
  std::lock_guard lk(watch_mu_);
  if (watch_closed_) return false;
  // Unchanged since the last look that found every commit known: nothing
  // was committed since, by anyone (a header read while a commit rewrites
  // it differs and takes the long way).
  std::array<std::uint32_t, kWalIndexHeaderWords> header{};
  if (wal_index_) {
    header = indexHeader<kWalIndexHeaderWords>(wal_index_);
    if (knownHeader(header, header_seen_, writer_header_)) return true;
  }
  const auto now = dataVersion(*watch_);
  if (!now) return false;
  if (watch_seen_ != now) {
    // Something committed since the last look: the writer's own commits
    // are known from its hooks, so only the writer can tell whether
    // another connection's came with them.
    if (!tryAcquire()) return false;
    Release release{this};
    if (!conn_->IsOpen()) return false;
    const auto writer = dataVersion(*conn_);
    if (!writer) return false;
    if (writer_seen_ != writer) {
      writer_seen_ = writer;
      outside();
    }
    watch_seen_ = now;
  }
  // The header as read before this look, whose commits are all known now.
  if (wal_index_) {
    header_seen_ = header;
  } else {
    // Mapped by the watch's first read: the next look compares it.
    wal_index_ = walIndexOf(*watch_);
  }
  return true;
}

void Handle::WriterUseEnds(const std::function<void()>& outside) {
  if (!watch_) return;
  std::lock_guard lk(watch_mu_);
  if (watch_closed_ || !wal_index_ || !conn_->IsOpen() || conn_->InTransaction()) return;
  const auto header = indexHeader<kWalIndexHeaderWords>(wal_index_);
  // Nothing committed since either look.
  if (knownHeader(header, header_seen_, writer_header_)) return;
  // Asked after the header was read: a commit from outside made before the
  // header was read moved the writer's data version by now.
  const auto writer = dataVersion(*conn_);
  if (!writer) return;
  if (writer_seen_ != writer) {
    writer_seen_ = writer;
    outside();
  }
  writer_header_ = header;
}

base::Result<void> Handle::Close() {
  TRY(acquire(base::Context::Background()));
  Release release{this};
  if (watch_) {
    std::lock_guard lk(watch_mu_);
    watch_closed_ = true;
    wal_index_ = nullptr;
    (void)watch_->Close();
  }
  if (!readers_.empty()) {
    std::unique_lock lk(rmu_);
    readers_closed_ = true;
    rcv_.notify_all();  // waiters for a reader give up
    rcv_.wait(lk, [&] { return idle_.size() == readers_.size(); });
    for (auto& c : readers_) (void)c->Close();
  }
  return conn_->Close();
}

namespace {

base::Result<std::int64_t> pragmaInt(Exec& db, std::string_view name) {
  TRY_ASSIGN(row, db.QueryRow(fmt::format("PRAGMA {}", name)));
  if (row.empty()) return base::Fail(errNoRows);
  return row.Int(0);
}

base::Result<void> verifyPragmas(Exec& db) {
  auto fk = pragmaInt(db, "foreign_keys");
  if (!fk) return base::Fail(base::Wrap(fk.error(), "read back foreign_keys"));
  if (*fk != 1) {
    return base::Fail(fmt::format(
        "foreign_keys read back {}, want 1 (DSN _pragma=foreign_keys(1) not applied — ON DELETE CASCADE would "
        "silently not fire)",
        *fk));
  }
  auto bt = pragmaInt(db, "busy_timeout");
  if (!bt) return base::Fail(base::Wrap(bt.error(), "read back busy_timeout"));
  if (*bt != 5000) {
    return base::Fail(
        fmt::format("busy_timeout read back {}, want {} (DSN _pragma=busy_timeout not applied)", *bt, 5000));
  }
  return {};
}

// The database holds password and token hashes. A file that is still empty
// (just created by the open, or an empty file handed to init-db) becomes
// readable by its owner only before anything is written to it; SQLite gives
// the -wal and -shm files the mode of the database file. A database that
// already holds data keeps the mode its operator gave it.
void ownerOnlyWhileEmpty(Conn& c) {
  const char* name = sqlite3_db_filename(c.raw(), "main");
  if (!name || !*name) return;  // in memory or temporary
  struct stat st {};
  if (::stat(name, &st) != 0 || st.st_size != 0) return;
  (void)::chmod(name, 0600);
}

base::Result<void> setCacheSize(Conn& c) {
  auto r = c.Exec(fmt::format("PRAGMA cache_size = -{}", kCacheKiB));
  if (!r) return base::Fail(base::Wrap(r.error(), "set cache_size"));
  return {};
}

// A connection on a parsed text with its pragmas applied and the page
// cache set.
base::Result<std::unique_ptr<Conn>> openWithPragmas(const ParsedDSN& parsed, int flags) {
  if (parsed.uri) flags |= SQLITE_OPEN_URI;
  auto conn = Conn::Open(parsed.filename, flags);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "open sqlite"));
  if (flags & SQLITE_OPEN_CREATE) ownerOnlyWhileEmpty(**conn);
  for (const auto& [name, value] : parsed.pragmas) {
    if (auto r = (*conn)->Exec(fmt::format("PRAGMA {} = {}", name, value)); !r) {
      return base::Fail(base::Wrap(r.error(), "open sqlite"));
    }
  }
  TRY(setCacheSize(**conn));
  return conn;
}

}  // namespace

base::Result<std::shared_ptr<Handle>> openReadWriteHandle(std::string_view dsnWithParams) {
  auto parsed = parseDSN(dsnWithParams);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "open sqlite"));
  TRY_ASSIGN(conn, openWithPragmas(*parsed, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
  // SQLite falls back to reading a file it may not write; every write
  // would then fail with a message that names no file.
  if (sqlite3_db_readonly(conn->raw(), "main") == 1) {
    const char* name = sqlite3_db_filename(conn->raw(), "main");
    return base::Fail(fmt::format("open sqlite: {} can only be opened read-only (the file or its file system is not "
                                  "writable)",
                                  name && *name ? name : parsed->filename));
  }
  auto h = std::make_shared<Handle>(std::move(conn), parsed->beginSQL);
  if (auto v = h->With(base::Context::Background(), verifyPragmas); !v) {
    return base::Fail(base::Wrap(v.error(), "verify connection pragmas"));
  }
  if (!isMemoryDSN(dsnWithParams)) {
    auto wal = h->With(base::Context::Background(),
                       [](Exec& db) { return db.QueryRow("PRAGMA journal_mode = WAL"); });
    if (!wal) return base::Fail(base::Wrap(wal.error(), "enable WAL"));
    // Commits made durable in groups; without it each commit flushes.
    (void)h->With(base::Context::Background(), [&](Exec& db) -> base::Result<bool> {
      if (!WalSync::Attach(db)) return false;
      if (auto sync = WalSync::For(db.raw())) sync->SetRescue(checkpointRescue(h));
      return true;
    });
  }
  return h;
}

namespace {

// A connection opens the write-ahead log by its name at its first read and
// keeps it open from then on: read now, each connection has the log the
// writer has, whatever later becomes of the names (a data directory
// renamed while the server runs).
base::Result<void> openLogNow(Conn& c) {
  if (auto r = c.QueryRow("SELECT 1 FROM sqlite_master LIMIT 1"); !r) {
    return base::Fail(base::Wrap(r.error(), "open the write-ahead log"));
  }
  return {};
}

}  // namespace

base::Result<void> openReaders(Handle& h, std::string_view dsnWithParams) {
  if (isMemoryDSN(dsnWithParams)) return {};
  auto mode = h.With(base::Context::Background(), [](Exec& db) { return db.QueryRow("PRAGMA journal_mode"); });
  if (!mode) return base::Fail(base::Wrap(mode.error(), "read journal_mode"));
  if (mode->empty() || mode->Text(0) != "wal") {
    // No log index to watch: another connection's commits cannot be told.
    h.SetCommitsUnwatched();
    return {};
  }
  TRY_ASSIGN(parsed, parseDSN(dsnWithParams));
  std::vector<std::unique_ptr<Conn>> readers;
  for (int i = 0; i < readerPoolSize(); ++i) {
    TRY_ASSIGN(conn, openWithPragmas(parsed, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    if (auto v = verifyPragmas(*conn); !v) return base::Fail(base::Wrap(v.error(), "verify reader pragmas"));
    if (auto q = conn->Exec("PRAGMA query_only = ON"); !q) return base::Fail(base::Wrap(q.error(), "set query_only"));
    TRY(openLogNow(*conn));
    readers.push_back(std::move(conn));
  }
  h.AdoptReaders(std::move(readers));
  // One more, opened the same way, only ever asked for its data version.
  TRY_ASSIGN(watch, openWithPragmas(parsed, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  if (auto q = watch->Exec("PRAGMA query_only = ON"); !q) return base::Fail(base::Wrap(q.error(), "set query_only"));
  TRY(openLogNow(*watch));
  h.AdoptWatch(std::move(watch));
  return {};
}

namespace {

// Copies the file open at from into the new file to: a clone of its
// blocks where the file system shares them (copy on write, so a later
// overwrite of either does not reach the other), else a copy in the kernel,
// else by reading and writing.
base::Result<void> copyFileInto(int from, int to) {
  if (::ioctl(to, FICLONE, from) == 0) return {};
  struct stat st {};
  if (::fstat(from, &st) != 0) return base::Fail(base::ErrnoText(errno));
  off_t in = 0;
  bool kernel = true;
  while (in < st.st_size) {
    if (kernel) {
      const ssize_t n = ::copy_file_range(from, &in, to, nullptr, static_cast<std::size_t>(st.st_size - in), 0);
      if (n > 0) continue;
      if (n == 0) break;  // the file shrank meanwhile
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return base::Fail(base::ErrnoText(errno));
      }
      kernel = false;
      if (::lseek(to, in, SEEK_SET) < 0) return base::Fail(base::ErrnoText(errno));
    }
    char buf[1 << 16];
    const ssize_t n = ::pread(from, buf, sizeof buf, in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoText(errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(base::ErrnoText(errno));
      done += w;
    }
    in += n;
  }
  return {};
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The replica at path copied into a file of this process's own beside it,
// "<path>.standby-<pid>": the standby serves that copy, so that whatever is
// later done to the file at path (overwritten in place, truncated, replaced)
// does not reach the copy it serves. The copy's name is removed once its
// connections are open (openReadOnlyHandle). Before anything is touched, the
// file must not be held by a writer: a standby pointed at a live primary's
// file (one wrong role file) refuses, and neither deletes the primary's
// write-ahead log nor serves a file that changes under it. A shared lock of
// the writer byte is held while the stale logs are deleted and the file is
// copied, so that no writer starts on it meanwhile.
base::Result<std::string> copyReplica(std::string_view path) {
  const std::string src(path);
  fdCloser in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return base::Fail(fmt::format("open read-only: {}: {}", src, base::ErrnoText(errno)));
  if (auto r = lockWriterByte(in.fd, false, src); !r) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{} is held by a writable coord or a maintenance command, and a standby serves a copy of its own "
                    "(nothing was touched): {}",
                    src, r.error().Text()),
        r.error()));
  }
  for (const std::string_view suffix : {"-wal", "-shm"}) {
    std::string name = src + std::string(suffix);
    std::error_code ec;
    const auto size = std::filesystem::file_size(name, ec);
    const bool sized = !ec;
    const bool removed = std::filesystem::remove(name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(fmt::format("remove stale {}: {}", name, ec.message()));
    }
    // Writes still in a write-ahead log are not in the copy served from
    // here: say so, so that an operator can tell.
    if (removed && suffix == "-wal") {
      base::Logf("store: read-only open deleted {} ({} bytes); writes it held are not served", name,
                 sized ? size : 0);
    }
  }
  const std::string copy = fmt::format("{}.standby-{}", src, ::getpid());
  (void)::unlink(copy.c_str());  // left by an earlier run that ended before removing it
  fdCloser out{::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.fd < 0) return base::Fail(fmt::format("copy replica: create {}: {}", copy, base::ErrnoText(errno)));
  if (auto r = copyFileInto(in.fd, out.fd); !r) {
    (void)::unlink(copy.c_str());
    return base::Fail(fmt::format("copy replica {} to {}: {}", src, copy, r.error().Text()));
  }
  return copy;
}

// SQLite's integrity_check over the whole copy: every page of every table
// and index read and its structure checked, and every index matched
// against its table's rows, so a record overwritten inside a page (which
// quick_check does not look for) is found by the index entries that no
// longer match it. A check that outlasts ctx is interrupted and fails.
base::Result<void> checkReplica(const base::Context& ctx, Exec& db) {
  sqlite3_progress_handler(
      db.raw(), 1000, [](void* c) -> int { return static_cast<const base::Context*>(c)->Err() ? 1 : 0; },
      const_cast<base::Context*>(&ctx));
  auto rows = db.Query("PRAGMA integrity_check(3)");
  sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "check replica"));
  if (rows->size() == 1 && !rows->front().empty() && rows->front().Text(0) == "ok") return {};
  std::string found;
  for (const auto& r : *rows) {
    if (r.empty()) continue;
    if (!found.empty()) found += "; ";
    found += r.Text(0);
  }
  return base::Fail(fmt::format("check replica: damaged: {}", found));
}

}  // namespace

base::Result<std::shared_ptr<Handle>> openReadOnlyHandle(const base::Context& ctx, std::string_view path) {
  TRY_ASSIGN(copy, copyReplica(path));
  // The copy's name goes once every connection has the file open; the
  // copy lives on as long as they do.
  struct unlinker {
    const std::string& name;
    ~unlinker() { (void)::unlink(name.c_str()); }
  } removeName{copy};
  auto openCopy = [&]() -> base::Result<std::unique_ptr<Conn>> {
    auto conn = Conn::Open(immutableURI(copy), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!conn) return base::Fail(base::Wrap(conn.error(), "open read-only"));
    TRY(setCacheSize(**conn));
    // The first read opens the file; from then on the connection has it.
    if (auto r = (*conn)->QueryRow("SELECT 1 FROM sqlite_master LIMIT 1"); !r) {
      return base::Fail(base::Wrap(r.error(), "open read-only"));
    }
    return conn;
  };
  TRY_ASSIGN(conn, openCopy());
  auto h = std::make_shared<Handle>(std::move(conn), "BEGIN");
  std::vector<std::unique_ptr<Conn>> readers;
  for (int i = 0; i < readerPoolSize(); ++i) {
    TRY_ASSIGN(reader, openCopy());
    readers.push_back(std::move(reader));
  }
  h->AdoptReaders(std::move(readers));
  if (auto err = ctx.Err()) return base::Fail(base::Wrap(*err, "validate read-only db"));
  auto probe = h->With(ctx, [](Exec& db) -> base::Result<void> {
    TRY_ASSIGN(row, db.QueryRow("SELECT 1 FROM schema_migrations LIMIT 1"));
    if (row.empty()) return base::Fail(errNoRows);
    return {};
  });
  if (!probe) {
    return base::Fail(
        base::Wrap(probe.error(), "validate read-only db (no schema_migrations — empty/incomplete file?)"));
  }
  // A copy with damaged pages or records would fail, or answer wrongly,
  // the reads it serves: it is checked whole before it serves any.
  TRY(h->With(ctx, [&](Exec& db) { return checkReplica(ctx, db); }));
  return h;
}

// ---------------------------------------------------------------------------
// Core

Core::Core(std::shared_ptr<Handle> h, std::string dsn, bool readOnly)
    : listings_(std::make_unique<ListingCache>()),
      kept_(std::make_unique<KeptReadSet>()),
      dbp_(std::move(h)),
      dsn_(std::move(dsn)),
      read_only_(readOnly) {
  kept_->watch.SetCommitCheck([this] { return CommitsSeen(); });
  if (read_only_) return;
  stamps_ = std::make_unique<StampWriter>(
      [this](const StampRuns& runs, const std::function<void()>& beforeCommit) {
        return writeStamps(runs, beforeCommit);
      },
      kStampEvery);
}

namespace {

// A batch's runs are written this many to a statement, so that what a
// statement costs besides its rows (its binding and reset, its statement
// journal, its table of returned rows) is paid once for them all rather
// than once a device.
constexpr std::size_t kStampRunsPerStatement = 64;
constexpr std::size_t kStampRunParams = 5;

// The effect of each run (see stamps.h), as the statement for one device
// had it: restart is the run's restart, else the rule for t1 applies.
const std::string& stampBatchSQL() {
  static const std::string sql = [] {
    std::string rows;
    for (std::size_t i = 0; i < kStampRunsPerStatement; ++i) rows += i == 0 ? "(?,?,?,?,?)" : ",(?,?,?,?,?)";
    return "WITH runs(id, last, restart, first_gap, first) AS (VALUES " + rows +
           ") UPDATE devices SET online_since_at = CASE WHEN runs.restart IS NOT NULL THEN runs.restart "
           "WHEN online_since_at IS NULL OR last_seen_at IS NULL OR last_seen_at < runs.first_gap THEN runs.first "
           "ELSE online_since_at END, last_seen_at = runs.last FROM runs "
           "WHERE devices.id = runs.id AND devices.revoked_at IS NULL RETURNING devices.id, devices.account_id";
  }();
  return sql;
}

}  // namespace

base::Result<void> Core::writeStamps(const StampRuns& runs, const std::function<void()>& beforeCommit) {
  // The batch runs on the writer as one transaction, and the listings it
  // moves are handed on before the writer is let go: a batch touches
  // every account with a device that made contact in the last second, and
  // reading each such listing afresh after every batch was most of what a
  // fleet re-polling steadily cost. A listing held before the batch is
  // what the account's rows were (no other write can be under way while
  // the writer is held, and a batch does not turn the listings off), so
  // with the batch's runs applied as the statement below applies them it
  // is what they are after the commit.
  return onCurrent<false>(base::Context::Background(), [&](Exec& db, const Handle& h) -> base::Result<void> {
    if (auto b = db.Exec(h.BeginSQL()); !b) return base::Fail(base::Wrap(b.error(), "begin tx"));
    Rollback guard{&db};
    // Until this batch is dropped, reads lay it over the listings they
    // hold, so the listings stay in use while it commits (listings.h).
    listings_->StampBatch();
    // The devices the batch wrote, by account.
    std::unordered_map<std::string, std::vector<const StampRuns::value_type*>, StampKeyHash, std::equal_to<>> written;
    // The runs go kStampRunsPerStatement to a statement; the last one's
    // places left over stay NULL, an id that matches no row.
    std::vector<Param> params(kStampRunsPerStatement * kStampRunParams);
    for (auto it = runs.begin(); it != runs.end();) {
      std::size_t n = 0;
      for (; n < kStampRunsPerStatement && it != runs.end(); ++n, ++it) {
        const auto& [id, run] = *it;
        Param* p = &params[n * kStampRunParams];
        p[0] = toParam(id);
        p[1] = toParam(run.Last);
        p[2] = run.Restart.empty() ? Param{} : toParam(run.Restart);
        p[3] = toParam(run.FirstGap);
        p[4] = toParam(run.First);
      }
      std::fill(params.begin() + static_cast<std::ptrdiff_t>(n * kStampRunParams), params.end(), Param{});
      auto r = db.QueryEach(stampBatchSQL(), params, [&](const RowView& row) -> base::Result<void> {
        if (row.IsNull(1)) return {};
        auto entry = runs.find(row.TextView(0));
        if (entry == runs.end()) return {};
        const std::string_view account = row.TextView(1);
        auto at = written.find(account);
        if (at == written.end()) at = written.emplace(std::string(account), std::vector<const StampRuns::value_type*>{}).first;
        at->second.push_back(&*entry);
        return {};
      });
      if (!r) return base::Fail(base::Wrap(r.error(), "update last_seen_at"));
    }
    // The listings held now, as they were before the batch.
    std::vector<std::pair<std::string, ListingCache::Listed>> held;
    for (const auto& [account, ids] : written) {
      auto listed = listings_->Get(account, []() -> base::Result<std::vector<protocol::Device>> {
        return base::Fail(ErrNotFound);  // not held: nothing to hand on
      });
      if (listed) held.emplace_back(account, std::move(*listed));
    }
    beforeCommit();
    if (auto c = db.Exec("COMMIT"); !c) return base::Fail(base::Wrap(c.error(), "commit tx"));
    guard.done = true;

    // The batch's accounts move on, their old listings go and the listings
    // after the batch take their place in one step, here rather than when
    // the writer use ends, so that no reader in between finds an account
    // without a listing and reads it afresh. A listing after the batch
    // shares the held one's rows and takes only their stamp columns, with
    // the batch's runs applied.
    std::vector<std::pair<std::string, ListingCache::Listed>> next;
    next.reserve(held.size());
    for (auto& [account, listed] : held) {
      std::vector<WrittenStamp> cols = listed->Written();
      for (const auto* entry : written[account]) {
        auto at = listed->IndexOf(entry->first);
        if (!at) continue;
        auto& col = cols[*at];
        applyStampRun(entry->second, col.LastSeenAt, col.OnlineSinceAt);
      }
      next.emplace_back(account, std::make_shared<const ListedRows>(*listed, std::move(cols)));
    }
    listings_->Settle(std::move(next));
    return {};
  });
}

std::int64_t Core::totalChanges(Exec& db) { return db.raw() ? sqlite3_total_changes64(db.raw()) : 0; }

namespace {

// The failures that come from the storage rather than from the statement.
bool storageFailure(int code) {
  switch (code) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

}  // namespace

void Core::writerUseEnded(const base::Error* err, bool wrote) {
  if (err) {
    const int code = SqliteCode(*err);
    if (!storageFailure(code)) return;
    std::lock_guard lk(write_health_mu_);
    ++failed_writes_;
    if (!writes_failing_.exchange(true, std::memory_order_relaxed) && write_health_observer_) {
      write_health_observer_(true);
    }
    if (std::find(failing_kinds_.begin(), failing_kinds_.end(), code) != failing_kinds_.end()) return;
    failing_kinds_.push_back(code);
    base::Logf("store: writes are failing ({}): {}; further failures of this kind are not logged until a write "
               "works again",
               sqlite3_errstr(code), err->Text());
    return;
  }
  if (!wrote || !writes_failing_.load(std::memory_order_relaxed)) return;
  std::lock_guard lk(write_health_mu_);
  if (failing_kinds_.empty()) return;
  base::Logf("store: writes work again ({} failed meanwhile)", failed_writes_);
  failing_kinds_.clear();
  failed_writes_ = 0;
  writes_failing_.store(false, std::memory_order_relaxed);
  if (write_health_observer_) write_health_observer_(false);
}

void Core::settleListings() {
  listings_->Settle();
  kept_->watch.Settle();
  dbp_.load()->WriterUseEnds([this] { outsideCommit(); });
}

void Core::outsideCommit() {
  // As Reopen moves them: nothing read before the commit is handed out.
  listings_->TouchAll();
  kept_->watch.TouchAll();
  listings_->Settle();
  kept_->watch.Settle();
}

bool Core::CommitsSeen() {
  return dbp_.load()->CommitsSeen([this] { outsideCommit(); });
}

void Core::FlushStamps() {
  if (stamps_) stamps_->Flush();
}

Core::~Core() { (void)Close(); }

base::Result<void> Core::Close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return {};
  // Reads of a closed store fail as they did, nothing kept is handed out.
  kept_->watch.SetKeeping(false);
  // The accepted stamps are written before the connection goes.
  if (stamps_) stamps_->Stop();
  // Replaced handles waiting out their grace period are closed now.
  std::vector<Closer> pending;
  {
    std::lock_guard lk(closers_mu_);
    pending.swap(closers_);
  }
  for (auto& c : pending) c.thread.request_stop();
  pending.clear();  // joins
  return dbp_.load()->Close();
}

void Core::closeLater(std::shared_ptr<Handle> old) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto grace = grace_;
  std::jthread t([old = std::move(old), finished, grace](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_for(lk, st, grace, [] { return false; });
    (void)old->Close();
    finished->store(true);
  });
  std::lock_guard lk(closers_mu_);
  std::erase_if(closers_, [](const Closer& c) { return c.finished->load(); });
  closers_.push_back(Closer{std::move(t), std::move(finished)});
}


base::Result<void> Core::Reopen(const base::Context& ctx) {
  if (!read_only_) return base::Fail(ErrReopenWritable);
  if (closed_.load()) return base::Fail(ErrReopenClosed);
  // The fresh copy is checked whole before it is swapped in; the old one
  // stays when anything fails.
  TRY_ASSIGN(fresh, openReadOnlyHandle(ctx, dsn_));
  // No listing of the old copy is handed out once the new one is in.
  auto& kept = kept_->watch;
  listings_->TouchAll();
  kept.TouchAll();
  auto old = dbp_.exchange(fresh);
  listings_->Settle();
  kept.Settle();
  if (closed_.load()) {
    // Close ran meanwhile: it may have closed the old handle or this one.
    (void)fresh->Close();
    if (old) (void)old->Close();
    return base::Fail(ErrReopenClosed);
  }
  if (old) closeLater(std::move(old));
  return {};
}

base::Result<void> Core::SetReadOnly() {
  auto r = withConn(base::Context::Background(), [](Exec& db) { return db.Exec("PRAGMA query_only = ON"); });
  if (!r) return base::Fail(base::Wrap(r.error(), "set query_only"));
  return {};
}

base::Result<std::string> Core::JournalModeForTest(const base::Context& ctx) {
  return withConn(ctx, [](Exec& db) -> base::Result<std::string> {
    TRY_ASSIGN(row, db.QueryRow("PRAGMA journal_mode"));
    if (row.empty()) return base::Fail(errNoRows);
    return row.Text(0);
  });
}

}  // namespace store
