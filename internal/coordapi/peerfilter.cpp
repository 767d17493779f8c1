// Peer visibility and link governance: the route filters, the pair-policy
// rewrite of a peer entry and the suspension checks.
#include "internal/coordapi/peerfilter.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/store/store.h"

namespace coordapi {

namespace {

// Decides which devices of an account a caller may see as peers, and how each peer's entry is
// changed before it is handed out. A peerReads object remembers what it has read from the store
// (suspended ids, pair policies, account listings), so one walk over many peers does not repeat
// those reads. eachFilteredPeer does the walk and passes surviving rows to a callback, and
// filteredPeerEntry turns such a row into a device entry. The rest builds the references that the
// rbac checks take and works out which device ids a subject may see.
constexpr std::string_view kDialOverrideAct = "device.dial_override";

base::Error wrapf(const base::Error& cause, std::string context) { return base::Wrap(cause, context); }

// The pair's key in stored order (smaller id first).
std::pair<std::string, std::string> pairKey(std::string_view a, std::string_view b) {
  // orderedPair may hand the two ids back swapped, so (a, b) and (b, a) give one key. The key owns
  // its strings and can outlive the arguments.
  auto [x, y] = store::orderedPair(a, b);
  return {std::string(x), std::string(y)};
}

// The rewrite itself, once the pair's policy is known.
bool applyPairPolicy(const peerReads::PairPolicy& p, protocol::Device& peer) {
  // True means the peer must be left out, and the entry is then untouched. A policy not named here
  // changes nothing and returns false.
  if (p.Policy == "blocked") return true;
  if (p.Policy == "relay-only") {
    // The relay form replaces whatever endpoint was copied before: a peer with public key K gets
    // "derp:K".
    peer.Endpoint = "derp:" + peer.PublicKey;
    peer.LinkPolicy = "relay-only";
    peer.LinkPolicyRegion = p.RelayRegion;
  } else if (p.Policy == "direct-only") {
    peer.LinkPolicy = "direct-only";
  }
  return false;
}

}  // namespace

// Keeps the advertised order, not the approved one: advertised r1, r2, r3 with approved r3, r1
// gives r1, r3. An approved route that is not advertised is dropped.
std::vector<std::string> approvedSubset(const protocol::Device& d) {
  std::vector<std::string> out;
  if (d.AdvertisedRoutes.empty() || d.ApprovedRoutes.empty()) return out;
  // The set holds views into d's own strings, which is fine because it does not leave this
  // function.
  std::set<std::string_view> approved(d.ApprovedRoutes.begin(), d.ApprovedRoutes.end());
  for (const auto& r : d.AdvertisedRoutes) {
    if (approved.contains(r)) out.push_back(r);
  }
  return out;
}

std::vector<std::string> peerPublishableRoutes(const protocol::Device& d) {
  // The device's switch withholds its routes from peers even when they are approved.
  // selfPublishableRoutes ignores that switch.
  if (!d.AdvertiseEnabled) return {};
  return approvedSubset(d);
}

std::vector<std::string> selfPublishableRoutes(const protocol::Device& d) { return approvedSubset(d); }

// Copies by explicit list, so a field left out here stays at its default in peer entries.
// AdvertisedRoutes and ApprovedRoutes are left out on purpose of the filter: peerEntryOf fills in
// the filtered routes itself.
protocol::Device peerEntryFields(const protocol::Device& d) {
  protocol::Device e;
  e.ID = d.ID;
  e.AccountID = d.AccountID;
  e.Hostname = d.Hostname;
  e.OS = d.OS;
  e.PublicKey = d.PublicKey;
  e.VirtualIP = d.VirtualIP;
  e.CreatedAt = d.CreatedAt;
  e.LastSeenAt = d.LastSeenAt;
  e.Endpoint = d.Endpoint;
  e.VirtualIPv6 = d.VirtualIPv6;
  e.IsExitNodeCandidate = d.IsExitNodeCandidate;
  e.DNSForwarderActive = d.DNSForwarderActive;
  e.Tags = d.Tags;
  e.AdvertiseEnabled = d.AdvertiseEnabled;
  e.PublicEndpoint = d.PublicEndpoint;
  e.StaticEndpoint = d.StaticEndpoint;
  e.SplitDNSRules = d.SplitDNSRules;
  e.LocalEndpoints = d.LocalEndpoints;
  e.LocalEndpointsInfo = d.LocalEndpointsInfo;
  e.Version = d.Version;
  e.KeyExpiryDisabled = d.KeyExpiryDisabled;
  e.FailoverCapable = d.FailoverCapable;
  e.DerpDialActual = d.DerpDialActual;
  e.HomeRegionID = d.HomeRegionID;
  e.PreferredRegion = d.PreferredRegion;
  e.LinkPolicy = d.LinkPolicy;
  e.LinkPolicyRegion = d.LinkPolicyRegion;
  e.DetachedAt = d.DetachedAt;
  e.TermRelay = d.TermRelay;
  e.DevTerm = d.DevTerm;
  return e;
}

protocol::Device peerEntryOf(const protocol::Device& listed) {
  protocol::Device d = peerEntryFields(listed);
  // Computed from the listed row, because d carries no approved routes to filter with.
  d.AdvertisedRoutes = peerPublishableRoutes(listed);
  // Peers learn whether a public endpoint is set, not its value. This replaces the StaticEndpoint
  // copied above.
  d.StaticEndpoint = !listed.PublicEndpoint.empty();
  d.PublicEndpoint.clear();
  return d;
}

// ---- peerReads

base::Result<const deviceIDSet*> peerReads::Suspended(const base::Context& ctx) {
  // Read once per peerReads. A failed read stores nothing, so a later call tries again. The
  // returned pointer refers to the index held by this object.
  if (!suspended_) {
    auto list = st_.SuspendedDeviceList(ctx);
    if (!list) return base::Fail(list.error());
    suspended_ = indexOf(*list);
  }
  return &suspended_->IDs;
}

// The index is shared by all peerReads in the process and is rebuilt only when the store hands out
// a different list object.
std::shared_ptr<const peerReads::suspendedIndex> peerReads::indexOf(
    const std::shared_ptr<const std::vector<std::string>>& list) {
  // The list the last index was made of is held weakly: one freed and
  // another made at its address is not taken for it.
  static std::mutex mu;
  static std::weak_ptr<const std::vector<std::string>> madeOf;
  static std::shared_ptr<const suspendedIndex> made;
  {
    // The lock covers the lookup, not the build below. Two callers that miss together may both
    // build; each gets a correct index and the later one stays cached.
    std::lock_guard lk(mu);
    if (made && madeOf.lock() == list) return made;
  }
  auto index = std::make_shared<suspendedIndex>();
  index->IDs = deviceIDSet(list->begin(), list->end());
  // The set's hash of an id, which the listing's must equal for a
  // suspended row to be found.
  for (const auto& id : index->IDs) index->Hashes.push_back(deviceIDHash{}(id));
  // SuspendedRows looks hashes up by binary search, which needs them sorted.
  std::sort(index->Hashes.begin(), index->Hashes.end());
  std::lock_guard lk(mu);
  // Both are set under one lock, so a reader cannot pair the new list with the old index.
  madeOf = list;
  made = index;
  return index;
}

// Returns row indexes in ascending order, which eachFilteredPeer relies on. Suspended must have
// succeeded first, since suspended_ is dereferenced without a check.
std::vector<std::size_t> peerReads::SuspendedRows(const store::AccountListing& rows) const {
  std::vector<std::size_t> out;
  const auto& hashes = suspended_->Hashes;
  if (hashes.empty()) return out;
  // Looks up whichever side is smaller: 3 suspended ids against 500 rows cost 3 lookups instead of
  // a scan of 500.
  if (rows.Listed && hashes.size() <= rows.size()) {
    for (const auto& id : suspended_->IDs) {
      if (auto i = rows.IndexOf(id)) out.push_back(*i);
    }
    // The ids come out of a set in no row order, so the rows found have to be sorted.
    std::sort(out.begin(), out.end());
    return out;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The hash test rules out most rows without touching their ids. Two ids can share a hash, so
    // the set has the final say.
    if (std::binary_search(hashes.begin(), hashes.end(), rows.IDHash(i)) && suspended_->IDs.contains(rows.ID(i))) {
      out.push_back(i);
    }
  }
  return out;
}

base::Result<bool> peerReads::IsSuspended(const base::Context& ctx, std::string_view deviceID) {
  auto set = Suspended(ctx);
  if (!set) return base::Fail(set.error());
  return (*set)->contains(deviceID);
}

base::Result<void> peerReads::readPairs(const base::Context& ctx) {
  // The whole policy table is read once and then serves both Paired and Pair.
  if (pairs_) return {};
  auto rows = st_.ListPairPolicies(ctx);
  if (!rows) return base::Fail(rows.error());
  // Set only after the read succeeded, so a failure is retried, while an empty table still counts
  // as read.
  pairs_.emplace();
  for (auto& r : *rows) {
    paired_.insert(r.DeviceA);
    paired_.insert(r.DeviceB);
    (*pairs_)[pairKey(r.DeviceA, r.DeviceB)] = PairPolicy{std::move(r.Policy), std::move(r.RelayRegion)};
  }
  return {};
}

base::Result<bool> peerReads::Paired(const base::Context& ctx, std::string_view deviceID) {
  TRY(readPairs(ctx));
  return paired_.contains(deviceID);
}

base::Result<peerReads::PairPolicy> peerReads::Pair(const base::Context& ctx, std::string_view a,
                                                   std::string_view b) {
  TRY(readPairs(ctx));
  // Most devices are in no pair: no key is made for them.
  if (!paired_.contains(a)) return PairPolicy{};
  // The key is order-free, so asking for (a, b) or (b, a) finds the same policy. A pair without a
  // row gets a default PairPolicy, not an error.
  auto it = pairs_->find(pairKey(a, b));
  if (it == pairs_->end()) return PairPolicy{};
  return it->second;
}

base::Result<const store::AccountListing*> peerReads::AccountDevices(const base::Context& ctx,
                                                                    std::string_view accountID) {
  auto it = listings_.find(accountID);
  // Later calls for the account get the same listing, so row indexes taken from it stay consistent
  // within one peerReads. A failed read is not kept.
  if (it == listings_.end()) {
    auto listing = st_.AccountDeviceListing(ctx, accountID);
    if (!listing) return base::Fail(listing.error());
    it = listings_.emplace(std::string(accountID), std::move(*listing)).first;
  }
  return &it->second;
}

// ---- pair-policy rewrite

bool pairPolicyRewrites(const peerReads::PairPolicy& p) {
  // "blocked" is not counted: it removes the entry instead of changing its contents.
  return p.Policy == "relay-only" || p.Policy == "direct-only";
}

base::Result<bool> rewritePeerForPairPolicy(const base::Context& ctx, store::sqliteStore& st,
                                            std::string_view selfID, protocol::Device& peer) {
  peerReads::PairPolicy p;
  auto policy = st.GetPairPolicy(ctx, selfID, peer.ID);
  if (!policy) {
    return base::Fail(
        wrapf(policy.error(), fmt::format("rewritePeerForPairPolicy: pair policy {}<->{}", selfID, peer.ID)));
  }
  p.Policy = *policy;
  // The region costs a second read, made just for the one policy that uses it.
  if (p.Policy == "relay-only") {
    auto region = st.GetPairPolicyRegion(ctx, selfID, peer.ID);
    if (!region) {
      return base::Fail(
          wrapf(region.error(), fmt::format("rewritePeerForPairPolicy: pair region {}<->{}", selfID, peer.ID)));
    }
    p.RelayRegion = *region;
  }
  return applyPairPolicy(p, peer);
}

base::Result<bool> rewritePeerForPairPolicy(const base::Context& ctx, peerReads& reads, std::string_view selfID,
                                            protocol::Device& peer) {
  // The region came with the pair's row, so unlike the overload above no second read is needed.
  auto p = reads.Pair(ctx, selfID, peer.ID);
  if (!p) {
    return base::Fail(
        wrapf(p.error(), fmt::format("rewritePeerForPairPolicy: pair policy {}<->{}", selfID, peer.ID)));
  }
  return applyPairPolicy(*p, peer);
}

// ---- filtered own-account list

base::Result<std::vector<protocol::Device>> buildPeerListFiltered(const base::Context& ctx, store::sqliteStore& st,
                                                                  std::string_view selfID,
                                                                  std::string_view accountID) {
  // Lives for this call alone; the devices returned are copies that do not depend on it.
  peerReads reads(st);
  return buildPeerListFiltered(ctx, reads, selfID, accountID);
}

base::Result<std::vector<protocol::Device>> buildPeerListFiltered(const base::Context& ctx, peerReads& reads,
                                                                  std::string_view selfID,
                                                                  std::string_view accountID) {
  std::vector<protocol::Device> list;
  TRY(eachFilteredPeer(ctx, reads, selfID, accountID,
                       [&](const store::AccountListing& rows, const filteredPeer& p) -> base::Result<void> {
                         // One slot for the self entry that the caller puts first.
                         if (list.empty()) list.reserve(rows.size() + 1);
                         list.push_back(filteredPeerEntry(rows, p));
                         return {};
                       }));
  return list;
}

protocol::Device filteredPeerEntry(const store::AccountListing& rows, const filteredPeer& p) {
  protocol::Device d = peerEntryOf(rows.Rows->Device(p.Row));
  // The last-seen time is taken from the listing itself and replaces the one copied from the row's
  // device.
  d.LastSeenAt = rows.LastSeenAt(p.Row);
  // Must follow peerEntryOf, which would otherwise overwrite the relay endpoint. The result is
  // ignored because eachFilteredPeer has already skipped blocked peers.
  applyPairPolicy(*p.Policy, d);
  d.FailoverCapable = p.FailoverCapable;
  return d;
}

base::Result<void> eachFilteredPeer(const base::Context& ctx, peerReads& reads, std::string_view selfID,
                                    std::string_view accountID, const filteredPeerFn& each) {
  auto& st = reads.Store();
  auto selfSuspended = reads.IsSuspended(ctx, selfID);
  if (!selfSuspended) return base::Fail(wrapf(selfSuspended.error(), "buildPeerListFiltered: self status"));
  // A suspended caller gets success with no peers, not an error.
  if (*selfSuspended) return {};

  auto devices = reads.AccountDevices(ctx, accountID);
  if (!devices) return base::Fail(wrapf(devices.error(), "buildPeerListFiltered: list devices"));
  const store::AccountListing& rows = **devices;
  // The caller is skipped by its row, found once: comparing every row's id
  // with it touched every id of the account.
  const std::optional<std::size_t> selfRow = rows.IndexOf(selfID);

  // The caller's own fail-over fact: its listed row carries the columns
  // the per-device read gives; a device listed elsewhere is read.
  bool selfCapable = false;
  if (selfRow) {
    selfCapable = rows.FailoverCapable(*selfRow);
  } else {
    auto selfFailover = st.GetDeviceFailover(ctx, selfID);
    if (!selfFailover) return base::Fail(wrapf(selfFailover.error(), "buildPeerListFiltered: self failover"));
    selfCapable = selfFailover->second;
  }

  auto suspended = reads.Suspended(ctx);
  if (!suspended) return base::Fail(wrapf(suspended.error(), "buildPeerListFiltered: peer status"));
  // A device in no pair has no policy with any peer: its peers are not
  // looked up one by one.
  auto selfPaired = reads.Paired(ctx, selfID);
  if (!selfPaired) {
    return base::Fail(wrapf(selfPaired.error(), fmt::format("rewritePeerForPairPolicy: pair policies of {}", selfID)));
  }
  // Rows without a looked-up policy point at this one. Where a policy was looked up, the pointer
  // is to a variable of that loop pass, so the callback must not keep it.
  const peerReads::PairPolicy none;
  const std::vector<std::size_t> suspendedRows = reads.SuspendedRows(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // When the caller is not in the listing, selfRow is empty and equals no index, so no row is
    // skipped as the caller's.
    if (i == selfRow || rows.Detached(i)) continue;
    if (std::binary_search(suspendedRows.begin(), suspendedRows.end(), i)) continue;

    // The pair's policy first: a blocked peer costs no copy.
    std::optional<peerReads::PairPolicy> policy;
    if (*selfPaired) {
      const std::string_view id = rows.ID(i);
      auto p = reads.Pair(ctx, selfID, id);
      if (!p) {
        return base::Fail(
            wrapf(p.error(), fmt::format("rewritePeerForPairPolicy: pair policy {}<->{}", selfID, id)));
      }
      if (p->Policy == "blocked") continue;
      policy = std::move(*p);
    }
    // The listed row carries the peer's fail-over facts (the same columns
    // the per-device read gives).
    TRY(each(rows, filteredPeer{.Row = i,
                                .Policy = policy ? &*policy : &none,
                                .FailoverCapable = selfCapable && rows.FailoverCapable(i)}));
  }
  return {};
}

// ---- governance

rbac::DeviceRef deviceRef(const protocol::Device& d) { return rbac::DeviceRef{.ID = d.ID, .AccountID = d.AccountID}; }

PairRefResult pairRefFor(const base::Context& ctx, store::sqliteStore& st, const rbac::Subject& s,
                         const protocol::Device& a, const protocol::Device& b) {
  PairRefResult res;
  res.Ref.A = deviceRef(a);
  res.Ref.B = deviceRef(b);
  // The store is asked about the shared mesh only when the rbac rule needs the answer. On failure
  // Err is set and SharedMesh is left as it was, so Err has to be checked before Ref is used.
  if (rbac::PairMeshRequired(s, res.Ref)) {
    auto shared = st.AreSharedMeshPeers(ctx, a.ID, a.AccountID, b.ID, b.AccountID);
    if (!shared) {
      res.Err = shared.error();
      return res;
    }
    res.Ref.SharedMesh = *shared;
  }
  return res;
}

bool callerMayGovernDevice(const rbac::Subject& s, const protocol::Device* d) {
  if (s.IsOwner) return true;
  // With no device to check against, the subject needs the right in some scope. This test also has
  // to come before d is dereferenced.
  if (d == nullptr) return rbac::CanActAnywhere(s, kDialOverrideAct);
  return rbac::CanManageDevice(s, kDialOverrideAct, deviceRef(*d));
}

base::Result<VisibleDevices> visibleDeviceIDs(const base::Context& ctx, store::sqliteStore& st,
                                              const rbac::Subject& s, std::string_view requestAccountID) {
  VisibleDevices v;
  if (s.IsOwner || rbac::CanSeeFleet(s)) {
    // IDs stays empty here, so a reader must look at All first; an empty set alone does not mean
    // nothing is visible.
    v.All = true;
    return v;
  }
  // Without an account nothing is visible, and the store is not asked.
  if (requestAccountID.empty()) return v;
  auto devices = st.ListDevicesByAccountID(ctx, requestAccountID);
  if (!devices) return base::Fail(devices.error());
  for (const auto& d : *devices) v.IDs.insert(d.ID);
  return v;
}

}  // namespace coordapi
