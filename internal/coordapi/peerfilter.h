// What one device may learn about another, and who may govern a link
// between two devices: the route filters, the pair-policy rewrite of a
// peer entry, the filtered own-account peer list, and the link-governance
// checks over the caller's subject.
//
// None of these answers HTTP; they return wrapped errors and the calling
// handler decides the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/devices.h"
#include "internal/rbac/rbac.h"
#include "internal/store/listings.h"

namespace store {
class sqliteStore;
}

namespace coordapi {

// The advertised routes (in advertised order) whose exact text is also
// approved; empty when there is no match.
std::vector<std::string> approvedSubset(const protocol::Device& d);
// What a peer is told: nothing unless the device advertises, else the
// approved subset.
std::vector<std::string> peerPublishableRoutes(const protocol::Device& d);
// What the device itself is told: the approved subset whatever it
// advertises.
std::vector<std::string> selfPublishableRoutes(const protocol::Device& d);
// A copy of the fields of d that a peer entry is written from (the
// advertised routes, which each entry sets itself, and the fields no
// entry carries are left out).
protocol::Device peerEntryFields(const protocol::Device& d);
// A listed device as another device of its account sees it: the
// publishable routes, and whether it has a static endpoint rather than
// the endpoint itself; the other fields as listed.
protocol::Device peerEntryOf(const protocol::Device& listed);

// A set of device ids looked up by view. Its hash makes every lookup one
// hash and a bucket: the standard hash of a string makes small sets (up
// to 20 members) compare the key with each member in turn instead, which
// a peer list pays for every peer.
struct deviceIDHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using deviceIDSet = std::unordered_set<std::string, deviceIDHash, std::equal_to<>>;

// The reads that the steps of one peer-list answer share. Each family is
// read from the store at most once per answer (on first use), so that an
// answer costs a few queries over the whole account rather than a few per
// peer; the answer is the same as with one read per peer.
class peerReads {
 public:
  explicit peerReads(store::sqliteStore& st) : st_(st) {}
  peerReads(const peerReads&) = delete;
  peerReads& operator=(const peerReads&) = delete;

  store::sqliteStore& Store() { return st_; }

  // Ids of every suspended device.
  base::Result<const deviceIDSet*> Suspended(const base::Context& ctx);
  // Whether the device is suspended (no status row: not).
  base::Result<bool> IsSuspended(const base::Context& ctx, std::string_view deviceID);
  // The rows of the listing that are suspended devices, ascending, once
  // Suspended has been read. Fewer suspended devices than rows are each
  // looked up in the listing; else every row is, by the hash the listing
  // keeps (its id read only when a suspended device has the same hash).
  std::vector<std::size_t> SuspendedRows(const store::AccountListing& rows) const;

  struct PairPolicy {
    std::string Policy;  // "" when the pair has no row
    std::string RelayRegion;
  };
  // The stored policy of the unordered pair.
  base::Result<PairPolicy> Pair(const base::Context& ctx, std::string_view a, std::string_view b);
  // Whether the device is in any pair that has a policy.
  base::Result<bool> Paired(const base::Context& ctx, std::string_view deviceID);

  // The account's live devices (oldest first): the store's listing of the
  // account's current generation, shared with the other answers, with the
  // unwritten stamps over it.
  base::Result<const store::AccountListing*> AccountDevices(const base::Context& ctx, std::string_view accountID);

 private:
  store::sqliteStore& st_;
  std::map<std::string, store::AccountListing, std::less<>> listings_;
  // The suspended devices' ids, and the set's hash of each, ascending.
  struct suspendedIndex {
    deviceIDSet IDs;
    std::vector<std::uint64_t> Hashes;
  };
  // The index of the store's kept list, made once for every answer that
  // reads the same list.
  static std::shared_ptr<const suspendedIndex> indexOf(const std::shared_ptr<const std::vector<std::string>>& list);
  std::shared_ptr<const suspendedIndex> suspended_;
  std::optional<std::map<std::pair<std::string, std::string>, PairPolicy, std::less<>>> pairs_;
  deviceIDSet paired_;  // every device of a pair in pairs_
  base::Result<void> readPairs(const base::Context& ctx);
};

// Whether the pair's policy changes the peer's entry (relay-only and
// direct-only do; blocked leaves the peer out).
bool pairPolicyRewrites(const peerReads::PairPolicy& p);

// Applies the pair's policy (read from the store) to the peer entry in
// place; true when the pair is "blocked" and the peer must be left out.
base::Result<bool> rewritePeerForPairPolicy(const base::Context& ctx, store::sqliteStore& st,
                                            std::string_view selfID, protocol::Device& peer);
base::Result<bool> rewritePeerForPairPolicy(const base::Context& ctx, peerReads& reads, std::string_view selfID,
                                            protocol::Device& peer);

// The caller's own-account peers: suspended and detached devices left out,
// pair policies and fail-over facts applied, never the device itself;
// empty when the device itself is suspended.
base::Result<std::vector<protocol::Device>> buildPeerListFiltered(const base::Context& ctx, store::sqliteStore& st,
                                                                  std::string_view selfID,
                                                                  std::string_view accountID);
base::Result<std::vector<protocol::Device>> buildPeerListFiltered(const base::Context& ctx, peerReads& reads,
                                                                  std::string_view selfID,
                                                                  std::string_view accountID);

// One peer of the filtered list: its row in the account's listing, the
// pair's policy with the caller and the entry's failoverCapable.
struct filteredPeer {
  std::size_t Row = 0;
  const peerReads::PairPolicy* Policy = nullptr;
  bool FailoverCapable = false;
};
// The peer's entry as buildPeerListFiltered lists it.
protocol::Device filteredPeerEntry(const store::AccountListing& rows, const filteredPeer& p);
// The peers buildPeerListFiltered lists, in its order, without making
// their entries: each(rows, peer) for every one (none when the device
// itself is suspended); the first error of each ends the walk.
using filteredPeerFn = std::function<base::Result<void>(const store::AccountListing&, const filteredPeer&)>;
base::Result<void> eachFilteredPeer(const base::Context& ctx, peerReads& reads, std::string_view selfID,
                                    std::string_view accountID, const filteredPeerFn& each);

// One side of a pair reference.
rbac::DeviceRef deviceRef(const protocol::Device& d);

struct PairRefResult {
  rbac::PairRef Ref;
  std::optional<base::Error> Err;  // the shared-mesh lookup failed
};
// The pair reference of A and B; the shared-mesh flag is looked up only
// when the subject must prove the pair.
PairRefResult pairRefFor(const base::Context& ctx, store::sqliteStore& st, const rbac::Subject& s,
                         const protocol::Device& a, const protocol::Device& b);

// Whether the subject may edit the links (dial overrides) of the device;
// without a device only a fleet-wide grant passes.
bool callerMayGovernDevice(const rbac::Subject& s, const protocol::Device* d);

// The devices whose rows an admin-route caller may see.
struct VisibleDevices {
  bool All = false;
  std::set<std::string, std::less<>> IDs;
  bool Has(std::string_view id) const { return All || IDs.contains(id); }
};
// The owner and fleet viewers see all; others the live devices of the
// request's account (none when it has no account id).
base::Result<VisibleDevices> visibleDeviceIDs(const base::Context& ctx, store::sqliteStore& st,
                                              const rbac::Subject& s, std::string_view requestAccountID);

}  // namespace coordapi
