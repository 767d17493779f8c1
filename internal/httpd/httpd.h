// The HTTP platform: requests, responses, handlers and deferred answers.
//
// Handlers are plain synchronous functions run on the server's worker pool
// (never on an I/O thread); they may block. A handler may defer its answer
// and complete it later from any thread, holding no thread meanwhile.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace httpd {

class Request;
class Response;
using Handler = std::function<void(Request&, Response&)>;

// "http: request body too large": the body is longer than the caller's cap.
extern const base::Error ErrBodyTooLarge;
// The body of a request from a connection is handed over once.
extern const base::Error ErrBodyRead;
// The client went away or the connection failed while answering.
extern const base::Error ErrConnectionClosed;
// A streamed write did not finish before the write deadline.
extern const base::Error ErrWriteTimeout;

// Header fields with case-insensitive names, in the order they were added.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The first certificate of a verified client chain.
struct ClientCertificate {
  std::string CN;
  std::vector<std::string> O;
  std::vector<std::string> OU;
  // Lower-case hexadecimal without leading zeros.
  std::string Serial;
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;  // textual form: "10.0.0.1", "fd00::1"
  std::vector<std::string> URIs;
  std::string DER;  // the whole certificate, for parsers that need more
};

// A connection taken over by its handler (after answering 101 itself, for a
// WebSocket tunnel). One reader and one writer may block at the same time,
// each on its own thread; Close (or destruction) ends both. The object may
// outlive the handler call; it must not outlive the Server.
class HijackedConn {
 public:
  virtual ~HijackedConn() = default;
  // Up to n bytes (bytes the client sent after the request come first);
  // 0 at the end of the stream.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  virtual base::Result<> Write(std::string_view data) = 0;
  // The same without waiting: done runs on the connection's I/O thread and
  // must only hand work on. One read and one write in flight at a time; buf
  // stays the caller's until done runs.
  virtual void ReadAsync(char* buf, std::size_t n, std::function<void(base::Result<std::size_t>)> done) = 0;
  virtual void WriteAsync(std::string data, std::function<void(base::Result<>)> done) = 0;
  virtual void Close() = 0;
};

namespace detail {
class Exchange;
struct DeferredState;
struct Wire;
}  // namespace detail

class Request {
 public:
  // A request not tied to a connection (router tests, internal dispatch).
  // Fails on a target whose path is not a valid escaped path.
  static base::Result<Request> Make(std::string method, std::string target, Headers headers = {},
                                    std::string body = {});

  const std::string& Method() const { return method_; }
  // The request target as sent ("/v1/x?y=1").
  const std::string& Target() const { return target_; }
  // The decoded path ("%2F" decoded to "/"); routing uses the escaped form
  // segment by segment so an encoded slash stays inside its segment.
  const std::string& Path() const { return path_; }
  const std::string& EscapedPath() const { return raw_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  // The value of "{name}" in the pattern that routed this request, "" if none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  // The first value of a query parameter; "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;

  const Headers& Header() const { return headers_; }
  Headers& MutableHeader() { return headers_; }
  // "Host" as sent (HTTP/1.1 requires it).
  std::string Host() const { return headers_.Get("Host"); }
  // "ip:port", IPv6 in brackets.
  const std::string& RemoteAddr() const { return remote_addr_; }
  bool TLS() const { return tls_; }
  // The verified client certificate, or none.
  const std::optional<ClientCertificate>& ClientCert() const { return client_cert_; }
  // The value the listener was configured with (for example a plain-text mark).
  const std::any& ListenerValue() const;

  // Cancelled when the client goes away or the listener shuts down.
  base::Context& ctx() { return ctx_; }
  // Replaces the context (middleware adding a deadline).
  void SetContext(base::Context c) { ctx_ = std::move(c); }

  // The body, at most limit bytes; a longer body fails with ErrBodyTooLarge
  // (answer 413). The server has read it before the handler runs, under the
  // route's cap (ListenerConfig::body_limit), so this never waits on the
  // client. A request from a connection hands a body over once: a second
  // call fails with ErrBodyRead (a request without a body reads as "").
  base::Result<std::string> ReadBody(std::size_t limit) const;

  // The pattern of the innermost router that matched, "" when none did.
  // Routers set it before calling their handler; an outer wrapper reads it
  // after the call (metrics label).
  const std::string& Pattern() const { return pattern_; }
  void SetPattern(std::string p) { pattern_ = std::move(p); }

  // Values that middleware hands to handlers.
  void SetValue(std::string key, std::any value);
  const std::any* Value(std::string_view key) const;

  // Rewrites the path (prefix stripping); the escaped form must be valid.
  base::Result<> SetEscapedPath(std::string escaped);

  Request() = default;

 private:
  friend class detail::Exchange;
  std::string method_;
  std::string target_;
  std::string raw_path_;
  std::string path_;
  std::string raw_query_;
  Headers headers_;
  mutable std::string body_;
  // A connection's request with a body: the first ReadBody moves it out.
  bool body_once_ = false;
  mutable bool body_taken_ = false;
  std::string remote_addr_;
  bool tls_ = false;
  std::optional<ClientCertificate> client_cert_;
  std::shared_ptr<const std::any> listener_value_;
  base::Context ctx_ = base::Context::Background();
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string pattern_;
  std::vector<std::pair<std::string, std::any>> values_;
};

// A parked answer. Copies share one state; the first Complete wins. When
// every copy is dropped without completing, the client gets a 500.
class Deferred {
 public:
  Deferred() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // The request's context: cancelled when the client disconnects or the
  // listener shuts down, so the owner can drop its wait and answer.
  base::Context Context() const;

