// The console's side of enter URLs: the account's theme and font baked
// into them, the general terminal's URL, the device's entry on its host,
// the edge hand-off page and the terminals page's return hop. Free
// functions of the console server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/url.h"
#include "internal/httpd/httpd.h"
#include "internal/webterm/registry.h"

namespace webui {

class server;

// Adds the account's injected theme and font to q (nothing for an empty
// account).
void bakeThemeFont(server& s, httpd::Request& r, base::Values& q, std::string_view accountID);
std::string bakeGeneralURL(server& s, httpd::Request& r, std::string_view accountID);
// The device's entry on its host with the process's log throttle.
std::pair<std::string, bool> resolveDeviceEntry(const webterm::HostSet& set, std::string_view hostID,
                                                std::string_view entryID);
// GET "/ui/admin/terminal-edge/": the hand-off page toward the host's
// HTTPS entry with a one-minute ticket.
void getTerminalEdge(server& s, httpd::Request& r, httpd::Response& w);
// The terminals page's redirect for a host's return hop, when it applies.
std::optional<std::string> terminalReturnHop(server& s, httpd::Request& r);

}  // namespace webui
