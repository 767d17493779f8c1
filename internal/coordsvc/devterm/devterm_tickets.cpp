// Window tickets, all signed by one key at one time.
#include "internal/coordsvc/devterm/devterm_tickets.h"

#include "internal/coordsvc/core/errors.h"
#include "internal/store/devterm_relays.h"
#include "internal/token/devterm.h"

namespace coordsvc {

// Mints the credentials of one window in a fixed order: the device ticket, the open ticket that
// carries it and, when wanted, the renew credential. The open ticket's id is drawn before anything
// is signed, because the device ticket has to name it. A failure at any step returns only the
// error, so tickets signed earlier in the call are dropped. The window's shown device name goes
// into the open ticket alone.
std::string devTermDeviceName(const protocol::Device& device) {
  return device.Note.empty() ? device.Hostname : device.Note;
}

// Viewer, role, share, device, relay and slot are repeated in each credential and must agree. Slot
// range and user are not checked here; a refusal by the signer comes back as an "internal" error.
base::Result<devTermMinted> mint(const token::DevtermSigner& signer, std::string_view viewerAccountID,
                                 std::int64_t slot, std::string_view relayName, std::string_view remark,
                                 const devTermWindowFacts& facts) {
  const DevTermDecision& d = facts.Decision;
  auto openJTI = token::NewDevtermJTI();
  if (!openJTI) return base::Fail(internalErr("jti failed", openJTI.error()));
  auto deviceJTI = token::NewDevtermJTI();
  if (!deviceJTI) return base::Fail(internalErr("jti failed", deviceJTI.error()));

  token::DeviceClaims dc;
  dc.JTI = *deviceJTI;
  dc.Dev = facts.Device.ID;
  dc.OAcct = facts.Device.AccountID;
  dc.VAcct = viewerAccountID;
  dc.Role = d.Role;
  dc.Share = d.ShareID;
  dc.Relay = facts.Relay.RelayID;
  dc.Slot = slot;
  // Copied, not moved, because the same id becomes the open ticket's own JTI and is returned as
  // OpenJTI.
  dc.OJTI = *openJTI;
  dc.User = facts.User;
  dc.Pick = facts.Picked;
  auto dt = signer.IssueDevtermDevice(facts.Now, dc);
  if (!dt) return base::Fail(internalErr("sign device ticket failed", dt.error()));

  token::OpenClaims oc;
  oc.JTI = *openJTI;
  oc.VAcct = viewerAccountID;
  oc.Role = d.Role;
  oc.Share = d.ShareID;
  oc.Dev = facts.Device.ID;
  oc.Relay = facts.Relay.RelayID;
  oc.Slot = slot;
  oc.DN = devTermDeviceName(facts.Device);
  oc.RN = relayName;
  oc.VIP = facts.Device.VirtualIP;
  oc.Remark = remark;
  oc.User = facts.User;
  // The device ticket leaves this function only inside the open ticket.
  oc.DT = std::move(*dt);
  auto open = signer.IssueDevtermOpen(facts.Now, oc);
  if (!open) return base::Fail(internalErr("sign open ticket failed", open.error()));
  // A renewal ends here with an empty Renew, before a third id is drawn.
  if (!facts.WantRenew) return devTermMinted{.Open = std::move(*open), .Renew = {}, .OpenJTI = std::move(*openJTI)};

  auto renewJTI = token::NewDevtermJTI();
  if (!renewJTI) return base::Fail(internalErr("jti failed", renewJTI.error()));
  token::RenewClaims rc;
  rc.JTI = std::move(*renewJTI);
  rc.VAcct = viewerAccountID;
  rc.Role = d.Role;
  rc.Share = d.ShareID;
  rc.Dev = facts.Device.ID;
  rc.Slot = slot;
  rc.Relay = facts.Relay.RelayID;
  // An owner's default user is resolved again at each renewal; a picked
  // user and a guest's bound user are fixed for the window.
  if (facts.Picked || d.Role == DevTermRoleGrantee) rc.User = facts.User;
  rc.Pick = facts.Picked;
  auto renew = signer.IssueDevtermRenew(facts.Now, rc);
  if (!renew) return base::Fail(internalErr("sign renew credential failed", renew.error()));
  return devTermMinted{.Open = std::move(*open), .Renew = std::move(*renew), .OpenJTI = std::move(*openJTI)};
}

}  // namespace coordsvc
