// The device record, the long-poll peer list, relay regions and their dial
// overrides, the agent API's error body and the device-terminal records a
// peer list carries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/protocol/record.h"
#include "internal/protocol/reports.h"

namespace protocol {

struct LocalEndpointInfo {
  std::string Addr;  // "host:port"
  std::string Adapter;
  std::string Kind;
};

struct SplitDNSRule {
  std::string DomainSuffix;
  std::string DNSServerIP;
};

struct DevTermGuest {
  std::string Viewer;  // "vacct"
  std::string Share;
  std::string User;
  std::int64_t Exp = 0;    // Unix seconds
  std::int64_t Since = 0;  // Unix seconds
  bool Dedicated = false;
};

struct DevTermConfig {
  bool Enabled = false;
  std::string OwnerUser;
  std::string GuestUser;
  std::int64_t IdleReclaimSec = 0;
  std::vector<std::string> Viewers;
  std::vector<DevTermGuest> Guests;
  std::int64_t GranteeMaxSessions = 0;
};

struct DevTermKey {
  std::string Kid;
  std::string Pub;    // standard Base64 with padding
  std::string State;  // "active" or "verify"
};

struct Device {
  std::string ID;
  std::string AccountID;
  std::string Hostname;
  std::string OS;
  std::string PublicKey;
  std::string VirtualIP;
  base::Time CreatedAt;
  std::optional<base::Time> LastSeenAt;
  std::optional<std::string> Endpoint;
  std::optional<std::string> VirtualIPv6;
  bool IsExitNodeCandidate = false;
  bool DNSForwarderActive = false;
  std::vector<std::string> Tags;
  std::vector<std::string> AdvertisedRoutes;
  bool AdvertiseEnabled = false;
  std::vector<std::string> ApprovedRoutes;  // never written
  std::string PublicEndpoint;
  bool StaticEndpoint = false;
  std::vector<SplitDNSRule> SplitDNSRules;
  std::vector<std::string> LocalEndpoints;
  std::vector<LocalEndpointInfo> LocalEndpointsInfo;
  std::string Version;
  bool KeyExpiryDisabled = false;
  bool FailoverCapable = false;
  std::map<std::string, std::string> DerpDialActual;
  std::string HomeRegionID;
  std::string PreferredRegion;
  std::string LinkPolicy;
  std::string LinkPolicyRegion;
  std::string AppliedVIP;                   // never written
  std::string Note;                         // never written
  std::optional<base::Time> OnlineSinceAt;  // never written
  std::string AgentSessionID;               // never written
  bool IsManagementServer = false;          // never written
  std::optional<base::Time> DetachedAt;
  std::string TermRelay;
  std::optional<DevTermConfig> DevTerm;
};

// Writes the device's keys into the current object (for records that
// embed a Device).
void writeDeviceKeys(base::json::Writer& j, const Device& r);

struct PeerList {
  std::string Version;
  NullableList<Device> Peers;
  bool ACLApplied = false;  // never set by this server
  std::vector<DiagRequest> PendingDiag;
  std::vector<std::string> CoordServers;
  std::optional<bool> Writable;  // always set by the builder
  std::vector<DevTermKey> DevTermKeys;
};

struct DerpRegion {
  std::string RegionID;
  std::string RegionName;
  std::string Hostname;
  std::int64_t Port = 0;
  bool TLS = false;
  std::string DialHost;
  std::int64_t DialPort = 0;

  // The address the relay is dialled at: DialHost:DialPort when both are
  // set, else Hostname:Port; IPv6 literals in brackets.
  std::string DialAddr() const;
};

// One stored dial override of a device (no JSON form).
struct DialOverrideRow {
  std::string RegionID;
  std::string DialHost;
  std::int64_t DialPort = 0;

  std::string DialAddr() const;
};

// Refusal of a dial override: an error code and message, both empty when
// the override may be stored.
struct DialOverrideVerdict {
  std::string Code;
  std::string Message;
  bool ok() const { return Code.empty(); }
};

// Checks an override (region, host, port) against the configured regions
// and the device's existing overrides.
DialOverrideVerdict ValidateDialOverride(const std::vector<DerpRegion>& regions,
                                         const std::vector<DialOverrideRow>& existing,
                                         std::string_view region_id, std::string_view dial_host,
                                         std::int64_t dial_port);

struct UpdateExitNodeRequest {
  bool IsExitNodeCandidate = false;
};

struct UpdateDNSForwarderRequest {
  bool Active = false;
};

// A snake-case error code ("internal", "bad_json", "device_not_found", ...).
using ErrCode = std::string;

// Failure body of the agent API.
struct Error {
  std::string Code;
  std::string Message;
};

PROTOCOL_RECORD(LocalEndpointInfo);
PROTOCOL_RECORD(SplitDNSRule);
PROTOCOL_RECORD(DevTermGuest);
PROTOCOL_RECORD(DevTermConfig);
PROTOCOL_RECORD(DevTermKey);
PROTOCOL_RECORD(Device);
PROTOCOL_RECORD(PeerList);
PROTOCOL_RECORD(DerpRegion);
PROTOCOL_RECORD(UpdateExitNodeRequest);
PROTOCOL_RECORD(UpdateDNSForwarderRequest);
PROTOCOL_RECORD(Error);

}  // namespace protocol
