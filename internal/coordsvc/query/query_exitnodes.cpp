// The exit-node page: per device whether it can serve as an exit and what
// its agent last reported about supplying, using and bypassing an exit;
// the exit nodes other accounts share in; the viewer's default exempt
// list. Also the per-account merged reads the exit and routes pages share.
#include <unordered_map>
#include <unordered_set>

#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_exitnodes.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/query/query_readback.h"
#include "internal/coordsvc/query/query_internal.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/core/lifecycle.h"
#include "internal/coordsvc/core/pause.h"
#include "internal/coordsvc/fleet/shares.h"
#include "internal/iputil/allocator.h"
#include "internal/store/store.h"
#include "internal/sharecaps/sharecaps.h"

namespace coordsvc {

namespace queryinternal {

std::vector<std::string> distinctAccountIDs(const std::vector<protocol::Device>& devices) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& d : devices) {
    if (seen.insert(d.AccountID).second) out.push_back(d.AccountID);
  }
  return out;
}

namespace {

template <typename Row, typename Read>
std::map<std::string, Row> mergePerAccount(const std::vector<std::string>& accountIDs, const Read& read) {
  std::map<std::string, Row> out;
  for (const auto& id : accountIDs) {
    auto m = read(id);
    if (!m) continue;
    for (auto& [device, row] : *m) out.insert_or_assign(device, std::move(row));
  }
  return out;
}

}  // namespace

readbackMap mergeControlReadbackForActions(const base::Context& ctx, store::sqliteStore& r,
                                           const std::vector<std::string>& accountIDs,
                                           const std::vector<std::string>& actions) {
  return mergePerAccount<store::ControlStateRow>(
      accountIDs, [&](const std::string& a) { return r.LatestControlReadbackByAccountForActions(ctx, a, actions); });
}

readbackMap mergeControlReadback(const base::Context& ctx, store::sqliteStore& r,
                                 const std::vector<std::string>& accountIDs) {
  return mergePerAccount<store::ControlStateRow>(
      accountIDs, [&](const std::string& a) { return r.LatestControlReadbackByAccount(ctx, a); });
}

commandMap mergeCommandStatusForActions(const base::Context& ctx, store::sqliteStore& r,
                                        const std::vector<std::string>& accountIDs,
                                        const std::vector<std::string>& actions) {
  return mergePerAccount<store::CommandStatusRow>(
      accountIDs, [&](const std::string& a) { return r.LatestCommandStatusByAccountForActions(ctx, a, actions); });
}

commandMap mergeCommandStatusForAction(const base::Context& ctx, store::sqliteStore& r,
                                       const std::vector<std::string>& accountIDs, std::string_view action) {
  return mergePerAccount<store::CommandStatusRow>(
      accountIDs, [&](const std::string& a) { return r.LatestCommandStatusByAccountForAction(ctx, a, action); });
}

}  // namespace queryinternal

using namespace queryinternal;

