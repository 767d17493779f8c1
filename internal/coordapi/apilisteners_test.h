// The API's two loopback listeners for handler tests, as start-up opens
// them: plain text (each request marked so) and TLS asking for client
// certificates of the test CA, with a server certificate for 127.0.0.1.
#pragma once

#include <cstddef>
#include <memory>

#include "internal/base/error.h"
#include "internal/coordapi/reports.h"
#include "internal/coordapi/server.h"
#include "internal/httpd/server.h"
#include "internal/httpd/testcerts.h"

namespace coordapi::testing {

struct apiListeners {
  std::shared_ptr<httpd::Listener> plain, tls;
};

struct apiListenerOptions {
  unsigned long long serverSerial = 2;  // of the served certificate
  httpd::Handler tlsHandler;          // empty: api itself
};

inline base::Result<apiListeners> listenAPI(httpd::Server& http, const httpd::Handler& api,
                                            const httpd::testing::Cert& ca, const apiListenerOptions& o = {}) {
  apiListeners out;
  httpd::ListenerConfig plain;
  plain.address = "127.0.0.1:0";
  plain.max_body_bytes = kAPIListenerBodyLimit;
  plain.handler = [api](httpd::Request& r, httpd::Response& w) {
    WithPlaintextListener(r);
    api(r, w);
  };
  TRY_ASSIGN(pl, http.Listen(std::move(plain)));
  out.plain = pl;

  auto server = httpd::testing::MakeCert(
      {.cn = "vpn-coord", .serial = o.serverSerial, .san = "IP:127.0.0.1", .server = true}, &ca);
  auto slot = std::make_shared<httpd::CertificateSlot>();
  TRY(slot->Set(server.cert_pem, server.key_pem));
  httpd::ListenerConfig tls;
  tls.name = "tls";
  tls.address = "127.0.0.1:0";
  tls.tls = httpd::TLSConfig{slot, ca.cert_pem};
  tls.max_body_bytes = kAPIListenerBodyLimit;
  tls.handler = o.tlsHandler ? o.tlsHandler : api;
  tls.error_log = [](std::string_view) {};
  TRY_ASSIGN(tl, http.Listen(std::move(tls)));
  out.tls = tl;
  return out;
}

}  // namespace coordapi::testing
