// Device-terminal fields of a peer list: the devTerm block of the caller's
// own entry, one entry per device-terminal relay that the device's plan
// assigns, and the ticket keys. None of these fails a long poll: a failed
// read leaves its field or entry out and is logged.
//
// The mode and the idle-reclaim setting are read from the settings table.
// The plan rows, per-device terminal settings, relays and ticket keys
// belong to the device-terminal subsystem, which the peer list reaches
// through DevTermPeerSource (StoreDevTermPeerSource in the process); while
// no source is installed there are no plan rows, no relays and no keys.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/coordsvc/devterm/devterm_switch.h"
#include "internal/protocol/devices.h"

namespace store {
class sqliteStore;
}

namespace coordapi {

// One viewer of a device's terminal plan.
struct DevTermPlanViewer {
  std::string AccountID;
  std::string Role;  // "grantee" for a share guest
  std::string Share;
  std::string User;
  std::int64_t Exp = 0;
  std::int64_t Since = 0;
  bool Dedicated = false;
};

// A device's plan row as decoded.
struct DevTermPlan {
  bool Enabled = false;
  std::vector<DevTermPlanViewer> Viewers;
  std::vector<std::string> RelayIDs;  // empty when there are no viewers
};

struct DevTermDeviceSettings {
  std::string OwnerUser;
  std::string GuestUser;
};

// What the peer list needs of a device-terminal relay.
struct DevTermRelayInfo {
  std::string ID;
  std::string State;  // "active", ...
  std::string WGPublicKey;
  std::string VirtualIP;
  std::string StaticEndpoint;  // "" when none
  std::string HomeRegionID;
};

// The device-terminal subsystem's side of the peer list. Every read
// answers the store's not-found error when there is no such row; a plan row
// that is present but does not decode answers ErrDevTermPlanUnreadable.
class DevTermPeerSource {
 public:
  virtual ~DevTermPeerSource() = default;
  virtual base::Result<DevTermPlan> PlanRow(const base::Context& ctx, std::string_view deviceID) = 0;
  virtual base::Result<DevTermDeviceSettings> DeviceSettings(const base::Context& ctx,
                                                             std::string_view deviceID) = 0;
  virtual base::Result<DevTermRelayInfo> Relay(const base::Context& ctx, std::string_view relayID) = 0;
  // The wire form of the keys in states "active" and "verify", by key id.
  virtual base::Result<std::vector<protocol::DevTermKey>> WireKeys(const base::Context& ctx) = 0;
};

extern const base::Error ErrDevTermPlanUnreadable;

// The source over the store: plan rows through coordsvc's decoder, the
// device settings and the relay table as stored, and the ticket keys in
// their wire form (coordsvc::DevTermWireKeys).
std::shared_ptr<DevTermPeerSource> StoreDevTermPeerSource(std::shared_ptr<store::sqliteStore> st);

// The setting keys read here and their fixed values.
inline constexpr std::string_view kDevTermModeSetting = coordsvc::DevTermModeKey;
inline constexpr std::string_view kDevTermIdleReclaimSetting = coordsvc::DevTermIdleReclaimKey;
inline constexpr std::int64_t kDevTermIdleReclaimDefault = coordsvc::DevTermIdleReclaimDefault;
inline constexpr std::int64_t kDevTermGuestSessionCap = 5;

// The switch's mode through coordsvc::GetDevTermMode ("off" when unset).
base::Result<std::string> getDevTermMode(const base::Context& ctx, store::sqliteStore& st);
// The idle-reclaim seconds through coordsvc::GetDevTermIdleReclaimSec.
base::Result<std::int64_t> getDevTermIdleReclaimSec(const base::Context& ctx, store::sqliteStore& st);

// Whether this answer carries device-terminal fields: every mode but "off".
bool devTermPeersOn(const base::Context& ctx, store::sqliteStore& st);
// The ticket keys, or none (no source, a failed read, or no key).
std::optional<std::vector<protocol::DevTermKey>> devTermKeysFor(const base::Context& ctx, DevTermPeerSource* src);
// The device's plan row, or none; purpose goes into the log lines only.
std::optional<DevTermPlan> devTermPlanRow(const base::Context& ctx, DevTermPeerSource* src,
                                          std::string_view deviceID, std::string_view purpose);
// The devTerm block of the device's own entry, or none without a plan row.
std::optional<protocol::DevTermConfig> devTermSelfConfig(const base::Context& ctx, store::sqliteStore& st,
                                                         DevTermPeerSource* src, std::string_view deviceID);
// Appends the active relays of the device's plan; never fails.
std::vector<protocol::Device> appendTermRelayPeers(const base::Context& ctx, DevTermPeerSource* src,
                                                   std::string_view deviceID, std::vector<protocol::Device> list);

}  // namespace coordapi
