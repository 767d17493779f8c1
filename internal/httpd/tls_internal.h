// OpenSSL pieces of the TLS listener (internal to httpd).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/httpd/httpd.h"
#include "internal/httpd/server.h"

namespace httpd::detail {

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A server context: TLS 1.2+, optional client certificates verified against
// the CA, the served certificate taken from the slot at every handshake.
base::Result<SslCtxPtr> NewServerContext(const TLSConfig& cfg);

// The peer's certificate when it verified, or none.
std::optional<ClientCertificate> VerifiedPeer(SSL* ssl);

// Replaces the key that seals session tickets now, as the daily rotation
// does: tickets of the key before stay good until the next rotation.
void RotateTicketKeys();

// OpenSSL's reason for the last failure on this thread ("" when none).
std::string LastSslError();

}  // namespace httpd::detail
