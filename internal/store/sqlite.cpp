// The RAII layer over one SQLite connection: errors with SQLite's codes and
// text, typed row reads, statements and execution.
#include "internal/store/sqlite.h"

#include <sqlite3.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "internal/store/walsync.h"

namespace store {

namespace {

// Statements kept per connection before the cache starts over; dynamic
// SQL texts (lists of placeholders) must not grow it without bound.
constexpr std::size_t kStmtCacheMax = 512;

// Keeps the primary code in the low byte and the extended code beside it. A unique-constraint
// failure arrives as 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT, so callers can test the broad
// class without knowing each extended code.
base::Error sqliteError(std::string text, int rc, int extended) {
  auto d = std::make_shared<SqliteError>();
  d->code = rc & 0xff;
  d->extended = extended;
  return base::Error::WithDetail(std::move(text), std::move(d));
}

// True for empty text as well. The cast matters because std::isspace is undefined for negative
// values, which a plain char can hold for non-ASCII bytes.
bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// Gives 0, the value of SQLITE_OK, for an error that carries no SqliteError; 0 here means "not
// from SQLite", not success.
int SqliteCode(const base::Error& err) {
  if (auto* d = base::As<SqliteError>(err)) return d->code;
  return 0;
}

// ---------------------------------------------------------------------------
// Row

std::int64_t Row::Int(std::size_t i) const {
  const Value& v = at(i);
  switch (v.kind) {
    case Value::Kind::Int: return v.i;
    case Value::Kind::Float: return static_cast<std::int64_t>(v.d);
    // Reads the leading number and ignores what follows: "12ab" gives 12. Text with no leading
    // digits, a leading space or a number too large for 64 bits leaves out at 0, since from_chars
    // writes only on success.
    case Value::Kind::Text: {
      std::int64_t out = 0;
      const char* b = v.s.data();
      std::from_chars(b, b + v.s.size(), out);
      return out;
    }
    default: return 0;
  }
}

double Row::Float(std::size_t i) const {
  const Value& v = at(i);
  switch (v.kind) {
    case Value::Kind::Int: return static_cast<double>(v.i);
    case Value::Kind::Float: return v.d;
    // Unlike the integer read, strtod skips leading spaces; text without a number gives 0.
    case Value::Kind::Text: return std::strtod(v.s.c_str(), nullptr);
    default: return 0;
  }
}

std::string Row::Text(std::size_t i) const {
  const Value& v = at(i);
  switch (v.kind) {
    case Value::Kind::Int: return std::to_string(v.i);
    // to_chars writes the shortest digits that read back to the same double, so 0.1 becomes "0.1"
    // and not a long expansion; 64 bytes is ample for that form.
    case Value::Kind::Float: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v.d);
      return std::string(buf, r.ptr);
    }
    case Value::Kind::Text:
    case Value::Kind::Blob: return v.s;
    default: return {};
  }
}

// Moves text or blob bytes out, after which the cell's content must not be relied on. Numbers and
// NULL go through Text and leave the cell as it was.
std::string Row::TakeText(std::size_t i) {
  Value& v = v_.at(i);
  if (v.kind == Value::Kind::Text || v.kind == Value::Kind::Blob) return std::move(v.s);
  return Text(i);
}

// Keeps NULL apart from an empty string, which Text alone would merge.
std::optional<std::string> Row::OptText(std::size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

std::optional<std::int64_t> Row::OptInt(std::size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

// ---------------------------------------------------------------------------
// RowView: the conversions of Row, read straight from the statement.

std::size_t RowView::size() const { return static_cast<std::size_t>(sqlite3_column_count(s_)); }

bool RowView::IsNull(std::size_t i) const { return sqlite3_column_type(s_, static_cast<int>(i)) == SQLITE_NULL; }

namespace {

// The bytes of column c, whose kind is type ("" unless text or blob). Each
// column read is a call into SQLite, so the kind is asked once per read.
std::string_view bytesOf(sqlite3_stmt* s, int c, int type) {
  // The pointer is fetched before the length, the order SQLite wants so that the byte count
  // belongs to the form just read. A zero-length blob yields a null pointer and so an empty view.
  const void* p = nullptr;
  if (type == SQLITE_TEXT) p = sqlite3_column_text(s, c);
  if (type == SQLITE_BLOB) p = sqlite3_column_blob(s, c);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, c)))
           : std::string_view();
}

