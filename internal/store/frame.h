// The store's frame: the one writer connection behind one lock, a small
// pool of query-only reader connections beside it, how they are opened
// (read-write primary or immutable read-only standby copy), transactions,
// the sentinel errors, the stored time forms and the error classifiers
// shared by every table family.
//
// Every write and every transaction runs on the one writer connection
// (immediate transactions, busy time-out, foreign keys). Plain reads
// outside a transaction (withRead) run on a reader connection instead, so
// that many of them go on at once and none waits for the writer: on a
// primary in WAL mode a reader sees every commit that ended before its
// statement began; on a standby the readers open the same immutable copy
// and are replaced with it by Reopen. This is a deliberate step away from
// a single open connection: the readers are opened with the writer's
// parameters and checks and are made query-only, so a write sent to one
// by mistake fails instead of bypassing the writer's rules.
//
// Table functions take the connection they run on as `Exec&`: the same
// function serves inside withTx and outside it, and nothing re-enters the
// store's lock from inside a transaction.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/sqlite.h"
#include "internal/store/stamps.h"

namespace store {

// The handle-or-transaction a table function runs on.
using Exec = Conn;

class ListingCache;
struct KeptReadSet;

// ---------------------------------------------------------------------------
// Sentinel errors, returned unwrapped and compared with base::Is.

extern const base::Error ErrNotFound;
extern const base::Error ErrDuplicate;
extern const base::Error ErrMachineKeyMismatch;
extern const base::Error ErrVersionConflict;
extern const base::Error ErrInvalidRole;
extern const base::Error ErrAccountOwnsGatewayServices;
extern const base::Error ErrBudgetExhausted;
extern const base::Error ErrEmptyTime;
extern const base::Error ErrRollbackWithoutError;
extern const base::Error ErrReopenWritable;
extern const base::Error ErrReopenClosed;
extern const base::Error ErrDevTermGrantNeedsDeviceShare;
extern const base::Error errDevTermPlanRowUnreadable;
// A statement issued after the store (or a replaced handle) was closed.
extern const base::Error ErrDatabaseClosed;

// ---------------------------------------------------------------------------
// Stored time forms.

// RFC 3339 in UTC with a nanosecond fraction, trailing zeros dropped.
std::string rfc3339(base::Time t);
// RFC 3339 in UTC, whole seconds ("2026-05-19T08:30:00Z").
std::string rfc3339Sec(base::Time t);
// Fixed width, nine fraction digits ("2026-05-19T08:30:00.000000000Z"):
// for columns compared as text.
std::string termgwFixed(base::Time t);
// Integer columns in Unix seconds are written with t.Unix() and read with
// base::Time::Unix(seconds).

// Reads any of the three text forms. Empty text gives ErrEmptyTime.
base::Result<base::Time> parseAnyTime(std::string_view s);

// ---------------------------------------------------------------------------
// Classification by SQLite's message texts.

bool isUniqueViolation(const base::Error& err);
bool isMissingTable(const base::Error& err);
bool isNoSuchColumn(const base::Error& err);
template <typename T>
bool isUniqueViolation(const base::Result<T>& r) {
  return !r && isUniqueViolation(r.error());
}
template <typename T>
bool isMissingTable(const base::Result<T>& r) {
  return !r && isMissingTable(r.error());
}
template <typename T>
bool isNoSuchColumn(const base::Result<T>& r) {
  return !r && isNoSuchColumn(r.error());
}

// "gs" and "id, port" give "gs.id, gs.port".
std::string prefixCols(std::string_view alias, std::string_view cols);

// "?, ?, ?" with one placeholder per entry of an IN list of n.
std::string placeholders(std::size_t n);

// Go's %q of s, for the messages that quote a value.
std::string quote(std::string_view s);

// ---------------------------------------------------------------------------
// Data-source texts.

// Appends "_txlock=immediate", "_pragma=foreign_keys(1)" and
// "_pragma=busy_timeout(5000)", each unless its key is already present;
// the first with "?" when the text has none yet, the others with "&". An
// empty text, or one starting with "?", is returned unchanged.
std::string addConnectionParams(std::string_view dsn);
// Whether the text names an in-memory database.
bool isMemoryDSN(std::string_view dsn);

// How a data-source text is opened: the name handed to SQLite, the
// parameters our own layer applies, and the BEGIN statement of
// transactions. Exposed for tests.
struct ParsedDSN {
  std::string filename;  // plain path or "file:" URI
  bool uri = false;
  std::string beginSQL = "BEGIN";
  std::vector<std::pair<std::string, std::string>> pragmas;  // name, value, in order
};
base::Result<ParsedDSN> parseDSN(std::string_view dsn);
// The URI that opens `path` read-only and immutable; the path is
// percent-encoded, so "?", "#" and "%" in it stay part of the file name.
std::string immutableURI(std::string_view path);

// ---------------------------------------------------------------------------
// One open writer connection and the lock that serializes its users, and
// the reader connections beside it.

// The page cache of each connection, in KiB (SQLite's default is about
// 2 MiB, far below a database of ten thousand devices).
inline constexpr int kCacheKiB = 16384;
// How many reader connections a file database gets: one per core, at
// least two, at most eight.
int readerPoolSize();

class Handle {
 public:
  Handle(std::unique_ptr<Conn> conn, std::string beginSQL)
      : conn_(std::move(conn)), begin_sql_(std::move(beginSQL)) {}

