// The shares page: the caller's shares in both directions with their
// device-terminal parts and candidate devices, and the gateway services
// that other accounts publish on the caller's devices.
#include <unordered_set>

#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/fleet/shares.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/query/query_shares.h"
#include "internal/store/store.h"

namespace coordsvc {

bool shareDismissable(std::string_view status) { return status == "revoked"; }

// An accepted share qualifies whether withdrawn or not, a revoked one only if not withdrawn, and
// any other status never.
bool shareReinvitable(std::string_view status, bool withdrawn) {
  if (status == "accepted") return true;
  return status == "revoked" && !withdrawn;
}

// Builds the part both directions share. peerAccountID is the other side: the grantee for outgoing
// shares, the owner for incoming ones. Failed lookups do not drop the row; they leave the email
// empty or DeviceResolved false.
ShareRow shareRow(const base::Context& ctx, store::sqliteStore& r, std::string_view peerAccountID,
                  const store::CrossAccountShareRow& share) {
  ShareRow row;
  row.ID = share.ID;
  row.OwnerDeviceID = share.OwnerDeviceID;
  row.Status = share.Status;
  row.Caps = sharecaps::NewSet(share.Caps);
  row.Dismissable = shareDismissable(share.Status);
  // Two checks: the lookup may fail, or succeed without an account.
  if (auto peer = r.GetAccountByID(ctx, peerAccountID); peer && *peer) row.PeerEmail = (*peer)->Email;
  if (!share.OwnerDeviceID.empty()) {
    if (auto dev = r.GetDevice(ctx, share.OwnerDeviceID)) {
      row.DeviceHostname = dev->Hostname;
      row.DeviceNote = dev->Note;
      row.DeviceVIP = dev->VirtualIP;
      row.DeviceResolved = true;
    }
  }
  return row;
}

// Works through outgoing shares, incoming shares and devices in that order, because the device
// list needs the bindings gathered from the outgoing ones. A failed listing fails the whole page,
// unlike the lookups inside shareRow.
base::Result<Snapshot<SharesView>> Query::Shares(const base::Context& ctx, const rbac::Subject& who) {
  TRY_ASSIGN(r, reader());
  auto owned = r->ListOwnerShareRows(ctx, who.AccountID);
  if (!owned) return base::Fail(internalErr("list shares by owner", owned.error()));
  // One instant for every device-terminal view on the page.
  const base::Time at = now();
  DevTermShareHooks& devterm = s_.Shares.devTermHooks();

  SharesView v;
  devTermShareBindings bound;
  for (const auto& o : *owned) {
    // Skipped before the binding step, so a dismissed share does not count as bound to its device
    // either.
    if (o.Dismissed) continue;
    ShareRow row = shareRow(ctx, *r, o.Share.GranteeAccountID, o.Share);
    row.Reinvitable = shareReinvitable(o.Share.Status, o.Withdrawn);
    row.DevTerm = devterm.devTermShareViewOf(ctx, *r, true, false, o.Share, at);
    if (row.DevTerm) {
      // Copies the id and email out of row, so this must come before row is moved into Outgoing.
      bound[o.Share.OwnerDeviceID].push_back(devTermShareBound{
          .user = row.DevTerm->User,
          .binding = {.ShareID = row.ID, .GranteeEmail = row.PeerEmail, .Dedicated = row.DevTerm->Dedicated}});
    }
    v.Outgoing.push_back(std::move(row));
  }

  auto offered = r->ListUndismissedSharesByGrantee(ctx, who.AccountID);
  if (!offered) return base::Fail(internalErr("list shares by grantee", offered.error()));
  // Read at the first single-device share, once, whatever its outcome.
  bool capsRead = false;
  bool noCapability = false;
  for (const auto& s : *offered) {
    ShareRow row = shareRow(ctx, *r, s.OwnerAccountID, s);
    if (!s.OwnerDeviceID.empty() && !capsRead) {
      capsRead = true;
      // Becomes true only when the listing succeeds and lacks "terminal.use@self"; a failed read
      // leaves it false.
      if (auto caps = r->ListCapabilities(ctx, who.AccountID)) noCapability = !caps->contains("terminal.use@self");
    }
    row.DevTerm = devterm.devTermShareViewOf(ctx, *r, false, noCapability, s, at);
    v.Incoming.push_back(std::move(row));
  }

  auto devices = r->ListDevicesByAccountID(ctx, who.AccountID);
  if (!devices) return base::Fail(internalErr("list devices", devices.error()));
  // Must precede the next call, which reads the devices from the view.
  v.Devices = std::move(*devices);
  v.DevTermDevices = devterm.devTermShareDevicesOf(ctx, *r, who.AccountID, v.Devices, bound, at, onlineThreshold());
  return freshSnapshot(std::move(v));
}

// Joins the services on the caller's devices with the resolved ones to mark which are live, then
// adds publisher and device names.
base::Result<std::vector<SharesPublishedRow>> Query::SharesPublished(const base::Context& ctx,
                                                                    const rbac::Subject& who) {
  TRY_ASSIGN(r, reader());
  auto services = r->ListGatewayServicesOnOwnerDevices(ctx, who.AccountID);
  if (!services) return base::Fail(internalErr("list gateway services on owner devices", services.error()));
  // Without services there is nothing to join, which saves listing the resolved ones.
  if (services->empty()) return std::vector<SharesPublishedRow>{};
  auto resolved = r->ListResolvedGatewayServices(ctx);
  if (!resolved) return base::Fail(internalErr("list resolved gateway services", resolved.error()));
  std::unordered_set<std::string> live;
  // Collects the ids once, so each row's Live is a set lookup instead of a scan.
  for (const auto& s : *resolved) live.insert(s.Service.ID);

  std::vector<SharesPublishedRow> out;
  out.reserve(services->size());
  for (const auto& s : *services) {
    SharesPublishedRow row{.ServiceID = s.Service.ID,
                           .Subdomain = s.Service.Subdomain,
                           .DeviceID = s.Service.DeviceID,
                           .VIP = s.VIP,
                           .Port = s.Service.Port,
                           .PublisherAccountID = s.Service.AccountID,
                           .Enabled = s.Service.Enabled,
                           .Live = live.contains(s.Service.ID)};
    // A publisher that cannot be looked up keeps its row, with an empty email and
    // PublisherResolved false.
    if (auto acct = r->GetAccountByID(ctx, s.Service.AccountID); acct && *acct) {
      row.PublisherEmail = (*acct)->Email;
      row.PublisherResolved = true;
    }
    // Revoked devices are included, so a service left on one still shows its host name and note.
    if (auto dev = r->GetDeviceIncludingRevoked(ctx, s.Service.DeviceID)) {
      row.DeviceHostname = dev->Hostname;
      row.DeviceNote = dev->Note;
      row.DeviceResolved = true;
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace coordsvc
