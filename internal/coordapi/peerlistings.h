// Account listings read once for the peer-list answers that wait for them.
//
// One bump of an account wakes every parked poll of the account, and each
// answer starts from the same listing of the account's live devices. When
// answers of one account miss each other, each reads the listing itself;
// when one arrives while another's read of the account is under way, it
// waits for that read instead of queueing the same query behind it on the
// store's lock. Nothing is kept once a read has been handed out: every
// answer gets a listing read after it was woken, or one that was still
// being read when it arrived.
//
// A read is tagged with the account's notifier version taken before the
// store is read. A write that must reach peers commits first and bumps
// after, so a read tagged v holds every such write up to v: an answer at
// version v joins only a read tagged v or later.
#pragma once

#include <condition_variable>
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

namespace coordapi {

// The live devices of one account, in store order.
using accountListing = std::vector<protocol::Device>;

// The listing itself when p is its only holder, so that its rows may be
// moved out; null while anyone else (another answer, a read still handing
// it out) holds it. Listings are made as mutable objects for this.
accountListing* soleHolder(const std::shared_ptr<const accountListing>& p);

class sharedListingReads {
 public:
  using Reader = std::function<base::Result<accountListing>(const base::Context&, std::string_view accountID)>;

  sharedListingReads() = default;
  sharedListingReads(const sharedListingReads&) = delete;
  sharedListingReads& operator=(const sharedListingReads&) = delete;

  // The account's listing as of at least version, which the caller read
  // from the notifier before this call: the result of a read under way
  // that is tagged version or later, or else of read, run now.
  base::Result<std::shared_ptr<const accountListing>> Get(const base::Context& ctx, std::string_view accountID,
                                                          std::uint64_t version, const Reader& read);

  // Reads under way right now (tests).
  std::size_t InFlight() const;

 private:
  struct flight {
    std::uint64_t version = 0;
    bool done = false;
    std::shared_ptr<const accountListing> data;  // null when the read failed
  };

  mutable std::mutex mu_;
  std::condition_variable landed_;
  std::map<std::string, std::shared_ptr<flight>, std::less<>> flights_;
};

}  // namespace coordapi