  // Gives the handle its reader connections; called once, before the
  // handle is shared.
  void AdoptReaders(std::vector<std::unique_ptr<Conn>> readers);

  // Runs f(Exec&) on an idle reader connection, waiting for one until ctx
  // ends; a handle without readers runs it like With. Closed handles
  // behave as in With.
  template <typename F>
  std::invoke_result_t<F, Exec&> Read(const base::Context& ctx, F&& f, bool* closed = nullptr) {
    using R = std::invoke_result_t<F, Exec&>;
    if (readers_.empty()) return With(ctx, std::forward<F>(f), closed);
    auto conn = acquireReader(ctx, closed);
    if (!conn) return R(std::unexpect, conn.error());
    ReaderRelease release{this, *conn};
    return f(**conn);
  }

  // Runs f(Exec&) holding the connection; waits for it until ctx ends.
  // When the handle was closed meanwhile, f does not run, the result is
  // ErrDatabaseClosed and *closed (if given) is set.
  template <typename F>
  std::invoke_result_t<F, Exec&> With(const base::Context& ctx, F&& f, bool* closed = nullptr) {
    using R = std::invoke_result_t<F, Exec&>;
    auto held = acquire(ctx);
    if (!held) return R(std::unexpect, held.error());
    Release release{this};
    if (!conn_->IsOpen()) {
      if (closed) *closed = true;
      return R(std::unexpect, ErrDatabaseClosed);
    }
    return f(*conn_);
  }

  const std::string& BeginSQL() const { return begin_sql_; }
  // Closes the connection once no call uses it; later calls fail with
  // ErrDatabaseClosed. Closing twice is a no-op.
  base::Result<void> Close();

  // Gives the handle the connection that looks out for commits (below);
  // called once, before the handle is shared.
  void AdoptWatch(std::unique_ptr<Conn> watch);
  // A file that others may write but that has no log index to watch (not
  // in WAL mode): CommitsSeen is always false.
  void SetCommitsUnwatched() { unwatched_ = true; }
  // Whether every commit to the database up to now, made by any
  // connection of any process, is one that the writer's own hooks
  // reported. The watch connection's data version moves with every commit
  // of another connection, the writer's included; when it has moved, the
  // writer's own data version, which moves only with the commits of other
  // connections, tells whether one came from outside, and outside() then
  // runs holding the writer. False (nothing is known) when that cannot be
  // told now: the writer is in use, the handle is closed, a read failed. A
  // handle without a watch connection (in memory, an immutable standby
  // copy: nothing else can write it) has seen every commit; one on a file
  // that is not in WAL mode never has (SetCommitsUnwatched).
  bool CommitsSeen(const std::function<void()>& outside);
  // The end of a use of the writer, called holding it once that use's
  // hooks are settled: when something was committed since the last look,
  // the writer's data version tells whether another connection's commit
  // came with its own (outside() then runs), and the log index header as
  // it is now is taken for one whose commits are all known. So the commits
  // of coord's own writes are not each followed by a look that has to take
  // the writer from the next write.
  void WriterUseEnds(const std::function<void()>& outside);

