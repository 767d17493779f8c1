// The default transport over libcurl. One share object holds the
// connection cache, the resolver cache and the TLS sessions of every call,
// so connections to a host stay open and are reused whichever thread calls.

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/termgwclient/termgwclient.h"

namespace termgwclient {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) base::Fatal("termgw: libcurl initialisation failed");
  });
}

// The state of one transfer as the write and progress callbacks see it.
struct transfer {
  CURL* h = nullptr;
  const base::Context* ctx = nullptr;
  std::size_t limit = 0;
  std::string body;
  bool stopped = false;  // the write callback ended the transfer on purpose
  bool truncated = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {  // the body of any other answer is not read
    t->stopped = true;
    return 0;
  }
  const std::size_t room = t->limit - t->body.size();
  t->body.append(data, std::min(len, room));
  if (len > room) {
    t->truncated = true;
    t->stopped = true;
    return 0;
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(user)->ctx->Cancelled() ? 1 : 0;
}

// The environment's proxy exceptions plus loopback, which is never sent
// through a proxy.
std::string noProxyList() {
  std::string out = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      out = std::string_view(v) == "*" ? std::string(v) : std::string(v) + "," + out;
      break;
    }
  }
  return out;
}

// Go's method text in a request error ("Post", "Get").
std::string methodWord(std::string_view m) {
  std::string out(m);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

class curlTransport final : public Transport {
 public:
  explicit curlTransport(std::chrono::milliseconds dial) : dial_(dial), noProxy_(noProxyList()) {
    globalInit();
    share_ = curl_share_init();
    if (share_ == nullptr) base::Fatal("termgw: libcurl share initialisation failed");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &curlTransport::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &curlTransport::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~curlTransport() override { curl_share_cleanup(share_); }
  curlTransport(const curlTransport&) = delete;
  curlTransport& operator=(const curlTransport&) = delete;

  base::Result<Answer> RoundTrip(const base::Context& ctx, const Request& req) const override {
    auto fail = [&](const base::Error& cause) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{} {}: {}", methodWord(req.Method), base::Quote(req.URL), cause.Text()), cause));
    };
    if (auto err = ctx.Err()) return fail(*err);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return fail(base::Error("libcurl: no handle"));
    curl_slist* list = nullptr;
    for (const auto& [name, value] : req.Headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    // A large body must not wait for a 100 Continue the host never sends.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

    transfer t{.h = h.get(), .ctx = &ctx, .limit = req.ReadLimit};
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(c, CURLOPT_SHARE, share_);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy_.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(dial_.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAlive.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAlive.count()));
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (req.Method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    if (req.Body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    auto cause = [&]() -> base::Error {
      if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT) {
        if (auto err = ctx.Err()) return *err;
        if (rc == CURLE_OPERATION_TIMEDOUT) return base::ErrDeadlineExceeded;  // the deadline, to the millisecond
      }
      return base::Error(errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc)));
    };

    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
      if (status == 0) return fail(cause());
      Answer a{.Status = static_cast<int>(status)};
      if (a.Status == 200) {
        a.Body = std::move(t.body);
        a.ReadErr = cause();
      }
      return a;
    }
    Answer a{.Status = static_cast<int>(status), .Truncated = t.truncated};
    if (a.Status == 200) a.Body = std::move(t.body);
    return a;
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<curlTransport*>(user)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<curlTransport*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  std::chrono::milliseconds dial_;
  std::string noProxy_;
  CURLSH* share_ = nullptr;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

}  // namespace

std::shared_ptr<const Transport> NewDefaultTransport(std::chrono::milliseconds dialTimeout) {
  if (dialTimeout <= std::chrono::milliseconds::zero()) dialTimeout = kDefaultDialTimeout;
  return std::make_shared<curlTransport>(dialTimeout);
}

}  // namespace termgwclient
