// The standby's overlay of the slot notes it forwarded to its primary
// (terminals/slot_notes.h), held by every console server.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace webui {

inline constexpr base::Duration kSlotNoteOverlayTTL = std::chrono::seconds(600);

struct slotNoteOverlayKey {
  std::string hostKey, deviceID, viewerAccountID;
  std::int64_t slot = 0;
  auto operator<=>(const slotNoteOverlayKey&) const = default;
};
// A pending write, or with an empty note a pending delete (tombstone).
struct slotNoteOverlayEntry {
  std::string note;
  base::Time at;
};

// The notes a standby forwarded, shown by its own pages until the replica
// shows them or 600 s have passed.
class slotNoteOverlay {
 public:
  using notes = std::map<std::int64_t, std::string>;
  void Put(std::string_view host, std::string_view device, std::string_view viewer, std::int64_t slot,
           std::string note, base::Time now);
  // stored with the live entries of (host, device, viewer) applied; the
  // entries the replica has caught up with, and the expired ones, leave.
  notes Merge(std::string_view host, std::string_view device, std::string_view viewer, const notes& stored,
              base::Time now);
  // A tombstone unless the key holds a live entry; whether one was placed.
  bool MarkTombstoneIfNoLive(std::string_view host, std::string_view device, std::string_view viewer,
                             std::int64_t slot, base::Time now);
  bool TombstoneLive(std::string_view host, std::string_view device, std::string_view viewer, std::int64_t slot,
                     base::Time now);
  std::size_t Size();

 private:
  std::mutex mu_;
  std::map<slotNoteOverlayKey, slotNoteOverlayEntry> entries_;
};

}  // namespace webui
