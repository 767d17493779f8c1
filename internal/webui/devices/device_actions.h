// The devices page's single-device writes and the fleet-wide force
// operations (device_actions.cpp). Each refuses the viewer's own machine at
// hand where it would cut the viewer off (409) and answers a change with
// "HX-Trigger: devicesChanged". First, the pair reference and the
// exit-candidate check the topology and exit-node pages share.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/devices.h"
#include "internal/rbac/rbac.h"

namespace webui {

class server;

// The pair reference, with its shared-mesh flag filled when the subject's
// check needs it; on a failed read the error comes with the reference so
// far.
std::pair<rbac::PairRef, std::optional<base::Error>> pairRefFor(server& s, const base::Context& ctx,
                                                                 const rbac::Subject& who, const protocol::Device* a,
                                                                 const protocol::Device* b);
// The refusal text of switching the exit-candidate flag, empty when
// allowed.
std::string exitCandidateGuard(server& s, const base::Context& ctx, const protocol::Device& d, bool enabling);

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
