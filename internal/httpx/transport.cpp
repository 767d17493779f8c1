#include "internal/httpx/transport.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace httpx {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct exchange {
  const base::Context* ctx;
  Response resp;
};

size_t onBody(char* data, size_t size, size_t n, void* p) {
  static_cast<exchange*>(p)->resp.Body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto& resp = static_cast<exchange*>(p)->resp;
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    resp.Headers.clear();  // a new answer (after an interim one)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    resp.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// At least 1 ms: curl reads 0 as "no limit".
long millis(base::Duration d) {
  return static_cast<long>(std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 1));
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<exchange*>(p)->ctx->Done() ? 1 : 0;
}

class localSocketTransport final : public Transport {
 public:
  localSocketTransport(std::string path, base::Duration limit) : path_(std::move(path)), limit_(limit) {
    globalInit();
  }
  ~localSocketTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override {
    if (auto e = ctx.Err()) return base::Fail(base::Wrap(*e, "httpx"));
    CURL* h = take();
    if (!h) return base::Fail(base::Error("httpx: curl_easy_init failed"));
    exchange x{.ctx = &ctx};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.Headers) headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
    // curl adds "Expect: 100-continue" to larger bodies; the daemon need not.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_reset(h);  // options only: the handle keeps its connections
    curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    if (req.Method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // curl connects the socket itself (curl 7.88 would connect a descriptor
    // handed over already connected once more), within the dial limit.
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, path_.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(limit_));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (auto d = ctx.Deadline()) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(*d - base::Context::Clock::now()));

    const CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      curl_easy_cleanup(h);
      if (auto e = ctx.Err()) return base::Fail(base::Wrap(*e, "httpx"));
      return base::Fail(base::Error(fmt::format("httpx: {} {}: {}", req.Method, req.URL, curl_easy_strerror(rc))));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    x.resp.StatusCode = static_cast<int>(status);
    give(h);
    return std::move(x.resp);
  }

 private:
  CURL* take() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    std::lock_guard lk(mu_);
    idle_.push_back(h);
  }

  std::string path_;
  base::Duration limit_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

std::shared_ptr<Transport> NewLocalSocketTransport(std::string socketPath, base::Duration dialLimit) {
  return std::make_shared<localSocketTransport>(std::move(socketPath), dialLimit);
}

}  // namespace httpx