 private:
  struct Release {
    Handle* h;
    ~Release() { h->release(); }
  };
  struct ReaderRelease {
    Handle* h;
    Conn* c;
    ~ReaderRelease() { h->releaseReader(c); }
  };
  base::Result<void> acquire(const base::Context& ctx);
  // acquire without waiting: false when the writer is in use.
  bool tryAcquire();
  void taken();  // the bookkeeping of a use that took the writer
  void release();
  base::Result<Conn*> acquireReader(const base::Context& ctx, bool* closed);
  void releaseReader(Conn* c);

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;
  std::unique_ptr<Conn> conn_;
  std::string begin_sql_;

  // The readers; idle_ and readers_closed_ are guarded by rmu_.
  std::vector<std::unique_ptr<Conn>> readers_;
  std::mutex rmu_;
  std::condition_variable_any rcv_;
  std::vector<Conn*> idle_;
  bool readers_closed_ = false;

  // The watch connection and the data versions last seen on it and on the
  // writer (CommitsSeen), guarded by watch_mu_; the watch's map of the
  // log index and the index headers of the last look that found every
  // commit known and of the last writer use that did. The writer, when
  // held, is taken before watch_mu_, never after: CommitsSeen only tries
  // for it.
  static constexpr std::size_t kWalIndexHeaderWords = 12;
  std::mutex watch_mu_;
  std::unique_ptr<Conn> watch_;
  bool watch_closed_ = false;
  bool unwatched_ = false;
  std::optional<std::int64_t> watch_seen_;
  std::optional<std::int64_t> writer_seen_;
  const volatile std::uint32_t* wal_index_ = nullptr;
  std::optional<std::array<std::uint32_t, kWalIndexHeaderWords>> header_seen_;
  std::optional<std::array<std::uint32_t, kWalIndexHeaderWords>> writer_header_;  // WriterUseEnds' last
};

// Opens a read-write handle on a text that already carries its connection
// parameters and checks foreign_keys and busy_timeout read back as wanted.
base::Result<std::shared_ptr<Handle>> openReadWriteHandle(std::string_view dsnWithParams);
// Gives a primary's handle its query-only readers, opened like the writer
// on the same text; a database not in WAL mode (in memory) gets none.
base::Result<void> openReaders(Handle& h, std::string_view dsnWithParams);
// Steps of the standby open: refuses a file a writer holds (touching
// nothing), removes stale -wal/-shm, copies the file into a private copy
// whose name goes once it is open, opens that copy immutable, checks that
// schema_migrations has a row and that the copy passes integrity_check.
base::Result<std::shared_ptr<Handle>> openReadOnlyHandle(const base::Context& ctx, std::string_view path);

// How long a replaced standby handle stays usable after Reopen.
inline constexpr std::chrono::seconds reopenCloseGrace{5};
// How often accepted last-seen stamps are written.
inline constexpr std::chrono::seconds kStampEvery{1};

// ---------------------------------------------------------------------------
// The core every table family reaches the database through.

class Core {
 public:
  Core(std::shared_ptr<Handle> h, std::string dsn, bool readOnly);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Runs f(Exec&) on the current handle's writer, outside any transaction.
  template <typename F>
  std::invoke_result_t<F, Exec&> withConn(const base::Context& ctx, F&& f) {
    return onCurrent<false>(ctx, f);
  }