// Numbers are formatted here rather than through sqlite3_column_text, which would convert the
// column in place; this also keeps the output equal to Row::Text.
std::string textOf(sqlite3_stmt* s, int c, int type) {
  switch (type) {
    case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(s, c));
    case SQLITE_FLOAT: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_column_double(s, c));
      return std::string(buf, r.ptr);
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB: return std::string(bytesOf(s, c, type));
    default: return {};
  }
}

}  // namespace

// Numbers give an empty view here, where Text would format them. The view points into SQLite's
// memory and ends with the next step or reset, so keep a copy with Text if it must last.
std::string_view RowView::TextView(std::size_t i) const {
  const int c = static_cast<int>(i);
  return bytesOf(s_, c, sqlite3_column_type(s_, c));
}

std::int64_t RowView::Int(std::size_t i) const {
  const int c = static_cast<int>(i);
  switch (sqlite3_column_type(s_, c)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(s_, c);
    case SQLITE_FLOAT: return static_cast<std::int64_t>(sqlite3_column_double(s_, c));
    // Same parsing rule as Row::Int, so a value reads alike whether the row was copied or
    // streamed.
    case SQLITE_TEXT: {
      auto t = bytesOf(s_, c, SQLITE_TEXT);
      std::int64_t out = 0;
      std::from_chars(t.data(), t.data() + t.size(), out);
      return out;
    }
    default: return 0;
  }
}

double RowView::Float(std::size_t i) const {
  const int c = static_cast<int>(i);
  switch (sqlite3_column_type(s_, c)) {
    case SQLITE_INTEGER: return static_cast<double>(sqlite3_column_int64(s_, c));
    case SQLITE_FLOAT: return sqlite3_column_double(s_, c);
    // The copy provides the terminator strtod needs, which a string_view does not promise.
    case SQLITE_TEXT: return std::strtod(std::string(bytesOf(s_, c, SQLITE_TEXT)).c_str(), nullptr);
    default: return 0;
  }
}

std::string RowView::Text(std::size_t i) const {
  const int c = static_cast<int>(i);
  return textOf(s_, c, sqlite3_column_type(s_, c));
}

std::optional<std::string> RowView::OptText(std::size_t i) const {
  const int c = static_cast<int>(i);
  const int type = sqlite3_column_type(s_, c);
  if (type == SQLITE_NULL) return std::nullopt;
  return textOf(s_, c, type);
}

std::optional<std::int64_t> RowView::OptInt(std::size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

// ---------------------------------------------------------------------------
// Conn

void Conn::StmtDeleter::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

// A destructor cannot report failure, so the result is dropped; call Close first when it matters.
// After an explicit Close this does nothing.
Conn::~Conn() { (void)Close(); }

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& filename, int flags) {
  // SQLite counts every allocation of every connection under one global
  // mutex unless told not to; nothing here reads those counts, and with
  // the store's readers answering on several threads at once that mutex
  // is where they queue. It must be said before SQLite starts (the first
  // open); when SQLite was started otherwise, the call is refused and the
  // counts stay on.
  [[maybe_unused]] static const int memstatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the details and must be closed.
    // Message and code are copied out first, because closing frees them; with no handle the text
    // comes from the code alone.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int ext = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return std::unexpected(sqliteError(std::move(msg), rc, ext));
  }
  // From here on calls return extended codes, which is why comparisons in this layer mask with
  // 0xff.
  sqlite3_extended_result_codes(db, 1);
  auto c = std::make_unique<Conn>();
  c->db_ = db;
  return c;
}

// Reads the connection's current error state, so it must run before another SQLite call on this
// connection replaces it.
base::Error Conn::lastError() const {
  if (!db_) return sqliteError("sql: database is closed", SQLITE_MISUSE, SQLITE_MISUSE);
  return sqliteError(sqlite3_errmsg(db_), sqlite3_errcode(db_), sqlite3_extended_errcode(db_));
}

