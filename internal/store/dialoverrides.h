// Per-device relay dial overrides (device_derp_dial_override) and the
// dial addresses a device reports it actually uses (devices.derp_dial_actual).
//
// An override makes one device dial another address for one relay region;
// the writers check the address before they call the store.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"
#include "internal/store/frame.h"

namespace store {

struct DerpDialOverride {
  std::string DeviceID;
  std::string RegionID;
  std::string DialHost;
  std::int64_t DialPort = 0;
  base::Time UpdatedAt;
  std::string UpdatedByAdminEmail;

  // The override as the validator sees it.
  protocol::DialOverrideRow Row() const { return {.RegionID = RegionID, .DialHost = DialHost, .DialPort = DialPort}; }
};

class DialOverrideOps : protected Family {
 public:
  // The device's overrides, ordered by region id.
  base::Result<std::vector<DerpDialOverride>> ListDerpDialOverridesForDevice(const base::Context& ctx,
                                                                             std::string_view deviceID);
  // Every override, ordered by device id, then region id.
  base::Result<std::vector<DerpDialOverride>> ListAllDerpDialOverrides(const base::Context& ctx);
  // Upserts the (device, region) override with the current time.
  base::Result<void> SetDerpDialOverride(const base::Context& ctx, std::string_view deviceID,
                                         std::string_view regionID, std::string_view dialHost, std::int64_t dialPort,
                                         std::string_view adminEmail);
  // Deleting an override that does not exist is no error.
  base::Result<void> DeleteDerpDialOverride(const base::Context& ctx, std::string_view deviceID,
                                            std::string_view regionID);

  // Stores the agent's report (region id -> "host:port") on the live device
  // row of that account; ErrNotFound when there is none.
  base::Result<void> SetDeviceDialActual(const base::Context& ctx, std::string_view accountID,
                                         std::string_view deviceID, const std::map<std::string, std::string>& actual);
  // The live device's last report; an empty map when there is no such
  // device or the stored text does not decode.
  base::Result<std::map<std::string, std::string>> GetDeviceDialActual(const base::Context& ctx,
                                                                       std::string_view deviceID);

 protected:
  ~DialOverrideOps() = default;
};

// Decodes a stored derp_dial_actual text; anything but a JSON object of
// strings gives the empty map.
std::map<std::string, std::string> decodeDialActual(std::string_view text);

}  // namespace store
