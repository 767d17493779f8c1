// The all-web-terminals block of the terminals page: every web-terminal
// session on the coordinator's own box and on each registered terminal
// gateway host, attributed to an account and, where a session is a slot of
// a device, to that device and slot. The kill routes answer with the same
// block, so the three builders below are theirs too.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/accounts.h"
#include "internal/termproto/termproto.h"
#include "internal/webterm/registry.h"
#include "internal/webui/html/html.h"
#include "internal/webui/terminals/templates/terminals.h"
#include "internal/webui/terminals/terminal_proxy.h"

namespace webui {

class server;

inline constexpr std::string_view kGeneralSessionName = "web-general";

// "coord" for a session of the coordinator's own box ("" or "coord"), else
// the gateway host id.
std::string hostKeyOf(std::string_view host);

struct hostSessionKey {
  std::string Host;  // host key
  std::string Name;
  auto operator<=>(const hostSessionKey&) const = default;
};

// What is known of one (host, session) pair that is a device's slot.
struct hostSessionEnter {
  std::string Host;
  bool Current = false;  // the device is bound to this host now
  std::string AccountID;  // the device's account
  std::string URL;        // built by the server
  std::string Note;
  bool CanNote = false;
  std::string DeviceID;
  std::string DeviceName;  // console note, else host name
  std::string DeviceVIP;
  int Slot = 0;
  bool ViaEdge = false;
  bool ViaRelay = false;
};
using hostEnterMap = std::map<hostSessionKey, hostSessionEnter>;

// Account id -> the device ids shared in to that account for terminals.
using sharedInDeviceMap = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;
// Gateway host id -> its session list.
using hostSessionLists = std::map<std::string, std::vector<termproto::HostWebtermSession>, std::less<>>;

// Fills the view's AllGroups, AllSessCount, AllSessErr and AllSessWarn. In
// global mode every session of every account; otherwise only the viewer's
// own and those in slots of the devices the viewer may use. Never fails:
// every fault degrades the block and is told in it.
void populateAllHostSessions(server& s, httpd::Request& r, std::string_view viewer, const html::Secret& csrf,
                             templates::terminalsView& v, remoteSessionsCache& cache, bool global);

// Which session of which host is which slot of which device, over one
// device list. Empty when no session could be a slot; an error only when
// the device list cannot be read.
base::Result<hostEnterMap> buildHostEnterURLs(server& s, httpd::Request& r, const webterm::HostSet& set,
                                              const std::vector<termproto::HostWebtermSession>& local,
                                              const hostSessionLists& remote);

// The grouped view: the account groups in order of first appearance, then
// the general group, then the loose bucket when it has rows. The count is
// the number of sessions given.
std::pair<std::vector<templates::allHostGroup>, std::int64_t> groupHostSessions(
    const std::vector<termproto::HostWebtermSession>& sessions, const std::vector<protocol::Account>& accounts,
    const html::Secret& csrf, const hostEnterMap* enter, std::string_view viewer, const sharedInDeviceMap& sharedIn);

// One flat row per session, in order; enter may be null.
std::vector<templates::hostTerminalRow> resolveHostSessionRows(
    const std::vector<termproto::HostWebtermSession>& sessions, const std::vector<protocol::Account>& accounts,
    const html::Secret& csrf, const hostEnterMap* enter);

// "2006-01-02 15:04" in the server's local time zone; "" for 0 or less.
std::string sessionCreatedText(std::int64_t unixSeconds);

}  // namespace webui
