// Own-account peer entries encoded once per shared listing.
//
// The answers of one account list the same own-account entries, made from
// the store's listing of the account's current generation
// (store/listings.h); they differ only in the two members an
// EncodedPeerEntry leaves out (protocol/peerentry.h) and in the entries of
// the few pairs whose policy rewrites them. The cache encodes the entry of
// every listed row once per listing and hands the encoded rows to each
// answer made from the same listing, so that an answer copies bytes
// instead of encoding. A new listing (a new generation, or rows read for
// one call while a write was under way) is encoded afresh.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/peerentry.h"
#include "internal/store/listings.h"

namespace coordapi {

class peerEntryCache {
 public:
  using Entries = protocol::EncodedPeerEntries;

  // peerEntryOf of each of the listing's rows, encoded, by row index. The
  // first caller for a listing encodes; callers at the same time wait for
  // it.
  base::Result<std::shared_ptr<const Entries>> For(std::string_view accountID, const store::AccountListing& rows);

  // Listings encoded so far (tests).
  std::size_t EncodedForTest() const;

 private:
  struct encoded {
    std::once_flag once;
    Entries entries;
    std::optional<base::Error> err;
  };
  struct slot {
    std::weak_ptr<const store::ListedDevices> rows;
    std::shared_ptr<encoded> enc;
  };
  struct hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, slot, hash, std::equal_to<>> slots_;
  std::size_t encoded_ = 0;
};

}  // namespace coordapi
