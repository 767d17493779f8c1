// The devices page: the fleet-scoped device list with its joined facts,
// the device-proof card and the help board.
//
// Every fact is read once per call as a whole list (suspended devices,
// link status, shares, management hubs, open endpoint rows) and joined to
// the rows in memory, so the cost of a call grows with the fleet, not with
// a statement per row.
#include <algorithm>
#include <unordered_map>

#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_devices.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/query/query_internal.h"
#include "internal/coordsvc/core/selfdevice.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/core/settings.h"
#include "internal/store/store.h"
#include "internal/coordsvc/fleet/shares.h"
#include "internal/rbac/rbac.h"
#include "internal/sharecaps/sharecaps.h"

namespace coordsvc {

using namespace queryinternal;

// Builds the devices page, the device-proof card and the help board. Devices resolves the fleet
// scope, makes one row per device in it and hands the same vector through the fill steps. Their
// order matters: server links are filled before shared-in rows are appended, hub flags and
// cross-checks after, so the last two cover shared rows as well. An unreadable list of shares or
// hubs leaves its fields at their defaults and does not fail the page. DeviceProof likewise
// reports its errors beside its values, while Help fails as a whole.
void Query::fillServerLink(const base::Context& ctx, store::sqliteStore& r, bool fleet, std::string_view accountID,
                           const std::vector<protocol::Device>& devices, std::vector<DeviceRow>& rows) const {
  const std::string& vip = s_.deps().ServerVIP;
  if (vip.empty()) return;
  // The coordinator's device is looked up among the devices in scope, so a list that does not hold
  // it shows no server links.
  auto coord = std::find_if(devices.begin(), devices.end(),
                            [&](const protocol::Device& d) { return d.VirtualIP == vip; });
  if (coord == devices.end() || coord->ID.empty()) return;
  const std::string coordID = coord->ID;

  std::vector<store::LinkStatusRow> links;
  if (fleet) {
    links = listAllLinkStatusRows(ctx, r);
  } else if (auto own = r.ListLinkStatusByAccount(ctx, accountID)) {
    links = std::move(*own);
  }
  // The pointers lead into links, which must stay unchanged for as long as this map is used.
  std::unordered_map<std::string, const store::LinkStatusRow*> byReporter;
  for (const auto& l : links) {
    // Links to other peers are dropped. If a reporter has several rows for the coordinator, the
    // last one wins.
    if (l.PeerDeviceID == coordID) byReporter[l.ReporterDeviceID] = &l;
  }
  for (auto& row : rows) {
    if (row.Device.ID == coordID) continue;
    auto it = byReporter.find(row.Device.ID);
    if (it == byReporter.end()) continue;
    row.HasServerLink = true;
    row.LinkRxRateBps = it->second->RxRateBps;
    row.LinkTxRateBps = it->second->TxRateBps;
    row.LinkDirectRTTms = it->second->DirectRTTms;
    row.LinkMode = it->second->Mode;
  }
}

// Adds the devices shared with the viewed account: the selected one in fleet mode, otherwise the
// caller's own.
void Query::appendSharedIn(const base::Context& ctx, store::sqliteStore& r, const rbac::Subject& who,
                           const FleetView& fleet, std::vector<DeviceRow>& rows) const {
  const std::string viewed = fleet.Fleet && !fleet.SelectedAccount.empty() ? fleet.SelectedAccount : who.AccountID;
  const idSet suspended = suspendedSet(ctx, r);
  auto shares = r.ListActiveSharesForGrantee(ctx, viewed);
  if (!shares) return;
  // Built from all shares at once, so a device covered by both a device share and a whole-account
  // share gets its rights from both, whichever share lists it first.
  const auto grants = ShareGrants(*shares);

  idSet present;
  // Only the viewed account's own devices count as present. Seeding from all rows would drop the
  // shared row of a device that fleet mode also lists under its owner.
  for (const auto& row : rows) {
    if (row.Device.AccountID == viewed) present.insert(row.Device.ID);
  }
  emailCache owners(r, false);
  for (const auto& share : *shares) {
    const std::string ownerEmail = owners.get(ctx, share.OwnerAccountID);
    auto devs = shareDevices(ctx, r, share);
    // A share whose devices cannot be read is skipped; the others still add their rows.
    if (!devs) continue;
    for (auto& d : *devs) {
      if (present.count(d.ID) || suspended.count(d.ID)) continue;
      // Overlapping shares give one row, with the owner e-mail of the share that came first.
      present.insert(d.ID);
      const auto caps = sharecaps::EffectiveShareCaps(grants, d.ID, d.AccountID, viewed);
      DeviceRow row;
      row.Shared = true;
      row.SharedFromEmail = ownerEmail;
      row.SharedNoRoutes = !caps.Has(sharecaps::CapSubnetRoutes);
      row.SharedNoExitNode = !caps.Has(sharecaps::CapExitNode);
      // Moved last, because the checks and the capabilities above still read d.
      row.Device = std::move(d);
      rows.push_back(std::move(row));
    }
  }
}

// The other direction of appendSharedIn: for each fleet row, the e-mails of the accounts it is
// shared with. If the shares cannot be read, the lists stay empty.
void Query::fillSharedOutTo(const base::Context& ctx, store::sqliteStore& r,
                            const std::map<std::string, std::string>& emails, std::vector<DeviceRow>& rows) {
  auto shares = r.ListAcceptedShares(ctx);
  if (!shares || shares->empty()) return;
  // Grantees by the device a share names, and by the account a
  // whole-account share covers.
  std::unordered_map<std::string, std::vector<std::string>> byDevice, byAccount;
  for (auto& s : *shares) {
    // An empty device ID marks a share of the whole account, so it is filed under the owner's
    // account.
    if (s.OwnerDeviceID.empty()) {
      byAccount[s.OwnerAccountID].push_back(std::move(s.GranteeAccountID));
    } else {
      byDevice[s.OwnerDeviceID].push_back(std::move(s.GranteeAccountID));
    }
  }
  emailCache cache(r, true);
  cache.seed(emails);
  auto add = [&](const auto& index, const std::string& key, std::vector<std::string>& out) {
    auto it = index.find(key);
    if (it == index.end()) return;
    for (const auto& grantee : it->second) {
      std::string email = cache.get(ctx, grantee);
      // A grantee without a known e-mail is left out, not shown as a blank.
      if (!email.empty()) out.push_back(std::move(email));
    }
  };
  for (auto& row : rows) {
    if (row.Suspended || row.Shared) continue;
    std::vector<std::string> out;
    add(byDevice, row.Device.ID, out);
    add(byAccount, row.Device.AccountID, out);
    // unique drops only neighbouring duplicates, so the sort must come first. A grantee with both
    // a device share and a whole-account share is then listed once.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    row.SharedOutTo = std::move(out);
  }
}

// Compares each declared public endpoint with the open history row of its device, using one read
// for all rows. Rows that declare no endpoint keep an empty state.
void Query::fillCrossCheck(const base::Context& ctx, store::sqliteStore& r, base::Time at,
                           std::vector<DeviceRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    if (!row.Device.PublicEndpoint.empty()) ids.push_back(row.Device.ID);
  }
  if (ids.empty()) return;
  auto open = r.ListOpenEndpointHistory(ctx, ids);
  for (auto& row : rows) {
    if (row.Device.PublicEndpoint.empty()) continue;
    // An unreadable history shows as stale, since an empty state would look like a device with no
    // declared endpoint.
    if (!open) {
      row.CrossCheck = "stale";
      continue;
    }
    std::vector<store::EndpointHistoryRow> history;
    // The history passed on holds one row or none; with none the state comes out as stale.
    if (auto it = open->find(row.Device.ID); it != open->end()) history.push_back(it->second);
    auto cc = crossCheckState(row.Device.PublicEndpoint, history, at);
    row.CrossCheck = std::move(cc.State);
    row.CrossCheckIP = std::move(cc.Observed);
  }
}

