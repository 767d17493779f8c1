// Relay regions as agents see them: the configured list with a device's
// dial overrides applied, and the agents' report of the dial addresses they
// actually use. The HTTP handlers (the region list and the dial-override
// admin routes) are methods of Server in derp.cpp.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/protocol/devices.h"

namespace store {
class sqliteStore;
}

namespace coordapi {

// Whether the id is the RegionID of a configured region.
bool servesRegion(const std::vector<protocol::DerpRegion>& regions, std::string_view regionID);

// The regions with the device's overrides applied (a copy; the configured
// list is never changed). A failed read is logged and the list served as
// configured.
std::vector<protocol::DerpRegion> applyDialOverrides(const base::Context& ctx, store::sqliteStore* st,
                                                     std::string_view deviceID,
                                                     const std::vector<protocol::DerpRegion>& regions);

// "region=host:port,region=host:port" as a map from region id to address;
// pieces without "=", for regions not served or with an address not in
// host:port form are dropped; a later piece for a region wins. None when
// no piece was kept.
std::optional<std::map<std::string, std::string>> parseDialAddrReport(
    const std::vector<protocol::DerpRegion>& regions, std::string_view text);

// Same number of entries, and every stored region maps to the same text in
// the report.
bool sameDialAddrReport(const std::map<std::string, std::string>& stored,
                        const std::map<std::string, std::string>& report);

}  // namespace coordapi
