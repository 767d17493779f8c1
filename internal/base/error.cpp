// Errors as values: wrapping with a cause or a detail, joining, identity
// tests through the causes, and the fatal exit.
#include "internal/base/error.h"

#include <cstdlib>

#include "internal/base/log.h"

namespace base {

Error::Error(std::string text) : rep_(std::make_shared<const Rep>(Rep{std::move(text), std::nullopt, {}, nullptr})) {}

Error Error::WithCause(std::string text, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::move(cause), {}, nullptr}));
}

Error Error::WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail, std::optional<Error> cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::move(cause), {}, std::move(detail)}));
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string text;
  // The 2 is for the colon and space: context "read" over ErrCanceled gives "read: context
  // canceled".
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error::WithCause(std::move(text), cause);
}

Error Join(std::vector<Error> errs) {
  std::string text;
  for (const auto& e : errs) {
    // Leading empty texts add no newline; an empty errs still yields an error, with empty text.
    if (!text.empty()) text.push_back('\n');
    text += e.Text();
  }
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(text), std::nullopt, std::move(errs), nullptr}));
}

// Equal texts do not match, only the same value. Looking for b in Wrap(Join({a, b}), "x") tries
// the wrapper, the join, a, then b. An error is built after those it holds and never changed, so
// the recursion ends.
bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  if (const Error* c = err.Cause(); c && Is(*c, target)) return true;
  for (const auto& j : err.Joined()) {
    if (Is(j, target)) return true;
  }
  return false;
}

void Fatal(std::string_view msg) {
  Log(msg);
  // Runs static destructors and atexit handlers but does not unwind the caller's stack.
  std::exit(1);
}

}  // namespace base
