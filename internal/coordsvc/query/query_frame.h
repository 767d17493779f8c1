// What every read model of the console shares, and the frame's own views.
// A view is handed out as a Snapshot (the value with its age and
// generation; queryCache keeps one cached value); a page asks for a
// fleet-wide view with a Scope and gets a FleetView, whose AccountRef
// entries make the account picker of every fleet page. The frame's own
// counters are NetworkStatsView (the servers page). The reads are Query's
// (query.h; query_frame.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/protocol/accounts.h"
#include "internal/protocol/devices.h"
#include "internal/store/linkstatus.h"

namespace store {
class sqliteStore;
}

namespace coordsvc {

// A view value with its age (0 for a value computed for this call) and
// generation (always 0: nothing sets it).
template <typename V>
struct Snapshot {
  V Value{};
  base::Duration Age{0};
  std::uint64_t Gen = 0;
};

// The Snapshot of a value computed for this call.
template <typename V>
Snapshot<V> freshSnapshot(V v) {
  return Snapshot<V>{std::move(v), base::Duration{0}, 0};
}

// One cached view value. With a positive TTL, concurrent callers wait for
// one computation (the lock is held while it runs); with a TTL of zero or
// less every call computes afresh without the lock.
template <typename V>
class queryCache {
 public:
  Snapshot<V> get(base::Time now, base::Duration ttl, const std::function<V()>& compute) {
    if (ttl <= base::Duration::zero()) return freshSnapshot(compute());
    std::lock_guard l(mu_);
    if (fresh_ && now.Sub(at_) < ttl) {
      auto age = now.Sub(at_);
      return Snapshot<V>{val_, age < base::Duration::zero() ? base::Duration::zero() : age, 0};
    }
    val_ = compute();
    at_ = now;
    fresh_ = true;
    return freshSnapshot(val_);
  }
  void invalidate() {
    std::lock_guard l(mu_);
    val_ = V{};
    fresh_ = false;
  }

 private:
  std::mutex mu_;
  V val_{};
  base::Time at_;
  bool fresh_ = false;
};

// A console page's request for a fleet-wide view: every account's devices,
// narrowed to the first qualifying account of AccountIDs.
struct Scope {
  bool Fleet = false;
  std::vector<std::string> AccountIDs;
};

// An account-picker entry.
struct AccountRef {
  std::string ID;
  std::string Email;
  friend bool operator==(const AccountRef&, const AccountRef&) = default;
};

// What the fleet scope yields. Accounts, AccountEmail and SelectedAccount
// are filled in fleet mode only; AccountEmail is absent outside it.
struct FleetView {
  std::vector<protocol::Device> Devices;
  std::vector<AccountRef> Accounts;  // by e-mail
  std::optional<std::map<std::string, std::string>> AccountEmail;
  std::string SelectedAccount;
  bool Fleet = false;
};

// The network counters of the servers page.
struct NetworkStatsView {
  std::int64_t Accounts = 0;
  std::int64_t Devices = 0;  // not revoked
  std::int64_t Online = 0;
  std::int64_t VIPUsed = 0;
  std::int64_t Reclaimable = 0;
  friend bool operator==(const NetworkStatsView&, const NetworkStatsView&) = default;
};

// Sorts picker entries by e-mail (ascending bytes; equal e-mails in no
// fixed order).
void sortByEmail(std::vector<AccountRef>& refs);
// The accounts as picker entries, by e-mail.
std::vector<AccountRef> accountRefsOf(const std::vector<protocol::Account>& accounts);

// The first id that is not empty and is a key of emails; "" when none.
std::string firstKnown(const std::vector<std::string>& ids, const std::map<std::string, std::string>& emails);

// Every link-status row; none when the store fails.
std::vector<store::LinkStatusRow> listAllLinkStatusRows(const base::Context& ctx, store::sqliteStore& r);

}  // namespace coordsvc