  // Completes the answer from any thread: fill runs on the worker pool with
  // the response to fill, as a handler would. Returns false when already
  // completed (fill is then not run).
  bool Complete(std::function<void(Response&)> fill);
  // The same, but fill runs on the calling thread (one of the caller's own,
  // never an I/O thread) and may stream: Flush and large writes send at
  // once and block while the client takes them. For long answers that must
  // not hold a worker.
  bool CompleteHere(std::function<void(Response&)> fill);
  // The same, but nothing leaves while fill runs (Flush and large writes
  // only buffer): the answer goes out whole once fill returns, without
  // waiting for it, and sent runs on an I/O thread once its last byte has
  // left or the connection failed (it must only hand work on). For answers
  // built a few at a time whose bytes in flight the caller bounds.
  bool CompleteHereThenSend(std::function<void(Response&)> fill, std::function<void()> sent);

  // Takes the answer over to complete it piece by piece without holding a
  // thread: the response to write with Response::WriteAsync and to end with
  // Finish (from any thread but an I/O thread). None when already completed
  // or when a shutdown closed the connection unanswered.
  std::optional<Response> Start();
  // Ends an answer taken over by Start (the connection closes instead when
  // the response was aborted). Never blocks.
  static void Finish(Response& w);

  // Whether the connection is closed (the client left, or the server closed
  // it): an answer would reach nobody, so fill may skip building it. Once
  // true it stays true.
  bool ClientGone() const;