namespace {

const std::string kGetState(store::kActionGetState);
constexpr std::string_view kWindows = "windows";
constexpr std::string_view kSeedVersion = "v1.73.0";

// The device has an overlay IPv6 address, or one can be derived for it.
bool v6Ready(const protocol::Device& d, const std::string& prefix) {
  if (d.VirtualIPv6 && !d.VirtualIPv6->empty()) return true;
  return !prefix.empty() && iputil::DeriveIPv6(prefix, d.VirtualIP).has_value();
}

// Later than the time held, or the time held.
base::Time laterOf(base::Time held, const readbackMap& m, const std::string& deviceID) {
  auto it = m.find(deviceID);
  return it != m.end() && it->second.CompletedAt.After(held) ? it->second.CompletedAt : held;
}

// The filtered exit readback of the device, when it has output.
void setExitReadback(const std::string& deviceID, const readbackMap& primary, const std::vector<readbackMap>& older,
                     ControlReadback& out, bool& has) {
  auto rb = exitReadbackAfterAcceptedFilter(deviceID, primary, older);
  if (rb.Output.empty()) return;
  out = ControlReadback{.Output = std::move(rb.Output), .CompletedAt = rb.CompletedAt};
  has = true;
}

struct linkSummary {
  std::string mode;
  bool reportedStale = false;
};

// The exit nodes shared into the grantee's account: accepted shares
// granting "share.exit_node" on a candidate device that is not suspended,
// each device once, with the e-mail of the share's owner.
std::vector<ExitSharedRow> gatherSharedExits(const base::Context& ctx, store::sqliteStore& r,
                                             const std::string& grantee, base::Duration threshold, base::Time now,
                                             const std::string& ipv6Prefix) {
  std::vector<ExitSharedRow> out;
  auto shares = r.ListActiveSharesForGrantee(ctx, grantee);
  if (!shares || shares->empty()) return out;
  const idSet suspended = suspendedSet(ctx, r);
  const auto grants = ShareGrants(*shares);
  emailCache owners(r, true);
  idSet added;
  std::unordered_map<std::string, bool> grantsExit;  // per device id
  for (const auto& share : *shares) {
    const std::string email = owners.get(ctx, share.OwnerAccountID);
    auto devs = shareDevices(ctx, r, share);
    if (!devs) continue;
    for (auto& d : *devs) {
      if (added.count(d.ID) || suspended.count(d.ID) || !d.IsExitNodeCandidate) continue;
      auto [it, fresh] = grantsExit.try_emplace(d.ID, false);
      if (fresh) it->second = sharecaps::EffectiveShareCaps(grants, d.ID, d.AccountID, grantee).Has(sharecaps::CapExitNode);
      if (!it->second) continue;
      added.insert(d.ID);
      out.push_back(ExitSharedRow{.ID = d.ID,
                                  .Hostname = std::move(d.Hostname),
                                  .Note = std::move(d.Note),
                                  .VIP = std::move(d.VirtualIP),
                                  .Online = onlineAt(d, now, threshold),
                                  .Version = std::move(d.Version),
                                  .V6Ready = v6Ready(d, ipv6Prefix),
                                  .SharedFromEmail = email});
    }
  }
  return out;
}

}  // namespace