  // Runs f(Exec&), which only reads, on one of the current handle's
  // readers, outside any transaction.
  template <typename F>
  std::invoke_result_t<F, Exec&> withRead(const base::Context& ctx, F&& f) {
    return onCurrent<true>(ctx, f);
  }

  // A read of device rows: f's devices come back with the last-seen
  // stamps accepted but not yet written merged in (see stamps.h). patch
  // hands the rows of f's result to StampWriter::Patch.
  template <typename F, typename P>
  std::invoke_result_t<F, Exec&> withDeviceRead(const base::Context& ctx, F&& f, P&& patch) {
    if (!stamps_) return withRead(ctx, f);
    while (true) {
      const auto seen = stamps_->BeginRead();
      auto r = withRead(ctx, f);
      if (!r || patch(*stamps_, seen, *r)) return r;
      // A flush committed meanwhile: read again.
    }
  }

  // The last-seen stamps written behind; null on a read-only store.
  StampWriter* stamps() { return stamps_.get(); }
  // The account listings shared by generation (listings.h).
  ListingCache& listings() { return *listings_; }
  // The reads kept while their tables are unchanged (keptreads.h).
  KeptReadSet& kept() { return *kept_; }
  // Whether the listings and the kept reads know of every commit to the
  // database made up to now: a commit from outside the writer (another
  // process, another connection) found here moves every listing and kept
  // read on first. False when that cannot be told now (Handle::CommitsSeen):
  // a caller reads afresh and keeps nothing.
  bool CommitsSeen();
  // Writes the accepted stamps now.
  void FlushStamps();

  // Runs body(Exec&) in one transaction: commit when it succeeds, roll
  // back on any error (ErrRollbackWithoutError rolls back and reports
  // success), on a failed COMMIT and when the body throws.
  template <typename F>
  std::invoke_result_t<F, Exec&> withTx(const base::Context& ctx, F&& body) {
    using R = std::invoke_result_t<F, Exec&>;
    return onCurrent<false>(ctx, [&](Exec& db, const Handle& h) -> R {
      if (auto b = db.Exec(h.BeginSQL()); !b) return R(std::unexpect, base::Wrap(b.error(), "begin tx"));
      Rollback guard{&db};
      R r = body(db);
      if (!r) {
        if (base::Is(r.error(), ErrRollbackWithoutError)) {
          guard.run();
          if constexpr (std::is_void_v<typename R::value_type>) {
            return R();
          } else {
            return R(typename R::value_type{});
          }
        }
        return r;  // the guard rolls back
      }
      if (auto c = db.Exec("COMMIT"); !c) return R(std::unexpect, base::Wrap(c.error(), "commit tx"));
      guard.done = true;
      return r;
    });
  }

  const std::string& dsn() const { return dsn_; }
  bool readOnly() const { return read_only_; }
  bool closed() const { return closed_.load(); }

  base::Result<void> Close();
  base::Result<void> Reopen(const base::Context& ctx);
  base::Result<void> SetReadOnly();
  base::Result<std::string> JournalModeForTest(const base::Context& ctx);

  // Whether the store refuses writes now: the last write that failed for a
  // reason of the storage (full disk, I/O error, file not writable, locked
  // elsewhere, the writer turned query-only) has not been followed by one
  // that worked.
  bool WritesFailing() const { return writes_failing_.load(std::memory_order_relaxed); }
  // Told true when writes start failing so and false when they work again;
  // set once, before the store is shared.
  void SetWriteHealthObserver(std::function<void(bool failing)> f) { write_health_observer_ = std::move(f); }

  // Tests shorten the grace period of Reopen.
  void setReopenCloseGraceForTest(std::chrono::milliseconds d) { grace_ = d; }

