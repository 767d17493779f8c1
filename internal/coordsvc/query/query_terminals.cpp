// The terminals and servers pages' reads (query.h).
#include <algorithm>
#include <set>

#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/query/query_terminals.h"
#include "internal/store/store.h"
#include "internal/webterm/env.h"

namespace coordsvc {
namespace {

// Turns store rows into what the pages show, with each method taking a reader first and failing
// when there is none. After that a failed query has one of three results: lists a page cannot do
// without return an error, extras such as an e-mail, a preset or relay usage fall back to empty,
// and the host list's error travels inside ServersView beside the data that could be read. The
// Subject plays no part in choosing rows; the account, device, host and viewer arguments do that.
// Sealed host secrets are reduced to a flag before a row leaves here.
TermgwHost TermgwHostOf(const store::TermgwHost& h) {
  return {.HostID = h.HostID,
          .Name = h.Name,
          .URL = h.URL,
          .HasSecret = !h.SecretEnc.empty(),
          .PublicEntry = h.PublicEntry,
          .EdgeLabel = h.EdgeLabel,
          .UpdatedAt = h.UpdatedAt};
}

std::vector<TermgwHost> TermgwHostsOf(const std::vector<store::TermgwHost>& rows) {
  std::vector<TermgwHost> out;
  out.reserve(rows.size());
  for (const auto& h : rows) out.push_back(TermgwHostOf(h));
  return out;
}

// Distinct reporting devices per relay region among the rows reported at
// most threshold ago (a report time in the future counts).
std::map<std::string, std::int64_t> relayUsageByRegion(const std::vector<store::LinkStatusRow>& rows, base::Time now,
                                                       base::Duration threshold) {
  // The sets hold views into the rows' strings, so rows must stay unchanged until the counts are
  // taken; only copied region names and numbers leave the function. A device with several links
  // through one region counts once there, and one that uses two regions counts once in each.
  std::map<std::string, std::set<std::string_view>> devices;
  for (const auto& r : rows) {
    // With a threshold of 120 s, a report 120 s old stays and one 121 s old is dropped. A report
    // 30 s ahead of the clock has an age of -30 s and passes too.
    if (r.RelayRegion.empty() || now.Sub(r.ReportedAt) > threshold) continue;
    devices[r.RelayRegion].insert(r.ReporterDeviceID);
  }
  std::map<std::string, std::int64_t> out;
  for (const auto& [region, ids] : devices) out.emplace(region, static_cast<std::int64_t>(ids.size()));
  return out;
}

}  // namespace

base::Result<std::vector<AccountRef>> Query::TerminalsAccounts(const base::Context& ctx, const rbac::Subject&) {
  TRY_ASSIGN(r, reader());
  auto accts = r->ListAccounts(ctx);
  if (!accts) return base::Fail(internalErr("list accounts", accts.error()));
  std::vector<AccountRef> out;
  out.reserve(accts->size());
  for (const auto& a : *accts) out.push_back({a.ID, a.Email});
  // The comparison is by bytes, so upper-case letters sort before lower-case ones. Being stable,
  // the sort leaves accounts with equal e-mails in the store's order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Email < b.Email; });
  return out;
}

base::Result<TerminalsAccountGroupView> Query::TerminalsAccountGroup(const base::Context& ctx,
                                                                     const rbac::Subject& who,
                                                                     std::string_view accountID) {
  TRY_ASSIGN(r, reader());
  TerminalsAccountGroupView v;
  // Two conditions are tested: that the read succeeded and that it found an account. Either one
  // failing leaves the e-mail empty without failing the group, so an unknown ID yields an empty
  // group.
  if (auto a = r->GetAccountByID(ctx, accountID); a && *a) v.Email = (*a)->Email;
  // Only the device list can still fail the group, with the same error text as the method called
  // directly.
  TRY_ASSIGN(devs, TerminalsOwnDevices(ctx, who, accountID));
  v.Devices = std::move(devs);
  return v;
}

base::Result<std::vector<protocol::Device>> Query::TerminalsOwnDevices(const base::Context& ctx, const rbac::Subject&,
                                                                       std::string_view accountID) {
  TRY_ASSIGN(r, reader());
  auto devs = r->ListDevicesByAccountID(ctx, accountID);
  if (!devs) return base::Fail(internalErr("list devices", devs.error()));
  return std::move(*devs);
}

base::Result<webterm::Cfg> Query::TerminalsWebtermCfg(const base::Context& ctx, const rbac::Subject&) {
  TRY_ASSIGN(r, reader());
  // FromKV fetches the settings it wants one key at a time through this callback, so the key names
  // and the handling of absent values stay in webterm.
  return webterm::FromKV(ctx, [r](const base::Context& c, std::string_view key) { return r->GetSetting(c, key); });
}

base::Result<std::string> Query::TerminalsDevicePreset(const base::Context& ctx, const rbac::Subject&,
                                                       std::string_view deviceID, std::string_view viewerAccountID) {
  TRY_ASSIGN(r, reader());
  auto p = r->GetDeviceTerminalPreset(ctx, deviceID, viewerAccountID);
  // A failed read looks the same as a device without a preset. The only error a caller can get
  // here is that of a missing reader.
  if (!p) return std::string();
  return std::move(p->Preset);
}

base::Result<std::map<std::int64_t, std::string>> Query::TerminalsSlotNotes(const base::Context& ctx,
                                                                            const rbac::Subject&,
                                                                            std::string_view hostID,
                                                                            std::string_view deviceID,
                                                                            std::string_view viewerAccountID) {
  TRY_ASSIGN(r, reader());
  auto notes = r->GetDeviceTerminalSlotNotes(ctx, hostID, deviceID, viewerAccountID);
  // As with the preset, a failed read gives no notes rather than an error, so the page can still
  // show the slots by number.
  if (!notes) return std::map<std::int64_t, std::string>{};
  return std::move(*notes);
}

base::Result<std::vector<TerminalsBoundDevice>> Query::TerminalsBoundOwnDevices(const base::Context& ctx,
                                                                                const rbac::Subject&,
                                                                                std::string_view hostID,
                                                                                std::string_view accountID) {
  TRY_ASSIGN(r, reader());
  auto bound = r->ListDevicesBoundToHost(ctx, hostID);
  if (!bound) return base::Fail(internalErr("list devices bound to host", bound.error()));
  std::vector<TerminalsBoundDevice> out;
  for (auto& b : *bound) {
    // The store lists the host's devices for all accounts, so this comparison is what keeps other
    // accounts' devices out. The strings are moved only after the account was compared, and the
    // row is not used again.
    if (b.AccountID == accountID) out.push_back({std::move(b.DeviceID), std::move(b.VirtualIP)});
  }
  return out;
}

// Once there is a reader this cannot fail: the two reads are independent, and the loss of one
// leaves the other's data in the view.
base::Result<Snapshot<ServersView>> Query::Servers(const base::Context& ctx, const rbac::Subject&) {
  TRY_ASSIGN(r, reader());
  ServersView v;
  if (auto hosts = r->ListTermgwHosts(ctx); hosts) {
    v.TermgwHosts = TermgwHostsOf(*hosts);
  } else {
    v.TermgwHostsErr = internalErr("list termgw hosts", hosts.error());
  }
  // A failed read leaves the usage map empty and is not reported, so the page cannot tell it from
  // a time without relay traffic.
  if (auto links = r->ListAllLinkStatus(ctx); links) v.RelayUsage = relayUsageByRegion(*links, now(), onlineThreshold());
  return freshSnapshot(std::move(v));
}

}  // namespace coordsvc
