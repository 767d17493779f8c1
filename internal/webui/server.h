// The console's HTTP handler: sign-in, sessions and the static files so
// far. Deps holds the dependencies the built parts use, in the order of
// the console's dependency record; the others join with their parts.
#pragma once

#include <memory>
#include <string>

#include "internal/coordsvc/webreader.h"
#include "internal/httpd/httpd.h"
#include "internal/rbac/rbac.h"
#include "internal/token/issuer.h"
#include "internal/webui/html/html.h"

namespace webui {

struct Deps {
  std::shared_ptr<coordsvc::WebReader> Store;    // required
  std::shared_ptr<const token::Issuer> Tokens;   // required
  bool CookieSecure = false;                     // Secure cookies (off only in the plain-HTTP test mode)
  std::string AdminEmail;                        // the console owner's e-mail; empty: nobody is owner
  bool Writable = false;                         // this box is the writable primary
};

// What a passed session check attaches to the request.
struct sessionInfo {
  std::string AccountID;
  html::Secret CSRF;
  rbac::Subject Subject;
  bool NavCollapsed = false;
  std::string SessionKey;  // SHA-256 of the session cookie (32 bytes)
  std::string ClientIP;
};
// The request's session, or null before (or without) the session check.
const sessionInfo* sessionOf(const httpd::Request& r);

// The named fragments of the console, built once per process.
const html::Registry* templatesV2();

// Builds the console's handler once (start-up).
httpd::Handler Handler(Deps d);

}  // namespace webui
