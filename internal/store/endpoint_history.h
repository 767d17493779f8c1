// Endpoint history: per device, every public address its agent was seen
// from, with first and last sighting, the time and number of spans during
// which it was the device's current address, and the region label given
// at its first sighting. The row with open_since set is the device's
// current public address; at most one row per device has it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct EndpointHistoryRow {
  std::string IP;
  base::Time FirstSeen;
  base::Time LastSeen;
  // Whole seconds of the closed spans; the running span is not included.
  std::int64_t ActiveSeconds = 0;
  std::optional<base::Time> OpenSince;  // absent when not the current address
  std::int64_t Sessions = 0;
  std::string Geo;
};

struct EndpointHistoryPage {
  std::vector<EndpointHistoryRow> Rows;
  std::int64_t Total = 0;
};

// The rows one device keeps: a new address beyond them removes the least
// recently seen.
inline constexpr std::int64_t kEndpointHistoryPerDevice = 100;

class EndpointHistoryOps : protected Family {
 public:
  // Records that the device was seen from `ip` at `at`. An empty ip does
  // nothing. A different address closes the open span and opens (or
  // reopens) the observed one; the same address extends its last_seen.
  // A device that is missing or revoked gives ErrNotFound. A new address
  // beyond kEndpointHistoryPerDevice drops the least recently seen one.
  base::Result<void> RecordEndpointObservation(const base::Context& ctx, std::string_view deviceID,
                                               std::string_view ip, std::string_view geo, base::Time at);
  // Every row of the device, most recently seen first. An unknown device
  // gives an empty list.
  base::Result<std::vector<EndpointHistoryRow>> ListEndpointHistory(const base::Context& ctx,
                                                                    std::string_view deviceID);
  // One page of ListEndpointHistory's order (limit at least 1) and the
  // number of rows in all.
  base::Result<EndpointHistoryPage> ListEndpointHistoryPage(const base::Context& ctx, std::string_view deviceID,
                                                            std::int64_t limit, std::int64_t offset);
  // The open row (the current address) of each of the devices that has
  // one, by device id; when a device has several, the most recently seen.
  // One statement whatever the number of ids.
  base::Result<std::unordered_map<std::string, EndpointHistoryRow>> ListOpenEndpointHistory(
      const base::Context& ctx, const std::vector<std::string>& deviceIDs);

 protected:
  ~EndpointHistoryOps() = default;
};

}  // namespace store
