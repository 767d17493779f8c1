// Who the caller is and what it may do: readers of the session the session
// check attached, the route gates, and the per-target checks handlers make.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpd/httpd.h"
#include "internal/rbac/rbac.h"

namespace webui {

// Readers of the request's session; without one they read as an empty,
// non-owner subject.
std::string accountIDFrom(const httpd::Request& r);
rbac::Subject subjectFrom(const httpd::Request& r);
// A copy of the subject's capability set; empty for the owner (ownership
// alone passes).
std::map<std::string, bool> capsFrom(const httpd::Request& r);
bool isOwnerCtx(const httpd::Request& r);
// The owner, or the set holds exactly cap.
bool can(const httpd::Request& r, std::string_view cap);

// Route gates, each behind the session check: the capability held exactly
// (or the owner) → next, else 403 "forbidden: missing capability <cap>";
// the owner → next, else 403 "forbidden: owner only"; the JSON gate's
// refusal is 403 {"error":"forbidden"}.
httpd::Handler requireCapability(std::string cap, httpd::Handler next);
httpd::Handler requireOwner(httpd::Handler next);
httpd::Handler requireCapabilityJSON(std::string cap, httpd::Handler next);

// The act on the target account's objects for the request's subject: the
// owner; a grant of the act at scope all or global; at scope self only on
// the caller's own (non-empty) account.
bool authorize(const httpd::Request& r, std::string_view act, std::string_view targetAccountID);

// One device of a bulk authorization.
struct authorizedDevice {
  std::string AccountID;
  std::string Version;  // the device's agent version
};

// The refusal of a device act, the same for a missing device, a store
// failure and a refused act, so no caller learns which ids exist.
inline constexpr std::string_view kDeviceNotFound = "device not found";

}  // namespace webui
