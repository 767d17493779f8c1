// Whether a device may host a managed relay: only live devices (not
// revoked, detached or suspended) of the console owner's account may.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/accounts.h"
#include "internal/coordsvc/devterm/relayhost_state.h"
#include "internal/protocol/devices.h"
#include "internal/store/devterm_relay_hosts.h"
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

// The store lookups of the managed-host code. The device terminal service
// answers them with its own store and console origin.

// The relay a host row names; none without a relay id or when that relay's
// row is gone.
base::Result<std::optional<store::DevTermRelay>> boundRelayIn(const base::Context& ctx, store::sqliteStore& st,
                                                              const store::DevTermRelayHost& row);
// The terminal gateway hosts' public entries and the console origin
// (relayHostOperatorEntries).
base::Result<OriginSet> operatorEntriesIn(const base::Context& ctx, store::sqliteStore& st,
                                          std::string_view consoleOrigin);
struct RelayHostForWrite {
  store::DevTermRelayHost Row;
  std::optional<store::DevTermRelay> Relay;
};
// A device that never reported: "not_found" "这台设备还没有上报过宿主信息".
base::Result<RelayHostForWrite> relayHostForWriteIn(const base::Context& ctx, store::sqliteStore& st,
                                                    std::string_view deviceID);

}  // namespace coordsvc
