// Administrator controls over devices: the per-device suspension stamp
// (device_status) and the per-pair link policy (pair_link_policy).
//
// A pair is unordered: it is always stored under its two device ids in
// ascending byte order (device_a is the smaller one), and every operation
// taking two ids accepts them in either order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

// A device's suspension row. The zero value (empty DeviceID) stands for a
// device that has no row and so is not suspended.
struct DeviceStatus {
  std::string DeviceID;
  bool Suspended = false;
  base::Time UpdatedAt;
  std::string UpdatedByAdminEmail;
};

// One stored pair policy: "relay-only", "direct-only" or "blocked". The
// default ("auto") is the absence of a row.
struct PairLinkPolicy {
  std::string DeviceA;  // the smaller id
  std::string DeviceB;
  std::string Policy;
  std::string RelayRegion;  // empty: any relay
  base::Time UpdatedAt;
  std::string UpdatedByAdminEmail;
};

// The two ids in stored order (smaller first); equal ids stay as given.
std::pair<std::string_view, std::string_view> orderedPair(std::string_view a, std::string_view b);

// The stamp a device revoke leaves when an administrator's e-mail comes
// with it: a new row is written unsuspended; an existing row keeps its
// flag and gets the new time and e-mail. Runs on the caller's connection
// or transaction.
base::Result<void> stampDeviceStatus(Exec& db, std::string_view deviceID, std::string_view adminEmail,
                                     base::Time now);

class PairPolicyOps : protected Family {
 public:
  // The device's row, or the zero DeviceStatus when it has none.
  base::Result<DeviceStatus> GetDeviceStatus(const base::Context& ctx, std::string_view deviceID);
  // Upserts the flag with the current time and the e-mail. Suspending also
  // clears the management-server flag of the device when it is live; that
  // second statement is not atomic with the first.
  base::Result<void> SetDeviceSuspended(const base::Context& ctx, std::string_view deviceID, bool suspended,
                                        std::string_view adminEmail);
  // Ids of the suspended devices, in no defined order.
  base::Result<std::vector<std::string>> ListSuspendedDevices(const base::Context& ctx);
  // The same list as the store keeps it: while device_status is unchanged
  // every call returns the same value, by which a caller may keep what it
  // makes of the list.
  base::Result<std::shared_ptr<const std::vector<std::string>>> SuspendedDeviceList(const base::Context& ctx);

  // The pair's policy, or "" when the pair has no row.
  base::Result<std::string> GetPairPolicy(const base::Context& ctx, std::string_view a, std::string_view b);
  // The pair's relay region, or "" when the pair has no row.
  base::Result<std::string> GetPairPolicyRegion(const base::Context& ctx, std::string_view a, std::string_view b);
  // Upserts the pair's row. The table refuses unknown policies, equal ids
  // and ids without a device row.
  base::Result<void> SetPairPolicy(const base::Context& ctx, std::string_view a, std::string_view b,
                                   std::string_view policy, std::string_view relayRegion,
                                   std::string_view adminEmail);
  // Returns the pair to the default; a pair without a row is no error.
  base::Result<void> DeletePairPolicy(const base::Context& ctx, std::string_view a, std::string_view b);
  // Every row, ordered by device_a, then device_b.
  base::Result<std::vector<PairLinkPolicy>> ListPairPolicies(const base::Context& ctx);

 protected:
  ~PairPolicyOps() = default;
};

}  // namespace store
