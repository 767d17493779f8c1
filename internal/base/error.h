// Errors as values: an immutable error with its text, an optional cause,
// an optional list of joined errors, an optional code and an optional typed
// detail. Sentinels are compared by identity.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Typed payload carried by an error (for example a service error's code and
// message). Retrieved with As<T>.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // An error with this text and nothing else. Every call makes a distinct
  // identity: a sentinel is one such value kept in a global and compared
  // with Is.
  explicit Error(std::string text);
  Error(const char* text) : Error(std::string(text)) {}

  // An error whose text is `text` and whose cause is `cause` (the text is
  // usually built to contain the cause's text).
  static Error WithCause(std::string text, Error cause);
  // An error carrying a typed detail; its text is `text`.
  static Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail,
                          std::optional<Error> cause = std::nullopt);

  const std::string& Text() const;
  const std::string& what() const { return Text(); }
  // The wrapped error, if any.
  const Error* Cause() const;
  // Errors joined into this one (see Join).
  const std::vector<Error>& Joined() const;
  const ErrorDetail* Detail() const;

  // Identity comparison: the same error value (not equal texts).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
  friend Error Join(std::vector<Error> errs);
};

struct Error::Rep {
  std::string text;
  std::optional<Error> cause;
  std::vector<Error> joined;
  std::shared_ptr<const ErrorDetail> detail;
};

inline const std::string& Error::Text() const { return rep_->text; }
inline const Error* Error::Cause() const { return rep_->cause ? &*rep_->cause : nullptr; }
inline const std::vector<Error>& Error::Joined() const { return rep_->joined; }
inline const ErrorDetail* Error::Detail() const { return rep_->detail.get(); }

template <typename T = void>
using Result = std::expected<T, Error>;

// "context: <cause text>", keeping the cause.
Error Wrap(const Error& cause, std::string_view context);

// Joins errors; the text is the texts one per line (as Go's errors.Join).
Error Join(std::vector<Error> errs);

// Whether err is target or wraps or joins it (depth first).
bool Is(const Error& err, const Error& target);

// The first typed detail of kind T on err's chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (auto* d = dynamic_cast<const T*>(err.Detail())) return d;
  if (auto* c = err.Cause()) {
    if (auto* d = As<T>(*c)) return d;
  }
  for (const auto& j : err.Joined()) {
    if (auto* d = As<T>(j)) return d;
  }
  return nullptr;
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// Ends the process after logging msg: for violated start-up invariants only.
[[noreturn]] void Fatal(std::string_view msg);

}  // namespace base

// TRY(expr): evaluates a Result; on error returns it from the enclosing
// function (whose return type is any Result<U>).
#define TRY(expr)                                                     \
  do {                                                                \
    auto&& coord_try_r_ = (expr);                                     \
    if (!coord_try_r_) return ::std::unexpected(coord_try_r_.error()); \
  } while (0)

#define COORD_TRY_CAT2(a, b) a##b
#define COORD_TRY_CAT(a, b) COORD_TRY_CAT2(a, b)

// TRY_ASSIGN(var, expr [, mapper]): declares `var` as the value of a
// Result, or returns its error (passed through mapper, a callable
// Error -> Error, when given).
#define TRY_ASSIGN(var, expr, ...) \
  COORD_TRY_ASSIGN_IMPL(var, COORD_TRY_CAT(coord_try_r_, __LINE__), expr __VA_OPT__(, ) __VA_ARGS__)
#define COORD_TRY_ASSIGN_IMPL(var, tmp, expr, ...)                                          \
  auto tmp = (expr);                                                                        \
  if (!tmp) return ::std::unexpected(COORD_TRY_MAP(tmp.error() __VA_OPT__(, ) __VA_ARGS__)); \
  auto var = std::move(*tmp)
#define COORD_TRY_MAP(err, ...) COORD_TRY_MAP_SEL(err __VA_OPT__(, ) __VA_ARGS__, COORD_TRY_MAP2, COORD_TRY_MAP1)(err __VA_OPT__(, ) __VA_ARGS__)
#define COORD_TRY_MAP_SEL(a, b, c, ...) c
#define COORD_TRY_MAP1(err) (err)
#define COORD_TRY_MAP2(err, mapper) (mapper)(err)
