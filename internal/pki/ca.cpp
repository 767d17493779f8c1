// The mutual-TLS certificate authority: loading and saving the CA, issuing
// client, relay and server certificates, and reading their identities.
#include "internal/pki/ca.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "internal/base/netip.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/random.h"

namespace pki {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kBackdateSeconds = 5 * 60;
constexpr std::int64_t kValiditySeconds = 90 * 24 * 60 * 60;

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Asn1IntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using GenNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

X509Ptr ownX509(X509* x) { return X509Ptr(x, X509_free); }
PKeyPtr ownPKey(EVP_PKEY* k) { return PKeyPtr(k, EVP_PKEY_free); }

base::Error sslError(std::string_view what) { return crypto::OpenSSLError(what); }

// %q of the ASCII texts we quote (PEM type names).
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

base::Result<std::string> certToPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return base::Fail(sslError("encode certificate"));
  return bioText(bio.get());
}

// SEC 1 (RFC 5915) DER of an EC private key inside an "EC PRIVATE KEY" block.
base::Result<std::string> pemEncodeECKey(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  if (!bio || !ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
      OSSL_ENCODER_to_bio(ctx.get(), bio.get()) != 1) {
    return base::Fail(sslError("encode EC key"));
  }
  std::string pem = bioText(bio.get());
  if (!pem.starts_with("-----BEGIN EC PRIVATE KEY-----")) return base::Fail(base::Error("encode EC key: not an EC key"));
  return pem;
}

base::Result<PKeyPtr> parseECPrivateKey(std::string_view der) {
  EVP_PKEY* pkey = nullptr;
  DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx) return base::Fail(sslError("decoder"));
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t len = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &p, &len) != 1 || pkey == nullptr) {
    ERR_clear_error();
    return base::Fail(base::Error("x509: failed to parse EC private key"));
  }
  PKeyPtr key = ownPKey(pkey);
  if (len != 0) return base::Fail(base::Error("x509: trailing data after EC private key"));
  if (!EVP_PKEY_is_a(key.get(), "EC")) return base::Fail(base::Error("x509: not an EC private key"));
  return key;
}

base::Result<PKeyPtr> generateP256() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (k == nullptr) return base::Fail(sslError("EC P-256 key generation"));
  return ownPKey(k);
}

// A uniform integer in [0, 2^128).
base::Result<BnPtr> randomSerial() {
  auto raw = crypto::RandomBytes(16);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "pki: generate serial"));
  BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), static_cast<int>(raw->size()), nullptr));
  if (!bn) return base::Fail(base::Wrap(sslError("bignum"), "pki: generate serial"));
  return bn;
}

base::Time timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time();
  return base::Time::Unix(static_cast<std::int64_t>(timegm(&tm)));
}

std::string asn1Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::vector<std::string> nameEntries(const X509* cert, int nid) {
  std::vector<std::string> out;
  const X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) == nid) out.push_back(asn1Text(X509_NAME_ENTRY_get_data(e)));
  }
  return out;
}

// The subject's common name; with several, the last one.
std::string commonName(const X509* cert) {
  auto cns = nameEntries(cert, NID_commonName);
  return cns.empty() ? std::string() : cns.back();
}

struct CertSpec {
  std::string cn;
  std::string o;   // one O entry when not empty
  std::string ou;  // one OU entry when not empty
  std::vector<std::string> dns;
  std::vector<base::Addr> ips;
  bool server = false;
  std::int64_t now = 0;  // issuing instant, seconds
};

base::Result<void> addExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return base::Fail(sslError(fmt::format("extension {}", value)));
  return {};
}

