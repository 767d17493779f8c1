// The gateway services page: its handlers, and its data: the apply-status
// file, one account's group and the non-owner's view of the fleet-wide
// rejections.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/coordsvc/query/query_gateway.h"
#include "internal/httpd/httpd.h"
#include "internal/webui/shares/templates/gateway.h"

namespace webui {

class server;

// The page, the swap area every write answers with, and the five writes:
// register, switch, edit, delete and re-member a published service.
void getGateway(server& s, httpd::Request& r, httpd::Response& w);
void renderGatewayBody(server& s, httpd::Request& r, httpd::Response& w);
void postGatewayCreate(server& s, httpd::Request& r, httpd::Response& w);
void postGatewayToggle(server& s, httpd::Request& r, httpd::Response& w);
void postGatewayEdit(server& s, httpd::Request& r, httpd::Response& w);
void postGatewayDelete(server& s, httpd::Request& r, httpd::Response& w);
void postGatewayMembers(server& s, httpd::Request& r, httpd::Response& w);

// The validated fields of a create or edit form.
struct gatewayForm {
  std::string Subdomain;
  std::string DeviceID;
  std::int64_t Port = 0;
  std::string Scheme;
  std::string AuthMode;
};

// The applier's status file at path; none when it is missing, unreadable
// or not the record (an unreadable TS included).
std::optional<templates::gatewayApplyStatusView> readGatewayApplyStatus(const std::string& path);

// One account's card: device options by virtual IP (a device shared in
// from an account whose e-mail is unknown is labelled "账号 " and the
// first 8 bytes of its id), one row per service with its live flag (true
// when the live set is unknown).
templates::gatewayAccountGroup toGatewayAccountGroup(const html::Secret& csrf, const std::string& rootDomain,
                                                     const std::map<std::string, bool>& live, bool liveKnown,
                                                     const coordsvc::GatewayGroupView& g);

// A non-owner keeps only the rejected entries of the services its page
// shows (the apply status is fleet-wide).
void scopeRejectedToVisible(templates::gatewayView& v);

}  // namespace webui
