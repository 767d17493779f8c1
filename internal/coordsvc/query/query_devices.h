// The read models of the devices page (Query's Devices, DeviceProof and
// Help; query_devices.cpp): one row per listed device with its shares, its
// link to the coordinator's own device and the public-endpoint
// cross-check; the device-proof settings card; the help messages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/core/accounts.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/protocol/devices.h"

namespace coordsvc {

struct DeviceRow {
  protocol::Device Device;
  bool Suspended = false;  // fleet mode only
  bool Shared = false;     // shared in from another account
  std::string SharedFromEmail;
  bool SharedNoRoutes = false;
  bool SharedNoExitNode = false;
  std::vector<std::string> SharedOutTo;  // fleet mode: grantee e-mails, sorted
  bool IsManagementServer = false;
  // The device's reported link to the coordinator's own device.
  bool HasServerLink = false;
  std::uint64_t LinkRxRateBps = 0;
  std::uint64_t LinkTxRateBps = 0;
  std::int64_t LinkDirectRTTms = 0;
  std::string LinkMode;
  // Public-endpoint cross-check: "ok", "mismatch", "stale" or "".
  std::string CrossCheck;
  std::string CrossCheckIP;
};

struct DevicesView {
  std::vector<AccountRef> Accounts;
  std::optional<std::map<std::string, std::string>> AccountEmail;
  std::string SelectedAccount;
  bool Fleet = false;
  base::Time Now;  // UTC
  std::vector<DeviceRow> Devices;
  std::vector<protocol::Device> ViewerDevices;
};

struct DeviceProofView {
  bool Require = false;
  std::optional<base::Error> RequireErr;
  std::int64_t LegacyRows = 0;
  std::optional<base::Error> LegacyRowsErr;
};

struct HelpView {
  std::vector<HelpMessage> Messages;  // newest first
};

}  // namespace coordsvc
