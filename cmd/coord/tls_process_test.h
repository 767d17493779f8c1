// Requests to the real coord executable's TLS listener, with or without a
// client certificate, for the process tests of relays and relay hosts.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cmd/coord/process_test.h"

namespace coordcmd::process {

struct clientCert {
  std::string CertPEM, KeyPEM;
};

// One request over TLS with "Connection: close", presenting cert when it
// has one, with extra header lines (each ending in "\r\n"); status 0 when
// nothing answered.
inline HTTPAnswer tlsRequest(const std::string& addr, const std::string& method, const std::string& path,
                             const std::string& body = "", const clientCert* cert = nullptr,
                             const std::string& headers = "") {
  int fd = dialAddr(addr);
  if (fd < 0) return {};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> c(BIO_new_mem_buf(cert->CertPEM.data(), -1), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> k(BIO_new_mem_buf(cert->KeyPEM.data(), -1), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(c.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(k.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    EXPECT_TRUE(x && key) << "unreadable client certificate";
    if (x) SSL_CTX_use_certificate(ctx.get(), x.get());
    if (key) SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  std::string raw;
  if (SSL_connect(ssl.get()) == 1) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n" + headers;
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    SSL_write(ssl.get(), req.data(), static_cast<int>(req.size()));
    char buf[4096];
    for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  }
  ERR_clear_error();
  ssl.reset();
  ::close(fd);
  return parseAnswer(raw);
}

}  // namespace coordcmd::process
