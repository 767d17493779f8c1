// The gates of the route table: standby, the authentication kinds, the
// capability gate and the admin gate. Every refusal is an error body with
// the status fixed here; store failures are the only 500 answers.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/pki/ca.h"
#include "internal/protocol/accounts.h"
#include "internal/store/store.h"
#include "internal/token/issuer.h"

namespace coordapi {

namespace {

// Wraps route handlers in gates: each wrapper either writes a refusal and stops, or calls the next
// handler. The authentication gates check a bearer token, a device certificate or a relay
// certificate against the store on every request, then leave the caller's identity in the
// request's context values. The capability and device-scope gates read those values, so they have
// to sit behind an authentication gate. The admin gate stands alone: it verifies the token itself
// and stores the subject it worked out. Helpers that return false or an empty optional have
// already written the response, so their callers just return.
bool notFound(const base::Error& e) { return base::Is(e, store::ErrNotFound); }

// The source tags of the agent API's own access tokens: sign-up and sign-in,
// refresh, re-bootstrap, and none (enrolment).
bool apiTokenSource(std::string_view src) {
  // The match is exact, so a tag such as "console:0:..." equals none of the four and is refused,
  // as is a source nobody listed here.
  return src.empty() || src == kSrcLogin || src == kSrcRefresh || src == kSrcRebootstrap;
}

}  // namespace

// Writable is read on every request, not when the route is wrapped, so switching between standby
// and active takes effect without rebuilding the routes.
httpd::Handler Server::standbyGate(httpd::Handler next) {
  return [this, next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    if (!Writable) {
      writeError(w, 503, "standby_read_only", "control plane in standby (read-only)");
      return;
    }
    next(r, w);
  };
}

// Checks run from cheap to costly: header form, token, source, account, password generation,
// device. An empty result means the refusal is already written, and the caller must not write
// another.
std::optional<Server::BearerCaller> Server::bearer(httpd::Request& r, httpd::Response& w) {
  std::string h = r.Header().Get("Authorization");
  if (!h.starts_with("Bearer ")) {
    writeError(w, 401, "unauthorized", "missing Bearer authorization");
    return std::nullopt;
  }
  // The 7 characters skipped are "Bearer " with its space. The prefix test above is
  // case-sensitive, so "bearer abc" never gets this far.
  std::string_view tok = base::TrimSpace(std::string_view(h).substr(7));
  if (tok.empty()) {
    writeError(w, 401, "unauthorized", "empty bearer token");
    return std::nullopt;
  }
  // Stays empty when no issuer is set or verification fails, and both then end in the same 401 as
  // a token with a foreign source.
  std::optional<token::AccessClaims> claims;
  if (Tokens) {
    if (auto c = Tokens->VerifyWithSrc(tok)) claims = std::move(*c);
  }
  // Only the API's own tokens: a console session (tagged by the console) is
  // refused here as an unknown token, so it never outlives its sign-out.
  if (!claims || claims->AccountID.empty() || !apiTokenSource(claims->Src)) {
    writeError(w, 401, "unauthorized", "token invalid or expired");
    return std::nullopt;
  }
  // A token outlives a deleted account: its holder is refused as for an
  // unknown token, rather than reaching handlers that assume the account.
  auto acct = Store->GetAccountByID(r.ctx(), claims->AccountID);
  // There are two ways to have no account: an error in the result, or a result holding nothing. A
  // not-found error and an empty result give 401; other errors give 500, so a store outage does
  // not read as a bad token.
  if (!acct || !*acct) {
    if (!acct && !notFound(acct.error())) {
      writeError(w, 500, "internal", "account lookup failed");
    } else {
      writeError(w, 401, "unauthorized", "token invalid or expired");
    }
    return std::nullopt;
  }
  // A sign-in's token ends at the account's next password write. One from
  // before sign-ins carried their generation counts as the first.
  if (claims->Generation || claims->Src == kSrcLogin) {
    // An absent generation counts as 0: a "login" token without one passes while the account
    // stands at 0 and fails once it stands at 1. Tokens of other sources without a generation
    // never enter this block, so a password write leaves them valid.
    if (claims->Generation.value_or(0) != (*acct)->SessionGeneration) {
      writeError(w, 401, "unauthorized", "token invalid or expired");
      return std::nullopt;
    }
  }
  // A device's token ends with the device: revoked, kicked, deleted or
  // detached. The account's listing is the one the poll reads anyway.
  if (!claims->DeviceID.empty()) {
    // The listing is the token's own account's, so a device that belongs to another account is
    // simply not found and is answered as unknown.
    auto listing = Store->AccountDeviceListing(r.ctx(), claims->AccountID);
    if (!listing) {
      writeError(w, 500, "internal", "device lookup failed");
      return std::nullopt;
    }
    auto row = listing->IndexOf(claims->DeviceID);
    if (!row) {
      writeError(w, 401, "device_revoked", "device revoked or unknown");
      return std::nullopt;
    }
    if (listing->Detached(*row)) {
      writeError(w, 401, "device_revoked", "device detached");
      return std::nullopt;
    }
  }
  // Moving out of the claims is fine only because nothing reads them after this point.
  return BearerCaller{std::move(claims->AccountID), std::move(claims->Src), std::move(claims->DeviceID)};
}

// Runs bearer() and copies its result into the request context. False means the response is
// written and next must not run.
bool Server::bearerInto(httpd::Request& r, httpd::Response& w) {
  auto c = bearer(r, w);
  if (!c) return false;
  WithAccountID(r, std::move(c->AccountID));
  WithTokenSrc(r, std::move(c->Src));
  // The token's device goes into its own context value, not the one WithDeviceID fills for
  // certificates. deviceCredential() relies on that difference to name the credential in a
  // refusal.
  if (!c->DeviceID.empty()) WithTokenDeviceID(r, std::move(c->DeviceID));
  return true;
}

// Does not consult a client certificate, so a route behind this gate needs a token on a TLS
// connection too.
httpd::Handler Server::BearerAuth(httpd::Handler next) {
  return [this, next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    if (bearerInto(r, w)) next(r, w);
  };
}

// Shared body of the two public variants, which differ only in the check run on a certificate's
// device. The check must write the response itself whenever it returns false; the bearer path is
// the same for both.
httpd::Handler Server::mtlsOrBearerAuth(certDeviceCheck check, httpd::Handler next) {
  return [this, check, next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    const auto& cert = r.ClientCert();
    if (!cert) {
      if (bearerInto(r, w)) next(r, w);
      return;
    }
    // A verified certificate decides alone; the Authorization header is not
    // looked at.
    std::optional<pki::ClientIdentity> id;
    // A certificate that does not parse and one that carries no client identity both leave id
    // empty and get the same 401.
    if (auto x = pki::parseCertificateDER(cert->DER)) {
      if (auto ci = pki::ParseClientIdentity(x->get())) id = std::move(*ci);
    }
    if (!id) {
      writeError(w, 401, "bad_client_cert", "client cert missing identity");
      return;
    }
    if (!(this->*check)(w, r, id->AccountID, id->DeviceID)) return;
    // Set only after the check has passed, so the next handler never sees an identity that was
    // refused. No token source is stored on this path.
    WithAccountID(r, id->AccountID);
    WithDeviceID(r, id->DeviceID);
    next(r, w);
  };
}

// This variant lets a detached device through, since its check does not look at DetachedAt.
httpd::Handler Server::MTLSOrBearerAuth(httpd::Handler next) {
  return mtlsOrBearerAuth(&Server::certDeviceRevokedOrUnknown, std::move(next));
}

// This variant refuses detached devices and tells a revoked device from one the store has no
// record of.
httpd::Handler Server::MTLSOrBearerAuthRevokeEvidence(httpd::Handler next) {
  return mtlsOrBearerAuth(&Server::certDeviceRevokeEvidence, std::move(next));
}

// Checks existence first, then that the certificate's account still owns the device. One message
// covers every device the store reports as not found.
bool Server::certDeviceRevokedOrUnknown(httpd::Response& w, httpd::Request& r, const std::string& accountID,
                                        const std::string& deviceID) {
  auto dev = Store->GetDevice(r.ctx(), deviceID);
  if (!dev) {
    if (notFound(dev.error())) {
      writeError(w, 401, "device_revoked", "device revoked or unknown");
    } else {
      writeError(w, 500, "internal", "device lookup failed");
    }
    return false;
  }
  if (dev->AccountID != accountID) {
    writeError(w, 401, "cert_account_mismatch", "cert account mismatch");
    return false;
  }
  return true;
}

// Says "device_revoked" only when a stored row shows the device detached or revoked. A device with
// no row gets the plain "unauthorized" code instead, so a caller can tell the two apart.
bool Server::certDeviceRevokeEvidence(httpd::Response& w, httpd::Request& r, const std::string& accountID,
                                      const std::string& deviceID) {
  auto dev = Store->GetDevice(r.ctx(), deviceID);
  if (dev) {
    if (dev->AccountID != accountID) {
      writeError(w, 401, "cert_account_mismatch", "cert account mismatch");
      return false;
    }
    if (dev->DetachedAt) {
      writeError(w, 401, "device_revoked", "device detached");
      return false;
    }
    return true;
  }
  if (!notFound(dev.error())) {
    writeError(w, 500, "internal", "device lookup failed");
    return false;
  }
  // Reached only after GetDevice found nothing, so an accepted device costs one read. This second
  // lookup can still return a revoked row, which is what separates revoked from unknown.
  auto login = Store->GetDeviceForLogin(r.ctx(), deviceID);
  if (!login) {
    if (notFound(login.error())) {
      writeError(w, 401, "unauthorized", "client certificate not accepted");
    } else {
      writeError(w, 500, "internal", "device lookup failed");
    }
    return false;
  }
  // The account is compared before the revoked flag, so a certificate naming the wrong account is
  // not told that the device was revoked.
  if (login->AccountID != accountID) {
    writeError(w, 401, "cert_account_mismatch", "cert account mismatch");
  } else if (login->Revoked) {
    writeError(w, 401, "device_revoked", "device revoked");
  } else {
    // It reappeared between the two reads.
    writeError(w, 401, "unauthorized", "client certificate not accepted");
  }
  return false;
}

namespace {

// How a device caller's credential is named in its refusals.
std::string_view deviceCredential(const httpd::Request& r) {
  // Anything without a certificate device is called a device token, so this is meaningful only
  // once the caller is known to act for a device.
  return DeviceIDFrom(r).empty() ? "device token" : "client certificate";
}

}  // namespace

// The text in what ends the sentence: "in the path" gives "device token does not belong to the
// device in the path".
void Server::writeNotOwnDevice(httpd::Request& r, httpd::Response& w, std::string_view what) {
  writeError(w, 403, "forbidden", fmt::format("{} does not belong to the device {}", deviceCredential(r), what));
}

// Here what has to start with a verb, as it follows "a device token" or "a client certificate"
// directly.
void Server::writeDeviceCannot(httpd::Request& r, httpd::Response& w, std::string_view what) {
  writeError(w, 403, "forbidden", fmt::format("a {} {}", deviceCredential(r), what));
}

// Needs an authentication gate before it: without one the caller's device is empty and the request
// would pass as an account's.
httpd::Handler Server::accountCredentialOnly(std::string what, httpd::Handler next) {
  return [what = std::move(what), next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    if (!CallerDeviceIDFrom(r).empty()) return writeDeviceCannot(r, w, what);
    next(r, w);
  };
}

// An account-wide credential has no device and may act on any path. A caller bound to d-live that
// asks for d-detached gets 403.
httpd::Handler Server::ownDeviceOnly(std::string pathVar, httpd::Handler next) {
  return [pathVar = std::move(pathVar), next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    if (const std::string own = CallerDeviceIDFrom(r); !own.empty() && r.PathValue(pathVar) != own) {
      return writeNotOwnDevice(r, w, "in the path");
    }
    next(r, w);
  };
}

// The returned reader shares ownership of the store, which therefore lives at least as long as the
// reader. Store errors are returned to RelayMTLSAuth, which answers not-found with 401 and the
// rest with 500.
RelayReader StoreRelayReader(std::shared_ptr<store::sqliteStore> st) {
  return [st = std::move(st)](const base::Context& ctx, std::string_view relayID) -> base::Result<RelayRow> {
    TRY_ASSIGN(r, st->GetDevTermRelay(ctx, relayID));
    return RelayRow{.State = std::move(r.State), .CertSerial = std::move(r.CertSerial)};
  };
}

// Accepts relay certificates only, with no fallback to a token. The identity in the certificate is
// not enough: the relay's stored row must also be active and name this very certificate.
httpd::Handler Server::RelayMTLSAuth(httpd::Handler next) {
  return [this, next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    const auto& cert = r.ClientCert();
    if (!cert) {
      writeError(w, 401, "bad_client_cert", "relay client certificate required");
      return;
    }
    std::optional<pki::RelayIdentity> id;
    if (auto x = pki::parseCertificateDER(cert->DER)) {
      if (auto ri = pki::ParseRelayIdentity(x->get())) id = std::move(*ri);
    }
    if (!id) {
      writeError(w, 401, "bad_client_cert", "not a relay certificate");
      return;
    }
    // With no reader set there is nothing to compare against, so every relay certificate is
    // refused.
    if (!DevTermRelays) {
      writeError(w, 401, "bad_client_cert", "relay certificate is not current");
      return;
    }
    auto row = DevTermRelays(r.ctx(), id->RelayID);
    if (!row) {
      if (notFound(row.error())) {
        writeError(w, 401, "bad_client_cert", "relay certificate is not current");
      } else {
        writeError(w, 500, "internal", "relay lookup failed");
      }
      return;
    }
    // The serial is compared as text: certificate serial "5e" fails against a row holding "5f"
    // after a renewal, and against "5E" as well.
    if (row->State != "active" || row->CertSerial != id->Serial) {
      writeError(w, 401, "bad_client_cert", "relay certificate is not current");
      return;
    }
    WithRelayID(r, id->RelayID);
    next(r, w);
  };
}

// Normalised at each use, so a setting with stray spaces or capitals still matches. A blank
// setting comes out empty, which callers take as no admin configured.
std::string Server::normalizedAdminEmail() const { return protocol::NormalizeEmail(AdminEmail); }

base::Result<rbac::Subject> Server::loadSubject(const base::Context& ctx, std::string_view accountID) {
  TRY_ASSIGN(acct, Store->GetAccountByID(ctx, accountID));
  rbac::Subject s;
  s.AccountID = std::string(accountID);
  std::string admin = normalizedAdminEmail();
  // The empty test has to come first: otherwise an account with a blank email would equal a blank
  // setting and become owner. The owner returns before any capability is read.
  if (!admin.empty() && admin == protocol::NormalizeEmail(acct->Email)) {
    s.IsOwner = true;
    return s;
  }
  TRY_ASSIGN(caps, Store->ListCapabilities(ctx, accountID));
  s.Caps = rbac::NewCapSetFromMap(caps);
  return s;
}

httpd::Handler Server::requireCapabilityAPI(std::string cap, httpd::Handler next) {
  return [this, cap = std::move(cap), next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    std::string account = AccountIDFrom(r);
    if (account.empty()) {
      writeError(w, 401, "unauthorized", "authentication required");
      return;
    }
    // A subject left by an earlier gate is reused; otherwise it is loaded once and stored for the
    // gates and handlers that follow.
    auto [sub, found] = subjectFrom(r);
    if (!found) {
      auto loaded = loadSubject(r.ctx(), account);
      if (!loaded) {
        writeError(w, 500, "internal", "capability load failed");
        return;
      }
      sub = std::move(*loaded);
      withSubject(r, sub);
    }
    if (!rbac::HasCap(sub, cap)) {
      writeError(w, 403, "forbidden", "missing capability " + cap);
      return;
    }
    next(r, w);
  };
}

// Calls bearer() rather than bearerInto(), so no context value is set until the caller has passed
// as owner or holder of cap.
httpd::Handler Server::adminAuthCap(std::string cap, httpd::Handler next) {
  return [this, cap = std::move(cap), next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    std::string admin = normalizedAdminEmail();
    // Comes before the token check, so without an admin setting every request gets admin_disabled,
    // whatever credential it brings.
    if (admin.empty()) {
      writeError(w, 403, "admin_disabled", "admin not configured on this server");
      return;
    }
    // Bearer tokens only; a client certificate is never looked at. The
    // bearer refusal reaches the caller as written.
    auto caller = bearer(r, w);
    if (!caller) return;
    // A device's token acts on its own device only, never as the account's
    // administrator.
    if (!caller->DeviceID.empty()) {
      writeError(w, 403, "admin_only", "admin only");
      return;
    }
    const std::string& account = caller->AccountID;
    auto acct = Store->GetAccountByID(r.ctx(), account);
    if (!acct || !*acct) {
      writeError(w, 403, "admin_only", "admin only");
      return;
    }
    rbac::Subject sub;
    sub.AccountID = account;
    if (protocol::NormalizeEmail((*acct)->Email) == admin) {
      sub.IsOwner = true;
    } else {
      auto caps = Store->ListCapabilities(r.ctx(), account);
      if (!caps) {
        writeError(w, 500, "internal", "capability load failed");
        return;
      }
      sub.Caps = rbac::NewCapSetFromMap(*caps);
      if (!rbac::HasCap(sub, cap)) {
        writeError(w, 403, "forbidden", "missing capability " + cap);
        return;
      }
    }
    // The token's source is not stored here. The email is passed on as the account has it, not in
    // its normalised form, and the stored subject spares a later capability gate its own load.
    WithAccountID(r, account);
    withAdminEmail(r, (*acct)->Email);
    withSubject(r, std::move(sub));
    next(r, w);
  };
}

}  // namespace coordapi
