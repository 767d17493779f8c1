// The cross-account shares page and its writes: the handlers, the derived
// labels and flags of a share row, the desired capability set of a posted
// form, and the device-terminal provider the page and the create handler ask.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/base/url.h"
#include "internal/coordsvc/fleet/devterm_shares.h"
#include "internal/coordsvc/query/query_shares.h"
#include "internal/httpd/httpd.h"
#include "internal/sharecaps/sharecaps.h"
#include "internal/webui/shares/templates/shares.h"

namespace webui {

class server;

// The shares page again with a status and message (500 "load failed"
// when it cannot be built): the answer of every refused write, here and
// in the device-terminal shares.
void renderSharesErrorStatus(server& s, httpd::Response& w, httpd::Request& r, int status, std::string_view message);
// The page and its eight writes: invite, accept, decline, leave, revoke,
// hide, edit the capabilities, and take down a gateway service another
// account published on one's device.
void getShares(server& s, httpd::Request& r, httpd::Response& w);
void postCreateShare(server& s, httpd::Request& r, httpd::Response& w);
void postAcceptShare(server& s, httpd::Request& r, httpd::Response& w);
void postDeclineShare(server& s, httpd::Request& r, httpd::Response& w);
void postLeaveShare(server& s, httpd::Request& r, httpd::Response& w);
void postRevokeShare(server& s, httpd::Request& r, httpd::Response& w);
void postDismissShare(server& s, httpd::Request& r, httpd::Response& w);
void postShareCaps(server& s, httpd::Request& r, httpd::Response& w);
void postSharesPublishedRemove(server& s, httpd::Request& r, httpd::Response& w);

// The longest time a device that lost the server keeps a grantee's
// device-terminal windows open.
inline constexpr std::string_view kShareDevTermLease = "15 分钟";

// A share row's device label ("整个账户" for a whole-account share; the
// note, else the host name, of a readable device; else the device id),
// the host name beneath a note, and the virtual IP of a readable device.
struct shareDeviceText {
  std::string Label;
  std::string Sub;
  std::string VIP;
};
shareDeviceText shareDeviceLabel(const coordsvc::ShareRow& row);
// "待接受", "已接受", "已拒绝", "已撤销", "已退出"; any other status as stored.
std::string shareStatusLabel(std::string_view status);
templates::shareOwnerView toShareOwnerView(const coordsvc::ShareRow& row);
templates::shareGranteeView toShareGranteeView(const coordsvc::ShareRow& row);

// The capability set the request's form asks for, against what the share
// holds now: each non-blank "caps" value must lie in the form's domain of
// granted (never "share.devterm"). The message is empty on success, else
// what the page shows.
std::pair<sharecaps::Set, std::string> parseDesiredShareCaps(httpd::Request& r, const sharecaps::Set& granted);

// A service error's own message for an "internal" error that has one,
// else fallback.
std::string svcMsg(const base::Error& err, std::string_view fallback);

// The device-terminal share devices by device id.
using shareDTDeviceIndex = std::map<std::string, const coordsvc::ShareDevTermDevice*, std::less<>>;

// The device-terminal parts of the shares page and of a share creation,
// built by the device-terminal share subsystem. Until that is installed
// (server::shareDevTerm empty) the page shows no device-terminal row and
// a creation carries no grant.
class shareDevTermProvider {
 public:
  virtual ~shareDevTermProvider() = default;
  // One block per own device of the invite form.
  virtual std::vector<templates::shareDTCreateBlock> createBlocks(const coordsvc::SharesView& v) = 0;
  virtual std::optional<templates::shareDTOutView> outOf(const shareDTDeviceIndex& devices,
                                                         const coordsvc::ShareRow& row) = 0;
  virtual std::optional<templates::shareDTInView> inOf(base::Time now, const coordsvc::ShareRow& row) = 0;
  // The grant the invite form asks for with deviceID (its box
  // "devterm." + deviceID is "1"); none otherwise.
  virtual std::optional<coordsvc::DevTermShareGrantInput> createInput(const base::Values& form,
                                                                      std::string_view deviceID) = 0;
  // A creation refusal of the device-terminal part the page explains:
  // status (400 or 409) and message.
  virtual std::optional<std::pair<int, std::string>> clientFailure(const base::Error& err) = 0;
};

}  // namespace webui
