// A small RAII layer over one SQLite connection: statements with bound
// parameters, materialized result rows with typed reads, and errors as
// values whose text is SQLite's own message ("UNIQUE constraint failed:
// accounts.email", "no such table: x"), so callers can classify them.
//
// A Conn is not thread-safe: the store hands it out under its lock, either
// plainly or inside an open transaction (see Exec in frame.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

// SQLite's result codes of a failed call, carried as the error's detail.
struct SqliteError : base::ErrorDetail {
  int code = 0;      // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended = 0;  // extended result code
};

// The SQLite result code of err (0 when err does not come from SQLite).
int SqliteCode(const base::Error& err);

// A blob parameter (bytes bound as a BLOB, not as TEXT).
struct Blob {
  std::string_view bytes;
};

// One bound parameter. Views point into the caller's arguments, which
// live for the whole call.
struct Param {
  enum class Kind : std::uint8_t { Null, Int, Float, Text, Blob };
  Kind kind = Kind::Null;
  std::int64_t i = 0;
  double d = 0;
  std::string_view s;
};

inline Param toParam(std::nullptr_t) { return {}; }
inline Param toParam(std::nullopt_t) { return {}; }
inline Param toParam(std::string_view v) { return {.kind = Param::Kind::Text, .s = v}; }
inline Param toParam(const std::string& v) { return toParam(std::string_view(v)); }
inline Param toParam(const char* v) { return toParam(std::string_view(v)); }
inline Param toParam(Blob v) { return {.kind = Param::Kind::Blob, .s = v.bytes}; }
inline Param toParam(double v) { return {.kind = Param::Kind::Float, .d = v}; }
// Integers and booleans (true is 1). Unsigned values keep their bits.
template <typename T>
  requires std::is_integral_v<T>
Param toParam(T v) {
  return {.kind = Param::Kind::Int, .i = static_cast<std::int64_t>(v)};
}
// An absent optional binds NULL.
template <typename T>
Param toParam(const std::optional<T>& v) {
  if (!v) return {};
  return toParam(*v);
}
inline Param toParam(const Param& p) { return p; }

// One column value of a result row.
struct Value {
  enum class Kind : std::uint8_t { Null, Int, Float, Text, Blob };
  Kind kind = Kind::Null;
  std::int64_t i = 0;
  double d = 0;
  std::string s;  // Text and Blob
};

// One result row, owned. Reads are lenient in the way SQLite's own
// conversions are: NULL reads as 0 or "", an integer column read as text
// gives its decimal text, a text column read as an integer is parsed.
// An empty Row (no columns) is what QueryRow returns when nothing matched.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> v) : v_(std::move(v)) {}

  bool empty() const { return v_.empty(); }
  std::size_t size() const { return v_.size(); }
  const Value& at(std::size_t i) const { return v_.at(i); }

  bool IsNull(std::size_t i) const { return at(i).kind == Value::Kind::Null; }
  std::int64_t Int(std::size_t i) const;
  double Float(std::size_t i) const;
  bool Bool(std::size_t i) const { return Int(i) != 0; }
  std::string Text(std::size_t i) const;
  // Moves a text or blob value out (the row keeps an empty one).
  std::string TakeText(std::size_t i);
  std::optional<std::string> OptText(std::size_t i) const;
  std::optional<std::int64_t> OptInt(std::size_t i) const;
  // The bytes of a text or blob value ("" for any other kind).
  std::string_view TextView(std::size_t i) const {
    const Value& v = at(i);
    return v.kind == Value::Kind::Text || v.kind == Value::Kind::Blob ? std::string_view(v.s) : std::string_view();
  }

 private:
  std::vector<Value> v_;
};

using Rows = std::vector<Row>;

// The current row of a statement being stepped, read in place: the same
// lenient reads as Row, without copying the row first. A view (and every
// string_view it gives) is valid only inside the QueryEach callback it
// was handed to.
class RowView {
 public:
  explicit RowView(sqlite3_stmt* s) : s_(s) {}

  std::size_t size() const;
  bool IsNull(std::size_t i) const;
  std::int64_t Int(std::size_t i) const;
  double Float(std::size_t i) const;
  bool Bool(std::size_t i) const { return Int(i) != 0; }
  std::string Text(std::size_t i) const;
  std::optional<std::string> OptText(std::size_t i) const;
  std::optional<std::int64_t> OptInt(std::size_t i) const;
  // The bytes of a text or blob column ("" for any other kind).
  std::string_view TextView(std::size_t i) const;

 private:
  sqlite3_stmt* s_;
};

struct ExecResult {
  std::int64_t RowsAffected = 0;
  std::int64_t LastInsertID = 0;
};

// An open connection. Statements are prepared once per distinct SQL text
// and kept in a small cache.
class Conn {
 public:
  Conn() = default;
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens `filename` with sqlite3_open_v2 flags. On failure the error text
  // is SQLite's message.
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& filename, int flags);

  // One statement, parameters bound in order.
  template <typename... A>
  base::Result<ExecResult> Exec(std::string_view sql, const A&... args) {
    const Param ps[] = {toParam(args)..., Param{}};
    return ExecV(sql, std::span<const Param>(ps, sizeof...(A)));
  }
  // Every row of one statement.
  template <typename... A>
  base::Result<Rows> Query(std::string_view sql, const A&... args) {
    const Param ps[] = {toParam(args)..., Param{}};
    return QueryV(sql, std::span<const Param>(ps, sizeof...(A)));
  }
  // The first row of one statement, or an empty Row when there is none.
  template <typename... A>
  base::Result<Row> QueryRow(std::string_view sql, const A&... args) {
    const Param ps[] = {toParam(args)..., Param{}};
    return QueryRowV(sql, std::span<const Param>(ps, sizeof...(A)));
  }

  // Hands every row of one statement to fn in turn, read in place; an
  // error from fn ends the query with that error.
  template <typename F>
  base::Result<void> QueryEach(std::string_view sql, std::span<const Param> params, F&& fn) {
    return QueryEachV(sql, params, rowFn(&fn, [](void* f, const RowView& r) -> base::Result<void> {
                        return (*static_cast<std::remove_reference_t<F>*>(f))(r);
                      }));
  }

  base::Result<ExecResult> ExecV(std::string_view sql, std::span<const Param> params);
  base::Result<Rows> QueryV(std::string_view sql, std::span<const Param> params);
  base::Result<Row> QueryRowV(std::string_view sql, std::span<const Param> params);

  // Runs a text of several statements in one call (no parameters), as the
  // migration files are run.
  base::Result<void> ExecScript(std::string_view sql);

  // Closes the connection (finalizing cached statements); later calls fail.
  base::Result<void> Close();
  bool IsOpen() const { return db_ != nullptr; }
  // Whether the connection is inside a transaction (not autocommit).
  bool InTransaction() const;

  sqlite3* raw() const { return db_; }

 private:
  struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const;
  };
  using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  struct rowFn {
    void* obj;
    base::Result<void> (*call)(void*, const RowView&);
  };
  base::Result<void> QueryEachV(std::string_view sql, std::span<const Param> params, rowFn fn);

  base::Result<sqlite3_stmt*> prepare(std::string_view sql, std::span<const Param> params);
  base::Error lastError() const;
  base::Error lastError(int rc) const;

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, StmtPtr, Hash, Eq> cache_;
};

}  // namespace store