base::Error Conn::lastError(int rc) const {
  if (!db_) return lastError();
  // The connection's message belongs to the failing call when its code matches.
  if ((sqlite3_extended_errcode(db_) & 0xff) == (rc & 0xff)) return lastError();
  // The connection's message concerns some other call, so the generic text for rc is used instead
  // of a misleading one.
  return sqliteError(sqlite3_errstr(rc), rc, rc);
}

// SQLite itself is asked, not a flag kept here, because some errors make it roll a transaction
// back on its own.
bool Conn::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

base::Result<void> Conn::Close() {
  if (!db_) return {};
  // Finalizes the cached statements first; sqlite3_close_v2 would otherwise keep the connection
  // alive until the last of them was gone.
  cache_.clear();
  WalSync::Forget(db_);  // before the pointer can name another connection
  int rc = sqlite3_close_v2(db_);
  if (rc != SQLITE_OK) {
    // Built before db_ is cleared, as lastError would then report a closed database instead of
    // this failure.
    auto err = lastError(rc);
    db_ = nullptr;
    return std::unexpected(err);
  }
  db_ = nullptr;
  return {};
}

// Finds or compiles the statement for this exact text and binds params to it. The cache owns the
// result: it is borrowed, and stays usable for the current run only until the same text is
// prepared again or the cache is emptied.
base::Result<sqlite3_stmt*> Conn::prepare(std::string_view sql, std::span<const Param> params) {
  if (!db_) return std::unexpected(lastError());
  sqlite3_stmt* stmt = nullptr;
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    stmt = it->second.get();
    // A reused statement must be reset before it can be bound again, and clearing drops values
    // from its last run.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  } else {
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                &tail);
    if (rc != SQLITE_OK) return std::unexpected(lastError(rc));
    // Empty or comment-only text compiles without error to no statement, so it needs its own
    // check.
    if (!stmt) return base::Fail(sqliteError("sqlite: empty statement", SQLITE_MISUSE, SQLITE_MISUSE));
    // SQLite compiles just the first statement and points tail past it. "SELECT 1; " leaves a
    // space and passes; "SELECT 1; SELECT 2" is refused, as its second half would silently never
    // run. Use ExecScript for several.
    std::string_view rest(tail, sql.data() + sql.size() - tail);
    if (!onlySpace(rest)) {
      // Not yet owned by the cache, so it has to be finalized by hand.
      sqlite3_finalize(stmt);
      return base::Fail(sqliteError("sqlite: more than one statement in one call", SQLITE_MISUSE, SQLITE_MISUSE));
    }
    // With 512 texts held, the next new one empties the cache and becomes its sole entry. The new
    // statement is added after the clearing, so it survives.
    if (cache_.size() >= kStmtCacheMax) cache_.clear();
    cache_.emplace(std::string(sql), StmtPtr(stmt));
  }
  int n = sqlite3_bind_parameter_count(stmt);
  // Checked because SQLite treats an unbound placeholder as NULL, which would hide a missing
  // argument.
  if (n != static_cast<int>(params.size())) {
    return base::Fail(sqliteError("sqlite: statement expects " + std::to_string(n) + " arguments, got " +
                                      std::to_string(params.size()),
                                  SQLITE_RANGE, SQLITE_RANGE));
  }
  // SQLite numbers placeholders from 1, params from 0.
  for (int i = 0; i < n; ++i) {
    const Param& p = params[i];
    int rc = SQLITE_OK;
    switch (p.kind) {
      case Param::Kind::Null: rc = sqlite3_bind_null(stmt, i + 1); break;
      case Param::Kind::Int: rc = sqlite3_bind_int64(stmt, i + 1, p.i); break;
      case Param::Kind::Float: rc = sqlite3_bind_double(stmt, i + 1, p.d); break;
      case Param::Kind::Text:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text need not outlive the
        // bind.
        rc = sqlite3_bind_text64(stmt, i + 1, p.s.data(), p.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Param::Kind::Blob:
        // A zero-length blob still binds a blob, not NULL.
        if (p.s.empty()) {
          rc = sqlite3_bind_zeroblob(stmt, i + 1, 0);
        } else {
          rc = sqlite3_bind_blob64(stmt, i + 1, p.s.data(), p.s.size(), SQLITE_TRANSIENT);
        }
        break;
    }
    if (rc != SQLITE_OK) return std::unexpected(lastError(rc));
  }
  return stmt;
}

