// Peers of other accounts in a peer list: management hubs, the fleet a hub
// sees, and devices shared into the caller's account.
#include "internal/coordapi/sharedpeers.h"
#include "internal/coordsvc/fleet/shares.h"

#include <memory>
#include <optional>

#include "internal/store/store.h"

namespace coordapi {

namespace {

// The fields hub and shared entries have in common.
protocol::Device reducedEntry(const protocol::Device& d) {
  protocol::Device e;
  e.ID = d.ID;
  e.AccountID = d.AccountID;
  e.PublicKey = d.PublicKey;
  e.VirtualIP = d.VirtualIP;
  e.VirtualIPv6 = d.VirtualIPv6;
  e.Endpoint = d.Endpoint;
  e.StaticEndpoint = !d.PublicEndpoint.empty();
  return e;
}

// The ids an answer holds: the list's entries when this was made and those
// inserted since. The ids of the entries kept outside the list are views
// of their listing's rows; the list's ids are copied (its entries move as
// it grows), into nodes that stay where they are. The set is made at the
// first question, so a step with no candidate (no hub, no share) reads
// and hashes none of the ids.
class listedIDs {
 public:
  listedIDs(const std::vector<protocol::Device>& list, listedRows elsewhere)
      : list_(list), listed_(list.size()), elsewhere_(elsewhere) {}
  bool contains(std::string_view id) {
    made();
    return ids_.contains(id);
  }
  void insert(const std::string& id) {
    if (!contains(id)) ids_.insert(*owned_.insert(id).first);
  }

 private:
  void made() {
    if (made_) return;
    made_ = true;
    ids_.reserve((listed_ + elsewhere_.At.size()) * 2 + 8);
    for (const std::size_t at : elsewhere_.At) ids_.insert(elsewhere_.Rows->ID(at));
    for (std::size_t i = 0; i < listed_; ++i) insert(list_[i].ID);
  }

