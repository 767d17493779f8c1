// Test certificates made at run time with OpenSSL (P-256 keys): a CA and
// leaf certificates it signs. For the package's tests and benchmarks only.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace httpd::testing {

// Builds a key and an X.509 certificate in memory and hands them out both as OpenSSL objects and
// as PEM text. MakeCert fills a certificate from a CertSpec, signs it with the issuer's key or its
// own, and turns the result into text through the pem_of pair. A CA is therefore made first and
// passed as issuer for its leaves. ClientCtx loads the live objects of such a Cert into a client's
// SSL_CTX.
struct Cert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string cert_pem;
  std::string key_pem;
};

struct CertSpec {
  std::string cn;
  std::vector<std::string> o;
  std::vector<std::string> ou;
  unsigned long long serial = 1;
  std::string san;  // "DNS:a,IP:127.0.0.1,URI:spiffe://x" ("" = none)
  bool is_ca = false;
  // Picks serverAuth or clientAuth as the extended key usage of a leaf; a CA gets neither.
  bool server = false;
};

inline std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data;
  // The pointer leads into the BIO's own memory, so the text is copied before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

inline std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// Signed by issuer, or self-signed when issuer is null.
inline Cert MakeCert(const CertSpec& spec, const Cert* issuer = nullptr) {
  Cert out;
  out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  X509* x = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), spec.serial);
  // Valid from 300 seconds ago to 86400 seconds ahead, so a peer whose clock is slightly slow
  // still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -300);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [&](const char* field, const std::string& v) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1,
                               0);
  };
  for (const auto& v : spec.o) add("O", v);
  for (const auto& v : spec.ou) add("OU", v);
  add("CN", spec.cn);
  // Copies the name, so a self-signed certificate needs its subject entries in place by now.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
  auto ext = [&](int nid, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
    if (e) {
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
  };
  if (spec.is_ca) {
    ext(NID_basic_constraints, "critical,CA:TRUE");
    ext(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ext(NID_basic_constraints, "critical,CA:FALSE");
    ext(NID_key_usage, "critical,digitalSignature");
    ext(NID_ext_key_usage, spec.server ? "serverAuth" : "clientAuth");
  }
  if (!spec.san.empty()) ext(NID_subject_alt_name, spec.san);
  // The signature covers the fields set above, so it comes after the last of them and before the
  // PEM text.
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  out.cert.reset(x, X509_free);
  out.cert_pem = pem_of(x);
  out.key_pem = pem_of(out.key.get());
  return out;
}

// A TLS client context for tests: no server verification, the client
// certificate when one is given, and a highest protocol version when
// max_version is not zero.
struct ClientCtx {
  SSL_CTX* ctx;
  explicit ClientCtx(const Cert* cert = nullptr, int max_version = 0) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (max_version) SSL_CTX_set_max_proto_version(ctx, max_version);
    if (cert) {
      // The context takes its own references, so the Cert may go before it does.
      SSL_CTX_use_certificate(ctx, cert->cert.get());
      SSL_CTX_use_PrivateKey(ctx, cert->key.get());
    }
  }
  ClientCtx(const ClientCtx&) = delete;
  ClientCtx& operator=(const ClientCtx&) = delete;
  ~ClientCtx() { SSL_CTX_free(ctx); }
};

}  // namespace httpd::testing
