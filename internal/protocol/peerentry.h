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
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"

namespace protocol {

// An encoded entry wherever its bytes are kept.
struct PeerEntryText {
  std::string_view Text;            // the entry without lastSeenAt and failoverCapable
  std::size_t LastSeenAt = 0;       // where lastSeenAt goes in Text
  std::size_t FailoverCapable = 0;  // where failoverCapable goes in Text
};

struct EncodedPeerEntry {
  std::string Text;                // the entry without lastSeenAt and failoverCapable
  std::size_t LastSeenAt = 0;      // where lastSeenAt goes in Text
  std::size_t FailoverCapable = 0;  // where failoverCapable goes in Text

  PeerEntryText View() const { return {Text, LastSeenAt, FailoverCapable}; }
};

// d's entry with its LastSeenAt and FailoverCapable left out.
base::Result<EncodedPeerEntry> EncodePeerEntry(const Device& d);

// Many encoded entries kept together: their bytes back to back in one
// buffer, without room to grow, and their places beside it.
class EncodedPeerEntries {
 public:
  void reserve(std::size_t n) { at_.reserve(n); }
  void push_back(const EncodedPeerEntry& e);
  // Gives back the buffer's spare room once the last entry is in.
  void shrink_to_fit() { text_.shrink_to_fit(); }
  void clear();
  std::size_t size() const { return at_.size(); }
  PeerEntryText operator[](std::size_t i) const;

 private:
  struct place {
    std::size_t begin = 0;
    std::uint32_t size = 0, lastSeenAt = 0, failoverCapable = 0;
  };
  std::string text_;
  std::vector<place> at_;
};

// One entry of an answer written from its encoded form.
struct SplicedPeerEntry {
  PeerEntryText Entry;
  std::optional<base::Time> LastSeenAt;
  bool FailoverCapable = false;
};

// The wire form of r (as base::json::Encode gives it) with the spliced
// entries in its peer list before r.Peers[at] (at most r.Peers->size();
// r.Peers must be present).
base::Result<std::string> EncodePeerList(const PeerList& r, std::size_t at, std::span<const SplicedPeerEntry> spliced);

}  // namespace protocol
