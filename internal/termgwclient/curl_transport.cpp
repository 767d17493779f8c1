// The default transport over libcurl. One share object holds the
// connection cache, the resolver cache and the TLS sessions of every call,
// so connections to a host stay open and are reused whichever thread calls.

#include <memory>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/httpx/transport.h"
#include "internal/termgwclient/termgwclient.h"

namespace termgwclient {

namespace {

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
  explicit curlTransport(std::chrono::milliseconds dial) : client_(dial, kKeepAlive) {}

  base::Result<Answer> RoundTrip(const base::Context& ctx, const Request& req) const override {
    auto a = client_.RoundTrip(ctx, req);
    if (!a) {
      const base::Error& cause = a.error();
      return base::Fail(base::Error::WithCause(
          fmt::format("{} {}: {}", methodWord(req.Method), base::Quote(req.URL), cause.Text()), cause));
    }
    return a;
  }

 private:
  httpx::HostClient client_;
};

}  // namespace

std::shared_ptr<const Transport> NewDefaultTransport(std::chrono::milliseconds dialTimeout) {
  if (dialTimeout <= std::chrono::milliseconds::zero()) dialTimeout = kDefaultDialTimeout;
  return std::make_shared<curlTransport>(dialTimeout);
}

}  // namespace termgwclient