base::Result<Snapshot<DevicesView>> Query::Devices(const base::Context& ctx, const rbac::Subject& who,
                                                   const Scope& scope) {
  TRY_ASSIGN(r, reader());
  TRY_ASSIGN(fleet, Fleet(ctx, who, scope));
  // Taken once, so the cross-check's ages and the view's Now refer to the same moment.
  const base::Time at = now();

  // Outside fleet mode the set stays empty, so Suspended is false there even for a suspended
  // device.
  const idSet suspended = fleet.Fleet ? suspendedSet(ctx, *r) : idSet{};
  std::vector<DeviceRow> rows;
  rows.reserve(fleet.Devices.size());
  for (const auto& d : fleet.Devices) {
    DeviceRow row;
    // Copied, not moved: fillServerLink still searches fleet.Devices.
    row.Device = d;
    row.Suspended = suspended.count(d.ID) > 0;
    rows.push_back(std::move(row));
  }
  fillServerLink(ctx, *r, fleet.Fleet, who.AccountID, fleet.Devices, rows);
  appendSharedIn(ctx, *r, who, fleet, rows);

  if (auto hubs = r->ListManagementServerDevices(ctx)) {
    idSet ids;
    for (const auto& h : *hubs) ids.insert(h.ID);
    for (auto& row : rows) row.IsManagementServer = ids.count(row.Device.ID) > 0;
  }
  fillCrossCheck(ctx, *r, at, rows);
  // value_or copies the map here, so AccountEmail is still whole when it is moved into the view
  // below.
  if (fleet.Fleet) fillSharedOutTo(ctx, *r, fleet.AccountEmail.value_or(std::map<std::string, std::string>{}), rows);

  DevicesView v;
  v.Accounts = std::move(fleet.Accounts);
  v.AccountEmail = std::move(fleet.AccountEmail);
  v.SelectedAccount = std::move(fleet.SelectedAccount);
  v.Fleet = fleet.Fleet;
  v.Now = at;
  v.Devices = std::move(rows);
  // The caller's own devices whatever the scope, so they differ from Devices when another account
  // is selected.
  v.ViewerDevices = ownDevices(ctx, *r, who.AccountID);
  return freshSnapshot(std::move(v));
}

