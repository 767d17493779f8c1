// Whether a device may host a managed relay: only live devices (not
// revoked, detached or suspended) of the console owner's account may.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/accounts.h"
#include "internal/protocol/devices.h"
#include "internal/store/pairs.h"

namespace store {
class sqliteStore;
}

namespace coordsvc {

// The reads the eligibility test needs. GetDevice does not find a revoked
// device; a device without a status row is not suspended.
class relayHostDeviceReader {
 public:
  virtual ~relayHostDeviceReader() = default;
  virtual base::Result<std::shared_ptr<protocol::Account>> GetAccountByID(const base::Context& ctx,
                                                                          std::string_view id) = 0;
  virtual base::Result<protocol::Device> GetDevice(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<store::DeviceStatus> GetDeviceStatus(const base::Context& ctx, std::string_view deviceID) = 0;
};

// The store as that reader.
class storeRelayHostDeviceReader final : public relayHostDeviceReader {
 public:
  explicit storeRelayHostDeviceReader(store::sqliteStore& st) : st_(st) {}
  base::Result<std::shared_ptr<protocol::Account>> GetAccountByID(const base::Context& ctx,
                                                                  std::string_view id) override;
  base::Result<protocol::Device> GetDevice(const base::Context& ctx, std::string_view id) override;
  base::Result<store::DeviceStatus> GetDeviceStatus(const base::Context& ctx, std::string_view deviceID) override;

 private:
  store::sqliteStore& st_;
};

struct RelayHostDevice {
  protocol::Device Device;  // empty when the device was not found
  bool Ok = false;          // live, or eligible
};

// A device that is not found (revoked ones included), detached or
// suspended is not live; that is no error.
base::Result<RelayHostDevice> relayHostLiveDeviceIn(const base::Context& ctx, relayHostDeviceReader& r,
                                                    std::string_view deviceID);
// Live, and its account's e-mail passes isOwnerEmail; without that test no
// device is eligible.
base::Result<RelayHostDevice> relayHostEligibleIn(const base::Context& ctx, relayHostDeviceReader& r,
                                                  const std::function<bool(std::string_view)>& isOwnerEmail,
                                                  std::string_view deviceID);

}  // namespace coordsvc
