// TLS for the listeners: the swappable certificate slot, the server context
// with its session-ticket keys, and the verified client certificate.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "internal/httpd/tls_internal.h"

namespace httpd {

struct CertificateSlot::Loaded {
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;  // intermediates
  EVP_PKEY* key = nullptr;
  ~Loaded() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

CertificateSlot::CertificateSlot() = default;
CertificateSlot::~CertificateSlot() = default;

base::Result<> CertificateSlot::Set(std::string_view cert_chain_pem, std::string_view key_pem) {
  auto loaded = std::make_shared<Loaded>();
  ERR_clear_error();
  BIO* cb = BIO_new_mem_buf(cert_chain_pem.data(), static_cast<int>(cert_chain_pem.size()));
  loaded->leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (!loaded->leaf) {
    BIO_free(cb);
    return base::Fail(fmt::format("httpd: parse certificate: {}", detail::LastSslError()));
  }
  loaded->chain = sk_X509_new_null();
  while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) sk_X509_push(loaded->chain, extra);
  BIO_free(cb);
  ERR_clear_error();
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  loaded->key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!loaded->key) return base::Fail(fmt::format("httpd: parse private key: {}", detail::LastSslError()));
  if (X509_check_private_key(loaded->leaf, loaded->key) != 1) {
    ERR_clear_error();
    return base::Fail(std::string("httpd: private key does not match certificate"));
  }
  current_.store(std::move(loaded));
  return {};
}

bool CertificateSlot::Empty() const { return current_.load() == nullptr; }

std::shared_ptr<const CertificateSlot::Loaded> CertificateSlot::Current() const { return current_.load(); }

std::string HandshakeErrorLine(std::string_view remote_addr, std::string_view reason) {
  return fmt::format("http: TLS handshake error from {}: {}\n", remote_addr, reason);
}

namespace detail {

std::string LastSslError() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return {};
  const char* reason = ERR_reason_error_string(e);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

namespace {

int cert_cb(SSL* ssl, void* arg) {
  auto* slot = static_cast<CertificateSlot*>(arg);
  auto cur = slot->Current();
  if (!cur) return 0;
  if (SSL_use_certificate(ssl, cur->leaf) != 1) return 0;
  if (SSL_use_PrivateKey(ssl, cur->key) != 1) return 0;
  if (sk_X509_num(cur->chain) > 0 && SSL_set1_chain(ssl, cur->chain) != 1) return 0;
  return 1;
}

std::string asn1_text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::vector<std::string> name_entries(X509_NAME* name, int nid) {
  std::vector<std::string> out;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    out.push_back(asn1_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i))));
  }
  return out;
}

// The keys that seal session tickets, one process's: a ticket sealed with
// the current key resumes, one sealed with the previous key resumes and is
// replaced, anything older is a full handshake. The current key is
// replaced once a day, so a key taken from the process opens the sessions
// of two days at most, not of its whole life.
class TicketKeys {
 public:
  static constexpr auto kLifetime = std::chrono::hours(24);

  struct Key {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> aes{};
    std::array<unsigned char, 32> hmac{};
  };

  static TicketKeys& Shared() {
    static TicketKeys keys;
    return keys;
  }

  void Rotate() {
    std::lock_guard lock(mu_);
    rotate_locked(std::chrono::steady_clock::now());
  }

  // The key to seal a new ticket with, rotated first when it is due.
  Key Sealing() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!current_ || now - made_ >= kLifetime) rotate_locked(now);
    return *current_;
  }

  // The key of that name: 1 for the current one, 2 for the previous one
  // (resume, and seal a new ticket), 0 for none.
  int Opening(const unsigned char* name, Key& out) {
    std::lock_guard lock(mu_);
    if (current_ && std::memcmp(current_->name.data(), name, 16) == 0) {
      out = *current_;
      return 1;
    }
    if (previous_ && std::memcmp(previous_->name.data(), name, 16) == 0) {
      out = *previous_;
      return 2;
    }
    return 0;
  }

 private:
  void rotate_locked(std::chrono::steady_clock::time_point now) {
    Key k;
    if (RAND_bytes(k.name.data(), 16) != 1 || RAND_bytes(k.aes.data(), 32) != 1 ||
        RAND_bytes(k.hmac.data(), 32) != 1) {
      return;  // no randomness: keep the keys there are (none: no tickets)
    }
    previous_ = current_;
    current_ = k;
    made_ = now;
  }

  std::mutex mu_;
  std::optional<Key> current_, previous_;
  std::chrono::steady_clock::time_point made_{};
};

int set_ticket_mac(EVP_MAC_CTX* hctx, const TicketKeys::Key& k) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(k.hmac.data()), k.hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  return EVP_MAC_CTX_set_params(hctx, params);
}

