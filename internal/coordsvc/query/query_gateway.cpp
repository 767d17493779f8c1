// The gateway page: the roster of accounts and devices, the ids of the
// services the gateway can route, and one account's block with its
// services, their members, the share warnings and the devices it may
// target. The page checks "gateway.manage" per account itself.
#include <algorithm>
#include <set>

#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/fleet/shares.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_gateway.h"
#include "internal/sharecaps/sharecaps.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Builds the gateway page from store reads and share capabilities. GatewayRoster has to run first,
// because GatewayGroup takes its result and looks up member accounts and target devices there.
// Within GatewayGroup one list of active shares serves two purposes, the devices offered as
// targets and the warnings on the service rows, and both test this capability through
// grantsPublish. A failed list ends the call with an error that names the step, whereas a failed
// read of an owner's e-mail just leaves that owner unresolved.
constexpr std::string_view kPublishCap = "share.gateway_publish";

// Takes the full grant list, so the answer is about the device and not about a single share.
bool grantsPublish(const std::vector<sharecaps::ShareGrant>& grants, const protocol::Device& d,
                   std::string_view grantee) {
  return sharecaps::EffectiveShareCaps(grants, d.ID, d.AccountID, grantee).Has(kPublishCap);
}

}  // namespace

base::Result<GatewayRosterView> Query::GatewayRoster(const base::Context& ctx, const rbac::Subject&) {
  TRY_ASSIGN(r, reader());
  auto accts = r->ListAccounts(ctx);
  if (!accts) return base::Fail(internalErr("list accounts", accts.error()));
  auto devs = r->ListAllDevices(ctx);
  if (!devs) return base::Fail(internalErr("list all devices", devs.error()));
  GatewayRosterView v;
  v.Accounts = std::move(*accts);
  // The sort is stable, so accounts with equal e-mails keep the order in which the store listed
  // them.
  std::stable_sort(v.Accounts.begin(), v.Accounts.end(),
                   [](const protocol::Account& a, const protocol::Account& b) { return a.Email < b.Email; });
  for (auto& d : *devs) {
    // The key is copied before the device is moved from, so it cannot end up as an emptied string.
    std::string id = d.ID;
    v.DeviceByID.emplace(std::move(id), std::move(d));
  }
  return v;
}

base::Result<std::map<std::string, bool>> Query::GatewayLiveIDs(const base::Context& ctx, const rbac::Subject&) {
  TRY_ASSIGN(r, reader());
  auto live = r->ListResolvedGatewayServices(ctx);
  if (!live) return base::Fail(internalErr("list resolved gateway services", live.error()));
  std::map<std::string, bool> ids;
  // Values are never false: a service that cannot be routed is simply absent, so callers should
  // test for the key.
  for (const auto& s : *live) ids[s.Service.ID] = true;
  return ids;
}

base::Result<std::vector<protocol::Device>> Query::gatewaySharedDevicesGrantingPublish(
    const base::Context& ctx, store::sqliteStore& r, const std::vector<store::CrossAccountShareRow>& shares,
    std::string_view granteeID) {
  // Built from the whole list before the loop, so a device is judged by the same grants whichever
  // share led to it.
  const auto grants = ShareGrants(shares);
  std::vector<protocol::Device> taken;
  // Spans the shares: a device reached through an account-wide share and again through its own
  // share is offered once.
  std::set<std::string, std::less<>> seen;
  for (const auto& s : shares) {
    std::vector<protocol::Device> candidates;
    // A share that names no device stands for its owner's whole account, so that account's devices
    // become the candidates.
    if (!s.OwnerDeviceID.empty()) {
      auto d = r.GetDevice(ctx, s.OwnerDeviceID);
      if (!d) {
        // A share may name a device that can no longer be found; that share is passed over, while
        // another read error fails the whole call.
        if (IsNotFound(d.error())) continue;
        return base::Fail(internalErr("get device", d.error()));
      }
      candidates.push_back(std::move(*d));
    } else {
      auto devs = r.ListDevicesByAccountID(ctx, s.OwnerAccountID);
      if (!devs) return base::Fail(internalErr("list devices", devs.error()));
      candidates = std::move(*devs);
    }
    for (auto& d : candidates) {
      // Detached devices are dropped here for shared-in devices; the account's own list in
      // GatewayGroup has no such filter.
      if (seen.count(d.ID) > 0 || d.DetachedAt) continue;
      if (!grantsPublish(grants, d, granteeID)) continue;
      seen.insert(d.ID);
      taken.push_back(std::move(d));
    }
  }
  return taken;
}

