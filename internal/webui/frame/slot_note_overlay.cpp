// The standby's overlay of forwarded slot notes: its keys, entries and
// expiry.
#include "internal/webui/frame/slot_note_overlay.h"

#include <mutex>

namespace webui {

namespace {

// The comparison is strict: an entry 599 s old is live, one exactly 600 s old has expired. Notes
// and tombstones share this limit.
bool live(const slotNoteOverlayEntry& e, base::Time now) { return now.Sub(e.at) < kSlotNoteOverlayTTL; }

slotNoteOverlayKey keyOf(std::string_view host, std::string_view device, std::string_view viewer, std::int64_t slot) {
  return {std::string(host), std::string(device), std::string(viewer), slot};
}

}  // namespace

// Replaces whatever the key held and restarts its 600 s. An empty note stores a tombstone, which
// makes Merge hide the stored note.
void slotNoteOverlay::Put(std::string_view host, std::string_view device, std::string_view viewer, std::int64_t slot,
                          std::string note, base::Time now) {
  std::lock_guard lock(mu_);
  entries_[keyOf(host, device, viewer, slot)] = {std::move(note), now};
}

slotNoteOverlay::notes slotNoteOverlay::Merge(std::string_view host, std::string_view device,
                                              std::string_view viewer, const notes& stored, base::Time now) {
  std::optional<notes> out;  // the copy, made at the first difference
  // Copies stored at most once, and only when an entry really changes the outcome; later changes
  // go to the same copy.
  auto result = [&]() -> notes& {
    if (!out) out = stored;
    return *out;
  };
  std::lock_guard lock(mu_);
  // The keys of one (host, device, viewer) are next to each other.
  auto it = entries_.lower_bound(keyOf(host, device, viewer, std::numeric_limits<std::int64_t>::min()));
  // The search starts at the smallest possible slot, so this walks the slots of one viewer in
  // order and ends at the first key of another.
  while (it != entries_.end() && it->first.hostKey == host && it->first.deviceID == device &&
         it->first.viewerAccountID == viewer) {
    const std::int64_t slot = it->first.slot;
    const slotNoteOverlayEntry& e = it->second;
    auto have = stored.find(slot);
    bool drop = false;
    if (!live(e, now)) {
      drop = true;
    } else if (!e.note.empty()) {
      if (have != stored.end() && have->second == e.note) drop = true;  // the replica caught up
      else result()[slot] = e.note;
    } else if (have != stored.end()) {
      // The tombstone stays in the map, because the replica still has the note and the next Merge
      // must hide it again.
      result().erase(slot);
    } else {
      drop = true;  // the replica has lost the note too
    }
    // erase returns the following element, so the walk goes on after a drop; e must not be used
    // past this point.
    it = drop ? entries_.erase(it) : std::next(it);
  }
  return out ? std::move(*out) : stored;
}

bool slotNoteOverlay::MarkTombstoneIfNoLive(std::string_view host, std::string_view device, std::string_view viewer,
                                            std::int64_t slot, base::Time now) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry untouched. A new or expired one is overwritten below,
  // while a live one, be it a note or a tombstone, gives false.
  auto [it, fresh] = entries_.try_emplace(keyOf(host, device, viewer, slot));
  if (!fresh && live(it->second, now)) return false;
  it->second = {"", now};
  return true;
}

bool slotNoteOverlay::TombstoneLive(std::string_view host, std::string_view device, std::string_view viewer,
                                    std::int64_t slot, base::Time now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(keyOf(host, device, viewer, slot));
  // An expired tombstone counts as absent here but is not removed; Merge does that.
  return it != entries_.end() && it->second.note.empty() && live(it->second, now);
}

// Counts expired entries too, until a Merge for their viewer or a new write replaces or drops
// them.
std::size_t slotNoteOverlay::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace webui
