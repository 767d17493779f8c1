// The libcurl side of httpx: the easy and multi handles, their callbacks,
// the bounded one-shot GET and the pooled host client. No other file of the
// program drives libcurl.
#include "internal/httpx/transport.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <stop_token>

namespace httpx {
namespace {

// libcurl's one initialisation, done once for the process; its outcome.
CURLcode globalInit() {
  // A static local is initialised once even when several threads arrive together; the others wait
  // and then get the same code.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

// What one Get has collected. The body does not grow past limit, and cut records that more data
// was offered than fitted.
struct getSink {
  std::string body;
  std::size_t limit = 0;
  bool cut = false;
};

std::size_t onGetBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<getSink*>(user);
  const std::size_t len = size * n;
  // Cannot wrap below zero, as the body never exceeds the limit. With a limit of 10, 8 bytes held
  // and 5 arriving, room is 2: two bytes are kept and the transfer is cut. Data that fills the
  // limit exactly is not a cut.
  const std::size_t room = s->limit - s->body.size();
  if (len > room) {
    // The limit is reached: keep what fits and end the transfer.
    s->body.append(data, room);
    s->cut = true;
    // Any count other than len makes libcurl fail with CURLE_WRITE_ERROR. Here len is at least 1,
    // so 0 is such a count.
    return 0;
  }
  s->body.append(data, len);
  return len;
}

}  // namespace

// Fails outright only when there is no outcome to report: a handle could not be set up, ctx ended
// first or the multi handle broke. Any finished transfer gives a Fetched, with its trouble in
// TransferErr, and an HTTP error status is not an error here.
base::Result<Fetched> Get(const base::Context& ctx, const std::string& url, base::Duration limit,
                          std::size_t readLimit) {
  CURL* h = curl_easy_init();
  if (!h) return base::Fail(base::Error("curl init failed"));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> owned(h, &curl_easy_cleanup);
  getSink sink{.limit = readLimit};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // A redirect is handed back with its own status and is not followed.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onGetBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  // The transfer runs on a multi handle of its own so that the end of ctx
  // can wake its wait at once.
  CURLM* m = curl_multi_init();
  if (!m) return base::Fail(base::Error("curl init failed"));
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(m, &curl_multi_cleanup);
  if (curl_multi_add_handle(m, h) != CURLM_OK) return base::Fail(base::Error("curl init failed"));
  std::optional<CURLcode> result;
  CURLMcode mc = CURLM_OK;
  {
    // curl_multi_wakeup may be called from another thread while this one polls. The block ends the
    // callback's life before the multi handle is cleaned up, and its destructor waits for a call
    // in progress, so the wake cannot reach a freed handle.
    std::stop_callback wake(ctx.StopToken(), [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      mc = curl_multi_perform(m, &running);
      // Checked after the perform step, so a transfer that completes as ctx ends still has its
      // result queued and reports it.
      if (mc != CURLM_OK || running == 0 || ctx.Done()) break;
      int waitMs = 1000;
      if (auto d = ctx.Deadline()) {
        // Rounding up keeps the loop from spinning on waits of 0 ms in the last fraction: 0.3 ms
        // left waits 1 ms, 5 s left waits 1000 ms, and a deadline already past waits 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - base::Context::Clock::now()).count();
        waitMs = static_cast<int>(std::clamp<std::int64_t>(left, 0, waitMs));
      }
      mc = curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
      if (mc != CURLM_OK) break;
    }
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    // The result is copied out before the handle is removed, because removing it invalidates its
    // messages.
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  }
  curl_multi_remove_handle(m, h);
  // No result means the loop was left early. The context's error goes first, and the multi
  // handle's own code explains the rest.
  if (!result) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    return base::Fail(std::string(curl_multi_strerror(mc)));
  }
  const CURLcode rc = *result;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Fetched out{.StatusCode = static_cast<int>(status), .Body = std::move(sink.body)};
  // A write error that the sink caused on purpose is a success with a shortened body. Any other
  // failure keeps the part of the body that arrived and sets TransferErr beside it.
  out.Truncated = rc == CURLE_WRITE_ERROR && sink.cut;
  if (rc != CURLE_OK && !out.Truncated) out.TransferErr = std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  return out;
}

namespace {

// The state of one host transfer as the write and progress callbacks see it.
struct hostTransfer {
  CURL* h = nullptr;
  const base::Context* ctx = nullptr;
  std::size_t limit = 0;
  std::string body;
  bool stopped = false;  // the write callback ended the transfer on purpose
  bool truncated = false;
};

std::size_t onHostBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<hostTransfer*>(user);
  const std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
  // The headers are in before the body, so the status is known at the first chunk. Returning 0
  // ends the transfer, and stopped tells RoundTrip that this write error was wanted.
  if (status != 200) {  // the body of any other answer is not read
    t->stopped = true;
    return 0;
  }
  const std::size_t room = t->limit - t->body.size();
  // With a limit of 100, 90 bytes held and 30 arriving, 10 are kept and the answer is marked
  // truncated.
  t->body.append(data, std::min(len, room));
  if (len > room) {
    t->truncated = true;
    t->stopped = true;
    return 0;
  }
  return len;
}

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. On an idle transfer
// libcurl calls this about once a second, so a cancel can take that long to be noticed.
int onHostProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<hostTransfer*>(user)->ctx->Cancelled() ? 1 : 0;
}