base::Result<GatewayServiceRowView> Query::gatewayServiceRow(const base::Context& ctx, store::sqliteStore& r,
                                                             const std::vector<protocol::Account>& accounts,
                                                             const std::map<std::string, protocol::Device>& devices,
                                                             const store::GatewayService& svc) {
  auto members = r.ListGatewayServiceMembers(ctx, svc.ID);
  if (!members) return base::Fail(internalErr("list gateway service members", members.error()));
  const std::set<std::string, std::less<>> isMember(members->begin(), members->end());
  GatewayServiceRowView row{.ID = svc.ID,
                            .Subdomain = svc.Subdomain,
                            .DeviceID = svc.DeviceID,
                            .Port = svc.Port,
                            .Scheme = svc.Scheme,
                            .AuthMode = svc.AuthMode,
                            .Enabled = svc.Enabled};
  for (const auto& a : accounts) {
    // The service's own account is not offered as a member, so a roster of three accounts gives
    // two entries.
    if (a.ID == svc.AccountID) continue;
    row.Members.push_back({.AccountID = a.ID, .Email = a.Email, .Checked = isMember.count(a.ID) > 0});
  }
  // The roster holds live devices. For a target that is not among them the row is still returned,
  // with the device fields empty and DeviceResolved false.
  if (auto it = devices.find(svc.DeviceID); it != devices.end()) {
    row.DeviceHostname = it->second.Hostname;
    row.DeviceNote = it->second.Note;
    row.DeviceVIP = it->second.VirtualIP;
    row.DeviceResolved = true;
  }
  return row;
}

base::Result<GatewayGroupView> Query::GatewayGroup(const base::Context& ctx, const rbac::Subject&,
                                                   const protocol::Account& account,
                                                   const GatewayRosterView& roster) {
  TRY_ASSIGN(r, reader());
  auto services = r->ListGatewayServicesByAccount(ctx, account.ID);
  if (!services) return base::Fail(internalErr("list gateway services by account", services.error()));
  std::stable_sort(services->begin(), services->end(),
                   [](const store::GatewayService& a, const store::GatewayService& b) {
                     return a.Subdomain < b.Subdomain;
                   });
  GatewayGroupView v{.AccountID = account.ID, .Email = account.Email, .Services = {}, .Devices = {}};
  for (const auto& s : *services) {
    // One row that cannot be built fails the group, so a page never shows a partial list of
    // services.
    TRY_ASSIGN(row, gatewayServiceRow(ctx, *r, roster.Accounts, roster.DeviceByID, s));
    v.Services.push_back(std::move(row));
  }
  auto own = r->ListDevicesByAccountID(ctx, account.ID);
  if (!own) return base::Fail(internalErr("list devices", own.error()));
  auto shares = r->ListActiveSharesForGrantee(ctx, account.ID);
  if (!shares) return base::Fail(internalErr("list active shares for grantee", shares.error()));
  TRY_ASSIGN(sharedIn, gatewaySharedDevicesGrantingPublish(ctx, *r, *shares, account.ID));

  // Owner e-mails, read once per owner; a failed read is unresolved.
  struct sharedOwner {
    std::string email;
    bool resolved = false;
  };
  std::map<std::string, sharedOwner, std::less<>> owners;
  // Returning a reference is fine because std::map does not move its entries when others are
  // added.
  auto ownerOf = [&](const std::string& id) -> const sharedOwner& {
    auto it = owners.find(id);
    if (it != owners.end()) return it->second;
    sharedOwner o;
    // An empty e-mail counts as unresolved too. The outcome is stored either way, so a failed read
    // is not repeated for the owner's next device.
    if (auto a = r->GetAccountByID(ctx, id); a && *a && !(*a)->Email.empty()) o = {(*a)->Email, true};
    return owners.emplace(id, std::move(o)).first->second;
  };
  // Own devices go in first, and their SharedFrom fields keep the defaults that mark them as own.
  for (const auto& d : *own) v.Devices.push_back({.ID = d.ID, .Hostname = d.Hostname, .Note = d.Note, .VIP = d.VirtualIP});
  for (const auto& d : sharedIn) {
    const auto& o = ownerOf(d.AccountID);
    v.Devices.push_back({.ID = d.ID,
                         .Hostname = d.Hostname,
                         .Note = d.Note,
                         .VIP = d.VirtualIP,
                         .SharedFromAccountID = d.AccountID,
                         .SharedFromEmail = o.email,
                         .SharedFromResolved = o.resolved});
  }

  const auto grants = ShareGrants(*shares);
  for (auto& row : v.Services) {
    auto it = roster.DeviceByID.find(row.DeviceID);
    // No warning is possible without a roster device to judge, and none is needed for a device of
    // the account itself.
    if (it == roster.DeviceByID.end() || it->second.AccountID == account.ID) continue;
    const auto& d = it->second;
    // The order makes the two flags exclude each other. With no accepted share left the row gets
    // ShareGone; with one that grants just "share.devices" it gets ShareCapMissing.
    if (!sharecaps::HasAcceptedShare(grants, d.ID, d.AccountID, account.ID)) {
      row.ShareGone = true;
    } else if (!grantsPublish(grants, d, account.ID)) {
      row.ShareCapMissing = true;
    }
  }
  return v;
}

}  // namespace coordsvc
