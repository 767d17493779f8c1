// The console's HTTP handler: sign-in, sessions and the static files so
// far. Deps holds the dependencies the built parts use, in the order of
// the console's dependency record; the others join with their parts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/time.h"
#include "internal/coordsvc/webreader.h"
#include "internal/httpd/httpd.h"
#include "internal/rbac/rbac.h"
#include "internal/token/issuer.h"
#include "internal/webui/html/html.h"

namespace webui {

struct Deps {
  std::shared_ptr<coordsvc::WebReader> Store;    // required
  std::shared_ptr<const token::Issuer> Tokens;   // required
  base::Duration OnlineThreshold{};              // start-up value; zero: 120 s
  bool CookieSecure = false;                     // Secure cookies (off only in the plain-HTTP test mode)
  std::string AdminEmail;                        // the console owner's e-mail; empty: nobody is owner
  base::Duration VIPRetention{};                 // start-up value; zero: 30 days
  std::int64_t ReleaseFleetConcurrency = 0;      // start-up value (start-up passes 1)
  std::int64_t ReleaseManualConcurrency = 0;     // start-up value (start-up passes 1)
  base::Duration ReleaseDownloadWait{};          // start-up value; zero: 60 s
  // Applies changed download limits to the release service; absent: not pushed.
  std::function<void(std::int64_t fleet, std::int64_t manual, base::Duration wait)> SetReleaseDownloadLimits;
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