namespace {

// Resets a statement when the call that stepped it ends.
struct ResetOnExit {
  sqlite3_stmt* s;
  // Runs after the return value is built, so lastError still sees the failed step. The reset ends
  // the statement's hold on the database, which an unfinished SELECT would otherwise keep, and
  // clearing frees the bound copies.
  ~ResetOnExit() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

// Copies every column, since SQLite's pointers die with the next step. Lengths come from SQLite,
// so embedded zero bytes survive.
Row readRow(sqlite3_stmt* s) {
  int n = sqlite3_column_count(s);
  std::vector<Value> vals(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) {
    Value& v = vals[static_cast<std::size_t>(c)];
    switch (sqlite3_column_type(s, c)) {
      case SQLITE_INTEGER:
        v.kind = Value::Kind::Int;
        v.i = sqlite3_column_int64(s, c);
        break;
      case SQLITE_FLOAT:
        v.kind = Value::Kind::Float;
        v.d = sqlite3_column_double(s, c);
        break;
      case SQLITE_TEXT: {
        v.kind = Value::Kind::Text;
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
        v.s.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
        break;
      }
      case SQLITE_BLOB: {
        v.kind = Value::Kind::Blob;
        auto* p = static_cast<const char*>(sqlite3_column_blob(s, c));
        if (p) v.s.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
        break;
      }
      default: v.kind = Value::Kind::Null;
    }
  }
  return Row(std::move(vals));
}

}  // namespace

base::Result<ExecResult> Conn::ExecV(std::string_view sql, std::span<const Param> params) {
  TRY_ASSIGN(stmt, prepare(sql, params));
  ResetOnExit reset{stmt};
  int rc;
  // Rows, as from a RETURNING clause, are discarded, but stepping must go on to the end for the
  // statement to complete.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(lastError(rc));
  // An UPDATE that matches nothing succeeds with 0 rows. Both numbers are connection state:
  // LastInsertID after a DELETE is that of an earlier insert.
  return ExecResult{.RowsAffected = sqlite3_changes64(db_), .LastInsertID = sqlite3_last_insert_rowid(db_)};
}

// Holds the entire result in memory; a failure midway drops the rows already read. QueryEachV
// avoids both the copies and the storage.
base::Result<Rows> Conn::QueryV(std::string_view sql, std::span<const Param> params) {
  TRY_ASSIGN(stmt, prepare(sql, params));
  ResetOnExit reset{stmt};
  Rows rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows.push_back(readRow(stmt));
  if (rc != SQLITE_DONE) return std::unexpected(lastError(rc));
  return rows;
}

// Steps once and ignores further rows, so a query that may match several needs its own ORDER BY.
// No match is a success with an empty Row, which callers test with empty().
base::Result<Row> Conn::QueryRowV(std::string_view sql, std::span<const Param> params) {
  TRY_ASSIGN(stmt, prepare(sql, params));
  ResetOnExit reset{stmt};
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return readRow(stmt);
  if (rc != SQLITE_DONE) return std::unexpected(lastError(rc));
  return Row();
}

base::Result<void> Conn::QueryEachV(std::string_view sql, std::span<const Param> params, rowFn fn) {
  TRY_ASSIGN(stmt, prepare(sql, params));
  ResetOnExit reset{stmt};
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // The view is valid only during this call. An error from the callback ends the loop at once
    // and is returned, with the guard still resetting the statement.
    TRY(fn.call(fn.obj, RowView(stmt)));
  }
  if (rc != SQLITE_DONE) return std::unexpected(lastError(rc));
  return {};
}

// Runs any number of statements, without parameters and outside the cache. It stops at the first
// failure, and what earlier statements did stays unless the script runs inside a transaction.
base::Result<void> Conn::ExecScript(std::string_view sql) {
  if (!db_) return std::unexpected(lastError());
  // sqlite3_exec needs terminated text, which a string_view does not guarantee.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // Copied before the free, because msg is SQLite's allocation; freeing a null msg does nothing.
    std::string m = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return base::Fail(sqliteError(std::move(m), rc, sqlite3_extended_errcode(db_)));
  }
  return {};
}

}  // namespace store
