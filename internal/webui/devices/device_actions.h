// The devices page's single-device writes and the fleet-wide force
// operations (device_actions.cpp). Each refuses the viewer's own machine at
// hand where it would cut the viewer off (409) and answers a change with
// "HX-Trigger: devicesChanged".
#pragma once

#include "internal/httpd/httpd.h"

namespace webui {

class server;

// Force operations: suspend, unsuspend, kick, and delete for good.
void postUISuspend(server& s, httpd::Request& r, httpd::Response& w);
void postUIUnsuspend(server& s, httpd::Request& r, httpd::Response& w);
void postUIKick(server& s, httpd::Request& r, httpd::Response& w);
void deleteUIDevice(server& s, httpd::Request& r, httpd::Response& w);

// The single-device actions. A note edit answers 200 with the note
// dialog's error; postChangeNote is the same edit on the fleet-wide route.
void postDeleteDevice(server& s, httpd::Request& r, httpd::Response& w);
void postRevokeDevice(server& s, httpd::Request& r, httpd::Response& w);
void postExitNode(server& s, httpd::Request& r, httpd::Response& w);
void postKeyExpiry(server& s, httpd::Request& r, httpd::Response& w);
void postDeviceNote(server& s, httpd::Request& r, httpd::Response& w);
void postChangeNote(server& s, httpd::Request& r, httpd::Response& w);
void postDevicePublicEndpoint(server& s, httpd::Request& r, httpd::Response& w);
void postDeviceManagementServer(server& s, httpd::Request& r, httpd::Response& w);

}  // namespace webui
