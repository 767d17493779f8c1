// Renewing device-terminal windows: a renew credential exchanged for a
// fresh open ticket once the checks of an open hold as they stand now; and
// the relay a request's origin belongs to.
#include <fmt/format.h>

#include <algorithm>

#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_keys.h"
#include "internal/coordsvc/devterm/devterm_page.h"
#include "internal/coordsvc/devterm/devterm_remarks.h"
#include "internal/coordsvc/devterm/devterm_status.h"
#include "internal/coordsvc/devterm/devterm_tickets.h"
#include "internal/coordsvc/devterm/devterm_users.h"
#include "internal/coordsvc/devterm/devterm_windows.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/devtermproto/origin.h"
#include "internal/store/store.h"
#include "internal/token/devterm.h"
#include "internal/token/jws.h"

namespace coordsvc {

// What a renewal has found so far, for its audit line.
struct DevTerm::renewState {
  // False until the credential's signature and expiry have been checked; while it is false, Claims
  // holds only defaults and the audit line must not quote it.
  bool Verified = false;
  token::RenewClaims Claims;
  std::string OwnerAccountID;  // once the device was read
  std::string OpenJTI;         // once minted
};

// Wraps renew() so that a success and a failure alike leave one audit line. The state is passed by
// reference because a failed renewal must still report the facts it had established before it
// stopped.
base::Result<OpenTicket> DevTerm::Renew(const base::Context& ctx, const rbac::Subject& who,
                                        std::string_view credential, std::string_view relayID) {
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  renewState st;
  auto res = renew(ctx, who, credential, relayID, st);
  const std::optional<base::Error> outcome = res ? std::nullopt : std::optional<base::Error>(res.error());
  const token::RenewClaims& c = st.Claims;
  // The shared form needs verified claims of a guest credential that names the caller as viewer. A
  // verified guest credential presented by another account fails this test and is audited below as
  // a plain "devterm.renew".
  if (st.Verified && c.Role == DevTermRoleGrantee && c.VAcct == who.AccountID) {
    // The owner account is still empty when the renewal stopped before the device was read, and
    // the ticket id is given only on success.
    AuditAdminAction(actor, "devterm.renew_shared",
                     devTermSharedAuditTarget(c.Dev, c.Slot, c.User, c.Share, st.OwnerAccountID, who.AccountID,
                                              res ? st.OpenJTI : ""),
                     outcome);
  } else {
    // Stays "-:-" when nothing was verified. With device "d1", slot 2 and a picked user "bob" it
    // becomes "d1:2:bob:pick"; without a pick it is "d1:2".
    std::string target = "-:-";
    if (st.Verified) {
      target = fmt::format("{}:{}", c.Dev, c.Slot);
      if (c.Pick) target += fmt::format(":{}:pick", c.User);
    }
    AuditAdminAction(actor, "devterm.renew", target, outcome);
  }
  return res;
}

// Runs the checks from cheap to costly and mints last, so a refusal at any point leaves no ticket
// behind. It fills st as it goes, for the audit line Renew writes.
base::Result<OpenTicket> DevTerm::renew(const base::Context& ctx, const rbac::Subject& who,
                                        std::string_view credential, std::string_view relayID, renewState& st) {
  auto& store = s_.store();
  const base::Time now = s_.now();
  TRY_ASSIGN(keys, verifyKeySet(s_, ctx));
  auto claims = keys.VerifyDevtermRenew(credential, now);
  if (!claims) {
    // A signing key that is not in the key set answers like an expired token, so the client hears
    // that its credential is outdated rather than malformed. Other verification failures count as
    // invalid.
    const bool expired = base::Is(claims.error(), token::ErrTokenExpired) ||
                         base::Is(claims.error(), token::ErrDevtermUnknownSigningKey);
    return base::Fail(expired ? ErrDevTermRenewExpired : ErrDevTermRenewInvalid);
  }
  // Set before the account and relay checks, so that refusals from here on are audited with the
  // device and slot of the credential.
  st.Verified = true;
  st.Claims = std::move(*claims);
  const token::RenewClaims& c = st.Claims;
  // The credential works only for the account it was minted for and through the relay it names.
  // The explicit empty check keeps an unknown relay from matching a claim that is itself empty.
  if (c.VAcct != who.AccountID || relayID.empty() || relayID != c.Relay) return base::Fail(ErrDevTermRenewInvalid);

  auto dev = store.GetDevice(ctx, c.Dev);
  if (!dev) {
    if (base::Is(dev.error(), store::ErrNotFound)) return base::Fail(ErrDevTermDenied);
    return base::Fail(internalErr("read device failed", dev.error()));
  }
  // Recorded before the authorization below, so a denied guest renewal still names the owner in
  // its audit line.
  st.OwnerAccountID = dev->AccountID;
  // The decision is made afresh from the device just read and must agree with the credential in
  // role and share. Access that now rests on another role or another share does not carry the old
  // window over.
  const DevTermDecision d = Authorize(ctx, who, *dev);
  if (!d.Allowed || d.Role != c.Role || d.ShareID != c.Share) return base::Fail(ErrDevTermDenied);
  // A credential minted before the owner rebound the guest is dead.
  if (d.Role == DevTermRoleGrantee && (d.User != c.User || c.IAT < d.Since)) return base::Fail(ErrDevTermDenied);

  TRY_ASSIGN(rc, readRelayChoice(ctx, dev->ID, who.AccountID));
  // A viewer who has since chosen another relay may still renew on the old one while a lease for
  // it is listed at this moment. An empty lease list makes none_of true and so refuses.
  if (rc.Effective != c.Relay) {
    auto leases = store.ListDevTermRelayLeases(ctx, dev->ID, who.AccountID, now);
    if (!leases) return base::Fail(internalErr("read leases failed", leases.error()));
    if (std::none_of(leases->begin(), leases->end(),
                     [&](const store::DevTermRelayLease& l) { return l.RelayID == c.Relay; })) {
      return base::Fail(ErrDevTermRelayNotChosen);
    }
  }
  // Being chosen or leased is not enough: the relay's row must exist and be active. A missing row
  // is answered as unavailable, other read errors as internal.
  auto relay = store.GetDevTermRelay(ctx, c.Relay);
  if (!relay) {
    if (base::Is(relay.error(), store::ErrNotFound)) return base::Fail(ErrDevTermRelayUnavailable);
    return base::Fail(internalErr("read relay failed", relay.error()));
  }
  if (relay->State != "active") return base::Fail(ErrDevTermRelayUnavailable);

  TRY_ASSIGN(signer, activeSigner(s_, ctx));
  // Resolved only after the decision was matched against the claims, which renewWindowUser relies
  // on for guests.
  TRY_ASSIGN(user, renewWindowUser(ctx, *dev, d, c));
  TRY_ASSIGN(remark, slotRemark(s_, ctx, dev->ID, who.AccountID, c.Slot));
  storeDevTermRelayNameReader names(store);
  const std::string relayName = devTermRelayDisplayNameOf(ctx, names, viewerNoteScope(s_, ctx, who), *relay);
  // WantRenew is false, so the answer carries just an open ticket. The client goes on with the
  // credential it has, and renewing does not extend that credential's life.
  TRY_ASSIGN(minted, mint(signer, who.AccountID, c.Slot, relayName, remark,
                          devTermWindowFacts{.Device = *dev,
                                             .Decision = d,
                                             .Relay = *relay,
                                             .User = user.User,
                                             .Picked = user.Picked,
                                             .Now = now,
                                             .WantRenew = false}));
  st.OpenJTI = minted.OpenJTI;
  return OpenTicket{.Ticket = std::move(minted.Open)};
}

// Chooses the system user for the new ticket in three ways: a guest without a pick gets the user
// of the current decision, an owner without a pick gets the default resolved again, and an owner's
// picked user is kept from the claims.
base::Result<devTermOpenUser> DevTerm::renewWindowUser(const base::Context& ctx, const protocol::Device& device,
                                                       const DevTermDecision& decision,
                                                       const token::RenewClaims& claims) {
  // renew() has already matched this user with the one in the claims, so what remains to check is
  // its form.
  if (!claims.Pick && decision.Role == DevTermRoleGrantee) {
    if (!validDevTermUser(decision.User)) return base::Fail(ErrDevTermRenewInvalid);
    return devTermOpenUser{.User = decision.User};
  }
  // The status is only a hint here: without it the owner gets the
  // device's default user and a picked user stays.
  storeDevTermStatusGetter getter(s_.store());
  auto read = devTermStatusOf(ctx, getter, device.ID);
  const DevTermStatusRead status = read ? std::move(*read) : DevTermStatusRead{};
  // Past the guest case above, a credential without a pick must belong to an owner. Only the
  // resolved name is passed on and Picked keeps its default, so the ticket does not turn a default
  // user into a chosen one.
  if (!claims.Pick) {
    if (decision.Role != DevTermRoleOwner) return base::Fail(ErrDevTermRenewInvalid);
    TRY_ASSIGN(user, resolveOpenUser(claims.VAcct, claims.Slot, "", status.Found, false,
                                     devTermOpenContext{.Device = device, .Decision = decision,
                                                        .Status = status.Status}));
    return devTermOpenUser{.User = std::move(user.User)};
  }
  // Picking a user is for owners alone, so a guest credential that carries a pick is refused even
  // if its user name is well formed.
  if (!validDevTermUser(claims.User) || decision.Role != DevTermRoleOwner) return base::Fail(ErrDevTermRenewInvalid);
  // A helper this old cannot switch users: the window must be opened
  // again from the console.
  if (status.Found && status.Status.Helper == "running" && status.Status.HelperProto < 2) {
    return base::Fail(ErrDevTermRenewExpired);
  }
  return devTermOpenUser{.User = claims.User, .Picked = true};
}

// An origin that cannot be normalized or that no active relay has gives an empty optional, not an
// error. An error means the relays could not be listed, so callers must tell the two apart.
base::Result<std::optional<std::string>> DevTerm::RelayForOrigin(const base::Context& ctx, std::string_view origin) {
  auto normalized = devtermproto::NormalizeOrigin(origin);
  if (!normalized) return std::optional<std::string>();
  auto relays = s_.store().ListDevTermRelays(ctx);
  if (!relays) return base::Fail(internalErr("list relays failed", relays.error()));
  // Points into the relays list, which must outlive it; the id is copied out before the list goes
  // away.
  const store::DevTermRelay* found = nullptr;
  for (const auto& r : *relays) {
    if (r.State != "active" || r.EntryOrigin != *normalized) continue;
    // The smallest id wins when active relays share an origin: with "r1" and "r2" the answer is
    // "r1", whatever order the store lists them in.
    if (!found || r.RelayID < found->RelayID) found = &r;
  }
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(found->RelayID);
}

}  // namespace coordsvc