base::Result<void> addSANs(X509* cert, const CertSpec& spec) {
  if (spec.dns.empty() && spec.ips.empty()) return {};
  GenNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return base::Fail(sslError("subject alt names"));
  auto push = [&](int type, std::string_view bytes) -> bool {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    if (gn == nullptr || s == nullptr ||
        ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_STRING_free(s);
      return false;
    }
    GENERAL_NAME_set0_value(gn, type, s);
    if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
      GENERAL_NAME_free(gn);
      return false;
    }
    return true;
  };
  for (const auto& d : spec.dns) {
    if (!push(GEN_DNS, d)) return base::Fail(sslError("subject alt names"));
  }
  for (const auto& ip : spec.ips) {
    std::string bytes;
    if (ip.Is4()) {
      auto b = ip.As4();
      bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      auto b = ip.As16();
      bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
    }
    if (!push(GEN_IPADD, bytes)) return base::Fail(sslError("subject alt names"));
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return base::Fail(sslError("subject alt names"));
  }
  return {};
}

const EVP_MD* digestFor(EVP_PKEY* key) {
  const int bits = EVP_PKEY_get_bits(key);
  if (bits > 384) return EVP_sha512();
  if (bits > 256) return EVP_sha384();
  return EVP_sha256();
}

}  // namespace

base::Result<std::string> decodePEM(std::string_view data, std::string_view type) {
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &bytes, &len) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error("no PEM block found"));
  }
  std::string block_type(name);
  std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(bytes, static_cast<std::size_t>(len));
  if (block_type != type) {
    OPENSSL_cleanse(der.data(), der.size());
    return base::Fail(base::Error(fmt::format("expected PEM type {}, got {}", quote(type), quote(block_type))));
  }
  return der;
}

base::Result<X509Ptr> parseCertificateDER(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) {
    ERR_clear_error();
    return base::Fail(base::Error("x509: malformed certificate"));
  }
  X509Ptr cert = ownX509(x);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Fail(base::Error("x509: trailing data"));
  }
  return cert;
}

std::string serialText(const X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (serial == nullptr) return "<nil>";
  BnPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return "<nil>";
  std::string bin(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bin.data()));
  std::string hex = crypto::HexEncode(bin);
  const auto nz = hex.find_first_not_of('0');
  hex = nz == std::string::npos ? "0" : hex.substr(nz);
  return BN_is_negative(bn.get()) ? "-" + hex : hex;
}

base::Result<CA> CA::LoadCA(std::string_view cert_pem, std::string_view key_pem) {
  TRY_ASSIGN(cert_der, decodePEM(cert_pem, "CERTIFICATE"),
             [](const base::Error& e) { return base::Wrap(e, "pki: load CA cert"); });
  TRY_ASSIGN(cert, parseCertificateDER(cert_der), [](const base::Error& e) { return base::Wrap(e, "pki: parse CA cert"); });
  TRY_ASSIGN(key_der, decodePEM(key_pem, "EC PRIVATE KEY"),
             [](const base::Error& e) { return base::Wrap(e, "pki: load CA key"); });
  auto key = parseECPrivateKey(key_der);
  OPENSSL_cleanse(key_der.data(), key_der.size());
  if (!key) return base::Fail(base::Wrap(key.error(), "pki: parse CA key"));
  if (X509_check_private_key(cert.get(), key->get()) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error("pki: CA key does not match CA certificate"));
  }
  CA ca;
  ca.cert_ = std::move(cert);
  ca.key_ = std::move(*key);
  TRY_ASSIGN(pem, certToPEM(ca.cert_.get()), [](const base::Error& e) { return base::Wrap(e, "pki: encode CA cert"); });
  ca.cert_pem_ = std::move(pem);
  return ca;
}

base::Result<SavedCA> CA::SaveCA() const {
  TRY_ASSIGN(key, pemEncodeECKey(key_.get()), [](const base::Error& e) { return base::Wrap(e, "pki: marshal EC key"); });
  return SavedCA{cert_pem_, std::move(key)};
}

std::shared_ptr<X509_STORE> CA::CertPool() const {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (store && X509_STORE_add_cert(store.get(), cert_.get()) != 1) return nullptr;
  return store;
}

