// The long-poll peer list: what one answer holds (buildPeerListAnswer, a
// plain function over the store) and the inputs a poll carries. The HTTP
// handler, Server::ListPeers in peers.cpp, parks the request on the
// topology notifier without holding a thread and builds the answer on the
// worker pool once the version rises, the deadline passes or the client
// leaves.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/peerentry.h"

namespace store {
class sqliteStore;
}

namespace coordapi {

class DevTermPeerSource;
class peerEntryCache;

// The wait of a poll whose request carries no deadline.
inline constexpr base::Duration kPeerPollWait = std::chrono::seconds(30);
// How recently a device of another account must have been seen to be
// listed to a management-server caller.
inline constexpr base::Duration kHubActivityWindow = std::chrono::seconds(120);

// "since": a decimal signed 64-bit number; missing, malformed or negative
// counts as 0.
std::uint64_t parseSince(std::string_view text);
// 1 to 64 characters, each 0-9, a-f or A-F.
bool validAgentSession(std::string_view s);

// What a poll asks for and reports, as the handler read it.
struct peerListRequest {
  std::string AccountID;
  std::string DeviceID;  // from the certificate, else X-Device-Id; may be empty
  bool CallerIsHub = false;
  std::string VIP;       // "vip"
  std::string DialAddr;  // "dialaddr"
  bool HasFailoverReport = false;  // "home" or "failover" present
  std::string Home;
  bool Failover = false;  // "failover" is exactly "1"
};

// What the answer is built from.
struct peerListEnv {
  store::sqliteStore& Store;
  const std::vector<protocol::DerpRegion>& Regions;
  bool Writable = false;
  const std::vector<std::string>& DefaultCoordServers;
  DevTermPeerSource* DevTerm = nullptr;  // none: no plan rows, relays or keys
  std::function<void(std::string_view accountID)> BumpLifecycle;
  base::Time Now;
  // Set: a device's own-account peers are spliced from the entries this
  // cache encoded once per listing (none: every entry is made and encoded
  // for the answer).
  peerEntryCache* Entries = nullptr;
};

// An error answer of the peer list.
struct peerListFailure {
  int Status = 500;
  std::string Code;
  std::string Message;
};

// An answer as built. With peerListEnv::Entries, a device's own-account
// peers are not in List.Peers: they are kept as encoded entries (Own),
// which go after the List.Peers[0, OwnAt) (the self entry) when the
// answer is written.
struct peerListAnswer {
  protocol::PeerList List;
  std::size_t OwnAt = 0;
  std::vector<protocol::SplicedPeerEntry> Own;  // entries in Encoded or Rewritten
  std::shared_ptr<const protocol::EncodedPeerEntries> Encoded;  // shared with other answers
  std::vector<std::unique_ptr<protocol::EncodedPeerEntry>> Rewritten;      // pair-policy rewrites
};

// The answer's wire form, as base::json::Encode of List with the Own
// entries in place gives it.
base::Result<std::string> encodePeerListAnswer(const peerListAnswer& a);

// Hands the answer's lists, emptied, to this thread's next answer, once
// its wire form is made: a steady fleet's answers would otherwise make
// them afresh every time.
void keepAnswerLists(peerListAnswer& a);

// The answer at this version: the self entry and own-account peers, the
// reports of the poll (on a writable box), hubs, shared peers, relay
// entries, pending diagnostics (marked delivered on a writable box), the
// coordinator list and the device-terminal keys. Store calls run on ctx,
// which should carry neither deadline nor cancellation.
std::expected<peerListAnswer, peerListFailure> buildPeerListAnswer(const base::Context& ctx,
                                                                       const peerListEnv& env,
                                                                       const peerListRequest& req,
                                                                       std::uint64_t version);

}  // namespace coordapi
