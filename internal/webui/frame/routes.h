// The console's route table: every console URL as one record of a method
// and path pattern, the requirement its caller must meet and its handler.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/httpd/httpd.h"
#include "internal/httpd/router.h"
#include "internal/webui/frame/session.h"

namespace webui {

enum class reqKind {
  reqPublic,          // no session needed
  reqSignedIn,        // a valid session
  reqCapability,      // a valid session and the capability in cap
  reqOwner,           // a valid session of the console owner
  reqCapabilityJSON,  // the renew gate, a session (no CSRF check) and cap; refusals are JSON
};

struct requirement {
  reqKind kind = reqKind::reqSignedIn;
  std::string cap;  // "act@scope", for the capability kinds
};

// What a route's answers carry: a secret (a key, a token, a device's
// records for download) is never kept by a cache on the way; every answer
// of such a route, refusals included, says "Cache-Control: no-store".
enum class answers { usual, secret };

struct routeSpec {
  std::string pattern;  // method, one space, path pattern
  requirement req;
  httpd::Handler handler;  // empty: a terminal-page record whose pages are not installed (not registered)
  writeBody body = writeBody::form;  // what its writes carry
  answers carry = answers::usual;
};

// True only for a "sidebar_collapsed" cookie of exactly "1".
bool navCollapsedOf(const httpd::Request& r);

}  // namespace webui