 private:
  friend class Response;
  explicit Deferred(std::shared_ptr<detail::DeferredState> s) : state_(std::move(s)) {}
  bool completeHere(std::function<void(Response&)> fill, bool buffered, std::function<void()> sent);
  std::shared_ptr<detail::DeferredState> state_;
};

class Response {
 public:
  // A response that only records (tests, buffering middleware).
  Response();
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  // Response headers; changes after the status is sent are ignored.
  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }
  // The first call wins; later calls are ignored.
  void WriteHeader(int status);
  // Appends to the body (status 200 when none was written). Large bodies
  // start streaming on their own; the error is the connection's.
  base::Result<> Write(std::string_view data);
  // The same, taking data over instead of copying it when nothing is
  // buffered yet.
  base::Result<> WriteMoved(std::string data);
  // Sends the status, headers and the body so far now (streaming).
  base::Result<> Flush();
  // Sends the status and headers when not yet sent, the body so far and
  // data, without waiting: done runs on an I/O thread once the bytes left or
  // the write failed, and must only hand work on. One at a time; after a
  // failure the caller aborts the answer. For answers that stream without
  // holding a thread (Deferred::Start). A recorder keeps the bytes and calls
  // done at once.
  void WriteAsync(std::string data, std::function<void(base::Result<>)> done);
  // Ends the answer by closing the connection instead of finishing it: the
  // client sees a body cut short (a declared length not met) and the
  // connection is not reused.
  void Abort() { failed_ = true; }
  // Deadline for each later write to the client (streaming); none by default.
  void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> d) { write_deadline_ = d; }

  int Status() const { return status_ == 0 ? 200 : status_; }
  bool WroteHeader() const { return status_ != 0; }
  // The body buffered and not yet sent (all of it for a recorder).
  const std::string& Body() const { return body_; }
  bool Streaming() const { return head_sent_; }

  // Parks the answer: the handler returns at once and the connection waits,
  // holding no thread, until the handle is completed. Fails (empty handle)
  // once anything was written or on a recorder without a connection.
  httpd::Deferred Defer();
  bool IsDeferred() const { return deferred_; }

  // Runs fn on a worker once the answer is complete: at the end of the
  // handler, or, for a deferred answer, at the end of its completion (the
  // request metrics see the final status). A recorder runs them when it is
  // destroyed. Not run for a hijacked connection.
  void OnFinish(std::function<void(const Response&)> fn);

  // Runs fn once, just before the status and headers leave: at the first
  // Flush or streamed write, at the end of the handler (or of a deferred
  // completion), or before a Hijack. It may change the headers and the
  // status, and must write nothing. Hooks run in the order they were added.
  // A recorder runs them on Flush.
  void BeforeHead(std::function<void(Response&)> fn);

  // Takes the connection over: the server writes nothing more on it and
  // forgets it (graceful shutdown does not wait for it). Fails once
  // anything was written, or on a recorder.
  base::Result<std::unique_ptr<HijackedConn>> Hijack();

 private:
  friend class detail::Exchange;
  friend class httpd::Deferred;
  explicit Response(std::shared_ptr<detail::Exchange> ex);
  base::Result<> send_head_and_body(bool final);
  // The bytes that send the head (when not yet sent) and the buffered body,
  // which is moved, not copied, behind the head; the body buffer is empty
  // after.
  detail::Wire take_wire(bool final);
  void run_before_head();

  std::shared_ptr<detail::Exchange> ex_;
  Headers headers_;
  int status_ = 0;
  std::string body_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool deferred_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
  bool completing_ = false;  // filled by Deferred::CompleteHere: cannot defer again
  std::function<void()> sent_;  // Deferred::CompleteHereThenSend's hook
  std::vector<std::function<void(const Response&)>> local_finish_;  // recorder only
  std::vector<std::function<void(Response&)>> local_before_head_;   // recorder only
  std::optional<std::chrono::steady_clock::time_point> write_deadline_;
};

// While one lives on a thread, the answers that thread ends (a deferred
// completion, CompleteHereThenSend above all) are handed to the I/O threads
// together at Flush or at its end instead of one hand-off each: an I/O
// thread wakes once for all of them. For a thread that builds answers in a
// row; never on an I/O thread, and never while the thread waits for one of
// the held answers to leave. Nested batches hand over at the outermost end.
class SendBatch {
 public:
  SendBatch();
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;
  // Hands over what is held so far.
  void Flush();
  // Answers held on this thread.
  static std::size_t Held();

 private:
  bool outer_ = false;
};

// Answers text/plain as Go's http.Error does: the text and a line feed,
// "X-Content-Type-Options: nosniff".
void Error(Response& w, std::string_view text, int status);
// Every answer of next, whoever writes it (a gate's refusal too), says
// "Cache-Control: no-store": for answers that carry a token, a key or a
// private key, which no cache on the way may keep.
Handler NoStore(Handler next);
// 301/302/307/308 with Location (an HTML note for GET and HEAD, as Go).
void Redirect(Request& r, Response& w, std::string_view url, int status);
// "OK", "Not Found", ... ("" for unknown codes).
std::string_view StatusText(int status);

}  // namespace httpd
