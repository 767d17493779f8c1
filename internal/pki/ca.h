// The private certificate authority for mutual TLS: device and relay
// client certificates, the listener's server certificate, and the readers
// of the identities they carry.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace pki {

using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;

// The OU that marks a terminal-relay client certificate.
inline constexpr std::string_view kRelayOU = "term-relay";
// CN of the server certificate.
inline constexpr std::string_view kServerCN = "vpn-coord";

struct ClientBundle {
  std::string CertPEM;  // one "CERTIFICATE" block
  std::string KeyPEM;   // one "EC PRIVATE KEY" block (SEC 1)
  std::string CAPEM;    // the authority's certificate
  base::Time NotAfter;
};

struct RelayClientCert {
  ClientBundle Bundle;
  std::string Serial;  // lower-case hex, no leading zeros
};

// A certificate chain (here the leaf alone) with its private key, ready
// for a TLS context.
struct TLSCertificate {
  std::vector<X509Ptr> Chain;
  PKeyPtr PrivateKey;
  std::string LeafDER;
};

struct SavedCA {
  std::string CertPEM;
  std::string KeyPEM;
};

struct ClientIdentity {
  std::string AccountID;  // first O
  std::string DeviceID;   // CN
};

struct RelayIdentity {
  std::string RelayID;  // CN
  std::string Serial;
};

class CA {
 public:
  // Loads the authority from a PEM certificate and a PEM SEC 1 EC key
  // ("EC PRIVATE KEY"). A key that does not belong to the certificate is
  // refused: everything it signed would fail verification.
  static base::Result<CA> LoadCA(std::string_view cert_pem, std::string_view key_pem);

  base::Result<SavedCA> SaveCA() const;
  const std::string& CertPEM() const { return cert_pem_; }
  // A new trust store holding only the authority's certificate.
  std::shared_ptr<X509_STORE> CertPool() const;
  X509* Cert() const { return cert_.get(); }

  base::Result<ClientBundle> IssueClientCert(std::string_view account_id, std::string_view device_id) const;
  base::Result<RelayClientCert> IssueRelayClientCert(std::string_view relay_id) const;
  // Server certificate for these hosts: IP addresses become IP SANs
  // (127.0.0.1 and ::1 always), other names DNS SANs.
  base::Result<TLSCertificate> IssueServerCert(const std::vector<std::string>& hosts) const;

 private:
  CA() = default;
  X509Ptr cert_;
  PKeyPtr key_;
  std::string cert_pem_;
};

base::Result<ClientIdentity> ParseClientIdentity(const X509* cert);
base::Result<RelayIdentity> ParseRelayIdentity(const X509* cert);

// The bytes of the first PEM block of data, which must be of this type.
base::Result<std::string> decodePEM(std::string_view data, std::string_view type);
// The serial of a certificate as lower-case hex without leading zeros.
std::string serialText(const X509* cert);
// A parsed DER certificate; trailing bytes are refused.
base::Result<X509Ptr> parseCertificateDER(std::string_view der);

}  // namespace pki