  const std::vector<protocol::Device>& list_;
  std::size_t listed_;
  listedRows elsewhere_;
  bool made_ = false;
  std::unordered_set<std::string> owned_;
  std::unordered_set<std::string_view> ids_;
};

}  // namespace

protocol::Device hubPeerEntry(const protocol::Device& d) {
  protocol::Device e = reducedEntry(d);
  e.HomeRegionID = d.HomeRegionID;
  return e;
}

protocol::Device sharedPeerEntry(const sharecaps::Set* caps, const protocol::Device& d) {
  protocol::Device e = reducedEntry(d);
  if (caps != nullptr && caps->Has("share.subnet_routes")) e.AdvertisedRoutes = peerPublishableRoutes(d);
  if (caps != nullptr && caps->Has("share.exit_node")) e.IsExitNodeCandidate = d.IsExitNodeCandidate;
  return e;
}

bool hubActive(const protocol::Device& d, base::Duration window, base::Time now) {
  if (!d.LastSeenAt) return true;
  return now.Sub(*d.LastSeenAt) <= window;
}

base::Result<std::vector<protocol::Device>> appendManagementServerPeers(
    const base::Context& ctx, peerReads& reads, std::string_view accountID, bool callerIsHub,
    const deviceIDSet& suspended, base::Duration window, base::Time now,
    std::vector<protocol::Device> list, listedRows listedElsewhere) {
  auto& st = reads.Store();
  listedIDs listed(list, listedElsewhere);
  auto skip = [&](const protocol::Device& d) {
    return d.AccountID == accountID || listed.contains(d.ID) || suspended.contains(d.ID) || d.DetachedAt;
  };

  auto hubs = st.ListManagementServerDevices(ctx);
  if (!hubs) return base::Fail(hubs.error());
  for (const auto& h : *hubs) {
    if (skip(h)) continue;
    list.push_back(hubPeerEntry(h));
    listed.insert(h.ID);
  }

  if (callerIsHub) {
    auto fleet = st.ListAllDevices(ctx);
    if (!fleet) return base::Fail(fleet.error());
    for (const auto& d : *fleet) {
      if (skip(d) || !hubActive(d, window, now)) continue;
      list.push_back(hubPeerEntry(d));
      listed.insert(d.ID);
    }
  }
  return list;
}

base::Result<std::vector<protocol::Device>> appendSharedPeers(const base::Context& ctx, peerReads& reads,
                                                              std::string_view deviceID, std::string_view accountID,
                                                              std::vector<protocol::Device> list,
                                                              listedRows listedElsewhere) {
  auto& st = reads.Store();
  if (!deviceID.empty()) {
    auto suspended = reads.IsSuspended(ctx, deviceID);
    if (!suspended) return base::Fail(suspended.error());
    if (*suspended) return list;
  }
  listedIDs listed(list, listedElsewhere);

  // Rewrites the candidate's entry for the pair policy with the caller's
  // device, notes it as listed and appends it unless it is blocked.
  auto add = [&](protocol::Device entry) -> base::Result<void> {
    auto drop = rewritePeerForPairPolicy(ctx, reads, deviceID, entry);
    if (!drop) return base::Fail(drop.error());
    listed.insert(entry.ID);
    if (!*drop) list.push_back(std::move(entry));
    return {};
  };

  // Grantee side: the owners' shared devices, with their capabilities.
  auto accepted = st.ListActiveSharesForGrantee(ctx, accountID);
  if (!accepted) return base::Fail(accepted.error());
  const auto granteeGrants = coordsvc::ShareGrants(*accepted);
  for (const auto& row : *accepted) {
    // Pointers into the read device or the owners' rows, both alive for
    // this row.
    std::optional<protocol::Device> single;
    std::vector<protocol::Device> owners;
    std::vector<const protocol::Device*> candidates;
    if (!row.OwnerDeviceID.empty()) {
      auto dev = st.GetDevice(ctx, row.OwnerDeviceID);
      if (!dev) {
        if (base::Is(dev.error(), store::ErrNotFound)) continue;
        return base::Fail(dev.error());
      }
      if (dev->DetachedAt) continue;
      single = std::move(*dev);
      candidates.push_back(&*single);
    } else {
      auto devs = reads.AccountDevices(ctx, row.OwnerAccountID);
      if (!devs) return base::Fail(devs.error());
      owners = (*devs)->Devices();
      for (const auto& d : owners) {
        if (!d.DetachedAt) candidates.push_back(&d);
      }
    }
    for (const auto* c : candidates) {
      if (listed.contains(c->ID)) continue;
      auto suspended = reads.IsSuspended(ctx, c->ID);
      if (!suspended) return base::Fail(suspended.error());
      if (*suspended) continue;
      auto caps = sharecaps::EffectiveShareCaps(granteeGrants, c->ID, c->AccountID, accountID);
      TRY(add(sharedPeerEntry(&caps, *c)));
    }
  }

  // Owner side: the grantees' devices, so the connection works both ways.
  auto owned = st.ListSharesByOwner(ctx, accountID);
  if (!owned) return base::Fail(owned.error());
  const auto ownerGrants = coordsvc::ShareGrants(*owned);
  for (std::size_t i = 0; i < owned->size(); ++i) {
    const auto& row = (*owned)[i];
    if (row.Status != "accepted") continue;
    if (!deviceID.empty() && !sharecaps::Covers(ownerGrants[i], deviceID, accountID, row.GranteeAccountID)) continue;
    auto devs = reads.AccountDevices(ctx, row.GranteeAccountID);
    if (!devs) return base::Fail(devs.error());
    for (const auto& d : (*devs)->Devices()) {
      if (listed.contains(d.ID) || d.DetachedAt) continue;
      auto suspended = reads.IsSuspended(ctx, d.ID);
      if (!suspended) return base::Fail(suspended.error());
      if (*suspended) continue;
      TRY(add(sharedPeerEntry(nullptr, d)));
    }
  }
  return list;
}

}  // namespace coordapi
