// The TLS listener's server certificate: minted from the coordinator's own
// certificate authority, kept in an atomically replaced slot that every
// handshake reads, and renewed in the background before it expires.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/coord/loops.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/httpd/server.h"
#include "internal/pki/ca.h"

namespace coordcmd {

// The current server certificate. Readers never lock; the renewal loop is
// the only writer after start-up. Every store is also pushed into the
// listener's certificate slot, which the TLS layer reads per handshake.
class certSlot {
 public:
  certSlot() : served_(std::make_shared<httpd::CertificateSlot>()) {}

  // Replaces the certificate for new handshakes; handshakes under way keep
  // the one they read. A certificate the TLS layer refuses changes nothing.
  base::Result<void> Store(std::shared_ptr<const pki::TLSCertificate> cert);
  // The current certificate whatever server name the client asked for, or
  // "coord: no server certificate loaded yet".
  base::Result<std::shared_ptr<const pki::TLSCertificate>> getCertificate() const;
  std::shared_ptr<const pki::TLSCertificate> Load() const { return v.load(); }

  // The slot to put into the TLS listener's configuration.
  std::shared_ptr<httpd::CertificateSlot> Served() const { return served_; }

 private:
  std::atomic<std::shared_ptr<const pki::TLSCertificate>> v;
  std::shared_ptr<httpd::CertificateSlot> served_;
};

// Mints a new server certificate or returns the issuer's error.
using mintFunc = std::function<base::Result<pki::TLSCertificate>()>;

// The mint operation over the CA for the given extra host names (the
// --tls-host list already split with splitHosts).
mintFunc newServerCertMinter(std::shared_ptr<const pki::CA> ca, std::vector<std::string> hosts);

// Start-up: refuses a TLS listener without a CA ("--tls-addr requires
// --ca-cert/--ca-key"), mints the first certificate ("issue server cert:
// <cause>"), stores it in a new slot and logs the "minted" line with the
// raw --tls-host text.
base::Result<std::shared_ptr<certSlot>> mintStartupServerCert(const mintFunc& mint, bool haveCA,
                                                              std::string_view rawTLSHost);

// Whether two thirds of the leaf's validity span have passed at now.
bool serverCertRenewDue(const X509* leaf, base::Time now);


// Fixed renewal parameters.
inline constexpr base::Duration kRenewExaminePeriod = std::chrono::hours(24);
inline const std::vector<base::Duration> kRenewRetryDelays = {std::chrono::minutes(1), std::chrono::minutes(5),
                                                              std::chrono::minutes(30)};
inline constexpr base::Duration kRenewLogPeriod = std::chrono::hours(24);

// Examines the slot every period and re-mints when renewal is due, with
// the retry delays after failures and at most one failure line per
// logPeriod. countResult receives "ok" or "error" per attempt (may be
// empty). Returns when ctx ends.
void renewServerCertLoop(const base::Context& ctx, const mintFunc& mint, certSlot& slot, base::Duration period,
                         const std::vector<base::Duration>& retryDelays, base::Duration logPeriod,
                         const loopClock& clock, const std::function<void(std::string_view)>& countResult = {});

}  // namespace coordcmd
