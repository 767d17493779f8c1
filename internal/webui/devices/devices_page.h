// The devices page's four reads (devices_page.cpp): the page, the table
// refresh, and one device's drawer panel and table row (404 for a device
// the viewer does not see, 500 for a failed read).
#pragma once

#include "internal/httpd/httpd.h"

namespace webui {

class server;

void getDevices(server& s, httpd::Request& r, httpd::Response& w);
void getDevicesTable(server& s, httpd::Request& r, httpd::Response& w);
void getV2DevicePanel(server& s, httpd::Request& r, httpd::Response& w);
void getV2DeviceRow(server& s, httpd::Request& r, httpd::Response& w);

}  // namespace webui
