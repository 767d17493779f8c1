// Request, Response, Headers and the deferred handle: everything of a
// message that does not touch the network.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iterator>

#include "internal/base/log.h"
#include "internal/httpd/escape.h"
#include "internal/httpd/exchange.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/sendlimit.h"

namespace httpd {

// ReadBody returns the first two of these. ErrConnectionClosed answers Write, Flush and WriteAsync
// once an earlier send has set failed_.
const base::Error ErrBodyTooLarge("http: request body too large");
const base::Error ErrBodyRead("httpd: request body already read");
const base::Error ErrConnectionClosed("httpd: connection closed");
const base::Error ErrWriteTimeout("httpd: write deadline exceeded");

namespace {

// ASCII header names and HTML tags are compared without regard to case. The cast to unsigned char
// is needed because std::tolower is undefined for negative values, which a plain char may hold.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and gives nullopt for the whole string at the first bad escape, never a
// partial result. "%4a" becomes 4 * 16 + 10 = 74, the letter J. plus_is_space separates query
// rules from path rules, where '+' stays a plus.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside s before they are read: "%4a" at i = 0 passes with size 3,
      // while "%4" has size 2 and is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A header name must be a token; values lose CR and LF (Go writes them as spaces).
bool valid_field_name(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

// A CR or LF left in a value would end the header line early and let the rest pass as another
// header, so each becomes one space: "a\r\nb" is written as "a  b".
void append_clean_value(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// False for 1xx, 204 and 304. Write and WriteAsync refuse data for these, and take_wire drops
// Content-Length and the body.
bool body_allowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// A small stand-in for Go's content sniffing: HTML, plain UTF-8 text or bytes.
std::string sniff(std::string_view body) {
  std::string_view b = body.substr(0, 512);
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  std::string_view t = b.substr(i);
  static constexpr std::string_view html_sigs[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                                   "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR",
                                                   "<P", "<!--"};
  for (auto sig : html_sigs) {
    // The strict size test guarantees that t[sig.size()] exists. The byte after the signature must
    // be a space or '>', so "<a href" matches "<A" but "<article>" does not, and "<BODY>" fails at
    // "<B" and matches at its own entry.
    if (t.size() > sig.size() && iequals(t.substr(0, sig.size()), sig) &&
        (t[sig.size()] == ' ' || t[sig.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  for (unsigned char c : b) {
    // Control bytes other than tab, LF, CR, form feed and ESC mark the body as binary. Bytes of
    // 0x80 and above pass, so UTF-8 text counts as text.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Formatted once a second per thread, not for every answer.
const std::string& http_date() {
  // Per-thread storage needs no lock. The returned reference names this thread's text, which a
  // later call may rewrite, so a caller that keeps the date must copy it.
  thread_local std::time_t formatted = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    formatted = now;
  }
  return text;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
// Falls back to the input unchanged when an escape is bad, for callers that need some text rather
// than an error.
std::string PathUnescapeOr(std::string_view s) {
  auto r = unescape(s, false);
  return r ? std::move(*r) : std::string(s);
}
std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

// ---- Headers

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return v;
  }
  return {};
}

// Unlike Get, this tells a missing header (nullopt) from one present with an empty value. Both
// give the first match in the order of the fields.
std::optional<std::string> Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return iequals(f.first, name); });
}

// Removes every field of that name in any case, then appends one, so the header moves to the end
// of the list. The value must not be a view into a field being replaced, since Del runs first.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

// ---- Request

base::Result<Request> Request::Make(std::string method, std::string target, Headers headers, std::string body) {
  Request r;
  r.method_ = std::move(method);
  r.target_ = std::move(target);
  r.headers_ = std::move(headers);
  r.body_ = std::move(body);
  std::string_view t = r.target_;
  if (t != "*" && !t.starts_with("/")) {
    // Absolute form: "http://host/path?q".
    auto scheme = t.find("://");
    if (scheme == std::string_view::npos) return base::Fail(fmt::format("httpd: invalid request target \"{}\"", t));
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  std::string_view path = t, query;
  if (auto q = t.find('?'); q != std::string_view::npos) {
    path = t.substr(0, q);
    query = t.substr(q + 1);
  }
  if (t == "*") path = "*";
  r.raw_query_ = std::string(query);
  TRY(r.SetEscapedPath(std::string(path)));
  return r;
}

// Decoding comes first, so a bad escape leaves both path_ and raw_path_ as they were. Keeping the
// raw form preserves what decoding loses, such as "%2F" against "/".
base::Result<> Request::SetEscapedPath(std::string escaped) {
  auto decoded = PathUnescape(escaped);
  if (!decoded) return base::Fail(fmt::format("httpd: invalid URL escape in \"{}\"", escaped));
  path_ = std::move(*decoded);
  raw_path_ = std::move(escaped);
  return {};
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

// Names are unique here: an existing one is overwritten in place. The match is exact, unlike that
// of header names.
void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(name, std::move(value));
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  // Go's url.ParseQuery: pairs split on '&', a pair with ';' or a bad escape is skipped.
  std::vector<std::string> out;
  std::string_view q = raw_query_;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // q moves past this pair before any check, so each continue below still makes progress and the
    // loop ends.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair, v;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto key = QueryUnescape(k);
    // The decoded key is compared, so "a%62=1" answers to the name "ab". A pair without '=' has an
    // empty value and still counts as present, which HasQuery relies on.
    if (!key || *key != name) continue;
    auto val = QueryUnescape(v);
    if (!val) continue;
    out.push_back(std::move(*val));
  }
  return out;
}

std::string Request::Query(std::string_view name) const {
  auto v = QueryValues(name);
  return v.empty() ? std::string() : std::move(v.front());
}

bool Request::HasQuery(std::string_view name) const { return !QueryValues(name).empty(); }

// The static empty value gives the reference something lasting to name when the listener has no
// value.
const std::any& Request::ListenerValue() const {
  static const std::any none;
  return listener_value_ ? *listener_value_ : none;
}

// A refusal for size comes before body_taken_ is set, so the caller may try again with a larger
// limit. With body_once_ set, the first successful read uses the body up and later ones get
// ErrBodyRead; otherwise each read returns a copy.
base::Result<std::string> Request::ReadBody(std::size_t limit) const {
  if (body_taken_) return base::Fail(ErrBodyRead);
  if (body_.size() > limit) return base::Fail(ErrBodyTooLarge);
  if (!body_once_) return body_;
  body_taken_ = true;
  return std::move(body_);
}

void Request::SetValue(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into values_, so it should not be kept across SetValue: storing under the same
// key replaces the value it points to. Null means the key was never set.
const std::any* Request::Value(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// ---- Deferred

base::Context Deferred::Context() const { return state_ ? state_->ctx : base::Context::Background(); }

bool Deferred::Complete(std::function<void(Response&)> fill) {
  // The exchange on done makes exactly one of Complete, CompleteHere, CompleteHereThenSend and
  // Start win, even from several threads. The others, and calls on an empty handle, report failure
  // and touch nothing.
  if (!state_ || state_->done.exchange(true)) return false;
  auto ex = state_->ex;
  // The job holds its own references to the state and the exchange, so the caller may drop its
  // handle before a worker runs it.
  ex->RunOnWorker([st = state_, ex, fill = std::move(fill)] {
    Response w = detail::Exchange::NewResponse(ex);
    w.deferred_ = true;  // a completion cannot defer again
    // Not when a shutdown has closed the connection unanswered.
    if (fill && ex->BeginDeferredAnswer(*st)) fill(w);
    // The flag must be cleared before End, which returns at once for a deferred response. While it
    // was set, Write and Flush only collected the body. End runs even when fill was skipped, so
    // the exchange is still finished.
    w.deferred_ = false;
    detail::Exchange::End(w);
  });
  return true;
}

bool Deferred::CompleteHere(std::function<void(Response&)> fill) { return completeHere(std::move(fill), false, {}); }

bool Deferred::CompleteHereThenSend(std::function<void(Response&)> fill, std::function<void()> sent) {
  return completeHere(std::move(fill), true, std::move(sent));
}

// Runs fill on the calling thread. completing_ makes Defer return an empty handle. Unbuffered, a
// large body starts to leave during fill; buffered, nothing is sent until End, which hands sent to
// the exchange's Finish along with the last bytes.
bool Deferred::completeHere(std::function<void(Response&)> fill, bool buffered, std::function<void()> sent) {
  if (!state_ || state_->done.exchange(true)) return false;
  Response w = detail::Exchange::NewResponse(state_->ex);
  w.completing_ = true;
  w.deferred_ = buffered;  // a buffered answer is held whole, as a worker's completion is
  // Paced as the worker's completions are while the listener shuts down
  // (this thread waits its turn).
  if (fill && state_->ex->BeginDeferredAnswer(*state_)) fill(w);
  w.deferred_ = false;
  w.sent_ = std::move(sent);
  detail::Exchange::End(w);
  return true;
}

// Hands the open response to the caller, who must pass it to Finish when done; unlike the
// fill-based calls, nothing here ends it. Writes stream as usual because deferred_ stays false.
std::optional<Response> Deferred::Start() {
  if (!state_ || state_->done.exchange(true)) return std::nullopt;
  Response w = detail::Exchange::NewResponse(state_->ex);
  w.completing_ = true;
  if (state_->claimed.exchange(true)) {  // closed unanswered by a shutdown
    detail::Exchange::End(w);
    return std::nullopt;
  }
  return w;
}

void Deferred::Finish(Response& w) { detail::Exchange::End(w); }

bool Deferred::ClientGone() const { return state_ && state_->ex->closed.load(); }

// done is set as soon as a handle begins an answer, so only an unanswered request gets the 500.
// The exchange is copied to a local because this object is gone by the time the worker runs.
detail::DeferredState::~DeferredState() {
  if (done.load()) return;
  // Every handle was dropped without an answer: the client must not hang.
  auto e = ex;
  e->RunOnWorker([e] {
    Response w = Exchange::NewResponse(e);
    Error(w, "Internal Server Error", 500);
    Exchange::End(w);
  });
}

// ---- Response

Response::Response() = default;
// Only a response without an exchange runs its hooks here; otherwise End does. A moved-from
// response has an empty list, so the hooks are not run twice.
Response::~Response() {
  auto hooks = std::move(local_finish_);
  for (auto& fn : hooks) fn(*this);
}

// With an exchange the hook is stored there rather than in this object, so it survives a Defer:
// the completion builds a new Response on the same exchange and End finds the hook. A null
// function is ignored.
void Response::OnFinish(std::function<void(const Response&)> fn) {
  if (!fn) return;
  if (ex_) ex_->finish_hooks.push_back(std::move(fn));
  else local_finish_.push_back(std::move(fn));
}
void Response::BeforeHead(std::function<void(Response&)> fn) {
  if (!fn) return;
  if (ex_) ex_->before_head_hooks.push_back(std::move(fn));
  else local_before_head_.push_back(std::move(fn));
}

void Response::run_before_head() {
  auto& pending = ex_ ? ex_->before_head_hooks : local_before_head_;
  // The list is taken out before the loop, so a hook may register another without disturbing the
  // iteration, and no hook runs twice.
  auto hooks = std::move(pending);
  pending.clear();
  for (auto& fn : hooks) fn(*this);
}

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::Response(std::shared_ptr<detail::Exchange> ex) : ex_(std::move(ex)) {}

// The first valid status wins and 0 means none chosen yet. A code outside 100 to 999 is logged and
// leaves 0, so a later Write or End settles on 200.
void Response::WriteHeader(int status) {
  if (status_ != 0 || head_sent_) return;
  if (status < 100 || status > 999) {
    base::Logf("httpd: invalid WriteHeader code {}", status);
    return;
  }
  status_ = status;
}

base::Result<> Response::Write(std::string_view data) {
  if (failed_) return base::Fail(ErrConnectionClosed);
  if (status_ == 0) status_ = 200;
  if (!body_allowed(status_)) return data.empty() ? base::Result<>{} : base::Fail(std::string("http: request method or response status code does not allow body"));
  body_.append(data);
  // Below 65536 bytes the body stays in memory, so End can state its exact Content-Length. Writes
  // of 40000 and 30000 bytes reach 70000 and flush, which commits the head before the total is
  // known.
  if (ex_ && !deferred_ && body_.size() >= 64 * 1024) return Flush();
  return {};
}

base::Result<> Response::WriteMoved(std::string data) {
  // Taking over the string saves a copy, but only while body_ is empty; otherwise it would discard
  // earlier data, so Write appends instead.
  if (!body_.empty() || failed_) return Write(data);
  if (status_ == 0) status_ = 200;
  if (!body_allowed(status_)) return data.empty() ? base::Result<>{} : base::Fail(std::string("http: request method or response status code does not allow body"));
  body_ = std::move(data);
  if (ex_ && !deferred_ && body_.size() >= 64 * 1024) return Flush();
  return {};
}

// Without an exchange there is nothing to send, yet the before-head hooks run so their header
// changes show. A deferred response returns success with its body still held.
base::Result<> Response::Flush() {
  if (failed_) return base::Fail(ErrConnectionClosed);
  if (!ex_) run_before_head();
  if (!ex_ || deferred_) return {};
  return send_head_and_body(false);
}

// Turns the buffered state into bytes to send: the head on the first call, then the body, framed
// as a chunk if needed. final says no more body follows. body_ is empty afterwards, so each byte
// is taken once.
detail::Wire Response::take_wire(bool final) {
  detail::Wire out;
  out.unsent_limit = ex_->unsent_limit;
  bool close = !ex_->keep_alive || ex_->closing.load();
  if (!head_sent_) {
    // Hooks run before any default is applied, so they can still set the status and headers, and
    // what they set is respected below.
    run_before_head();
    if (status_ == 0) status_ = 200;
    const bool allowed = body_allowed(status_);
    if (!headers_.Has("Date")) headers_.Set("Date", http_date());
    if (allowed && !headers_.Has("Content-Type") && !body_.empty() && !headers_.Has("Transfer-Encoding"))
      headers_.Set("Content-Type", sniff(body_));
    if (iequals(headers_.Get("Connection"), "close")) close = true;
    // A handler's own Transfer-Encoding is dropped because the framing is decided here and must
    // match the bytes written. It still suppressed the sniffing above.
    headers_.Del("Transfer-Encoding");
    if (!allowed) {
      headers_.Del("Content-Length");
      body_.clear();
    } else if (final) {
      // The whole body is in hand, so its size is exact. For HEAD with nothing written the length
      // is left out rather than claimed as 0; a HEAD handler that did write gets the real length,
      // though the body is not sent.
      if (!headers_.Has("Content-Length") && !(ex_->head && body_.empty())) headers_.Set("Content-Length", std::to_string(body_.size()));
    } else if (!headers_.Has("Content-Length")) {
      // More body may follow with no declared length: HTTP/1.1 gets chunks, while an older client
      // can only learn the end from the connection closing.
      if (ex_->http11) {
        headers_.Set("Transfer-Encoding", "chunked");
        chunked_ = true;
      } else {
        close = true;  // the body ends with the connection
      }
    }
    if (close) headers_.Set("Connection", "close");
    else if (!ex_->http11) headers_.Set("Connection", "keep-alive");
    // Room for a chunk's size line after the head.
    out.head = detail::SerializeHead(status_, headers_, chunked_ ? 32 : 0);
    head_sent_ = true;
    // send_head_and_body reads keep_alive after this call to decide whether Finish closes the
    // connection.
    if (close) ex_->keep_alive = false;
  }
  // An empty body must not be written as a chunk, because a chunk of size zero ends the message. A
  // 65536-byte body gets the size line "10000"; after the first call, out.head holds just that
  // line.
  if (!ex_->head && !body_.empty()) {
    if (chunked_) {
      fmt::format_to(std::back_inserter(out.head), "{:x}\r\n", body_.size());
      out.tail = "\r\n";
    }
    out.body = std::move(body_);
  }
  body_.clear();
  if (final && chunked_ && !ex_->head) out.tail += "0\r\n\r\n";
  return out;
}

// The final send goes through Finish and reports success here. Earlier sends return their result,
// and a failure sets failed_, after which writes are refused and End closes the connection.
base::Result<> Response::send_head_and_body(bool final) {
  detail::Wire out = take_wire(final);
  if (final) {
    // Hooks added after the head had left never run. They go before the
    // connection may take its next request, whose handler adds its own.
    ex_->before_head_hooks.clear();
    ex_->Finish(std::move(out), !ex_->keep_alive, write_deadline_, std::move(sent_));
    return {};
  }
  auto r = ex_->Send(std::move(out), write_deadline_);
  if (!r) failed_ = true;
  return r;
}

// Sends what is buffered plus data at once, whatever the size, and reports through done. Refusals,
// and responses without an exchange, call done before this function returns, so the caller must be
// ready for that.
void Response::WriteAsync(std::string data, std::function<void(base::Result<>)> done) {
  if (failed_) return done(base::Fail(ErrConnectionClosed));
  if (status_ == 0) status_ = 200;
  if (!body_allowed(status_) && !data.empty())
    return done(base::Fail(std::string("http: request method or response status code does not allow body")));
  if (body_.empty()) body_ = std::move(data);
  else body_.append(data);
  if (!ex_) {
    run_before_head();
    return done({});
  }
  detail::Wire out = take_wire(false);
  ex_->SendAsync(std::move(out), write_deadline_, std::move(done));
}

// Works only on an untouched response: a status, a body or a sent head gives an empty handle,
// whose completions return false. Setting deferred_ makes the End that follows the handler leave
// the exchange open for the handle.
httpd::Deferred Response::Defer() {
  if (!ex_ || deferred_ || completing_ || head_sent_ || status_ != 0 || !body_.empty()) return {};
  auto st = std::make_shared<detail::DeferredState>();
  st->ex = ex_;
  st->ctx = ex_->ctx;
  deferred_ = true;
  ex_->Park(st);
  return httpd::Deferred(st);
}

base::Result<std::unique_ptr<HijackedConn>> Response::Hijack() {
  if (!ex_ || deferred_ || hijacked_ || head_sent_ || status_ != 0 || !body_.empty())
    return base::Fail(std::string("httpd: response already started; cannot hijack"));
  run_before_head();
  // End sees this flag and returns without sending anything; the finish hooks registered by then
  // are dropped unrun.
  hijacked_ = true;
  return ex_->Hijack();
}

// ---- Exchange helpers

namespace detail {

Request& Exchange::Fill(Request& r, Headers headers, std::string body, std::string remote,
                        bool tls, std::optional<ClientCertificate> cert,
                        std::shared_ptr<const std::any> listener_value, base::Context ctx) {
  r.headers_ = std::move(headers);
  // Must be computed before body is moved out on the next line, or it would look at a moved-from
  // string.
  r.body_once_ = !body.empty();  // an empty one reads as "" every time, as before
  r.body_ = std::move(body);
  r.remote_addr_ = std::move(remote);
  r.tls_ = tls;
  r.client_cert_ = std::move(cert);
  r.listener_value_ = std::move(listener_value);
  r.ctx_ = std::move(ctx);
  return r;
}

Response Exchange::NewResponse(std::shared_ptr<Exchange> ex) { return Response(std::move(ex)); }

// Kept on the exchange and copied into every Wire that take_wire builds, so it applies to sends
// made after this call. A response without an exchange ignores it.
void Exchange::LimitUnsent(Response& w, std::size_t bytes) {
  if (w.ex_) w.ex_->unsent_limit = bytes;
}

// Closes an answer exactly where it is owned: false means it was deferred, hijacked or has no
// exchange, true that it was handed to Finish here.
bool Exchange::End(Response& w) {
  if (w.deferred_ || !w.ex_) return false;
  // Taken out before Finish, since the connection may then start its next request, whose handler
  // adds hooks to this same list.
  auto hooks = std::move(w.ex_->finish_hooks);
  w.ex_->finish_hooks.clear();
  if (w.hijacked_) return false;
  if (w.failed_) {
    w.ex_->before_head_hooks.clear();  // a failed answer sent no head; the connection's next request starts clean
    w.ex_->Finish({}, true, std::nullopt, std::move(w.sent_));
  } else {
    if (w.status_ == 0) w.status_ = 200;
    (void)w.send_head_and_body(true);
  }
  // These run after the answer has been handed over, so they can observe the status but no longer
  // change what is sent.
  for (auto& fn : hooks) fn(w);
  return true;
}

// The size is only a reservation: 4 per field covers ": " and the line end, and room lets a chunk
// size line follow without growing the string. Fields whose name is not a valid token are left
// out. An unknown status keeps the space with an empty reason.
std::string SerializeHead(int status, const Headers& h, std::size_t room) {
  std::size_t size = 32 + room;
  for (const auto& [k, v] : h.All()) size += k.size() + v.size() + 4;
  std::string out;
  out.reserve(size);
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {:03d} {}\r\n", status, StatusText(status));
  for (const auto& [k, v] : h.All()) {
    if (!valid_field_name(k)) continue;
    out += k;
    out += ": ";
    append_clean_value(out, v);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace detail

// ---- helpers

void LimitUnsent(Response& w, std::size_t bytes) { detail::Exchange::LimitUnsent(w, bytes); }

// Content-Length goes first because a handler may have set it for a different body. If a status
// was already chosen, WriteHeader keeps it and the text joins whatever is buffered.
void Error(Response& w, std::string_view text, int status) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

Handler NoStore(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    // Setting the header in a hook rather than before next lets it override any Cache-Control the
    // handler sets, since hooks run just before the head is built.
    w.BeforeHead([](Response& out) { out.Header().Set("Cache-Control", "no-store"); });
    next(r, w);
  };
}

void Redirect(Request& r, Response& w, std::string_view url, int status) {
  // Read before this function sets Content-Type itself; testing later would always find one and
  // suppress the body. A caller that chose its own type gets no generated link.
  const bool had_ct = w.Header().Has("Content-Type");
  w.Header().Set("Location", url);
  if (!had_ct && (r.Method() == "GET" || r.Method() == "HEAD")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!had_ct && r.Method() == "GET") {
    // The URL goes into both a quoted attribute context and markup, so quotes are escaped as well
    // as angle brackets and ampersands. Location keeps the unescaped form.
    std::string esc;
    for (char c : url) {
      switch (c) {
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '&': esc += "&amp;"; break;
        case '"': esc += "&#34;"; break;
        case '\'': esc += "&#39;"; break;
        default: esc += c;
      }
    }
    (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", esc, StatusText(status)));
  }
}

// Gives an empty view for codes not listed, which SerializeHead and Redirect write as empty text.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace httpd