// The environment's proxy exceptions plus loopback, which is never sent
// through a proxy.
std::string noProxyList() {
  std::string out = "localhost,127.0.0.0/8,::1";
  // The first variable that is set and not empty wins, the lower-case one before the other.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      out = std::string_view(v) == "*" ? std::string(v) : std::string(v) + "," + out;
      break;
    }
  }
  return out;
}

}  // namespace

struct HostClient::state {
  std::chrono::milliseconds dial;
  std::chrono::seconds keepAlive;
  std::string noProxy = noProxyList();
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, with libcurl's own number for the kind as index.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The access mode is ignored, so shared access locks as fully as single access does.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<state*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<state*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HostClient::HostClient(std::chrono::milliseconds dialLimit, std::chrono::seconds keepAlive)
    : s_(std::make_unique<state>()) {
  s_->dial = dialLimit;
  s_->keepAlive = keepAlive;
  if (globalInit() != CURLE_OK) base::Fatal("termgw: libcurl initialisation failed");
  s_->share = curl_share_init();
  if (s_->share == nullptr) base::Fatal("termgw: libcurl share initialisation failed");
  curl_share_setopt(s_->share, CURLSHOPT_LOCKFUNC, &state::lock);
  curl_share_setopt(s_->share, CURLSHOPT_UNLOCKFUNC, &state::unlock);
  // The callbacks get the address of the state, which is on the heap and stays put for as long as
  // the share uses it.
  curl_share_setopt(s_->share, CURLSHOPT_USERDATA, s_.get());
  // Each round trip has a fresh easy handle, so connections, names and TLS sessions can be reused
  // only through this share.
  curl_share_setopt(s_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(s_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(s_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Runs before s_ is released, which it must, since the share's lock callbacks use the state. No
// round trip may still be under way, as libcurl does not free a share in use.
HostClient::~HostClient() { curl_share_cleanup(s_->share); }

base::Result<HostAnswer> HostClient::RoundTrip(const base::Context& ctx, const HostRequest& req) const {
  if (auto err = ctx.Err()) return base::Fail(*err);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return base::Fail(base::Error("libcurl: no handle"));
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.Headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // A large body must not wait for a 100 Continue the host never sends.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

  hostTransfer t{.h = h.get(), .ctx = &ctx, .limit = req.ReadLimit};
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, s_->share);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Setting the list here overrides the environment's own, which is why noProxyList merges the two
  // beforehand.
  curl_easy_setopt(c, CURLOPT_NOPROXY, s_->noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s_->dial.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s_->keepAlive.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s_->keepAlive.count()));
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
    // libcurl reads 0 as no time limit, so a deadline that is past or less than a millisecond away
    // becomes 1 ms.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.Method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (req.Body) {
    // libcurl keeps this pointer and does not copy the data, so req.Body must stay unchanged until
    // the transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onHostBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onHostProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default, and without them a cancelled ctx would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  // Turns a libcurl failure into the caller's terms, preferring the context's error for an abort
  // or time-out. A connect that exceeds the dial limit also ends as CURLE_OPERATION_TIMEDOUT, and
  // so gives ErrDeadlineExceeded even while ctx is live.
  auto cause = [&]() -> base::Error {
    if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT) {
      if (auto err = ctx.Err()) return *err;
      if (rc == CURLE_OPERATION_TIMEDOUT) return base::ErrDeadlineExceeded;  // the deadline, to the millisecond
    }
    return base::Error(errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc)));
  };

  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    // Status 0 means that no response arrived, so the whole call fails. After a status line the
    // answer is returned all the same: a 200 carries its partial body and ReadErr, and any other
    // status stands alone.
    if (status == 0) return base::Fail(cause());
    HostAnswer a{.Status = static_cast<int>(status)};
    if (a.Status == 200) {
      a.Body = std::move(t.body);
      a.ReadErr = cause();
    }
    return a;
  }
  // Reached by a complete transfer and by one that onHostBody stopped, for the limit or for a
  // status other than 200.
  HostAnswer a{.Status = static_cast<int>(status), .Truncated = t.truncated};
  if (a.Status == 200) a.Body = std::move(t.body);
  return a;
}

}  // namespace httpx
