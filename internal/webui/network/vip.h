// Virtual IPs in the console: moving a device to another address (the
// devices page's IP dialog), the fleet-wide reclaim page of revoked devices
// and orphaned addresses, and a device's endpoint history page. The
// handlers are free functions of the console server; the route table binds
// them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/devices.h"
#include "internal/store/endpoint_history.h"
#include "internal/webui/network/templates/vip.h"

namespace webui {

class server;

// "POST /ui/admin/devices/{deviceId}/vip": every refusal is vipEditErr,
// success 204 with HX-Trigger vipChanged.
void postChangeVIP(server& s, httpd::Request& r, httpd::Response& w);
// 200, "text/html; charset=utf-8", one paragraph of class "err" holding
// the escaped message: what the IP dialog shows in place.
void vipEditErr(httpd::Response& w, std::string_view message);

// The per-target check of the reclaim page's device actions: the owner; a
// grant of act at scope self on a device of the caller's own account, or at
// scope all or global on any device. On refusal it answers 404 "device not
// found" and returns true.
bool vipTargetDenied(httpd::Response& w, const httpd::Request& r, std::string_view act, const protocol::Device& d);

// The reclaim page's data as of now; Fail only when the frame or the
// revoked devices cannot be read (the label names which).
struct reclaimLoadError {
  std::string label;
  base::Error err;
};
std::expected<templates::reclaimData, reclaimLoadError> buildReclaimData(server& s, httpd::Request& r, base::Time now);
// The page itself (200), or its refusal: 500 "load failed".
void getVIPReclaim(server& s, httpd::Request& r, httpd::Response& w);
void postVIPReclaim(server& s, httpd::Request& r, httpd::Response& w);
void postVIPRestore(server& s, httpd::Request& r, httpd::Response& w);
void postReclaimOrphan(server& s, httpd::Request& r, httpd::Response& w);
void postBulkReclaimOrphans(server& s, httpd::Request& r, httpd::Response& w);
// Reclaims at once every revoked device of the account in the form value
// "account" (early, as each device's own reclaim would), then the page.
void postReclaimAccount(server& s, httpd::Request& r, httpd::Response& w);

// Whole days of d, truncated toward zero (23 hours is 0 days).
std::int64_t wholeDays(base::Duration d);

// "GET /ui/devices/{id}/endpoints": the device's own account, or the holder
// of device.endpoint_history@all; anything else 404 "404 page not found".
void getDeviceEndpointHistory(server& s, httpd::Request& r, httpd::Response& w);
// The time in use in its largest whole unit: "59秒", "1分", "1小时", "1天".
std::string fmtDuration(std::int64_t seconds);
// "数据中心", "境外", "国内家宽" or "未知" by the region label's operator
// field (after the last "·") and its country and province.
std::string endpointKind(std::string_view geo);
// The page rows of the store's history, taken at now.
std::vector<templates::endpointRowView> endpointRows(const std::vector<store::EndpointHistoryRow>& rows,
                                                     base::Time now);

}  // namespace webui
