// Per-window rows of device terminals, keyed by device, viewer account and
// window slot (1 to 5): the relay that carried the slot's last session
// (written by the status ingestion, trusted only while its session id is
// the one the device reports for the slot) and the viewer's remark on the
// slot. Neither table has a foreign key: device and account deletion clear
// them (terminal_hooks.h). Slot bounds, empty ids and empty remarks are
// refused by the tables themselves.
//
// On a standby copy older than the tables both readers answer empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct DevTermSlotRelay {
  std::string DeviceID;
  std::string ViewerAccountID;
  std::int64_t Slot = 0;
  std::string SID;
  std::string RelayID;
  base::Time SeenAt;
};

class DevTermSlotOps : protected Family {
 public:
  // Every viewer's rows of the device, by viewer, then slot; one
  // unreadable seen_at fails the listing.
  base::Result<std::vector<DevTermSlotRelay>> ListDevTermSlotRelays(const base::Context& ctx,
                                                                    std::string_view deviceID);
  // Writes the row (SeenAt is the time stored), replacing the slot's last
  // session, relay and time; written every time.
  base::Result<void> UpsertDevTermSlotRelay(const base::Context& ctx, const DevTermSlotRelay& row);

  // The viewer's remarks on the device, by slot.
  base::Result<std::map<std::int64_t, std::string>> ListDevTermSlotRemarks(const base::Context& ctx,
                                                                           std::string_view deviceID,
                                                                           std::string_view viewerAccountID);
  // Sets the slot's remark; an empty remark deletes the row (no row is
  // fine).
  base::Result<void> SetDevTermSlotRemark(const base::Context& ctx, std::string_view deviceID,
                                          std::string_view viewerAccountID, std::int64_t slot,
                                          std::string_view remark, std::string_view writerAccountID,
                                          base::Time now);

 protected:
  ~DevTermSlotOps() = default;
};

}  // namespace store