namespace {

base::Result<X509Ptr> buildCert(X509* ca_cert, EVP_PKEY* ca_key, EVP_PKEY* pub, const BIGNUM* serial,
                                const CertSpec& spec) {
  X509Ptr cert = ownX509(X509_new());
  if (!cert) return base::Fail(sslError("new certificate"));
  X509* x = cert.get();
  Asn1IntPtr sn(BN_to_ASN1_INTEGER(serial, nullptr));
  if (X509_set_version(x, X509_VERSION_3) != 1 || !sn || X509_set_serialNumber(x, sn.get()) != 1 ||
      X509_set_issuer_name(x, X509_get_subject_name(ca_cert)) != 1 || X509_set_pubkey(x, pub) != 1) {
    return base::Fail(sslError("certificate fields"));
  }
  X509_NAME* name = X509_get_subject_name(x);
  // A typed UTF8String: device ids ("dev_" and 64 hex digits) are longer
  // than the 64-character bound that the multi-byte conversion enforces.
  auto add = [&](const char* field, const std::string& v) {
    return X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  if ((!spec.o.empty() && !add("O", spec.o)) || (!spec.ou.empty() && !add("OU", spec.ou)) ||
      (!spec.cn.empty() && !add("CN", spec.cn))) {
    return base::Fail(sslError("subject name"));
  }
  if (ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(spec.now - kBackdateSeconds)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(spec.now + kValiditySeconds)) == nullptr) {
    return base::Fail(sslError("validity"));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, ca_cert, x, nullptr, nullptr, 0);
  TRY(addExt(x, &ctx, NID_key_usage, "critical,digitalSignature"));
  TRY(addExt(x, &ctx, NID_ext_key_usage, spec.server ? "serverAuth" : "clientAuth"));
  if (X509_get0_subject_key_id(ca_cert) != nullptr) TRY(addExt(x, &ctx, NID_authority_key_identifier, "keyid"));
  TRY(addSANs(x, spec));
  if (X509_sign(x, ca_key, digestFor(ca_key)) <= 0) return base::Fail(sslError("sign"));
  return cert;
}

// The client kinds: key, serial, certificate, with the failure texts of
// the kind named by `kind` ("client" or "relay").
base::Result<ClientBundle> issueClient(X509* ca_cert, EVP_PKEY* ca_key, const std::string& ca_pem, CertSpec spec,
                                       std::string_view kind, std::string* serial_out) {
  auto key = generateP256();
  if (!key) return base::Fail(base::Wrap(key.error(), fmt::format("pki: generate {} key", kind)));
  TRY_ASSIGN(serial, randomSerial());
  spec.now = base::Time::Now().Unix();  // whole seconds
  auto cert = buildCert(ca_cert, ca_key, key->get(), serial.get(), spec);
  if (!cert) return base::Fail(base::Wrap(cert.error(), fmt::format("pki: create {} cert", kind)));
  TRY_ASSIGN(cert_pem, certToPEM(cert->get()), [&](const base::Error& e) {
    return base::Wrap(e, fmt::format("pki: create {} cert", kind));
  });
  TRY_ASSIGN(key_pem, pemEncodeECKey(key->get()), [](const base::Error& e) { return base::Wrap(e, "pki: marshal EC key"); });
  if (serial_out != nullptr) *serial_out = serialText(cert->get());
  ClientBundle b;
  b.CertPEM = std::move(cert_pem);
  b.KeyPEM = std::move(key_pem);
  b.CAPEM = ca_pem;
  b.NotAfter = timeOf(X509_get0_notAfter(cert->get()));
  return b;
}

}  // namespace

base::Result<ClientBundle> CA::IssueClientCert(std::string_view account_id, std::string_view device_id) const {
  CertSpec spec;
  spec.cn = std::string(device_id);
  spec.o = std::string(account_id);
  return issueClient(cert_.get(), key_.get(), cert_pem_, std::move(spec), "client", nullptr);
}

