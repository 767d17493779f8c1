// The device-terminal and relay-host work that the device lifecycle of
// Devices runs around its store writes: which terminal relays a device's
// relay host runs, the device-terminal clean-ups of an ended share, the
// audit and hold work around a delete or detach, and the reads that must
// happen while a device's rows still exist.
//
// DevTerm implements them (devterm/core_hooks.h); the locator registers
// that implementation with Devices. Tests put a fake in its place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/coordsvc/core/accounts_types.h"
#include "internal/store/shares.h"

namespace coordsvc {

// The relays that some devices' relay hosts run; with Err set, the relays
// found before the failure.
struct HostRelays {
  std::vector<std::string> RelayIDs;
  std::optional<base::Error> Err;
};

// What clearing an ended share's device-terminal rows did.
struct ClearedShare {
  bool Cleared = false;
  std::vector<base::Error> Errs;
};

class DeviceLifecycleHooks {
 public:
  virtual ~DeviceLifecycleHooks() = default;
  // For each device its relay-host row's relay, when it names one; a read
  // failure stops the walk ("read relay host of <id>: <cause>").
  virtual HostRelays hostRelaysOf(const base::Context& ctx, const std::vector<std::string>& deviceIDs) = 0;
  // Deletes the device-terminal grants and the grantee's viewer rows of a
  // share that ended for `reason`, with their audit lines.
  virtual ClearedShare clearEndedShare(const base::Context& ctx, std::string_view reason,
                                       const store::CrossAccountShareRow& share) = 0;
  // The audit line that every device-terminal session of the device ends
  // with its deletion.
  virtual base::Result<void> beforeDeviceDelete(const base::Context& ctx, std::string_view deviceID) = 0;
  // The audit line of the detach and the hold of the device's
  // device-terminal share grants.
  virtual base::Result<void> onDeviceDetached(const base::Context& ctx, std::string_view deviceID) = 0;
  // The relays named in the device's stored device-terminal plan.
  virtual std::vector<std::string> planRelays(const base::Context& ctx, std::string_view deviceID) = 0;
  // The device-terminal share grants of the device, by grantee.
  virtual base::Result<std::vector<DevTermShareGrant>> ListDevTermShareGrantsForDevice(
      const base::Context& ctx, std::string_view deviceID) = 0;
};

}  // namespace coordsvc
