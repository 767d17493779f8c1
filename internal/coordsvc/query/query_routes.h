// The read models of the routes page (Query's Routes; query_routes.cpp):
// per device what it advertises and what it accepts, with the states its
// agent reports, and the conflicts between them per account.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/coordsvc/query/query_frame.h"
#include "internal/protocol/devices.h"

namespace coordsvc {

struct RouteApproval {
  std::string CIDR;
  bool Declared = false;  // the device advertises it
  bool Approved = false;
};

// What a device advertises. The states of what its agent reports (here
// forward NAT, beside route acceptance and split DNS) are "known",
// "unknown" (no usable readback, or the flag absent or null) or
// "needsUpgrade" (the agent is too old to report it).
struct RouteAdvertiseRow {
  std::string ID;
  std::string Hostname;
  std::string Note;
  std::string VIP;
  std::string AccountID;
  std::vector<std::string> CIDRs;  // as stored
  std::vector<RouteApproval> Routes;
  std::int64_t PendingCount = 0;   // declared, not approved
  bool AdvertiseOn = false;
  bool Online = false;
  bool ForwardOn = false;  // forward NAT, when ForwardState is "known"
  std::string ForwardState;
  std::vector<std::string> ForwardActive;
  std::vector<std::string> ForwardSkipped;
  bool NeedsUpgrade = false;
};

// What a device accepts.
struct RouteAcceptRow {
  std::string ID;
  std::string Hostname;
  std::string Note;
  std::string VIP;
  std::string AccountID;
  bool Online = false;
  bool AcceptOn = false;  // when State is "known"
  std::vector<std::string> Installed;
  std::vector<std::string> AcceptPeers;
  std::vector<std::string> ExcludedRoutes;
  std::string State;
  bool SplitDNSOn = false;  // when SplitDNSState is "known"
  std::string SplitDNSState;
  std::vector<std::string> SplitDNSActive;
  std::vector<std::string> SplitDNSUnreachable;
  std::vector<protocol::SplitDNSRule> SplitRules;  // as configured
  bool SplitNeedsUpgrade = false;
};

// "pending_approval", "duplicate_advertise", "advertise_without_acceptor"
// (one per route) or "accept_without_advertiser" (one per account, no CIDR).
struct RouteConflict {
  std::string Type;
  std::string CIDR;
  std::vector<std::string> DeviceIDs;  // ascending
  friend bool operator==(const RouteConflict&, const RouteConflict&) = default;
};

struct RoutesView {
  std::vector<AccountRef> Accounts;
  std::optional<std::map<std::string, std::string>> AccountEmail;
  std::string SelectedAccount;
  bool Fleet = false;
  std::vector<RouteAdvertiseRow> Advertise;  // one per device, listing order
  std::vector<RouteAcceptRow> Accept;        // one per device, listing order
  // Per account in the order of its first device.
  std::vector<RouteConflict> Conflicts;
};

}  // namespace coordsvc
