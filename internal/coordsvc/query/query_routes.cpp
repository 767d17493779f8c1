// The routes page: per device what it advertises (declared and approved
// subnet routes, forward NAT) and what it accepts (installed routes, split
// DNS), from its record and its newest readback, and per account the route
// conflicts.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/query/query_routes.h"
#include "internal/coordsvc/query/query_internal.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"
#include "internal/coordsvc/core/pause.h"

namespace coordsvc {

using namespace queryinternal;

namespace {

// Lowest agent versions whose readback is read for each aspect. A device at exactly v1.72.0 passes
// the accept gate alone, so its forward NAT and split DNS stay "needsUpgrade".
constexpr std::string_view kForwardGate = "v1.86.0";
constexpr std::string_view kAcceptGate = "v1.72.0";
constexpr std::string_view kSplitDNSGate = "v1.88.0";

constexpr std::string_view kKnown = "known";
constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kNeedsUpgrade = "needsUpgrade";

// What the page reads of a readback; an absent or null flag stays unset.
struct routesControlState {
  std::optional<bool> AcceptRoutes;
  std::vector<std::string> InstalledSubnetRoutes;
  std::vector<std::string> RouteAcceptPeers;
  std::vector<std::string> ExcludedSubnetRoutes;
  std::optional<bool> ForwardNAT;
  std::vector<std::string> ForwardNATActive;
  std::vector<std::string> ForwardNATSkipped;
  std::optional<bool> SplitDNS;
  std::vector<std::string> SplitDNSActive;
  std::vector<std::string> SplitDNSUnreachable;
};

// Returns false only for a value of the wrong type. An absent or null key passes and leaves out
// unset, which aspectState later turns into "unknown".
bool decodeFlag(const nlohmann::json& doc, const char* key, std::optional<bool>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Appends to out, so the caller passes an empty list. Entries before a non-string one stay in out,
// but decodeRoutesState then drops the whole struct.
bool decodeList(const nlohmann::json& doc, const char* key, std::vector<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// The readback's route facts; nullopt for empty output, text that is not
// JSON, or a value of the wrong shape. Other keys are ignored.
std::optional<routesControlState> decodeRoutesState(std::string_view output) {
  if (output.empty()) return std::nullopt;
  // The false argument turns exceptions off: text that is not JSON comes back as a discarded
  // value, tested below, instead of throwing.
  auto doc = nlohmann::json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  routesControlState s;
  // One ill-shaped value rejects the whole readback: with {"acceptRoutes":"yes","splitDNS":true}
  // the first decode fails, so split DNS ends up "unknown" too.
  const bool ok = decodeFlag(doc, "acceptRoutes", s.AcceptRoutes) &&
                  decodeList(doc, "installedSubnetRoutes", s.InstalledSubnetRoutes) &&
                  decodeList(doc, "routeAcceptPeers", s.RouteAcceptPeers) &&
                  decodeList(doc, "excludedSubnetRoutes", s.ExcludedSubnetRoutes) &&
                  decodeFlag(doc, "forwardNAT", s.ForwardNAT) &&
                  decodeList(doc, "forwardNATActive", s.ForwardNATActive) &&
                  decodeList(doc, "forwardNATSkipped", s.ForwardNATSkipped) &&
                  decodeFlag(doc, "splitDNS", s.SplitDNS) && decodeList(doc, "splitDNSActive", s.SplitDNSActive) &&
                  decodeList(doc, "splitDNSUnreachable", s.SplitDNSUnreachable);
  if (!ok) return std::nullopt;
  return s;
}

// One aspect's state and on-flag: below its gate "needsUpgrade", without a
// usable readback or without the flag "unknown".
std::string_view aspectState(bool gated, const routesControlState* s, const std::optional<bool> routesControlState::*flag,
                             bool& on) {
  // The gate comes before the readback, so an old agent reads "needsUpgrade" even if its output
  // carries the flag. on is written only for "known"; otherwise it keeps the row's default of
  // false.
  if (!gated) return kNeedsUpgrade;
  if (!s || !(s->*flag)) return kUnknown;
  on = *(s->*flag);
  return kKnown;
}

// Declared routes in order (each once, pending when not approved), then the
// approved routes no longer declared.
std::pair<std::vector<RouteApproval>, std::int64_t> buildRouteApprovals(const protocol::Device& d) {
  // Both sets hold views into d's strings, so they must not outlive d; the RouteApproval rows copy
  // the text.
  const std::unordered_set<std::string_view> approved(d.ApprovedRoutes.begin(), d.ApprovedRoutes.end());
  std::unordered_set<std::string_view> emitted;
  std::vector<RouteApproval> out;
  std::int64_t pending = 0;
  for (const auto& cidr : d.AdvertisedRoutes) {
    if (!emitted.insert(cidr).second) continue;
    const bool ok = approved.count(cidr) > 0;
    out.push_back(RouteApproval{.CIDR = cidr, .Declared = true, .Approved = ok});
    if (!ok) ++pending;
  }
  for (const auto& cidr : d.ApprovedRoutes) {
    if (!emitted.insert(cidr).second) continue;
    out.push_back(RouteApproval{.CIDR = cidr, .Declared = false, .Approved = true});
  }
  return {std::move(out), pending};
}

// A row with the device's id, host name, note, address, account and reach.
template <typename Row>
Row deviceRowOf(const protocol::Device& d, bool online) {
  // Works for both row types because they name these fields alike; the other fields keep their
  // defaults until Routes fills them.
  Row row;
  row.ID = d.ID;
  row.Hostname = d.Hostname;
  row.Note = d.Note;
  row.VIP = d.VirtualIP;
  row.AccountID = d.AccountID;
  row.Online = online;
  return row;
}

using routeDevices = std::map<std::string, std::vector<std::string>>;  // route → device ids, routes by byte order

// What one account's rows add up to.
struct accountRoutes {
  // Device ids are added in listing order, at most once per route, since buildRouteApprovals drops
  // repeats.
  routeDevices approved;  // declared with approval
  routeDevices pending;   // declared without
  // Set together with each entry in approved, so it is true exactly when that map is not empty.
  bool hasApproved = false;
  bool hasOnlineAcceptor = false;
  std::vector<const RouteAcceptRow*> acceptRows;  // into the view's Accept
};

// Takes its list by value, so the account's maps stay unchanged when a route's ids are used for
// more than one conflict.
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Gives pending routes first, then duplicates, then at most one of the two mismatch kinds, whose
// conditions exclude each other. An account with neither approved routes nor an online acceptor
// gets no mismatch.
std::vector<RouteConflict> buildRouteConflicts(const routeDevices& approved, bool hasApproved, bool hasOnlineAcceptor,
                                               const std::vector<const RouteAcceptRow*>& acceptRows,
                                               const routeDevices& pending) {
  std::vector<RouteConflict> out;
  for (const auto& [cidr, ids] : pending) out.push_back({"pending_approval", cidr, sorted(ids)});
  for (const auto& [cidr, ids] : approved) {
    // Two ids here are two different devices, because one device enters a route only once.
    if (ids.size() > 1) out.push_back({"duplicate_advertise", cidr, sorted(ids)});
  }
  if (hasApproved && !hasOnlineAcceptor) {
    for (const auto& [cidr, ids] : approved) out.push_back({"advertise_without_acceptor", cidr, sorted(ids)});
  }
  if (hasOnlineAcceptor && !hasApproved) {
    std::vector<std::string> ids;
    for (const auto* row : acceptRows) {
      // Reach is not tested here: an online acceptor triggers the conflict, but offline devices
      // known to accept are listed as well.
      if (row->State == kKnown && row->AcceptOn) ids.push_back(row->ID);
    }
    out.push_back({"accept_without_advertiser", "", sorted(std::move(ids))});
  }
  return out;
}

}  // namespace

// Takes the devices in scope from Fleet, reads the readbacks of their accounts in one call, builds
// an advertise and an accept row per device while summing up per account, and derives the
// conflicts last, when every device has been counted.
base::Result<Snapshot<RoutesView>> Query::Routes(const base::Context& ctx, const rbac::Subject& who,
                                                 const Scope& scope) {
  TRY_ASSIGN(r, reader());
  TRY_ASSIGN(fleet, Fleet(ctx, who, scope));
  // One instant and one threshold serve all devices, so their online states are comparable.
  const base::Time at = now();
  const base::Duration threshold = onlineThreshold();
  const auto accounts = distinctAccountIDs(fleet.Devices);
  const auto readbacks = mergeControlReadback(ctx, *r, accounts);

  // Moves only the frame's fields out of fleet; fleet.Devices must stay intact for the loop below.
  RoutesView v{.Accounts = std::move(fleet.Accounts),
               .AccountEmail = std::move(fleet.AccountEmail),
               .SelectedAccount = std::move(fleet.SelectedAccount),
               .Fleet = fleet.Fleet};
  v.Advertise.reserve(fleet.Devices.size());
  // Exactly one row per device fits this capacity. Adding more rows in the loop would reallocate
  // and leave the pointers in acceptRows dangling.
  v.Accept.reserve(fleet.Devices.size());
  std::unordered_map<std::string, accountRoutes> byAccount;
  for (const auto& d : fleet.Devices) {
    const bool forwardGate = VersionAtLeast(d.Version, kForwardGate);
    const bool acceptGate = VersionAtLeast(d.Version, kAcceptGate);
    const bool splitGate = VersionAtLeast(d.Version, kSplitDNSGate);
    std::optional<routesControlState> state;
    // Below all three gates nothing of a readback would be used, so it is not decoded.
    if (forwardGate || acceptGate || splitGate) {
      if (auto it = readbacks.find(d.ID); it != readbacks.end()) state = decodeRoutesState(it->second.Output);
    }
    // Null both for a missing readback and for one that did not decode; aspectState treats the two
    // alike.
    const routesControlState* s = state ? &*state : nullptr;
    const bool online = onlineAt(d, at, threshold);
    // Creates the account's entry at its first device. References into an unordered_map survive
    // later insertions.
    accountRoutes& acct = byAccount[d.AccountID];

    RouteAdvertiseRow& adv = v.Advertise.emplace_back(deviceRowOf<RouteAdvertiseRow>(d, online));
    adv.CIDRs = d.AdvertisedRoutes;
    std::tie(adv.Routes, adv.PendingCount) = buildRouteApprovals(d);
    adv.AdvertiseOn = d.AdvertiseEnabled;
    adv.NeedsUpgrade = !forwardGate;
    adv.ForwardState = aspectState(forwardGate, s, &routesControlState::ForwardNAT, adv.ForwardOn);
    // The lists depend on the gate and a usable readback, not on the flag: an agent reporting the
    // flag as false still has its lists shown.
    if (forwardGate && s) {
      adv.ForwardActive = s->ForwardNATActive;
      adv.ForwardSkipped = s->ForwardNATSkipped;
    }
    for (const auto& route : adv.Routes) {
      // An approved route the device no longer declares appears in its row but takes no part in
      // conflicts. AdvertiseEnabled is not consulted, so a device with advertising off still
      // counts.
      if (!route.Declared) continue;
      if (route.Approved) {
        acct.hasApproved = true;
        acct.approved[route.CIDR].push_back(d.ID);
      } else {
        acct.pending[route.CIDR].push_back(d.ID);
      }
    }

    RouteAcceptRow& acc = v.Accept.emplace_back(deviceRowOf<RouteAcceptRow>(d, online));
    acc.State = aspectState(acceptGate, s, &routesControlState::AcceptRoutes, acc.AcceptOn);
    if (acceptGate && s) {
      acc.Installed = s->InstalledSubnetRoutes;
      acc.AcceptPeers = s->RouteAcceptPeers;
      acc.ExcludedRoutes = s->ExcludedSubnetRoutes;
    }
    // An acceptor counts only when its state is known, its flag is on and it is online; one such
    // device is enough for the account.
    if (acc.State == kKnown && acc.AcceptOn && online) acct.hasOnlineAcceptor = true;
    acc.SplitRules = d.SplitDNSRules;
    acc.SplitNeedsUpgrade = !splitGate;
    acc.SplitDNSState = aspectState(splitGate, s, &routesControlState::SplitDNS, acc.SplitDNSOn);
    if (splitGate && s) {
      acc.SplitDNSActive = s->SplitDNSActive;
      acc.SplitDNSUnreachable = s->SplitDNSUnreachable;
    }
    acct.acceptRows.push_back(&acc);  // Accept was reserved: the rows stay put
  }

  // Follows accounts rather than byAccount, whose iteration order is unspecified, to keep the
  // conflicts in a stable order.
  for (const auto& id : accounts) {
    const accountRoutes& acct = byAccount[id];
    auto conflicts =
        buildRouteConflicts(acct.approved, acct.hasApproved, acct.hasOnlineAcceptor, acct.acceptRows, acct.pending);
    std::move(conflicts.begin(), conflicts.end(), std::back_inserter(v.Conflicts));
  }
  return freshSnapshot(std::move(v));
}

}  // namespace coordsvc
