// Device enrolment: with the caller's account ("POST /v1/devices") and with
// an auth key ("POST /v1/auth/register-device-with-key"). Each turns the
// registration service's result into the agent's credentials: the device
// record, a client certificate when one may be issued, the overlay ranges,
// a refresh token and, on the key road, an access token.
#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/coordapi/bodylimits.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/coordsvc/core/register.h"
#include "internal/coordsvc/services.h"
#include "internal/pki/ca.h"
#include "internal/protocol/accounts.h"
#include "internal/store/durable.h"
#include "internal/store/store.h"
#include "internal/token/issuer.h"

namespace coordapi {

namespace {


// Both enrolment handlers read their body through this. A body that cannot be read under
// kEnrollBodyLimit and one that does not decode give the same false, so callers answer 400
// bad_json for either.
template <typename T>
bool decodeEnrollBody(httpd::Request& r, T* out) {
  auto body = r.ReadBody(kEnrollBodyLimit);
  // The left side guards the right: body is dereferenced only once the read has succeeded.
  return body && base::json::Decode(*body, out).has_value();
}

// The "X-Agent-Session" value when it is 1 to 64 hexadecimal digits.
std::string agentSession(const httpd::Request& r) {
  std::string v = r.Header().Get("X-Agent-Session");
  // "" stands for nothing to record, so a malformed header leaves the stored session alone and
  // never fails an enrolment.
  if (v.empty() || v.size() > 64) return "";
  for (char c : v) {
    // The cast is needed because std::isxdigit is undefined for negative values, which bytes above
    // 0x7F become where char is signed. One bad character discards the whole value.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
  }
  return v;
}

// Shortens a key id for the log. substr clamps the length, so an id under eight characters comes
// back whole and an empty one stays empty.
std::string keyPrefix(std::string_view keyID) { return std::string(keyID.substr(0, 8)); }

}  // namespace

void Server::bindEnrollHandlers(HandlerBindings& b) {
  b.Bind("RegisterDevice", &Server::RegisterDevice);
  b.Bind("RegisterDeviceWithKey", &Server::RegisterDeviceWithKey);
}

// A missing certificate does not fail the enrolment: callers store the result directly in
// ClientCert, so nullopt just leaves that field unset. Of the three ways to get nullopt, only a
// failed issue is logged here.
std::optional<protocol::ClientCertBundle> Server::issueClientCertBundle(httpd::Request& r, std::string_view accountID,
                                                                        std::string_view deviceID) {
  // The bundle holds the device's private key in KeyPEM, so none is made for a request that came
  // in on the plaintext listener.
  if (PlaintextListenerFrom(r) || !CA) return std::nullopt;
  auto b = CA->IssueClientCert(accountID, deviceID);
  if (!b) {
    base::Logf("coord: issue client cert for {}: {}", deviceID, b.error().Text());
    return std::nullopt;
  }
  return protocol::ClientCertBundle{
      .CertPEM = b->CertPEM, .KeyPEM = b->KeyPEM, .CAPEM = b->CAPEM, .NotAfter = b->NotAfter};
}

// Must run before dev is moved into the answer, because it updates dev in place. When the store
// write fails, dev keeps its old session, so the answer does not claim a value that was not saved.
void Server::updateAgentSession(httpd::Request& r, protocol::Device& dev, std::string_view label) {
  const std::string session = agentSession(r);
  // An unchanged session costs no store write.
  if (session.empty() || session == dev.AgentSessionID) return;
  if (auto s = Store->SetDeviceAgentSession(r.ctx(), dev.AccountID, dev.ID, session); !s) {
    base::Logf("{}: set agent_session (degraded): {}", label, s.error().Text());
    return;
  }
  dev.AgentSessionID = session;
}

// Serves new, reused, reattached and allowed legacy outcomes; the caller picks the status (201 for
// new, 200 otherwise). With certAllowed false the device still gets a refresh token but no
// certificate.
void Server::respondRegistered(httpd::Response& w, httpd::Request& r, protocol::Device dev, int status,
                               bool certAllowed) {
  Metrics().DevicesRegisteredTotal.WithLabelValues({"password"}).Increment();
  if (PlaintextListenerFrom(r)) {
    Metrics().PlaintextEnrollTotal.WithLabelValues({"interactive"}).Increment();
    base::Logf(
        "coord: WARNING 明文注册(interactive) device={} 远端={} —— 未签发 mTLS 证书;该设备用的是旧安装器(明文 "
        ":8080),请改用带 CA 的新安装器重装(#643)",
        dev.ID, r.RemoteAddr());
  }
  updateAgentSession(r, dev, "RegisterDevice");
  protocol::RegisterDeviceResponse out;
  if (certAllowed) out.ClientCert = issueClientCertBundle(r, dev.AccountID, dev.ID);
  out.OverlayCIDR = OverlayCIDR;
  out.OverlayV6Prefix = IPv6Prefix;
  // The registration has already succeeded by now, so a failed refresh token only leaves its two
  // fields unset.
  if (auto rt = issueDeviceRefresh(r.ctx(), dev); !rt) {
    base::Logf("RegisterDevice: issue refresh token (degraded): {}", rt.error().Text());
  } else {
    out.RefreshToken = rt->Token;
    out.RefreshExpiresAt = rt->ExpiresAt;
  }
  // Kept last because the certificate, session and refresh steps above still read dev.ID and
  // dev.AccountID.
  out.Device = std::move(dev);
  writeJSON(w, status, out);
}

// Unlike respondRegistered, this issues no certificate or refresh token, records no agent session
// and counts no registration. The status is still 200.
void Server::respondReusedUnproven(httpd::Response& w, httpd::Request&, const protocol::Device& dev) {
  base::Logf(
      "coordapi: RegisterDevice: reuse of device {} not proven (legacy row, no client cert) — returning the row "
      "without credentials; it migrates once it re-registers over mTLS",
      dev.ID);
  protocol::RegisterDeviceResponse out;
  out.Device = dev;
  out.OverlayCIDR = OverlayCIDR;
  out.OverlayV6Prefix = IPv6Prefix;
  writeJSON(w, 200, out);
}

// The answer to a successful key exchange, with status 201 even for a reused or reattached device.
// dev refers into res, which this function owns, so res must outlive each use of dev.
void Server::respondEnrolled(httpd::Response& w, httpd::Request& r, coordsvc::RegisterResult res, bool certAllowed) {
  protocol::Device& dev = res.Device;
  // Naming the device in the token is what lets other handlers recognise the caller as a device
  // rather than a signed-in account. The access token is mandatory here: without it the answer is
  // 500, whereas a failed refresh token only degrades it.
  auto access = Tokens->IssueWithSrc(dev.AccountID, "", {.DeviceID = dev.ID});
  if (!access) return writeError(w, 500, "internal", "token issue failed");
  protocol::RegisterDeviceWithKeyResponse out;
  out.AuthToken.Token = access->Token;
  out.AuthToken.ExpiresAt = access->Expiry;
  out.AuthToken.AccountID = dev.AccountID;
  if (auto rt = issueDeviceRefresh(r.ctx(), dev); !rt) {
    base::Logf("RegisterDeviceWithKey: issue refresh token (degraded): {}", rt.error().Text());
  } else {
    out.AuthToken.RefreshToken = rt->Token;
    out.AuthToken.RefreshExpiresAt = rt->ExpiresAt;
  }
  // Counted after the access token exists, so the 500 above is not recorded as a success.
  Metrics().AuthKeyRedemptionsTotal.WithLabelValues({"success"}).Increment();
  Metrics().DevicesRegisteredTotal.WithLabelValues({"authkey"}).Increment();
  if (PlaintextListenerFrom(r)) {
    Metrics().PlaintextEnrollTotal.WithLabelValues({"authkey"}).Increment();
    base::Logf(
        "coord: WARNING 明文注册 device={} key={}… 远端={} —— 未签发 mTLS 证书;该设备用的是旧安装器(明文 "
        ":8080),请改用带 CA 的新安装器重装(#643)",
        dev.ID, keyPrefix(res.KeyID), r.RemoteAddr());
  }
  updateAgentSession(r, dev, "RegisterDeviceWithKey");
  out.OverlayCIDR = OverlayCIDR;
  out.OverlayV6Prefix = IPv6Prefix;
  if (certAllowed) out.ClientCert = issueClientCertBundle(r, dev.AccountID, dev.ID);
  out.Device = std::move(dev);
  writeJSON(w, 201, out);
}

// A registration writes several times (the device, its machine key, the
// agent's session, a refresh token): its writes are made durable together
// when the handler returns, before its answer leaves (a body this small is
// sent only once the handler is done).

void Server::RegisterDevice(httpd::Request& r, httpd::Response& w) {
  // Declared before the other locals so that it is destroyed after them, on early returns as well
  // as at the end.
  store::DurableAtEnd durable;
  const std::string accountID = AccountIDFrom(r);
  // Checked before the body is read, so an anonymous caller gets 401 whatever it sent.
  if (accountID.empty()) return writeError(w, 401, "unauthorized", "missing or invalid token");
  protocol::RegisterDeviceRequest body;
  if (!decodeEnrollBody(r, &body)) return writeError(w, 400, "bad_json", "invalid JSON body");
  // A device's credential (token or certificate) registers its own device
  // again, never a new one: that takes the account's sign-in or an auth
  // key.
  const std::string own = CallerDeviceIDFrom(r);
  // An empty own means the caller signed in with the account, and the device check is skipped.
  if (!own.empty()) {
    auto mine = Store->GetDevice(r.ctx(), own);
    if (!mine) {
      // Only a missing row is reported as device_revoked. Other store errors give 500, so a
      // passing fault does not tell an agent that its device is gone.
      if (!base::Is(mine.error(), store::ErrNotFound)) return writeError(w, 500, "internal", "device lookup failed");
      return writeError(w, 401, "device_revoked", "device revoked or unknown");
    }
    // A device stored with key P may post P again and goes on to the service; posting Q is refused
    // before any registration is attempted.
    if (mine->PublicKey != body.PublicKey) return writeDeviceCannot(r, w, "registers only its own device");
  }
  coordsvc::RegisterRequest req{.PublicKey = body.PublicKey,
                                .Hostname = body.Hostname,
                                .OS = body.OS,
                                .Version = body.Version,
                                .Tags = body.Tags,
                                .MachineKey = body.MachineKey,
                                .MachineKeyProof = body.MachineKeyProof,
                                .IssuedAt = body.IssuedAt};
  coordsvc::AccountOptions opts{.CertDeviceID = DeviceIDFrom(r), .CallerDeviceID = own};
  // Only the account id is filled in; the subject's other members keep their defaults.
  rbac::Subject who;
  who.AccountID = accountID;
  auto res = svc()->Register.WithAccount(r.ctx(), who, req, opts);
  if (!res) return writeSvcError(w, res.error());
  // Each case returns, so the 500 after the switch is reached only by an outcome not listed here.
  // A new outcome needs its own decision about credentials.
  switch (res->Outcome) {
    case coordsvc::OutcomeNew:
      return respondRegistered(w, r, std::move(res->Device), 201, true);
    case coordsvc::OutcomeReused:
    case coordsvc::OutcomeReattached:
      return respondRegistered(w, r, std::move(res->Device), 200, true);
    case coordsvc::OutcomeLegacyRefused:
      return respondReusedUnproven(w, r, res->Device);
    case coordsvc::OutcomeLegacyAllowed:
      return respondRegistered(w, r, std::move(res->Device), 200, false);
  }
  writeError(w, 500, "internal", "unknown registration outcome");
}

// No caller identity is read on this road: the auth key in the body is the credential, and the
// account comes from the device the service returns.
void Server::RegisterDeviceWithKey(httpd::Request& r, httpd::Response& w) {
  store::DurableAtEnd durable;
  protocol::RegisterDeviceWithKeyRequest body;
  if (!decodeEnrollBody(r, &body)) return writeError(w, 400, "bad_json", "invalid JSON body");
  // Tags are left empty, unlike on the account road, so the client's body cannot choose them here.
  coordsvc::RegisterRequest req{.PublicKey = body.PublicKey,
                                .Hostname = body.Hostname,
                                .OS = body.OS,
                                .Version = body.Version,
                                .Tags = {},
                                .MachineKey = body.MachineKey,
                                .MachineKeyProof = body.MachineKeyProof,
                                .IssuedAt = body.IssuedAt};
  auto res = svc()->Register.WithKey(r.ctx(), req, body.AuthKey);
  if (!res) return writeSvcError(w, res.error());
  // Outcomes are accepted by name and all others, the legacy ones included, fall to default. A
  // newly added outcome is therefore refused credentials until it is listed.
  switch (res->Outcome) {
    case coordsvc::OutcomeNew:
    case coordsvc::OutcomeReused:
    case coordsvc::OutcomeReattached:
      return respondEnrolled(w, r, std::move(*res), true);
    default:
      break;
  }
  base::Logf(
      "coordapi: RegisterDeviceWithKey: outcome {} for device {} is not allowed on the auth-key exchange; refusing "
      "to issue credentials",
      static_cast<int>(res->Outcome), res->Device.ID.empty() ? "<nil>" : res->Device.ID);
  writeError(w, 500, "internal", "registration outcome not allowed on the auth-key exchange");
}

}  // namespace coordapi
