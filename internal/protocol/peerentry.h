// Peer entries encoded once and copied into many answers.
//
// The own-account entries of a peer-list answer are the same for every
// caller of the account but for two members: lastSeenAt, which the
// unwritten last-seen stamps move between answers, and failoverCapable,
// which also depends on the caller. An EncodedPeerEntry is an entry's
// wire form without those two, with the places where they go; an answer
// writes each entry by copying those bytes around its two members, which
// gives exactly what writing the Device itself would.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"

namespace protocol {

struct EncodedPeerEntry {
  std::string Text;                // the entry without lastSeenAt and failoverCapable
  std::size_t LastSeenAt = 0;      // where lastSeenAt goes in Text
  std::size_t FailoverCapable = 0;  // where failoverCapable goes in Text
};

// d's entry with its LastSeenAt and FailoverCapable left out.
base::Result<EncodedPeerEntry> EncodePeerEntry(const Device& d);

// One entry of an answer written from its encoded form.
struct SplicedPeerEntry {
  const EncodedPeerEntry* Entry = nullptr;
  std::optional<base::Time> LastSeenAt;
  bool FailoverCapable = false;
};

// The wire form of r (as base::json::Encode gives it) with the spliced
// entries in its peer list before r.Peers[at] (at most r.Peers->size();
// r.Peers must be present).
base::Result<std::string> EncodePeerList(const PeerList& r, std::size_t at, std::span<const SplicedPeerEntry> spliced);

}  // namespace protocol