// OpenSSL's ticket key callback: seals with the current key, opens with
// the current or the previous one (and has a ticket of the previous one
// replaced).
int ticket_key_cb(SSL* ssl, unsigned char key_name[16], unsigned char* iv, EVP_CIPHER_CTX* cctx,
                  EVP_MAC_CTX* hctx, int enc) {
  auto& keys = TicketKeys::Shared();
  if (enc == 1) {
    const TicketKeys::Key k = keys.Sealing();
    if (RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) return -1;
    std::memcpy(key_name, k.name.data(), 16);
    if (EVP_EncryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, k.aes.data(), iv) != 1) return -1;
    return set_ticket_mac(hctx, k) == 1 ? 1 : -1;
  }
  TicketKeys::Key k;
  const int found = keys.Opening(key_name, k);
  if (found == 0) return 0;
  if (EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, k.aes.data(), iv) != 1) return -1;
  if (set_ticket_mac(hctx, k) != 1) return -1;
  // A TLS 1.3 handshake always ends with a fresh ticket, as without this
  // callback: a ticket is best used once.
  return SSL_version(ssl) == TLS1_3_VERSION ? 2 : found;
}

}  // namespace

void RotateTicketKeys() { TicketKeys::Shared().Rotate(); }

namespace {

// TLS 1.2: forward-secret key exchange with authenticated encryption only
// (no CBC, no RSA key exchange); TLS 1.3 keeps OpenSSL's suites, all AEAD.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

}  // namespace

base::Result<SslCtxPtr> NewServerContext(const TLSConfig& cfg) {
  if (!cfg.certificate) return base::Fail(std::string("httpd: TLS listener without a certificate slot"));
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return base::Fail(fmt::format("httpd: new TLS context: {}", LastSslError()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx.get(), kTLS12Ciphers) != 1 || SSL_CTX_set1_groups_list(ctx.get(), kGroups) != 1) {
    return base::Fail(fmt::format("httpd: TLS cipher suites or groups: {}", LastSslError()));
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_cert_cb(ctx.get(), cert_cb, cfg.certificate.get());
  // No server-side session cache: it would keep every session (and its
  // peer certificate) after the connection ends. Resumption still works
  // through stateless tickets, sealed with keys that rotate (TicketKeys).
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx.get(), ticket_key_cb);
  // One ticket per TLS 1.3 handshake, not OpenSSL's two: a client keeps one
  // connection here, and every ticket is a session encoded, encrypted and
  // sent, and parsed on the other side, at every handshake of a fleet that
  // reconnects at once.
  SSL_CTX_set_num_tickets(ctx.get(), 1);
  static const unsigned char sid[] = "coord-httpd";
  SSL_CTX_set_session_id_context(ctx.get(), sid, sizeof sid - 1);
  if (!cfg.client_ca_pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    BIO* b = BIO_new_mem_buf(cfg.client_ca_pem.data(), static_cast<int>(cfg.client_ca_pem.size()));
    int count = 0;
    ERR_clear_error();
    while (X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, ca);
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
      X509_free(ca);
      ++count;
    }
    ERR_clear_error();
    BIO_free(b);
    if (count == 0) {
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return base::Fail(std::string("httpd: no CA certificate in the client CA PEM"));
    }
    SSL_CTX_set_client_CA_list(ctx.get(), names);
    // Requested, verified when presented, optional.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

std::optional<ClientCertificate> VerifiedPeer(SSL* ssl) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (!peer || SSL_get_verify_result(ssl) != X509_V_OK) return std::nullopt;
  ClientCertificate c;
  X509_NAME* subject = X509_get_subject_name(peer);
  auto cns = name_entries(subject, NID_commonName);
  if (!cns.empty()) c.CN = cns.back();
  c.O = name_entries(subject, NID_organizationName);
  c.OU = name_entries(subject, NID_organizationalUnitName);
  if (const ASN1_INTEGER* serial = X509_get0_serialNumber(peer)) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (bn) {
      char* hex = BN_bn2hex(bn);
      std::string s = hex ? hex : "";
      OPENSSL_free(hex);
      BN_free(bn);
      bool neg = !s.empty() && s[0] == '-';
      std::string digits = neg ? s.substr(1) : s;
      std::size_t nz = digits.find_first_not_of('0');
      digits = nz == std::string::npos ? "0" : digits.substr(nz);
      for (char& ch : digits) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      c.Serial = (neg ? "-" : "") + digits;
    }
  }
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
  if (sans) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type == GEN_DNS) {
        c.DNSNames.push_back(asn1_text(g->d.dNSName));
      } else if (g->type == GEN_URI) {
        c.URIs.push_back(asn1_text(g->d.uniformResourceIdentifier));
      } else if (g->type == GEN_IPADD) {
        const ASN1_OCTET_STRING* ip = g->d.iPAddress;
        char buf[INET6_ADDRSTRLEN] = {};
        if (ip->length == 4) inet_ntop(AF_INET, ip->data, buf, sizeof buf);
        else if (ip->length == 16) inet_ntop(AF_INET6, ip->data, buf, sizeof buf);
        if (buf[0]) c.IPAddresses.emplace_back(buf);
      }
    }
    GENERAL_NAMES_free(sans);
  }
  int len = i2d_X509(peer, nullptr);
  if (len > 0) {
    c.DER.resize(static_cast<std::size_t>(len));
    auto* p = reinterpret_cast<unsigned char*>(c.DER.data());
    i2d_X509(peer, &p);
  }
  return c;
}

}  // namespace detail
}  // namespace httpd
