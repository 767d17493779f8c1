// Server and listeners: plain and TLS HTTP/1.1 with keep-alive, a header
// time-out per listener, graceful shutdown, optional client certificates and
// a served certificate that can be replaced while running.
//
// Network I/O runs on a few I/O threads; every handler (and every deferred
// completion) runs on the server's bounded worker pool.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpd/httpd.h"

namespace httpd {

// The certificate a TLS listener serves, read at every handshake without a
// lock: Set replaces it for new handshakes; established connections keep
// theirs.
class CertificateSlot {
 public:
  struct Loaded;  // parsed certificate, chain and key (OpenSSL objects)

  CertificateSlot();
  ~CertificateSlot();
  CertificateSlot(const CertificateSlot&) = delete;
  CertificateSlot& operator=(const CertificateSlot&) = delete;

  // A PEM chain (leaf first) and the leaf's PEM private key. On failure the
  // slot keeps what it had.
  base::Result<> Set(std::string_view cert_chain_pem, std::string_view key_pem);
  bool Empty() const;
  std::shared_ptr<const Loaded> Current() const;

 private:
  std::atomic<std::shared_ptr<const Loaded>> current_;
};

struct TLSConfig {
  // Required: where the served certificate comes from.
  std::shared_ptr<CertificateSlot> certificate;
  // When set, a client certificate is requested (but optional) and must
  // verify against these PEM CA certificates; an untrusted one fails the
  // handshake.
  std::string client_ca_pem;
};

struct ListenerConfig {
  std::string name = "http";
  // "host:port"; an empty host (":8080") listens on every address; port 0
  // picks a free port (see Listener::Addr).
  std::string address;
  Handler handler;
  // Time allowed to read a request's header (and the TLS handshake), counted
  // from the first byte of a request on a kept-alive connection; zero: none.
  std::chrono::steady_clock::duration header_timeout{};
  // Handed to every request of this listener (Request::ListenerValue).
  std::any value;
  std::optional<TLSConfig> tls;
  // Past this header size the answer is 431.
  std::size_t max_header_bytes = (1 << 20) + 4096;
  // A request's body is read whole on the connection's side before its
  // handler runs, so no worker ever waits on a client. Its cap is the
  // route's (body_limit, asked with the method and the escaped path once
  // the header is in; it runs on an I/O thread and must only look up), or
  // max_body_bytes for a route that names none. A declared length over the
  // cap is answered 413 before a byte of the body is read, and "100
  // Continue" goes out only for a body that is going to be read. Handlers
  // keep their own check (Request::ReadBody).
  std::size_t max_body_bytes = 32 << 20;
  std::function<std::optional<std::size_t>(std::string_view method, std::string_view path)> body_limit;
  // Time allowed for a whole body from the end of its header; past it the
  // answer is 408 and the connection closes. Zero: none. A declared length
  // gets at least the time it takes at body_min_rate bytes a second (32
  // KiB/s, a slow mobile uplink: a 4 MiB report gets 128 s), so a large
  // body on a slow link is not refused on every retry; zero: the time-out
  // alone.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  std::size_t body_min_rate = 32 << 10;
  // The bytes this listener's bodies may hold, apart from the server's
  // budget (ServerOptions::body_budget_bytes), so that bodies held on the
  // other listeners never refuse this one's (the admin listener's). Zero:
  // the server's budget.
  std::size_t body_budget_bytes = 0;
  // A kept-alive connection with no request in flight (a parked answer is
  // one) that sends nothing for this long is closed. Zero: never.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
  // Workers of this listener's own (zero: the server's shared pool). A
  // listener that must answer while the others are flooded (admin, metrics)
  // keeps its handlers off the shared pool.
  int workers = 0;
  // Accepts even when the server's connection cap is reached (a loopback
  // admin listener that must stay reachable); its connections do not count.
  bool exempt_from_cap = false;
  // Error lines of the listener (each ends with a newline), among them
  // "http: TLS handshake error from <addr>: <reason>\n" for every failed
  // handshake. Unset: the process log.
  std::function<void(std::string_view line)> error_log;
};

struct ServerOptions {
  int io_threads = 2;
  int workers = 16;
  // Open connections of all listeners together (zero: no cap); at the cap a
  // listener stops accepting until one ends, and new clients wait in the
  // listen queue. Keep it below the descriptor limit so the exempt
  // listeners and the rest of the process still get descriptors.
  std::size_t max_connections = 0;
  // TLS handshakes under way at once, all listeners together (zero: no
  // bound). A connection asks for its turn once its first bytes are there;
  // past the bound it waits, in the order of arrival and for at most the
  // listener's header time-out, for a turn, and its handshake time-out
  // counts from the turn. A handshake that has run for handshake_turn
  // without ending (a slow or silent peer) keeps going but no longer holds
  // up the next one. So after a restart under a fleet, the handshakes begun
  // end first, instead of every one of them advancing a little at a time
  // until all time out together.
  std::size_t max_handshakes = 1024;
  std::chrono::steady_clock::duration handshake_turn = std::chrono::seconds(1);
  // Bytes of request bodies received and not yet taken by their handlers
  // (given back once the handler has returned, parked or not), all
  // listeners together but those with a budget of their own; a body past
  // it, or past its peer's share of it, is answered 503 and its connection
  // closed. A peer is an IPv4 address or an IPv6 /64; its share is
  // body_budget_per_peer, zero for an eighth of the budget (32 MiB of 256:
  // six 5 MiB bodies at once from one address, and eight addresses at
  // least to fill it). A body with no other held beside it is always let
  // through.
  std::size_t body_budget_bytes = 256 << 20;
  std::size_t body_budget_per_peer = 0;
};

class Server;

class Listener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Listener();

  // The bound address, "127.0.0.1:43121" or "[::]:8080".
  std::string Addr() const;
  // Blocks until the listener stops accepting: success after Shutdown or
  // Close, the accept error otherwise.
  base::Result<> Wait();
  // Stops accepting, closes idle connections, cancels the contexts of
  // parked (deferred) requests so their owners answer, and waits for every
  // connection to finish its answer. With a deadline, a parked answer is
  // begun only while, at the pace answers have been finishing, it can end
  // before the last fifth of the time (at most 2 s); those not begun are
  // closed with nothing sent. When ctx ends first the remaining
  // connections are closed and its error is returned.
  base::Result<> Shutdown(const base::Context& ctx);
  // Stops accepting and closes every connection now.
  void Close();
  // Open connections (for tests and metrics).
  std::size_t Connections() const;

 private:
  std::shared_ptr<Impl> impl_;
};

class Server {
 public:
  explicit Server(ServerOptions opts = {});
  // Closes every listener and joins the threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving. A bind failure reads as Go's, for example
  // "listen tcp 127.0.0.1:8080: bind: address already in use".
  base::Result<std::shared_ptr<Listener>> Listen(ListenerConfig cfg);

  // Connections ended by an unexpected error (the parser, OpenSSL, an
  // allocation) rather than by the peer or an answer, and worker tasks that
  // threw; each is logged, and the process goes on.
  std::uint64_t Faults() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Go's log line for a failed handshake, newline included.
std::string HandshakeErrorLine(std::string_view remote_addr, std::string_view reason);

}  // namespace httpd
