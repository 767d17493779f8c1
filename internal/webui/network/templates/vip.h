// The records of the virtual-IP reclaim page and of a device's endpoint
// history page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/webui/frame/frame.h"
#include "internal/webui/html/html.h"

namespace webui::templates {

// One revoked device that still holds its address.
struct reclaimRow {
  std::string ID;
  std::string Hostname;
  std::string Note;
  std::string VIP;
  std::string Email;  // the owner account's e-mail; empty when it cannot be read
  std::string AccountID;
  base::Time RevokedAt;
  std::int64_t AgeDays = 0;
  bool Reclaimable = false;
};

// One address of the reclaimable pool.
struct orphanRow {
  std::string VIP;
  std::string V6;        // stored, else derived; may be empty
  std::string Hostname;  // of the device that last held it; may be empty
  std::string Source;    // "legacy-orphan" or "device-removed", as stored
  base::Time FreedAt;    // zero when unset
  std::int64_t AgeDays = 0;
};

// One account that holds addresses for revoked devices, with how many.
struct reclaimAccount {
  std::string AccountID;
  std::string Email;  // empty when it cannot be read
  std::size_t Held = 0;
};

// One address the allocator hands out next, by its 1-based position.
struct nextVIP {
  int Pos = 0;
  std::string VIP;
};

// "vip_reclaim": the fleet-wide page of revoked devices, orphaned
// addresses and the allocator's next addresses.
struct reclaimData : baseData {
  std::vector<reclaimRow> Rows;
  std::vector<reclaimAccount> Accounts;  // of Rows, each once, most held first
  std::vector<orphanRow> Orphans;
  std::vector<nextVIP> NextVIPs;
  std::int64_t RetentionDays = 0;
};
void vip_reclaim(html::Builder& b, const reclaimData& d);

// One public address of a device's endpoint history.
struct endpointRowView {
  std::string IP;
  std::string Geo;  // as stored; may be empty
  std::string Kind;
  std::string FirstSeen;  // "2006-01-02", UTC
  std::string LastSeen;   // "2006-01-02 15:04", UTC
  std::string Duration;
  std::int64_t Sessions = 0;
  bool Current = false;
};

// Rows of one page of the endpoint history.
inline constexpr std::int64_t kEndpointHistoryPageRows = 50;

// "device_endpoints": the public addresses one device was seen from, one
// page (1-based) of Total rows.
struct endpointHistoryData : baseData {
  std::string DeviceID;
  std::string Hostname;
  std::string Note;
  std::string VIP;
  std::vector<endpointRowView> Rows;
  std::int64_t Page = 1;
  std::int64_t Total = 0;
};
void device_endpoints(html::Builder& b, const endpointHistoryData& d);

}  // namespace webui::templates
