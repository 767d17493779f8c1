// Outbound HTTP/1.1 over libcurl, the one place that drives it: a bounded
// one-shot GET (the relay probes) and the pooled client of the terminal
// gateway hosts.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace httpx {

using Header = std::vector<std::pair<std::string, std::string>>;

// What one bounded GET brought back.
struct Fetched {
  int StatusCode = 0;  // 0 when no answer's head arrived
  std::string Body;    // at most the read limit, whatever the status
  // The body went on past the read limit: the transfer ended there, and
  // Body holds what fits.
  bool Truncated = false;
  // The transfer failed once it had started (curl's own text), unless it
  // ended at the read limit.
  std::optional<std::string> TransferErr;
};

// One GET of url over HTTP or HTTPS (certificates verified, proxies from
// the environment), no redirect followed, within limit as a whole; at most
// readLimit bytes of the body are read. The end of ctx wakes the wait at
// once and abandons the transfer. Fails only when the transfer gave no
// result: no handle ("curl init failed"), ctx ended (ctx's error), or
// curl's multi-interface error text.
base::Result<Fetched> Get(const base::Context& ctx, const std::string& url, base::Duration limit,
                          std::size_t readLimit);

// One exchange with a host over TCP.
struct HostRequest {
  std::string Method;
  std::string URL;
  Header Headers;
  std::optional<std::string> Body;  // set: sent, with its length, even when empty
  // At most this much of a 200 answer's body is read.
  std::size_t ReadLimit = 0;
};

struct HostAnswer {
  int Status = 0;
  // The body as read: only for status 200, at most the read limit.
  std::string Body;
  bool Truncated = false;  // the answer went on past the read limit
  // The body could not be read to its end (or the limit).
  std::optional<base::Error> ReadErr;
};

// A client of hosts over HTTP or HTTPS: certificates verified, proxies from
// the environment except for loopback and the environment's no_proxy list,
// connecting within the dial limit, TCP keep-alive probes every keepAlive.
// One share holds the connection cache, the resolver cache and the TLS
// sessions of every call, so connections to a host stay open and are
// reused whichever thread calls.
class HostClient {
 public:
  HostClient(std::chrono::milliseconds dialLimit, std::chrono::seconds keepAlive);
  ~HostClient();
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;

  // Fails only when no status arrived (connection, send, time-out,
  // cancellation: ctx's error, or curl's own text); the context's deadline
  // bounds the whole call. The body of an answer other than 200 is not read.
  base::Result<HostAnswer> RoundTrip(const base::Context& ctx, const HostRequest& req) const;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace httpx
