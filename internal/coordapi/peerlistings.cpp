#include "internal/coordapi/peerlistings.h"

#include <utility>

#include "internal/store/store.h"

namespace coordapi {

peerListingCache::peerListingCache(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

void peerListingCache::SetClockForTest(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

std::size_t peerListingCache::Accounts() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [_, e] : entries_) n += e.data ? 1 : 0;
  return n;
}

std::size_t peerListingCache::Devices() const {
  std::lock_guard lock(mu_);
  return devices_;
}

bool peerListingCache::fresh(const entry& e, std::uint64_t version, Clock::time_point now) const {
  // A listing tagged with a newer version holds at least what this one
  // would.
  return e.data && e.version >= version && now - e.readAt <= limits_.MaxAge;
}

base::Result<std::shared_ptr<const accountListing>> peerListingCache::Get(const base::Context& ctx,
                                                                          store::sqliteStore& st,
                                                                          std::string_view accountID,
                                                                          std::uint64_t version) {
  std::shared_ptr<fill> mine;
  Clock::time_point readAt;
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(accountID);
    if (it == entries_.end()) it = entries_.emplace(std::string(accountID), entry{}).first;
    if (fresh(it->second, version, now_())) return it->second.data;
    if (auto f = it->second.filling; f && f->version >= version) {
      // The same read is under way: its listing will do.
      filled_.wait(lock, [&] { return f->done; });
      if (f->data) return f->data;
      // It failed: read (and fail, or not) on our own below, unkept.
    } else {
      mine = std::make_shared<fill>();
      mine->version = version;
      it->second.filling = mine;
    }
    readAt = now_();
  }

  auto read = st.ListDevicesByAccountID(ctx, accountID);
  std::shared_ptr<const accountListing> data;
  if (read) data = std::make_shared<const accountListing>(std::move(*read));
  if (!mine) {
    if (!read) return base::Fail(read.error());
    return data;
  }

  {
    std::lock_guard lock(mu_);
    mine->done = true;
    mine->data = data;
    auto it = entries_.find(accountID);
    if (it != entries_.end() && it->second.filling == mine) it->second.filling.reset();
    if (data) install(std::string(accountID), version, readAt, data, now_());
    // An entry that ended up holding nothing goes.
    it = entries_.find(accountID);
    if (it != entries_.end() && !it->second.data && !it->second.filling) entries_.erase(it);
  }
  filled_.notify_all();
  if (!read) return base::Fail(read.error());
  return data;
}

void peerListingCache::install(const std::string& accountID, std::uint64_t version, Clock::time_point readAt,
                               std::shared_ptr<const accountListing> data, Clock::time_point now) {
  if (data->size() > limits_.MaxDevices) return;
  auto& e = entries_[accountID];
  // Never replace a listing with one read at an older version.
  if (e.data && e.version > version) return;
  if (e.data) devices_ -= e.data->size();
  e.version = version;
  e.readAt = readAt;
  e.data = std::move(data);
  devices_ += e.data->size();
  evict(now, accountID);
}

void peerListingCache::evict(Clock::time_point now, const std::string& keep) {
  // Expired listings first; then the oldest until both bounds hold.
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto& e = it->second;
    if (it->first != keep && e.data && now - e.readAt > limits_.MaxAge) {
      devices_ -= e.data->size();
      e.data.reset();
    }
    if (!e.data && !e.filling) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  auto kept = [&] {
    std::size_t n = 0;
    for (const auto& [_, e] : entries_) n += e.data ? 1 : 0;
    return n;
  };
  while (devices_ > limits_.MaxDevices || kept() > limits_.MaxAccounts) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == keep || !it->second.data) continue;
      if (oldest == entries_.end() || it->second.readAt < oldest->second.readAt) oldest = it;
    }
    if (oldest == entries_.end()) break;
    devices_ -= oldest->second.data->size();
    oldest->second.data.reset();
    if (!oldest->second.filling) entries_.erase(oldest);
  }
}

}  // namespace coordapi
