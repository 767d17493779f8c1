// The console's answer shapes: plain-text and JSON failures, the mapping of
// service errors to statuses, HX-Trigger events, and the side-effect
// filter every write passes its service result through.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/httpd/httpd.h"

namespace webui {

// The read-only refusal's text.
inline constexpr std::string_view kReadOnlyText = "此 coord 为只读 standby,写操作已禁用";

// Plain text: the message and a line feed, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", any Content-Length set earlier removed.
void failWith(httpd::Response& w, std::string_view message, int status);
inline void failBadRequest(httpd::Response& w, std::string_view m) { failWith(w, m, 400); }
inline void failUnauthorized(httpd::Response& w, std::string_view m) { failWith(w, m, 401); }
inline void failForbidden(httpd::Response& w, std::string_view m) { failWith(w, m, 403); }
inline void failNotFound(httpd::Response& w, std::string_view m) { failWith(w, m, 404); }
inline void failMethodNotAllowed(httpd::Response& w, std::string_view m) { failWith(w, m, 405); }
inline void failInternal(httpd::Response& w, std::string_view m) { failWith(w, m, 500); }
inline void failUnavailable(httpd::Response& w, std::string_view m) { failWith(w, m, 503); }
// Logs "webui: <what>: <err>" and answers 500 "load failed".
void failInternalErr(httpd::Response& w, std::string_view what, const base::Error& err);

// The message and status a service error answers with.
std::pair<std::string, int> svcHTTPMessage(const base::Error& err);
void svcHTTPError(httpd::Response& w, const base::Error& err);
// 503 with the read-only text for the read-only refusal, else 500 message.
void terminalWriteError(httpd::Response& w, const base::Error& err, std::string_view message);
// A write that failed: logs "webui: <what>: <err>" and answers as
// terminalWriteError does. A failing status is what tells the console's
// script that nothing was saved: it shows the text in the open dialog's
// error slot, else in an error notice.
void writeFailed(httpd::Response& w, std::string_view what, const base::Error& err, std::string_view message);
// {"error":"<code>"} and a line feed, "application/json; charset=utf-8",
// "Cache-Control: no-store", "X-Content-Type-Options: nosniff".
void failJSON(httpd::Response& w, int status, std::string_view code);

// HX-Trigger with the names joined by "," when every name is plain
// (letters, digits, "_-.:"), else the JSON form mapping each to true.
// Nothing with no names.
void setHXTrigger(httpd::Response& w, const std::vector<std::string>& names);
// HX-Trigger as the JSON object of event name -> detail (raw JSON values),
// through hxHeaderJSON; on an encoding failure the header is left alone.
base::Result<> setHXTriggerJSON(httpd::Response& w, const std::map<std::string, base::json::RawValue>& events);
// The value encoded as JSON (sorted keys, <>& and U+2028/9 escaped), then
// made printable ASCII by asciiJSON.
template <typename T>
base::Result<std::string> hxHeaderJSON(const T& v);
// JSON made printable ASCII: every other character as \uXXXX (lower-case
// hex; above U+FFFF a surrogate pair; invalid UTF-8 as U+FFFD per byte).
std::string asciiJSON(std::string_view json);

// A committed write whose follow-ups failed (a side-effect error) is logged
// "webui: <label>: <err>" and counts as success; other errors pass.
std::optional<base::Error> logSideEffects(std::string_view label, std::optional<base::Error> err);

template <typename T>
base::Result<std::string> hxHeaderJSON(const T& v) {
  auto j = base::json::Encode(v);
  if (!j) return j;
  return asciiJSON(*j);
}

}  // namespace webui