base::Result<RelayClientCert> CA::IssueRelayClientCert(std::string_view relay_id) const {
  if (relay_id.empty()) return base::Fail(base::Error("pki: empty relay id"));
  CertSpec spec;
  spec.cn = std::string(relay_id);
  spec.ou = std::string(kRelayOU);
  RelayClientCert out;
  TRY_ASSIGN(bundle, issueClient(cert_.get(), key_.get(), cert_pem_, std::move(spec), "relay", &out.Serial));
  out.Bundle = std::move(bundle);
  return out;
}

base::Result<TLSCertificate> CA::IssueServerCert(const std::vector<std::string>& hosts) const {
  auto key = generateP256();
  if (!key) return base::Fail(base::Wrap(key.error(), "pki: generate server key"));
  TRY_ASSIGN(serial, randomSerial());
  CertSpec spec;
  spec.cn = std::string(kServerCN);
  spec.server = true;
  std::vector<std::string> seen_ips;  // canonical texts
  auto addIP = [&](base::Addr a) {
    a = a.Unmap();
    const std::string canon = a.String();
    if (std::find(seen_ips.begin(), seen_ips.end(), canon) != seen_ips.end()) return;
    seen_ips.push_back(canon);
    spec.ips.push_back(a);
  };
  addIP(base::MustParseAddr("127.0.0.1"));
  addIP(base::Addr::IPv6Loopback());
  for (const auto& h : hosts) {
    if (h.empty()) continue;
    // An address with a zone is no IP SAN: it is kept as a name.
    if (auto a = base::ParseAddr(h); a && a->Zone().empty()) {
      addIP(*a);
    } else if (std::find(spec.dns.begin(), spec.dns.end(), h) == spec.dns.end()) {
      spec.dns.push_back(h);
    }
  }
  spec.now = base::Time::Now().Unix();
  auto cert = buildCert(cert_.get(), key_.get(), key->get(), serial.get(), spec);
  if (!cert) return base::Fail(base::Wrap(cert.error(), "pki: create server cert"));
  TLSCertificate out;
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert->get(), &der);
  if (n <= 0) return base::Fail(base::Wrap(sslError("encode"), "pki: create server cert"));
  out.LeafDER.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  out.Chain.push_back(std::move(*cert));
  out.PrivateKey = std::move(*key);
  return out;
}

base::Result<ClientIdentity> ParseClientIdentity(const X509* cert) {
  if (cert == nullptr) return base::Fail(base::Error("pki: no client certificate"));
  for (const auto& ou : nameEntries(cert, NID_organizationalUnitName)) {
    if (ou == kRelayOU) return base::Fail(base::Error("pki: term-relay certificate is not a device identity"));
  }
  std::string cn = commonName(cert);
  if (cn.empty()) return base::Fail(base::Error("pki: client cert missing CN (deviceID)"));
  auto orgs = nameEntries(cert, NID_organizationName);
  if (orgs.empty() || orgs.front().empty()) return base::Fail(base::Error("pki: client cert missing O (accountID)"));
  return ClientIdentity{orgs.front(), std::move(cn)};
}

base::Result<RelayIdentity> ParseRelayIdentity(const X509* cert) {
  if (cert == nullptr) return base::Fail(base::Error("pki: no client certificate"));
  bool relay = false;
  for (const auto& ou : nameEntries(cert, NID_organizationalUnitName)) relay = relay || ou == kRelayOU;
  if (!relay) return base::Fail(base::Error("pki: not a term-relay certificate"));
  std::string cn = commonName(cert);
  if (cn.empty()) return base::Fail(base::Error("pki: relay cert missing CN"));
  if (!nameEntries(cert, NID_organizationName).empty()) {
    return base::Fail(base::Error("pki: relay cert must not carry an organization"));
  }
  return RelayIdentity{std::move(cn), serialText(cert)};
}

}  // namespace pki