 private:
  struct Rollback {
    Exec* db;
    bool done = false;
    void run() {
      if (!done && db->InTransaction()) (void)db->Exec("ROLLBACK");
      done = true;
    }
    ~Rollback() { run(); }
  };
  struct Settle {
    Core* core;
    ~Settle() {
      if (core) core->settleListings();
    }
  };
  void settleListings();
  // The end of a use of the writer of a writable store: err is its
  // failure, wrote whether it changed rows. Writes that fail for a reason
  // of the storage (a full disk, an I/O error, a file that cannot be
  // written, the database locked elsewhere) are logged at the first of
  // each kind, and so is the first write that works after them; the
  // failures between are only counted.
  void writerUseEnded(const base::Error* err, bool wrote);
  static std::int64_t totalChanges(Exec& db);
  // A commit from outside the writer was found (Handle::CommitsSeen).
  void outsideCommit();
  struct Closer {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void closeLater(std::shared_ptr<Handle> old);
  base::Result<void> writeStamps(const StampRuns& runs, const std::function<void()>& beforeCommit);

  // Runs f on the current handle's writer, or on one of its readers. A
  // call that loaded a handle which Reopen replaced and the grace period
  // closed before the call got it runs on the newest handle instead (f
  // runs at most once).
  template <bool Reader, typename F>
  auto onCurrent(const base::Context& ctx, F&& f) {
    auto h = dbp_.load();
    auto call = [&](Exec& db) {
      // A writer use ends by settling the listing generations its
      // statements moved, before another use can take the writer.
      Settle settle{Reader ? nullptr : this};
      const std::int64_t changes = Reader ? 0 : totalChanges(db);
      auto r = [&] {
        if constexpr (std::is_invocable_v<F, Exec&, const Handle&>) {
          return f(db, *h);
        } else {
          return f(db);
        }
      }();
      if (!Reader && !read_only_) writerUseEnded(r ? nullptr : &r.error(), totalChanges(db) != changes);
      return r;
    };
    while (true) {
      bool stale = false;
      auto r = Reader ? h->Read(ctx, call, &stale) : h->With(ctx, call, &stale);
      if (!stale || closed_.load()) return r;
      auto cur = dbp_.load();
      if (cur == h) return r;
      h = std::move(cur);  // f has not run: try the newer handle
    }
  }

  // The current handle. Guarded by a plain mutex rather than
  // std::atomic<shared_ptr>: libstdc++'s lock bit is invisible to
  // ThreadSanitizer, and the lock is held only to copy a pointer.
  class HandleSlot {
   public:
    explicit HandleSlot(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
    std::shared_ptr<Handle> load() const {
      std::lock_guard lk(mu_);
      return h_;
    }
    std::shared_ptr<Handle> exchange(std::shared_ptr<Handle> h) {
      std::lock_guard lk(mu_);
      std::swap(h, h_);
      return h;
    }

   private:
    mutable std::mutex mu_;
    std::shared_ptr<Handle> h_;
  };
  // Before the handle: the writer's triggers call into it until the
  // connection is gone.
  std::unique_ptr<ListingCache> listings_;
  std::unique_ptr<KeptReadSet> kept_;
  HandleSlot dbp_;
  const std::string dsn_;
  const bool read_only_;
  std::atomic<bool> closed_{false};
  std::chrono::milliseconds grace_{reopenCloseGrace};
  std::mutex closers_mu_;
  std::vector<Closer> closers_;
  std::unique_ptr<StampWriter> stamps_;
  // What writerUseEnded knows; writes_failing_ alone is read on every use.
  std::atomic<bool> writes_failing_{false};
  std::mutex write_health_mu_;
  std::vector<int> failing_kinds_;  // SQLite's primary codes logged so far
  std::uint64_t failed_writes_ = 0;
  std::function<void(bool)> write_health_observer_;  // called holding write_health_mu_
};

// A table family's base: reaches the shared core of the store it is part of.
class Family {
 protected:
  virtual Core& core() = 0;
  ~Family() = default;
};

}  // namespace store
