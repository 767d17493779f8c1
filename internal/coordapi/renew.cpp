// What an agent does to its own device: renew its client certificate, purge
// (revoke) the device, detach it. A certificate caller is identified by its
// certificate; a bearer caller by a machine-key proof (renewal, purge) or
// the "X-Device-Id" header (detach).
#include "internal/coordapi/bodylimits.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/services.h"
#include "internal/machinekey/machinekey.h"
#include "internal/pki/ca.h"
#include "internal/protocol/accounts.h"
#include "internal/store/store.h"

namespace coordapi {

namespace {

// The self-service bodies are three short fields.

constexpr std::string_view kRenewNoProof =
    "cert renewal over JWT must carry a machine key proof; a device whose row predates machine keys recovers by "
    "re-registering (POST /v1/devices) while its current cert is still valid, or by enrolling again";
// Sent when a purge body decodes but lacks one of the proof fields.
constexpr std::string_view kPurgeNoProof =
    "this call must carry a machine key proof; use DELETE /v1/devices/{deviceId} (requires the device.delete@self "
    "capability) instead";
// Also the answer when the lookup succeeds but yields a device without an id.
constexpr std::string_view kNoMachineDevice = "no device of this account is registered under that machine key";

// True for an empty string and for the four whitespace characters of JSON. RenewCert uses it to
// tell "no body", which lacks a proof, from a body that is broken JSON.
bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// A template because the renewal and the purge request are separate types that share these three
// field names.
template <typename T>
bool hasProof(const T& req) {
  // Tests presence only; verifyProof judges the content. A proof without a time is incomplete,
  // since its age could not be checked.
  return !req.MachineKey.empty() && !req.MachineKeyProof.empty() && !req.IssuedAt.IsZero();
}

// Verifies the proof for the purpose; on failure writes the refusal.
template <typename T>
bool verifyProof(httpd::Response& w, const T& req, const std::string& purpose) {
  // The purpose names both the operation and the account, so a proof made for a purge does not
  // pass for a renewal, nor one made for another account.
  auto ok = machinekey::Verify(req.MachineKey, req.MachineKeyProof, purpose, "", req.IssuedAt, base::Time::Now());
  if (ok) return true;
  // A clock problem gets its own code because the user can mend it by setting the clock; other
  // failures share one answer that does not say which part was wrong.
  if (base::Is(ok.error(), machinekey::ErrClockSkew)) {
    writeError(w, 400, "machine_key_clock_skew", "issuedAt is too far from server time; check the clock");
  } else {
    writeError(w, 400, "bad_machine_key_proof", "machine key proof verification failed");
  }
  return false;
}

}  // namespace

// A device's own credential proves another machine key of its account in
// vain: it acts on its own device only.
bool Server::ownMachine(httpd::Request& r, httpd::Response& w, const protocol::Device& dev) {
  // A caller without a device of its own, such as a plain sign-in, passes and may act on the
  // device whose key it proved. With a device credential of a2 and a proof for a1, the ids differ
  // and the refusal is written here, so callers just return.
  if (const std::string own = CallerDeviceIDFrom(r); !own.empty() && own != dev.ID) {
    writeNotOwnDevice(r, w, "of that machine key");
    return false;
  }
  return true;
}

// Settles on one device first, from the certificate or from the proof, and issues for that device
// afterwards. Both ways end with dev filled in or an answer already written.
void Server::RenewCert(httpd::Request& r, httpd::Response& w) {
  if (!CA) return writeError(w, 501, "no_ca", "coord has no CA configured");
  const std::string account = AccountIDFrom(r);
  if (account.empty()) return writeError(w, 400, "missing_identity", "cannot determine device identity");
  const std::string certDevice = DeviceIDFrom(r);
  protocol::Device dev;
  // The certificate identifies the device by itself, so this way reads neither body nor proof.
  if (!certDevice.empty()) {
    auto got = Store->GetDevice(r.ctx(), certDevice);
    if (!got) {
      if (base::Is(got.error(), store::ErrNotFound)) {
        // 401 rather than 404: the certificate still verifies, but the device behind it can no
        // longer be found, so the credential is what fails.
        return writeError(w, 401, "device_revoked", "device revoked or unknown");
      }
      return writeError(w, 500, "internal", "lookup failed");
    }
    // Guards against a certificate whose account no longer matches the one stored for the device.
    if (got->AccountID != account) return writeError(w, 403, "account_mismatch", "device belongs to another account");
    dev = std::move(*got);
  } else {
    protocol::RenewCertRequest req;
    auto body = r.ReadBody(kSelfServiceBodyLimit);
    if (!body) return writeError(w, 400, "bad_json", "invalid JSON body");
    // A blank body skips decoding and leaves req empty, so it is answered by the missing-proof
    // text, which tells the user how to recover.
    if (!blank(*body) && !base::json::Decode(*body, &req)) return writeError(w, 400, "bad_json", "invalid JSON body");
    if (!hasProof(req)) return writeError(w, 403, "no_machine_key_proof", kRenewNoProof);
    if (!verifyProof(w, req, machinekey::RenewScope(account))) return;
    // The lookup takes the account as well as the key: a key registered under another account
    // answers 404.
    auto got = Store->GetDeviceByMachineKey(r.ctx(), req.MachineKey, account);
    if (!got) {
      if (base::Is(got.error(), store::ErrNotFound)) return writeError(w, 404, "device_not_found", kNoMachineDevice);
      return writeError(w, 500, "internal", "lookup failed");
    }
    if (got->ID.empty()) return writeError(w, 404, "device_not_found", kNoMachineDevice);
    // Comes after the lookup because the proof names a key, and the device id to compare is known
    // only now.
    if (!ownMachine(r, w, *got)) return;
    dev = std::move(*got);
  }
  // Never hand out a private key over plain text; the identity checks come
  // first so a bad identity gets its own answer.
  if (PlaintextListenerFrom(r)) {
    return writeError(w, 409, "tls_required", "证书续期必须走 https(mTLS)端点;明文连接上不签发私钥");
  }
  // The subject comes from the stored device, not from request fields, so the certificate names
  // the device that was checked above.
  auto bundle = CA->IssueClientCert(dev.AccountID, dev.ID);
  if (!bundle) return writeError(w, 500, "internal", "issue failed");
  protocol::RenewCertResponse resp;
  // The answer carries the new private key along with the certificate and the CA's, which is why
  // the plain-text check stands before the issue.
  resp.ClientCert.CertPEM = bundle->CertPEM;
  resp.ClientCert.KeyPEM = bundle->KeyPEM;
  resp.ClientCert.CAPEM = bundle->CAPEM;
  resp.ClientCert.NotAfter = bundle->NotAfter;
  writeJSON(w, 200, resp);
}

// The proof is required from certificate callers too, unlike renewal. A purge cannot be started
// with the certificate alone.
void Server::PurgeMyDevice(httpd::Request& r, httpd::Response& w) {
  const std::string account = AccountIDFrom(r);
  if (account.empty()) return writeError(w, 401, "unauthorized", "missing or invalid token");
  protocol::PurgeMyDeviceRequest req;
  auto body = r.ReadBody(kSelfServiceBodyLimit);
  // An empty body is bad_json here; there is no blank-body exception as in RenewCert.
  if (!body || !base::json::Decode(*body, &req)) return writeError(w, 400, "bad_json", "invalid JSON body");
  if (!hasProof(req)) return writeError(w, 403, "no_machine_key_proof", kPurgeNoProof);
  if (!verifyProof(w, req, machinekey::PurgeScope(account))) return;
  auto dev = Store->GetDeviceByMachineKey(r.ctx(), req.MachineKey, account);
  if (!dev) {
    if (base::Is(dev.error(), store::ErrNotFound)) return writeError(w, 404, "device_not_found", kNoMachineDevice);
    return writeError(w, 500, "internal", "device lookup failed");
  }
  if (dev->ID.empty()) return writeError(w, 404, "device_not_found", kNoMachineDevice);
  if (!ownMachine(r, w, *dev)) return;
  // The readable account name for the audit line is looked up before the revocation.
  const std::string actor = coordsvc::AuditAccountName(r.ctx(), *Store, account);
  auto services = svc();
  auto res = logSideEffects("purge " + dev->ID, services->Devices.Revoke(r.ctx(), subjectFrom(r).first, dev->ID));
  // The audit line is written before the result is tested, so failed purges are recorded as well
  // as successful ones.
  coordsvc::AuditAdminAction(actor, "purge", dev->ID, res);
  if (!res) return writeError(w, 500, "internal", "delete failed");
  w.WriteHeader(204);
}

// The subject is built from the device's own account and not from a request, so the caller must
// have settled beforehand that the device may be detached.
base::Result<void> Server::detachDevice(const base::Context& ctx, const protocol::Device& dev) {
  rbac::Subject who;
  who.AccountID = dev.AccountID;
  auto services = svc();
  return logSideEffects("detach " + dev.ID, services->Devices.Detach(ctx, who, dev.ID));
}

void Server::Detach(httpd::Request& r, httpd::Response& w) {
  // The certificate's device takes precedence over the header, so a device credential cannot
  // detach a sibling by naming it.
  const std::string id = RequestDeviceID(r);
  const std::string account = AccountIDFrom(r);
  if (account.empty() || id.empty()) return writeError(w, 401, "unauthorized", "missing device identity");
  auto dev = Store->GetDevice(r.ctx(), id);
  // A device of another account gets the same answer as an unknown id, so the reply does not
  // reveal that it exists.
  if (!dev || dev->AccountID != account) return writeError(w, 404, "device_not_found", "device not found");
  if (!detachDevice(r.ctx(), *dev)) return writeError(w, 500, "internal", "detach failed");
  w.WriteHeader(204);
}

void Server::bindSelfServiceHandlers(HandlerBindings& b) {
  b.Bind("RenewCert", &Server::RenewCert);
  b.Bind("PurgeMyDevice", &Server::PurgeMyDevice);
  b.Bind("Detach", &Server::Detach);
}

}  // namespace coordapi
