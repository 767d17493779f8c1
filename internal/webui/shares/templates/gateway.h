// The gateway services page's records and fragments: the body (the only
// swap target of the page's writes), one account's card and one service's
// row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/webui/frame/frame.h"
#include "internal/webui/html/html.h"

namespace webui::templates {

struct gatewayRejected {
  std::string Subdomain;
  std::string Reason;
};

// The last apply of the proxy's routes.
struct gatewayApplyStatusView {
  bool OK = false;     // Result is "ok"
  std::string Result;
  std::string When;    // "YYYY-MM-DD hh:mm:ss" in the server's local zone
  std::vector<gatewayRejected> Rejected;
};

struct gatewayMemberOpt {
  std::string AccountID;
  std::string Email;
  bool Checked = false;  // currently a member
};

struct gatewayDeviceOpt {
  std::string ID;
  std::string Name;
  std::string VIP;
  std::string SharedFromEmail;  // empty for the account's own devices
};

using gatewayDeviceOpts = std::shared_ptr<const std::vector<gatewayDeviceOpt>>;

struct gatewayServiceRow {
  std::string ID;
  std::string Subdomain;
  std::string Host;  // subdomain "." root domain
  std::string DeviceID;
  std::string DeviceName;  // "(设备已删除)" when the device is gone
  std::string DeviceVIP;   // empty when the device is gone
  std::int64_t Port = 0;
  std::string Scheme;
  std::string AuthMode;
  bool IsPassthrough = false;
  bool Enabled = false;
  bool Live = false;
  bool ShareCapMissing = false;
  bool ShareGone = false;
  std::vector<gatewayMemberOpt> Members;
  html::Secret CSRF;
  bool IsOwner = false;
  gatewayDeviceOpts Devices;  // the group's options, shared
  std::string RootDomain;
  bool CanEditMembers = false;
};

struct gatewayAccountGroup {
  std::string Email;
  std::string AccountID;
  bool Expanded = false;  // the caller's own account
  bool CanCreate = false;
  std::vector<gatewayServiceRow> Services;
  gatewayDeviceOpts Devices;
  html::Secret CSRF;
  std::string RootDomain;
  bool IsOwner = false;
};

struct gatewayView {
  baseData Frame;
  bool IsOwner = false;
  std::string RootDomain;
  std::optional<gatewayApplyStatusView> LastApply;
  std::vector<gatewayAccountGroup> Groups;
  bool LiveUnknown = false;
  // Every roster account once, the members editors' choices (each editor
  // leaves out its service's own account); empty when no row may edit its
  // members.
  std::vector<gatewayMemberOpt> MemberChoices;
};

// The full page inside the console shell, and its swap area alone.
void gateway(html::Builder& b, const gatewayView& v);
void gatewayBody(html::Builder& b, const gatewayView& v);
void gatewayAccountGroupCard(html::Builder& b, const gatewayAccountGroup& g);
void gatewayServiceRowLine(html::Builder& b, const gatewayServiceRow& s);

}  // namespace webui::templates