base::Result<std::int64_t> Query::countLegacyRows(const base::Context& ctx, store::sqliteStore& r) {
  return r.CountDevicesWithoutMachineKey(ctx);
}

// The call succeeds even if both facts fail. Require and LegacyRows then keep false and 0, so a
// reader must check the matching error before relying on either.
base::Result<Snapshot<DeviceProofView>> Query::DeviceProof(const base::Context& ctx, const rbac::Subject&) {
  TRY_ASSIGN(r, reader());
  DeviceProofView v;
  StoreSettings settings(s_.deps().Reader);
  if (auto req = GetRequireDeviceProof(ctx, settings)) {
    v.Require = *req;
  } else {
    v.RequireErr = internalErr("read require_device_proof", req.error());
  }
  if (auto n = countLegacyRows(ctx, *r)) {
    v.LegacyRows = *n;
  } else {
    v.LegacyRowsErr = internalErr("count legacy device rows", n.error());
  }
  return freshSnapshot(std::move(v));
}

base::Result<Snapshot<HelpView>> Query::Help(const base::Context& ctx, const rbac::Subject&) {
  TRY_ASSIGN(r, reader());
  // With 0 the list is still bounded: of 250 stored messages the test gets the newest 200.
  auto msgs = r->ListHelpMessages(ctx, 0);
  if (!msgs) return base::Fail(internalErr("list help messages", msgs.error()));
  return freshSnapshot(HelpView{.Messages = std::move(*msgs)});
}

}  // namespace coordsvc
