// Opening a device-terminal window: the launch page a slot's open button
// leads to (devterm_launch.cpp) and the same-origin JSON endpoint its
// script asks for the window's tickets (devterm_open.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/coordsvc/devterm/devterm_page.h"
#include "internal/httpd/httpd.h"
#include "internal/webui/html/html.h"
#include "internal/webui/terminals/templates/devterm_launch.h"

namespace webui {

class server;

// Every answer of the launch route carries these two headers.
void setDevTermLaunchHeaders(httpd::Response& w);

// "d-<id>" and the slot "1".."5" written canonically.
struct devtermLaunchPath {
  std::string DeviceID;
  std::int64_t Slot = 0;
  bool Valid = false;
};
devtermLaunchPath parseDevTermLaunchPath(std::string_view dev, std::string_view slot);

// The page's data for the row's slot, the relay and user asked in the
// query, and whether the page was reached from the console itself.
templates::devtermLaunchView devtermLaunchViewOf(const coordsvc::DeviceTerminalsView& v,
                                                 const coordsvc::DeviceTerminalRow& row, std::int64_t slot,
                                                 std::string_view requestedRelay, std::string_view requestedUser,
                                                 bool sameOrigin, const html::Secret& csrf);

// The request comes from the console's own pages: its Origin normalises
// to the console origin and Sec-Fetch-Site is absent or "same-origin".
// Without a console origin nothing is.
bool devtermSameOrigin(server& s, const httpd::Request& r);

void getDevTermLaunch(server& s, httpd::Request& r, httpd::Response& w);
void postDevTermOpen(server& s, httpd::Request& r, httpd::Response& w);

}  // namespace webui