base::Result<Snapshot<ExitNodesView>> Query::ExitNodes(const base::Context& ctx, const rbac::Subject& who,
                                                       const Scope& scope, std::string_view viewerAccountID) {
  TRY_ASSIGN(r, reader());
  // The whole scope, unselected: the selection is made here so that the
  // device names cover every account.
  TRY_ASSIGN(fleet, Fleet(ctx, who, Scope{.Fleet = scope.Fleet}));
  const base::Time at = now();
  const base::Duration threshold = onlineThreshold();
  const Deps& deps = s_.deps();

  ExitNodesView v{.Accounts = std::move(fleet.Accounts), .Fleet = fleet.Fleet};
  if (fleet.AccountEmail) v.SelectedAccount = firstKnown(scope.AccountIDs, *fleet.AccountEmail);
  v.AccountEmail = std::move(fleet.AccountEmail);
  // The listed devices move into their rows: the fleet's copy is not used
  // again.
  std::vector<std::string> ids;
  std::vector<std::string> accounts;  // distinct, in order of first appearance
  std::unordered_set<std::string> seenAccounts;
  ids.reserve(fleet.Devices.size());
  v.Devices.reserve(fleet.Devices.size());
  for (auto& d : fleet.Devices) {
    v.DeviceNames[d.ID] = ExitDeviceRef{.Hostname = d.Hostname, .Note = d.Note};
    if (!v.SelectedAccount.empty() && d.AccountID != v.SelectedAccount) continue;
    ids.push_back(d.ID);
    if (seenAccounts.insert(d.AccountID).second) accounts.push_back(d.AccountID);
    v.Devices.push_back(ExitNodesDeviceRow{.Device = std::move(d)});
  }

  // Consumers per exit, and one reported link per reporter (the last read
  // wins: the listing has no order).
  std::unordered_map<std::string, std::int64_t> consumers;
  std::unordered_map<std::string, linkSummary> links;
  for (auto& l : listAllLinkStatusRows(ctx, *r)) {
    ++consumers[l.PeerDeviceID];
    links[l.ReporterDeviceID] = linkSummary{.mode = std::move(l.Mode), .reportedStale = at.Sub(l.ReportedAt) > threshold};
  }

  auto open = r->ListOpenEndpointHistory(ctx, ids);

  // The state readbacks, then the exempt (E), exempt-write (S) and
  // exit-choice (C) readbacks; S and the state readbacks are E's and C's
  // fallbacks, in that order (held there, not copied).
  std::vector<readbackMap> fallbacks(2);
  readbackMap& state = fallbacks[1];
  state = mergeControlReadbackForActions(ctx, *r, accounts, {kGetState});
  const auto exempt = mergeControlReadbackForActions(ctx, *r, accounts, {kGetState, "set_exempt_ips", "reapply_exit_node"});
  fallbacks[0] = mergeControlReadbackForActions(ctx, *r, accounts, {kGetState, "set_exempt_ips"});
  const auto consume = mergeControlReadbackForActions(ctx, *r, accounts, {kGetState, "set_exit_node"});

  for (auto& row : v.Devices) {
    const protocol::Device& d = row.Device;
    row.Online = onlineAt(d, at, threshold);
    row.Sink = !row.Online || d.OS == kWindows;
    row.SeedSupported = VersionAtLeast(d.Version, kSeedVersion) && d.OS != kWindows;
    if (auto it = consumers.find(d.ID); it != consumers.end()) row.ConsumerCount = it->second;
    if (!deps.ServerVIP.empty() && deps.ServerVIP == d.VirtualIP) {
      row.Health = "infra";
    } else if (d.OS == kWindows) {
      row.Health = "windows";
    } else if (!row.Online) {
      row.Health = "offline";
    }
    if (open) {
      if (auto it = open->find(d.ID); it != open->end()) row.Geo = it->second.Geo;
    }
    row.V6Ready = v6Ready(d, deps.IPv6Prefix);
    if (auto it = state.find(d.ID); it != state.end() && !it->second.Output.empty()) {
      row.Supply = ControlReadback{.Output = it->second.Output, .CompletedAt = it->second.CompletedAt};
      row.HasSupply = true;
      row.SupplyFresh = !it->second.CompletedAt.IsZero() && at.Sub(it->second.CompletedAt) <= threshold;
    }
    if (auto it = links.find(d.ID); it != links.end()) {
      row.LinkMode = it->second.mode;
      row.LinkStale = it->second.reportedStale;
    }
    setExitReadback(d.ID, exempt, fallbacks, row.Exempt, row.HasExempt);
    setExitReadback(d.ID, consume, fallbacks, row.Consume, row.HasConsume);
    // Accepted receipts count here: they show the agent is answering.
    const base::Time newest = laterOf(laterOf(base::Time{}, exempt, d.ID), consume, d.ID);
    row.ExemptStale = at.Sub(newest) > threshold;
  }

  const std::string viewer(viewerAccountID);
  v.SharedExits = gatherSharedExits(ctx, *r, viewer, threshold, at, deps.IPv6Prefix);
  for (const auto& a : accounts) {
    v.SharedByAccount[a] = a == viewer ? v.SharedExits : gatherSharedExits(ctx, *r, a, threshold, at, deps.IPv6Prefix);
  }

  auto defaults = r->GetAccountExemptDefaults(ctx, viewer);
  if (!defaults) return base::Fail(internalErr("get account exempt defaults", defaults.error()));
  v.DefaultExempt = std::move(defaults->Entries);
  v.DefaultVersion = defaults->Version;
  return freshSnapshot(std::move(v));
}

}  // namespace coordsvc
