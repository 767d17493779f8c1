// What every view shares: the reader, the clock, the online rule, the
// fleet scope and the network counters.
#include <algorithm>
#include <unordered_set>

#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/rbac/rbac.h"
#include "internal/store/store.h"

namespace coordsvc {

// Reads the store into the views that the console's pages share. Fleet and NetworkStats both start
// with reader(), so a missing store ends them before a query runs. Fleet resolves owner e-mails
// before it settles the selection, because firstKnown accepts just the ids that have one.
// NetworkStats goes through the cache in snaps_, which InvalidateSnapshots empties.
void sortByEmail(std::vector<AccountRef>& refs) {
  std::sort(refs.begin(), refs.end(), [](const AccountRef& a, const AccountRef& b) { return a.Email < b.Email; });
}

std::vector<AccountRef> accountRefsOf(const std::vector<protocol::Account>& accounts) {
  std::vector<AccountRef> out;
  out.reserve(accounts.size());
  for (const auto& a : accounts) out.push_back({a.ID, a.Email});
  sortByEmail(out);
  return out;
}

std::string firstKnown(const std::vector<std::string>& ids, const std::map<std::string, std::string>& emails) {
  for (const auto& id : ids) {
    if (!id.empty() && emails.count(id)) return id;
  }
  return {};
}

std::vector<store::LinkStatusRow> listAllLinkStatusRows(const base::Context& ctx, store::sqliteStore& r) {
  auto rows = r.ListAllLinkStatus(ctx);
  if (!rows) return {};
  return std::move(*rows);
}

// The pointer is borrowed: Deps keeps ownership, so a caller must not delete it.
base::Result<store::sqliteStore*> Query::reader() const {
  const auto& r = s_.deps().Reader;
  if (!r) return base::Fail(NewError("internal", "coordsvc: Deps.Reader is not wired"));
  return r.get();
}

base::Time Query::now() const { return s_.now(); }

base::Duration Query::onlineThreshold() const { return s_.OnlineThreshold(); }

bool Query::isOwnerEmail(std::string_view email) const {
  const auto& f = s_.deps().IsOwnerEmail;
  return f && f(email);
}

// The bound is inclusive: with a threshold of 120 s, a device seen 120 s ago is online and one
// seen 121 s ago is not. A time after at gives a negative difference and counts as online; a
// device never seen does not.
bool Query::online(const protocol::Device& d, base::Time at) const {
  return d.LastSeenAt && at.Sub(*d.LastSeenAt) <= onlineThreshold();
}

base::Result<FleetView> Query::Fleet(const base::Context& ctx, const rbac::Subject& who, const Scope& scope) {
  TRY_ASSIGN(r, reader());
  // Both are needed: asking without the right, or having the right without asking, yields the
  // subject's own devices and no error.
  if (!scope.Fleet || !rbac::CanSeeFleet(who)) {
    auto devs = r->ListDevicesByAccountID(ctx, who.AccountID);
    if (!devs) return base::Fail(internalErr("list devices", devs.error()));
    return FleetView{.Devices = std::move(*devs)};
  }
  auto devs = r->ListAllDevices(ctx);
  if (!devs) return base::Fail(internalErr("list all devices", devs.error()));

  // One account read per owning account; a failed read is not retried.
  std::map<std::string, std::string> emails;
  // These views point into the strings of devs, so devs must stay unchanged until the loop below
  // ends.
  std::unordered_set<std::string_view> asked;
  for (const auto& d : *devs) {
    // The insert marks the account before the read, so ten devices of one account cost one read
    // even when it fails.
    if (d.AccountID.empty() || !asked.insert(d.AccountID).second) continue;
    auto acct = r->GetAccountByID(ctx, d.AccountID);
    if (acct && *acct) emails[d.AccountID] = (*acct)->Email;
  }
  FleetView out;
  out.Accounts.reserve(emails.size());
  for (const auto& [id, email] : emails) out.Accounts.push_back({id, email});
  sortByEmail(out.Accounts);
  out.SelectedAccount = firstKnown(scope.AccountIDs, emails);
  if (out.SelectedAccount.empty()) {
    out.Devices = std::move(*devs);
  } else {
    // The picker and the e-mail map were built from the full list, so narrowing the devices here
    // leaves the other accounts selectable.
    for (auto& d : *devs) {
      if (d.AccountID == out.SelectedAccount) out.Devices.push_back(std::move(d));
    }
  }
  out.AccountEmail = std::move(emails);
  out.Fleet = true;
  return out;
}

base::Result<Snapshot<NetworkStatsView>> Query::NetworkStats(const base::Context& ctx, const rbac::Subject&) {
  TRY_ASSIGN(r, reader());
  auto compute = [&]() {
    NetworkStatsView v;
    if (auto accts = r->ListAccounts(ctx)) v.Accounts = static_cast<std::int64_t>(accts->size());
    if (auto devs = r->ListAllDevices(ctx)) {
      v.Devices = static_cast<std::int64_t>(devs->size());
      // One instant serves the whole count, so two devices are not judged by different clocks.
      const base::Time at = now();
      v.Online = std::count_if(devs->begin(), devs->end(), [&](const protocol::Device& d) { return online(d, at); });
    }
    if (auto vips = r->ListAllVirtualIPs(ctx)) v.VIPUsed = static_cast<std::int64_t>(vips->size());
    if (auto pool = r->ListReclaimableVIPs(ctx)) v.Reclaimable = static_cast<std::int64_t>(pool->size());
    return v;
  };
  // compute holds references to locals of this call, which is sound because get runs it before
  // returning and does not store it.
  return snaps_.networkStats.get(now(), s_.deps().QuerySnapshotTTL, compute);
}

void Query::InvalidateSnapshots() { snaps_.networkStats.invalidate(); }

}  // namespace coordsvc
