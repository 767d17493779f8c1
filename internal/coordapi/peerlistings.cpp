#include "internal/coordapi/peerlistings.h"

#include <atomic>
#include <utility>

namespace coordapi {

accountListing* soleHolder(const std::shared_ptr<const accountListing>& p) {
  // Once no read hands the listing out any more, nothing can take a new
  // reference: a count of one stays one.
  if (!p || p.use_count() != 1) return nullptr;
  // Pairs with the release of the last other holder dropping its
  // reference, so that its reads of the rows come before our writes.
  std::atomic_thread_fence(std::memory_order_acquire);
  return const_cast<accountListing*>(p.get());
}

std::size_t sharedListingReads::InFlight() const {
  std::lock_guard lock(mu_);
  return flights_.size();
}

base::Result<std::shared_ptr<const accountListing>> sharedListingReads::Get(const base::Context& ctx,
                                                                            std::string_view accountID,
                                                                            std::uint64_t version,
                                                                            const Reader& read) {
  std::shared_ptr<flight> mine;
  {
    std::unique_lock lock(mu_);
    auto it = flights_.find(accountID);
    if (it != flights_.end() && it->second->version >= version) {
      auto f = it->second;
      landed_.wait(lock, [&] { return f->done; });
      if (f->data) return f->data;
      // That read failed: this answer reads (and fails, or not) on its own.
    } else {
      // A newer version starts its own read; answers of the older one
      // still waiting keep theirs.
      mine = std::make_shared<flight>();
      mine->version = version;
      flights_.insert_or_assign(std::string(accountID), mine);
    }
  }

  auto got = read(ctx, accountID);
  std::shared_ptr<const accountListing> data;
  if (got) data = std::make_shared<accountListing>(std::move(*got));
  if (mine) {
    {
      std::lock_guard lock(mu_);
      mine->done = true;
      mine->data = data;
      auto it = flights_.find(accountID);
      if (it != flights_.end() && it->second == mine) flights_.erase(it);
    }
    landed_.notify_all();
  }
  if (!got) return base::Fail(got.error());
  return data;
}

}  // namespace coordapi
