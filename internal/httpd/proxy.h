// A reverse proxy to one upstream HTTP/1.1 server: over TCP, a Unix-domain
// socket or TLS (the system trust store, the host name checked). Requests
// are passed with their forwarding and hop-by-hop headers removed, bodies
// are streamed without a cap, idle upstream connections are kept for
// reuse, and an answered protocol upgrade (a WebSocket) becomes a tunnel
// that copies both ways on I/O threads until either side closes or its
// opener closes it, with no thread of its own. A tunnel has no time limit
// of its own: its opener holds it and decides how long it may live.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/httpd/httpd.h"

namespace httpd {

// Where a proxy sends its requests.
struct ProxyUpstream {
  std::string Scheme = "http";  // "http" or "https"
  // "host[:port]": the outbound Host header, the TLS server name and, unless
  // UnixSocket is set, the address dialled (the port defaults to the
  // scheme's).
  std::string Host;
  std::string PathPrefix;  // put before every request path, "" or "/base"
  std::string UnixSocket;  // non-empty: every dial connects to this socket path
  std::chrono::milliseconds DialTimeout{std::chrono::seconds(30)};
  // Each wait on the upstream while a request is served (writing the
  // request, reading the answer's head or the next bytes of its body) fails
  // after this long without progress, so an upstream that accepts and never
  // answers cannot hold a worker; a tunnel after a 101 has no such limit.
  std::chrono::milliseconds IOTimeout{std::chrono::seconds(30)};
  // Idle connections kept per upstream.
  std::size_t MaxIdle = 16;
  std::chrono::seconds IdleTimeout{90};
};

// Why a proxied request failed before its answer began; the client has
// been sent nothing.
struct ProxyFailure {
  bool Dial = false;     // no connection could be made (name look-up or connect)
  bool Unix = false;     // the dial was to a Unix-domain socket
  bool Timeout = false;  // a time limit ran out
  int Errno = 0;         // the system error of the failure, 0 when none
  std::string Text;      // for the log
};

// The request as the proxy sends it: the caller's rewrite of the incoming
// one. The incoming headers are copied except Host, the hop-by-hop ones,
// "Forwarded", every "X-Forwarded-*" and those named in Drop.
struct ProxyRequest {
  std::string EscapedPath;  // below the upstream's prefix, as sent on the wire
  std::string RawQuery;     // without "?"; empty: none
  std::vector<std::string> Drop;
  std::string Bearer;  // non-empty: sent as "Authorization: Bearer " + it
  // Judges each "Set-Cookie" value of the upstream's answer (a 101
  // included): false drops it. Empty: every one is passed on.
  std::function<bool(std::string_view setCookie)> KeepSetCookie;
};

// A tunnel after a 101, as its opener holds it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Closes both sides at once; a closed tunnel stays closed.
  virtual void Close() = 0;
  // Closed by either side or by Close.
  virtual bool Closed() const = 0;
  // When bytes last came from either side (the opening before any came).
  virtual std::chrono::steady_clock::time_point LastActivity() const = 0;
};

class ReverseProxy {
 public:
  // onError answers a request that failed before its answer began.
  using ErrorHandler = std::function<void(Request&, Response&, const ProxyFailure&)>;
  ReverseProxy(ProxyUpstream up, ErrorHandler onError);
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Serves one request on the calling worker until the upstream's answer is
  // passed on. The answer's headers pass through w (its before-head hooks
  // apply, to a 101 too); after a 101 the call returns at once and the
  // tunnel runs on: the answer is that tunnel, null for any other answer.
  std::shared_ptr<Tunnel> Serve(Request& r, Response& w, const ProxyRequest& out);

  // Idle upstream connections kept by this proxy.
  std::size_t IdleConnections() const;

  // Tunnels open through every proxy of the process, and their closing
  // (shutdown): each is closed on both sides at once.
  static std::size_t OpenTunnels();
  static void CloseTunnels();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace httpd
