// Account listings shared between the peer-list answers of one wake-up.
//
// One bump of an account wakes every parked poll of the account, and each
// answer starts from the same listing of the account's live devices. The
// cache keeps the last listing of an account together with the account's
// notifier version read before the listing was read: a write that must
// reach peers commits first and bumps after, so a listing tagged with
// version v holds every such write up to v, and a poll answering at v (or
// older) may use it. A write that races the read can only make the
// listing newer than its tag, never older.
//
// Fields that change without a bump (last-seen and online times, agent
// reports) are refreshed by the age bound: a listing older than MaxAge is
// read again. Listings are immutable once built and shared by pointer; no
// lock is held while the store is read. When several answers of one
// version miss at once, the first reads and the others wait for its
// result instead of queueing the same read behind it on the store's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/devices.h"

namespace store {
class sqliteStore;
}

namespace coordapi {

// The live devices of one account, in store order.
using accountListing = std::vector<protocol::Device>;

class peerListingCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    Clock::duration MaxAge = std::chrono::seconds(1);
    std::size_t MaxAccounts = 64;
    // Rows kept over all accounts; a larger listing is handed out unkept.
    std::size_t MaxDevices = 16384;
  };

  peerListingCache() : peerListingCache(Limits{}) {}
  explicit peerListingCache(Limits limits, std::function<Clock::time_point()> now = nullptr);
  peerListingCache(const peerListingCache&) = delete;
  peerListingCache& operator=(const peerListingCache&) = delete;

  // The account's listing as of at least version, which the caller read
  // from the notifier before this call.
  base::Result<std::shared_ptr<const accountListing>> Get(const base::Context& ctx, store::sqliteStore& st,
                                                          std::string_view accountID, std::uint64_t version);

  // Tests: a clock of their own.
  void SetClockForTest(std::function<Clock::time_point()> now);
  // Listings kept right now, and the rows they hold.
  std::size_t Accounts() const;
  std::size_t Devices() const;

 private:
  struct fill {
    std::uint64_t version = 0;
    bool done = false;
    std::shared_ptr<const accountListing> data;  // null when the read failed
  };
  struct entry {
    std::uint64_t version = 0;
    Clock::time_point readAt;
    std::shared_ptr<const accountListing> data;
    std::shared_ptr<fill> filling;
  };

  bool fresh(const entry& e, std::uint64_t version, Clock::time_point now) const;
  void install(const std::string& accountID, std::uint64_t version, Clock::time_point readAt,
               std::shared_ptr<const accountListing> data, Clock::time_point now);
  void evict(Clock::time_point now, const std::string& keep);

  const Limits limits_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::condition_variable filled_;
  std::map<std::string, entry, std::less<>> entries_;
  std::size_t devices_ = 0;  // rows held by entries_
};

}  // namespace coordapi
