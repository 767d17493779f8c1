// What every device-terminal handler of the console shares: the mapping of
// a failed service call to a status and a Chinese sentence (plain text for
// the forms, a JSON code for the open and renew endpoints), and how those
// two endpoints read and write their JSON bodies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/httpd/httpd.h"

namespace webui {

// One row of the failure table.
struct devTermFailureRow {
  int status = 0;
  std::string msg;
};

// Service codes answered with a fixed status and text; the service's own
// message is never shown for them.
const std::map<std::string, devTermFailureRow, std::less<>>& devTermFailureTable();
// Service codes answered with their status and the service's own message.
const std::map<std::string, int, std::less<>>& devTermClientCodes();

inline constexpr std::string_view kDevTermInternalText = "内部错误";

// How a failed call is answered: the code a JSON client sees, the status
// and the text a person sees. No internal text ever leaves the server.
struct devTermFailureAnswer {
  std::string code;
  int status = 500;
  std::string msg;
};
devTermFailureAnswer devTermFailure(const base::Error& err);

// Logs "webui: <op>: <err>" for a status of 500 or more, except for the
// read-only refusal.
void devTermLogIfServerSide(std::string_view op, int status, const base::Error& err);

// The failure classified and logged, answered as plain text / as the JSON
// error body.
void devTermFail(httpd::Response& w, std::string_view op, const base::Error& err);
void devTermFailJSON(httpd::Response& w, std::string_view op, const base::Error& err);

// A slot number as the forms post it: an integer written exactly as it
// prints (a minus sign allowed; no "+", no leading zero, no spaces, not
// empty). Its range is the service's to check.
std::optional<std::int64_t> devtermCanonicalInt(std::string_view s);

// ---- JSON bodies of the open and renew endpoints

// The most a body may hold.
inline constexpr std::size_t kDevTermJSONBodyLimit = 8192;

// The request body (at most kDevTermJSONBodyLimit bytes) as one JSON
// object whose keys are all among keys, handed to fill; after it only
// white space may follow ("trailing data after JSON body"). Callers answer
// any failure 400 "bad_json" and never show its text.
base::Result<void> decodeDevTermJSONBody(httpd::Request& r, std::span<const std::string_view> keys,
                                         const std::function<base::Result<void>(const base::json::Val&)>& fill);

// The same into a record that declares its keys
// (static constexpr std::array<std::string_view, N> kJSONKeys) and is read
// by its readJSON.
template <typename T>
base::Result<void> decodeDevTermJSON(httpd::Request& r, T* out) {
  return decodeDevTermJSONBody(r, std::span<const std::string_view>(T::kJSONKeys),
                               [out](const base::json::Val& v) { return base::json::Read(v, out); });
}

// A success answer: 200, "application/json; charset=utf-8", "no-store",
// the JSON and a line feed ("<", ">" and "&" escaped inside strings).
// X-Content-Type-Options is not set here, unlike in the error answers: the
// listener puts it on every answer.
void writeDevTermJSONBytes(httpd::Response& w, std::string_view json);
template <typename T>
void writeDevTermJSON(httpd::Response& w, const T& v) {
  auto j = base::json::Encode(v);
  if (!j) {
    devTermFailJSON(w, "devterm encode answer", j.error());
    return;
  }
  writeDevTermJSONBytes(w, *j);
}

// The value parses as a media type (parameters allowed) whose type,
// lower-cased, is exactly "application/json".
bool isJSONContentType(std::string_view value);

}  // namespace webui
