// The records of the gateway page's read models (query_gateway.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/protocol/accounts.h"
#include "internal/protocol/devices.h"

namespace coordsvc {

// What the whole page reads once.
struct GatewayRosterView {
  std::vector<protocol::Account> Accounts;           // every account, by e-mail in byte order
  std::map<std::string, protocol::Device> DeviceByID;  // every live device
};

struct GatewayMemberRef {
  std::string AccountID;
  std::string Email;
  bool Checked = false;  // a member of the service
  friend bool operator==(const GatewayMemberRef&, const GatewayMemberRef&) = default;
};

struct GatewayServiceRowView {
  std::string ID;
  std::string Subdomain;
  std::string DeviceID;
  // Filled only when the roster holds the target device.
  std::string DeviceHostname;
  std::string DeviceNote;
  std::string DeviceVIP;
  bool DeviceResolved = false;
  std::int64_t Port = 0;
  std::string Scheme;
  std::string AuthMode;
  bool Enabled = false;
  // The device is another account's: a covering accepted share lacks
  // "share.gateway_publish" / no covering accepted share is left.
  bool ShareCapMissing = false;
  bool ShareGone = false;
  std::vector<GatewayMemberRef> Members;  // every other roster account, roster order
};

// A device the account may choose as a target.
struct GatewayDeviceOption {
  std::string ID;
  std::string Hostname;
  std::string Note;
  std::string VIP;
  std::string SharedFromAccountID;  // empty for an own device
  std::string SharedFromEmail;
  bool SharedFromResolved = false;
  friend bool operator==(const GatewayDeviceOption&, const GatewayDeviceOption&) = default;
};

// One account's block of the page.
struct GatewayGroupView {
  std::string AccountID;
  std::string Email;
  std::vector<GatewayServiceRowView> Services;  // by subdomain
  std::vector<GatewayDeviceOption> Devices;     // own devices first, then shared-in ones
};

}  // namespace coordsvc
