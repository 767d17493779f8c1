// The topology page: one account's devices and those shared in to it, the
// links among them and the pair policies; the pair-policy and dial-override
// administration lists, each with the names of its devices.
#include <unordered_map>

#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/query/query_topology.h"
#include "internal/coordsvc/query/query_internal.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"
#include "internal/rbac/rbac.h"

namespace coordsvc {

using namespace queryinternal;

// Reads links, policies and overrides from the store and joins them with device data. The lists a
// page is about return an error when they cannot be read, while additions such as shared-in
// devices and host names are left out silently. Topology depends on order: own devices are loaded
// first and shared ones appended behind them, so a plain count separates the two when links are
// filtered. The two administration lists first ask governableDeviceIDs which devices the subject
// may manage, then look up the names for the remaining rows in one query.
LinkStatusRow LinkStatusRowOf(const store::LinkStatusRow& r) {
  return LinkStatusRow{
      .ReporterDeviceID = r.ReporterDeviceID,
      .PeerDeviceID = r.PeerDeviceID,
      .Mode = r.Mode,
      .LastHandshake = r.LastHandshake,
      .RxBytes = r.RxBytes,
      .TxBytes = r.TxBytes,
      .Endpoint = r.Endpoint,
      .ReportedAt = r.ReportedAt,
      .DirectRTTms = r.DirectRTTms,
      .RxRateBps = r.RxRateBps,
      .TxRateBps = r.TxRateBps,
      .RelayRegion = r.RelayRegion,
      .RelayRTTms = r.RelayRTTms,
      .LossPct = r.LossPct,
      .RelayLossPct = r.RelayLossPct,
      .DirectJitterMs = r.DirectJitterMs,
      .RelayJitterMs = r.RelayJitterMs,
      .LinkState = r.LinkState,
      .Settled = r.Settled,
      .RaddrMatchTotal = r.RaddrMatchTotal,
      .RaddrMismatchTotal = r.RaddrMismatchTotal,
  };
}

namespace {

std::vector<std::string> deviceIDsOf(const std::vector<protocol::Device>& devices) {
  std::vector<std::string> ids;
  ids.reserve(devices.size());
  for (const auto& d : devices) ids.push_back(d.ID);
  return ids;
}

// The rows with at least one end among the account's own devices.
std::vector<store::LinkStatusRow> filterRowsTouchingOwn(std::vector<store::LinkStatusRow> rows, const idSet& own) {
  // A link between two shared-in devices is not the account's concern. With a1 owned and b1 and b2
  // shared in, a1-b1 stays and b1-b2 goes.
  std::erase_if(rows, [&](const store::LinkStatusRow& l) {
    return !own.count(l.ReporterDeviceID) && !own.count(l.PeerDeviceID);
  });
  return rows;
}

// Appends to the view's devices those of the accepted shares whose grantee
// is the account, skipping suspended and already listed ones. Every
// accepted share shows its devices, whatever its capabilities.
void appendTopologySharedIn(const base::Context& ctx, store::sqliteStore& r, const std::string& accountID,
                            TopologyView& v) {
  const idSet suspended = suspendedSet(ctx, r);
  auto shares = r.ListActiveSharesForGrantee(ctx, accountID);
  // Without the list of shares the view keeps just the account's own devices.
  if (!shares) return;
  idSet present;
  // Starts with the own devices and grows with each addition, so a device covered both by a
  // whole-account share and by a share of its own is listed once, under the share that comes
  // first.
  for (const auto& d : v.Devices) present.insert(d.ID);
  emailCache owners(r, true);
  for (const auto& share : *shares) {
    const std::string ownerEmail = owners.get(ctx, share.OwnerAccountID);
    auto devs = shareDevices(ctx, r, share);
    // A failed read costs the view this share's devices only; the other shares are still added.
    if (!devs) continue;
    for (auto& d : *devs) {
      if (present.count(d.ID) || suspended.count(d.ID)) continue;
      // The ID is needed for the set and both maps, so the device may be moved into the view only
      // after these lines.
      present.insert(d.ID);
      v.SharedDevIDs[d.ID] = true;
      v.SharedFromEmail[d.ID] = ownerEmail;
      v.Devices.push_back(std::move(d));
    }
  }
}

// The live devices among the ids, by id; none when they cannot be read.
std::unordered_map<std::string, protocol::Device> devicesByID(const base::Context& ctx, store::sqliteStore& r,
                                                              const std::vector<std::string>& ids) {
  std::unordered_map<std::string, protocol::Device> out;
  auto devs = r.ListDevicesByIDs(ctx, ids);
  if (!devs) return out;
  for (auto& d : *devs) {
    // The key is a copy because the device that moves into the map must keep its own ID.
    std::string id = d.ID;
    out.emplace(std::move(id), std::move(d));
  }
  return out;
}

}  // namespace

base::Result<Snapshot<TopologyView>> Query::Topology(const base::Context& ctx, const rbac::Subject& who,
                                                     const Scope& scope, std::string_view requestedAccount) {
  TRY_ASSIGN(r, reader());
  TopologyView v;
  auto policies = r->ListPairPolicies(ctx);
  if (!policies) return base::Fail(internalErr("list pair policies", policies.error()));
  v.PairPolicies = std::move(*policies);
  // Both are needed: the scope must ask for the fleet and the subject must hold the capability.
  // Otherwise requestedAccount is ignored and the view shows the subject's own account.
  v.Fleet = scope.Fleet && rbac::HasCap(who, "topology.view@all");
  v.Account = who.AccountID;
  if (v.Fleet) {
    auto accts = r->ListAccounts(ctx);
    if (!accts) return base::Fail(internalErr("list accounts", accts.error()));
    if (!requestedAccount.empty()) {
      // Only an ID found in the account list is taken over. An unknown one is no error and leaves
      // the view on the subject's own account.
      for (const auto& a : *accts) {
        if (a.ID == requestedAccount) v.Account = a.ID;
      }
    }
    v.Accounts = accountRefsOf(*accts);
  }

  auto devs = r->ListDevicesByAccountID(ctx, v.Account);
  if (!devs) return base::Fail(internalErr("list devices", devs.error()));
  // These links are what the page shows when nothing is shared in, and the fallback when the wider
  // query below fails.
  auto links = r->ListLinkStatusByAccount(ctx, v.Account);
  if (!links) return base::Fail(internalErr("list link status", links.error()));
  v.Devices = std::move(*devs);
  // Must be taken before the shared-in devices are appended, since it marks where the own ones
  // end.
  const std::size_t ownCount = v.Devices.size();

  appendTopologySharedIn(ctx, *r, v.Account, v);
  // Shared-in devices bring links that the account's own query may not cover, so the links are
  // read again among all listed devices. If that read fails, the first result stands.
  if (v.Devices.size() > ownCount) {
    if (auto among = r->ListLinkStatusAmong(ctx, deviceIDsOf(v.Devices))) {
      // The first ownCount entries are the account's own, because appendTopologySharedIn adds only
      // at the end.
      idSet own;
      for (std::size_t i = 0; i < ownCount; ++i) own.insert(v.Devices[i].ID);
      *links = filterRowsTouchingOwn(std::move(*among), own);
    }
  }
  v.Links.reserve(links->size());
  for (const auto& l : *links) v.Links.push_back(LinkStatusRowOf(l));
  return freshSnapshot(std::move(v));
}

// Has three outcomes: every device for holders of the capability, the account's own devices, or
// none. A failed device read is an error, so that it is not mistaken for a subject without
// devices.
base::Result<Query::governable> Query::governableDeviceIDs(const base::Context& ctx, store::sqliteStore& r,
                                                           const rbac::Subject& who) const {
  governable g;
  if (rbac::HasCap(who, "device.dial_override@all")) {
    // The ID set stays empty in this case, so callers must ask through has() and not look into
    // ids.
    g.all = true;
    return g;
  }
  // A subject without an account manages nothing, and no query is made for it.
  if (who.AccountID.empty()) return g;
  auto devs = r.ListDevicesByAccountID(ctx, who.AccountID);
  if (!devs) return base::Fail(internalErr("list devices", devs.error()));
  for (auto& d : *devs) g.ids.insert(std::move(d.ID));
  return g;
}

base::Result<std::vector<PairPolicyRow>> Query::PairPolicies(const base::Context& ctx, const rbac::Subject& who) {
  TRY_ASSIGN(r, reader());
  auto policies = r->ListPairPolicies(ctx);
  if (!policies) return base::Fail(internalErr("list pair policies", policies.error()));
  TRY_ASSIGN(gov, governableDeviceIDs(ctx, *r, who));

  std::vector<PairPolicyRow> rows;
  std::vector<std::string> ids;
  for (auto& p : *policies) {
    // Managing one end is enough to see the policy, and the row then names both devices, including
    // the one the subject does not manage.
    if (!gov.has(p.DeviceA) && !gov.has(p.DeviceB)) continue;
    ids.push_back(p.DeviceA);
    ids.push_back(p.DeviceB);
    // The policy is moved last, after its two device IDs were copied for the lookup.
    rows.push_back(PairPolicyRow{.Policy = std::move(p)});
  }
  // One query serves all rows. A device that is not found, or a failed lookup, leaves the host
  // name and note empty but keeps the row.
  const auto devices = devicesByID(ctx, *r, ids);
  for (auto& row : rows) {
    if (auto it = devices.find(row.Policy.DeviceA); it != devices.end()) {
      row.HostnameA = it->second.Hostname;
      row.NoteA = it->second.Note;
    }
    if (auto it = devices.find(row.Policy.DeviceB); it != devices.end()) {
      row.HostnameB = it->second.Hostname;
      row.NoteB = it->second.Note;
    }
  }
  return rows;
}

base::Result<std::vector<DialOverrideRow>> Query::DialOverrides(const base::Context& ctx, const rbac::Subject& who) {
  TRY_ASSIGN(r, reader());
  auto overrides = r->ListAllDerpDialOverrides(ctx);
  if (!overrides) return base::Fail(internalErr("list derp dial overrides", overrides.error()));
  TRY_ASSIGN(gov, governableDeviceIDs(ctx, *r, who));

  std::vector<DialOverrideRow> rows;
  std::vector<std::string> ids;
  for (auto& o : *overrides) {
    if (!gov.has(o.DeviceID)) continue;
    ids.push_back(o.DeviceID);
    rows.push_back(DialOverrideRow{.Override = std::move(o)});
  }
  const auto devices = devicesByID(ctx, *r, ids);
  for (auto& row : rows) {
    auto it = devices.find(row.Override.DeviceID);
    // The override stays in the list with DeviceResolved false, so one whose device is no longer
    // live can still be seen.
    if (it == devices.end()) continue;
    row.DeviceResolved = true;
    row.Hostname = it->second.Hostname;
    row.Note = it->second.Note;
    // This comes from the device record, not from the override, so the row can show the two side
    // by side.
    row.DialActual = it->second.DerpDialActual;
  }
  return rows;
}

base::Result<std::vector<protocol::Device>> Query::DialOverrideDeviceOpts(const base::Context& ctx,
                                                                          const rbac::Subject&,
                                                                          std::string_view accountID) {
  // Returns before a reader is asked for, so having no account chosen gives an empty list even
  // where a read would fail.
  if (accountID.empty()) return std::vector<protocol::Device>{};
  TRY_ASSIGN(r, reader());
  auto devs = r->ListDevicesByAccountID(ctx, accountID);
  if (!devs) return base::Fail(internalErr("list devices", devs.error()));
  return std::move(*devs);
}

}  // namespace coordsvc
