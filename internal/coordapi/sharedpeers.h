// Peers of other accounts in a peer list: the management-server hubs (and,
// for a hub caller, the recently active fleet) and the devices that
// accepted cross-account shares make visible. Both steps only append and
// never add an id the answer already holds: one in the list, or one of
// listedElsewhere (entries of the answer kept outside the list).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordapi/peerfilter.h"
#include "internal/protocol/devices.h"
#include "internal/sharecaps/sharecaps.h"

namespace coordapi {

// Entries of an answer kept outside its list: the rows At of the listing
// Rows (which stays alive during the call). Their ids are read only if a
// step has a candidate to compare with them.
struct listedRows {
  const store::AccountListing* Rows = nullptr;
  std::span<const std::size_t> At;
};

// The reduced entry of a hub (or of a fleet device seen by a hub).
protocol::Device hubPeerEntry(const protocol::Device& d);
// The reduced entry of a shared device; caps may be null (no capabilities).
protocol::Device sharedPeerEntry(const sharecaps::Set* caps, const protocol::Device& d);

// Whether a fleet device counts as active for a hub caller: never seen, or
// seen at most window before now.
bool hubActive(const protocol::Device& d, base::Duration window, base::Time now);

// Appends the hubs of other accounts and, when the caller is a hub, every
// active device of other accounts.
base::Result<std::vector<protocol::Device>> appendManagementServerPeers(
    const base::Context& ctx, peerReads& reads, std::string_view accountID, bool callerIsHub,
    const deviceIDSet& suspended, base::Duration window, base::Time now,
    std::vector<protocol::Device> list, listedRows listedElsewhere = {});

// Appends the shared peers on the grantee side and the owner side;
// deviceID may be empty.
base::Result<std::vector<protocol::Device>> appendSharedPeers(const base::Context& ctx, peerReads& reads,
                                                              std::string_view deviceID, std::string_view accountID,
                                                              std::vector<protocol::Device> list,
                                                              listedRows listedElsewhere = {});

}  // namespace coordapi
