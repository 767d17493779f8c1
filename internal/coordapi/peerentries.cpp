// Own-account peer entries, encoded once per shared listing and reused by
// every poll of that listing.
#include "internal/coordapi/peerentries.h"

#include "internal/coordapi/peerfilter.h"
#include "internal/coordapi/server.h"

namespace coordapi {

base::Result<std::shared_ptr<const peerEntryCache::Entries>> peerEntryCache::For(std::string_view accountID,
                                                                                  const store::AccountListing& rows) {
  // The same rows, not rows that merely sit where older ones were: the
  // owners are compared, and a held weak pointer keeps its owner apart
  // from every later one.
  auto same = [&](const slot& s) { return !s.rows.owner_before(rows.Rows) && !rows.Rows.owner_before(s.rows); };
  std::shared_ptr<encoded> enc;
  {
    // Nearly every call finds the listing's entries: the answers of every
    // account look them up together, without waiting for one another.
    std::shared_lock lock(mu_);
    if (auto it = slots_.find(accountID); it != slots_.end() && same(it->second)) enc = it->second.enc;
  }
  if (!enc) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(accountID);
    if (it != slots_.end() && same(it->second)) {
      enc = it->second.enc;
    } else {
      enc = std::make_shared<encoded>();
      slots_.insert_or_assign(std::string(accountID), slot{rows.Rows, enc});
      ++encoded_;
    }
  }
  std::call_once(enc->once, [&] {
    enc->entries.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto e = protocol::EncodePeerEntry(peerEntryOf(rows.Rows->Device(i)));
      if (!e) {
        enc->err = e.error();
        enc->entries.clear();
        return;
      }
      enc->entries.push_back(*e);
    }
    // Kept for as long as the listing is current: no room to grow.
    enc->entries.shrink_to_fit();
  });
  if (enc->err) return base::Fail(*enc->err);
  return std::shared_ptr<const Entries>(enc, &enc->entries);
}

std::shared_ptr<peerEntryCache> newPeerEntryCache() { return std::make_shared<peerEntryCache>(); }

std::size_t peerEntryCache::EncodedForTest() const {
  std::shared_lock lock(mu_);
  return encoded_;
}

}  // namespace coordapi
