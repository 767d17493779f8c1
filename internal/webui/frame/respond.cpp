// The console's failure answers, the mapping of service errors to statuses
// and texts, and the HX-Trigger events.
#include "internal/webui/frame/respond.h"

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/webui/frame/readfail.h"

namespace webui {

namespace {

// Accepts names that can stand in a comma-separated list as they are; a comma or a space inside
// one would change how the list reads.
bool plain_event(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                    c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The code point of the UTF-8 sequence at s[i] and its length; an invalid
// sequence is U+FFFD of one byte.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Checks the bounds as well as the continuation bits, so at(k) may be used only after cont(k)
  // has held.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) return {b0, 1};
  // Starting at 0xC2 leaves out 0xC0 and 0xC1, which could only begin overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | at(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Refuses overlong forms and surrogates. For the bytes E5 AF 86 the parts are 0x5000, 0xBC0
    // and 0x06, giving U+5BC6.
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {c, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (c >= 0x10000 && c <= 0x10FFFF) return {c, 4};
  }
  // Moving on by one byte keeps the caller's loop advancing and lets it pick up at the next valid
  // sequence.
  return {0xFFFD, 1};
}

}  // namespace

void failWith(httpd::Response& w, std::string_view message, int status) { httpd::Error(w, message, status); }

void logReadFailure(std::string_view what, const base::Error& err) {
  if (base::Is(err, base::ErrCanceled)) {
    base::Logf("webui: {}: request cancelled before its answer (client gone or server closing)", what);
    return;
  }
  base::Logf("webui: {}: {}", what, err.Text());
}

void failInternalErr(httpd::Response& w, std::string_view what, const base::Error& err) {
  logReadFailure(what, err);
  // The error's detail goes to the log alone; the client gets a fixed text.
  failWith(w, "load failed", 500);
}

std::pair<std::string, int> svcHTTPMessage(const base::Error& err) {
  // Tested before the code lookup, so a standby's refusal gets the read-only text and 503 whatever
  // its code is.
  if (coordsvc::Is(err, coordsvc::ErrStandbyReadOnly)) return {std::string(kReadOnlyText), 503};
  const coordsvc::Error* e = coordsvc::AsError(err);
  if (!e) return {err.Text(), 500};
  static const std::map<std::string, int, std::less<>> statuses = {
      {"duplicate", 409}, {"forbidden", 403}, {"not_found", 404}, {"bad_params", 400}, {"bad_request", 400}};
  auto it = statuses.find(e->Code);
  // A code outside the table keeps its message but answers 500.
  return {e->Msg, it == statuses.end() ? 500 : it->second};
}

void svcHTTPError(httpd::Response& w, const base::Error& err) {
  auto [msg, status] = svcHTTPMessage(err);
  failWith(w, msg, status);
}

void terminalWriteError(httpd::Response& w, const base::Error& err, std::string_view message) {
  if (coordsvc::Is(err, coordsvc::ErrStandbyReadOnly)) return failWith(w, kReadOnlyText, 503);
  failWith(w, message, 500);
}

void writeFailed(httpd::Response& w, std::string_view what, const base::Error& err, std::string_view message) {
  base::Logf("webui: {}: {}", what, err.Text());
  terminalWriteError(w, err, message);
}

void failJSON(httpd::Response& w, int status, std::string_view code) {
  // A length set earlier for another body would not fit this one.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(fmt::format("{{\"error\":{}}}\n", base::json::Quote(code)));
}

// One name that is not plain switches the whole header to the JSON form, where each name becomes a
// key with the value true; duplicates merge there. An empty list leaves any header already set
// untouched.
void setHXTrigger(httpd::Response& w, const std::vector<std::string>& names) {
  if (names.empty()) return;
  bool plain = true;
  for (const auto& n : names) plain = plain && plain_event(n);
  if (plain) {
    w.Header().Set("HX-Trigger", fmt::format("{}", fmt::join(names, ",")));
    return;
  }
  std::map<std::string, base::json::RawValue> events;
  for (const auto& n : names) events[n] = base::json::RawValue{"true"};
  (void)setHXTriggerJSON(w, events);
}

base::Result<> setHXTriggerJSON(httpd::Response& w, const std::map<std::string, base::json::RawValue>& events) {
  auto v = hxHeaderJSON(events);
  // On failure the header stays as it was and the error goes to the caller.
  if (!v) return std::unexpected(v.error());
  w.Header().Set("HX-Trigger", *v);
  return {};
}

// Makes JSON fit for a header value. Non-ASCII characters occur only inside JSON strings, where an
// escape means the same. The input must have no line breaks or tabs between tokens, as these would
// be escaped too and spoil the JSON.
std::string asciiJSON(std::string_view json) {
  bool printable = true;
  for (char c : json) printable = printable && c >= 0x20 && c <= 0x7E;
  if (printable) return std::string(json);
  std::string out;
  out.reserve(json.size() + 16);
  for (std::size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (c >= 0x20 && c <= 0x7E) {
      out.push_back(c);
      ++i;
      continue;
    }
    auto [cp, n] = decode(json, i);
    i += n;
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    }
  }
  return out;
}

// An error that IsSideEffect accepts is logged and turned into nullopt, so the caller goes on as
// after a success. Any other comes back unlogged, for the caller to report.
std::optional<base::Error> logSideEffects(std::string_view label, std::optional<base::Error> err) {
  if (!err) return std::nullopt;
  if (coordsvc::IsSideEffect(*err)) {
    base::Logf("webui: {}: {}", label, err->Text());
    return std::nullopt;
  }
  return err;
}

}  // namespace webui
