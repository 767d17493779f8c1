// The row writes of the device-terminal page: the default relay, the
// default shell user, ending sessions (own or a guest's) and a slot
// remark. Each calls one device-terminal operation and answers with the
// row rendered afresh, which the page swaps in for the old one.
#pragma once

#include <string_view>

#include "internal/httpd/httpd.h"

namespace webui {

class server;

void postDevTermRelay(server& s, httpd::Request& r, httpd::Response& w);
void postDevTermUser(server& s, httpd::Request& r, httpd::Response& w);
void postDevTermEnd(server& s, httpd::Request& r, httpd::Response& w);
void postDevTermEndShared(server& s, httpd::Request& r, httpd::Response& w);
void postDevTermRemark(server& s, httpd::Request& r, httpd::Response& w);

// The signed-in person's row of the device ("devterm_row", 200), read from
// the whole view so it is exactly the row the next refresh shows; 404 when
// the device is no longer in the person's list.
void renderDevTermRow(server& s, httpd::Request& r, httpd::Response& w, std::string_view deviceID);

}  // namespace webui
