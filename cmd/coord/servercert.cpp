// The TLS server certificate: minting it from the coordinator's CA, the
// shared slot the listeners read, and its renewal.
#include "cmd/coord/servercert.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace coordcmd {
namespace {

// Runs one PEM writer against a memory BIO and returns a copy of what it wrote, so certificates
// and keys share one error path. The writer must return 1, as the OpenSSL PEM functions do on
// success.
base::Result<std::string> toPEM(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) {
    // OpenSSL's error queue belongs to the thread, so entries left here could be mistaken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return base::Fail(std::string("encode PEM failed"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The BIO owns the bytes behind data and frees them on return, hence the copy.
  return std::string(data, static_cast<std::size_t>(n));
}

// The null check matters because ASN1_TIME_to_tm would convert a null pointer to the current time.
// The broken-down time is in GMT, so timegm is used and the local time zone plays no part.
std::optional<base::Time> asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return base::Time::Unix(static_cast<std::int64_t>(timegm(&tm)));
}

}  // namespace

// Encodes the whole chain in order, then the key, before touching either slot; an encoding error
// leaves both as they were.
base::Result<void> certSlot::Store(std::shared_ptr<const pki::TLSCertificate> cert) {
  if (!cert || cert->Chain.empty() || !cert->PrivateKey) return base::Fail(std::string("coord: empty server certificate"));
  std::string chain;
  for (const auto& c : cert->Chain) {
    TRY_ASSIGN(pem, toPEM([&](BIO* b) { return PEM_write_bio_X509(b, c.get()); }));
    chain += pem;
  }
  TRY_ASSIGN(key, toPEM([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, cert->PrivateKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }));
  TRY(served_->Set(chain, key));
  // Published last, so Load never returns a certificate that Set refused.
  v.store(std::move(cert));
  return {};
}

base::Result<std::shared_ptr<const pki::TLSCertificate>> certSlot::getCertificate() const {
  auto cur = v.load();
  if (!cur) return base::Fail(std::string("coord: no server certificate loaded yet"));
  return cur;
}

// The returned function owns the host list and shares the CA, so it may outlive the caller's
// variables. A null CA is reported when minting, not here.
mintFunc newServerCertMinter(std::shared_ptr<const pki::CA> ca, std::vector<std::string> hosts) {
  return [ca = std::move(ca), hosts = std::move(hosts)]() -> base::Result<pki::TLSCertificate> {
    if (!ca) return base::Fail(std::string("coord: no certificate authority"));
    return ca->IssueServerCert(hosts);
  };
}

base::Result<std::shared_ptr<certSlot>> mintStartupServerCert(const mintFunc& mint, bool haveCA,
                                                              std::string_view rawTLSHost) {
  if (!haveCA) return base::Fail(std::string("--tls-addr requires --ca-cert/--ca-key"));
  auto cert = mint();
  if (!cert) return base::Fail(base::Wrap(cert.error(), "issue server cert"));
  auto slot = std::make_shared<certSlot>();
  if (auto r = slot->Store(std::make_shared<const pki::TLSCertificate>(std::move(*cert))); !r) {
    return base::Fail(base::Wrap(r.error(), "issue server cert"));
  }
  base::Logf("coord: minted server cert from CA (loopback + {}); hot renewal armed at 2/3 validity",
             base::Quote(rawTLSHost));
  return slot;
}

// Cross-multiplies instead of dividing, so the threshold is exact: with a span of 7,776,300 s, 3 ×
// 5,184,200 equals 2 × 7,776,300 and is due, one second less is not. Before notBefore, elapsed is
// negative and nothing is due.
bool serverCertRenewDue(const X509* leaf, base::Time now) {
  auto nb = asn1Time(X509_get0_notBefore(leaf));
  auto na = asn1Time(X509_get0_notAfter(leaf));
  if (!nb || !na) return true;  // unreadable validity: replace it
  auto elapsed = now.Sub(*nb).count();
  auto span = na->Sub(*nb).count();
  // Compared in whole seconds so that the products stay far from overflow.
  elapsed /= 1'000'000'000;
  span /= 1'000'000'000;
  return 3 * elapsed >= 2 * span;
}

// Sleeps before the first examination, so a certificate stored at start-up is first checked one
// period later. A failed attempt leaves the slot alone, so the next pass finds it still due and
// tries again.
void renewServerCertLoop(const base::Context& ctx, const mintFunc& mint, certSlot& slot, base::Duration period,
                         const std::vector<base::Duration>& retryDelays, base::Duration logPeriod,
                         const loopClock& clock, const std::function<void(std::string_view)>& countResult) {
  int failures = 0;
  base::Duration wait = period;
  base::Time lastFailureLog;  // the zero time
  for (;;) {
    // The second test catches a context that ended although the sleep ran its full length.
    if (!clock.Sleep(ctx, wait) || ctx.Done()) return;

    bool due = false;
    auto cur = slot.Load();
    if (!cur || cur->Chain.empty()) {
      due = true;
    } else {
      auto leaf = pki::parseCertificateDER(cur->LeafDER);
      if (!leaf) {
        base::Logf("coord: server-cert renew: cannot parse current leaf: {} \u2014 will re-mint", leaf.error().Text());
        due = true;
      } else {
        due = serverCertRenewDue(leaf->get(), clock.Now());
      }
    }
    wait = period;
    if (!due) continue;

    auto fresh = mint();
    // Mint and store errors are folded into one result, so both follow the same retry path.
    base::Result<void> stored = fresh ? slot.Store(std::make_shared<const pki::TLSCertificate>(std::move(*fresh)))
                                      : base::Result<void>(base::Fail(fresh.error()));
    if (!stored) {
      if (countResult) countResult("error");
      if (!retryDelays.empty()) {
        // Indexed by the failures before this one and clamped to the last entry: with delays of 1,
        // 5 and 30 minutes, failures 0, 1, 2 and 7 give 1, 5, 30 and 30. The increment must stay
        // below this.
        std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(failures), retryDelays.size() - 1);
        wait = retryDelays[i];
      }
      ++failures;
      base::Time now = clock.Now();
      // The zero time lets the first failure through. Success does not reset lastFailureLog, so a
      // new run of failures within logPeriod of the last line stays quiet.
      if (lastFailureLog.IsZero() || now.Sub(lastFailureLog) >= logPeriod) {
        base::Logf("coord: \u26a0 server-cert renew FAILED ({} consecutive): {} \u2014 next retry in {}; previous "
                   "cert still served",
                   failures, stored.error().Text(), base::FormatDuration(wait));
        lastFailureLog = now;
      }
      continue;
    }
    if (countResult) countResult("ok");
    if (failures > 0) base::Logf("coord: server-cert renew recovered after {} consecutive failure(s)", failures);
    failures = 0;
    wait = period;
  }
}

}  // namespace coordcmd
